#include "ui/badge_paint.h"

#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace mw {

double luminance(const QColor &c)
{
    // Undoes the sRGB curve of a channel, since the weights below apply to linear light. A mid
    // grey of 128 comes out near 0.22, not 0.5, and so gets white from contrastOn.
    auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

QColor contrastOn(const QColor &fill)
{
    return luminance(fill) > 0.55 ? QColor::fromRgba(0xFF172746) : QColor(Qt::white);
}

double contrastRatio(const QColor &a, const QColor &b)
{
    const double la = luminance(a) + 0.05, lb = luminance(b) + 0.05;
    return la > lb ? la / lb : lb / la;
}

QColor readableOn(const QColor &colour, const QColor &ground, double needed)
{
    const bool darken = luminance(ground) > 0.18;
    const QColor hsl = colour.toHsl();
    const double hue = qMax(0.0, hsl.hslHueF()), saturation = hsl.hslSaturationF();
    double lightness = hsl.lightnessF();
    QColor c = colour.toRgb();
    for (int step = 0; step < 100 && contrastRatio(c, ground) < needed; ++step) {
        lightness = darken ? qMax(0.0, lightness - 0.02) : qMin(1.0, lightness + 0.02);
        const QColor next = QColor::fromHslF(hue, saturation, lightness, colour.alphaF());
        c = QColor(next.red(), next.green(), next.blue(), next.alpha()); // 8 bits, as painted
    }
    return c;
}

bool isBadgeKind(const QString &kind) { return kind == QLatin1String("person") || kind == QLatin1String("company"); }

QColor badgeColor(const QString &kind)
{
    return kind == QLatin1String("company") ? QColor::fromRgba(0xFFE9B949) : QColor::fromRgba(0xFF1D9BF0);
}

void paintVerifiedBadge(QPainter &painter, const QRectF &rect, const QString &kind)
{
    if (!isBadgeKind(kind))
        return;
    const qreal s = qMin(rect.width(), rect.height());
    const QPointF c = rect.center();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(badgeColor(kind));
    QPainterPath shape;
    if (kind == QLatin1String("person")) {
        // A rosette: twelve scallops around the centre.
        const int points = 12;
        const qreal outer = s * 0.5, inner = s * 0.41;
        for (int i = 0; i < points * 2; ++i) {
            // Twenty-four points 15 degrees apart, starting at the top because of the quarter turn
            // taken off. Even points lie on the outer radius and odd ones on the inner: 10 and 8.2
            // for a badge of 20.
            const qreal a = M_PI * i / points - M_PI / 2;
            const qreal r = i % 2 ? inner : outer;
            const QPointF p(c.x() + r * std::cos(a), c.y() + r * std::sin(a));
            if (i == 0)
                shape.moveTo(p);
            else
                shape.lineTo(p);
        }
        shape.closeSubpath();
    } else {
        const qreal w = s * 0.86, h = s;
        const qreal l = c.x() - w / 2, t = c.y() - h / 2;
        shape.moveTo(c.x(), t);
        shape.lineTo(l + w, t + h * 0.18);
        shape.cubicTo(l + w, t + h * 0.62, c.x() + w * 0.2, t + h * 0.9, c.x(), t + h);
        shape.cubicTo(c.x() - w * 0.2, t + h * 0.9, l, t + h * 0.62, l, t + h * 0.18);
        shape.closeSubpath();
    }
    painter.drawPath(shape);
    QPainterPath tick;
    tick.moveTo(c.x() - s * 0.2, c.y() + s * 0.01);
    tick.lineTo(c.x() - s * 0.05, c.y() + s * 0.16);
    tick.lineTo(c.x() + s * 0.22, c.y() - s * 0.13);
    painter.setBrush(Qt::NoBrush);
    // The floor keeps the tick visible on small badges: a side of 10 would give 1.1 and gets 1.4,
    // a side of 20 gives 2.2.
    painter.setPen(QPen(Qt::white, qMax<qreal>(1.4, s * 0.11), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(tick);
    painter.restore();
}

} // namespace mw
