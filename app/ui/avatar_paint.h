#pragma once

// Avatar painting: a coloured circle with the initial, a group icon or a
// picture, and an optional presence dot; the colour and initial rules.

#include <QColor>
#include <QPixmap>
#include <QRectF>
#include <QString>

#include <optional>

class QPainter;

namespace mw {

// The sum of the id's UTF-16 code units picks one of six pastel colours.
QColor colorFor(const QString &id);
// First code point of the trimmed name, upper-cased; "?" for an empty name.
QString initialOf(const QString &name);
// Presence dot colour of a status text.
QColor presenceColor(const std::optional<QString> &status);

// `picture` may be null (then the initial or the group icon is drawn).
void paintAvatar(QPainter &painter, const QRectF &rect, const QString &initial, const QColor &color,
                 const QPixmap &picture, bool group, std::optional<QColor> dot);

} // namespace mw
