#include "core/context.h"
#include "core/crypto.h"
#include "core/db.h"
#include "core/gate.h"
#include "core/http.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mws {

// ---- Caller / ApiError ----------------------------------------------------------------------

QByteArray Caller::claimsJson() const
{
    // The resolved role overwrites a role claim, so SQL code that reads the claims sees the role
    // it runs under.
    QJsonObject c = claims;
    c.insert(QStringLiteral("role"), role);
    return QJsonDocument(c).toJson(QJsonDocument::Compact);
}

// The base class is initialised first, so message is still intact when toStdString reads it; the
// move into the member comes afterwards.
ApiError::ApiError(int status, QByteArray code, QString message)
    : std::runtime_error(message.toStdString()), status(status), code(std::move(code)), message(std::move(message))
{
}

// ---- Config ---------------------------------------------------------------------------------

Config::Config() = default;
Config::~Config() = default;

bool Config::load(const QString &path)
{
    if (!QFile::exists(path))
        return false;
    const QSettings file(path, QSettings::IniFormat);
    if (file.status() != QSettings::NoError)
        return false;
    values_.clear();
    for (const QString &key : file.allKeys())
        values_.insert(key, file.value(key));
    return true;
}

QVariant Config::value(const QString &key, const QVariant &def) const
{
    const auto it = overrides_.constFind(key);
    if (it != overrides_.constEnd())
        return it.value();
    const auto found = values_.constFind(key);
    if (found == values_.constEnd())
        return def;
    QVariant v = found.value();
    // An INI value with commas comes back as a list; callers asking for a plain value get the text.
    if (v.userType() == QMetaType::QStringList)
        return v.toStringList().join(QLatin1Char(','));
    return v;
}

// Empty parts are dropped: "a, ,b," gives a and b, and a key that is not set gives an empty list.
QStringList Config::list(const QString &key) const
{
    QStringList out;
    const QStringList parts = value(key).toString().split(QLatin1Char(','));
    for (const QString &p : parts) {
        const QString t = p.trimmed();
        if (!t.isEmpty())
            out.append(t);
    }
    return out;
}

QString Config::dataDir() const
{
    const QString d = value(QStringLiteral("server/data_dir")).toString();
    return d.isEmpty() ? QDir::currentPath() + QStringLiteral("/murmelwick-data") : d;
}

QString Config::publicUrl() const
{
    QString u = value(QStringLiteral("server/public_url")).toString();
    if (u.isEmpty())
        u = QStringLiteral("http://%1:%2")
                .arg(value(QStringLiteral("server/address"), QStringLiteral("127.0.0.1")).toString())
                .arg(value(QStringLiteral("server/port"), 24321).toInt());
    // Trailing slashes go, so a path with a leading slash can be appended without doubling it.
    while (u.endsWith(QLatin1Char('/')))
        u.chop(1);
    return u;
}

void Config::set(const QString &key, const QVariant &v) { overrides_.insert(key, v); }

// ---- Keys -----------------------------------------------------------------------------------

static QByteArray readOrCreateSecret(const QString &dir, const char *name, const QByteArray &fresh)
{
    // A file with content wins and fresh is dropped, which keeps the keys stable across restarts.
    // A key that cannot be read, created or written throws, so startup does not go on with one
    // that was not stored.
    const QString path = dir + QLatin1Char('/') + QLatin1String(name);
    QFile f(path);
    if (f.exists()) {
        if (!f.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read a key file in the keys folder");
        const QByteArray v = f.readAll().trimmed();
        if (!v.isEmpty()) {
            ::chmod(QFile::encodeName(path).constData(), 0600);
            return v;
        }
        // An empty file has to be removed first, since O_EXCL refuses a path that exists.
        f.close();
        QFile::remove(path);
    }
    // Created with owner-only rights from the start: no window where another user could read it.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create a key file in the keys folder");
    const QByteArray line = fresh + '\n';
    // A short write counts as a failure too, since a truncated key would be taken as complete at
    // the next start.
    const bool ok = ::write(fd, line.constData(), size_t(line.size())) == line.size();
    ::fsync(fd);
    ::close(fd);
    if (!ok)
        throw std::runtime_error("cannot write a key file in the keys folder");
    return fresh;
}

// Creates what is missing. Both folders are restricted to their owner before the first key is
// written.
Keys Keys::loadOrCreate(const QString &dataDir)
{
    const QString dir = dataDir + QStringLiteral("/keys");
    if (!QDir().mkpath(dir))
        throw std::runtime_error("cannot create the keys folder");
    ::chmod(QFile::encodeName(dataDir).constData(), 0700);
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    Keys k;
    // The random value is generated even when the file exists and is then dropped. Replacing the
    // jwt file invalidates the access tokens signed so far; replacing publishable or service shuts
    // out clients with the old key.
    k.jwtSecret = readOrCreateSecret(dir, "jwt", crypto::randomBase62(64));
    k.publishable = readOrCreateSecret(dir, "publishable", "sb_publishable_" + crypto::randomBase62(32));
    k.service = readOrCreateSecret(dir, "service", "sb_secret_" + crypto::randomBase62(32));
    k.signedUrlSecret = readOrCreateSecret(dir, "signed_url", crypto::randomBase62(48));
    k.turnSecret = readOrCreateSecret(dir, "turn", crypto::randomBase62(40));
    return k;
}

// ---- ServerContext --------------------------------------------------------------------------

QByteArray ServerContext::apiKeyOf(const HttpRequest &req)
{
    QByteArray k = req.header("apikey");
    if (k.isEmpty())
        k = req.queryValue(QStringLiteral("apikey")).toUtf8();
    return k.trimmed();
}

// Maps an API key to its database role; an empty string means the key is unknown. callerOf also
// uses this to tell a key sent as bearer token from a JWT.
QString ServerContext::roleOfKey(const QByteArray &key) const
{
    if (key.isEmpty())
        return {};
    if (crypto::constantTimeEqual(key, keys.publishable))
        return QStringLiteral("anon");
    if (crypto::constantTimeEqual(key, keys.service))
        return QStringLiteral("service_role");
    return {};
}

// The HMAC covers the two encoded parts, not the JSON, so decodeJwt can check the bytes as
// received and the order of the JSON keys does not matter.
QByteArray ServerContext::signJwt(const QJsonObject &claims) const
{
    static const QByteArray header = crypto::base64Url(R"({"alg":"HS256","typ":"JWT"})");
    const QByteArray payload = crypto::base64Url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    const QByteArray signingInput = header + '.' + payload;
    return signingInput + '.' + crypto::base64Url(crypto::hmacSha256(keys.jwtSecret, signingInput));
}

QJsonObject ServerContext::decodeJwt(const QByteArray &token) const
{
    static const QString prefix = QStringLiteral("invalid JWT: unable to parse or verify signature, ");
    const QList<QByteArray> parts = token.split('.');
    if (parts.size() != 3 || parts[0].isEmpty() || parts[1].isEmpty() || parts[2].isEmpty())
        throw ApiError(401, "bad_jwt",
                       prefix + QStringLiteral("token is malformed: token contains an invalid number of segments"));
    bool ok = false;
    const QByteArray headerJson = crypto::fromBase64Url(parts[0], &ok);
    if (!ok)
        throw ApiError(401, "bad_jwt", prefix + QStringLiteral("token is malformed: could not base64 decode header"));
    const QJsonDocument header = QJsonDocument::fromJson(headerJson);
    if (!header.isObject() || header.object().value(QStringLiteral("alg")).toString() != QLatin1String("HS256"))
        throw ApiError(401, "bad_jwt", prefix + QStringLiteral("token is unverifiable: signing method is not allowed"));
    const QByteArray sig = crypto::fromBase64Url(parts[2], &ok);
    const QByteArray expected = crypto::hmacSha256(keys.jwtSecret, parts[0] + '.' + parts[1]);
    if (!ok || !crypto::constantTimeEqual(sig, expected))
        throw ApiError(401, "bad_jwt", prefix + QStringLiteral("token signature is invalid: signature is invalid"));
    const QByteArray payloadJson = crypto::fromBase64Url(parts[1], &ok);
    const QJsonDocument payload = QJsonDocument::fromJson(payloadJson);
    if (!ok || !payload.isObject())
        throw ApiError(401, "bad_jwt", prefix + QStringLiteral("token is malformed: could not JSON decode claim"));
    const QJsonObject claims = payload.object();
    const QJsonValue exp = claims.value(QStringLiteral("exp"));
    if (!exp.isDouble())
        throw ApiError(
            401, "bad_jwt",
            prefix
                + QStringLiteral("token has invalid claims: token is missing required claim: exp claim is required"));
    if (exp.toDouble() <= double(QDateTime::currentSecsSinceEpoch()))
        throw ApiError(401, "jwt_expired", prefix + QStringLiteral("token has invalid claims: token is expired"));
    return claims;
}

// An ended or expired session or a deleted user yields no row. A banned user still yields one,
// with the flag set, so that judgeSession can report the ban as such.
static const char kSessionCheck[] =
    "select s.user_id::text, (u.banned_until is not null and u.banned_until > now()) "
    "from auth.sessions s join auth.users u on u.id = s.user_id "
    "where s.id = $1::text::uuid and (s.not_after is null or s.not_after > now()) and u.deleted_at is null";

static void judgeSession(const PgResult &r, const Caller &c)
{
    // The owner must equal the token's sub; a session of another user is reported like one that
    // does not exist.
    if (r.rows.isEmpty() || r.rows[0].size() < 2 || r.rows[0][0].value_or(QByteArray()) != c.userId.toUtf8())
        throw ApiError(403, "session_not_found", QStringLiteral("Session from session_id claim in JWT does not exist"));
    // A ban stops the account's live tokens too, not only new sign-ins.
    if (r.rows[0][1].value_or("f") == "t")
        throw ApiError(403, "user_banned", QStringLiteral("User is banned"));
}

static Caller callerFromClaims(const QJsonObject &claims)
{
    Caller c;
    c.role = claims.value(QStringLiteral("role")).toString();
    if (c.role != QLatin1String("anon") && c.role != QLatin1String("authenticated")
        && c.role != QLatin1String("service_role"))
        throw ApiError(
            401, "bad_jwt",
            QStringLiteral("invalid JWT: unable to parse or verify signature, token has invalid claims: unknown role"));
    c.claims = claims;
    c.userId = claims.value(QStringLiteral("sub")).toString();
    c.sessionId = claims.value(QStringLiteral("session_id")).toString();
    // A session id or subject that is not a UUID cannot name a session.
    if (!c.sessionId.isEmpty() && (QUuid::fromString(c.sessionId).isNull() || QUuid::fromString(c.userId).isNull()))
        throw ApiError(403, "session_not_found", QStringLiteral("Session from session_id claim in JWT does not exist"));
    c.sessionChecked = c.sessionId.isEmpty();
    return c;
}

QCoro::Task<Caller> ServerContext::verifyAccessToken(QByteArray token)
{
    Caller c = callerFromClaims(decodeJwt(token.trimmed()));
    if (!c.sessionChecked) {
        // An ended session stops its access tokens at once, not only its refresh token.
        judgeSession(co_await db->query(kSessionCheck, params(c.sessionId.toUtf8())), c);
        c.sessionChecked = true;
    }
    co_return c;
}

// Keys and token signature; the session lookup is left to `deferred` callers' transaction.
static Caller callerOf(const ServerContext &ctx, const HttpRequest &req)
{
    // The key is required even when a bearer token follows; the token then decides the role.
    const QByteArray apikey = ServerContext::apiKeyOf(req);
    if (apikey.isEmpty())
        throw ApiError(401, "no_api_key", QStringLiteral("No API key found in request"));
    const QString keyRole = ctx.roleOfKey(apikey);
    if (keyRole.isEmpty())
        throw ApiError(401, "invalid_api_key", QStringLiteral("Invalid API key"));
    const QByteArray auth = req.header("authorization");
    Caller c;
    if (auth.isEmpty()) {
        c.role = keyRole;
        c.claims = QJsonObject{{QStringLiteral("role"), keyRole}};
        return c;
    }
    if (auth.size() < 8 || auth.left(7).compare("bearer ", Qt::CaseInsensitive) != 0)
        throw ApiError(401, "no_authorization", QStringLiteral("This endpoint requires a valid Bearer token"));
    const QByteArray token = auth.mid(7).trimmed();
    // A bearer token that equals an API key gives the role of that key, and no JWT parsing takes
    // place.
    const QString tokenRole = ctx.roleOfKey(token);
    if (!tokenRole.isEmpty()) {
        c.role = tokenRole;
        c.claims = QJsonObject{{QStringLiteral("role"), tokenRole}};
        return c;
    }
    return callerFromClaims(ctx.decodeJwt(token));
}

QCoro::Task<Caller> ServerContext::resolveCaller(const HttpRequest &req)
{
    Caller c = callerOf(*this, req);
    if (!c.sessionChecked) {
        judgeSession(co_await db->query(kSessionCheck, params(c.sessionId.toUtf8())), c);
        c.sessionChecked = true;
    }
    co_return c;
}

QCoro::Task<Caller> ServerContext::resolveCallerDeferred(const HttpRequest &req) { co_return callerOf(*this, req); }

static bool validSetting(const QString &role)
{
    return role == QLatin1String("anon") || role == QLatin1String("authenticated")
           || role == QLatin1String("service_role");
}

static QList<PgStatement> openStatements(const Caller &caller, const HttpRequest *req)
{
    if (!validSetting(caller.role))
        throw ApiError(401, "bad_jwt", QStringLiteral("invalid JWT: unknown role"));
    QByteArray method = "POST", path = "/", headers = "{}";
    if (req) {
        method = req->method;
        path = req->path.toUtf8();
        QJsonObject h;
        for (auto it = req->headers.constBegin(); it != req->headers.constEnd(); ++it)
            h.insert(QString::fromLatin1(it.key()), QString::fromUtf8(it.value()));
        headers = QJsonDocument(h).toJson(QJsonDocument::Compact);
    }
    QList<PgStatement> statements;
    statements.append(PgStatement{"begin", {}});
    static const QByteArray settings =
        "set_config('request.jwt.claims', $2, true), set_config('request.method', $3, true), "
        "set_config('request.path', $4, true), set_config('request.headers', $5, true), "
        "set_config('search_path', 'public, extensions', true)";
    if (caller.sessionChecked) {
        statements.append(PgStatement{"select set_config('role', $1, true), " + settings,
                                      params(caller.role.toUtf8(), caller.claimsJson(), method, path, headers)});
    } else {
        // The session check rides along: an ended session or a banned account switches to a role
        // that does not exist, which fails this statement and skips everything after it.
        statements.append(
            PgStatement{"select set_config('role', case "
                        "when not exists (select 1 from auth.sessions s join auth.users u on u.id = s.user_id "
                        "  where s.id = $6::text::uuid and s.user_id = $7::text::uuid and (s.not_after is null or "
                        "s.not_after > now()) "
                        "  and u.deleted_at is null) then 'mw_session_ended' "
                        "when exists (select 1 from auth.users u where u.id = $7::text::uuid and u.banned_until > "
                        "now()) then 'mw_user_banned' "
                        "else $1 end, true), "
                            + settings,
                        params(caller.role.toUtf8(), caller.claimsJson(), method, path, headers,
                               caller.sessionId.toUtf8(), caller.userId.toUtf8())});
    }
    return statements;
}

static void rethrowSession(const PgError &e)
{
    // PostgreSQL names the missing role in its error, and that name tells the cause here. Both
    // names must match those in openStatements, and no role may exist under them.
    if (e.message.contains("mw_session_ended"))
        throw ApiError(403, "session_not_found", QStringLiteral("Session from session_id claim in JWT does not exist"));
    if (e.message.contains("mw_user_banned"))
        throw ApiError(403, "user_banned", QStringLiteral("User is banned"));
    throw e;
}

QCoro::Task<void> ServerContext::beginAs(PgConn &conn, const Caller &caller, const HttpRequest *req)
{
    // All in one round trip.
    try {
        co_await conn.pipeline(openStatements(caller, req));
    } catch (const PgError &e) {
        rethrowSession(e); // the transaction stays open and failed: the pool rolls it back
    }
}

// Runs the statements as the caller, opening and closing included, in one pipeline. With commit
// false the last statement is a rollback, so results can be read while the changes are dropped.
QCoro::Task<QList<PgResult>> ServerContext::runAs(PgConn &conn, const Caller &caller, const HttpRequest *req,
                                                  QList<PgStatement> statements, bool commit)
{
    QList<PgStatement> all = openStatements(caller, req);
    const qsizetype first = all.size();
    all.append(std::move(statements));
    all.append(PgStatement{commit ? QByteArray("commit") : QByteArray("rollback"), {}});
    QList<PgResult> results;
    try {
        results = co_await conn.pipeline(std::move(all));
    } catch (const PgError &e) {
        rethrowSession(e);
    }
    // Cuts off the opening and closing results: 2 opening statements, 3 given ones and the commit
    // make 6 results, and mid(2, 3) returns the three in between.
    co_return results.mid(first, results.size() - first - 1);
}

// ---- apikey gate ----------------------------------------------------------------------------

std::optional<HttpResponse> apiKeyGate(const ServerContext &c, const HttpRequest &req)
{
    const QString &p = req.path;
    // Paths the hosted gateway lets through without a key: health, the e-mail link, and object links meant to be shared.
    if (p == QLatin1String("/auth/v1/health") || (p == QLatin1String("/auth/v1/verify") && req.method == "GET")
        || p.startsWith(QLatin1String("/storage/v1/object/sign/"))
        || p.startsWith(QLatin1String("/storage/v1/object/public/"))
        || p.startsWith(QLatin1String("/storage/v1/render/image/public/"))
        || p.startsWith(QLatin1String("/storage/v1/render/image/sign/")))
        return std::nullopt;
    const QByteArray key = ServerContext::apiKeyOf(req);
    if (key.isEmpty())
        return HttpResponse::json(
            401, QJsonObject{
                     {QStringLiteral("message"), QStringLiteral("No API key found in request")},
                     {QStringLiteral("hint"), QStringLiteral("No `apikey` request header or url param was found.")}});
    if (c.roleOfKey(key).isEmpty())
        return HttpResponse::json(
            401, QJsonObject{{QStringLiteral("message"), QStringLiteral("Invalid API key")},
                             {QStringLiteral("hint"),
                              QStringLiteral("Double check your Supabase `anon` or `service_role` API key.")}});
    return std::nullopt;
}

} // namespace mws
