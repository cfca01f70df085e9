// The signed-in user: reading it and changing e-mail, password and metadata.
#include "auth/auth_p.h"

#include "auth/password.h"
#include "core/crypto.h"

#include <sodium.h>

namespace mws::auth {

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
            fail(401, "insufficient_aal",
                 QStringLiteral("AAL2 session is required to update email or password when MFA is enabled."));
        if (!user.passwordHash.isEmpty() && co_await password::verify(pw, user.passwordHash))
            fail(422, "same_password", QStringLiteral("New password should be different from the old password."));
        newHash = co_await password::hash(
            pw, ulong(setting("auth/argon2_opslimit", int(crypto_pwhash_OPSLIMIT_INTERACTIVE))),
            size_t(setting("auth/argon2_memlimit_kib", int(crypto_pwhash_MEMLIMIT_INTERACTIVE / 1024))) * 1024);
    }
    if (!newEmail.isEmpty() && newEmail != user.email) {
        if (!validEmail(newEmail))
            fail(400, "validation_failed", QStringLiteral("Unable to validate email address: invalid format"));
        if (user.hasMfa && !aal2)
            fail(401, "insufficient_aal",
                 QStringLiteral("AAL2 session is required to update email or password when MFA is enabled."));
        const UserRow other = co_await loadUserByEmail(*c_.db, newEmail);
        if (other.found)
            fail(422, "email_exists", QStringLiteral("A user with this email address has already been registered"));
    }
    std::shared_ptr<PgConn> conn = co_await c_.db->acquire();
    PgTransaction tx = co_await PgTransaction::begin(*conn);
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
        co_await conn->query(
            "update auth.users set raw_user_meta_data = $2::jsonb, updated_at = now() where id = $1::text::uuid",
            params(caller.userId.toUtf8(), jsonText(meta)));
    }
    const bool changingEmail = !newEmail.isEmpty() && newEmail != user.email;
    QByteArray changeCode;
    if (changingEmail) {
        // As the hosted service: the address changes only once the new one confirms (verify with
        // type email_change); the current one is told.
        changeCode = crypto::randomDigits(6);
        const PgResult r =
            co_await conn->query("update auth.users set email_change = $2, email_change_token_new = $3, "
                                 "email_change_sent_at = now(), updated_at = now() "
                                 "where id = $1::text::uuid and (email_change_sent_at is null or email_change_sent_at "
                                 "< now() - make_interval(secs => $4::int)) "
                                 "returning 1",
                                 params(caller.userId.toUtf8(), newEmail.toUtf8(), codeHash(newEmail, changeCode),
                                        QByteArray::number(setting("auth/email_frequency", 60))));
        if (r.rows.isEmpty()) {
            fail(429, "over_email_send_rate_limit",
                 QStringLiteral("For security purposes, you can only request this once every 60 seconds"));
        }
        co_await conn->query("insert into auth.one_time_tokens (id, user_id, token_type, token_hash, relates_to) "
                             "values (gen_random_uuid(), $1::text::uuid, 'email_change_token_new', $2, $3) on conflict "
                             "(user_id, token_type) "
                             "do update set token_hash = excluded.token_hash, relates_to = excluded.relates_to, "
                             "created_at = now(), updated_at = now()",
                             params(caller.userId.toUtf8(), codeHash(newEmail, changeCode), newEmail.toUtf8()));
    }
    if (hasPassword) {
        co_await conn->query(
            "update auth.users set encrypted_password = $2, updated_at = now() where id = $1::text::uuid",
            params(caller.userId.toUtf8(), newHash));
        // A new password ends every other session of the account.
        co_await conn->query(
            "delete from auth.sessions where id in (select id from auth.sessions where user_id = $1::text::uuid "
            "and ($2 = '' or id <> $2::uuid) order by id for update)",
            params(caller.userId.toUtf8(), caller.sessionId.toUtf8()));
    }
    co_await tx.commit();
    if (changingEmail)
        co_await sendEmailChangeMails(user, newEmail, changeCode, req.queryValue(QStringLiteral("redirect_to")));
    user = co_await loadUserById(*c_.db, caller.userId);
    co_return HttpResponse::json(200, user.json);
}

} // namespace mws::auth
