#pragma once

// Painting that knows nothing of the session: the verification badge and the
// contrast rule for controls drawn on a chosen colour.

#include <QColor>
#include <QRectF>
#include <QString>

class QPainter;

namespace mw {

// Relative luminance (0 black to 1 white) of a colour.
double luminance(const QColor &c);
// Text or icon colour on a fill: 0xFF172746 above luminance 0.55, else white.
QColor contrastOn(const QColor &fill);
// WCAG contrast ratio of two opaque colours (1 to 21).
double contrastRatio(const QColor &a, const QColor &b);
// A chosen colour used as text on `ground`: made darker (on a light ground) or lighter (on a
// dark one), hue kept, until it reads at `needed`; unchanged when it already does.
QColor readableOn(const QColor &colour, const QColor &ground, double needed = 4.5);

// "person": a blue rosette with a check; "company": a gold shield with a
// check; any other kind paints nothing.
void paintVerifiedBadge(QPainter &painter, const QRectF &rect, const QString &kind);
bool isBadgeKind(const QString &kind);
QColor badgeColor(const QString &kind);

} // namespace mw
