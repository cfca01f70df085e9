/*
 * Builds the outline of a message bubble and paints the centred day chip. The two chip colours are
 * functions of their own, so that other chips can share them with paintDayChip.
 */
#include "ui/bubble_paint.h"

#include "ui/theme.h"

#include <QPainter>

namespace mw {

QPainterPath bubblePath(const QRectF &r, bool mine)
{
    const qreal big = 15, small = 4;
    const qreal tl = big, tr = big, br = mine ? small : big, bl = mine ? big : small;
    QPainterPath p;
    p.moveTo(r.left() + tl, r.top());
    p.lineTo(r.right() - tr, r.top());
    // Qt counts arc angles counter-clockwise from three o'clock, so starting at 90 with a sweep of
    // -90 turns clockwise from the top edge into the right one. The other corners go on the same
    // way round, each starting where the line before it ends.
    p.arcTo(QRectF(r.right() - 2 * tr, r.top(), 2 * tr, 2 * tr), 90, -90);
    p.lineTo(r.right(), r.bottom() - br);
    p.arcTo(QRectF(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
    p.lineTo(r.left() + bl, r.bottom());
    p.arcTo(QRectF(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
    p.lineTo(r.left(), r.top() + tl);
    p.arcTo(QRectF(r.left(), r.top(), 2 * tl, 2 * tl), 180, -90);
    p.closeSubpath();
    return p;
}

QColor chipFill(bool dark) { return dark ? QColor(255, 255, 255, 28) : QColor(32, 43, 60, 20); }

QColor chipText(bool dark) { return dark ? QColor::fromRgba(0xFFB8C6DC) : QColor::fromRgba(0xFF5B6B82); }

void paintDayChip(QPainter &painter, const QRect &rect, const QString &label, bool dark)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(chipFill(dark));
    painter.drawRoundedRect(rect, 12, 12);
    painter.setPen(chipText(dark));
    painter.setFont(Theme::font(metrics::fontSmall, QFont::DemiBold));
    painter.drawText(rect, Qt::AlignCenter, label);
    painter.restore();
}

} // namespace mw
