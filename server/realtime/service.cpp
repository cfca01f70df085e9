#include "realtime/service.h"

#include "core/http.h"
#include "realtime/changes.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QUuid>
#include <QWebSocket>

namespace mws::rt {

namespace {

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }
qint64 nowSecs() { return QDateTime::currentSecsSinceEpoch(); }

QByteArray compact(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }
QByteArray compact(const QJsonArray &a) { return QJsonDocument(a).toJson(QJsonDocument::Compact); }

// Stable small integer per binding, the same for equal entries (clients compare them by index).
qint64 bindingId(const QString &event, const QString &schema, const QString &table, const QString &filter)
{
    const QByteArray s = (event + '\x1f' + schema + '\x1f' + table + '\x1f' + filter).toUtf8();
    quint32 h = 2166136261u;
    for (char c : s) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return h & 0x7ffffff;
}

bool flexTrue(const QJsonValue &v, bool def)
{
    if (v.isBool())
        return v.toBool();
    if (v.isString()) {
        const QString s = v.toString().toLower();
        if (s == QLatin1String("true"))
            return true;
        if (s == QLatin1String("false"))
            return false;
    }
    return def;
}

// The payload of a JWT, without checking it: only to word errors as the hosted service does.
QJsonObject peekJwt(const QByteArray &token)
{
    const QList<QByteArray> parts = token.split('.');
    if (parts.size() != 3)
        return {};
    const QByteArray raw = QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    return QJsonDocument::fromJson(raw).object();
}

QString callerKey(const Caller &c) { return c.role + '\n' + QString::fromUtf8(c.claimsJson()); }

QJsonObject withoutRefs(QJsonObject o)
{
    o.remove(QStringLiteral("phx_ref"));
    o.remove(QStringLiteral("phx_ref_prev"));
    return o;
}

} // namespace

void DbGate::release()
{
    if (waiters_.empty()) {
        ++free_;
        return;
    }
    // The slot passes straight to the next waiter, resumed on a later turn of the loop.
    const std::coroutine_handle<> h = waiters_.front();
    waiters_.pop_front();
    QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
}

// ---------------------------------------------------------------- Socket

Socket::Socket(Service *s, QWebSocket *w, phx::Vsn v, Caller b)
    : svc(s), ws(w), vsn(v), base(std::move(b))
{
    w->setParent(this);
    w->setMaxAllowedIncomingFrameSize(quint64(svc->limits.maxFrameBytes));
    w->setMaxAllowedIncomingMessageSize(quint64(svc->limits.maxFrameBytes));
    lastSeen = nowMs();
    connect(w, &QWebSocket::textMessageReceived, this, &Socket::onText);
    connect(w, &QWebSocket::binaryMessageReceived, this, &Socket::onBinary);
    connect(w, &QWebSocket::disconnected, this, &QObject::deleteLater);
    svc->sockets.insert(this);
}

Socket::~Socket()
{
    svc->sockets.remove(this);
    const auto all = channels;
    channels.clear();
    for (const auto &c : all)
        if (c->joined)
            svc->detach(c.get());
}

void Socket::sendText(const QByteArray &utf8)
{
    sendText(QString::fromUtf8(utf8));
}

void Socket::sendText(const QString &text)
{
    if (!ws || ws->state() != QAbstractSocket::ConnectedState)
        return;
    if (ws->bytesToWrite() > svc->limits.maxOutboundBytes) {
        // A reader this far behind would grow without bound; it reconnects and rejoins.
        ws->abort();
        return;
    }
    ws->sendTextMessage(text);
}

void Socket::sendBinary(const QByteArray &bytes)
{
    if (!ws || ws->state() != QAbstractSocket::ConnectedState)
        return;
    if (ws->bytesToWrite() > svc->limits.maxOutboundBytes) {
        ws->abort();
        return;
    }
    ws->sendBinaryMessage(bytes);
}

void Socket::push(const Channel *c, const std::optional<QString> &ref, const QString &event, const QJsonObject &payload)
{
    sendText(phx::encodeText(vsn, c->joinRef, ref, c->topic, event, payload));
}

void Socket::reply(const std::optional<QString> &joinRef, const std::optional<QString> &ref, const QString &topic,
                   const QString &status, const QJsonObject &response)
{
    sendText(phx::encodeText(vsn, joinRef, ref, topic, QStringLiteral("phx_reply"),
                             QJsonObject{{"status", status}, {"response", response}}));
}

void Socket::systemMessage(const Channel *c, const QString &extension, const QString &status, const QString &message)
{
    push(c, std::nullopt, QStringLiteral("system"),
         QJsonObject{{"extension", extension}, {"status", status}, {"message", message}, {"channel", c->name}});
}

void Socket::closeChannel(const QString &topic, bool sendClose)
{
    const auto c = channels.take(topic);
    if (!c)
        return;
    if (c->joined)
        svc->detach(c.get());
    c->joined = false;
    if (sendClose)
        push(c.get(), c->joinRef, QStringLiteral("phx_close"), {});
}

// A flood is cut off as hosted does it: the channel ends with a system message.
bool Socket::spend()
{
    const qint64 now = nowMs();
    const double cap = svc->limits.maxEventsPerSecond;
    if (eventBudget < 0)
        eventBudget = cap;
    eventBudget = qMin(cap, eventBudget + (now - budgetAt) * cap / 1000.0);
    budgetAt = now;
    if (eventBudget < 1)
        return false;
    eventBudget -= 1;
    return true;
}

void Socket::onText(const QString &text)
{
    lastSeen = nowMs();
    onFrame(phx::decodeText(text.toUtf8(), vsn));
}

void Socket::onBinary(const QByteArray &bytes)
{
    lastSeen = nowMs();
    if (vsn == phx::Vsn::V1) {
        phx::Decoded d;
        d.error = QStringLiteral("binary frames need vsn 2.0.0");
        badFrame(d);
        return;
    }
    onFrame(phx::decodeBinary(bytes));
}

void Socket::badFrame(const phx::Decoded &d)
{
    // Answer on the topic when it could be read, else on the socket's own topic.
    reply(d.joinRef, d.ref, d.topic.value_or(QStringLiteral("phoenix")), QStringLiteral("error"),
          QJsonObject{{"reason", QStringLiteral("malformed message: ") + d.error}});
}

void Socket::onFrame(phx::Decoded d)
{
    if (!d.message) {
        badFrame(d);
        return;
    }
    phx::Message &m = *d.message;
    if (m.topic == QLatin1String("phoenix")) {
        // Heartbeats are answered at once, whatever else is queued.
        if (m.event == QLatin1String("heartbeat"))
            reply(std::nullopt, m.ref, m.topic, QStringLiteral("ok"), {});
        else
            reply(std::nullopt, m.ref, m.topic, QStringLiteral("error"), {{"reason", "unmatched topic"}});
        return;
    }
    if (inbox_.size() > 1000) {
        // A client that floods faster than its joins complete.
        reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"), {{"reason", "too many pending messages"}});
        return;
    }
    inbox_.push_back(std::move(m));
    pump();
}

// Messages of one socket are handled in order, as a channel process would; a join or a
// token change that has to wait for the database holds the ones behind it.
void Socket::pump()
{
    if (pumping_)
        return;
    pumping_ = true;
    while (!busy_ && !inbox_.empty()) {
        phx::Message m = std::move(inbox_.front());
        inbox_.pop_front();
        if (m.event == QLatin1String("phx_join") || m.event == QLatin1String("access_token")) {
            busy_ = true;
            handleAsync(std::move(m));
        } else {
            handleSync(m);
        }
    }
    pumping_ = false;
}

QCoro::Task<void> Socket::handleAsync(phx::Message m)
{
    QPointer<Socket> self(this);
    try {
        if (m.event == QLatin1String("phx_join"))
            co_await join(std::move(m));
        else
            co_await refreshToken(std::move(m));
    } catch (const std::exception &e) {
        qWarning() << "realtime: unexpected failure:" << e.what();
    }
    if (!self)
        co_return;
    busy_ = false;
    pump();
}

void Socket::handleSync(const phx::Message &m)
{
    const auto c = channels.value(m.topic);
    if (m.event == QLatin1String("phx_leave")) {
        reply(m.joinRef, m.ref, m.topic, QStringLiteral("ok"), {});
        if (c)
            closeChannel(m.topic, true);
        return;
    }
    if (!c || !c->joined) {
        reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"), {{"reason", "unmatched topic"}});
        return;
    }
    if ((m.event == QLatin1String("broadcast") || m.event == QLatin1String("presence")) && !spend()) {
        systemMessage(c.get(), QStringLiteral("system"), QStringLiteral("error"), QStringLiteral("Too many messages per second"));
        closeChannel(m.topic, true);
        return;
    }
    if (m.event == QLatin1String("broadcast")) {
        if (c->priv && !c->writeBroadcast)
            return;   // dropped without a word, as hosted
        qint64 size = m.binaryBroadcast ? m.binaryPayload.size() : 0;
        QJsonObject p;
        if (!m.binaryBroadcast) {
            if (!m.payload.isObject()) {
                reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"), {{"reason", "broadcast payload must be a map"}});
                return;
            }
            p = m.payload.toObject();
            if (!p.value(QLatin1String("event")).isString()) {
                reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"), {{"reason", "broadcast needs an event"}});
                return;
            }
            p[QStringLiteral("type")] = QStringLiteral("broadcast");
            size = compact(p).size();
        }
        if (size > svc->limits.maxPayloadBytes) {
            if (c->ack && m.ref)
                reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"), {{"reason", "Payload too large"}});
            return;
        }
        if (m.binaryBroadcast)
            svc->broadcastBinary(c.get(), c->key, m);
        else
            svc->broadcastText(c.get(), c->key, c->topic, p);
        if (c->ack && m.ref)
            reply(m.joinRef, m.ref, m.topic, QStringLiteral("ok"), {});
        return;
    }
    if (m.event == QLatin1String("presence")) {
        const QJsonObject p = m.payload.toObject();
        const QString ev = p.value(QLatin1String("event")).toString();
        if (ev == QLatin1String("track")) {
            const QJsonValue inner = p.value(QLatin1String("payload"));
            if (!inner.isObject()) {
                reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"), {{"reason", "Presence track payload must be a map"}});
                return;
            }
            if (c->priv && !c->writePresence) {
                reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"),
                      {{"reason", "Unauthorized: You do not have permissions to write to this Channel topic: " + c->name}});
                return;
            }
            if (compact(inner.toObject()).size() > svc->limits.maxPresenceBytes) {
                reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"), {{"reason", "Track message size exceeded"}});
                return;
            }
            svc->track(c.get(), inner.toObject());
            reply(m.joinRef, m.ref, m.topic, QStringLiteral("ok"), {});
        } else if (ev == QLatin1String("untrack")) {
            svc->untrack(c.get());
            reply(m.joinRef, m.ref, m.topic, QStringLiteral("ok"), {});
        } else {
            reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"), {{"reason", "unknown presence event"}});
        }
        return;
    }
    reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"), {{"reason", "unknown event: " + m.event}});
}

QCoro::Task<void> Socket::join(phx::Message m)
{
    QPointer<Socket> self(this);
    const auto refuse = [&](const QString &reason) {
        reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"), QJsonObject{{"reason", reason}});
    };
    if (!m.topic.startsWith(QLatin1String("realtime:"))) {
        refuse(QStringLiteral("unmatched topic"));
        co_return;
    }
    const QString name = m.topic.mid(9);
    if (name.isEmpty()) {
        refuse(QStringLiteral("TopicNameRequired: You must provide a topic name"));
        co_return;
    }
    if (!m.payload.isObject()) {
        refuse(QStringLiteral("InvalidJoinPayload: join payload must be a map"));
        co_return;
    }
    if (channels.contains(m.topic))
        closeChannel(m.topic, true);   // a second join of the same topic replaces the first
    else if (channels.size() >= svc->limits.maxChannelsPerSocket) {
        refuse(QStringLiteral("ChannelRateLimitReached: Too many channels"));
        co_return;
    }

    const QJsonObject payload = m.payload.toObject();
    const QJsonObject config = payload.value(QLatin1String("config")).toObject();
    const QJsonObject bc = config.value(QLatin1String("broadcast")).toObject();
    const QJsonObject pc = config.value(QLatin1String("presence")).toObject();

    auto c = std::make_shared<Channel>();
    c->socket = this;
    c->topic = m.topic;
    c->name = name;
    c->joinRef = m.joinRef.value_or(m.ref.value_or(QString()));
    c->priv = flexTrue(config.value(QLatin1String("private")), false);
    if (!c->priv && svc->limits.privateOnly) {
        refuse(QStringLiteral("PrivateOnly: This project only allows private channels"));
        co_return;
    }
    c->key = (c->priv ? QStringLiteral("private:") : QStringLiteral("public:")) + name;
    c->self = flexTrue(bc.value(QLatin1String("self")), false);
    c->ack = flexTrue(bc.value(QLatin1String("ack")), false);
    c->presenceEnabled = flexTrue(pc.value(QLatin1String("enabled")), pc.contains(QLatin1String("key")));
    c->presenceKey = pc.value(QLatin1String("key")).toString();
    if (c->presenceKey.isEmpty())
        c->presenceKey = QUuid::createUuid().toString(QUuid::WithoutBraces);

    QJsonArray echo;
    const QJsonValue pgv = config.value(QLatin1String("postgres_changes"));
    for (const QJsonValue &v : pgv.toArray()) {
        QJsonObject o = v.toObject();
        Binding b;
        b.event = o.value(QLatin1String("event")).toString();
        b.schema = o.value(QLatin1String("schema")).toString();
        b.table = o.value(QLatin1String("table")).toString();
        const QString filter = o.value(QLatin1String("filter")).toString();
        b.id = bindingId(b.event, b.schema, b.table, filter);
        o[QStringLiteral("id")] = b.id;
        b.echo = o;
        echo.append(o);
        c->bindings.append(b);
    }
    channels.insert(m.topic, c);   // holds its place under the limit while it joins

    QJsonValue tv = payload.value(QLatin1String("access_token"));
    if (!tv.isString())
        tv = payload.value(QLatin1String("user_token"));
    const QByteArray token = tv.toString().toUtf8();
    if (!token.isEmpty() && !token.startsWith("sb_")) {
        QString err;
        qint64 exp = 0;
        Caller caller = co_await svc->callerForToken(token, &err, &exp);
        if (!self)
            co_return;
        if (channels.value(m.topic) != c)
            co_return;
        if (!err.isEmpty()) {
            channels.remove(m.topic);
            refuse(QStringLiteral("InvalidJWTToken: ") + err);
            co_return;
        }
        c->caller = caller;
        c->token = token;
        c->expiresAt = exp;
    } else {
        c->caller = base;
    }

    if (c->priv) {
        QString failure;
        try {
            co_await svc->authorize(c);
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        }
        if (!self)
            co_return;
        if (channels.value(m.topic) != c)
            co_return;
        if (!failure.isEmpty()) {
            qWarning().noquote() << "realtime: private channel check failed:" << failure;
            channels.remove(m.topic);
            refuse(QStringLiteral("Unknown Error on Channel"));
            co_return;
        }
        if (!c->readBroadcast && !(c->presenceEnabled && c->readPresence)) {
            channels.remove(m.topic);
            refuse(QStringLiteral("Unauthorized: You do not have permissions to read from this Channel topic: ") + name);
            co_return;
        }
    }

    // Bindings are checked and their tables watched before the reply, so that a row written
    // right after the client sees the join is delivered.
    Service::Prepared changes;
    if (!c->bindings.isEmpty()) {
        changes = co_await svc->prepareChanges(c);
        if (!self || channels.value(m.topic) != c)
            co_return;
        // Rows committed while nothing listens are never seen: a subscription only starts once
        // the change connection is back, and the client retries the join until then (and reads
        // afresh when it is subscribed).
        if (!svc->changesLive()) {
            channels.remove(m.topic);
            refuse(QStringLiteral("Realtime was unable to connect to the project database"));
            co_return;
        }
    }
    c->joined = true;
    svc->attach(c.get());
    reply(m.joinRef, m.ref, m.topic, QStringLiteral("ok"), QJsonObject{{"postgres_changes", echo}});
    if (c->presenceEnabled)
        svc->pushPresenceState(c.get());
    if (!c->bindings.isEmpty())
        svc->activateChanges(c, changes);
}

QCoro::Task<void> Socket::refreshToken(phx::Message m)
{
    QPointer<Socket> self(this);
    auto c = channels.value(m.topic);
    if (!c || !c->joined)
        co_return;   // no reply to access_token, even when it misses
    const QJsonValue tv = m.payload.toObject().value(QLatin1String("access_token"));
    if (!tv.isString())
        co_return;
    const QByteArray token = tv.toString().toUtf8();
    if (token.isEmpty() || token.startsWith("sb_") || token == c->token)
        co_return;
    QString err;
    qint64 exp = 0;
    Caller caller = co_await svc->callerForToken(token, &err, &exp);
    if (!self || channels.value(m.topic) != c)
        co_return;
    if (!err.isEmpty()) {
        systemMessage(c.get(), QStringLiteral("system"), QStringLiteral("error"), err);
        closeChannel(m.topic, true);
        co_return;
    }
    c->caller = caller;
    c->token = token;
    c->expiresAt = exp;
    if (c->priv) {
        bool ok = true;
        try {
            co_await svc->authorize(c);
        } catch (const std::exception &) {
            ok = false;
        }
        if (!self || channels.value(m.topic) != c)
            co_return;
        if (!ok || (!c->readBroadcast && !(c->presenceEnabled && c->readPresence))) {
            systemMessage(c.get(), QStringLiteral("system"), QStringLiteral("error"),
                          QStringLiteral("You no longer have permission to read from this Channel topic: ") + c->name);
            closeChannel(m.topic, true);
            co_return;
        }
    }
}

// ---------------------------------------------------------------- Service

Service::Service(ServerContext &c) : ctx(c)
{
    clock_.start();
    const Config &cfg = ctx.config;
    limits.maxChannelsPerSocket = cfg.value(QStringLiteral("realtime/max_channels_per_socket"), limits.maxChannelsPerSocket).toInt();
    limits.maxFrameBytes = cfg.value(QStringLiteral("realtime/max_frame_bytes"), limits.maxFrameBytes).toLongLong();
    limits.maxPayloadBytes = cfg.value(QStringLiteral("realtime/max_payload_bytes"), limits.maxPayloadBytes).toLongLong();
    limits.maxEventsPerSecond = cfg.value(QStringLiteral("realtime/max_events_per_second"), limits.maxEventsPerSecond).toInt();
    limits.privateOnly = cfg.value(QStringLiteral("realtime/private_only"), false).toBool();
    limits.idleTimeoutMs = cfg.value(QStringLiteral("realtime/idle_timeout_ms"), limits.idleTimeoutMs).toInt();

    connect(&sweepTimer_, &QTimer::timeout, this, &Service::sweep);
    sweepTimer_.start(1000);
    connect(&recheckTimer_, &QTimer::timeout, this, [this] { recheckTokens(); });
    recheckTimer_.start(cfg.value(QStringLiteral("realtime/token_recheck_ms"), 60'000).toInt());
    connect(&syncTimer_, &QTimer::timeout, this, [this] { setupCapture(); });
    instance_ = QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8();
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
                    s->ws->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("server restarting"));
        });
    }
}

Service::~Service()
{
    const auto all = sockets;
    for (Socket *s : all)
        delete s;
}

void Service::accept(QWebSocket *ws)
{
    const QUrlQuery q(ws->requestUrl());
    const QString vsnText = q.queryItemValue(QStringLiteral("vsn"));
    phx::Vsn vsn = phx::Vsn::V1;
    if (vsnText.startsWith(QLatin1String("2.")))
        vsn = phx::Vsn::V2;
    else if (!vsnText.isEmpty() && !vsnText.startsWith(QLatin1String("1."))) {
        ws->close(QWebSocketProtocol::CloseCodeProtocolError, QStringLiteral("unsupported vsn"));
        ws->deleteLater();
        return;
    }
    QByteArray key = q.queryItemValue(QStringLiteral("apikey"), QUrl::FullyDecoded).toUtf8();
    if (key.isEmpty())
        key = ws->request().rawHeader("apikey");
    if (key.isEmpty())
        key = ws->request().rawHeader("x-api-key");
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
        ws->close(QWebSocketProtocol::CloseCodePolicyViolated,
                  key.isEmpty() ? QStringLiteral("API key is missing") : QStringLiteral("Invalid API key"));
        ws->deleteLater();
        return;
    }
    base.claims = QJsonObject{{"role", base.role}};
    new Socket(this, ws, vsn, base);
}

QCoro::Task<Caller> Service::callerForToken(QByteArray token, QString *error, qint64 *exp)
{
    const QJsonObject peek = peekJwt(token);
    if (peek.isEmpty()) {
        *error = QStringLiteral("The token provided is not a valid JWT");
        co_return Caller{};
    }
    if (!peek.contains(QLatin1String("role")) || !peek.value(QLatin1String("exp")).isDouble()) {
        *error = QStringLiteral("Fields `role` and `exp` are required in JWT");
        co_return Caller{};
    }
    // Not yet verified: bounded before the cast, which is undefined for values out of range.
    const qint64 e = qint64(qBound(-9e15, peek.value(QLatin1String("exp")).toDouble(), 9e15));
    if (e <= nowSecs()) {
        *error = QStringLiteral("Token has expired %1 seconds ago").arg(nowSecs() - e);
        co_return Caller{};
    }
    co_await dbGate.enter();
    DbGate::Slot slot(&dbGate);
    try {
        Caller c = co_await ctx.verifyAccessToken(token);
        static const QStringList roles = {"anon", "authenticated", "service_role"};
        if (!roles.contains(c.role)) {
            *error = QStringLiteral("Unsupported role in JWT");
            co_return Caller{};
        }
        *exp = e;
        co_return c;
    } catch (const ApiError &err) {
        *error = err.message.isEmpty() ? QStringLiteral("Failed to validate JWT signature") : err.message;
    } catch (const std::exception &) {
        *error = QStringLiteral("Failed to validate JWT signature");
    }
    co_return Caller{};
}

// Hosted semantics: probe rows for (topic, extension) are inserted, then selected under the
// caller's role and claims with realtime.topic set; a visible row grants read. An insert of the
// same that passes the INSERT policies grants write. All of it is rolled back.
QCoro::Task<void> Service::authorize(std::shared_ptr<Channel> c)
{
    co_await dbGate.enter();
    DbGate::Slot slot(&dbGate);
    auto conn = co_await ctx.db->acquire();
    // Both extensions are probed: a channel joined without presence may start tracking later.
    QStringList exts;
    exts << QString::fromLatin1("broadcast") << QString::fromLatin1("presence");
    const QByteArray extArray = '{' + exts.join(',').toUtf8() + '}';
    const QByteArray topic = c->name.toUtf8();
    const Caller caller = c->caller;
    bool rb = false, rp = false, wb = false, wp = false;
    std::exception_ptr failure;
    try {
        co_await ctx.beginAs(*conn, caller);
        co_await conn->query("select set_config('role', 'none', true)");
        const PgResult probes = co_await conn->query(
            "insert into realtime.messages (topic, extension, private) select $1, e, true from unnest($2::text[]) e "
            "returning id::text",
            params(topic, extArray));
        QByteArray ids = "{";
        for (int i = 0; i < probes.rows.size(); ++i) {
            if (i)
                ids += ',';
            ids += probes.rows[i][0].value_or(QByteArray());
        }
        ids += '}';
        co_await conn->query(
            "select set_config('role', $1, true), set_config('realtime.topic', $2, true), "
            "set_config('request.jwt.claims', $3, true), set_config('request.jwt.claim.sub', $4, true), "
            "set_config('request.jwt.claim.role', $1, true)",
            params(caller.role.toUtf8(), topic, caller.claimsJson(), caller.userId.toUtf8()));
        const PgResult seen = co_await conn->query(
            "select extension from realtime.messages where id = any($1::uuid[])", params(ids));
        for (const auto &row : seen.rows) {
            const QByteArray e = row[0].value_or(QByteArray());
            if (e == "broadcast")
                rb = true;
            else if (e == "presence")
                rp = true;
        }
        for (const QString &e : exts) {
            co_await conn->query("savepoint mw_write");
            bool ok = true;
            try {
                co_await conn->query("insert into realtime.messages (topic, extension, private) values ($1, $2, true)",
                                     params(topic, e.toUtf8()));
            } catch (const PgError &) {
                ok = false;
            }
            const QByteArray done = ok ? QByteArray("release savepoint mw_write") : QByteArray("rollback to savepoint mw_write");
            co_await conn->query(done);
            if (e == QLatin1String("broadcast"))
                wb = ok;
            else
                wp = ok;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await conn->query("rollback");
    } catch (...) {
    }
    if (failure)
        std::rethrow_exception(failure);
    c->readBroadcast = rb;
    c->readPresence = rp;
    c->writeBroadcast = wb;
    c->writePresence = wp;
}

void Service::attach(Channel *c)
{
    c->serial = ++refCounter_;
    live_.insert(c->serial, c);
    topics_[c->key].members.append(c);
}

void Service::detach(Channel *c)
{
    untrack(c);
    live_.remove(c->serial);
    auto it = topics_.find(c->key);
    if (it != topics_.end()) {
        it->members.removeAll(c);
        if (it->members.isEmpty() && it->presence.isEmpty())
            topics_.erase(it);
    }
    for (const Binding &b : c->bindings) {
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
    auto it = topics_.constFind(key);
    if (it == topics_.constEnd())
        return;
    const QByteArray raw = compact(payload);
    QString f1, f2;   // each form encoded once for the whole fan-out
    const auto members = it->members;
    for (Channel *c : members) {
        if (c == from && !from->self)
            continue;
        if (c->priv && !c->readBroadcast)
            continue;
        QString &f = c->socket->vsn == phx::Vsn::V1 ? f1 : f2;
        if (f.isEmpty())
            f = QString::fromUtf8(phx::encodeTextRaw(c->socket->vsn, std::nullopt, std::nullopt, topic,
                                                     QStringLiteral("broadcast"), raw));
        c->socket->sendText(f);
    }
}

void Service::broadcastBinary(Channel *from, const QString &key, const phx::Message &m)
{
    auto it = topics_.constFind(key);
    if (it == topics_.constEnd())
        return;
    const QByteArray bin = phx::encodeUserBroadcast(m.topic, m.userEvent, {}, m.encoding, m.binaryPayload);
    QByteArray json;   // the JSON form of the payload object, made once when needed
    const auto members = it->members;
    for (Channel *c : members) {
        if (c == from && !from->self)
            continue;
        if (c->priv && !c->readBroadcast)
            continue;
        if (c->socket->vsn == phx::Vsn::V2 && !bin.isEmpty()) {
            c->socket->sendBinary(bin);
        } else if (m.encoding == 1) {
            // vsn 1, or names too long for the binary header: the JSON form. Binary-encoded
            // payloads cannot reach vsn 1 subscribers.
            if (json.isEmpty()) {
                json = "{\"type\":\"broadcast\",\"event\":" + phx::jsonString(m.userEvent) + ",\"payload\":";
                json += m.binaryPayload.trimmed().isEmpty() ? QByteArray("null") : m.binaryPayload;
                json += '}';
            }
            c->socket->sendText(phx::encodeTextRaw(c->socket->vsn, std::nullopt, std::nullopt, m.topic,
                                                   QStringLiteral("broadcast"), json));
        }
    }
}

QString Service::newRef()
{
    QByteArray b(8, Qt::Uninitialized);
    const quint64 v = (++refCounter_ << 20) ^ QRandomGenerator::global()->generate64();
    memcpy(b.data(), &v, 8);
    return QString::fromLatin1(b.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

void Service::fanOutDiff(const QString &key, const QString &topic, const QJsonObject &diff)
{
    auto it = topics_.constFind(key);
    if (it == topics_.constEnd())
        return;
    const QByteArray raw = compact(diff);
    QString f1, f2;
    const auto members = it->members;
    for (Channel *c : members) {
        if (!c->presenceEnabled || (c->priv && !c->readPresence))
            continue;
        QString &f = c->socket->vsn == phx::Vsn::V1 ? f1 : f2;
        if (f.isEmpty())
            f = QString::fromUtf8(phx::encodeTextRaw(c->socket->vsn, std::nullopt, std::nullopt, topic,
                                                     QStringLiteral("presence_diff"), raw));
        c->socket->sendText(f);
    }
}

void Service::pushPresenceState(Channel *c)
{
    if (c->priv && !c->readPresence)
        return;
    QJsonObject state;
    auto it = topics_.constFind(c->key);
    if (it != topics_.constEnd()) {
        for (auto p = it->presence.constBegin(); p != it->presence.constEnd(); ++p) {
            QJsonArray metas;
            for (const PresenceEntry &e : p.value())
                metas.append(e.meta);
            state.insert(p.key(), QJsonObject{{"metas", metas}});
        }
    }
    c->socket->push(c, std::nullopt, QStringLiteral("presence_state"), state);
}

void Service::track(Channel *c, const QJsonObject &payload)
{
    if (!c->presenceEnabled) {
        c->presenceEnabled = true;
        pushPresenceState(c);
    }
    if (c->tracked && withoutRefs(*c->tracked) == payload)
        return;
    Topic &t = topics_[c->key];
    QJsonObject meta = payload;
    meta[QStringLiteral("phx_ref")] = newRef();
    QJsonObject joins, leaves;
    auto &list = t.presence[c->presenceKey];
    if (c->tracked) {
        meta[QStringLiteral("phx_ref_prev")] = c->tracked->value(QLatin1String("phx_ref"));
        for (int i = 0; i < list.size(); ++i)
            if (list[i].owner == c) {
                list.removeAt(i);
                break;
            }
        leaves.insert(c->presenceKey, QJsonObject{{"metas", QJsonArray{*c->tracked}}});
    }
    list.append(PresenceEntry{c, meta});
    c->tracked = meta;
    joins.insert(c->presenceKey, QJsonObject{{"metas", QJsonArray{meta}}});
    fanOutDiff(c->key, c->topic, QJsonObject{{"joins", joins}, {"leaves", leaves}});
}

void Service::untrack(Channel *c)
{
    if (!c->tracked)
        return;
    const QJsonObject old = *c->tracked;
    c->tracked.reset();
    auto it = topics_.find(c->key);
    if (it == topics_.end())
        return;
    auto p = it->presence.find(c->presenceKey);
    if (p != it->presence.end()) {
        for (int i = 0; i < p->size(); ++i)
            if ((*p)[i].owner == c) {
                p->removeAt(i);
                break;
            }
        if (p->isEmpty())
            it->presence.erase(p);
    }
    fanOutDiff(c->key, c->topic,
               QJsonObject{{"joins", QJsonObject{}}, {"leaves", QJsonObject{{c->presenceKey, QJsonObject{{"metas", QJsonArray{old}}}}}}});
}

// ---------------------------------------------------------------- postgres_changes

QCoro::Task<std::shared_ptr<const TableInfo>> Service::loadTable(QByteArray where, QList<PgParam> params)
{
    const QByteArray sql =
        "select c.oid, n.nspname, c.relname, c.relrowsecurity, "
        "coalesce((select json_agg(json_build_object('name', a.attname, 'type', t.typname) order by a.attnum) "
        "  from pg_attribute a join pg_type t on t.oid = a.atttypid "
        "  where a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped), '[]'), "
        "coalesce((select json_agg(a.attname) from pg_index i join pg_attribute a "
        "  on a.attrelid = i.indrelid and a.attnum = any(i.indkey) where i.indrelid = c.oid and i.indisprimary), '[]') "
        "from pg_class c join pg_namespace n on n.oid = c.relnamespace where c.relkind in ('r', 'p', 'v', 'm', 'f') and "
        + where;
    co_await dbGate.enter();
    DbGate::Slot slot(&dbGate);
    const PgResult r = co_await ctx.db->query(sql, params);
    if (r.rows.isEmpty())
        co_return std::shared_ptr<const TableInfo>();
    auto info = std::make_shared<TableInfo>();
    const auto &row = r.rows[0];
    info->oid = row[0].value_or("0").toUInt();
    info->schema = QString::fromUtf8(row[1].value_or(QByteArray()));
    info->name = QString::fromUtf8(row[2].value_or(QByteArray()));
    info->rls = row[3].value_or("f") == "t";
    info->columns = QJsonDocument::fromJson(row[4].value_or("[]")).array();
    for (const QJsonValue &v : info->columns)
        info->types.insert(v[QLatin1String("name")].toString(), v[QLatin1String("type")].toString());
    for (const QJsonValue &v : QJsonDocument::fromJson(row[5].value_or("[]")).array())
        info->keyColumns << v.toString();
    tables_.insert(info->oid, info);
    tableNames_.insert(info->schema + '.' + info->name, info->oid);
    co_return info;
}

QCoro::Task<std::shared_ptr<const TableInfo>> Service::tableByOid(quint32 oid)
{
    if (auto it = tables_.constFind(oid); it != tables_.constEnd())
        co_return *it;
    co_return co_await loadTable("c.oid = $1", params(QByteArray::number(oid)));
}

QCoro::Task<std::shared_ptr<const TableInfo>> Service::tableByName(QString schema, QString table)
{
    if (auto it = tableNames_.constFind(schema + '.' + table); it != tableNames_.constEnd())
        if (auto t = tables_.constFind(*it); t != tables_.constEnd())
            co_return *t;
    co_return co_await loadTable("n.nspname = $1 and c.relname = $2", params(schema.toUtf8(), table.toUtf8()));
}

QCoro::Task<Service::Prepared> Service::prepareChanges(std::shared_ptr<Channel> c)
{
    Prepared out;
    static const QStringList events = {"*", "INSERT", "UPDATE", "DELETE"};
    QJsonArray watch;
    for (Binding &b : c->bindings) {
        const QString filterText = b.echo.value(QLatin1String("filter")).toString();
        const QString described = QStringLiteral("[event: %1, schema: %2, table: %3, filters: [%4]]")
                                      .arg(b.event, b.schema, b.table.isEmpty() ? QStringLiteral("*") : b.table, filterText);
        if (!events.contains(b.event.toUpper()) || b.schema.isEmpty()) {
            out.error = QStringLiteral("Unable to subscribe to changes with given parameters. Please check Realtime is "
                                       "enabled for the given connect parameters: ") + described;
            co_return out;
        }
        b.event = b.event.toUpper();
        QString why;
        const auto f = parseFilter(filterText, &why);
        if (!f) {
            out.error = QStringLiteral("Error parsing `filter` params: ") + why;
            co_return out;
        }
        b.filter = *f;
        b.relid = 0;
        if (!b.table.isEmpty() && b.table != QLatin1String("*")) {
            std::shared_ptr<const TableInfo> t;
            try {
                t = co_await tableByName(b.schema, b.table);
            } catch (const std::exception &) {
                out.error = QStringLiteral("Realtime was unable to connect to the project database");
                out.transient = true;
                co_return out;
            }
            if (!t) {
                out.error = QStringLiteral("Unable to subscribe to changes with given parameters. Please check Realtime is "
                                           "enabled for the given connect parameters: ") + described;
                co_return out;
            }
            for (const FilterTerm &term : b.filter.terms)
                if (!t->types.contains(term.column)) {
                    out.error = QStringLiteral("Error parsing `filter` params: unknown column \"%1\"").arg(term.column);
                    co_return out;
                }
            b.relid = t->oid;
        } else {
            b.table.clear();
        }
        const QJsonObject w{{"r", qint64(b.relid)}, {"s", b.relid ? QString() : b.schema}};
        if (!watch.contains(w))   // one row per table: the upsert may touch a row only once
            watch.append(w);
    }
    try {
        co_await dbGate.enter();
        DbGate::Slot slot(&dbGate);
        co_await ctx.db->query(
            "insert into realtime.mw_watch (instance, relid, schema_name, seen) "
            "select $1::uuid, (x->>'r')::oid, x->>'s', now() from jsonb_array_elements($2::jsonb) x "
            "on conflict (instance, relid, schema_name) do update set seen = now()",
            params(instance_, compact(watch)));
    } catch (const std::exception &e) {
        qWarning() << "realtime: cannot watch the tables of a subscription:" << e.what();
        out.error = QStringLiteral("Realtime was unable to connect to the project database");
        out.transient = true;
    }
    co_return out;
}

void Service::activateChanges(const std::shared_ptr<Channel> &c, const Prepared &p)
{
    if (!p.error.isEmpty()) {
        c->socket->systemMessage(c.get(), QStringLiteral("postgres_changes"), QStringLiteral("error"), p.error);
        if (p.transient) {
            // The database may be back soon: try again while the channel lasts.
            std::weak_ptr<Channel> weak = c;
            QTimer::singleShot(3000, this, [this, weak] { retryChanges(weak); });
        }
        return;
    }
    for (const Binding &b : c->bindings)
        changeSubscribers_[b.schema].insert(c.get());
    c->socket->systemMessage(c.get(), QStringLiteral("postgres_changes"), QStringLiteral("ok"),
                             QStringLiteral("Subscribed to PostgreSQL"));
}

QCoro::Task<void> Service::retryChanges(std::weak_ptr<Channel> weak)
{
    // Still joined: live_ forgets a channel when it leaves or its socket goes.
    auto c = weak.lock();
    if (!c || live_.value(c->serial) != c.get())
        co_return;
    const Prepared p = co_await prepareChanges(c);
    if (live_.value(c->serial) != c.get())
        co_return;
    activateChanges(c, p);
}

// Refreshes this service's watch rows and drops those nobody wants any more (and rows of
// services that stopped long ago). Fresh rows are kept: a join may be about to use them.
QCoro::Task<void> Service::reconcileWatch()
{
    if (!ctx.db)
        co_return;
    QSet<QString> seen;
    QJsonArray wanted;
    for (auto it = changeSubscribers_.constBegin(); it != changeSubscribers_.constEnd(); ++it)
        for (Channel *c : it.value())
            for (const Binding &b : c->bindings) {
                const QString key = QString::number(b.relid) + '|' + (b.relid ? QString() : b.schema);
                if (seen.contains(key))
                    continue;
                seen.insert(key);
                wanted.append(QJsonObject{{"r", qint64(b.relid)}, {"s", b.relid ? QString() : b.schema}});
            }
    try {
        co_await dbGate.enter();
        DbGate::Slot slot(&dbGate);
        co_await ctx.db->query(
            "with d as (select (x->>'r')::oid as r, x->>'s' as s from jsonb_array_elements($2::jsonb) x), "
            "up as (insert into realtime.mw_watch (instance, relid, schema_name, seen) "
            "       select $1::uuid, r, s, now() from d "
            "       on conflict (instance, relid, schema_name) do update set seen = now() returning 1) "
            "delete from realtime.mw_watch w "
            " where (w.instance = $1::uuid and w.seen < now() - interval '60 seconds' "
            "        and not exists (select 1 from d where d.r = w.relid and d.s = w.schema_name)) "
            "    or w.seen < now() - interval '5 minutes'",
            params(instance_, compact(wanted)));
    } catch (const std::exception &e) {
        qWarning() << "realtime: watched tables not refreshed:" << e.what();
    }
}

bool Service::changesLive() const
{
    return !listener_ || listener_->connected();
}

// The change connection went away: whatever is committed until it listens again is lost to
// its subscribers. Their channels fail the way a crashed channel does (a system error, then
// phx_error), so clients rejoin; the rejoin succeeds once changes flow again and the client
// reads its data afresh on the new subscription.
void Service::onChangesLost()
{
    const QString why = QStringLiteral("Realtime was unable to connect to the project database");
    const auto all = sockets;
    for (Socket *s : all) {
        QList<std::shared_ptr<Channel>> failed;
        for (const auto &c : std::as_const(s->channels))
            if (c->joined && !c->bindings.isEmpty())
                failed << c;
        for (const auto &c : std::as_const(failed)) {
            s->systemMessage(c.get(), QStringLiteral("postgres_changes"), QStringLiteral("error"), why);
            s->push(c.get(), c->joinRef, QStringLiteral("phx_error"), {});
            s->closeChannel(c->topic, false);
        }
    }
}

void Service::onNotification(const QByteArray &payload)
{
    const QJsonObject o = QJsonDocument::fromJson(payload).object();
    if (o.isEmpty())
        return;
    if (o.contains(QLatin1String("ddl"))) {
        tables_.clear();
        tableNames_.clear();
        return;
    }
    if (o.contains(QLatin1String("se"))) {
        const QString session = o.value(QLatin1String("se")).toString();
        const auto all = sockets;
        for (Socket *s : all) {
            QStringList gone;
            for (const auto &c : std::as_const(s->channels))
                if (c->joined && !session.isEmpty() && c->caller.sessionId == session)
                    gone << c->topic;
            for (const QString &t : gone) {
                s->systemMessage(s->channels.value(t).get(), QStringLiteral("system"), QStringLiteral("error"),
                                 QStringLiteral("Session from session_id claim in JWT does not exist"));
                s->closeChannel(t, true);
            }
        }
        return;
    }
    if (o.contains(QLatin1String("b"))) {
        // A broadcast written by the database (realtime.messages).
        const QString topic = o.value(QLatin1String("topic")).toString();
        const bool priv = o.value(QLatin1String("private")).toBool();
        QJsonObject p{{"type", "broadcast"},
                      {"event", o.value(QLatin1String("event")).toString()},
                      {"payload", o.value(QLatin1String("payload"))}};
        if (o.contains(QLatin1String("id")))
            p.insert(QStringLiteral("meta"), QJsonObject{{"id", o.value(QLatin1String("id"))}});
        broadcastText(nullptr, (priv ? QStringLiteral("private:") : QStringLiteral("public:")) + topic,
                      QStringLiteral("realtime:") + topic, p);
        return;
    }
    if (changeSubscribers_.isEmpty())
        return;
    Change ch;
    ch.rel = o.value(QLatin1String("o")).toVariant().toUInt();
    ch.schema = o.value(QLatin1String("s")).toString();
    if (!changeSubscribers_.contains(ch.schema))
        return;
    ch.table = o.value(QLatin1String("t")).toString();
    ch.type = o.value(QLatin1String("y")).toString();
    ch.ts = o.value(QLatin1String("ts")).toString();
    ch.key = o.value(QLatin1String("k")).toObject();
    ch.oldKey = o.value(QLatin1String("ok")).toObject();
    ch.record = o.value(QLatin1String("r")).toObject();
    ch.oldFull = o.contains(QLatin1String("or"));
    ch.oldRecord = ch.oldFull ? o.value(QLatin1String("or")).toObject() : ch.oldKey;
    ch.fetch = o.value(QLatin1String("f")).toBool();
    changes_.push_back(std::move(ch));
    if (!dispatching_)
        dispatch();
}

// One dispatcher drains the queue in order; whatever piles up during a round trip goes
// into the next batch, so the database sees one visibility query per batch, not per row.
QCoro::Task<void> Service::dispatch()
{
    dispatching_ = true;
    while (!changes_.empty()) {
        std::vector<Change> batch;
        while (!changes_.empty() && batch.size() < 500) {
            batch.push_back(std::move(changes_.front()));
            changes_.pop_front();
        }
        try {
            // Rows too large for a note are read by key.
            QJsonArray fetches;
            for (size_t i = 0; i < batch.size(); ++i)
                if (batch[i].fetch && batch[i].type != QLatin1String("DELETE"))
                    fetches.append(QJsonObject{{"i", int(i)}, {"rel", qint64(batch[i].rel)}, {"key", batch[i].key}});
            if (!fetches.isEmpty()) {
                const PgResult r = co_await ctx.db->query(
                    "select (x->>'i')::int, realtime.mw_fetch((x->>'rel')::oid, x->'key') "
                    "from jsonb_array_elements($1::jsonb) x",
                    params(compact(fetches)));
                for (const auto &row : r.rows) {
                    const int i = row[0].value_or("-1").toInt();
                    if (i >= 0 && size_t(i) < batch.size())
                        batch[i].record = QJsonDocument::fromJson(row[1].value_or("{}")).object();
                }
            }

            struct Target {
                quint64 serial;
                QString callerKey;
                QJsonArray ids;
                int callerIndex;
            };
            std::vector<std::vector<Target>> targets(batch.size());
            std::vector<std::shared_ptr<const TableInfo>> infos(batch.size());
            QJsonArray checks;
            for (size_t i = 0; i < batch.size(); ++i) {
                const Change &ch = batch[i];
                infos[i] = co_await tableByOid(ch.rel);
                if (!infos[i])
                    continue;
                const bool del = ch.type == QLatin1String("DELETE");
                if (!del && ch.record.isEmpty())
                    continue;   // gone before it could be read
                // A deletion with the whole old row (replica identity full) is checked against the row
                // rules as the row was; with the key alone it goes to every matching subscriber, as hosted.
                const bool checkOld = del && ch.oldFull && infos[i]->rls;
                const QJsonObject &row = del ? (ch.oldFull ? ch.oldRecord : ch.oldKey) : ch.record;
                QHash<QString, int> callers;
                QJsonArray callerList;
                const auto subs = changeSubscribers_.value(ch.schema);
                for (Channel *c : subs) {
                    QJsonArray ids;
                    for (const Binding &b : c->bindings) {
                        if (b.schema != ch.schema || (!b.table.isEmpty() && b.table != ch.table))
                            continue;
                        if (b.event != QLatin1String("*") && b.event != ch.type)
                            continue;
                        if (!filterMatches(b.filter, row, infos[i]->types))
                            continue;
                        if (!ids.contains(b.id))
                            ids.append(b.id);
                    }
                    if (ids.isEmpty())
                        continue;
                    const QString key = callerKey(c->caller);
                    int ci = -1;
                    if (!del || checkOld) {
                        auto it = callers.constFind(key);
                        if (it == callers.constEnd()) {
                            ci = int(callerList.size());
                            callers.insert(key, ci);
                            callerList.append(QJsonObject{{"i", ci},
                                                          {"role", c->caller.role},
                                                          {"claims", QString::fromUtf8(c->caller.claimsJson())},
                                                          {"sub", c->caller.userId}});
                        } else {
                            ci = *it;
                        }
                    }
                    targets[i].push_back(Target{c->serial, key, ids, ci});
                }
                if (!del && !callerList.isEmpty())
                    checks.append(QJsonObject{{"i", int(i)}, {"rel", qint64(ch.rel)}, {"key", ch.key}, {"callers", callerList}});
                else if (checkOld && !callerList.isEmpty())
                    checks.append(QJsonObject{{"i", int(i)}, {"rel", qint64(ch.rel)}, {"key", ch.oldKey},
                                              {"old", ch.oldRecord}, {"callers", callerList}});
            }

            QSet<QString> visible;
            if (!checks.isEmpty()) {
                const PgResult r = co_await ctx.db->query("select realtime.mw_visible($1::jsonb)", params(compact(checks)));
                for (const auto &row : r.rows)
                    visible.insert(QString::fromUtf8(row[0].value_or(QByteArray())));
            }

            for (size_t i = 0; i < batch.size(); ++i) {
                if (targets[i].empty())
                    continue;
                const Change &ch = batch[i];
                const bool del = ch.type == QLatin1String("DELETE");
                QJsonObject data{{"columns", infos[i]->columns},
                                 {"commit_timestamp", ch.ts},
                                 {"errors", QJsonValue::Null},
                                 {"schema", ch.schema},
                                 {"table", ch.table},
                                 {"type", ch.type}};
                if (!del)
                    data.insert(QStringLiteral("record"), ch.record);
                if (ch.type == QLatin1String("UPDATE"))
                    data.insert(QStringLiteral("old_record"), ch.oldFull ? ch.oldRecord : ch.oldKey);
                if (del)
                    data.insert(QStringLiteral("old_record"), ch.oldFull && !infos[i]->rls ? ch.oldRecord : ch.oldKey);
                const QByteArray dataJson = compact(data);
                for (const Target &t : targets[i]) {
                    if (t.callerIndex >= 0 && !visible.contains(QString::number(i) + ':' + QString::number(t.callerIndex)))
                        continue;
                    Channel *c = live_.value(t.serial);
                    // The channel may have left, or changed hands, while the database answered.
                    if (!c || callerKey(c->caller) != t.callerKey)
                        continue;
                    const QByteArray payload = "{\"ids\":" + compact(t.ids) + ",\"data\":" + dataJson + '}';
                    c->socket->sendText(phx::encodeTextRaw(c->socket->vsn, std::nullopt, std::nullopt, c->topic,
                                                           QStringLiteral("postgres_changes"), payload));
                }
            }
        } catch (const std::exception &e) {
            qWarning() << "realtime: row changes dropped:" << e.what();
        }
    }
    dispatching_ = false;
}

QCoro::Task<void> Service::setupCapture()
{
    if (!ctx.db)
        co_return;
    try {
        co_await ctx.db->query(captureSetupSql());
        co_await ctx.db->query(
            "create or replace function realtime.mw_broadcast_note() returns trigger "
            "language plpgsql set search_path = pg_catalog as $fn$ "
            "declare body text; "
            "begin "
            "  body := jsonb_build_object('b', true, 'topic', new.topic, 'event', new.event, "
            "          'payload', coalesce(new.payload, '{}'::jsonb), 'private', coalesce(new.private, false), "
            "          'id', new.id)::text; "
            "  if octet_length(body) <= 7900 then perform pg_notify('mw_realtime_changes', body); end if; "
            "  return null; "
            "end $fn$; "
            "do $$ begin "
            "  if not exists (select 1 from pg_trigger where tgname = 'mw_realtime_broadcast' "
            "                 and tgrelid = 'realtime.messages'::regclass) then "
            "    create trigger mw_realtime_broadcast after insert on realtime.messages for each row "
            "      when (new.event is not null) execute function realtime.mw_broadcast_note(); "
            "  end if; "
            "end $$;");
        // An ended session closes its channels at once, not at the next token check.
        co_await ctx.db->query(
            "create or replace function realtime.mw_session_end_note() returns trigger "
            "language plpgsql set search_path = pg_catalog as $fn$ "
            "begin "
            "  perform pg_notify('mw_realtime_changes', jsonb_build_object('se', old.id)::text); "
            "  return null; "
            "end $fn$; "
            "do $$ begin "
            "  if to_regclass('auth.sessions') is not null and not exists (select 1 from pg_trigger "
            "     where tgname = 'mw_realtime_session_end' and tgrelid = 'auth.sessions'::regclass) then "
            "    create trigger mw_realtime_session_end after delete on auth.sessions for each row "
            "      execute function realtime.mw_session_end_note(); "
            "  end if; "
            "end $$;");
        tables_.clear();
        tableNames_.clear();
        captureReady_ = true;
        reconcileWatch();
        if (!syncTimer_.isActive())
            syncTimer_.start(60'000);
    } catch (const std::exception &e) {
        qWarning() << "realtime: change capture not ready:" << e.what();
        QTimer::singleShot(2000, this, [this] { setupCapture(); });
    }
}

void Service::sweep()
{
    const qint64 now = nowMs();
    const qint64 nowS = now / 1000;
    const auto all = sockets;
    for (Socket *s : all) {
        if (!s->ws)
            continue;
        if (now - s->lastSeen > limits.idleTimeoutMs) {
            s->ws->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("heartbeat timeout"));
            continue;
        }
        QStringList expired;
        for (const auto &c : std::as_const(s->channels))
            if (c->joined && c->expiresAt && c->expiresAt <= nowS)
                expired << c->topic;
        for (const QString &t : expired) {
            const auto c = s->channels.value(t);
            s->systemMessage(c.get(), QStringLiteral("system"), QStringLiteral("error"),
                             QStringLiteral("Token has expired %1 seconds ago").arg(nowS - c->expiresAt));
            s->closeChannel(t, true);
        }
    }
}

// An ended session stops a channel too, not only an expired token.
QCoro::Task<void> Service::recheckTokens()
{
    QHash<QByteArray, int> tokens;
    for (Socket *s : std::as_const(sockets))
        for (const auto &c : std::as_const(s->channels))
            if (c->joined && !c->token.isEmpty())
                tokens.insert(c->token, 0);
    for (auto it = tokens.constBegin(); it != tokens.constEnd(); ++it) {
        QString err;
        qint64 exp = 0;
        co_await callerForToken(it.key(), &err, &exp);
        if (err.isEmpty())
            continue;
        const auto all = sockets;
        for (Socket *s : all) {
            QStringList gone;
            for (const auto &c : std::as_const(s->channels))
                if (c->joined && c->token == it.key())
                    gone << c->topic;
            for (const QString &t : gone) {
                s->systemMessage(s->channels.value(t).get(), QStringLiteral("system"), QStringLiteral("error"), err);
                s->closeChannel(t, true);
            }
        }
    }
}

// The database could not be reached (or went away mid-statement).
static bool databaseDown(const std::exception &e)
{
    if (dynamic_cast<const PgUnavailable *>(&e))
        return true;
    const auto *pg = dynamic_cast<const PgError *>(&e);
    return pg && (pg->sqlstate.startsWith("08") || pg->sqlstate.startsWith("57P") || pg->sqlstate.startsWith("53"));
}

static HttpResponse unavailable()
{
    return HttpResponse::json(503, QJsonObject{{"message", "Realtime was unable to connect to the project database"}});
}

QCoro::Task<HttpResponse> Service::restBroadcast(HttpRequest req)
{
    // /realtime/v1/api/broadcast, or /realtime/v1/api/broadcast/<topic>/events/<event> for one message.
    static const QRegularExpression single(QStringLiteral("^/realtime/v1/api/broadcast/([^/]+)/events/([^/]+)$"));
    const QRegularExpressionMatch one = single.match(req.path);
    if (req.method != "POST" || (req.path != QLatin1String("/realtime/v1/api/broadcast") && !one.hasMatch()))
        co_return HttpResponse::json(404, QJsonObject{{"message", "Not found"}});
    Caller caller;
    try {
        caller = co_await ctx.resolveCaller(req);
    } catch (const ApiError &) {
        co_return HttpResponse::json(401, QJsonObject{{"message", "Unauthorized"}});
    } catch (const std::exception &e) {
        // The token could not be checked, which says nothing about the caller.
        if (databaseDown(e))
            co_return unavailable();
        qWarning() << "realtime: broadcast caller not resolved:" << e.what();
        co_return HttpResponse::json(500, QJsonObject{{"message", "Internal server error"}});
    }
    if (one.hasMatch()) {
        const QString topic = one.captured(1), event = one.captured(2);
        const bool priv = req.queryValue(QStringLiteral("private")) == QLatin1String("true");
        const bool binary = req.header("content-type").startsWith("application/octet-stream");
        if (req.body.size() > limits.maxPayloadBytes)
            co_return HttpResponse::json(413, QJsonObject{{"message", "Payload too large"}});
        QJsonParseError perr{};
        const QJsonDocument body = binary ? QJsonDocument() : QJsonDocument::fromJson(req.body, &perr);
        if (!binary && perr.error != QJsonParseError::NoError)
            co_return HttpResponse::json(422, QJsonObject{{"message", "the body must be JSON or application/octet-stream"}});
        if (priv) {
            auto probe = std::make_shared<Channel>();
            probe->name = topic;
            probe->caller = caller;
            try {
                co_await authorize(probe);
            } catch (const std::exception &e) {
                if (databaseDown(e))
                    co_return unavailable();
                co_return HttpResponse::empty(202);
            }
            if (!probe->writeBroadcast)
                co_return HttpResponse::empty(202);
        }
        phx::Message m;
        m.topic = QStringLiteral("realtime:") + topic;
        m.userEvent = event;
        m.encoding = binary ? 0 : 1;
        m.binaryPayload = binary ? req.body : (body.isArray() ? QJsonDocument(body.array()).toJson(QJsonDocument::Compact)
                                                             : QJsonDocument(body.object()).toJson(QJsonDocument::Compact));
        broadcastBinary(nullptr, (priv ? QStringLiteral("private:") : QStringLiteral("public:")) + topic, m);
        co_return HttpResponse::empty(202);
    }
    const QJsonDocument doc = QJsonDocument::fromJson(req.body);
    const QJsonArray messages = doc.object().value(QLatin1String("messages")).toArray();
    if (!doc.isObject() || messages.isEmpty())
        co_return HttpResponse::json(422, QJsonObject{{"message", "messages must be a non-empty list"}});
    if (messages.size() > 100)
        co_return HttpResponse::json(429, QJsonObject{{"message", "Too many messages to broadcast, please reduce the batch size"}});
    for (const QJsonValue &v : messages) {
        const QJsonObject m = v.toObject();
        if (!m.value(QLatin1String("topic")).isString() || !m.value(QLatin1String("event")).isString()
            || m.value(QLatin1String("topic")).toString().isEmpty())
            co_return HttpResponse::json(422, QJsonObject{{"message", "each message needs a topic and an event"}});
    }
    // Private messages go out only when the sender may write to the topic. All rights are
    // checked before anything is sent, so a failed check sends none of the batch.
    QHash<QString, bool> writable;
    for (const QJsonValue &v : messages) {
        const QJsonObject m = v.toObject();
        const QString topic = m.value(QLatin1String("topic")).toString();
        if (!flexTrue(m.value(QLatin1String("private")), false) || writable.contains(topic))
            continue;
        writable.insert(topic, false);
        auto probe = std::make_shared<Channel>();
        probe->name = topic;
        probe->caller = caller;
        try {
            co_await authorize(probe);
        } catch (const std::exception &e) {
            if (databaseDown(e))
                co_return unavailable();
            continue;
        }
        writable.insert(topic, probe->writeBroadcast);
    }
    for (const QJsonValue &v : messages) {
        const QJsonObject m = v.toObject();
        const QString topic = m.value(QLatin1String("topic")).toString();
        const bool priv = flexTrue(m.value(QLatin1String("private")), false);
        if (priv && !writable.value(topic))
            continue;
        QJsonObject p{{"type", "broadcast"}, {"event", m.value(QLatin1String("event")).toString()},
                      {"payload", m.value(QLatin1String("payload"))}};
        if (m.contains(QLatin1String("id")))
            p.insert(QStringLiteral("meta"), QJsonObject{{"id", m.value(QLatin1String("id"))}});
        broadcastText(nullptr, (priv ? QStringLiteral("private:") : QStringLiteral("public:")) + topic,
                      QStringLiteral("realtime:") + topic, p);
    }
    co_return HttpResponse::empty(202);
}

} // namespace mws::rt
