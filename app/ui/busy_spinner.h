#pragma once

#include <QColor>
#include <QWidget>

class QTimer;

namespace mw {

// A small turning arc. It only ticks while visible, so a hidden spinner costs nothing.
class BusySpinner : public QWidget {
    Q_OBJECT
public:
    explicit BusySpinner(int size, QWidget *parent = nullptr);
    void setColor(const QColor &c);

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    QTimer *m_timer;
    QColor m_color;
    int m_angle = 0;
    bool m_ownColor = false;
};

} // namespace mw
