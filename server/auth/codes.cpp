// One-time codes: sign-up, recovery, resending and verifying codes and links.
#include "auth/auth_p.h"

#include "core/crypto.h"
#include "auth/password.h"
#include "mail/mail.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <QUrlQuery>

#include <sodium.h>

#include <algorithm>

namespace mws::auth {

QCoro::Task<void> AuthService::sendOtpMail(UserRow user, QByteArray otp, QString type, QString redirectTo, bool pkce)
{
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("token"), QString::fromLatin1((pkce ? "pkce_" : "") + codeHash(user.email, otp)));
    q.addQueryItem(QStringLiteral("type"), type);
    if (!redirectTo.isEmpty())
        q.addQueryItem(QStringLiteral("redirect_to"), redirectTo);
    const QString link = c_.config.publicUrl() + QStringLiteral("/auth/v1/verify?") + q.toString(QUrl::FullyEncoded);
    Mail m;
    m.to = user.email;
    if (type == QLatin1String("recovery")) {
        m.subject = QStringLiteral("Redefinição de senha do Murmelwick");
        m.text =
            QStringLiteral(
                "Olá,\n\nRecebemos um pedido para redefinir a senha da sua conta no Murmelwick.\n\n"
                "Seu código de recuperação: %1\n\nDigite esse código no programa. Ele vale por uma hora e só pode ser "
                "usado uma vez.\n"
                "Ou abra este link: %2\n\nSe você não pediu isso, ignore este e-mail; sua senha continua a mesma.\n")
                .arg(QString::fromLatin1(otp), link);
    } else {
        m.subject = QStringLiteral("Confirme seu e-mail no Murmelwick");
        m.text = QStringLiteral("Olá,\n\nConfirme o endereço de e-mail da sua conta no Murmelwick.\n\n"
                                "Seu código de confirmação: %1\n\nOu abra este link: %2\n\nSe você não criou esta "
                                "conta, ignore este e-mail.\n")
                     .arg(QString::fromLatin1(otp), link);
    }
    co_await sendMail(c_, m);
}

QCoro::Task<void> AuthService::sendEmailChangeMails(UserRow user, QString newEmail, QByteArray otp, QString redirectTo)
{
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("token"), QString::fromLatin1(codeHash(newEmail, otp)));
    q.addQueryItem(QStringLiteral("type"), QStringLiteral("email_change"));
    if (!redirectTo.isEmpty())
        q.addQueryItem(QStringLiteral("redirect_to"), redirectTo);
    const QString link = c_.config.publicUrl() + QStringLiteral("/auth/v1/verify?") + q.toString(QUrl::FullyEncoded);
    Mail confirm;
    confirm.to = newEmail;
    confirm.subject = QStringLiteral("Confirme seu novo e-mail no Murmelwick");
    confirm.text =
        QStringLiteral("Olá,\n\nRecebemos um pedido para usar este endereço na sua conta do Murmelwick.\n\n"
                       "Seu código de confirmação: %1\n\nOu abra este link: %2\n\n"
                       "O endereço só muda depois dessa confirmação. Se você não pediu isso, ignore este e-mail.\n")
            .arg(QString::fromLatin1(otp), link);
    co_await sendMail(c_, confirm);
    Mail notice;
    notice.to = user.email;
    notice.subject = QStringLiteral("Pedido de troca do e-mail da sua conta no Murmelwick");
    notice.text =
        QStringLiteral("Olá,\n\nRecebemos um pedido para trocar o e-mail da sua conta no Murmelwick para %1.\n\n"
                       "A troca só acontece quando o novo endereço for confirmado. Se não foi você, troque sua senha "
                       "e encerre as outras sessões da conta.\n")
            .arg(newEmail);
    co_await sendMail(c_, notice);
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
            co_return HttpResponse::json(
                200, QJsonObject{{QStringLiteral("id"), QString::fromLatin1(crypto::uuidV4())},
                                 {QStringLiteral("aud"), QStringLiteral("authenticated")},
                                 {QStringLiteral("role"), QStringLiteral("authenticated")},
                                 {QStringLiteral("email"), email},
                                 {QStringLiteral("phone"), QString()},
                                 {QStringLiteral("confirmation_sent_at"), now},
                                 {QStringLiteral("app_metadata"),
                                  QJsonObject{{QStringLiteral("provider"), QStringLiteral("email")},
                                              {QStringLiteral("providers"), QJsonArray{QStringLiteral("email")}}}},
                                 {QStringLiteral("user_metadata"), data},
                                 {QStringLiteral("identities"), QJsonArray()},
                                 {QStringLiteral("created_at"), now},
                                 {QStringLiteral("updated_at"), now},
                                 {QStringLiteral("is_anonymous"), false}});
        }
        // Unconfirmed: send the confirmation again, within the per-address frequency.
        const int freq = setting("auth/email_frequency", 60);
        if (existing.confirmationAge && *existing.confirmationAge < freq)
            fail(429, "over_email_send_rate_limit",
                 QStringLiteral("For security purposes, you can only request this after %1 seconds.")
                     .arg(freq - *existing.confirmationAge));
        const QByteArray otp = crypto::randomDigits(6);
        std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
        PgTransaction tx = co_await PgTransaction::begin(*conn);
        co_await conn->query(
            "update auth.users set confirmation_token = $2, confirmation_sent_at = now() where id = $1::text::uuid",
            params(existing.id.toUtf8(), codeHash(email, otp)));
        co_await conn->query("insert into auth.one_time_tokens (id, user_id, token_type, token_hash, relates_to) "
                             "values (gen_random_uuid(), $1::text::uuid, 'confirmation_token', $2, $3) on conflict "
                             "(user_id, token_type) "
                             "do update set token_hash = excluded.token_hash, created_at = now(), updated_at = now()",
                             params(existing.id.toUtf8(), codeHash(email, otp), email.toUtf8()));
        const QString code = co_await createFlowState(*conn, existing.id, b, QStringLiteral("email/signup"));
        co_await tx.commit();
        co_await sendOtpMail(existing, otp, QStringLiteral("signup"), req.queryValue(QStringLiteral("redirect_to")),
                             !code.isEmpty());
        const UserRow fresh = co_await loadUserById(*c_.db, existing.id);
        co_return HttpResponse::json(200, fresh.json);
    }

    const QByteArray hash = co_await password::hash(
        pw, ulong(setting("auth/argon2_opslimit", int(crypto_pwhash_OPSLIMIT_INTERACTIVE))),
        size_t(setting("auth/argon2_memlimit_kib", int(crypto_pwhash_MEMLIMIT_INTERACTIVE / 1024))) * 1024);
    const QByteArray userId = crypto::uuidV4();
    QJsonObject identityData{{QStringLiteral("sub"), QString::fromLatin1(userId)},
                             {QStringLiteral("email"), email},
                             {QStringLiteral("email_verified"), !confirm},
                             {QStringLiteral("phone_verified"), false}};
    QJsonObject meta = data;
    for (auto it = identityData.begin(); it != identityData.end(); ++it)
        if (!meta.contains(it.key()))
            meta.insert(it.key(), it.value());
    const QJsonObject appMeta{{QStringLiteral("provider"), QStringLiteral("email")},
                              {QStringLiteral("providers"), QJsonArray{QStringLiteral("email")}}};
    const QByteArray otp = confirm ? crypto::randomDigits(6) : QByteArray();

    const QByteArray autoconfirmed = confirm ? "false" : "true";
    const QByteArray confirmationHash = confirm ? codeHash(email, otp) : QByteArray("");
    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    PgTransaction tx = co_await PgTransaction::begin(*conn);
    try {
        co_await conn->query(
            "insert into auth.users (instance_id, id, aud, role, email, encrypted_password, email_confirmed_at, "
            "confirmation_token, "
            "confirmation_sent_at, raw_app_meta_data, raw_user_meta_data, created_at, updated_at, is_anonymous) values "
            "('00000000-0000-0000-0000-000000000000', $1::text::uuid, 'authenticated', 'authenticated', $2, $3, "
            "case when $4 then now() end, $5, case when $4 then null else now() end, $6::jsonb, $7::jsonb, now(), "
            "now(), false)",
            params(userId, email.toUtf8(), hash, autoconfirmed, confirmationHash, jsonText(appMeta), jsonText(meta)));
    } catch (const PgError &e) {
        // fail() leaves the transaction, which rolls it back.
        if (e.sqlstate == "23505")
            fail(422, "user_already_exists", QStringLiteral("User already registered"));
        // What the hosted service answers when a trigger on the new user fails.
        qCInfo(lcAuth) << "sign-up refused by the database:" << e.sqlstate << e.message;
        fail(500, "unexpected_failure", QStringLiteral("Database error saving new user"));
    }
    co_await conn->query("insert into auth.identities (provider_id, user_id, identity_data, provider, last_sign_in_at, "
                         "created_at, updated_at) "
                         "values ($1, $1::text::uuid, $2::jsonb, 'email', now(), now(), now())",
                         params(userId, jsonText(identityData)));
    if (confirm) {
        co_await conn->query("insert into auth.one_time_tokens (id, user_id, token_type, token_hash, relates_to) "
                             "values (gen_random_uuid(), $1::text::uuid, 'confirmation_token', $2, $3)",
                             params(userId, codeHash(email, otp), email.toUtf8()));
        const QString code =
            co_await createFlowState(*conn, QString::fromLatin1(userId), b, QStringLiteral("email/signup"));
        co_await tx.commit();
        const UserRow user = co_await loadUserById(*c_.db, QString::fromLatin1(userId));
        co_await sendOtpMail(user, otp, QStringLiteral("signup"), req.queryValue(QStringLiteral("redirect_to")),
                             !code.isEmpty());
        co_return HttpResponse::json(200, user.json);
    }
    const QJsonObject session =
        co_await newSession(*conn, QString::fromLatin1(userId), QStringLiteral("password"), req);
    co_await tx.commit();
    co_return HttpResponse::json(200, session);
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
        co_return HttpResponse::json(200, QJsonObject()); // never tells whether the address has an account
    const int freq = setting("auth/email_frequency", 60);
    if (user.recoveryAge && *user.recoveryAge < freq)
        fail(429, "over_email_send_rate_limit",
             QStringLiteral("For security purposes, you can only request this after %1 seconds.")
                 .arg(freq - *user.recoveryAge));
    const QByteArray otp = crypto::randomDigits(6);
    const QByteArray hash = codeHash(user.email, otp);
    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    PgTransaction tx = co_await PgTransaction::begin(*conn);
    co_await conn->query(
        "update auth.users set recovery_token = $2, recovery_sent_at = now() where id = $1::text::uuid",
        params(user.id.toUtf8(), hash));
    co_await conn->query(
        "insert into auth.one_time_tokens (id, user_id, token_type, token_hash, relates_to) "
        "values (gen_random_uuid(), $1::text::uuid, 'recovery_token', $2, $3) on conflict (user_id, token_type) "
        "do update set token_hash = excluded.token_hash, created_at = now(), updated_at = now()",
        params(user.id.toUtf8(), hash, user.email.toUtf8()));
    const QString code = co_await createFlowState(*conn, user.id, b, QStringLiteral("recovery"));
    co_await tx.commit();
    try {
        co_await sendOtpMail(user, otp, QStringLiteral("recovery"), req.queryValue(QStringLiteral("redirect_to")),
                             !code.isEmpty());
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
        fail(400, "validation_failed",
             QStringLiteral("Missing one of these types: signup, email_change, sms, phone_change"));
    if (!validEmail(email))
        fail(400, "validation_failed", QStringLiteral("Unable to validate email address: invalid format"));
    limit(QStringLiteral("recover-ip:") + req.peer.toString(), "auth/rate_limit_recover", 60, 3600);
    const UserRow user = co_await loadUserByEmail(*c_.db, email);
    if (!user.found || user.confirmed)
        co_return HttpResponse::json(200, QJsonObject{{QStringLiteral("message_id"), QJsonValue::Null}});
    const int freq = setting("auth/email_frequency", 60);
    if (user.confirmationAge && *user.confirmationAge < freq)
        fail(429, "over_email_send_rate_limit",
             QStringLiteral("For security purposes, you can only request this after %1 seconds.")
                 .arg(freq - *user.confirmationAge));
    const QByteArray otp = crypto::randomDigits(6);
    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    PgTransaction tx = co_await PgTransaction::begin(*conn);
    co_await conn->query(
        "update auth.users set confirmation_token = $2, confirmation_sent_at = now() where id = $1::text::uuid",
        params(user.id.toUtf8(), codeHash(email, otp)));
    co_await conn->query(
        "insert into auth.one_time_tokens (id, user_id, token_type, token_hash, relates_to) "
        "values (gen_random_uuid(), $1::text::uuid, 'confirmation_token', $2, $3) on conflict (user_id, token_type) "
        "do update set token_hash = excluded.token_hash, created_at = now(), updated_at = now()",
        params(user.id.toUtf8(), codeHash(email, otp), email.toUtf8()));
    co_await tx.commit();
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
    else if (type == QLatin1String("email_change"))
        tokenType = "email_change_token_new"; // the code sent to the new address
    else
        fail(400, "validation_failed", QStringLiteral("Unsupported verification type"));
    limit(QStringLiteral("verify-ip:") + req.peer.toString(), "auth/rate_limit_verify", 300, 300);
    const auto expired = [] { fail(403, "otp_expired", QStringLiteral("Token has expired or is invalid")); };

    if (!otp.isEmpty()) {
        if (!validEmail(email))
            fail(422, "validation_failed", QStringLiteral("Invalid email format"));
        tokenHash = codeHash(email, otp);
    } else if (tokenHash.startsWith("pkce_")) {
        tokenHash = tokenHash.mid(5);
    }
    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    PgTransaction tx = co_await PgTransaction::begin(*conn);
    const PgResult r = co_await conn->query(
        "select t.id::text, t.user_id::text, t.token_hash, t.created_at > (now() at time zone 'UTC') - "
        "make_interval(secs => $3::int) "
        "from auth.one_time_tokens t join auth.users u on u.id = t.user_id "
        "where t.token_type = $1 and (case when $4 <> '' then lower(case when $1 = 'email_change_token_new' then "
        "u.email_change "
        "else u.email end) = $4 else t.token_hash = $2 end) for update of t",
        params(tokenType, tokenHash, QByteArray::number(setting("auth/otp_expiry", 3600)), email.toUtf8()));
    bool match = false;
    if (!r.rows.isEmpty())
        match = crypto::constantTimeEqual(r.rows[0][2].value_or(""), tokenHash);
    // Wrong attempts count against the account's current code, whichever form brought them: six
    // digits are guessable, so a handful burns the code for the code and the link alike.
    const QString failKey = r.rows.isEmpty()
                                ? QString()
                                : QStringLiteral("otp-fail:") + QString::fromUtf8(r.rows[0][0].value_or(""))
                                      + QLatin1Char(':') + QString::fromUtf8(r.rows[0][2].value_or(""));
    const int window = setting("auth/otp_expiry", 3600);
    if (!match) {
        if (!failKey.isEmpty()) {
            limiter_.hit(failKey, 1 << 30, window);
            if (limiter_.count(failKey, window) >= setting("auth/otp_max_attempts", 5)) {
                co_await conn->query("delete from auth.one_time_tokens where id = $1::text::uuid",
                                     params(*r.rows[0][0]));
                co_await tx.commit();
                limiter_.clear(failKey);
                expired();
            }
        } else {
            // A link token matching no code cannot be told apart by account: it counts against the address.
            limit(QStringLiteral("verify-miss-ip:") + req.peer.toString(), "auth/rate_limit_verify_misses", 30, 300);
        }
        expired();
    }
    const QString userId = QString::fromUtf8(*r.rows[0][1]);
    co_await conn->query("delete from auth.one_time_tokens where id = $1::text::uuid", params(*r.rows[0][0]));
    if (r.rows[0][3].value_or("f") != "t") {
        co_await tx.commit();
        expired();
    }
    limiter_.clear(failKey);
    const UserRow user = co_await loadUserById(*conn, userId);
    if (user.banned) {
        fail(403, "user_banned", QStringLiteral("User is banned"));
    }
    if (tokenType == "email_change_token_new") {
        // The new address proved itself: only now does the account take it.
        try {
            co_await conn->query(
                "update auth.users set email = email_change, email_change = '', email_change_token_new = '', "
                "email_change_sent_at = null, email_confirmed_at = coalesce(email_confirmed_at, now()), updated_at = "
                "now() "
                "where id = $1::text::uuid and coalesce(email_change, '') <> ''",
                params(userId.toUtf8()));
        } catch (const PgError &e) {
            // fail() leaves the transaction, which rolls it back.
            if (e.sqlstate == "23505")
                fail(422, "email_exists", QStringLiteral("A user with this email address has already been registered"));
            throw;
        }
        co_await conn->query(
            "update auth.identities i set identity_data = i.identity_data || jsonb_build_object('email', u.email), "
            "updated_at = now() from auth.users u where u.id = i.user_id and i.user_id = $1::text::uuid "
            "and i.provider = 'email'",
            params(userId.toUtf8()));
    }
    // Either code proves the mailbox: confirm the address.
    co_await conn->query(
        "update auth.users set email_confirmed_at = coalesce(email_confirmed_at, now()), "
        "raw_user_meta_data = coalesce(raw_user_meta_data, '{}'::jsonb) || '{\"email_verified\": true}'::jsonb, "
        "recovery_token = case when $2 = 'recovery_token' then '' else recovery_token end, "
        "confirmation_token = case when $2 = 'confirmation_token' then '' else confirmation_token end, updated_at = "
        "now() "
        "where id = $1::text::uuid",
        params(userId.toUtf8(), tokenType));
    co_await conn->query(
        "update auth.identities set identity_data = identity_data || '{\"email_verified\": true}'::jsonb "
        "where user_id = $1::text::uuid and provider = 'email'",
        params(userId.toUtf8()));
    const QJsonObject session = co_await newSession(*conn, userId, QStringLiteral("otp"), req);
    co_await tx.commit();
    co_return HttpResponse::json(200, session);
}

// The e-mail link: answers with redirects, errors included, as the hosted service does.
QCoro::Task<HttpResponse> AuthService::verifyLink(HttpRequest req)
{
    QString redirect = req.queryValue(QStringLiteral("redirect_to"));
    const QString site = c_.config.value(QStringLiteral("auth/site_url"), c_.config.publicUrl()).toString();
    // Only redirect to the configured site or allowed addresses: an open redirect would hand out sessions.
    // Compared by scheme, host and port, each exactly: a prefix lets "site.evil.example" or
    // "site@evil.example" through.
    const QStringList allowed = c_.config.list(QStringLiteral("auth/redirect_urls")) << site;
    const QUrl asked(redirect, QUrl::StrictMode);
    const auto port = [](const QUrl &u) { return u.port(u.scheme() == QLatin1String("https") ? 443 : 80); };
    const auto sameOrigin = [&](const QString &a) {
        const QUrl u(a, QUrl::StrictMode);
        return u.isValid() && !u.host().isEmpty() && asked.scheme() == u.scheme().toLower()
               && asked.host().compare(u.host(), Qt::CaseInsensitive) == 0 && port(asked) == port(u);
    };
    const bool redirectOk = !redirect.isEmpty() && asked.isValid() && !asked.host().isEmpty()
                            && asked.userInfo().isEmpty()
                            && (asked.scheme() == QLatin1String("http") || asked.scheme() == QLatin1String("https"))
                            && std::any_of(allowed.begin(), allowed.end(), sameOrigin);
    if (!redirectOk)
        redirect = site;
    const QString type = req.queryValue(QStringLiteral("type"));
    QByteArray tokenHash = req.queryValue(QStringLiteral("token")).toUtf8();
    const bool pkce = tokenHash.startsWith("pkce_");
    HttpRequest inner = req;
    inner.method = "POST";
    inner.headers.insert("x-supabase-api-version", "2024-01-01");
    inner.body = jsonText(
        QJsonObject{{QStringLiteral("type"), type}, {QStringLiteral("token_hash"), QString::fromUtf8(tokenHash)}});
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
            "select id::text from auth.flow_state where user_id = $1::text::uuid order by created_at desc limit 1",
            params(uid.toUtf8()));
        const QByteArray code = crypto::uuidV4();
        if (!fs.rows.isEmpty())
            co_await c_.db->query(
                "update auth.flow_state set auth_code = $2, auth_code_issued_at = now() where id = $1::text::uuid",
                params(*fs.rows[0][0], crypto::sha256Hex(code)));
        // The session made by verify is not handed out on this path.
        const QString sid = QString::fromUtf8(c_.decodeJwt(o.value(QStringLiteral("access_token")).toString().toUtf8())
                                                  .value(QStringLiteral("session_id"))
                                                  .toString()
                                                  .toUtf8());
        co_await c_.db->query("delete from auth.sessions where id = $1::text::uuid", params(sid.toUtf8()));
        target += (target.contains(QLatin1Char('?')) ? QStringLiteral("&code=") : QStringLiteral("?code="))
                  + QString::fromLatin1(code);
    } else {
        QUrlQuery f;
        f.addQueryItem(QStringLiteral("access_token"), o.value(QStringLiteral("access_token")).toString());
        f.addQueryItem(QStringLiteral("expires_at"),
                       QString::number(qint64(o.value(QStringLiteral("expires_at")).toDouble())));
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

} // namespace mws::auth
