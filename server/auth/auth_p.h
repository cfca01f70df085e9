#pragma once
// Internals shared by the auth routes: errors, user rows, helpers and the service class.
#include "core/context.h"
#include "core/db.h"
#include "core/http.h"
#include "auth/ratelimit.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QString>

#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcAuth)

namespace mws::auth {

struct AuthError : ApiError {
    QJsonObject extra; // e.g. weak_password reasons
    AuthError(int status, QByteArray code, QString message, QJsonObject extra = {})
        : ApiError(status, std::move(code), std::move(message)), extra(std::move(extra))
    {
    }
};

[[noreturn]] inline void fail(int status, const char *code, const QString &message)
{
    throw AuthError(status, code, message);
}

HttpResponse errorResponse(const HttpRequest &req, int status, const QByteArray &code, const QString &message,
                           const QJsonObject &extra);

// The user as GET /user shows it, with the columns the routes decide on.
QByteArray userSelect(const char *where);

struct UserRow {
    bool found = false;
    QJsonObject json;
    QString id, email;
    QByteArray passwordHash;
    bool banned = false, confirmed = false, hasMfa = false;
    std::optional<qint64> recoveryAge, confirmationAge;
};

UserRow toUser(const PgResult &r);

template <class Conn> QCoro::Task<UserRow> loadUserById(Conn &db, QString id)
{
    co_return toUser(co_await db.query(userSelect("u.id = $1::text::uuid"), params(id.toUtf8())));
}

template <class Conn> QCoro::Task<UserRow> loadUserByEmail(Conn &db, QString email)
{
    co_return toUser(
        co_await db.query(userSelect("lower(u.email) = lower($1) and u.deleted_at is null"), params(email.toUtf8())));
}

// The stored form of a one-time code, also the token of the mailed link. Keyed with the
// service's secret: knowing the address, nobody can work the link out from a guessed code.
QByteArray otpHash(const QByteArray &key, const QString &email, const QByteArray &otp);
// Refresh tokens are kept hashed: a database dump does not hand out live sessions.
QByteArray refreshHash(const QByteArray &token);
bool validEmail(const QString &e);
bool isUuid(const QString &s);
// g++ 12 mishandles temporaries of a conditional expression inside a co_await expression
// (destroys them twice): keep ?: out of co_await expressions, use this instead.
PgParam orNull(const QByteArray &v);
QByteArray jsonText(const QJsonObject &o);

class AuthService {
public:
    explicit AuthService(ServerContext &c) : c_(c) {}

    QCoro::Task<HttpResponse> handle(HttpRequest req);

private:
    // settings
    bool emailConfirm() const { return c_.config.value(QStringLiteral("auth/email_confirm"), false).toBool(); }
    int jwtExpiry() const { return std::max(120, c_.config.value(QStringLiteral("auth/jwt_expiry"), 3600).toInt()); }
    int minPasswordLength() const
    {
        return std::max(6, c_.config.value(QStringLiteral("auth/password_min_length"), 8).toInt());
    }
    int setting(const char *key, int def) const { return c_.config.value(QLatin1String(key), def).toInt(); }
    QString issuer() const { return c_.config.publicUrl() + QStringLiteral("/auth/v1"); }
    QByteArray codeHash(const QString &email, const QByteArray &otp) const
    {
        return otpHash(c_.keys.jwtSecret, email, otp);
    }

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
    // The code and link to confirm a new address, sent there, and a notice to the current one.
    QCoro::Task<void> sendEmailChangeMails(UserRow user, QString newEmail, QByteArray otp, QString redirectTo);
    QCoro::Task<QString> createFlowState(PgConn &conn, QString userId, QJsonObject b, QString method);

    ServerContext &c_;
    RateLimiter limiter_;
};

} // namespace mws::auth
