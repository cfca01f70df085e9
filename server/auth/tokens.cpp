// Sessions and tokens: grants (password, refresh, PKCE) and sign-out.
#include "auth/auth_p.h"

#include "core/crypto.h"
#include "auth/password.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

namespace mws::auth {

// ---- sessions and tokens --------------------------------------------------------------------

QCoro::Task<QByteArray> AuthService::insertRefreshToken(PgConn &conn, QString userId, QString sessionId,
                                                        QByteArray parentHash)
{
    const QByteArray token = crypto::randomBase62(40);
    co_await conn.query(
        "insert into auth.refresh_tokens (token, user_id, revoked, created_at, updated_at, parent, session_id) "
        "values ($1, $2, false, now(), now(), $3, $4::text::uuid)",
        params(refreshHash(token), userId.toUtf8(), orNull(parentHash), sessionId.toUtf8()));
    co_return token;
}

QCoro::Task<QJsonObject> AuthService::tokenResponse(PgConn &conn, QString userId, QString sessionId,
                                                    QByteArray refreshToken)
{
    const UserRow user = co_await loadUserById(conn, userId);
    const PgResult s = co_await conn.query(
        "select coalesce(s.aal, 'aal1'), coalesce((select json_agg(json_build_object('method', "
        "a.authentication_method, "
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
    co_await conn.query(
        "insert into auth.mfa_amr_claims (session_id, created_at, updated_at, authentication_method, id) "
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
    co_await conn.query(
        "insert into auth.flow_state (id, user_id, auth_code, code_challenge_method, code_challenge, provider_type, "
        "created_at, updated_at, authentication_method) values (gen_random_uuid(), $1::text::uuid, $2, $3, $4, "
        "'email', now(), now(), $5)",
        params(userId.toUtf8(), crypto::sha256Hex(code), m.toUtf8(), challengeText.toUtf8(), method.toUtf8()));
    co_return QString::fromLatin1(code);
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
        fail(400, "validation_failed",
             QStringLiteral("Only an email address or phone number should be provided on login."));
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
    PgTransaction tx = co_await PgTransaction::begin(*conn);
    QJsonObject session = co_await newSession(*conn, user.id, QStringLiteral("password"), req);
    co_await tx.commit();
    const password::Strength s = password::check(
        pw, minPasswordLength(), c_.config.value(QStringLiteral("auth/password_required_characters")).toString());
    if (!s.ok && !s.tooLong)
        session.insert(QStringLiteral("weak_password"),
                       QJsonObject{{QStringLiteral("message"), s.message},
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
    PgTransaction tx = co_await PgTransaction::begin(*conn);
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
        fail(400, "refresh_token_not_found", QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
    }
    const auto &row = r.rows[0];
    const QByteArray rowId = row[0].value_or("");
    const bool revoked = row[1].value_or("f") == "t";
    const QString sessionId = QString::fromUtf8(row[2].value_or(""));
    const QString userId = QString::fromUtf8(row[3].value_or(""));
    const double age = row[4].value_or("0").toDouble();
    if (sessionId.isEmpty() || row[5].value_or("f") != "t") {
        fail(400, "session_not_found", QStringLiteral("Invalid Refresh Token: No Valid Session Found"));
    }
    if (row[6].value_or("f") == "t") {
        fail(400, "user_banned", QStringLiteral("User is banned"));
    }
    if (row[7].value_or("f") == "t") {
        fail(400, "session_expired", QStringLiteral("Invalid Refresh Token: Session Expired"));
    }
    if (revoked) {
        if (age > 1e9) {
            // Superseded when the session passed its second factor.
            fail(400, "refresh_token_already_used", QStringLiteral("Invalid Refresh Token: Already Used"));
        }
        // Two refreshes racing with one token (two windows, a retried request) get a sibling token;
        // a replay after the grace period means the token leaked: end the whole session.
        if (age > setting("auth/refresh_reuse_interval", 10)) {
            co_await conn->query("delete from auth.sessions where id = $1::text::uuid", params(sessionId.toUtf8()));
            co_await tx.commit();
            qCInfo(lcAuth) << "refresh token reuse detected; session ended";
            fail(400, "refresh_token_already_used", QStringLiteral("Invalid Refresh Token: Already Used"));
        }
    } else {
        co_await conn->query("update auth.refresh_tokens set revoked = true, updated_at = now() where id = $1::bigint",
                             params(rowId));
    }
    co_await conn->query("update auth.sessions set refreshed_at = now() at time zone 'UTC', updated_at = now() where "
                         "id = $1::text::uuid",
                         params(sessionId.toUtf8()));
    const QByteArray fresh = co_await insertRefreshToken(*conn, userId, sessionId, hash);
    const QJsonObject resp = co_await tokenResponse(*conn, userId, sessionId, fresh);
    co_await tx.commit();
    co_return HttpResponse::json(200, resp);
}

QCoro::Task<HttpResponse> AuthService::pkceGrant(HttpRequest req, QJsonObject b)
{
    const QByteArray code = b.value(QStringLiteral("auth_code")).toString().toUtf8();
    const QByteArray verifier = b.value(QStringLiteral("code_verifier")).toString().toUtf8();
    if (code.isEmpty() || verifier.isEmpty())
        fail(400, "validation_failed",
             QStringLiteral("invalid request: both auth code and code verifier should be non-empty"));
    limit(QStringLiteral("pkce-ip:") + req.peer.toString(), "auth/rate_limit_verify", 300, 300);
    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    PgTransaction tx = co_await PgTransaction::begin(*conn);
    const PgResult r = co_await conn->query(
        "select id::text, user_id::text, code_challenge_method, code_challenge, authentication_method, "
        "created_at < now() - interval '5 minutes' from auth.flow_state where auth_code = $1 for update",
        params(crypto::sha256Hex(code)));
    if (r.rows.isEmpty() || !r.rows[0][1]) {
        fail(404, "flow_state_not_found", QStringLiteral("invalid flow state, no valid flow state found"));
    }
    const auto &row = r.rows[0];
    if (row[5].value_or("f") == "t") {
        co_await conn->query("delete from auth.flow_state where id = $1::text::uuid", params(*row[0]));
        co_await tx.commit();
        fail(422, "flow_state_expired", QStringLiteral("invalid flow state, flow state has expired"));
    }
    const QByteArray method = row[2].value_or("");
    const QByteArray expected = row[3].value_or("");
    const QByteArray actual =
        method == "s256" ? crypto::base64Url(QCryptographicHash::hash(verifier, QCryptographicHash::Sha256)) : verifier;
    if (!crypto::constantTimeEqual(actual, expected)) {
        fail(400, "bad_code_verifier", QStringLiteral("code challenge does not match previously saved code verifier"));
    }
    co_await conn->query("delete from auth.flow_state where id = $1::text::uuid", params(*row[0]));
    QString amr = QString::fromUtf8(row[4].value_or("otp"));
    const QJsonObject session = co_await newSession(*conn, QString::fromUtf8(*row[1]), amr, req);
    co_await tx.commit();
    co_return HttpResponse::json(200, session);
}

// ---- sign-out -------------------------------------------------------------------------------

QCoro::Task<HttpResponse> AuthService::logout(HttpRequest req)
{
    // With global the user's sessions end including this one, with local just this one, with
    // others the rest. The access tokens of a deleted session fail at their next session check.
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

} // namespace mws::auth
