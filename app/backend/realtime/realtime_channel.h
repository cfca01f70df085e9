#pragma once

#include "backend/realtime/realtime_presence.h"
#include "backend/realtime/realtime_types.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcorotask.h>

namespace mw::rt {

class RealtimeClient;
struct Frame;

// One channel ("realtime:" + name) on the client's socket. Listeners are registered before
// subscribe(); the status callback then reports every subscribe, error, time-out and close.
// After an error or a time-out the channel rejoins by itself with back-off; after a close
// by the service it stays closed (make a new channel).
class RealtimeChannel : public QObject {
    Q_OBJECT
public:
    enum class State { Closed, Errored, Joining, Joined, Leaving };

    using StatusCallback = std::function<void(ChannelStatus status, const QString &error)>;
    // Called with the whole broadcast object: {"type":"broadcast","event":…,"payload":…}.
    using BroadcastCallback = std::function<void(const QJsonObject &message)>;
    using PresenceSyncCallback = std::function<void()>;
    using PresenceChangeCallback =
        std::function<void(const QString &key, const QList<QJsonObject> &current, const QList<QJsonObject> &changed)>;
    using PostgresCallback = std::function<void(const PostgresChange &change)>;
    using SystemCallback = std::function<void(const QJsonObject &payload)>;

    ~RealtimeChannel() override;

    QString name() const { return m_name; }
    QString topic() const { return m_topic; }
    const ChannelConfig &config() const { return m_config; }
    State state() const { return m_state; }
    bool isJoined() const { return m_state == State::Joined; }

    RealtimeChannel &onBroadcast(const QString &event, BroadcastCallback cb);
    RealtimeChannel &onPresenceSync(PresenceSyncCallback cb);
    RealtimeChannel &onPresenceJoin(PresenceChangeCallback cb);
    RealtimeChannel &onPresenceLeave(PresenceChangeCallback cb);
    // event: "*", "INSERT", "UPDATE" or "DELETE"; table and filter may be empty.
    RealtimeChannel &onPostgresChanges(const QString &event, const QString &schema, const QString &table,
                                       const QString &filter, PostgresCallback cb);
    RealtimeChannel &onSystem(SystemCallback cb);

    // Starts joining; the first call only. timeout 0 takes the client's push time-out.
    void subscribe(StatusCallback cb = {}, std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
    // Broadcast: "ok", "error" or "timed out". Without acknowledgement a joined channel
    // answers "ok" at once; a channel that is not joined sends through the REST endpoint.
    QCoro::Task<QString> send(const QString &event, const QJsonObject &payload);
    QCoro::Task<QString> track(const QJsonObject &payload);
    QCoro::Task<QString> untrack();
    // Leaves; the status callback reports CLOSED at once. Returns "ok".
    QCoro::Task<QString> unsubscribe();

    // key -> presences ("presence_ref" in place of "phx_ref").
    QMap<QString, QList<QJsonObject>> presenceState() const { return m_presence.list(); }

Q_SIGNALS:
    void statusChanged(mw::rt::ChannelStatus status, const QString &error);

private:
    friend class RealtimeClient;
    RealtimeChannel(RealtimeClient *client, const QString &name, const ChannelConfig &config);

    struct Broadcast {
        QString event;
        BroadcastCallback cb;
    };
    struct PgBinding {
        QString event, schema, table, filter;
        PostgresCallback cb;
        std::optional<qint64> id;
    };
    struct Pending {
        QString ref;
        QString event;
        QJsonObject payload;
        PushCompletion done;
        QTimer *timer = nullptr;
    };

    void handle(const Frame &frame);
    void socketOpened();
    void socketClosed(const QString &reason);
    void pushAccessToken(const QString &token);

    void rejoin();
    void sendJoin();
    void scheduleRejoin();
    void joinReply(const QString &status, const QJsonObject &response);
    void joinTimedOut();
    void report(ChannelStatus status, const QString &error = {});
    void closeLocally();
    bool canPush() const;
    bool presenceEnabled() const;
    QJsonObject joinPayload() const;
    PushCompletion push(const QString &event, const QJsonObject &payload);
    void sendPending(const std::shared_ptr<Pending> &p);
    void finishPending(const QString &ref, PushResult result);
    void failAllPending(const QString &status);
    void handlePostgres(const QJsonObject &payload);

    RealtimeClient *m_client;
    QString m_name;
    QString m_topic;
    ChannelConfig m_config;
    State m_state = State::Closed;
    bool m_joinedOnce = false;
    QString m_joinRef;
    std::chrono::milliseconds m_timeout{0};
    QTimer m_joinTimer;
    QTimer m_rejoinTimer;
    int m_rejoinTries = 0;
    StatusCallback m_statusCb;
    QList<Broadcast> m_broadcasts;
    QList<PresenceSyncCallback> m_presenceSync;
    QList<PresenceChangeCallback> m_presenceJoin;
    QList<PresenceChangeCallback> m_presenceLeave;
    QList<PgBinding> m_pg;
    QList<SystemCallback> m_system;
    RealtimePresence m_presence;
    QHash<QString, std::shared_ptr<Pending>> m_inflight;
    QList<std::shared_ptr<Pending>> m_buffer;
};

} // namespace mw::rt
