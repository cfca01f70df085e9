#pragma once

// The emoji panel above the composer: a row of category tabs and a painted
// grid of the selected category's emojis.

#include <QFont>
#include <QWidget>

class QButtonGroup;

namespace mw {

class EmojiGrid : public QWidget {
    Q_OBJECT
public:
    explicit EmojiGrid(QWidget *parent = nullptr);
    void setEmojis(const QStringList &emojis);
    const QStringList &emojis() const { return m_emojis; }
    // The cell of the emoji at `index`, for clicks.
    QRect cellRect(int index) const;
    QSize sizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
Q_SIGNALS:
    void picked(const QString &emoji);

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void leaveEvent(QEvent *) override;

private:
    int columns() const;
    int cellWidth() const;
    QStringList m_emojis;
    int m_hover = -1;
};

class EmojiPanel : public QWidget {
    Q_OBJECT
public:
    explicit EmojiPanel(QWidget *parent = nullptr);
    void setCategory(int index);
    int category() const { return m_category; }
    EmojiGrid *grid() const { return m_grid; }
    void setAccent(const QColor &accent);
Q_SIGNALS:
    void categoryChosen(int index);
    void picked(const QString &emoji);

private:
    QButtonGroup *m_tabs;
    EmojiGrid *m_grid;
    int m_category = 0;
};

// The emoji font where the system has one (colour glyphs), with the text font after it.
QFont emojiFont(int pixelSize);
// The text font with the colour emoji font before the monochrome fallbacks.
QFont textFont(int pixelSize, int weight = QFont::Normal);

} // namespace mw
