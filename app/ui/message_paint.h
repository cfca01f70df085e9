#pragma once

// Painting of the timeline's pieces that knows nothing of messages or the
// session: the bubble's colours and fill, the system chip, the send status icon
// (the outline and the day chip are in bubble_paint.h).

#include <QColor>
#include <QRect>
#include <QString>

class QPainter;

namespace mw {

struct BubbleColours {
    QColor fill, edge, text;
};

// Own bubbles take `outgoing`, others' `incoming`, each at the alpha of its theme.
BubbleColours bubbleColours(bool mine, bool dark, const QColor &outgoing, const QColor &incoming);
// Radius 15, except 4 at the lower corner on the sender's side; a 1-pixel edge.
void paintBubble(QPainter &p, const QRect &rect, bool mine, const BubbleColours &colours);

// A rounded box with the centred, wrapped sentence of a system event.
void paintSystemChip(QPainter &p, const QRect &rect, const QRect &textRect, const QString &text, bool dark);

enum class SendStatus { pending, failed, sent };
// A clock, an error mark (dark red on light bubbles, amber on dark ones) or a double check.
void paintSendStatus(QPainter &p, const QRect &rect, SendStatus status, const QColor &text, const QColor &outgoing);

inline QColor withAlpha(QColor c, int alpha)
{
    c.setAlpha(alpha);
    return c;
}

} // namespace mw
