#pragma once

// Painting of the timeline's pieces that need no data: the message bubble's outline and the
// centred chips (day separators, system notices).

#include <QColor>
#include <QPainterPath>
#include <QRect>
#include <QString>

class QPainter;

namespace mw {

// A rounded rectangle (15 px) whose lower corner on the sender's side is sharper (4 px).
QPainterPath bubblePath(const QRectF &rect, bool mine);

// The chips' translucent fill and their text colour over the wallpaper.
QColor chipFill(bool dark);
QColor chipText(bool dark);

// A day chip: the pill (radius 12) with its label centred in small semi-bold type.
void paintDayChip(QPainter &painter, const QRect &rect, const QString &label, bool dark);

} // namespace mw
