#include "functions/functions.h"

#include "core/context.h"
#include "core/crypto.h"
#include "core/db.h"
#include "core/http.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

namespace mws {

namespace {

// Gives errors as a code and message pair. The 403 answers and the missing-configuration 503 in
// handle carry a single error field instead, so clients meet both shapes.
HttpResponse jsonError(int status, const char *code, const char *message)
{
    return HttpResponse::json(status, QJsonObject{{QStringLiteral("code"), QLatin1String(code)},
                                                  {QStringLiteral("message"), QLatin1String(message)}});
}

QJsonValue urlsValue(const QStringList &urls)
{
    return urls.size() == 1 ? QJsonValue(urls.first()) : QJsonValue(QJsonArray::fromStringList(urls));
}

// coturn's shared-secret scheme ("use-auth-secret"): username "<expiry>:<user>", password HMAC-SHA1.
QJsonObject turnCredentials(ServerContext &c, const Caller &caller)
{
    const QStringList turn = c.config.list(QStringLiteral("turn/urls"));
    const QStringList stun = c.config.list(QStringLiteral("turn/stun_urls"));
    const qint64 ttl = c.config.value(QStringLiteral("turn/ttl"), 86400).toLongLong();
    QJsonArray servers;
    if (!stun.isEmpty())
        servers.append(QJsonObject{{QStringLiteral("urls"), urlsValue(stun)}});
    if (!turn.isEmpty()) {
        const QByteArray username =
            QByteArray::number(QDateTime::currentSecsSinceEpoch() + ttl) + ':' + caller.userId.toUtf8();
        const QByteArray credential = crypto::hmacSha1(c.keys.turnSecret, username).toBase64();
        servers.append(QJsonObject{{QStringLiteral("urls"), urlsValue(turn)},
                                   {QStringLiteral("username"), QString::fromUtf8(username)},
                                   {QStringLiteral("credential"), QString::fromLatin1(credential)}});
    }
    return QJsonObject{{QStringLiteral("iceServers"), servers}};
}

QCoro::Task<HttpResponse> handle(ServerContext *c, HttpRequest req)
{
    QString name = req.path.mid(int(qstrlen("/functions/v1/")));
    if (name.endsWith(QLatin1Char('/')))
        name.chop(1);
    if (name != QLatin1String("turn-credentials"))
        co_return jsonError(404, "NOT_FOUND", "Requested function was not found");

    // The gateway verifies the JWT before a function runs; relay credentials only for signed-in users.
    Caller caller;
    try {
        caller = co_await c->resolveCaller(req);
    } catch (const ApiError &) {
        co_return jsonError(401, "UNAUTHORIZED_INVALID_JWT", "Invalid JWT");
    }
    if (caller.role != QLatin1String("authenticated") || caller.userId.isEmpty())
        co_return jsonError(401, "UNAUTHORIZED_NO_USER", "A signed-in user is required");
    if (req.method != "POST" && req.method != "GET")
        co_return jsonError(405, "METHOD_NOT_ALLOWED", "Method not allowed");
    // As the procedures: an account with a verified second factor gets nothing on an aal1 session,
    // a suspended one nothing at all.
    PgResult state;
    try {
        state = co_await c->db->query(
            "select exists (select 1 from auth.mfa_factors f where f.user_id = $1::text::uuid and f.status = "
            "'verified'), "
            "exists (select 1 from public.suspensions s where s.user_id = $1::text::uuid and s.lifted_at is null)",
            params(caller.userId.toUtf8()));
    } catch (const std::exception &) {
    }
    if (state.rows.isEmpty())
        co_return jsonError(503, "unexpected_failure", "Database is unavailable, try again shortly");
    if (state.rows[0][0].value_or("f") == "t"
        && caller.claims.value(QStringLiteral("aal")).toString() != QLatin1String("aal2"))
        co_return HttpResponse::json(403, QJsonObject{{QStringLiteral("error"), QStringLiteral("mfa_required")}});
    if (state.rows[0][1].value_or("f") == "t")
        co_return HttpResponse::json(403, QJsonObject{{QStringLiteral("error"), QStringLiteral("account_suspended")}});

    if (c->config.list(QStringLiteral("turn/urls")).isEmpty())
        co_return HttpResponse::json(503,
                                     QJsonObject{{QStringLiteral("error"), QStringLiteral("turn_not_configured")}});
    HttpResponse r = HttpResponse::json(200, turnCredentials(*c, caller));
    r.setHeader("Cache-Control", "no-store");
    co_return r;
}

} // namespace

void installFunctions(ServerContext &c)
{
    ServerContext *ctxPtr = &c;
    // The context is held by pointer and must outlive the route; the request moves into the
    // coroutine frame, where it survives each suspension.
    c.http->route("/functions/v1/", [ctxPtr](HttpRequest r) { return handle(ctxPtr, std::move(r)); });
}

} // namespace mws
