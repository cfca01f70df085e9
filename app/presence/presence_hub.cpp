#include "presence/presence_hub.h"

#include "backend/backend.h"
#include "backend/realtime/realtime_channel.h"
#include "backend/realtime/realtime_client.h"

#include <QDateTime>
#include <QJsonObject>
#include <QTimer>

namespace mw {

namespace {

const QString kTyping = QStringLiteral("typing");
const QString kCall = QStringLiteral("call");

QString errorMessage(const QString &serviceText)
{
    QString text = QStringLiteral("Não consegui ligar a presença online");
    if (!serviceText.isEmpty())
        text += QStringLiteral(" (") + serviceText + QStringLiteral(")");
    return text
           + QStringLiteral(". Confira se os scripts do banco (03 e 04) foram executados no Supabase "
                            "e, se você usa a verificação em duas etapas, saia da conta e entre de novo.");
}

} // namespace

PresenceHub::PresenceHub(BackendClient &client, QString myUserId, PresenceFn onPresence, ErrorFn onError,
                         CallSignalFn onCallSignal, TypingFn onTyping, QString initialStatus, QObject *parent)
    : QObject(parent), m_client(client), m_myUserId(std::move(myUserId)), m_myStatus(std::move(initialStatus)),
      m_onPresence(std::move(onPresence)), m_onError(std::move(onError)), m_onCallSignal(std::move(onCallSignal)),
      m_onTyping(std::move(onTyping))
{
}

PresenceHub::~PresenceHub()
{
    // Rooms end with their owner even when nobody disposed the hub; the channels'
    // callbacks hold only a guard, so nothing reaches this object any more.
    m_disposed = true;
    // The client is asked for only when there are rooms to remove; with an empty m_order the loop
    // below never uses the null pointer.
    rt::RealtimeClient *rtc = m_order.isEmpty() ? nullptr : m_client.realtime();
    for (const QString &id : std::as_const(m_order))
        if (rt::RealtimeChannel *ch = m_rooms.value(id).channel)
            rtc->removeChannel(ch);
}

bool PresenceHub::isJoined(const QString &conversationId) const
{
    const auto it = m_rooms.constFind(conversationId);
    return it != m_rooms.cend() && it->joined;
}

// The result points into m_rooms, so use it at once and do not keep it across a join() or leave().
PresenceHub::Room *PresenceHub::roomOf(const QString &conversationId, rt::RealtimeChannel *channel)
{
    const auto it = m_rooms.find(conversationId);
    // A room that was left and joined anew has another channel; the old one's
    // late reports are not the room's.
    if (it == m_rooms.end() || !channel || it->channel != channel)
        return nullptr;
    return &*it;
}

void PresenceHub::syncRooms(const RoomMap &rooms)
{
    if (m_disposed)
        return;
    QSet<QString> wanted;
    for (const auto &[conversationId, peerId] : rooms) {
        wanted.insert(conversationId);
        if (!m_rooms.contains(conversationId))
            join(conversationId, peerId);
    }
    const QStringList current = m_order;
    for (const QString &id : current)
        if (!wanted.contains(id))
            leave(id); // not awaited: the room is out of the map at once
}

void PresenceHub::join(const QString &conversationId, const QString &peerId)
{
    rt::ChannelConfig config;
    config.broadcastSelf = false;
    config.broadcastAck = false;
    config.presenceKey = m_myUserId;
    config.presenceEnabled = true;
    config.isPrivate = true;
    rt::RealtimeChannel *channel = m_client.realtime()->channel(QStringLiteral("conv:") + conversationId, config);

    if (!m_rooms.contains(conversationId))
        m_order.append(conversationId);
    m_rooms.insert(conversationId, Room{peerId, channel, false, false});

    const QPointer<PresenceHub> self(this);
    const QPointer<rt::RealtimeChannel> ch(channel);
    auto evaluate = [self, ch, conversationId] {
        if (self && !self->m_disposed)
            self->evaluatePresence(conversationId, ch);
    };
    channel->onPresenceSync(evaluate);
    channel->onPresenceJoin(
        [evaluate](const QString &, const QList<QJsonObject> &, const QList<QJsonObject> &) { evaluate(); });
    channel->onPresenceLeave(
        [evaluate](const QString &, const QList<QJsonObject> &, const QList<QJsonObject> &) { evaluate(); });
    channel->onBroadcast(kTyping, [self, ch, conversationId](const QJsonObject &message) {
        if (!self || self->m_disposed)
            return;
        Room *room = self->roomOf(conversationId, ch);
        const QJsonValue payload = message.value(QStringLiteral("payload"));
        if (!room || !payload.isObject())
            return;
        const QJsonObject p = payload.toObject();
        if (p.value(QStringLiteral("user")).toString() != room->peerId)
            return;
        if (self->m_onTyping)
            self->m_onTyping(room->peerId, p.value(QStringLiteral("typing")) == QJsonValue(true));
    });
    channel->onBroadcast(kCall, [self, ch, conversationId](const QJsonObject &message) {
        if (!self || self->m_disposed)
            return;
        Room *room = self->roomOf(conversationId, ch);
        const QJsonValue payload = message.value(QStringLiteral("payload"));
        if (!room || !payload.isObject())
            return;
        // The room is private to the conversation's two members, so its peer is the sender.
        if (self->m_onCallSignal)
            self->m_onCallSignal(room->peerId, payload.toObject().toVariantMap());
    });
    channel->subscribe([self, ch, conversationId](rt::ChannelStatus status, const QString &error) {
        if (self)
            self->onStatus(conversationId, ch, int(status), error);
    });
}

// Follows one room through its attempts. The first ChannelError schedules a retry silently; an
// error on the channel that retry opens reaches m_onError; further errors stay quiet because
// retryPending remains set.
void PresenceHub::onStatus(const QString &conversationId, rt::RealtimeChannel *channel, int status,
                           const QString &error)
{
    if (m_disposed)
        return;
    Room *room = roomOf(conversationId, channel);
    if (!room)
        return;
    const auto s = rt::ChannelStatus(status);
    if (s == rt::ChannelStatus::Subscribed) {
        room->joined = true;
        room->retryPending = false;
        // Success wipes the failure mark, so a later drop gets its own silent retry before
        // anything is reported.
        m_failedOnce.remove(conversationId);
        track(conversationId);
        return;
    }
    room->joined = false;
    // Other statuses only mark the room as not joined: no retry and no message.
    if (s != rt::ChannelStatus::ChannelError)
        return;
    // The channel rejoins by itself with the old token; only the retry with a
    // fresh token counts as the second attempt.
    if (room->retryPending)
        return;
    if (!m_failedOnce.contains(conversationId)) {
        m_failedOnce.insert(conversationId);
        room->retryPending = true;
        // Having this as the timer's context drops the pending call if the hub is destroyed first.
        QTimer::singleShot(kRetryMs, Qt::PreciseTimer, this, [this, conversationId] { retry(conversationId); });
        return;
    }
    // Said once per failure; the room waits for a later "subscribed".
    room->retryPending = true;
    if (m_onError)
        m_onError(errorMessage(error));
}

QCoro::Task<> PresenceHub::retry(QString conversationId)
{
    if (m_disposed || !m_rooms.contains(conversationId))
        co_return;
    const Room &room = m_rooms[conversationId];
    if (room.joined)
        co_return; // the channel's own rejoin got through meanwhile
    const QString peerId = room.peerId;
    m_client.syncRealtimeAuth();
    const QPointer<PresenceHub> self(this);
    co_await leave(conversationId);
    if (!self || m_disposed || m_rooms.contains(conversationId))
        co_return;
    join(conversationId, peerId);
}

// Publishes the current status in one room, or withdraws the entry when visible() is false.
// Failures are swallowed, so callers need not handle them.
QCoro::Task<> PresenceHub::track(QString conversationId)
{
    const auto it = m_rooms.constFind(conversationId);
    if (it == m_rooms.cend() || !it->channel)
        co_return;
    const QPointer<rt::RealtimeChannel> channel = it->channel;
    try {
        if (visible()) {
            QJsonObject payload;
            payload.insert(QStringLiteral("user"), m_myUserId);
            payload.insert(QStringLiteral("status"), m_myStatus);
            payload.insert(QStringLiteral("at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
            co_await channel->track(payload);
        } else {
            co_await channel->untrack();
        }
    } catch (...) {
    }
}

// The status is stored before sending, so rooms not joined yet publish it through track() once
// they are subscribed.
QCoro::Task<> PresenceHub::setMyStatus(QString status)
{
    if (m_disposed)
        co_return;
    m_myStatus = status;
    const QPointer<PresenceHub> self(this);
    // A copy, since rooms can come and go during each wait; isJoined() then skips those that have
    // left.
    const QStringList ids = m_order;
    for (const QString &id : ids) {
        if (!self || m_disposed)
            co_return;
        if (isJoined(id))
            co_await track(id);
    }
}

// Reports the peer's status, or an empty optional when no entry belongs to the peer. With several
// entries the last text status wins, and "Online" only fills in while nothing was found: one entry
// without a status and one with "Busy" give "Busy" in either order.
void PresenceHub::evaluatePresence(const QString &conversationId, rt::RealtimeChannel *channel)
{
    Room *room = roomOf(conversationId, channel);
    if (!room)
        return;
    const QString peerId = room->peerId;
    std::optional<QString> result;
    try {
        const auto state = channel->presenceState();
        for (auto it = state.cbegin(); it != state.cend(); ++it) {
            for (const QJsonObject &presence : it.value()) {
                if (it.key() != peerId && presence.value(QStringLiteral("user")).toString() != peerId)
                    continue;
                const QJsonValue status = presence.value(QStringLiteral("status"));
                if (status.isString())
                    result = status.toString();
                else if (!result)
                    result = QStringLiteral("Online");
            }
        }
    } catch (...) {
        return;
    }
    if (m_onPresence)
        m_onPresence(peerId, result);
}

// Typing is best effort: without a joined room, or while visible() is false, it is dropped without
// a report.
QCoro::Task<> PresenceHub::sendTyping(QString conversationId, bool typing)
{
    if (m_disposed || !visible())
        co_return;
    const auto it = m_rooms.constFind(conversationId);
    if (it == m_rooms.cend() || !it->joined || !it->channel)
        co_return;
    const QPointer<rt::RealtimeChannel> channel = it->channel;
    try {
        QJsonObject payload;
        payload.insert(QStringLiteral("user"), m_myUserId);
        payload.insert(QStringLiteral("typing"), typing);
        co_await channel->send(kTyping, payload);
    } catch (...) {
    }
}

// Returns true only when the channel answers "ok"; a disposed hub, a room not joined, another
// answer or an exception all give false.
QCoro::Task<bool> PresenceHub::sendSignal(QString conversationId, QVariantMap payload)
{
    if (m_disposed)
        co_return false;
    const auto it = m_rooms.constFind(conversationId);
    if (it == m_rooms.cend() || !it->joined || !it->channel)
        co_return false;
    const QPointer<rt::RealtimeChannel> channel = it->channel;
    try {
        const QString status = co_await channel->send(kCall, QJsonObject::fromVariantMap(payload));
        co_return status == QLatin1String("ok");
    } catch (...) {
        co_return false;
    }
}

// The room leaves the map before the wait, so isJoined() turns false at once and late reports from
// the old channel find no room. An unknown id does nothing.
QCoro::Task<> PresenceHub::leave(QString conversationId)
{
    if (!m_rooms.contains(conversationId))
        co_return;
    m_order.removeAll(conversationId);
    const Room room = m_rooms.take(conversationId);
    if (!room.channel)
        co_return;
    rt::RealtimeClient *rtc = m_client.realtime();
    try {
        co_await rtc->removeChannel(room.channel);
    } catch (...) {
    }
}

QCoro::Task<> PresenceHub::dispose()
{
    if (m_disposed)
        co_return;
    // Set before the first wait so that callbacks fall silent and syncRooms() opens nothing new;
    // leave() does not check this flag and still closes each room.
    m_disposed = true;
    const QPointer<PresenceHub> self(this);
    const QStringList ids = m_order;
    for (const QString &id : ids) {
        if (!self)
            co_return;
        co_await leave(id);
    }
}

} // namespace mw
