#include "auth/auth.h"

#include "auth/auth_p.h"
#include "auth/password.h"
#include "core/crypto.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QMessageAuthenticationCode>
#include <QJsonDocument>
#include <QRegularExpression>

Q_LOGGING_CATEGORY(lcAuth, "mws.auth")

namespace mws::auth {

namespace {

bool newErrorShape(const HttpRequest &req)
{
    // auth-js sends X-Supabase-Api-Version: 2024-01-01; any date from then on selects the new shape.
    const QByteArray v = req.header("x-supabase-api-version").trimmed();
    // Dates of this fixed width sort as plain bytes: "2024-01-01" passes, "2023-12-31" does not. A
    // missing header has length 0 and selects the old shape.
    return v.size() == 10 && v >= "2024-01-01";
}

// ---- SQL fragments --------------------------------------------------------------------------

// RFC 3339 in UTC with trailing zeros of the fraction trimmed, as the hosted service writes times.
QByteArray ts(const char *col)
{
    // A fraction of .120000 becomes .12, and .000000 disappears together with its point. A null
    // column stays null. `col` is pasted into the SQL as it is, so it has to be a column name from
    // the code.
    return QByteArray("regexp_replace(to_char(") + col
           + " at time zone 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), '\\.?0+Z$', 'Z')";
}

} // namespace

// In the new shape `code` is the text code; in the old one `code` is the numeric status and the
// text moves to `error_code`. The old shape also gets a random `error_id` for statuses from 500
// up.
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
    // Added last, so an extra field replaces a standard one of the same name.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        body.insert(it.key(), it.value());
    HttpResponse r = HttpResponse::json(status, body);
    if (fresh)
        r.setHeader("X-Supabase-Api-Version", "2024-01-01");
    if (code != "weak_password")
        r.setHeader("x-sb-error-code", code);
    return r;
}

QByteArray userSelect(const char *where)
{
    return "select json_build_object("
           "'id', u.id, 'aud', coalesce(u.aud, ''), 'role', coalesce(u.role, ''), 'email', coalesce(u.email, ''), "
           "'email_confirmed_at', "
           + ts("u.email_confirmed_at")
           + ", 'phone', coalesce(u.phone, ''), "
             "'confirmation_sent_at', "
           + ts("u.confirmation_sent_at") + ", 'confirmed_at', " + ts("u.confirmed_at")
           + ", "
             "'recovery_sent_at', "
           + ts("u.recovery_sent_at") + ", 'last_sign_in_at', " + ts("u.last_sign_in_at")
           + ", "
             "'new_email', nullif(u.email_change, ''), 'email_change_sent_at', "
           + ts("u.email_change_sent_at")
           + ", "
             "'app_metadata', coalesce(u.raw_app_meta_data, '{}'::jsonb), 'user_metadata', "
             "coalesce(u.raw_user_meta_data, '{}'::jsonb), "
             "'identities', (select coalesce(json_agg(json_build_object('identity_id', i.id, 'id', i.provider_id, "
             "'user_id', i.user_id, "
             "  'identity_data', i.identity_data, 'provider', i.provider, 'last_sign_in_at', "
           + ts("i.last_sign_in_at")
           + ", "
             "  'created_at', "
           + ts("i.created_at") + ", 'updated_at', " + ts("i.updated_at")
           + ", 'email', i.email) order by i.created_at), '[]') "
             "  from auth.identities i where i.user_id = u.id), "
             "'factors', (select json_agg(json_build_object('id', f.id, 'created_at', "
           + ts("f.created_at") + ", 'updated_at', " + ts("f.updated_at")
           + ", "
             "  'status', f.status, 'friendly_name', coalesce(f.friendly_name, ''), 'factor_type', f.factor_type, "
             "'phone', coalesce(f.phone, ''), "
             "  'last_challenged_at', "
           + ts("f.last_challenged_at")
           + ") order by f.created_at) from auth.mfa_factors f where f.user_id = u.id), "
             "'created_at', "
           + ts("u.created_at") + ", 'updated_at', " + ts("u.updated_at")
           + ", "
             "'banned_until', "
           + ts("u.banned_until")
           + ", 'is_anonymous', u.is_anonymous)::text as user_json, "
             "u.id::text as id, u.encrypted_password, (u.banned_until is not null and u.banned_until > now()) as "
             "banned, "
             "u.email_confirmed_at is not null as confirmed, coalesce(u.email, '') as email, "
             "exists (select 1 from auth.mfa_factors f where f.user_id = u.id and f.status = 'verified') as has_mfa, "
             "extract(epoch from now() - u.recovery_sent_at)::bigint as recovery_age, "
             "extract(epoch from now() - u.confirmation_sent_at)::bigint as confirmation_age "
             "from auth.users u where "
           + QByteArray(where);
}

UserRow toUser(const PgResult &r)
{
    UserRow u;
    if (r.rows.isEmpty())
        return u;
    u.found = true;
    u.json = QJsonDocument::fromJson(r.value(0, "user_json").value_or("{}")).object();
    static const char *const optional[] = {"email_confirmed_at",  "confirmation_sent_at",
                                           "confirmed_at",        "recovery_sent_at",
                                           "last_sign_in_at",     "factors",
                                           "banned_until",        "new_email",
                                           "email_change_sent_at"};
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

QByteArray otpHash(const QByteArray &key, const QString &email, const QByteArray &otp)
{
    return QMessageAuthenticationCode::hash("otp:" + email.toLower().toUtf8() + ':' + otp, key,
                                            QCryptographicHash::Sha224)
        .toHex();
}

// Uses neither key nor salt, so the same token always gives the same hash and can be looked up by
// it.
QByteArray refreshHash(const QByteArray &token) { return crypto::sha256Hex("refresh:" + token); }

bool validEmail(const QString &e)
{
    static const QRegularExpression re(QStringLiteral("^[^\\s@\"<>(),;:\\\\\\[\\]]+@[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-"
                                                      "z0-9])?(?:\\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)+$"));
    return e.size() <= 255 && re.match(e).hasMatch();
}

bool isUuid(const QString &s)
{
    static const QRegularExpression re(
        QStringLiteral("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    return re.match(s).hasMatch();
}

PgParam orNull(const QByteArray &v) { return v.isEmpty() ? PgParam() : PgParam(v); }

QByteArray jsonText(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

QJsonObject AuthService::body(const HttpRequest &req) const
{
    // The size is checked before any parsing: 1048576 bytes are still accepted, one more is
    // refused with 413.
    if (req.body.size() > 1024 * 1024)
        fail(413, "request_entity_too_large", QStringLiteral("Request body too large"));
    // An empty body counts as an empty object, so a request without fields need not send one.
    if (req.body.trimmed().isEmpty())
        return {};
    QJsonParseError err{};
    const QJsonDocument d = QJsonDocument::fromJson(req.body, &err);
    if (err.error != QJsonParseError::NoError)
        fail(400, "bad_json", QStringLiteral("Could not parse request body as JSON: ") + err.errorString());
    // Valid JSON of another kind, such as an array, is refused as well, since the result is an
    // object.
    if (!d.isObject())
        fail(400, "bad_json", QStringLiteral("Could not parse request body as JSON: expected an object"));
    return d.object();
}

void AuthService::checkPassword(const QByteArray &pw) const
{
    const password::Strength s = password::check(
        pw, minPasswordLength(), c_.config.value(QStringLiteral("auth/password_required_characters")).toString());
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
    // Seven characters for the scheme and its space plus at least one for the token make 8. The
    // scheme is compared without regard to case.
    if (auth.size() < 8 || auth.left(7).compare("bearer ", Qt::CaseInsensitive) != 0)
        fail(401, "no_authorization", QStringLiteral("This endpoint requires a valid Bearer token"));
    Caller caller;
    try {
        caller = co_await c_.resolveCaller(req);
    } catch (const AuthError &) {
        // Stands before the ApiError handler so that an error already in auth form passes through
        // unchanged.
        throw;
    } catch (const ApiError &e) {
        // Translates the general errors into the statuses of this API: an ended session or a
        // banned user gives 403, a missing or wrong API key 401. Whatever is not listed ends as
        // 403 bad_jwt.
        if (e.code == "session_not_found" || e.code == "user_banned")
            fail(403, e.code.constData(), e.message);
        if (e.code == "no_api_key" || e.code == "invalid_api_key")
            fail(401, e.code.constData(), e.message);
        if (e.code == "no_authorization")
            fail(401, "no_authorization", e.message);
        fail(403, "bad_jwt", e.message);
    }
    // A token can resolve and still belong to no signed-in user, so both the id and the role are
    // required.
    if (caller.userId.isEmpty() || caller.role != QLatin1String("authenticated"))
        fail(403, "bad_jwt", QStringLiteral("invalid claim: missing sub claim"));
    co_return caller;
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
            co_return HttpResponse::json(
                200, QJsonObject{{QStringLiteral("version"), QStringLiteral("v2.170.0")},
                                 {QStringLiteral("name"), QStringLiteral("GoTrue")},
                                 {QStringLiteral("description"),
                                  QStringLiteral("GoTrue is a user registration and authentication API")}});
        if (sub == QLatin1String("/settings") && m == "GET")
            co_return HttpResponse::json(
                200, QJsonObject{{QStringLiteral("external"), QJsonObject{{QStringLiteral("email"), true},
                                                                          {QStringLiteral("phone"), false},
                                                                          {QStringLiteral("anonymous_users"), false}}},
                                 {QStringLiteral("disable_signup"), false},
                                 {QStringLiteral("mailer_autoconfirm"), !emailConfirm()},
                                 {QStringLiteral("phone_autoconfirm"), false},
                                 {QStringLiteral("sms_provider"), QString()},
                                 {QStringLiteral("saml_enabled"), false}});
        if (sub == QLatin1String("/.well-known/jwks.json") && m == "GET")
            // Tokens are signed with a shared secret: no public keys to publish (clients fall back to GET /user).
            co_return HttpResponse::json(200, QJsonObject{{QStringLiteral("keys"), QJsonArray()}});
        if (m == "POST" && sub == QLatin1String("/signup"))
            co_return co_await signup(req);
        if (m == "POST" && sub == QLatin1String("/token"))
            co_return co_await token(req);
        if (m == "POST" && sub == QLatin1String("/logout"))
            co_return co_await logout(req);
        if (m == "POST" && sub == QLatin1String("/recover"))
            co_return co_await recover(req);
        if (m == "POST" && sub == QLatin1String("/verify"))
            co_return co_await verify(req);
        if (m == "GET" && sub == QLatin1String("/verify"))
            co_return co_await verifyLink(req);
        if (m == "POST" && sub == QLatin1String("/resend"))
            co_return co_await resend(req);
        if (m == "GET" && sub == QLatin1String("/user"))
            co_return co_await getUser(req);
        if (m == "PUT" && sub == QLatin1String("/user"))
            co_return co_await putUser(req);
        if (sub == QLatin1String("/factors") && m == "POST")
            co_return co_await enroll(req);
        if (sub.startsWith(QLatin1String("/factors/"))) {
            const QStringList parts = sub.mid(9).split(QLatin1Char('/'));
            const QString id = parts.value(0);
            if (!isUuid(id))
                fail(404, "validation_failed", QStringLiteral("factor_id must be an UUID"));
            if (parts.size() == 1 && m == "DELETE")
                co_return co_await unenroll(req, id);
            if (parts.size() == 2 && m == "POST" && parts[1] == QLatin1String("challenge"))
                co_return co_await challenge(req, id);
            if (parts.size() == 2 && m == "POST" && parts[1] == QLatin1String("verify"))
                co_return co_await verifyFactor(req, id);
        }
        fail(404, "not_found", QStringLiteral("Not Found"));
    } catch (const AuthError &e) {
        co_return errorResponse(req, e.status, e.code, e.message, e.extra);
    } catch (const ApiError &e) {
        co_return errorResponse(req, e.status, e.code, e.message, {});
    } catch (const PgUnavailable &) {
        co_return errorResponse(req, 503, "unexpected_failure",
                                QStringLiteral("Database is unavailable, try again shortly"), {});
    } catch (const PgError &e) {
        qCWarning(lcAuth) << "database error" << e.sqlstate << e.message;
        co_return errorResponse(req, 500, "unexpected_failure",
                                QStringLiteral("Unexpected failure, please check server logs for more information"),
                                {});
    } catch (const std::exception &e) {
        qCWarning(lcAuth) << "error" << e.what();
        co_return errorResponse(req, 500, "unexpected_failure",
                                QStringLiteral("Unexpected failure, please check server logs for more information"),
                                {});
    }
}

} // namespace mws::auth

namespace mws {

void installAuth(ServerContext &c)
{
    auto *service = new auth::AuthService(c); // lives as long as the process
    c.http->route("/auth/v1/", [service](HttpRequest r) { return service->handle(std::move(r)); });
}

} // namespace mws
