#pragma once
// The realtime service's inner parts: sockets, channels, topics and the change dispatcher.
// Their code is split by concern: socket.cpp (frames), join.cpp (joins and rights), presence.cpp,
// dispatch.cpp (row changes), rest_broadcast.cpp and service.cpp (sockets, topics, fan-out).
#include "core/context.h"
#include "core/db.h"
#include "core/websocket.h"
#include "realtime/filter.h"
#include "realtime/phoenix.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <coroutine>
#include <deque>
#include <list>
#include <map>
#include <memory>

#include <qcorotask.h>

namespace mws {
struct HttpRequest;
struct HttpResponse;
} // namespace mws

namespace mws::rt {

class Service;
class Socket;
class ChangeListener;

struct Limits {
    int maxChannelsPerSocket = 100;
    qint64 maxFrameBytes = 5'000'000;
    qint64 maxPayloadBytes = 3000 * 1024;
    qint64 maxOutboundBytes = 16 * 1024 * 1024; // a reader this far behind is dropped
    int idleTimeoutMs = 60'000;
    int maxPresenceBytes = 32 * 1024;
    bool privateOnly = false; // refuse public channels
    int maxEventsPerSecond = 1000; // broadcasts and presence pushes, per socket
    int maxPendingChanges = 20'000; // row changes queued for dispatch; beyond, subscribers read again
    int maxPairsPerCheck = 50'000; // (row, subscriber) pairs in one visibility query
    // Joins: a socket joins at most joinBurst at once and joinsPerSecond after that. Refused
    // private joins spend a budget of their own, per socket and per address; a socket that
    // spent most of its own waits behind others, and once out of it (or of its address's,
    // when it is itself suspect) is refused without a database check.
    int joinBurst = 100;
    double joinsPerSecond = 20;
    int refusalBurstPerSocket = 10;
    double refusalsPerSecondPerSocket = 1;
    int refusalBurstPerAddress = 50;
    double refusalsPerSecondPerAddress = 20;
    int tokenCacheMs = 30'000; // a verified token is trusted this long (ended sessions purge it)
};

// A token bucket: spend() takes one token, if there is one.
struct Bucket {
    double tokens = -1;
    qint64 at = 0;
    bool spend(double burst, double perSecond, qint64 nowMs);
    bool empty(double burst, double perSecond, qint64 nowMs);
};

// One per distinct caller among live channels: the dispatcher groups subscribers by this
// pointer, and the claims are serialised once, when the channel's caller is set.
struct CallerInfo {
    QString role, sub, sessionId;
    QByteArray claims;
};

struct Binding {
    QJsonObject echo; // as the client sent it, plus "id"
    qint64 id = 0;
    QString event, schema, table;
    Filter filter;
    quint32 relid = 0; // 0 for every table of the schema
};

struct Channel {
    Socket *socket = nullptr;
    QString topic; // "realtime:<name>" as on the wire
    QString name; // <name>
    QString key; // topic registry key: public and private names never meet
    QString joinRef;
    bool priv = false, self = false, ack = false, presenceEnabled = false;
    QString presenceKey;
    QList<Binding> bindings;
    Caller caller;
    std::shared_ptr<const CallerInfo> who; // interned from caller
    QByteArray token; // the user token in force, empty for the API key's role
    qint64 expiresAt = 0; // seconds since the epoch, 0 = none
    bool readBroadcast = true, readPresence = true, writeBroadcast = true, writePresence = true;
    bool joined = false;
    quint64 serial = 0; // unique for the service's life; a stale pointer never matches
    std::optional<QJsonObject> tracked; // own presence meta, with phx_ref
};

struct PresenceEntry {
    Channel *owner;
    QJsonObject meta;
};

struct Topic {
    QList<Channel *> members;
    QHash<QString, QList<PresenceEntry>> presence; // presence key -> metas
};

struct TableInfo {
    quint32 oid = 0;
    QString schema, name;
    QJsonArray columns; // [{name, type}]
    QHash<QString, QString> types; // column -> typname
    QStringList keyColumns;
    bool rls = false;
};

struct Change {
    quint32 rel = 0;
    QString schema, table, type, ts;
    QJsonObject key, oldKey, record, oldRecord;
    bool fetch = false, oldFull = false;
};

// A broadcast the database wrote, waiting for its turn (and for its payload when the note
// was too large to carry it).
struct DbBroadcast {
    QString topic, event, id;
    QJsonValue payload;
    QByteArray rawPayload; // the payload as the note carried it, passed on unparsed
    bool priv = false, fetch = false;
};

// At most N realtime operations hold database connections at once, so that a burst of joins
// never drains the shared pool. Waiters resume in order, from the event loop.
class DbGate {
public:
    explicit DbGate(int n) : free_(n) {}
    struct Awaiter {
        DbGate *g;
        bool low;
        bool await_ready() noexcept
        {
            if (g->free_ > 0) {
                --g->free_;
                return true;
            }
            return false;
        }
        void await_suspend(std::coroutine_handle<> h) { (low ? g->low_ : g->waiters_).push_back(h); }
        void await_resume() noexcept {}
    };
    struct Slot {
        DbGate *g;
        explicit Slot(DbGate *gate) : g(gate) {}
        Slot(const Slot &) = delete;
        ~Slot() { g->release(); }
    };
    // Low-priority waiters go only when nobody else waits.
    Awaiter enter(bool low = false) { return Awaiter{this, low}; }
    void release();

private:
    int free_;
    std::deque<std::coroutine_handle<>> waiters_, low_;
};

class Socket : public QObject {
    Q_OBJECT
public:
    Socket(Service *svc, std::unique_ptr<WsPeer> ws, phx::Vsn vsn, Caller base);
    ~Socket() override;

    void sendText(const QByteArray &utf8);
    // A frame encoded once for a whole fan-out.
    void send(const WsFrame &f);
    void push(const Channel *c, const std::optional<QString> &ref, const QString &event, const QJsonObject &payload);
    void reply(const std::optional<QString> &joinRef, const std::optional<QString> &ref, const QString &topic,
               const QString &status, const QJsonObject &response);
    void closeChannel(const QString &topic, bool sendClose);
    void systemMessage(const Channel *c, const QString &extension, const QString &status, const QString &message);

    Service *svc;
    std::unique_ptr<WsPeer> ws;
    phx::Vsn vsn;
    Caller base; // from the connect API key
    qint64 lastSeen = 0;
    std::list<Socket *>::iterator seenAt; // place in the service's order of last activity
    QString address; // the peer's address, for limits per address
    Bucket joins, refusals;
    double eventBudget = -1; // token bucket for broadcasts and presence
    qint64 budgetAt = 0;
    bool spend();
    QHash<QString, std::shared_ptr<Channel>> channels; // by wire topic

private:
    void onText(const QByteArray &utf8);
    void onBinary(const QByteArray &bytes);
    void seen();
    void onFrame(phx::Decoded d);
    void pump();
    void handleSync(const phx::Message &m);
    QCoro::Task<void> handleAsync(phx::Message m);
    QCoro::Task<void> join(phx::Message m);
    QCoro::Task<void> refreshToken(phx::Message m);
    void badFrame(const phx::Decoded &d);

    std::deque<phx::Message> inbox_;
    bool busy_ = false, pumping_ = false;
};

class Service : public QObject {
    Q_OBJECT
public:
    explicit Service(ServerContext &ctx);
    ~Service() override;

    void accept(std::unique_ptr<WsPeer> ws);
    void refuseSocket(std::unique_ptr<WsPeer> ws, quint16 code, const QByteArray &reason);
    QCoro::Task<HttpResponse> restBroadcast(HttpRequest req);

    // Channel life.
    void attach(Channel *c);
    void detach(Channel *c);
    QCoro::Task<void> authorize(std::shared_ptr<Channel> c, bool low = false); // private topic rights; throws
    QCoro::Task<Caller> callerForToken(QByteArray token, QString *error, qint64 *exp, bool low = false);
    // Counts a refused private join against the socket and its address.
    void noteRefusal(Socket *s);
    // A socket whose refusals ran out (or whose address's did) is refused without a check.
    bool refusalsExhausted(Socket *s);
    bool suspect(Socket *s);
    void setCaller(Channel *c, Caller caller);
    // The channel ends when its token expires (c->expiresAt, seconds).
    void watchExpiry(const std::shared_ptr<Channel> &c);

    // Fan-out.
    void broadcastText(Channel *from, const QString &key, const QString &topic, const QJsonObject &payload);
    void broadcastJson(Channel *from, const QString &key, const QString &topic, const QByteArray &payloadJson);
    void broadcastBinary(Channel *from, const QString &key, const phx::Message &m);
    void track(Channel *c, const QJsonObject &payload);
    void untrack(Channel *c);
    void pushPresenceState(Channel *c);
    struct Prepared {
        QString error;
        bool transient = false;
    };
    // Checks the bindings and makes sure their tables are watched; nothing is delivered yet.
    QCoro::Task<Prepared> prepareChanges(std::shared_ptr<Channel> c);
    // After the join reply: starts delivering, or reports why not (and retries when it may pass).
    void activateChanges(const std::shared_ptr<Channel> &c, const Prepared &p);

    QCoro::Task<std::shared_ptr<const TableInfo>> tableByName(QString schema, QString table);
    // Row changes reach this process: its change connection is listening.
    bool changesLive() const;

    ServerContext &ctx;
    Limits limits;
    DbGate dbGate{4};
    QSet<Socket *> sockets;
    std::list<Socket *> bySeen; // least recently heard from first: the idle sweep looks only at the front

private:
    void onNotification(const QByteArray &payload);
    void onChangesLost();
    // Ends the row-change channels that may have missed a change; their clients rejoin and read again.
    void failChangeChannels(const QSet<quint64> *only, const QString &why);
    // Ends the channels on these topic keys: their clients rejoin and read again.
    void failTopics(const QSet<QString> &keys);
    // Private channels on these topic names are checked again; those no longer allowed end.
    QCoro::Task<void> recheckTopics(QStringList names);
    QCoro::Task<void> deliverBroadcasts();
    QCoro::Task<void> pruneMessages();
    void sweep();
    QCoro::Task<void> setupCapture();
    QCoro::Task<void> dispatch();
    QCoro::Task<void> recheckTokens();
    QCoro::Task<void> retryChanges(std::weak_ptr<Channel> weak);
    QCoro::Task<void> reconcileWatch();
    QCoro::Task<std::shared_ptr<const TableInfo>> tableByOid(quint32 oid);
    QCoro::Task<std::shared_ptr<const TableInfo>> loadTable(QByteArray where, QList<PgParam> params);
    void fanOutDiff(const QString &key, const QString &topic, const QJsonObject &diff);
    QString newRef();

    QHash<QString, Topic> topics_;
    QHash<quint64, Channel *> live_;
    QHash<QString, QSet<Channel *>> changeSubscribers_; // schema -> channels with bindings
    QHash<quint32, std::shared_ptr<TableInfo>> tables_;
    QHash<QString, quint32> tableNames_;
    QHash<QByteArray, std::weak_ptr<const CallerInfo>> callers_;
    struct CachedToken {
        Caller caller;
        qint64 exp = 0, until = 0;
    };
    QHash<QByteArray, CachedToken> tokenCache_;
    QHash<QString, Bucket> addressRefusals_;
    std::multimap<qint64, std::weak_ptr<Channel>> expiries_;
    std::deque<Change> changes_;
    std::deque<DbBroadcast> dbBroadcasts_;
    bool deliveringBroadcasts_ = false;
    int messageRetentionSecs_ = 600;
    QTimer pruneTimer_;
    bool dispatching_ = false;
    bool captureReady_ = false;
    ChangeListener *listener_ = nullptr;
    QTimer sweepTimer_, recheckTimer_, syncTimer_, watchTimer_;
    QByteArray instance_; // this process's rows in realtime.mw_watch
    QElapsedTimer clock_;
    quint64 refCounter_ = 0;
};

} // namespace mws::rt
