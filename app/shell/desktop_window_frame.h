#pragma once

// The program's own frame around the entry pages: title bar with the window
// buttons, the page, and the status strip.

#include <QWidget>

class QToolButton;

namespace mw {

class TitleBar;

class DesktopWindowFrame : public QWidget {
    Q_OBJECT
public:
    explicit DesktopWindowFrame(QWidget *child, QWidget *parent = nullptr);

    QWidget *child() const { return m_child; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QWidget *m_child;
};

// The 42 px bar: drag moves the window, a double click maximises or restores.
class TitleBar : public QWidget {
    Q_OBJECT
public:
    explicit TitleBar(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseDoubleClickEvent(QMouseEvent *e) override;

private:
    void updateMaximizeGlyph(bool maximized);
    QToolButton *m_maximize = nullptr;
};

class StatusStrip : public QWidget {
    Q_OBJECT
public:
    explicit StatusStrip(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *) override;
};

} // namespace mw
