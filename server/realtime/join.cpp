// Joining a channel: tokens, private-topic rights, and the checks that keep them current.
#include "realtime/service.h"

#include "realtime/service_util.h"

#include <QUuid>

namespace mws::rt {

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
        closeChannel(m.topic, true); // a second join of the same topic replaces the first
    else if (channels.size() >= svc->limits.maxChannelsPerSocket) {
        refuse(QStringLiteral("ChannelRateLimitReached: Too many channels"));
        co_return;
    }
    if (!joins.spend(svc->limits.joinBurst, svc->limits.joinsPerSecond, nowMs())) {
        refuse(QStringLiteral("ClientJoinRateLimitReached: Too many joins per second"));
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
    // A socket whose private joins keep being refused is answered without a check.
    if (c->priv && svc->refusalsExhausted(this)) {
        refuse(QStringLiteral("ClientJoinRateLimitReached: Too many joins per second"));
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
    channels.insert(m.topic, c); // holds its place under the limit while it joins

    QJsonValue tv = payload.value(QLatin1String("access_token"));
    if (!tv.isString())
        tv = payload.value(QLatin1String("user_token"));
    const QByteArray token = tv.toString().toUtf8();
    if (!token.isEmpty() && !token.startsWith("sb_")) {
        QString err;
        qint64 exp = 0;
        Caller caller = co_await svc->callerForToken(token, &err, &exp, svc->suspect(this));
        if (!self)
            co_return;
        if (channels.value(m.topic) != c)
            co_return;
        if (!err.isEmpty()) {
            channels.remove(m.topic);
            if (c->priv)
                svc->noteRefusal(this);
            refuse(QStringLiteral("InvalidJWTToken: ") + err);
            co_return;
        }
        svc->setCaller(c.get(), caller);
        c->token = token;
        c->expiresAt = exp;
        svc->watchExpiry(c);
    } else {
        svc->setCaller(c.get(), base);
    }

    if (c->priv) {
        QString failure;
        try {
            co_await svc->authorize(c, svc->suspect(this));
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
            svc->noteRefusal(this);
            refuse(QStringLiteral("Unauthorized: You do not have permissions to read from this Channel topic: ")
                   + name);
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
        co_return; // no reply to access_token, even when it misses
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
    svc->setCaller(c.get(), caller);
    c->token = token;
    c->expiresAt = exp;
    svc->watchExpiry(c);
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

// Success is shown by *error staying empty, not by the returned Caller, so error must start empty.
// Both pointers must be valid; *exp is written only on success. The steps run from cheap to
// costly: claims, expiry, cache, signature, database.
QCoro::Task<Caller> Service::callerForToken(QByteArray token, QString *error, qint64 *exp, bool low)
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
    // A token expiring in this very second is already refused. Running before the cache lookup,
    // this also stops a cached token from outliving its expiry.
    if (e <= nowSecs()) {
        *error = QStringLiteral("Token has expired %1 seconds ago").arg(nowSecs() - e);
        co_return Caller{};
    }
    // A token verified a moment ago is not checked again: a client joins many rooms at once.
    const qint64 now = nowMs();
    if (auto it = tokenCache_.constFind(token); it != tokenCache_.constEnd() && it->until > now) {
        *exp = it->exp;
        co_return it->caller;
    }
    try {
        // The signature is checked here, before a database slot is taken: forgeries cost nothing.
        ctx.decodeJwt(token.trimmed());
    } catch (const ApiError &err) {
        *error = err.message.isEmpty() ? QStringLiteral("Failed to validate JWT signature") : err.message;
        co_return Caller{};
    } catch (const std::exception &) {
        *error = QStringLiteral("Failed to validate JWT signature");
        co_return Caller{};
    }
    // The slot is a local of the coroutine, so it is held across the database call and given up on
    // the return and exception paths alike.
    co_await dbGate.enter(low);
    DbGate::Slot slot(&dbGate);
    try {
        Caller c = co_await ctx.verifyAccessToken(token);
        static const QStringList roles = {"anon", "authenticated", "service_role"};
        if (!roles.contains(c.role)) {
            *error = QStringLiteral("Unsupported role in JWT");
            co_return Caller{};
        }
        *exp = e;
        // Zero or less turns the cache off. Only tokens that passed verification and the role test
        // are stored.
        if (limits.tokenCacheMs > 0) {
            // Past 100,000 entries the whole cache is dropped instead of picking victims; the cost
            // is verifying those tokens again.
            if (tokenCache_.size() > 100'000)
                tokenCache_.clear();
            // The clock is read again, since the waits above may have made the earlier value old.
            tokenCache_.insert(token, CachedToken{c, e, nowMs() + limits.tokenCacheMs});
        }
        co_return c;
    } catch (const ApiError &err) {
        *error = err.message.isEmpty() ? QStringLiteral("Failed to validate JWT signature") : err.message;
    } catch (const std::exception &) {
        *error = QStringLiteral("Failed to validate JWT signature");
    }
    // Reached from the catch blocks, with *error already set.
    co_return Caller{};
}

// Hosted semantics: probe rows for (topic, extension) are inserted, then selected under the
// caller's role and claims with realtime.topic set; a visible row grants read. An insert of the
// same that passes the INSERT policies grants write. All of it is rolled back, inside one
// function call: one round trip per join.
QCoro::Task<void> Service::authorize(std::shared_ptr<Channel> c, bool low)
{
    co_await dbGate.enter(low);
    DbGate::Slot slot(&dbGate);
    const Caller caller = c->caller;
    const PgResult r = co_await ctx.db->query(
        "select realtime.mw_authorize($1, $2, $3, $4)",
        params(c->name.toUtf8(), caller.role.toUtf8(), caller.claimsJson(), caller.userId.toUtf8()));
    const QByteArray rights = r.rows.isEmpty() ? QByteArray() : r.rows[0][0].value_or(QByteArray());
    if (rights.size() != 4)
        throw std::runtime_error("realtime: no rights from the database");
    c->readBroadcast = rights[0] == 't';
    c->readPresence = rights[1] == 't';
    c->writeBroadcast = rights[2] == 't';
    c->writePresence = rights[3] == 't';
}

// Channels with equal role and claims share one CallerInfo. callers_ holds it weakly and the
// channels own it, so it goes away with its last user.
void Service::setCaller(Channel *c, Caller caller)
{
    c->caller = std::move(caller);
    const QByteArray claims = c->caller.claimsJson();
    const QByteArray key = c->caller.role.toUtf8() + '\n' + claims;
    auto &slot = callers_[key];
    auto who = slot.lock();
    // Covers both a new key and an entry whose owners have gone; the latter is filled again in
    // place.
    if (!who) {
        auto fresh = std::make_shared<CallerInfo>();
        fresh->role = c->caller.role;
        fresh->sub = c->caller.userId;
        fresh->sessionId = c->caller.sessionId;
        fresh->claims = claims;
        who = fresh;
        slot = who;
    }
    c->who = std::move(who);
}

// An ended session (or a banned or removed account) stops a channel too, not only an expired
// token: one query for all the sessions of the live channels.
QCoro::Task<void> Service::recheckTokens()
{
    for (auto it = callers_.begin(); it != callers_.end();)
        it = it->expired() ? callers_.erase(it) : std::next(it);
    const qint64 now = nowMs();
    for (auto it = tokenCache_.begin(); it != tokenCache_.end();)
        it = it->until <= now ? tokenCache_.erase(it) : std::next(it);
    for (auto it = addressRefusals_.begin(); it != addressRefusals_.end();)
        it = now - it->at > 60'000 ? addressRefusals_.erase(it) : std::next(it);
    QHash<QString, QString> sessions; // session -> user
    for (Socket *s : std::as_const(sockets))
        for (const auto &c : std::as_const(s->channels))
            if (c->joined && !c->token.isEmpty() && !c->caller.sessionId.isEmpty())
                sessions.insert(c->caller.sessionId, c->caller.userId);
    if (sessions.isEmpty() || !ctx.db)
        co_return;
    QByteArray ids = "{", users = "{";
    for (auto it = sessions.constBegin(); it != sessions.constEnd(); ++it) {
        if (ids.size() > 1) {
            ids += ',';
            users += ',';
        }
        ids += '"' + it.key().toUtf8() + '"';
        users += '"' + it.value().toUtf8() + '"';
    }
    ids += '}';
    users += '}';
    QSet<QString> gone;
    try {
        co_await dbGate.enter();
        DbGate::Slot slot(&dbGate);
        const PgResult r = co_await ctx.db->query(
            "select x.sid from unnest($1::text[], $2::text[]) x(sid, uid) "
            "where not exists (select 1 from auth.sessions s join auth.users u on u.id = s.user_id "
            "  where s.id = x.sid::uuid and s.user_id::text = x.uid and (s.not_after is null or s.not_after > now()) "
            "    and u.deleted_at is null and not coalesce(u.banned_until > now(), false))",
            params(ids, users));
        for (const auto &row : r.rows)
            gone.insert(QString::fromUtf8(row[0].value_or(QByteArray())));
    } catch (const std::exception &e) {
        qWarning() << "realtime: sessions not rechecked:" << e.what();
        co_return;
    }
    if (gone.isEmpty())
        co_return;
    for (auto it = tokenCache_.begin(); it != tokenCache_.end();)
        it = gone.contains(it->caller.sessionId) ? tokenCache_.erase(it) : std::next(it);
    const auto all = sockets;
    for (Socket *s : all) {
        QStringList ended;
        for (const auto &c : std::as_const(s->channels))
            if (c->joined && gone.contains(c->caller.sessionId))
                ended << c->topic;
        for (const QString &t : ended) {
            s->systemMessage(s->channels.value(t).get(), QStringLiteral("system"), QStringLiteral("error"),
                             QStringLiteral("Session from session_id claim in JWT does not exist"));
            s->closeChannel(t, true);
        }
    }
}

} // namespace mws::rt
