// TOTP second factor: enrolment, challenge, verification and removal.
#include "auth/auth_p.h"

#include "auth/totp.h"
#include "core/crypto.h"

#include <QDateTime>
#include <QHostAddress>
#include <QUrl>

namespace mws::auth {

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
        issuer =
            c_.config
                .value(QStringLiteral("auth/totp_issuer"),
                       QUrl(c_.config.value(QStringLiteral("auth/site_url"), c_.config.publicUrl()).toString()).host())
                .toString();
    const UserRow user = co_await loadUserById(*c_.db, caller.userId);
    if (!user.found)
        fail(403, "user_not_found", QStringLiteral("User from sub claim in JWT does not exist"));
    if (user.hasMfa && caller.claims.value(QStringLiteral("aal")).toString() != QLatin1String("aal2"))
        fail(403, "insufficient_aal", QStringLiteral("AAL2 required to enroll a new factor"));

    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    PgTransaction tx = co_await PgTransaction::begin(*conn);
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
        fail(422, "mfa_factor_name_conflict",
             QStringLiteral("A factor with the friendly name \"%1\" for this user already exists").arg(friendly));
    }
    if (existing.rows[0][0].value_or("0").toInt() >= setting("auth/mfa_max_verified_factors", 10)) {
        fail(422, "too_many_enrolled_mfa_factors",
             QStringLiteral("Maximum number of verified factors reached, unenroll to continue"));
    }
    const QByteArray secret = crypto::base32(crypto::randomBytes(20));
    const QByteArray factorId = crypto::uuidV4();
    co_await conn->query(
        "insert into auth.mfa_factors (id, user_id, friendly_name, factor_type, status, created_at, updated_at, "
        "secret) "
        "values ($1::text::uuid, $2::text::uuid, $3, 'totp', 'unverified', now(), now(), $4)",
        params(factorId, caller.userId.toUtf8(), friendly.toUtf8(), totp::seal(c_.keys.jwtSecret, secret)));
    co_await tx.commit();
    const QByteArray label = QUrl::toPercentEncoding(issuer) + ':' + QUrl::toPercentEncoding(user.email, "@");
    const QByteArray uri = "otpauth://totp/" + label + "?algorithm=SHA1&digits=6&issuer="
                           + QUrl::toPercentEncoding(issuer) + "&period=30&secret=" + secret;
    co_return HttpResponse::json(
        200, QJsonObject{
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
    const PgResult f = co_await c_.db->query(
        "select factor_type from auth.mfa_factors where id = $1::text::uuid and user_id = $2::text::uuid",
        params(factorId.toUtf8(), caller.userId.toUtf8()));
    if (f.rows.isEmpty())
        fail(404, "mfa_factor_not_found", QStringLiteral("Factor not found"));
    const QByteArray id = crypto::uuidV4();
    const QByteArray ip = req.peer.isNull() ? QByteArray("127.0.0.1") : req.peer.toString().toUtf8();
    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    PgTransaction tx = co_await PgTransaction::begin(*conn);
    co_await conn->query("insert into auth.mfa_challenges (id, factor_id, created_at, ip_address) values "
                         "($1::text::uuid, $2::text::uuid, now(), $3::text::inet)",
                         params(id, factorId.toUtf8(), ip));
    co_await conn->query("update auth.mfa_factors set last_challenged_at = now() where id = $1::text::uuid",
                         params(factorId.toUtf8()));
    co_await tx.commit();
    co_return HttpResponse::json(
        200, QJsonObject{{QStringLiteral("id"), QString::fromLatin1(id)},
                         {QStringLiteral("type"), QStringLiteral("totp")},
                         {QStringLiteral("expires_at"),
                          double(QDateTime::currentSecsSinceEpoch() + setting("auth/mfa_challenge_expiry", 300))}});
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
    PgTransaction tx = co_await PgTransaction::begin(*conn);
    const PgResult r = co_await conn->query(
        "select c.verified_at is not null, host(c.ip_address), c.created_at < now() - make_interval(secs => $4::int), "
        "f.secret, f.status "
        "from auth.mfa_challenges c join auth.mfa_factors f on f.id = c.factor_id "
        "where c.id = $1::text::uuid and f.id = $2::text::uuid and f.user_id = $3::text::uuid for update of c",
        params(challengeId.toUtf8(), factorId.toUtf8(), caller.userId.toUtf8(),
               QByteArray::number(setting("auth/mfa_challenge_expiry", 300))));
    if (r.rows.isEmpty()) {
        fail(422, "mfa_factor_not_found", QStringLiteral("MFA factor with the provided challenge ID not found"));
    }
    const auto &row = r.rows[0];
    const QString ip = req.peer.isNull() ? QStringLiteral("127.0.0.1") : req.peer.toString();
    if (row[0].value_or("f") == "t" || QHostAddress(QString::fromUtf8(row[1].value_or(""))) != QHostAddress(ip)) {
        fail(422, "mfa_ip_address_mismatch", QStringLiteral("Challenge and verify IP addresses mismatch."));
    }
    if (row[2].value_or("f") == "t") {
        co_await conn->query("delete from auth.mfa_challenges where id = $1::text::uuid", params(challengeId.toUtf8()));
        co_await tx.commit();
        fail(422, "mfa_challenge_expired",
             QStringLiteral("MFA challenge %1 has expired, verify against another challenge or create a new challenge.")
                 .arg(challengeId));
    }
    bool ok = false;
    const QByteArray secret = totp::open(c_.keys.jwtSecret, row[3].value_or(""), &ok);
    bool decoded = false;
    const QByteArray key = crypto::fromBase32(secret, &decoded);
    if (!ok || !decoded || !totp::check(key, code, QDateTime::currentSecsSinceEpoch())) {
        limiter_.hit(failKey, 1 << 30, 300);
        fail(422, "mfa_verification_failed", QStringLiteral("Invalid TOTP code entered"));
    }
    limiter_.clear(failKey);
    const bool firstVerification = row[4].value_or("") != "verified";
    // The user's sessions are locked in one order before any is changed, as sign-out locks them.
    co_await conn->query("select 1 from auth.sessions where user_id = $1::text::uuid order by id for update",
                         params(caller.userId.toUtf8()));
    co_await conn->query("update auth.mfa_challenges set verified_at = now() where id = $1::text::uuid",
                         params(challengeId.toUtf8()));
    if (firstVerification) {
        co_await conn->query(
            "update auth.mfa_factors set status = 'verified', updated_at = now() where id = $1::text::uuid",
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
    co_await conn->query("update auth.sessions set aal = 'aal2', factor_id = $2::text::uuid, updated_at = now() where "
                         "id = $1::text::uuid",
                         params(caller.sessionId.toUtf8(), factorId.toUtf8()));
    co_await conn->query(
        "insert into auth.mfa_amr_claims (session_id, created_at, updated_at, authentication_method, id) "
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
    co_await tx.commit();
    co_return HttpResponse::json(200, resp);
}

QCoro::Task<HttpResponse> AuthService::unenroll(HttpRequest req, QString factorId)
{
    const Caller caller = co_await requireUser(req);
    const PgResult f = co_await c_.db->query(
        "select status from auth.mfa_factors where id = $1::text::uuid and user_id = $2::text::uuid",
        params(factorId.toUtf8(), caller.userId.toUtf8()));
    if (f.rows.isEmpty())
        fail(404, "mfa_factor_not_found", QStringLiteral("Factor not found"));
    if (f.rows[0][0].value_or("") == "verified"
        && caller.claims.value(QStringLiteral("aal")).toString() != QLatin1String("aal2"))
        fail(422, "insufficient_aal", QStringLiteral("AAL2 required to unenroll verified factor"));
    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    PgTransaction tx = co_await PgTransaction::begin(*conn);
    co_await conn->query("delete from auth.mfa_amr_claims where authentication_method = 'totp' and session_id in "
                         "(select id from auth.sessions where factor_id = $1::text::uuid)",
                         params(factorId.toUtf8()));
    co_await conn->query(
        "update auth.sessions set aal = 'aal1', factor_id = null, updated_at = now() where factor_id = $1::text::uuid",
        params(factorId.toUtf8()));
    co_await conn->query("delete from auth.mfa_factors where id = $1::text::uuid", params(factorId.toUtf8()));
    co_await tx.commit();
    co_return HttpResponse::json(200, QJsonObject{{QStringLiteral("id"), factorId}});
}

} // namespace mws::auth
