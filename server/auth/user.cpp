// The signed-in user: reading it and changing e-mail, password and metadata.
#include "auth/auth_p.h"

#include "auth/password.h"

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

} // namespace mws::auth
