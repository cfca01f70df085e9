#include "feedback/murmel_toast.h"

#include "ui/theme.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace mw {

namespace {

// Room around the card for its shadow.
constexpr int kMarginX = 8;
constexpr int kMarginTop = 0;
constexpr int kMarginBottom = MurmelToastStack::kSpacing; // the shadow sits in the gap
constexpr int kPad = 14;
constexpr int kBadge = 42;
constexpr int kGap = 12;
constexpr int kCloseSize = 24;
constexpr int kBar = 3;
constexpr qreal kRadius = 14;

const QColor kBrandIcon(0x64, 0xD8, 0xF5);
const QColor kBarEnd(0xC6, 0xA0, 0xFF);

// This font and the two below serve both the measuring in sizeHint() and the drawing in
// paintEvent(), so the card's height follows when one of them changes.
QFont headerFont()
{
    QFont f = Theme::font(10, QFont::DemiBold);
    f.setCapitalization(QFont::SmallCaps);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1.6);
    return f;
}
QFont titleFont() { return Theme::font(metrics::fontBody, QFont::Bold); }
QFont messageFont() { return Theme::font(13); }

// The width left beside badge and close button: the card width less 28 + 42 + 12 + 24 + 6 = 112.
// Text starts 68 px from the card's left edge and so ends 44 px before its right edge.
int textWidth() { return MurmelToast::kCardWidth - 2 * kPad - kBadge - kGap - kCloseSize - 6; }

// The message laid out on at most two lines, the second cut with an ellipsis.
QStringList messageLines(const QString &text, const QFont &font, int width)
{
    QStringList lines;
    // Newlines become spaces first, so a message of many short lines still fills the width.
    QTextLayout layout(QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')), font);
    layout.beginLayout();
    int consumed = 0;
    while (lines.size() < 2) {
        QTextLine line = layout.createLine();
        // The layout hands out an invalid line once the text is used up, so a short message yields
        // fewer than two lines.
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        const QString part = layout.text().mid(line.textStart(), line.textLength());
        consumed = line.textStart() + line.textLength();
        lines << part.trimmed();
    }
    layout.endLayout();
    // Text is left over only if a third line would be needed: with 120 characters and a second
    // line ending at 98, consumed is 98 and the last line is cut.
    if (!lines.isEmpty() && consumed < layout.text().size()) {
        const QFontMetrics fm(font);
        lines.last() = fm.elidedText(layout.text().mid(layout.text().indexOf(lines.last())), Qt::ElideRight, width);
    }
    return lines;
}

} // namespace

MurmelToast::MurmelToast(ToastData data, std::function<void(int)> onClose, bool dark, QColor accent, int lifeMs,
                         QWidget *parent)
    : QWidget(parent), m_data(std::move(data)), m_onClose(std::move(onClose)), m_dark(dark), m_accent(accent)
{
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(m_data.title);
    setAccessibleDescription(m_data.message);

    m_closeButton = new QToolButton(this);
    m_closeButton->setFont(Theme::iconFont(16));
    m_closeButton->setText(Theme::glyph(icons::close));
    m_closeButton->setToolTip(QStringLiteral("Fechar"));
    m_closeButton->setAccessibleName(QStringLiteral("Fechar"));
    m_closeButton->setAutoRaise(true);
    m_closeButton->setCursor(Qt::PointingHandCursor);
    m_closeButton->setFixedSize(kCloseSize, kCloseSize);
    styleCloseButton();
    connect(m_closeButton, &QToolButton::clicked, this, &MurmelToast::dismiss);

    m_opacity = new QGraphicsOpacityEffect(this);
    m_opacity->setOpacity(0);
    setGraphicsEffect(m_opacity);

    m_entry = new QVariantAnimation(this);
    m_entry->setStartValue(0.0);
    m_entry->setEndValue(1.0);
    m_entry->setDuration(kEntryMs);
    m_entry->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_entry, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) { entryStep(v.toReal()); });
    connect(m_entry, &QVariantAnimation::finished, this, &MurmelToast::entryDone);

    m_life = new QVariantAnimation(this);
    m_life->setStartValue(1.0);
    m_life->setEndValue(0.0);
    m_life->setDuration(std::max(1, lifeMs));
    connect(m_life, &QVariantAnimation::valueChanged, this, [this] { update(); });
    connect(m_life, &QVariantAnimation::finished, this, &MurmelToast::dismiss);

    resize(sizeHint());
    m_entry->start();
    m_life->start();
}

MurmelToast::~MurmelToast() = default;

void MurmelToast::styleCloseButton()
{
    const QColor muted = m_dark ? QColor(0xB8, 0xC4, 0xD8) : QColor(0x6B, 0x72, 0x80);
    m_closeButton->setStyleSheet(
        QStringLiteral("QToolButton{border:none;border-radius:12px;color:%1;background:transparent}"
                       "QToolButton:hover{background:%2}")
            .arg(muted.name(), m_dark ? QStringLiteral("rgba(255,255,255,0.10)") : QStringLiteral("rgba(0,0,0,0.07)")));
}

void MurmelToast::setDark(bool dark)
{
    if (dark == m_dark)
        return;
    m_dark = dark;
    styleCloseButton();
    update();
}

QSize MurmelToast::sizeHint() const
{
    // An empty message still reserves one line.
    const int lines = std::max<int>(1, int(messageLines(m_data.message, messageFont(), textWidth()).size()));
    const int text = QFontMetrics(headerFont()).height() + 2 + QFontMetrics(titleFont()).height() + 2
                     + lines * QFontMetrics(messageFont()).lineSpacing();
    // The badge sets the least height: with text no taller than 42 px the card is 14 + 42 + 14 + 3
    // = 73 px high. The text sum must match the steps of y in paintEvent(), or the last line would
    // run into the bar.
    const int card = kPad + std::max(kBadge, text) + kPad + kBar;
    return {kCardWidth + 2 * kMarginX, card + kMarginTop + kMarginBottom};
}

// Where the card is drawn right now. Painting, hit tests and the close button all use it, so they
// stay together while the card slides.
QRectF MurmelToast::cardRect() const
{
    const QRectF base(kMarginX, kMarginTop, kCardWidth, height() - kMarginTop - kMarginBottom);
    // Entry: from 0.12 of the width to the right and 0.35 of the height down.
    const qreal away = 1.0 - m_shown;
    // Only the drawing moves; the widget keeps its place in the layout. At m_shown 0.5 the card
    // sits 6% of its width to the right and 17.5% of its height down.
    return base.translated(away * 0.12 * base.width(), away * 0.35 * base.height());
}

void MurmelToast::placeCloseButton()
{
    const QRectF c = cardRect();
    // Puts the button's right edge 8 px inside the card and its top 10 px below the card's top.
    m_closeButton->move(int(c.right() - kPad - kCloseSize + 6), int(c.top() + kPad - 4));
}

void MurmelToast::resizeEvent(QResizeEvent *) { placeCloseButton(); }

// Called with rising values on entry and falling ones on exit. The button is a child widget, so it
// has to be moved along with the painted card.
void MurmelToast::entryStep(qreal value)
{
    m_shown = value;
    m_opacity->setOpacity(value);
    placeCloseButton();
    update();
}

void MurmelToast::entryDone()
{
    // The end of the entry arrives with m_closing unset and is ignored. m_closed keeps the
    // callback from running twice.
    if (!m_closing || m_closed)
        return;
    m_closed = true;
    if (m_onClose)
        m_onClose(m_data.id);
}

// Later calls do nothing, so a click during the exit can't restart it.
void MurmelToast::dismiss()
{
    if (m_closing)
        return;
    m_closing = true;
    m_life->stop();
    // A card still sliding in turns round where it is. One that has settled is at rest and must be
    // started again; running backward, it begins from the end value.
    m_entry->setDirection(QAbstractAnimation::Backward);
    if (m_entry->state() != QAbstractAnimation::Running)
        m_entry->start();
}

qreal MurmelToast::lifeLeft() const
{
    // Stopping keeps the last value, so the bar holds its length during the exit. A stopped
    // countdown on a card that isn't closing counts as full.
    if (m_life->state() == QAbstractAnimation::Stopped)
        return m_closing ? m_life->currentValue().toReal() : 1.0;
    return m_life->currentValue().toReal();
}

bool MurmelToast::paused() const { return m_life->state() == QAbstractAnimation::Paused; }

void MurmelToast::enterEvent(QEnterEvent *)
{
    m_hovered = true;
    // Only a running countdown is paused; on a closing card it is already stopped, so hovering
    // can't hold that card back.
    if (m_life->state() == QAbstractAnimation::Running)
        m_life->pause();
}

void MurmelToast::leaveEvent(QEvent *)
{
    m_hovered = false;
    // Goes on with the time that was left; hovering doesn't start the life time afresh.
    if (!m_closing && m_life->state() == QAbstractAnimation::Paused)
        m_life->resume();
}

void MurmelToast::mousePressEvent(QMouseEvent *e)
{
    // The widget is larger than the card, so a press on the shadow margin doesn't count.
    m_pressed = e->button() == Qt::LeftButton && cardRect().contains(e->position());
}

void MurmelToast::mouseReleaseEvent(QMouseEvent *e)
{
    // A click needs press and release on the card, both with the left button. Dragging off the
    // card before letting go cancels it.
    const bool click = m_pressed && e->button() == Qt::LeftButton && cardRect().contains(e->position());
    m_pressed = false;
    if (!click || m_closing)
        return;
    if (m_data.onTap)
        m_data.onTap();
    dismiss();
}

void MurmelToast::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = cardRect();

    // Soft shadow below the card.
    for (int i = 6; i >= 1; --i) {
        QColor shade(0, 0, 0, m_dark ? 14 : 9);
        p.setPen(Qt::NoPen);
        p.setBrush(shade);
        p.drawRoundedRect(card.adjusted(-i * 0.6, i * 0.3, i * 0.6, i * 1.1), kRadius + i, kRadius + i);
    }

    QPainterPath shape;
    shape.addRoundedRect(card, kRadius, kRadius);
    const QColor fill = m_dark ? QColor(0x14, 0x23, 0x3D) : QColor(Qt::white);
    const QColor border = m_dark ? QColor(0x24, 0x3E, 0x6B) : QColor(0xE3, 0xE8, 0xF0);
    p.fillPath(shape, fill);
    p.setPen(QPen(border, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);

    // Badge: the icon, or the initial in bold.
    const QRectF badge(card.left() + kPad, card.top() + kPad, kBadge, kBadge);
    p.setPen(Qt::NoPen);
    p.setBrush(m_data.color.isValid() ? m_data.color : m_accent);
    p.drawEllipse(badge);
    if (!m_data.icon.isNull()) {
        m_data.icon.paint(&p, badge.adjusted(9, 9, -9, -9).toRect());
    } else {
        p.setPen(Qt::white);
        p.setFont(Theme::font(18, QFont::Bold));
        p.drawText(badge, Qt::AlignCenter, m_data.initial.left(1).toUpper());
    }

    // Header, title, message.
    const QColor titleColor = m_dark ? QColor(Qt::white) : QColor(0x1B, 0x1F, 0x24);
    const QColor messageColor = m_dark ? QColor(0xB8, 0xC4, 0xD8) : QColor(0x5A, 0x62, 0x70);
    const qreal x = badge.right() + kGap;
    const int w = textWidth();
    qreal y = card.top() + kPad;
    const QFontMetrics hm(headerFont());
    p.setFont(Theme::iconFont(12));
    p.setPen(kBrandIcon);
    p.drawText(QRectF(x, y, 14, hm.height()), Qt::AlignLeft | Qt::AlignVCenter, Theme::glyph(icons::chatBubble));
    p.setFont(headerFont());
    p.setPen(messageColor);
    p.drawText(QRectF(x + 17, y, w - 17, hm.height()), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("MURMELWICK"));
    y += hm.height() + 2;

    const QFontMetrics tm(titleFont());
    p.setFont(titleFont());
    p.setPen(titleColor);
    p.drawText(QRectF(x, y, w, tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               tm.elidedText(m_data.title, Qt::ElideRight, w));
    y += tm.height() + 2;

    const QFontMetrics mm(messageFont());
    p.setFont(messageFont());
    p.setPen(messageColor);
    for (const QString &line : messageLines(m_data.message, messageFont(), w)) {
        p.drawText(QRectF(x, y, w, mm.lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += mm.lineSpacing();
    }

    // What is left of the life time, along the bottom edge.
    const qreal left = lifeLeft();
    if (left > 0) {
        p.save();
        p.setClipPath(shape);
        const QRectF bar(card.left(), card.bottom() - kBar, card.width() * left, kBar);
        QLinearGradient g(bar.topLeft(), QPointF(card.right(), bar.top()));
        g.setColorAt(0, m_accent);
        g.setColorAt(1, kBarEnd);
        p.fillRect(bar, g);
        p.restore();
    }
}

MurmelToastStack::MurmelToastStack(QWidget *parent, int lifeMs) : QWidget(parent), m_lifeMs(lifeMs)
{
    setAttribute(Qt::WA_TranslucentBackground);
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0); // each card's bottom margin is the 10 px gap
    m_column->setAlignment(Qt::AlignTop | Qt::AlignRight);
}

void MurmelToastStack::push(ToastData data, bool dark, QColor accent)
{
    // The oldest goes at once, without its exit animation.
    while (m_cards.size() >= kMaxToasts) {
        QPointer<MurmelToast> oldest = m_cards.takeFirst();
        if (oldest) {
            m_column->removeWidget(oldest);
            oldest->deleteLater();
        }
    }
    auto *card = new MurmelToast(
        std::move(data), [this](int closedId) { remove(closedId); }, dark, accent, m_lifeMs, this);
    m_cards.append(card);
    m_column->addWidget(card, 0, Qt::AlignRight);
    card->show();
    adjustSize();
}

// Reached from a signal of the card's own animation, so the card is released with deleteLater()
// and not deleted on the spot. An unknown id changes nothing.
void MurmelToastStack::remove(int id)
{
    for (int i = 0; i < m_cards.size(); ++i) {
        MurmelToast *card = m_cards.at(i);
        if (card && card->data().id == id) {
            m_cards.removeAt(i);
            m_column->removeWidget(card);
            card->deleteLater();
            adjustSize();
            return;
        }
    }
}

// Oldest first, leaving out entries whose widget is already gone.
QList<MurmelToast *> MurmelToastStack::cards() const
{
    QList<MurmelToast *> out;
    for (const auto &c : m_cards)
        if (c)
            out << c;
    return out;
}

} // namespace mw
