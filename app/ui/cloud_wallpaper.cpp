#include "ui/cloud_wallpaper.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace mw {

QColor CloudWallpaperPainter::paintColor() const
{
    if (intensity <= 0)
        return QColor(0, 0, 0, 0);
    QColor c = dark ? cloudColor : QColor::fromRgba(0xFF8CCFF0);
    // The theme sets the highest alpha and intensity takes a share of it: the default 0.42 gives
    // 20 of 48 in dark and 29 of 70 in light. Intensities above 1 count as 1.
    c.setAlpha(int(std::lround(qMin(intensity, 1.0) * (dark ? 48 : 70))));
    return c;
}

void CloudWallpaperPainter::paint(QPainter &painter, const QSizeF &size) const
{
    if (intensity <= 0)
        return;
    struct Cloud {
        double x, y, scale;
    };
    static const Cloud clouds[] = {
        {0.18, 0.17, 0.72}, {0.82, 0.31, 0.92}, {0.36, 0.58, 0.62}, {0.72, 0.82, 0.78}, {0.08, 0.91, 0.55}};
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(paintColor());
    for (const Cloud &c : clouds) {
        const double x = c.x * size.width(), y = c.y * size.height(), r = 18 * c.scale;
        // Separate shapes, so overlaps come out denser.
        painter.drawEllipse(QPointF(x, y), r, r);
        painter.drawEllipse(QPointF(x + 1.05 * r, y - 0.28 * r), 1.18 * r, 1.18 * r);
        painter.drawEllipse(QPointF(x + 2 * r, y), 0.92 * r, 0.92 * r);
        painter.drawRoundedRect(QRectF(x - 0.2 * r, y - 0.05 * r, 2.5 * r, r), 0.5 * r, 0.5 * r);
    }
    painter.restore();
}

bool CloudWallpaperPainter::shouldRepaint(const CloudWallpaperPainter &previous) const
{
    return dark != previous.dark || intensity != previous.intensity || background != previous.background;
}

} // namespace mw
