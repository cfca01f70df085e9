/*
 * One single-shot timer per peer is the mark itself: its entry in the map means "typing". Notices,
 * expiry, going offline and clear() all end marks through drop(), so changed() fires only when a
 * mark appears or disappears.
 */
#include "presence/typing_marks.h"

#include <QTimer>

namespace mw {

TypingMarks::TypingMarks(QObject *parent, int expiryMs) : QObject(parent), m_expiryMs(expiryMs) {}

void TypingMarks::onTyping(const QString &peerId, bool typing)
{
    if (!typing) {
        drop(peerId);
        return;
    }
    QTimer *&timer = m_timers[peerId];
    const bool fresh = !timer;
    if (fresh) {
        timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this, peerId] { drop(peerId); });
    }
    timer->start(m_expiryMs);   // each notice extends the mark
    if (fresh)
        emit changed(peerId, true);
}

void TypingMarks::onOffline(const QString &peerId) { drop(peerId); }

void TypingMarks::clear()
{
    // Works on a copy of the keys, since drop() removes entries from the map.
    const auto peers = m_timers.keys();
    for (const QString &p : peers)
        drop(p);
}

void TypingMarks::drop(const QString &peerId)
{
    QTimer *timer = m_timers.take(peerId);
    if (!timer)
        return;
    timer->deleteLater();
    emit changed(peerId, false);
}

} // namespace mw
