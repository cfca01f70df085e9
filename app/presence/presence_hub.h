#pragma once

// One private realtime room per one-to-one conversation ("conv:" + its id):
// the peer's presence and status, typing notices and one-to-one call signals.
// The main screen makes one hub per signed-in account and tells it which
// conversations exist; everything the hub hears arrives through four
// callbacks. After dispose() (or the hub's destruction) nothing is called.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <utility>

namespace mw {

class BackendClient;

namespace rt {
class RealtimeChannel;
}

class PresenceHub : public QObject {
    Q_OBJECT
public:
    // Peer's status text; none when the peer is offline or invisible.
    using PresenceFn = std::function<void(const QString &peerId, const std::optional<QString> &status)>;
    using ErrorFn = std::function<void(const QString &message)>;
    // A call signal exactly as the peer sent it ("type", "callId", ...).
    using CallSignalFn = std::function<void(const QString &peerId, const QVariantMap &payload)>;
    using TypingFn = std::function<void(const QString &peerId, bool typing)>;
    // Conversation id -> peer user id, in the order the rooms are to be joined.
    using RoomMap = QList<std::pair<QString, QString>>;

    static inline const QString kInvisible = QStringLiteral("Invisível");

    // Opens nothing by itself. `client` carries the signed-in user's realtime
    // connection and must outlive the hub.
    PresenceHub(BackendClient &client, QString myUserId, PresenceFn onPresence, ErrorFn onError,
                CallSignalFn onCallSignal, TypingFn onTyping, QString initialStatus, QObject *parent = nullptr);
    ~PresenceHub() override;

    // Joins the rooms of the map that are missing and leaves those it no longer
    // names; rooms still named stay as they are.
    void syncRooms(const RoomMap &rooms);
    // Stores the status and tracks it (or untracks, when invisible) in every joined room.
    QCoro::Task<> setMyStatus(QString status);
    // Never fails; sends nothing while invisible or before the room has joined.
    QCoro::Task<> sendTyping(QString conversationId, bool typing);
    // True only when the realtime service took the broadcast.
    QCoro::Task<bool> sendSignal(QString conversationId, QVariantMap payload);
    // Leaves every room; afterwards the hub does nothing.
    QCoro::Task<> dispose();

    const QString &myUserId() const { return m_myUserId; }
    const QString &myStatus() const { return m_myStatus; }
    bool disposed() const { return m_disposed; }
    QStringList roomIds() const { return m_order; }
    bool isJoined(const QString &conversationId) const;

    // The delay before a failed room is tried once more.
    static constexpr int kRetryMs = 2000;

private:
    struct Room {
        QString peerId;
        QPointer<rt::RealtimeChannel> channel;
        bool joined = false;
        bool retryPending = false; // errored once; waiting for the retry
    };

    void join(const QString &conversationId, const QString &peerId);
    QCoro::Task<> leave(QString conversationId);
    QCoro::Task<> retry(QString conversationId);
    QCoro::Task<> track(QString conversationId);
    void onStatus(const QString &conversationId, rt::RealtimeChannel *channel, int status, const QString &error);
    void evaluatePresence(const QString &conversationId, rt::RealtimeChannel *channel);
    Room *roomOf(const QString &conversationId, rt::RealtimeChannel *channel);
    bool visible() const { return m_myStatus != kInvisible; }

    BackendClient &m_client;
    QString m_myUserId;
    QString m_myStatus;
    QStringList m_order; // insertion order of m_rooms
    QHash<QString, Room> m_rooms;
    QSet<QString> m_failedOnce;
    bool m_disposed = false;
    PresenceFn m_onPresence;
    ErrorFn m_onError;
    CallSignalFn m_onCallSignal;
    TypingFn m_onTyping;
};

} // namespace mw
