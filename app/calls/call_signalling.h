#pragma once

// The road of one-to-one call signals: event "call" in the realtime room of the direct
// conversation ("conv:" + its id). The presence hub carries them once it runs; RoomSignalling
// is the small stand-in that joins the rooms itself.

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace mw::rt {
class RealtimeClient;
class RealtimeChannel;
} // namespace mw::rt

namespace mw::calls {

class CallSignalling
{
public:
    virtual ~CallSignalling() = default;
    // True only when the room is joined and the service took the broadcast.
    virtual QCoro::Task<bool> sendSignal(QString conversationId, QJsonObject payload) = 0;
};

class RoomSignalling : public QObject, public CallSignalling
{
    Q_OBJECT
public:
    // A signal heard in a room, with the room's other person as its sender: only the two
    // people of the conversation may join it.
    using SignalFn = std::function<void(const QString &peerId, const QJsonObject &payload)>;

    RoomSignalling(rt::RealtimeClient *client, QString myUserId, SignalFn onSignal, QObject *parent = nullptr);
    ~RoomSignalling() override;

    // Joins "conv:" + conversationId and waits until it is subscribed (at most 12 s);
    // throws with the service's reason otherwise.
    QCoro::Task<void> join(QString conversationId, QString peerId);
    QCoro::Task<void> leave(QString conversationId);
    QCoro::Task<bool> sendSignal(QString conversationId, QJsonObject payload) override;

private:
    struct Room {
        QString peerId;
        QPointer<rt::RealtimeChannel> channel;
    };
    QPointer<rt::RealtimeClient> m_client;
    QString m_myUserId;
    SignalFn m_onSignal;
    QHash<QString, Room> m_rooms;
};

// Waits until a channel reports subscribed; throws "…(reason)" on error or after `timeoutMs`.
QCoro::Task<void> subscribed(rt::RealtimeChannel *channel, int timeoutMs);

} // namespace mw::calls
