// The realtime service: accepting sockets, topic membership, broadcast fan-out and the sweep.
#include "realtime/service.h"

#include "realtime/changes.h"
#include "realtime/service_util.h"

#include <QCoreApplication>
#include <QDebug>
#include <QUrlQuery>
#include <QUuid>
#include <QTimer>

namespace mws::rt {

void DbGate::release()
{
    if (waiters_.empty() && low_.empty()) {
        ++free_;
        return;
    }
    // The slot passes straight to the next waiter, resumed on a later turn of the loop.
    auto &q = waiters_.empty() ? low_ : waiters_;
    const std::coroutine_handle<> h = q.front();
    q.pop_front();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
}

Service::Service(ServerContext &c) : ctx(c)
{
    clock_.start();
    const Config &cfg = ctx.config;
    limits.maxChannelsPerSocket =
        cfg.value(QStringLiteral("realtime/max_channels_per_socket"), limits.maxChannelsPerSocket).toInt();
    limits.maxFrameBytes = cfg.value(QStringLiteral("realtime/max_frame_bytes"), limits.maxFrameBytes).toLongLong();
    limits.maxPayloadBytes =
        cfg.value(QStringLiteral("realtime/max_payload_bytes"), limits.maxPayloadBytes).toLongLong();
    limits.maxEventsPerSecond =
        cfg.value(QStringLiteral("realtime/max_events_per_second"), limits.maxEventsPerSecond).toInt();
    limits.privateOnly = cfg.value(QStringLiteral("realtime/private_only"), false).toBool();
    limits.maxPendingChanges =
        cfg.value(QStringLiteral("realtime/max_pending_changes"), limits.maxPendingChanges).toInt();
    limits.maxPairsPerCheck =
        cfg.value(QStringLiteral("realtime/max_pairs_per_check"), limits.maxPairsPerCheck).toInt();
    limits.joinBurst = cfg.value(QStringLiteral("realtime/join_burst"), limits.joinBurst).toInt();
    limits.joinsPerSecond = cfg.value(QStringLiteral("realtime/joins_per_second"), limits.joinsPerSecond).toDouble();
    limits.refusalBurstPerSocket =
        cfg.value(QStringLiteral("realtime/refusal_burst_per_socket"), limits.refusalBurstPerSocket).toInt();
    limits.refusalsPerSecondPerSocket =
        cfg.value(QStringLiteral("realtime/refusals_per_second_per_socket"), limits.refusalsPerSecondPerSocket)
            .toDouble();
    limits.refusalBurstPerAddress =
        cfg.value(QStringLiteral("realtime/refusal_burst_per_address"), limits.refusalBurstPerAddress).toInt();
    limits.refusalsPerSecondPerAddress =
        cfg.value(QStringLiteral("realtime/refusals_per_second_per_address"), limits.refusalsPerSecondPerAddress)
            .toDouble();
    limits.tokenCacheMs = cfg.value(QStringLiteral("realtime/token_cache_ms"), limits.tokenCacheMs).toInt();
    limits.idleTimeoutMs = cfg.value(QStringLiteral("realtime/idle_timeout_ms"), limits.idleTimeoutMs).toInt();

    connect(&sweepTimer_, &QTimer::timeout, this, &Service::sweep);
    sweepTimer_.start(1000);
    connect(&recheckTimer_, &QTimer::timeout, this, [this] { recheckTokens(); });
    recheckTimer_.start(cfg.value(QStringLiteral("realtime/token_recheck_ms"), 60'000).toInt());
    connect(&syncTimer_, &QTimer::timeout, this, [this] { setupCapture(); });
    instance_ = QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8();
    messageRetentionSecs_ = cfg.value(QStringLiteral("realtime/message_retention_s"), messageRetentionSecs_).toInt();
    connect(&pruneTimer_, &QTimer::timeout, this, [this] { pruneMessages(); });
    pruneTimer_.start(cfg.value(QStringLiteral("realtime/message_prune_ms"), 60'000).toInt());
    connect(&watchTimer_, &QTimer::timeout, this, [this] { reconcileWatch(); });
    watchTimer_.start(cfg.value(QStringLiteral("realtime/watch_refresh_ms"), 20'000).toInt());

    if (ctx.db) {
        listener_ = new ChangeListener(ctx.db->conninfo(), this);
        connect(listener_, &ChangeListener::notification, this, &Service::onNotification);
        connect(listener_, &ChangeListener::listening, this, [this] { setupCapture(); });
        connect(listener_, &ChangeListener::lost, this, &Service::onChangesLost);
        listener_->start();
    }
    if (auto *app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            // A restart, not a failure: clients reconnect and rejoin.
            const auto all = sockets;
            for (Socket *s : all)
                if (s->ws)
                    s->ws->close(1001, "server restarting");
        });
    }
}

Service::~Service()
{
    // Iterates a copy, so the loop holds even if deleting a socket changes the set.
    const auto all = sockets;
    for (Socket *s : all)
        delete s;
}

void Service::accept(std::unique_ptr<WsPeer> ws)
{
    const QString vsnText = ws->request.queryValue(QStringLiteral("vsn"));
    phx::Vsn vsn = phx::Vsn::V1;
    if (vsnText.startsWith(QLatin1String("2.")))
        vsn = phx::Vsn::V2;
    else if (!vsnText.isEmpty() && !vsnText.startsWith(QLatin1String("1."))) {
        refuseSocket(std::move(ws), 1002, "unsupported vsn");
        return;
    }
    QByteArray key = ws->request.queryValue(QStringLiteral("apikey")).toUtf8();
    if (key.isEmpty())
        key = ws->request.header("apikey");
    if (key.isEmpty())
        key = ws->request.header("x-api-key");
    Caller base;
    base.role = ctx.roleOfKey(key);
    if (base.role.isEmpty()) {
        // A legacy anon key is itself a JWT of the project.
        try {
            const QJsonObject claims = ctx.decodeJwt(key);
            base.role = claims.value(QLatin1String("role")).toString();
        } catch (const std::exception &) {
        }
    }
    if (base.role != QLatin1String("anon") && base.role != QLatin1String("service_role")) {
        refuseSocket(std::move(ws), 1008,
                     key.isEmpty() ? QByteArray("API key is missing") : QByteArray("Invalid API key"));
        return;
    }
    base.claims = QJsonObject{{"role", base.role}};
    new Socket(this, std::move(ws), vsn, base);
}

// Closed with a reason; kept until the close is out (or the peer is gone).
void Service::refuseSocket(std::unique_ptr<WsPeer> ws, quint16 code, const QByteArray &reason)
{
    WsPeer *p = ws.release();
    p->onClosed = [p] { QTimer::singleShot(0, QCoreApplication::instance(), [p] { delete p; }); };
    p->close(code, reason);
}

// Takes one token if a whole one is there. Since nothing is taken below 1, spending never drives
// the count negative, which is reserved for a bucket not used yet.
bool Bucket::spend(double burst, double perSecond, qint64 nowMs)
{
    if (empty(burst, perSecond, nowMs))
        return false;
    tokens -= 1;
    return true;
}

// Not a pure query: it first refills for the time since the last call and stores the result. With
// burst 10 and 2 per second, 3 tokens become 6 after 1500 ms, and never more than 10.
bool Bucket::empty(double burst, double perSecond, qint64 nowMs)
{
    if (tokens < 0)
        tokens = burst;
    tokens = qMin(burst, tokens + (nowMs - at) * perSecond / 1000.0);
    at = nowMs;
    return tokens < 1;
}

// Charges one refusal to both the socket and its address. The results are ignored because a dry
// bucket simply stays dry until it refills.
void Service::noteRefusal(Socket *s)
{
    const qint64 now = nowMs();
    s->refusals.spend(limits.refusalBurstPerSocket, limits.refusalsPerSecondPerSocket, now);
    addressRefusals_[s->address].spend(limits.refusalBurstPerAddress, limits.refusalsPerSecondPerAddress, now);
}

// A socket that spent more than half its refusals lately is suspect: it waits behind the
// others, and the refusals of its address count against it too. One with a refusal now
// and then (a room left behind after a contact ended) is not: many people share an address.
bool Service::suspect(Socket *s)
{
    if (s->refusals.tokens < 0)
        return false;
    // Called for the refill alone, so that old refusals are forgiven before the comparison. With a
    // burst of 20, eleven quick refusals leave 9 tokens, below the threshold of 10; ten do not.
    s->refusals.empty(limits.refusalBurstPerSocket, limits.refusalsPerSecondPerSocket, nowMs());
    return s->refusals.tokens < limits.refusalBurstPerSocket / 2.0;
}

bool Service::refusalsExhausted(Socket *s)
{
    if (!suspect(s))
        return false;
    const qint64 now = nowMs();
    if (s->refusals.empty(limits.refusalBurstPerSocket, limits.refusalsPerSecondPerSocket, now))
        return true;
    auto it = addressRefusals_.find(s->address);
    return it != addressRefusals_.end()
           && it->empty(limits.refusalBurstPerAddress, limits.refusalsPerSecondPerAddress, now);
}

// Registers the channel by serial and as a member of its topic, creating the topic on first use.
// detach undoes both.
void Service::attach(Channel *c)
{
    c->serial = ++refCounter_;
    live_.insert(c->serial, c);
    topics_[c->key].members.append(c);
}

void Service::detach(Channel *c)
{
    // Must come first: it needs the topic entry, which may be erased below, and the channel is
    // still a member while the leave diff goes out.
    untrack(c);
    live_.remove(c->serial);
    auto it = topics_.find(c->key);
    if (it != topics_.end()) {
        it->members.removeAll(c);
        // Both lists must be empty before the topic goes, or tracked presence would be lost with
        // it.
        if (it->members.isEmpty() && it->presence.isEmpty())
            topics_.erase(it);
    }
    for (const Binding &b : c->bindings) {
        // Several bindings may name the same schema; the later passes then find nothing left to
        // remove, which is harmless.
        auto s = changeSubscribers_.find(b.schema);
        if (s != changeSubscribers_.end()) {
            s->remove(c);
            if (s->isEmpty())
                changeSubscribers_.erase(s);
        }
    }
}

void Service::broadcastText(Channel *from, const QString &key, const QString &topic, const QJsonObject &payload)
{
    if (topics_.contains(key))
        broadcastJson(from, key, topic, compact(payload));
}

void Service::broadcastJson(Channel *from, const QString &key, const QString &topic, const QByteArray &raw)
{
    auto it = topics_.constFind(key);
    if (it == topics_.constEnd())
        return;
    WsFrame f1, f2; // each form encoded once for the whole fan-out
    const auto members = it->members;
    for (Channel *c : members) {
        if (c == from && !from->self)
            continue;
        if (c->priv && !c->readBroadcast)
            continue;
        WsFrame &f = c->socket->vsn == phx::Vsn::V1 ? f1 : f2;
        if (f.isNull())
            f = WsFrame::make(true, phx::encodeTextRaw(c->socket->vsn, std::nullopt, std::nullopt, topic,
                                                       QStringLiteral("broadcast"), raw));
        c->socket->send(f);
    }
}

void Service::broadcastBinary(Channel *from, const QString &key, const phx::Message &m)
{
    auto it = topics_.constFind(key);
    if (it == topics_.constEnd())
        return;
    const QByteArray bin = phx::encodeUserBroadcast(m.topic, m.userEvent, {}, m.encoding, m.binaryPayload);
    const WsFrame binFrame = bin.isEmpty() ? WsFrame() : WsFrame::make(false, bin);
    QByteArray json; // the JSON form of the payload object, made once when needed
    WsFrame textFrame;
    const auto members = it->members;
    for (Channel *c : members) {
        if (c == from && !from->self)
            continue;
        if (c->priv && !c->readBroadcast)
            continue;
        if (c->socket->vsn == phx::Vsn::V2 && !bin.isEmpty()) {
            c->socket->send(binFrame);
        } else if (m.encoding == 1) {
            // vsn 1, or names too long for the binary header: the JSON form. Binary-encoded
            // payloads cannot reach vsn 1 subscribers.
            if (json.isEmpty()) {
                json = "{\"type\":\"broadcast\",\"event\":" + phx::jsonString(m.userEvent) + ",\"payload\":";
                json += m.binaryPayload.trimmed().isEmpty() ? QByteArray("null") : m.binaryPayload;
                json += '}';
            }
            if (textFrame.isNull())
                textFrame = WsFrame::make(true, phx::encodeTextRaw(c->socket->vsn, std::nullopt, std::nullopt, m.topic,
                                                                   QStringLiteral("broadcast"), json));
            c->socket->send(textFrame);
        }
    }
}

void Service::watchExpiry(const std::shared_ptr<Channel> &c)
{
    if (c->expiresAt)
        expiries_.emplace(c->expiresAt, c);
}

// Looks only at what is due: the sockets longest silent, and the tokens that expired.
void Service::sweep()
{
    const qint64 now = nowMs();
    const qint64 nowS = now / 1000;
    while (!bySeen.empty() && now - bySeen.front()->lastSeen > limits.idleTimeoutMs) {
        Socket *s = bySeen.front();
        s->lastSeen = now; // to the back: its close is under way
        bySeen.splice(bySeen.end(), bySeen, s->seenAt);
        if (s->ws)
            s->ws->close(1000, "heartbeat timeout");
    }
    while (!expiries_.empty() && expiries_.begin()->first <= nowS) {
        const std::shared_ptr<Channel> c = expiries_.begin()->second.lock();
        expiries_.erase(expiries_.begin());
        // A later token may have replaced the one this entry was for.
        if (!c || !c->joined || !c->expiresAt || c->expiresAt > nowS)
            continue;
        Socket *s = c->socket;
        if (!s || s->channels.value(c->topic) != c)
            continue;
        s->systemMessage(c.get(), QStringLiteral("system"), QStringLiteral("error"),
                         QStringLiteral("Token has expired %1 seconds ago").arg(nowS - c->expiresAt));
        s->closeChannel(c->topic, true);
    }
}

} // namespace mws::rt
