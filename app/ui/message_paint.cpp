/*
 * Chooses the colours of a message bubble and paints bubbles, system chips and send status icons.
 * bubbleColours is worked out apart from painting, and its result is handed to paintBubble. The
 * paint functions leave their pen, brush or font set on the painter, so callers that need the old
 * state must save it themselves.
 */
#include "ui/message_paint.h"

#include "ui/badge_paint.h"
#include "ui/bubble_paint.h"
#include "ui/theme.h"

#include <QPainter>

namespace mw {

namespace {
constexpr char16_t kClockIcon = 0xE192, kDoneAllIcon = 0xE877, kErrorIcon = 0xE000;

} // namespace

BubbleColours bubbleColours(bool mine, bool dark, const QColor &outgoing, const QColor &incoming)
{
    BubbleColours c;
    c.fill = mine ? withAlpha(outgoing, dark ? 220 : 245) : withAlpha(incoming, dark ? 45 : 235);
    c.edge = dark ? QColor::fromRgba(0xFF2A3B59) : QColor::fromRgba(0xFFE6EBF2);
    // Judged on the colour without its alpha, so the wallpaper behind the bubble has no part in
    // the choice.
    if (mine)
        c.text = luminance(outgoing) > 0.55 ? QColor::fromRgba(0xFF202B3C) : QColor(Qt::white);
    else
        c.text = dark ? QColor::fromRgba(0xFFEAF2FF) : QColor::fromRgba(0xFF202B3C);
    return c;
}

void paintBubble(QPainter &p, const QRect &rect, bool mine, const BubbleColours &colours)
{
    p.setPen(QPen(colours.edge, 1));
    p.setBrush(colours.fill);
    // Half a pixel inwards puts the 1-pixel edge on pixel centres, inside the rectangle.
    p.drawPath(bubblePath(QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5), mine));
}

void paintSystemChip(QPainter &p, const QRect &rect, const QRect &textRect, const QString &text, bool dark)
{
    p.setPen(Qt::NoPen);
    p.setBrush(chipFill(dark));
    p.drawRoundedRect(rect, 12, 12);
    p.setPen(chipText(dark));
    // The font is the one already set on the painter, so the caller must set the font it measured
    // textRect with.
    p.drawText(textRect, Qt::AlignHCenter | Qt::TextWordWrap, text);
}

void paintSendStatus(QPainter &p, const QRect &rect, SendStatus status, const QColor &text, const QColor &outgoing)
{
    // The double check in a softened text colour is the starting point; pending changes only the
    // icon, failed the colour as well.
    QColor c = withAlpha(text, 210);
    char16_t icon = kDoneAllIcon;
    if (status == SendStatus::failed) {
        icon = kErrorIcon;
        c = luminance(outgoing) > 0.55 ? QColor::fromRgba(0xFFB3261E) : QColor::fromRgba(0xFFFFC857);
    } else if (status == SendStatus::pending) {
        icon = kClockIcon;
    }
    p.setPen(c);
    p.setFont(Theme::iconFont(rect.height()));
    p.drawText(rect, Qt::AlignCenter, Theme::glyph(icon));
}

} // namespace mw
