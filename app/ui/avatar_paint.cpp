#include "ui/avatar_paint.h"

#include "ui/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace mw {

QColor colorFor(const QString &id)
{
    static const QRgb palette[] = {0xFFE7B4C7, 0xFFB8D4F6, 0xFFD3C2F1, 0xFFF1D1A9, 0xFFAEDBD9, 0xFFF0C1C1};
    quint64 sum = 0;
    // The order of the characters does not matter: "ab" and "ba" both give 97 + 98 = 195, and 195
    // % 6 = 3 picks 0xFFF1D1A9. An empty id gives 0 and the first colour.
    for (QChar c : id)
        sum += c.unicode();
    return QColor::fromRgba(palette[sum % 6]);
}

QString initialOf(const QString &name)
{
    const QString t = name.trimmed();
    if (t.isEmpty())
        return QStringLiteral("?");
    // Going through UCS-4 keeps a surrogate pair together, so an emoji is not cut in half. The
    // test above guarantees that element 0 exists.
    const char32_t first = t.toUcs4().at(0);
    return QString::fromUcs4(&first, 1).toUpper();
}

QColor presenceColor(const std::optional<QString> &status)
{
    if (status && *status == QLatin1String("Ausente"))
        return QColor::fromRgba(0xFFFFB84D);
    if (status && *status == QLatin1String("Ocupado"))
        return QColor::fromRgba(0xFFFF5C5C);
    // No status at all and every text other than the two above end up green.
    return QColor::fromRgba(0xFF32C887);
}

void paintAvatar(QPainter &painter, const QRectF &rect, const QString &initial, const QColor &color,
                 const QPixmap &picture, bool group, std::optional<QColor> dot)
{
    const qreal size = qMin(rect.width(), rect.height());
    const QRectF circle(rect.topLeft(), QSizeF(size, size));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(circle);
    if (!picture.isNull()) {
        QPainterPath clip;
        clip.addEllipse(circle);
        painter.save();
        painter.setClipPath(clip);
        // Cover the circle, cropping the longer side.
        const QSizeF src = picture.deviceIndependentSize();
        const qreal scale = qMax(size / src.width(), size / src.height());
        const QSizeF drawn = src * scale;
        painter.drawPixmap(QRectF(circle.center() - QPointF(drawn.width() / 2, drawn.height() / 2), drawn), picture,
                           QRectF(QPointF(0, 0), picture.size()));
        painter.restore();
    } else if (group) {
        painter.setPen(QColor::fromRgba(0xFF425D82));
        painter.setFont(Theme::iconFont(qMax(1, qRound(size * 0.52))));
        painter.drawText(circle, Qt::AlignCenter, Theme::glyph(icons::group));
    } else {
        painter.setPen(QColor::fromRgba(0xFF344966));
        painter.setFont(Theme::font(qMax(1, qRound(size * 0.39)), QFont::Bold));
        painter.drawText(circle, Qt::AlignCenter, initial);
    }
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Qt::white, 1.5));
    painter.drawEllipse(circle.adjusted(0.75, 0.75, -0.75, -0.75));
    if (dot) {
        const qreal d = size * 0.23;
        const QRectF r(circle.right() - d, circle.bottom() - d, d, d);
        painter.setPen(QPen(Qt::white, 2));
        painter.setBrush(*dot);
        painter.drawEllipse(r);
    }
    painter.restore();
}

} // namespace mw
