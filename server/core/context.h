#pragma once
// What every module of the service shares: config, keys, the database pool, the HTTP server,
// and the caller resolution (apikey + bearer token -> role, user, session).

#include <QByteArray>
#include <QJsonObject>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>
#include <stdexcept>

#include <qcorotask.h>

namespace mws {

struct HttpRequest;
struct HttpResponse;
class HttpServer;
class PgPool;
class PgConn;
struct PgResult;
struct PgStatement;

struct Caller {
    QString role; // "anon", "authenticated" or "service_role"
    QString userId; // empty for anon/service
    QString sessionId; // empty unless a user session
    QJsonObject claims; // the verified JWT claims (for anon/service: {"role": ...})
    bool sessionChecked = true; // false from resolveCallerDeferred: beginAs/runAs check the session in their round trip
    QByteArray claimsJson() const; // compact JSON of claims with "role" set, for request.jwt.claims
};

struct ApiError : std::runtime_error { // thrown by helpers; a route turns it into its protocol's error shape
    int status;
    QByteArray code;
    QString message;
    ApiError(int status, QByteArray code, QString message);
};

class Config { // INI file given by --config (read with QSettings IniFormat); see dev script for the keys written
public:
    Config();
    ~Config();
    bool load(const QString &path); // false when unreadable
    QVariant value(const QString &key, const QVariant &def = {}) const; // "server/port", "turn/urls", ...
    QStringList list(const QString &key) const; // comma-separated value, trimmed, empty parts dropped
    QString dataDir() const; // server/data_dir
    QString publicUrl() const; // server/public_url, e.g. http://127.0.0.1:24321
    void set(const QString &key, const QVariant &v); // in-memory override (tests), before serving
private:
    // The file is read once at load: REST lanes read the values from their own threads, and a
    // QSettings object is not safe to share between threads.
    QVariantHash values_;
    QVariantHash overrides_;
};

struct Keys { // generated at first start in <data_dir>/keys/ (0600); never logged
    QByteArray jwtSecret, publishable, service, signedUrlSecret, turnSecret;
    // Reads the files, creating any that is missing. Throws std::runtime_error on I/O failure.
    static Keys loadOrCreate(const QString &dataDir);
};

class ServerContext {
public:
    Config config;
    Keys keys;
    PgPool *db = nullptr;
    HttpServer *http = nullptr;
    // Checks apikey + Authorization (Bearer <access jwt>, or the publishable/service key itself).
    // Verifies HS256 signature, exp, and that the session (claim session_id) still exists in auth.sessions
    // (an ended session stops working at once). Throws ApiError: 401 no_api_key / invalid_api_key /
    // no_authorization / bad_jwt / jwt_expired; 403 session_not_found / user_banned.
    QCoro::Task<Caller> resolveCaller(const HttpRequest &req);
    QCoro::Task<Caller> verifyAccessToken(QByteArray token); // for realtime access_token; throws ApiError
    // Like resolveCaller, but leaves the session lookup to the caller's beginAs/runAs, which do it in
    // the same round trip as opening the transaction (and throw session_not_found/user_banned there).
    // Only for requests that go on to beginAs/runAs.
    QCoro::Task<Caller> resolveCallerDeferred(const HttpRequest &req);
    QByteArray signJwt(const QJsonObject &claims) const; // HS256 with jwtSecret
    // Opens a transaction on conn as the caller, the PostgREST way: begin; set local role <role>;
    // set_config('request.jwt.claims', claimsJson, true); request.method/path/headers; search_path public.
    QCoro::Task<void> beginAs(PgConn &conn, const Caller &caller, const HttpRequest *req = nullptr);
    // The same transaction in a single round trip: begin, the caller's settings, the statements, then
    // commit (or rollback when commit is false). Returns the statements' results. A failing statement
    // throws its PgError; the aborted transaction is rolled back when the connection returns to the pool.
    QCoro::Task<QList<PgResult>> runAs(PgConn &conn, const Caller &caller, const HttpRequest *req,
                                       QList<PgStatement> statements, bool commit = true);

    // Signature and expiry only (no database): the claims, or throws ApiError(401, "bad_jwt", ...).
    QJsonObject decodeJwt(const QByteArray &token) const;
    // Role of an API key (publishable -> "anon", service -> "service_role"), empty when it is neither.
    QString roleOfKey(const QByteArray &key) const;
    // apikey from the header, or the apikey query parameter.
    static QByteArray apiKeyOf(const HttpRequest &req);
};

} // namespace mws
