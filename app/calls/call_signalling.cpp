/*
 * Carries one-to-one call signals over private realtime channels, one channel per conversation.
 * join() opens the channel and records it in m_rooms, sendSignal() looks it up there, and leave()
 * or the destructor gives it back to the client. Incoming broadcasts go straight to m_onSignal,
 * tagged with the peer id that was given to join(). Nothing can be sent for a conversation until
 * its join has completed.
 */
#include "calls/call_signalling.h"

#include "backend/realtime/realtime_channel.h"
#include "backend/realtime/realtime_client.h"

#include <QTimer>

#include <stdexcept>

namespace mw::calls {

QCoro::Task<void> subscribed(rt::RealtimeChannel *channel, int timeoutMs)
{
    rt::PushCompletion done;
    auto *timer = new QTimer(channel);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, channel, [done] { done.complete({QStringLiteral("timed out"), {}}); });
    timer->start(timeoutMs);
    channel->subscribe([done](rt::ChannelStatus s, const QString &error) {
        if (s == rt::ChannelStatus::Subscribed)
            done.complete({QStringLiteral("ok"), {}});
        else
            done.complete({s == rt::ChannelStatus::TimedOut ? QStringLiteral("timed out") : QStringLiteral("error"),
                           QJsonObject{{"reason", error}}});
    });
    // The timer is a child of the channel and dies with it, so after the wait it may only be
    // touched through this guard.
    QPointer<QTimer> guard(timer);
    const rt::PushResult r = co_await done;
    if (guard)
        guard->deleteLater();
    if (r.status != QLatin1String("ok")) {
        // Status "error" with reason "denied" throws "error (denied)"; without a reason the text
        // is just "error".
        const QString reason = r.response.value("reason").toString();
        throw std::runtime_error((r.status + (reason.isEmpty() ? QString() : QStringLiteral(" (") + reason + u')'))
                                     .toStdString());
    }
}

RoomSignalling::RoomSignalling(rt::RealtimeClient *client, QString myUserId, SignalFn onSignal, QObject *parent)
    : QObject(parent), m_client(client), m_myUserId(std::move(myUserId)), m_onSignal(std::move(onSignal))
{
}

RoomSignalling::~RoomSignalling()
{
    // A destructor cannot wait, so the removals are only started here.
    for (const Room &r : std::as_const(m_rooms))
        if (m_client && r.channel)
            m_client->removeChannel(r.channel);
}

QCoro::Task<void> RoomSignalling::join(QString conversationId, QString peerId)
{
    if (!m_client)
        throw std::runtime_error("no realtime connection");
    rt::ChannelConfig cfg;
    cfg.isPrivate = true;
    cfg.presenceKey = m_myUserId;
    rt::RealtimeChannel *ch = m_client->channel(QStringLiteral("conv:") + conversationId, cfg);
    QPointer<RoomSignalling> self(this);
    ch->onBroadcast(QStringLiteral("call"), [self, peerId](const QJsonObject &message) {
        const QJsonValue payload = message.value("payload");
        if (self && self->m_onSignal && payload.isObject())
            self->m_onSignal(peerId, payload.toObject());
    });
    // Recorded before the wait, so a channel whose subscription fails can still be removed by
    // leave() or the destructor.
    m_rooms.insert(conversationId, Room{peerId, ch});
    co_await subscribed(ch, 12000);
}

QCoro::Task<void> RoomSignalling::leave(QString conversationId)
{
    // Taking the entry out first makes sendSignal() return false while the removal is still
    // running. An unknown id yields an empty Room and nothing happens.
    const Room room = m_rooms.take(conversationId);
    if (m_client && room.channel)
        co_await m_client->removeChannel(room.channel);
}

QCoro::Task<bool> RoomSignalling::sendSignal(QString conversationId, QJsonObject payload)
{
    const auto it = m_rooms.constFind(conversationId);
    if (it == m_rooms.constEnd() || !it->channel || !it->channel->isJoined())
        co_return false;
    QPointer<rt::RealtimeChannel> ch = it->channel;
    try {
        const QString status = co_await ch->send(QStringLiteral("call"), payload);
        co_return status == QLatin1String("ok");
    } catch (...) {
        co_return false;
    }
}

} // namespace mw::calls
