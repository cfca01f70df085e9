#pragma once

// The clouds drawn behind a conversation's messages, fixed to the visible
// area: five clouds at fixed proportions of the area, each of the same size
// whatever the area's size.

#include <QColor>
#include <QSizeF>

class QPainter;

namespace mw {

struct CloudWallpaperPainter {
    bool dark = false;
    double intensity = 0.42;
    QColor background;
    QColor cloudColor = QColor::fromRgba(0xFF6F83A7);

    // The fill of the clouds; alpha 0 when nothing is drawn.
    QColor paintColor() const;
    void paint(QPainter &painter, const QSizeF &size) const;
    bool shouldRepaint(const CloudWallpaperPainter &previous) const;
};

} // namespace mw
