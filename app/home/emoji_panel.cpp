/*
 * Lets the user pick an emoji from a tabbed panel. The tabs and the grid are both filled from
 * emojiCategories(), with the category index serving as button id. A tab click is passed on as
 * categoryChosen, while the grid's content changes through setCategory(); a click on a cell
 * travels from the grid's picked signal to the panel's. The grid is one painted widget without
 * child widgets, so painting, clicks and hovering all depend on cellRect() for the layout.
 */
#include "home/emoji_panel.h"

#include "home/emoji_data.h"
#include "ui/theme.h"

#include <QButtonGroup>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace mw {

namespace {
constexpr int kCellMax = 44;
constexpr int kCellH = 40;
} // namespace

QFont emojiFont(int pixelSize)
{
    QFont f = Theme::font(pixelSize);
    // Looked up once and remembered, as listing the installed families is costly and this is
    // called from painting.
    static const bool colour = QFontDatabase::families().contains(QStringLiteral("Noto Color Emoji"));
    if (colour) {
        QStringList families{QStringLiteral("Noto Color Emoji")};
        families << Theme::fontFamilies();
        f.setFamilies(families);
    }
    return f;
}

QFont textFont(int pixelSize, int weight)
{
    QFont f = Theme::font(pixelSize, weight);
    static const QStringList families = [] {
        QStringList out = Theme::fontFamilies();
        // Inserted before the last family, so with three families it goes to index 2. The max()
        // keeps the index at 0 when the list is empty.
        if (QFontDatabase::families().contains(QStringLiteral("Noto Color Emoji")))
            out.insert(std::max<qsizetype>(0, out.size() - 1), QStringLiteral("Noto Color Emoji"));
        return out;
    }();
    f.setFamilies(families);
    return f;
}

EmojiGrid::EmojiGrid(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("emojiGrid"));
    // Without tracking, move events arrive only while a button is held, and hovering would show
    // nothing.
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void EmojiGrid::setEmojis(const QStringList &emojis)
{
    m_emojis = emojis;
    // The old hover index refers to the previous list. The geometry is updated too, because the
    // height depends on the number of emojis.
    m_hover = -1;
    updateGeometry();
    update();
}

// Rounds up so that no cell is wider than kCellMax: a width of 400 gives 443 / 44 = 10 columns of
// 40 pixels. The lower bound of 1 prevents a division by zero.
int EmojiGrid::columns() const { return std::max(1, (width() + kCellMax - 1) / kCellMax); }
int EmojiGrid::cellWidth() const { return std::max(1, width() / columns()); }

QRect EmojiGrid::cellRect(int index) const
{
    const int cols = columns(), w = cellWidth();
    // Cells fill row by row. With 10 columns of 40 pixels, index 23 is column 3 of row 2, at x 120
    // and y 80.
    return QRect((index % cols) * w, (index / cols) * kCellH, w, kCellH);
}

QSize EmojiGrid::sizeHint() const { return QSize(400, heightForWidth(400)); }
int EmojiGrid::heightForWidth(int width) const
{
    // Repeats the formula of columns() for the width being asked about, which need not be the
    // current one; the two must agree or rows get cut off. At 400 wide, 45 emojis need 5 rows, so
    // 200 pixels.
    const int cols = std::max(1, (width + kCellMax - 1) / kCellMax);
    return int((m_emojis.size() + cols - 1) / cols) * kCellH;
}

void EmojiGrid::paintEvent(QPaintEvent *e)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setFont(emojiFont(24));
    p.setPen(Theme::palette().text);
    for (int i = 0; i < m_emojis.size(); ++i) {
        const QRect r = cellRect(i);
        // Skips cells outside the area to be redrawn, which saves drawing what is scrolled out of
        // view.
        if (!r.intersects(e->rect()))
            continue;
        if (i == m_hover) {
            p.setPen(Qt::NoPen);
            p.setBrush(Theme::palette().surfaceContainerHigh);
            p.drawRoundedRect(r.adjusted(2, 2, -2, -2), 8, 8);
            // The highlight switched the pen off; it must be restored before the emoji and the
            // later cells are drawn.
            p.setPen(Theme::palette().text);
        }
        p.drawText(r, Qt::AlignCenter, m_emojis.at(i));
    }
}

void EmojiGrid::mousePressEvent(QMouseEvent *e)
{
    // A click on the few pixels left over at the right edge, or below the last emoji, matches no
    // cell and is ignored.
    for (int i = 0; i < m_emojis.size(); ++i)
        if (cellRect(i).contains(e->position().toPoint())) {
            Q_EMIT picked(m_emojis.at(i));
            return;
        }
}

void EmojiGrid::mouseMoveEvent(QMouseEvent *e)
{
    int hover = -1;
    for (int i = 0; i < m_emojis.size(); ++i)
        if (cellRect(i).contains(e->position().toPoint()))
            hover = i;
    // Repaints and changes the cursor only when the pointer enters another cell, not on each
    // movement.
    if (hover != m_hover) {
        m_hover = hover;
        setCursor(hover >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
        update();
    }
}

void EmojiGrid::leaveEvent(QEvent *)
{
    m_hover = -1;
    update();
}

EmojiPanel::EmojiPanel(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("emojiPanel"));
    Theme::setRole(this, "card");
    setFixedHeight(270);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(8, 4, 8, 4);
    col->setSpacing(4);
    auto *tabs = new QHBoxLayout;
    tabs->setSpacing(2);
    m_tabs = new QButtonGroup(this);
    m_tabs->setExclusive(true);
    const auto &cats = emojiCategories();
    for (int i = 0; i < cats.size(); ++i) {
        auto *b = new QToolButton(this);
        b->setObjectName(QStringLiteral("emojiTab%1").arg(i));
        b->setText(cats.at(i).icon);
        b->setToolTip(cats.at(i).label);
        b->setAccessibleName(cats.at(i).label);
        b->setFont(emojiFont(20));
        b->setCheckable(true);
        b->setAutoRaise(true);
        b->setFixedSize(44, 38);
        b->setCursor(Qt::PointingHandCursor);
        // The id is the category index, which is what idClicked reports and what setCategory()
        // looks up.
        m_tabs->addButton(b, i);
        tabs->addWidget(b);
    }
    tabs->addStretch(1);
    col->addLayout(tabs);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_grid = new EmojiGrid;
    scroll->setWidget(m_grid);
    scroll->viewport()->setAutoFillBackground(false);
    // Must follow setWidget(), which turns the widget's background filling on.
    m_grid->setAutoFillBackground(false);
    col->addWidget(scroll, 1);
    connect(m_tabs, &QButtonGroup::idClicked, this, &EmojiPanel::categoryChosen);
    connect(m_grid, &EmojiGrid::picked, this, &EmojiPanel::picked);
    setAccent(QColor::fromRgba(0xFF64D8F5));
    // Comes last, as it needs the tabs and the grid to exist.
    setCategory(0);
}

void EmojiPanel::setAccent(const QColor &accent)
{
    // The selected tab is underlined in the accent colour.
    setStyleSheet(QStringLiteral("QToolButton { border: none; border-bottom: 3px solid transparent; }"
                                 "QToolButton:checked { border-bottom: 3px solid %1; }")
                      .arg(accent.name()));
}

void EmojiPanel::setCategory(int index)
{
    const auto &cats = emojiCategories();
    // Out-of-range values go to the nearest category, so -1 selects the first one.
    index = std::clamp(index, 0, int(cats.size()) - 1);
    m_category = index;
    if (auto *b = m_tabs->button(index))
        b->setChecked(true);
    m_grid->setEmojis(cats.at(index).emojis);
}

} // namespace mw
