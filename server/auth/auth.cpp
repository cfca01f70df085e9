#include "auth/auth.h"

#include "auth/password.h"
#include "auth/ratelimit.h"
#include "auth/totp.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/db.h"
#include "core/http.h"
#include "mail/mail.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include <sodium.h>

Q_LOGGING_CATEGORY(lcAuth, "mws.auth")

namespace mws {

namespace {

// ---- errors ---------------------------------------------------------------------------------

struct AuthError : ApiError {
    QJsonObject extra;   // e.g. weak_password reasons
    AuthError(int status, QByteArray code, QString message, QJsonObject extra = {})
        : ApiError(status, std::move(code), std::move(message)), extra(std::move(extra))
    {
    }
};

[[noreturn]] void fail(int status, const char *code, const QString &message)
{
    throw AuthError(status, code, message);
}

bool newErrorShape(const HttpRequest &req)
{
    // auth-js sends X-Supabase-Api-Version: 2024-01-01; any date from then on selects the new shape.
    const QByteArray v = req.header("x-supabase-api-version").trimmed();
    return v.size() == 10 && v >= "2024-01-01";
}

HttpResponse errorResponse(const HttpRequest &req, int status, const QByteArray &code, const QString &message,
                           const QJsonObject &extra)
{
    QJsonObject body;
    const bool fresh = newErrorShape(req);
    if (fresh) {
        body.insert(QStringLiteral("code"), QString::fromLatin1(code));
        body.insert(QStringLiteral("message"), message);
    } else {
        body.insert(QStringLiteral("code"), status);
        body.insert(QStringLiteral("error_code"), QString::fromLatin1(code));
        body.insert(QStringLiteral("msg"), message);
        if (status >= 500)
            body.insert(QStringLiteral("error_id"), QString::fromLatin1(crypto::uuidV4()));
    }
    for (auto it = extra.begin(); it != extra.end(); ++it)
        body.insert(it.key(), it.value());
    HttpResponse r = HttpResponse::json(status, body);
    if (fresh)
        r.setHeader("X-Supabase-Api-Version", "2024-01-01");
    if (code != "weak_password")
        r.setHeader("x-sb-error-code", code);
    return r;
}

// ---- SQL fragments --------------------------------------------------------------------------

// RFC 3339 in UTC with trailing zeros of the fraction trimmed, as the hosted service writes times.
QByteArray ts(const char *col)
{
    return QByteArray("regexp_replace(to_char(") + col
           + " at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), '\\.?0+Z$', 'Z')";
}

QByteArray userSelect(const char *where)
{
    return "select json_build_object("
           "'id', u.id, 'aud', coalesce(u.aud, ''), 'role', coalesce(u.role, ''), 'email', coalesce(u.email, ''), "
           "'email_confirmed_at', " + ts("u.email_confirmed_at") + ", 'phone', coalesce(u.phone, ''), "
           "'confirmation_sent_at', " + ts("u.confirmation_sent_at") + ", 'confirmed_at', " + ts("u.confirmed_at") + ", "
           "'recovery_sent_at', " + ts("u.recovery_sent_at") + ", 'last_sign_in_at', " + ts("u.last_sign_in_at") + ", "
           "'app_metadata', coalesce(u.raw_app_meta_data, '{}'::jsonb), 'user_metadata', coalesce(u.raw_user_meta_data, '{}'::jsonb), "
           "'identities', (select coalesce(json_agg(json_build_object('identity_id', i.id, 'id', i.provider_id, 'user_id', i.user_id, "
           "  'identity_data', i.identity_data, 'provider', i.provider, 'last_sign_in_at', " + ts("i.last_sign_in_at") + ", "
           "  'created_at', " + ts("i.created_at") + ", 'updated_at', " + ts("i.updated_at") + ", 'email', i.email) order by i.created_at), '[]') "
           "  from auth.identities i where i.user_id = u.id), "
           "'factors', (select json_agg(json_build_object('id', f.id, 'created_at', " + ts("f.created_at") + ", 'updated_at', " + ts("f.updated_at") + ", "
           "  'status', f.status, 'friendly_name', coalesce(f.friendly_name, ''), 'factor_type', f.factor_type, 'phone', coalesce(f.phone, ''), "
           "  'last_challenged_at', " + ts("f.last_challenged_at") + ") order by f.created_at) from auth.mfa_factors f where f.user_id = u.id), "
           "'created_at', " + ts("u.created_at") + ", 'updated_at', " + ts("u.updated_at") + ", "
           "'banned_until', " + ts("u.banned_until") + ", 'is_anonymous', u.is_anonymous)::text as user_json, "
           "u.id::text as id, u.encrypted_password, (u.banned_until is not null and u.banned_until > now()) as banned, "
           "u.email_confirmed_at is not null as confirmed, coalesce(u.email, '') as email, "
           "exists (select 1 from auth.mfa_factors f where f.user_id = u.id and f.status = 'verified') as has_mfa, "
           "extract(epoch from now() - u.recovery_sent_at)::bigint as recovery_age, "
           "extract(epoch from now() - u.confirmation_sent_at)::bigint as confirmation_age "
           "from auth.users u where " + QByteArray(where);
}

struct UserRow {
    bool found = false;
    QJsonObject json;
    QString id, email;
    QByteArray passwordHash;
    bool banned = false, confirmed = false, hasMfa = false;
    std::optional<qint64> recoveryAge, confirmationAge;
};

UserRow toUser(const PgResult &r)
{
    UserRow u;
    if (r.rows.isEmpty())
        return u;
    u.found = true;
    u.json = QJsonDocument::fromJson(r.value(0, "user_json").value_or("{}")).object();
    static const char *const optional[] = {"email_confirmed_at", "confirmation_sent_at", "confirmed_at",
                                           "recovery_sent_at", "last_sign_in_at", "factors", "banned_until"};
    for (const char *k : optional)
        if (u.json.value(QLatin1String(k)).isNull())
            u.json.remove(QLatin1String(k));
    u.id = QString::fromUtf8(r.value(0, "id").value_or(""));
    u.email = QString::fromUtf8(r.value(0, "email").value_or(""));
    u.passwordHash = r.value(0, "encrypted_password").value_or("");
    u.banned = r.value(0, "banned").value_or("f") == "t";
    u.confirmed = r.value(0, "confirmed").value_or("f") == "t";
    u.hasMfa = r.value(0, "has_mfa").value_or("f") == "t";
    if (auto v = r.value(0, "recovery_age"))
        u.recoveryAge = v->toLongLong();
    if (auto v = r.value(0, "confirmation_age"))
        u.confirmationAge = v->toLongLong();
    return u;
}

template <class Conn>
QCoro::Task<UserRow> loadUserById(Conn &db, QString id)
{
    co_return toUser(co_await db.query(userSelect("u.id = $1::text::uuid"), params(id.toUtf8())));
}

template <class Conn>
QCoro::Task<UserRow> loadUserByEmail(Conn &db, QString email)
{
    co_return toUser(co_await db.query(userSelect("lower(u.email) = lower($1) and u.deleted_at is null"), params(email.toUtf8())));
}

QByteArray otpHash(const QString &email, const QByteArray &otp)
{
    return QCryptographicHash::hash(email.toLower().toUtf8() + otp, QCryptographicHash::Sha224).toHex();
}

// Refresh tokens are kept hashed: a database dump does not hand out live sessions.
QByteArray refreshHash(const QByteArray &token) { return crypto::sha256Hex("refresh:" + token); }

bool validEmail(const QString &e)
{
    static const QRegularExpression re(QStringLiteral("^[^\\s@\"<>(),;:\\\\\\[\\]]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)+$"));
    return e.size() <= 255 && re.match(e).hasMatch();
}

bool isUuid(const QString &s)
{
    static const QRegularExpression re(QStringLiteral("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    return re.match(s).hasMatch();
}

// g++ 12 mishandles temporaries of a conditional expression inside a co_await expression
// (destroys them twice): keep ?: out of co_await expressions, use this instead.
PgParam orNull(const QByteArray &v) { return v.isEmpty() ? PgParam() : PgParam(v); }

QByteArray jsonText(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// ---- the service ----------------------------------------------------------------------------

class AuthService {
public:
    explicit AuthService(ServerContext &c) : c_(c) {}

    QCoro::Task<HttpResponse> handle(HttpRequest req);

private:
    // settings
    bool emailConfirm() const { return c_.config.value(QStringLiteral("auth/email_confirm"), false).toBool(); }
    int jwtExpiry() const { return std::max(120, c_.config.value(QStringLiteral("auth/jwt_expiry"), 3600).toInt()); }
    int minPasswordLength() const { return std::max(6, c_.config.value(QStringLiteral("auth/password_min_length"), 8).toInt()); }
    int setting(const char *key, int def) const { return c_.config.value(QLatin1String(key), def).toInt(); }
    QString issuer() const { return c_.config.publicUrl() + QStringLiteral("/auth/v1"); }

    void limit(const QString &key, const char *setting, int def, int window)
    {
        if (!limiter_.hit(key, this->setting(setting, def), window))
            fail(429, "over_request_rate_limit", QStringLiteral("Request rate limit reached"));
    }

    QJsonObject body(const HttpRequest &req) const;
    void checkPassword(const QByteArray &pw) const;
    QCoro::Task<Caller> requireUser(const HttpRequest &req);

    QCoro::Task<HttpResponse> signup(HttpRequest req);
    QCoro::Task<HttpResponse> token(HttpRequest req);
    QCoro::Task<HttpResponse> passwordGrant(HttpRequest req, QJsonObject b);
    QCoro::Task<HttpResponse> refreshGrant(HttpRequest req, QJsonObject b);
    QCoro::Task<HttpResponse> pkceGrant(HttpRequest req, QJsonObject b);
    QCoro::Task<HttpResponse> logout(HttpRequest req);
    QCoro::Task<HttpResponse> recover(HttpRequest req);
    QCoro::Task<HttpResponse> verify(HttpRequest req);
    QCoro::Task<HttpResponse> verifyLink(HttpRequest req);
    QCoro::Task<HttpResponse> resend(HttpRequest req);
    QCoro::Task<HttpResponse> getUser(HttpRequest req);
    QCoro::Task<HttpResponse> putUser(HttpRequest req);
    QCoro::Task<HttpResponse> enroll(HttpRequest req);
    QCoro::Task<HttpResponse> challenge(HttpRequest req, QString factorId);
    QCoro::Task<HttpResponse> verifyFactor(HttpRequest req, QString factorId);
    QCoro::Task<HttpResponse> unenroll(HttpRequest req, QString factorId);

    // Creates a session with one authentication method and answers with a token response.
    QCoro::Task<QJsonObject> newSession(PgConn &conn, QString userId, QString method, const HttpRequest &req);
    // Issues a refresh token and an access token for an existing session (inside the caller's transaction).
    QCoro::Task<QJsonObject> tokenResponse(PgConn &conn, QString userId, QString sessionId, QByteArray refreshToken);
    QCoro::Task<QByteArray> insertRefreshToken(PgConn &conn, QString userId, QString sessionId, QByteArray parentHash);
    QCoro::Task<void> sendOtpMail(UserRow user, QByteArray otp, QString type, QString redirectTo, bool pkce);
    QCoro::Task<QString> createFlowState(PgConn &conn, QString userId, QJsonObject b, QString method);

    ServerContext &c_;
    RateLimiter limiter_;
    QHash<QString, int> otpFailures_;   // per e-mail and type: wrong codes against the current one
};

QJsonObject AuthService::body(const HttpRequest &req) const
{
    if (req.body.size() > 1024 * 1024)
        fail(413, "request_entity_too_large", QStringLiteral("Request body too large"));
    if (req.body.trimmed().isEmpty())
        return {};
    QJsonParseError err{};
    const QJsonDocument d = QJsonDocument::fromJson(req.body, &err);
    if (err.error != QJsonParseError::NoError)
        fail(400, "bad_json", QStringLiteral("Could not parse request body as JSON: ") + err.errorString());
    if (!d.isObject())
        fail(400, "bad_json", QStringLiteral("Could not parse request body as JSON: expected an object"));
    return d.object();
}

void AuthService::checkPassword(const QByteArray &pw) const
{
    const password::Strength s = password::check(pw, minPasswordLength(),
                                                 c_.config.value(QStringLiteral("auth/password_required_characters")).toString());
    if (s.tooLong)
        fail(400, "validation_failed", s.message);
    if (!s.ok)
        throw AuthError(422, "weak_password", s.message,
                        QJsonObject{{QStringLiteral("weak_password"),
                                     QJsonObject{{QStringLiteral("reasons"), QJsonArray::fromStringList(s.reasons)}}}});
}

QCoro::Task<Caller> AuthService::requireUser(const HttpRequest &req)
{
    const QByteArray auth = req.header("authorization");
    if (auth.size() < 8 || auth.left(7).compare("bearer ", Qt::CaseInsensitive) != 0)
        fail(401, "no_authorization", QStringLiteral("This endpoint requires a valid Bearer token"));
    Caller caller;
    try {
        caller = co_await c_.resolveCaller(req);
    } catch (const AuthError &) {
        throw;
    } catch (const ApiError &e) {
        if (e.code == "session_not_found" || e.code == "user_banned")
            fail(403, e.code.constData(), e.message);
        if (e.code == "no_api_key" || e.code == "invalid_api_key")
            fail(401, e.code.constData(), e.message);
        if (e.code == "no_authorization")
            fail(401, "no_authorization", e.message);
        fail(403, "bad_jwt", e.message);
    }
    if (caller.userId.isEmpty() || caller.role != QLatin1String("authenticated"))
        fail(403, "bad_jwt", QStringLiteral("invalid claim: missing sub claim"));
    co_return caller;
}

// ---- sessions and tokens --------------------------------------------------------------------

QCoro::Task<QByteArray> AuthService::insertRefreshToken(PgConn &conn, QString userId, QString sessionId, QByteArray parentHash)
{
    const QByteArray token = crypto::randomBase62(40);
    co_await conn.query("insert into auth.refresh_tokens (token, user_id, revoked, created_at, updated_at, parent, session_id) "
                        "values ($1, $2, false, now(), now(), $3, $4::text::uuid)",
                        params(refreshHash(token), userId.toUtf8(),
                               orNull(parentHash), sessionId.toUtf8()));
    co_return token;
}

QCoro::Task<QJsonObject> AuthService::tokenResponse(PgConn &conn, QString userId, QString sessionId, QByteArray refreshToken)
{
    const UserRow user = co_await loadUserById(conn, userId);
    const PgResult s = co_await conn.query(
        "select coalesce(s.aal, 'aal1'), coalesce((select json_agg(json_build_object('method', a.authentication_method, "
        "'timestamp', extract(epoch from a.updated_at)::bigint) order by a.updated_at desc) from auth.mfa_amr_claims a "
        "where a.session_id = s.id), '[]')::text from auth.sessions s where s.id = $1::text::uuid",
        params(sessionId.toUtf8()));
    if (s.rows.isEmpty() || !user.found)
        fail(400, "session_not_found", QStringLiteral("Invalid Refresh Token: No Valid Session Found"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 exp = now + jwtExpiry();
    QJsonObject claims{
        {QStringLiteral("iss"), issuer()},
        {QStringLiteral("sub"), userId},
        {QStringLiteral("aud"), QStringLiteral("authenticated")},
        {QStringLiteral("exp"), double(exp)},
        {QStringLiteral("iat"), double(now)},
        {QStringLiteral("email"), user.email},
        {QStringLiteral("phone"), user.json.value(QStringLiteral("phone")).toString()},
        {QStringLiteral("app_metadata"), user.json.value(QStringLiteral("app_metadata"))},
        {QStringLiteral("user_metadata"), user.json.value(QStringLiteral("user_metadata"))},
        {QStringLiteral("role"), QStringLiteral("authenticated")},
        {QStringLiteral("aal"), QString::fromUtf8(s.rows[0][0].value_or("aal1"))},
        {QStringLiteral("amr"), QJsonDocument::fromJson(s.rows[0][1].value_or("[]")).array()},
        {QStringLiteral("session_id"), sessionId},
        {QStringLiteral("is_anonymous"), user.json.value(QStringLiteral("is_anonymous")).toBool()},
    };
    co_return QJsonObject{
        {QStringLiteral("access_token"), QString::fromLatin1(c_.signJwt(claims))},
        {QStringLiteral("token_type"), QStringLiteral("bearer")},
        {QStringLiteral("expires_in"), jwtExpiry()},
        {QStringLiteral("expires_at"), double(exp)},
        {QStringLiteral("refresh_token"), QString::fromLatin1(refreshToken)},
        {QStringLiteral("user"), user.json},
    };
}

QCoro::Task<QJsonObject> AuthService::newSession(PgConn &conn, QString userId, QString method, const HttpRequest &req)
{
    const QByteArray sessionId = crypto::uuidV4();
    const QByteArray ua = req.header("user-agent").left(512);
    const QByteArray ip = req.peer.isNull() ? QByteArray() : req.peer.toString().toUtf8();
    co_await conn.query("insert into auth.sessions (id, user_id, created_at, updated_at, aal, user_agent, ip) "
                        "values ($1::text::uuid, $2::text::uuid, now(), now(), 'aal1', $3, $4::text::inet)",
                        params(sessionId, userId.toUtf8(), orNull(ua), orNull(ip)));
    co_await conn.query("insert into auth.mfa_amr_claims (session_id, created_at, updated_at, authentication_method, id) "
                        "values ($1::text::uuid, now(), now(), $2, gen_random_uuid())",
                        params(sessionId, method.toUtf8()));
    co_await conn.query("update auth.users set last_sign_in_at = now(), updated_at = now() where id = $1::text::uuid",
                        params(userId.toUtf8()));
    co_await conn.query("update auth.identities set last_sign_in_at = now() where user_id = $1::text::uuid",
                        params(userId.toUtf8()));
    const QByteArray refresh = co_await insertRefreshToken(conn, userId, QString::fromLatin1(sessionId), {});
    co_return co_await tokenResponse(conn, userId, QString::fromLatin1(sessionId), refresh);
}

QCoro::Task<QString> AuthService::createFlowState(PgConn &conn, QString userId, QJsonObject b, QString method)
{
    const QString challengeText = b.value(QStringLiteral("code_challenge")).toString();
    if (challengeText.isEmpty())
        co_return QString();
    QString m = b.value(QStringLiteral("code_challenge_method")).toString().toLower();
    if (m != QLatin1String("s256") && m != QLatin1String("plain"))
        fail(400, "validation_failed", QStringLiteral("Code challenge method must be either s256 or plain"));
    const QByteArray code = crypto::uuidV4();
    co_await conn.query("insert into auth.flow_state (id, user_id, auth_code, code_challenge_method, code_challenge, provider_type, "
                        "created_at, updated_at, authentication_method) values (gen_random_uuid(), $1::text::uuid, $2, $3, $4, 'email', now(), now(), $5)",
                        params(userId.toUtf8(), crypto::sha256Hex(code), m.toUtf8(), challengeText.toUtf8(), method.toUtf8()));
    co_return QString::fromLatin1(code);
}

QCoro::Task<void> AuthService::sendOtpMail(UserRow user, QByteArray otp, QString type, QString redirectTo, bool pkce)
{
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("token"), QString::fromLatin1((pkce ? "pkce_" : "") + otpHash(user.email, otp)));
    q.addQueryItem(QStringLiteral("type"), type);
    if (!redirectTo.isEmpty())
        q.addQueryItem(QStringLiteral("redirect_to"), redirectTo);
    const QString link = c_.config.publicUrl() + QStringLiteral("/auth/v1/verify?") + q.toString(QUrl::FullyEncoded);
    Mail m;
    m.to = user.email;
    if (type == QLatin1String("recovery")) {
        m.subject = QStringLiteral("Redefinição de senha do Murmelwick");
        m.text = QStringLiteral("Olá,\n\nRecebemos um pedido para redefinir a senha da sua conta no Murmelwick.\n\n"
                                "Seu código de recuperação: %1\n\nDigite esse código no programa. Ele vale por uma hora e só pode ser usado uma vez.\n"
                                "Ou abra este link: %2\n\nSe você não pediu isso, ignore este e-mail; sua senha continua a mesma.\n")
                     .arg(QString::fromLatin1(otp), link);
    } else {
        m.subject = QStringLiteral("Confirme seu e-mail no Murmelwick");
        m.text = QStringLiteral("Olá,\n\nConfirme o endereço de e-mail da sua conta no Murmelwick.\n\n"
                                "Seu código de confirmação: %1\n\nOu abra este link: %2\n\nSe você não criou esta conta, ignore este e-mail.\n")
                     .arg(QString::fromLatin1(otp), link);
    }
    co_await sendMail(c_, m);
}

// ---- routes ---------------------------------------------------------------------------------

QCoro::Task<HttpResponse> AuthService::handle(HttpRequest req)
{
    QString sub = req.path.mid(int(qstrlen("/auth/v1")));
    if (sub.size() > 1 && sub.endsWith(QLatin1Char('/')))
        sub.chop(1);
    const QByteArray &m = req.method;
    try {
        if (sub == QLatin1String("/health") && (m == "GET" || m == "HEAD"))
            co_return HttpResponse::json(200, QJsonObject{{QStringLiteral("version"), QStringLiteral("v2.170.0")},
                                                          {QStringLiteral("name"), QStringLiteral("GoTrue")},
                                                          {QStringLiteral("description"), QStringLiteral("GoTrue is a user registration and authentication API")}});
        if (sub == QLatin1String("/settings") && m == "GET")
            co_return HttpResponse::json(200, QJsonObject{
                {QStringLiteral("external"), QJsonObject{{QStringLiteral("email"), true}, {QStringLiteral("phone"), false},
                                                         {QStringLiteral("anonymous_users"), false}}},
                {QStringLiteral("disable_signup"), false},
                {QStringLiteral("mailer_autoconfirm"), !emailConfirm()},
                {QStringLiteral("phone_autoconfirm"), false},
                {QStringLiteral("sms_provider"), QString()},
                {QStringLiteral("saml_enabled"), false}});
        if (sub == QLatin1String("/.well-known/jwks.json") && m == "GET")
            // Tokens are signed with a shared secret: no public keys to publish (clients fall back to GET /user).
            co_return HttpResponse::json(200, QJsonObject{{QStringLiteral("keys"), QJsonArray()}});
        if (m == "POST" && sub == QLatin1String("/signup")) co_return co_await signup(req);
        if (m == "POST" && sub == QLatin1String("/token")) co_return co_await token(req);
        if (m == "POST" && sub == QLatin1String("/logout")) co_return co_await logout(req);
        if (m == "POST" && sub == QLatin1String("/recover")) co_return co_await recover(req);
        if (m == "POST" && sub == QLatin1String("/verify")) co_return co_await verify(req);
        if (m == "GET" && sub == QLatin1String("/verify")) co_return co_await verifyLink(req);
        if (m == "POST" && sub == QLatin1String("/resend")) co_return co_await resend(req);
        if (m == "GET" && sub == QLatin1String("/user")) co_return co_await getUser(req);
        if (m == "PUT" && sub == QLatin1String("/user")) co_return co_await putUser(req);
        if (sub == QLatin1String("/factors") && m == "POST") co_return co_await enroll(req);
        if (sub.startsWith(QLatin1String("/factors/"))) {
            const QStringList parts = sub.mid(9).split(QLatin1Char('/'));
            const QString id = parts.value(0);
            if (!isUuid(id))
                fail(404, "validation_failed", QStringLiteral("factor_id must be an UUID"));
            if (parts.size() == 1 && m == "DELETE") co_return co_await unenroll(req, id);
            if (parts.size() == 2 && m == "POST" && parts[1] == QLatin1String("challenge")) co_return co_await challenge(req, id);
            if (parts.size() == 2 && m == "POST" && parts[1] == QLatin1String("verify")) co_return co_await verifyFactor(req, id);
        }
        fail(404, "not_found", QStringLiteral("Not Found"));
    } catch (const AuthError &e) {
        co_return errorResponse(req, e.status, e.code, e.message, e.extra);
    } catch (const ApiError &e) {
        co_return errorResponse(req, e.status, e.code, e.message, {});
    } catch (const PgUnavailable &) {
        co_return errorResponse(req, 503, "unexpected_failure", QStringLiteral("Database is unavailable, try again shortly"), {});
    } catch (const PgError &e) {
        qCWarning(lcAuth) << "database error" << e.sqlstate << e.message;
        co_return errorResponse(req, 500, "unexpected_failure",
                                QStringLiteral("Unexpected failure, please check server logs for more information"), {});
    } catch (const std::exception &e) {
        qCWarning(lcAuth) << "error" << e.what();
        co_return errorResponse(req, 500, "unexpected_failure",
                                QStringLiteral("Unexpected failure, please check server logs for more information"), {});
    }
}

// ---- sign-up --------------------------------------------------------------------------------

QCoro::Task<HttpResponse> AuthService::signup(HttpRequest req)
{
    const QJsonObject b = body(req);
    const QString email = b.value(QStringLiteral("email")).toString().trimmed().toLower();
    const QString phone = b.value(QStringLiteral("phone")).toString().trimmed();
    const QByteArray pw = b.value(QStringLiteral("password")).toString().toUtf8();
    if (email.isEmpty() && phone.isEmpty())
        fail(422, "anonymous_provider_disabled", QStringLiteral("Anonymous sign-ins are disabled"));
    limit(QStringLiteral("signup-ip:") + req.peer.toString(), "auth/rate_limit_signup", 1000, 3600);
    if (pw.isEmpty())
        fail(400, "validation_failed", QStringLiteral("Signup requires a valid password"));
    checkPassword(pw);
    if (email.isEmpty())
        fail(400, "phone_provider_disabled", QStringLiteral("Phone signups are disabled"));
    if (!validEmail(email))
        fail(400, "validation_failed", QStringLiteral("Unable to validate email address: invalid format"));
    QJsonObject data = b.value(QStringLiteral("data")).toObject();
    const bool confirm = emailConfirm();

    const UserRow existing = co_await loadUserByEmail(*c_.db, email);
    if (existing.found) {
        if (!confirm)
            fail(422, "user_already_exists", QStringLiteral("User already registered"));
        if (existing.confirmed) {
            // Same answer shape as a new account, so the address does not leak.
            const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
            co_return HttpResponse::json(200, QJsonObject{
                {QStringLiteral("id"), QString::fromLatin1(crypto::uuidV4())}, {QStringLiteral("aud"), QStringLiteral("authenticated")},
                {QStringLiteral("role"), QStringLiteral("authenticated")}, {QStringLiteral("email"), email},
                {QStringLiteral("phone"), QString()}, {QStringLiteral("confirmation_sent_at"), now},
                {QStringLiteral("app_metadata"), QJsonObject{{QStringLiteral("provider"), QStringLiteral("email")},
                                                             {QStringLiteral("providers"), QJsonArray{QStringLiteral("email")}}}},
                {QStringLiteral("user_metadata"), data}, {QStringLiteral("identities"), QJsonArray()},
                {QStringLiteral("created_at"), now}, {QStringLiteral("updated_at"), now}, {QStringLiteral("is_anonymous"), false}});
        }
        // Unconfirmed: send the confirmation again, within the per-address frequency.
        const int freq = setting("auth/email_frequency", 60);
        if (existing.confirmationAge && *existing.confirmationAge < freq)
            fail(429, "over_email_send_rate_limit",
                 QStringLiteral("For security purposes, you can only request this after %1 seconds.").arg(freq - *existing.confirmationAge));
        const QByteArray otp = crypto::randomDigits(6);
        std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
        co_await conn->query("begin");
        co_await conn->query("update auth.users set confirmation_token = $2, confirmation_sent_at = now() where id = $1::text::uuid",
                             params(existing.id.toUtf8(), otpHash(email, otp)));
        co_await conn->query("insert into auth.one_time_tokens (id, user_id, token_type, token_hash, relates_to) "
                             "values (gen_random_uuid(), $1::text::uuid, 'confirmation_token', $2, $3) on conflict (user_id, token_type) "
                             "do update set token_hash = excluded.token_hash, created_at = now(), updated_at = now()",
                             params(existing.id.toUtf8(), otpHash(email, otp), email.toUtf8()));
        const QString code = co_await createFlowState(*conn, existing.id, b, QStringLiteral("email/signup"));
        co_await conn->query("commit");
        otpFailures_.remove(email + QStringLiteral("|confirmation"));
        co_await sendOtpMail(existing, otp, QStringLiteral("signup"), req.queryValue(QStringLiteral("redirect_to")), !code.isEmpty());
        const UserRow fresh = co_await loadUserById(*c_.db, existing.id);
        co_return HttpResponse::json(200, fresh.json);
    }

    const QByteArray hash = co_await password::hash(pw, ulong(setting("auth/argon2_opslimit", int(crypto_pwhash_OPSLIMIT_INTERACTIVE))),
                                                    size_t(setting("auth/argon2_memlimit_kib", int(crypto_pwhash_MEMLIMIT_INTERACTIVE / 1024))) * 1024);
    const QByteArray userId = crypto::uuidV4();
    QJsonObject identityData{{QStringLiteral("sub"), QString::fromLatin1(userId)}, {QStringLiteral("email"), email},
                             {QStringLiteral("email_verified"), !confirm}, {QStringLiteral("phone_verified"), false}};
    QJsonObject meta = data;
    for (auto it = identityData.begin(); it != identityData.end(); ++it)
        if (!meta.contains(it.key()))
            meta.insert(it.key(), it.value());
    const QJsonObject appMeta{{QStringLiteral("provider"), QStringLiteral("email")},
                              {QStringLiteral("providers"), QJsonArray{QStringLiteral("email")}}};
    const QByteArray otp = confirm ? crypto::randomDigits(6) : QByteArray();

    const QByteArray autoconfirmed = confirm ? "false" : "true";
    const QByteArray confirmationHash = confirm ? otpHash(email, otp) : QByteArray("");
    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    co_await conn->query("begin");
    try {
        co_await conn->query(
            "insert into auth.users (instance_id, id, aud, role, email, encrypted_password, email_confirmed_at, confirmation_token, "
            "confirmation_sent_at, raw_app_meta_data, raw_user_meta_data, created_at, updated_at, is_anonymous) values "
            "('00000000-0000-0000-0000-000000000000', $1::text::uuid, 'authenticated', 'authenticated', $2, $3, "
            "case when $4 then now() end, $5, case when $4 then null else now() end, $6::jsonb, $7::jsonb, now(), now(), false)",
            params(userId, email.toUtf8(), hash, autoconfirmed, confirmationHash, jsonText(appMeta), jsonText(meta)));
    } catch (const PgError &e) {
        // The pool rolls back a connection handed back inside a transaction.
        if (e.sqlstate == "23505")
            fail(422, "user_already_exists", QStringLiteral("User already registered"));
        // What the hosted service answers when a trigger on the new user fails.
        qCInfo(lcAuth) << "sign-up refused by the database:" << e.sqlstate << e.message;
        fail(500, "unexpected_failure", QStringLiteral("Database error saving new user"));
    }
    co_await conn->query("insert into auth.identities (provider_id, user_id, identity_data, provider, last_sign_in_at, created_at, updated_at) "
                         "values ($1, $1::text::uuid, $2::jsonb, 'email', now(), now(), now())",
                         params(userId, jsonText(identityData)));
    if (confirm) {
        co_await conn->query("insert into auth.one_time_tokens (id, user_id, token_type, token_hash, relates_to) "
                             "values (gen_random_uuid(), $1::text::uuid, 'confirmation_token', $2, $3)",
                             params(userId, otpHash(email, otp), email.toUtf8()));
        const QString code = co_await createFlowState(*conn, QString::fromLatin1(userId), b, QStringLiteral("email/signup"));
        co_await conn->query("commit");
        const UserRow user = co_await loadUserById(*c_.db, QString::fromLatin1(userId));
        co_await sendOtpMail(user, otp, QStringLiteral("signup"), req.queryValue(QStringLiteral("redirect_to")), !code.isEmpty());
        co_return HttpResponse::json(200, user.json);
    }
    const QJsonObject session = co_await newSession(*conn, QString::fromLatin1(userId), QStringLiteral("password"), req);
    co_await conn->query("commit");
    co_return HttpResponse::json(200, session);
}

// ---- token grants ---------------------------------------------------------------------------

QCoro::Task<HttpResponse> AuthService::token(HttpRequest req)
{
    const QString grant = req.queryValue(QStringLiteral("grant_type"));
    const QJsonObject b = body(req);
    if (grant == QLatin1String("password"))
        co_return co_await passwordGrant(std::move(req), b);
    if (grant == QLatin1String("refresh_token"))
        co_return co_await refreshGrant(std::move(req), b);
    if (grant == QLatin1String("pkce"))
        co_return co_await pkceGrant(std::move(req), b);
    fail(400, "invalid_credentials", QStringLiteral("unsupported_grant_type"));
}

QCoro::Task<HttpResponse> AuthService::passwordGrant(HttpRequest req, QJsonObject b)
{
    const QString email = b.value(QStringLiteral("email")).toString().trimmed().toLower();
    const QString phone = b.value(QStringLiteral("phone")).toString().trimmed();
    const QByteArray pw = b.value(QStringLiteral("password")).toString().toUtf8();
    if (!email.isEmpty() && !phone.isEmpty())
        fail(400, "validation_failed", QStringLiteral("Only an email address or phone number should be provided on login."));
    limit(QStringLiteral("signin-ip:") + req.peer.toString(), "auth/rate_limit_sign_in", 1800, 300);
    // Guessing one account's password from many addresses is limited too (failed attempts only).
    const QString failKey = QStringLiteral("signin-fail:") + email;
    const int maxFails = setting("auth/rate_limit_failed_sign_in", 10);
    if (limiter_.count(failKey, 300) >= maxFails)
        fail(429, "over_request_rate_limit", QStringLiteral("Request rate limit reached"));
    if (email.isEmpty() || pw.isEmpty()) {
        fail(400, "invalid_credentials", QStringLiteral("Invalid login credentials"));
    }
    const UserRow user = co_await loadUserByEmail(*c_.db, email);
    bool ok = false;
    if (user.found && !user.passwordHash.isEmpty())
        ok = co_await password::verify(pw, user.passwordHash);
    else
        co_await password::dummyVerify(pw);
    if (!ok) {
        limiter_.hit(failKey, 1 << 30, 300);
        fail(400, "invalid_credentials", QStringLiteral("Invalid login credentials"));
    }
    limiter_.clear(failKey);
    if (user.banned)
        fail(400, "user_banned", QStringLiteral("User is banned"));
    if (!user.confirmed)
        fail(400, "email_not_confirmed", QStringLiteral("Email not confirmed"));
    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    co_await conn->query("begin");
    QJsonObject session = co_await newSession(*conn, user.id, QStringLiteral("password"), req);
    co_await conn->query("commit");
    const password::Strength s = password::check(pw, minPasswordLength(),
                                                 c_.config.value(QStringLiteral("auth/password_required_characters")).toString());
    if (!s.ok && !s.tooLong)
        session.insert(QStringLiteral("weak_password"), QJsonObject{{QStringLiteral("message"), s.message},
                                                                    {QStringLiteral("reasons"), QJsonArray::fromStringList(s.reasons)}});
    co_return HttpResponse::json(200, session);
}

QCoro::Task<HttpResponse> AuthService::refreshGrant(HttpRequest req, QJsonObject b)
{
    const QByteArray token = b.value(QStringLiteral("refresh_token")).toString().toUtf8();
    if (token.isEmpty() || token.size() > 255)
        fail(400, "validation_failed", QStringLiteral("Refresh token is not valid"));
    limit(QStringLiteral("refresh-ip:") + req.peer.toString(), "auth/rate_limit_token_refresh", 1800, 300);
    const QByteArray hash = refreshHash(token);
    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    co_await conn->query("begin");
    // The session row is locked before its tokens, in the order sign-out takes them (deleting the
    // session cascades to its tokens): the other way round the two deadlock.
    co_await conn->query("select 1 from auth.sessions s where s.id = (select rt.session_id from auth.refresh_tokens rt "
                         "where rt.token = $1) for update of s",
                         params(hash));
    const PgResult r = co_await conn->query(
        "select rt.id, rt.revoked, rt.session_id::text, rt.user_id, extract(epoch from now() - rt.updated_at)::float8, "
        "(s.id is not null), (u.banned_until is not null and u.banned_until > now()), "
        "(s.not_after is not null and s.not_after <= now()) "
        "from auth.refresh_tokens rt left join auth.sessions s on s.id = rt.session_id "
        "left join auth.users u on u.id::text = rt.user_id where rt.token = $1 for update of rt",
        params(hash));
    if (r.rows.isEmpty()) {
        co_await conn->query("rollback");
        fail(400, "refresh_token_not_found", QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
    }
    const auto &row = r.rows[0];
    const QByteArray rowId = row[0].value_or("");
    const bool revoked = row[1].value_or("f") == "t";
    const QString sessionId = QString::fromUtf8(row[2].value_or(""));
    const QString userId = QString::fromUtf8(row[3].value_or(""));
    const double age = row[4].value_or("0").toDouble();
    if (sessionId.isEmpty() || row[5].value_or("f") != "t") {
        co_await conn->query("rollback");
        fail(400, "session_not_found", QStringLiteral("Invalid Refresh Token: No Valid Session Found"));
    }
    if (row[6].value_or("f") == "t") {
        co_await conn->query("rollback");
        fail(400, "user_banned", QStringLiteral("User is banned"));
    }
    if (row[7].value_or("f") == "t") {
        co_await conn->query("rollback");
        fail(400, "session_expired", QStringLiteral("Invalid Refresh Token: Session Expired"));
    }
    if (revoked) {
        if (age > 1e9) {
            // Superseded when the session passed its second factor.
            co_await conn->query("rollback");
            fail(400, "refresh_token_already_used", QStringLiteral("Invalid Refresh Token: Already Used"));
        }
        // Two refreshes racing with one token (two windows, a retried request) get a sibling token;
        // a replay after the grace period means the token leaked: end the whole session.
        if (age > setting("auth/refresh_reuse_interval", 10)) {
            co_await conn->query("delete from auth.sessions where id = $1::text::uuid", params(sessionId.toUtf8()));
            co_await conn->query("commit");
            qCInfo(lcAuth) << "refresh token reuse detected; session ended";
            fail(400, "refresh_token_already_used", QStringLiteral("Invalid Refresh Token: Already Used"));
        }
    } else {
        co_await conn->query("update auth.refresh_tokens set revoked = true, updated_at = now() where id = $1::bigint", params(rowId));
    }
    co_await conn->query("update auth.sessions set refreshed_at = now() at time zone 'UTC', updated_at = now() where id = $1::text::uuid",
                         params(sessionId.toUtf8()));
    const QByteArray fresh = co_await insertRefreshToken(*conn, userId, sessionId, hash);
    const QJsonObject resp = co_await tokenResponse(*conn, userId, sessionId, fresh);
    co_await conn->query("commit");
    co_return HttpResponse::json(200, resp);
}

QCoro::Task<HttpResponse> AuthService::pkceGrant(HttpRequest req, QJsonObject b)
{
    const QByteArray code = b.value(QStringLiteral("auth_code")).toString().toUtf8();
    const QByteArray verifier = b.value(QStringLiteral("code_verifier")).toString().toUtf8();
    if (code.isEmpty() || verifier.isEmpty())
        fail(400, "validation_failed", QStringLiteral("invalid request: both auth code and code verifier should be non-empty"));
    limit(QStringLiteral("pkce-ip:") + req.peer.toString(), "auth/rate_limit_verify", 300, 300);
    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    co_await conn->query("begin");
    const PgResult r = co_await conn->query(
        "select id::text, user_id::text, code_challenge_method, code_challenge, authentication_method, "
        "created_at < now() - interval '5 minutes' from auth.flow_state where auth_code = $1 for update",
        params(crypto::sha256Hex(code)));
    if (r.rows.isEmpty() || !r.rows[0][1]) {
        co_await conn->query("rollback");
        fail(404, "flow_state_not_found", QStringLiteral("invalid flow state, no valid flow state found"));
    }
    const auto &row = r.rows[0];
    if (row[5].value_or("f") == "t") {
        co_await conn->query("delete from auth.flow_state where id = $1::text::uuid", params(*row[0]));
        co_await conn->query("commit");
        fail(422, "flow_state_expired", QStringLiteral("invalid flow state, flow state has expired"));
    }
    const QByteArray method = row[2].value_or("");
    const QByteArray expected = row[3].value_or("");
    const QByteArray actual = method == "s256"
                                  ? crypto::base64Url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256))
                                  : verifier;
    if (!crypto::constantTimeEqual(actual, expected)) {
        co_await conn->query("rollback");
        fail(400, "bad_code_verifier", QStringLiteral("code challenge does not match previously saved code verifier"));
    }
    co_await conn->query("delete from auth.flow_state where id = $1::text::uuid", params(*row[0]));
    QString amr = QString::fromUtf8(row[4].value_or("otp"));
    const QJsonObject session = co_await newSession(*conn, QString::fromUtf8(*row[1]), amr, req);
    co_await conn->query("commit");
    co_return HttpResponse::json(200, session);
}

// ---- sign-out -------------------------------------------------------------------------------

QCoro::Task<HttpResponse> AuthService::logout(HttpRequest req)
{
    QString scope = req.queryValue(QStringLiteral("scope"));
    if (scope.isEmpty())
        scope = QStringLiteral("global");
    if (scope != QLatin1String("global") && scope != QLatin1String("local") && scope != QLatin1String("others"))
        fail(400, "validation_failed", QStringLiteral("Unsupported logout scope \"%1\"").arg(scope));
    const Caller caller = co_await requireUser(req);
    // Several sessions are locked in one order, so that two sign-outs of one user never deadlock.
    if (scope == QLatin1String("global"))
        co_await c_.db->query("delete from auth.sessions where id in (select id from auth.sessions "
                              "where user_id = $1::text::uuid order by id for update)",
                              params(caller.userId.toUtf8()));
    else if (scope == QLatin1String("local"))
        co_await c_.db->query("delete from auth.sessions where id = $1::text::uuid", params(caller.sessionId.toUtf8()));
    else
        co_await c_.db->query("delete from auth.sessions where id in (select id from auth.sessions "
                              "where user_id = $1::text::uuid and id <> $2::text::uuid order by id for update)",
                              params(caller.userId.toUtf8(), caller.sessionId.toUtf8()));
    co_return HttpResponse::empty(204);
}

// ---- recovery and one-time codes ------------------------------------------------------------

QCoro::Task<HttpResponse> AuthService::recover(HttpRequest req)
{
    const QJsonObject b = body(req);
    const QString email = b.value(QStringLiteral("email")).toString().trimmed().toLower();
    if (email.isEmpty())
        fail(400, "validation_failed", QStringLiteral("Password recovery requires an email"));
    if (!validEmail(email))
        fail(400, "validation_failed", QStringLiteral("Unable to validate email address: invalid format"));
    limit(QStringLiteral("recover-ip:") + req.peer.toString(), "auth/rate_limit_recover", 60, 3600);
    const UserRow user = co_await loadUserByEmail(*c_.db, email);
    if (!user.found)
        co_return HttpResponse::json(200, QJsonObject());   // never tells whether the address has an account
    const int freq = setting("auth/email_frequency", 60);
    if (user.recoveryAge && *user.recoveryAge < freq)
        fail(429, "over_email_send_rate_limit",
             QStringLiteral("For security purposes, you can only request this after %1 seconds.").arg(freq - *user.recoveryAge));
    const QByteArray otp = crypto::randomDigits(6);
    const QByteArray hash = otpHash(user.email, otp);
    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    co_await conn->query("begin");
    co_await conn->query("update auth.users set recovery_token = $2, recovery_sent_at = now() where id = $1::text::uuid",
                         params(user.id.toUtf8(), hash));
    co_await conn->query("insert into auth.one_time_tokens (id, user_id, token_type, token_hash, relates_to) "
                         "values (gen_random_uuid(), $1::text::uuid, 'recovery_token', $2, $3) on conflict (user_id, token_type) "
                         "do update set token_hash = excluded.token_hash, created_at = now(), updated_at = now()",
                         params(user.id.toUtf8(), hash, user.email.toUtf8()));
    const QString code = co_await createFlowState(*conn, user.id, b, QStringLiteral("recovery"));
    co_await conn->query("commit");
    otpFailures_.remove(user.email + QStringLiteral("|recovery_token"));
    try {
        co_await sendOtpMail(user, otp, QStringLiteral("recovery"), req.queryValue(QStringLiteral("redirect_to")), !code.isEmpty());
    } catch (const std::exception &) {
        fail(500, "unexpected_failure", QStringLiteral("Error sending recovery email"));
    }
    co_return HttpResponse::json(200, QJsonObject());
}

QCoro::Task<HttpResponse> AuthService::resend(HttpRequest req)
{
    const QJsonObject b = body(req);
    const QString type = b.value(QStringLiteral("type")).toString();
    const QString email = b.value(QStringLiteral("email")).toString().trimmed().toLower();
    if (type != QLatin1String("signup"))
        fail(400, "validation_failed", QStringLiteral("Missing one of these types: signup, email_change, sms, phone_change"));
    if (!validEmail(email))
        fail(400, "validation_failed", QStringLiteral("Unable to validate email address: invalid format"));
    limit(QStringLiteral("recover-ip:") + req.peer.toString(), "auth/rate_limit_recover", 60, 3600);
    const UserRow user = co_await loadUserByEmail(*c_.db, email);
    if (!user.found || user.confirmed)
        co_return HttpResponse::json(200, QJsonObject{{QStringLiteral("message_id"), QJsonValue::Null}});
    const int freq = setting("auth/email_frequency", 60);
    if (user.confirmationAge && *user.confirmationAge < freq)
        fail(429, "over_email_send_rate_limit",
             QStringLiteral("For security purposes, you can only request this after %1 seconds.").arg(freq - *user.confirmationAge));
    const QByteArray otp = crypto::randomDigits(6);
    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    co_await conn->query("begin");
    co_await conn->query("update auth.users set confirmation_token = $2, confirmation_sent_at = now() where id = $1::text::uuid",
                         params(user.id.toUtf8(), otpHash(email, otp)));
    co_await conn->query("insert into auth.one_time_tokens (id, user_id, token_type, token_hash, relates_to) "
                         "values (gen_random_uuid(), $1::text::uuid, 'confirmation_token', $2, $3) on conflict (user_id, token_type) "
                         "do update set token_hash = excluded.token_hash, created_at = now(), updated_at = now()",
                         params(user.id.toUtf8(), otpHash(email, otp), email.toUtf8()));
    co_await conn->query("commit");
    otpFailures_.remove(email + QStringLiteral("|confirmation_token"));
    co_await sendOtpMail(user, otp, QStringLiteral("signup"), QString(), false);
    co_return HttpResponse::json(200, QJsonObject{{QStringLiteral("message_id"), QJsonValue::Null}});
}

QCoro::Task<HttpResponse> AuthService::verify(HttpRequest req)
{
    const QJsonObject b = body(req);
    const QString type = b.value(QStringLiteral("type")).toString();
    const QString email = b.value(QStringLiteral("email")).toString().trimmed().toLower();
    const QByteArray otp = b.value(QStringLiteral("token")).toString().trimmed().toUtf8();
    QByteArray tokenHash = b.value(QStringLiteral("token_hash")).toString().trimmed().toUtf8();
    if (type.isEmpty())
        fail(400, "validation_failed", QStringLiteral("Verify requires a verification type"));
    if (otp.isEmpty() == tokenHash.isEmpty())
        fail(400, "validation_failed", QStringLiteral("Verify requires either a token or a token hash"));
    QByteArray tokenType;
    if (type == QLatin1String("recovery") || type == QLatin1String("magiclink"))
        tokenType = "recovery_token";
    else if (type == QLatin1String("signup") || type == QLatin1String("email") || type == QLatin1String("invite"))
        tokenType = "confirmation_token";
    else
        fail(400, "validation_failed", QStringLiteral("Unsupported verification type"));
    limit(QStringLiteral("verify-ip:") + req.peer.toString(), "auth/rate_limit_verify", 300, 300);
    const auto expired = [] { fail(403, "otp_expired", QStringLiteral("Token has expired or is invalid")); };

    if (!otp.isEmpty()) {
        if (!validEmail(email))
            fail(422, "validation_failed", QStringLiteral("Invalid email format"));
        tokenHash = otpHash(email, otp);
    } else if (tokenHash.startsWith("pkce_")) {
        tokenHash = tokenHash.mid(5);
    }
    const QString failKey = email + QLatin1Char('|') + QString::fromLatin1(tokenType);
    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    co_await conn->query("begin");
    const PgResult r = co_await conn->query(
        "select t.id::text, t.user_id::text, t.token_hash, t.created_at > (now() at time zone 'UTC') - make_interval(secs => $3::int) "
        "from auth.one_time_tokens t join auth.users u on u.id = t.user_id "
        "where t.token_type = $1 and (case when $4 <> '' then lower(u.email) = $4 else t.token_hash = $2 end) for update of t",
        params(tokenType, tokenHash, QByteArray::number(setting("auth/otp_expiry", 3600)), email.toUtf8()));
    bool match = false;
    if (!r.rows.isEmpty())
        match = crypto::constantTimeEqual(r.rows[0][2].value_or(""), tokenHash);
    if (!match) {
        // Six digits are guessable: a handful of wrong codes burns the current one.
        if (!r.rows.isEmpty() && !email.isEmpty() && ++otpFailures_[failKey] >= setting("auth/otp_max_attempts", 5)) {
            co_await conn->query("delete from auth.one_time_tokens where id = $1::text::uuid", params(*r.rows[0][0]));
            co_await conn->query("commit");
            otpFailures_.remove(failKey);
        } else {
            co_await conn->query("rollback");
        }
        expired();
    }
    const QString userId = QString::fromUtf8(*r.rows[0][1]);
    co_await conn->query("delete from auth.one_time_tokens where id = $1::text::uuid", params(*r.rows[0][0]));
    if (r.rows[0][3].value_or("f") != "t") {
        co_await conn->query("commit");
        expired();
    }
    otpFailures_.remove(failKey);
    const UserRow user = co_await loadUserById(*conn, userId);
    if (user.banned) {
        co_await conn->query("rollback");
        fail(403, "user_banned", QStringLiteral("User is banned"));
    }
    // Either code proves the mailbox: confirm the address.
    co_await conn->query(
        "update auth.users set email_confirmed_at = coalesce(email_confirmed_at, now()), "
        "raw_user_meta_data = coalesce(raw_user_meta_data, '{}'::jsonb) || '{\"email_verified\": true}'::jsonb, "
        "recovery_token = case when $2 = 'recovery_token' then '' else recovery_token end, "
        "confirmation_token = case when $2 = 'confirmation_token' then '' else confirmation_token end, updated_at = now() "
        "where id = $1::text::uuid",
        params(userId.toUtf8(), tokenType));
    co_await conn->query("update auth.identities set identity_data = identity_data || '{\"email_verified\": true}'::jsonb "
                         "where user_id = $1::text::uuid and provider = 'email'",
                         params(userId.toUtf8()));
    const QJsonObject session = co_await newSession(*conn, userId, QStringLiteral("otp"), req);
    co_await conn->query("commit");
    co_return HttpResponse::json(200, session);
}

// The e-mail link: answers with redirects, errors included, as the hosted service does.
QCoro::Task<HttpResponse> AuthService::verifyLink(HttpRequest req)
{
    QString redirect = req.queryValue(QStringLiteral("redirect_to"));
    const QString site = c_.config.value(QStringLiteral("auth/site_url"), c_.config.publicUrl()).toString();
    // Only redirect to the configured site or allowed addresses: an open redirect would hand out sessions.
    const QStringList allowed = c_.config.list(QStringLiteral("auth/redirect_urls")) << site;
    bool redirectOk = false;
    for (const QString &a : allowed)
        redirectOk = redirectOk || (!redirect.isEmpty() && redirect.startsWith(a));
    if (!redirectOk)
        redirect = site;
    const QString type = req.queryValue(QStringLiteral("type"));
    QByteArray tokenHash = req.queryValue(QStringLiteral("token")).toUtf8();
    const bool pkce = tokenHash.startsWith("pkce_");
    HttpRequest inner = req;
    inner.method = "POST";
    inner.headers.insert("x-supabase-api-version", "2024-01-01");
    inner.body = jsonText(QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("token_hash"), QString::fromUtf8(tokenHash)}});
    HttpResponse r;
    try {
        r = co_await verify(inner);
    } catch (const ApiError &e) {
        r = errorResponse(inner, e.status, e.code, e.message, {});
    }
    const QJsonObject o = QJsonDocument::fromJson(r.body).object();
    QString target = redirect;
    if (r.status != 200) {
        QUrlQuery f;
        f.addQueryItem(QStringLiteral("error"), QStringLiteral("access_denied"));
        f.addQueryItem(QStringLiteral("error_code"), o.value(QStringLiteral("code")).toString());
        f.addQueryItem(QStringLiteral("error_description"), o.value(QStringLiteral("message")).toString());
        target += QStringLiteral("#") + f.toString(QUrl::FullyEncoded);
    } else if (pkce) {
        // Hand back an auth code for the verifier holder instead of the tokens.
        const QString uid = o.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toString();
        const PgResult fs = co_await c_.db->query(
            "select id::text from auth.flow_state where user_id = $1::text::uuid order by created_at desc limit 1", params(uid.toUtf8()));
        const QByteArray code = crypto::uuidV4();
        if (!fs.rows.isEmpty())
            co_await c_.db->query("update auth.flow_state set auth_code = $2, auth_code_issued_at = now() where id = $1::text::uuid",
                                  params(*fs.rows[0][0], crypto::sha256Hex(code)));
        // The session made by verify is not handed out on this path.
        const QString sid = QString::fromUtf8(c_.decodeJwt(o.value(QStringLiteral("access_token")).toString().toUtf8())
                                                  .value(QStringLiteral("session_id")).toString().toUtf8());
        co_await c_.db->query("delete from auth.sessions where id = $1::text::uuid", params(sid.toUtf8()));
        target += (target.contains(QLatin1Char('?')) ? QStringLiteral("&code=") : QStringLiteral("?code=")) + QString::fromLatin1(code);
    } else {
        QUrlQuery f;
        f.addQueryItem(QStringLiteral("access_token"), o.value(QStringLiteral("access_token")).toString());
        f.addQueryItem(QStringLiteral("expires_at"), QString::number(qint64(o.value(QStringLiteral("expires_at")).toDouble())));
        f.addQueryItem(QStringLiteral("expires_in"), QString::number(o.value(QStringLiteral("expires_in")).toInt()));
        f.addQueryItem(QStringLiteral("refresh_token"), o.value(QStringLiteral("refresh_token")).toString());
        f.addQueryItem(QStringLiteral("token_type"), QStringLiteral("bearer"));
        f.addQueryItem(QStringLiteral("type"), type);
        target += QStringLiteral("#") + f.toString(QUrl::FullyEncoded);
    }
    HttpResponse redirectResp = HttpResponse::empty(303);
    redirectResp.setHeader("Location", target.toUtf8());
    co_return redirectResp;
}

// ---- the user -------------------------------------------------------------------------------

QCoro::Task<HttpResponse> AuthService::getUser(HttpRequest req)
{
    const Caller caller = co_await requireUser(req);
    const UserRow user = co_await loadUserById(*c_.db, caller.userId);
    if (!user.found)
        fail(403, "user_not_found", QStringLiteral("User from sub claim in JWT does not exist"));
    co_return HttpResponse::json(200, user.json);
}

QCoro::Task<HttpResponse> AuthService::putUser(HttpRequest req)
{
    const QJsonObject b = body(req);
    const Caller caller = co_await requireUser(req);
    UserRow user = co_await loadUserById(*c_.db, caller.userId);
    if (!user.found)
        fail(403, "user_not_found", QStringLiteral("User from sub claim in JWT does not exist"));
    if (b.contains(QStringLiteral("app_metadata")))
        fail(403, "not_admin", QStringLiteral("User not allowed"));
    const bool hasPassword = b.contains(QStringLiteral("password")) && !b.value(QStringLiteral("password")).isNull();
    const QByteArray pw = b.value(QStringLiteral("password")).toString().toUtf8();
    const QString newEmail = b.value(QStringLiteral("email")).toString().trimmed().toLower();
    const bool aal2 = caller.claims.value(QStringLiteral("aal")).toString() == QLatin1String("aal2");
    QByteArray newHash;
    if (hasPassword) {
        checkPassword(pw);
        if (user.hasMfa && !aal2)
            fail(401, "insufficient_aal", QStringLiteral("AAL2 session is required to update email or password when MFA is enabled."));
        if (!user.passwordHash.isEmpty() && co_await password::verify(pw, user.passwordHash))
            fail(422, "same_password", QStringLiteral("New password should be different from the old password."));
        newHash = co_await password::hash(pw, ulong(setting("auth/argon2_opslimit", int(crypto_pwhash_OPSLIMIT_INTERACTIVE))),
                                          size_t(setting("auth/argon2_memlimit_kib", int(crypto_pwhash_MEMLIMIT_INTERACTIVE / 1024))) * 1024);
    }
    if (!newEmail.isEmpty() && newEmail != user.email) {
        if (!validEmail(newEmail))
            fail(400, "validation_failed", QStringLiteral("Unable to validate email address: invalid format"));
        if (user.hasMfa && !aal2)
            fail(401, "insufficient_aal", QStringLiteral("AAL2 session is required to update email or password when MFA is enabled."));
        const UserRow other = co_await loadUserByEmail(*c_.db, newEmail);
        if (other.found)
            fail(422, "email_exists", QStringLiteral("A user with this email address has already been registered"));
    }
    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    co_await conn->query("begin");
    if (b.value(QStringLiteral("data")).isObject()) {
        // Merge: keys given replace, a null deletes.
        const QJsonObject data = b.value(QStringLiteral("data")).toObject();
        QJsonObject meta = user.json.value(QStringLiteral("user_metadata")).toObject();
        for (auto it = data.begin(); it != data.end(); ++it) {
            if (it.value().isNull())
                meta.remove(it.key());
            else
                meta.insert(it.key(), it.value());
        }
        co_await conn->query("update auth.users set raw_user_meta_data = $2::jsonb, updated_at = now() where id = $1::text::uuid",
                             params(caller.userId.toUtf8(), jsonText(meta)));
    }
    if (!newEmail.isEmpty() && newEmail != user.email) {
        try {
            co_await conn->query("update auth.users set email = $2, updated_at = now() where id = $1::text::uuid",
                                 params(caller.userId.toUtf8(), newEmail.toUtf8()));
        } catch (const PgError &e) {
            if (e.sqlstate == "23505")
                fail(422, "email_exists", QStringLiteral("A user with this email address has already been registered"));
            throw;
        }
        co_await conn->query("update auth.identities set identity_data = identity_data || jsonb_build_object('email', $2::text), "
                             "updated_at = now() where user_id = $1::text::uuid and provider = 'email'",
                             params(caller.userId.toUtf8(), newEmail.toUtf8()));
    }
    if (hasPassword) {
        co_await conn->query("update auth.users set encrypted_password = $2, updated_at = now() where id = $1::text::uuid",
                             params(caller.userId.toUtf8(), newHash));
        // A new password ends every other session of the account.
        co_await conn->query("delete from auth.sessions where id in (select id from auth.sessions where user_id = $1::text::uuid "
                             "and ($2 = '' or id <> $2::uuid) order by id for update)",
                             params(caller.userId.toUtf8(), caller.sessionId.toUtf8()));
    }
    co_await conn->query("commit");
    user = co_await loadUserById(*c_.db, caller.userId);
    co_return HttpResponse::json(200, user.json);
}

// ---- TOTP factors ---------------------------------------------------------------------------

QCoro::Task<HttpResponse> AuthService::enroll(HttpRequest req)
{
    const QJsonObject b = body(req);
    const Caller caller = co_await requireUser(req);
    if (caller.claims.value(QStringLiteral("is_anonymous")).toBool())
        fail(403, "no_authorization", QStringLiteral("Anonymous user not allowed to perform these actions"));
    const QString type = b.value(QStringLiteral("factor_type")).toString();
    if (type == QLatin1String("phone"))
        fail(422, "mfa_phone_enroll_not_enabled", QStringLiteral("MFA enroll is disabled for Phone"));
    if (type == QLatin1String("webauthn"))
        fail(422, "mfa_webauthn_enroll_not_enabled", QStringLiteral("MFA enroll is disabled for WebAuthn"));
    if (type != QLatin1String("totp"))
        fail(400, "validation_failed", QStringLiteral("factor_type needs to be totp, phone or webauthn"));
    const QString friendly = b.value(QStringLiteral("friendly_name")).toString();
    QString issuer = b.value(QStringLiteral("issuer")).toString();
    if (issuer.isEmpty())
        issuer = c_.config.value(QStringLiteral("auth/totp_issuer"),
                                 QUrl(c_.config.value(QStringLiteral("auth/site_url"), c_.config.publicUrl()).toString()).host())
                     .toString();
    const UserRow user = co_await loadUserById(*c_.db, caller.userId);
    if (!user.found)
        fail(403, "user_not_found", QStringLiteral("User from sub claim in JWT does not exist"));
    if (user.hasMfa && caller.claims.value(QStringLiteral("aal")).toString() != QLatin1String("aal2"))
        fail(403, "insufficient_aal", QStringLiteral("AAL2 required to enroll a new factor"));

    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    co_await conn->query("begin");
    co_await conn->query("select pg_advisory_xact_lock(hashtext($1))", params(caller.userId.toUtf8()));
    // Abandoned enrolments expire.
    co_await conn->query("delete from auth.mfa_factors where user_id = $1::text::uuid and status = 'unverified' "
                         "and created_at < now() - make_interval(secs => $2::int)",
                         params(caller.userId.toUtf8(), QByteArray::number(setting("auth/mfa_factor_expiry", 300))));
    const PgResult existing = co_await conn->query(
        "select count(*) filter (where status = 'verified'), count(*) filter (where coalesce(friendly_name, '') = $2) "
        "from auth.mfa_factors where user_id = $1::text::uuid",
        params(caller.userId.toUtf8(), friendly.toUtf8()));
    if (existing.rows[0][1].value_or("0").toInt() > 0) {
        co_await conn->query("rollback");
        fail(422, "mfa_factor_name_conflict",
             QStringLiteral("A factor with the friendly name \"%1\" for this user already exists").arg(friendly));
    }
    if (existing.rows[0][0].value_or("0").toInt() >= setting("auth/mfa_max_verified_factors", 10)) {
        co_await conn->query("rollback");
        fail(422, "too_many_enrolled_mfa_factors", QStringLiteral("Maximum number of verified factors reached, unenroll to continue"));
    }
    const QByteArray secret = crypto::base32(crypto::randomBytes(20));
    const QByteArray factorId = crypto::uuidV4();
    co_await conn->query("insert into auth.mfa_factors (id, user_id, friendly_name, factor_type, status, created_at, updated_at, secret) "
                         "values ($1::text::uuid, $2::text::uuid, $3, 'totp', 'unverified', now(), now(), $4)",
                         params(factorId, caller.userId.toUtf8(), friendly.toUtf8(), totp::seal(c_.keys.jwtSecret, secret)));
    co_await conn->query("commit");
    const QByteArray label = QUrl::toPercentEncoding(issuer) + ':' + QUrl::toPercentEncoding(user.email, "@");
    const QByteArray uri = "otpauth://totp/" + label + "?algorithm=SHA1&digits=6&issuer=" + QUrl::toPercentEncoding(issuer)
                           + "&period=30&secret=" + secret;
    co_return HttpResponse::json(200, QJsonObject{
        {QStringLiteral("id"), QString::fromLatin1(factorId)},
        {QStringLiteral("type"), QStringLiteral("totp")},
        {QStringLiteral("friendly_name"), friendly},
        {QStringLiteral("totp"), QJsonObject{{QStringLiteral("qr_code"), QString::fromUtf8(totp::qrSvg(uri))},
                                             {QStringLiteral("secret"), QString::fromLatin1(secret)},
                                             {QStringLiteral("uri"), QString::fromUtf8(uri)}}}});
}

QCoro::Task<HttpResponse> AuthService::challenge(HttpRequest req, QString factorId)
{
    body(req);
    const Caller caller = co_await requireUser(req);
    limit(QStringLiteral("mfa-ip:") + req.peer.toString(), "auth/rate_limit_mfa", 300, 300);
    const PgResult f = co_await c_.db->query("select factor_type from auth.mfa_factors where id = $1::text::uuid and user_id = $2::text::uuid",
                                             params(factorId.toUtf8(), caller.userId.toUtf8()));
    if (f.rows.isEmpty())
        fail(404, "mfa_factor_not_found", QStringLiteral("Factor not found"));
    const QByteArray id = crypto::uuidV4();
    const QByteArray ip = req.peer.isNull() ? QByteArray("127.0.0.1") : req.peer.toString().toUtf8();
    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    co_await conn->query("begin");
    co_await conn->query("insert into auth.mfa_challenges (id, factor_id, created_at, ip_address) values ($1::text::uuid, $2::text::uuid, now(), $3::text::inet)",
                         params(id, factorId.toUtf8(), ip));
    co_await conn->query("update auth.mfa_factors set last_challenged_at = now() where id = $1::text::uuid", params(factorId.toUtf8()));
    co_await conn->query("commit");
    co_return HttpResponse::json(200, QJsonObject{
        {QStringLiteral("id"), QString::fromLatin1(id)},
        {QStringLiteral("type"), QStringLiteral("totp")},
        {QStringLiteral("expires_at"), double(QDateTime::currentSecsSinceEpoch() + setting("auth/mfa_challenge_expiry", 300))}});
}

QCoro::Task<HttpResponse> AuthService::verifyFactor(HttpRequest req, QString factorId)
{
    const QJsonObject b = body(req);
    const Caller caller = co_await requireUser(req);
    const QString challengeId = b.value(QStringLiteral("challenge_id")).toString();
    const QByteArray code = b.value(QStringLiteral("code")).toString().trimmed().toUtf8();
    if (code.isEmpty())
        fail(400, "validation_failed", QStringLiteral("Code needs to be non-empty"));
    limit(QStringLiteral("mfa-ip:") + req.peer.toString(), "auth/rate_limit_mfa", 300, 300);
    // Guessing codes against one account is limited whatever the address.
    const QString failKey = QStringLiteral("mfa-fail:") + caller.userId;
    if (limiter_.count(failKey, 300) >= setting("auth/rate_limit_failed_mfa", 10))
        fail(429, "over_request_rate_limit", QStringLiteral("Request rate limit reached"));
    if (caller.sessionId.isEmpty())
        fail(403, "session_not_found", QStringLiteral("Session from session_id claim in JWT does not exist"));
    if (!isUuid(challengeId))
        fail(422, "mfa_factor_not_found", QStringLiteral("MFA factor with the provided challenge ID not found"));

    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    co_await conn->query("begin");
    const PgResult r = co_await conn->query(
        "select c.verified_at is not null, host(c.ip_address), c.created_at < now() - make_interval(secs => $4::int), f.secret, f.status "
        "from auth.mfa_challenges c join auth.mfa_factors f on f.id = c.factor_id "
        "where c.id = $1::text::uuid and f.id = $2::text::uuid and f.user_id = $3::text::uuid for update of c",
        params(challengeId.toUtf8(), factorId.toUtf8(), caller.userId.toUtf8(),
               QByteArray::number(setting("auth/mfa_challenge_expiry", 300))));
    if (r.rows.isEmpty()) {
        co_await conn->query("rollback");
        fail(422, "mfa_factor_not_found", QStringLiteral("MFA factor with the provided challenge ID not found"));
    }
    const auto &row = r.rows[0];
    const QString ip = req.peer.isNull() ? QStringLiteral("127.0.0.1") : req.peer.toString();
    if (row[0].value_or("f") == "t" || QHostAddress(QString::fromUtf8(row[1].value_or(""))) != QHostAddress(ip)) {
        co_await conn->query("rollback");
        fail(422, "mfa_ip_address_mismatch", QStringLiteral("Challenge and verify IP addresses mismatch."));
    }
    if (row[2].value_or("f") == "t") {
        co_await conn->query("delete from auth.mfa_challenges where id = $1::text::uuid", params(challengeId.toUtf8()));
        co_await conn->query("commit");
        fail(422, "mfa_challenge_expired",
             QStringLiteral("MFA challenge %1 has expired, verify against another challenge or create a new challenge.").arg(challengeId));
    }
    bool ok = false;
    const QByteArray secret = totp::open(c_.keys.jwtSecret, row[3].value_or(""), &ok);
    bool decoded = false;
    const QByteArray key = crypto::fromBase32(secret, &decoded);
    if (!ok || !decoded || !totp::check(key, code, QDateTime::currentSecsSinceEpoch())) {
        co_await conn->query("rollback");
        limiter_.hit(failKey, 1 << 30, 300);
        fail(422, "mfa_verification_failed", QStringLiteral("Invalid TOTP code entered"));
    }
    limiter_.clear(failKey);
    const bool firstVerification = row[4].value_or("") != "verified";
    // The user's sessions are locked in one order before any is changed, as sign-out locks them.
    co_await conn->query("select 1 from auth.sessions where user_id = $1::text::uuid order by id for update",
                         params(caller.userId.toUtf8()));
    co_await conn->query("update auth.mfa_challenges set verified_at = now() where id = $1::text::uuid", params(challengeId.toUtf8()));
    if (firstVerification) {
        co_await conn->query("update auth.mfa_factors set status = 'verified', updated_at = now() where id = $1::text::uuid",
                             params(factorId.toUtf8()));
        co_await conn->query("delete from auth.mfa_factors where user_id = $1::text::uuid and factor_type = 'totp' "
                             "and status = 'unverified' and id <> $2::text::uuid",
                             params(caller.userId.toUtf8(), factorId.toUtf8()));
        // Turning the second factor on ends every other session that has not passed it
        // (later sign-ins verifying their code leave the other devices alone).
        co_await conn->query("delete from auth.sessions where user_id = $1::text::uuid and id <> $2::text::uuid "
                             "and coalesce(aal, 'aal1') <> 'aal2'",
                             params(caller.userId.toUtf8(), caller.sessionId.toUtf8()));
    }
    co_await conn->query("update auth.sessions set aal = 'aal2', factor_id = $2::text::uuid, updated_at = now() where id = $1::text::uuid",
                         params(caller.sessionId.toUtf8(), factorId.toUtf8()));
    co_await conn->query("insert into auth.mfa_amr_claims (session_id, created_at, updated_at, authentication_method, id) "
                         "values ($1::text::uuid, now(), now(), 'totp', gen_random_uuid()) "
                         "on conflict (session_id, authentication_method) do update set updated_at = now()",
                         params(caller.sessionId.toUtf8()));
    // The aal1 refresh token must not mint aal2 tokens later. Stamped with the epoch: a late use of
    // it is refused without ending the session (it is most likely this client's own refresh in flight).
    co_await conn->query("update auth.refresh_tokens set revoked = true, updated_at = 'epoch' "
                         "where session_id = $1::text::uuid and not revoked",
                         params(caller.sessionId.toUtf8()));
    const QByteArray refresh = co_await insertRefreshToken(*conn, caller.userId, caller.sessionId, {});
    const QJsonObject resp = co_await tokenResponse(*conn, caller.userId, caller.sessionId, refresh);
    co_await conn->query("commit");
    co_return HttpResponse::json(200, resp);
}

QCoro::Task<HttpResponse> AuthService::unenroll(HttpRequest req, QString factorId)
{
    const Caller caller = co_await requireUser(req);
    const PgResult f = co_await c_.db->query("select status from auth.mfa_factors where id = $1::text::uuid and user_id = $2::text::uuid",
                                             params(factorId.toUtf8(), caller.userId.toUtf8()));
    if (f.rows.isEmpty())
        fail(404, "mfa_factor_not_found", QStringLiteral("Factor not found"));
    if (f.rows[0][0].value_or("") == "verified" && caller.claims.value(QStringLiteral("aal")).toString() != QLatin1String("aal2"))
        fail(422, "insufficient_aal", QStringLiteral("AAL2 required to unenroll verified factor"));
    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    co_await conn->query("begin");
    co_await conn->query("delete from auth.mfa_amr_claims where authentication_method = 'totp' and session_id in "
                         "(select id from auth.sessions where factor_id = $1::text::uuid)",
                         params(factorId.toUtf8()));
    co_await conn->query("update auth.sessions set aal = 'aal1', factor_id = null, updated_at = now() where factor_id = $1::text::uuid",
                         params(factorId.toUtf8()));
    co_await conn->query("delete from auth.mfa_factors where id = $1::text::uuid", params(factorId.toUtf8()));
    co_await conn->query("commit");
    co_return HttpResponse::json(200, QJsonObject{{QStringLiteral("id"), factorId}});
}

} // namespace

void installAuth(ServerContext &c)
{
    auto *service = new AuthService(c);   // lives as long as the process
    c.http->route("/auth/v1/", [service](HttpRequest r) { return service->handle(std::move(r)); });
}

} // namespace mws
