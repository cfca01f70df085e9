#include "rest/rest.h"

#include "core/context.h"
#include "core/db.h"
#include "core/http.h"
#include "rest/catalog.h"
#include "rest/query.h"
#include "rest/resterror.h"
#include "rest/schemalisten.h"
#include "rest/sqlbuild.h"
#include "auth/ratelimit.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>
#include <QThread>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

#include <algorithm>
#include <mutex>
#include <memory>

namespace mws {

namespace {

using namespace rest;

Q_LOGGING_CATEGORY(lcRest, "mw.rest")

constexpr QByteArrayView kObjectType = "application/vnd.pgrst.object+json";

HttpResponse errorResponse(const RestError &e)
{
    QJsonObject o{{QStringLiteral("code"), QString::fromLatin1(e.code)},
                  {QStringLiteral("details"), e.details},
                  {QStringLiteral("hint"), e.hint},
                  {QStringLiteral("message"), e.message}};
    HttpResponse r = HttpResponse::bytes(e.status, QJsonDocument(o).toJson(QJsonDocument::Compact),
                                         "application/json; charset=utf-8");
    r.setHeader("Proxy-Status", "PostgREST; error=" + e.code);
    // The description is a quoted string inside the header, so double quotes in the message become
    // single ones; otherwise they would end it early.
    if (e.status == 401)
        r.setHeader("WWW-Authenticate", "Bearer error=\"invalid_token\", error_description=\""
                                            + e.message.toUtf8().replace('"', '\'') + '"');
    return r;
}

QJsonValue textOrNull(const QByteArray &s)
{
    return s.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromUtf8(s));
}

// The SQLSTATE is handed to the client as the error code. what() stands in when the server gave no
// message, and anon has a say in the HTTP status alone.
RestError fromPg(const PgError &e, bool anon)
{
    QByteArray message = e.message.isEmpty() ? QByteArray(e.what()) : e.message;
    return RestError(httpStatusForSqlState(e.sqlstate, message, anon), e.sqlstate, QString::fromUtf8(message),
                     textOrNull(e.detail), textOrNull(e.hint));
}

// Procedures that tell anyone who exists are limited per address as well, across every REST
// thread: without it an address walks through user names as fast as it can ask.
bool addressWithinLimit(const ServerContext &c, const QString &procedure, const QHostAddress &peer)
{
    static const QHash<QString, int> defaults{{QStringLiteral("username_available"), 60},
                                              {QStringLiteral("find_profile"), 120}};
    const auto d = defaults.constFind(procedure);
    if (d == defaults.cend())
        return true;
    const int limit = c.config.value(QStringLiteral("rest/rate_limit_") + procedure, *d).toInt();
    const int window = c.config.value(QStringLiteral("rest/rate_limit_window"), 60).toInt();
    static std::mutex m;
    static RateLimiter limiter;
    std::lock_guard<std::mutex> g(m);
    return limiter.hit(procedure + QLatin1Char('|') + peer.toString(), limit, window);
}

// What one request runs, and how its answer is shaped.
struct Statement {
    enum Kind { Rows, Scalar, Void, Affected } kind = Rows;
    Sql sql;
    bool counted = false;
    bool readOnly = false;
    int okStatus = 200;
    qint64 offset = 0;
    bool noBody = false; // rows counted for the single-object check, answered 204
    QString timeout; // statement_timeout for this request (the function's own, else the role's); empty: none
    bool spooled = false; // a long call's large value: read in pieces into a file, sent from there
};

struct RestSettings {
    // maxBody is in bytes, and zero or less turns the size check off. cacheMs is the age in
    // milliseconds after which the catalog counts as old.
    qint64 maxRows = 1000, maxBody = 4 * 1024 * 1024, cacheMs = 60000;
};

// Serves REST requests on the thread that made it, with that thread's database connections.
class RestService {
public:
    RestService(ServerContext &c, PgPool *db, const RestSettings &s) : c_(c), db_(db)
    {
        maxRows_ = s.maxRows;
        maxBody_ = s.maxBody;
        cacheMs_ = s.cacheMs;
        listener_ = std::make_unique<SchemaListener>(db_->conninfo());
        // A notification just marks the cache as old; the next call of catalog() does the reload.
        // The listener is owned by this service and is also the connection's context object, so
        // the callback ends with it.
        QObject::connect(listener_.get(), &SchemaListener::reload, listener_.get(), [this] { loadedAt_ = 0; });
        listener_->start();
    }

    QCoro::Task<HttpResponse> handle(HttpRequest req)
    {
        // The schema cache and the pool are this service's alone: one per lane, never shared.
        Q_ASSERT_X(QThread::currentThread() == thread_, "RestService", "served from another thread than its own");
        std::optional<RestError> failure;
        try {
            co_return co_await serve(std::move(req));
        } catch (const RestError &e) {
            failure = e;
        } catch (const ApiError &e) {
            const QByteArray code = e.code.startsWith("PGRST") ? e.code
                                    : e.message.contains(QLatin1String("expired"), Qt::CaseInsensitive)
                                        ? QByteArray("PGRST303")
                                        : QByteArray("PGRST301");
            failure = RestError(e.status, code, e.message);
        } catch (const PgUnavailable &) {
            failure = RestError(503, "PGRST001", QStringLiteral("Database client error. Retrying the connection."));
        } catch (const PgError &e) {
            failure = fromPg(e, false);
        } catch (const std::exception &e) {
            qCWarning(lcRest) << "request failed:" << e.what();
            failure = RestError(500, "PGRST000", QStringLiteral("Internal server error"));
        }
        co_return errorResponse(*failure);
    }

private:
    ServerContext &c_;
    PgPool *db_;
    // Taken at construction, so the object must be built in the thread that will serve with it.
    QThread *const thread_ = QThread::currentThread();
    // A pointer to const, replaced as a whole on reload: requests that still hold the old catalog
    // go on reading it undisturbed.
    std::shared_ptr<const Catalog> cat_;
    // Setting loadedAt_ to 0 makes the next request find the cache old. lastMissReload_ spaces out
    // the reloads that unknown names cause.
    qint64 loadedAt_ = 0, lastMissReload_ = 0;
    bool loading_ = false;
    std::unique_ptr<SchemaListener> listener_;
    qint64 maxRows_ = 1000, maxBody_ = 0, cacheMs_ = 60000;

    // The cached catalog; reloaded when old, when notified, or when a name was missed.
    QCoro::Task<std::shared_ptr<const Catalog>> catalog(bool missed)
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // A missed name reloads at most ten times a second, so unknown names cannot flood the catalog.
        const bool retry = missed && now - lastMissReload_ > 100;
        if (retry)
            lastMissReload_ = now;
        const bool stale = !cat_ || now - loadedAt_ > cacheMs_ || retry;
        // When only old, one request reloads while the others go on with the old catalog.
        if (stale && (!cat_ || retry || !loading_)) {
            loading_ = true;
            std::exception_ptr failure;
            try {
                PgResult r = co_await db_->query(catalogQuery());
                if (r.rows.isEmpty() || !r.rows.first().value(0))
                    throw std::runtime_error("empty catalog");
                cat_ = std::make_shared<const Catalog>(parseCatalog(*r.rows.first().value(0)));
                loadedAt_ = QDateTime::currentMSecsSinceEpoch();
            } catch (...) {
                failure = std::current_exception();
            }
            loading_ = false;
            if (failure)
                std::rethrow_exception(failure);
        }
        // A copy: QCoro's return_value moves from any non-const lvalue, which would empty the cache.
        std::shared_ptr<const Catalog> copy = cat_;
        co_return copy;
    }

    // Codes that mean a name was not found in the catalog: a column, a table or a function. An
    // outdated cache can cause these, so serve plans a second time after them; other refusals
    // would come out the same.
    static bool isMiss(const RestError &e)
    {
        return e.code == "42703" || e.code == "PGRST204" || e.code == "PGRST202" || e.code == "PGRST205";
    }

    QCoro::Task<HttpResponse> serve(HttpRequest req)
    {
        const QString rel = req.path.mid(QStringLiteral("/rest/v1/").size());
        const bool rpc = rel.startsWith(QStringLiteral("rpc/"));
        const QString name = rpc ? rel.mid(4) : rel;
        if (name.isEmpty() || name.contains(u'/'))
            throw RestError(404, "PGRST125", QStringLiteral("Invalid path specified in request URL"));

        const QByteArray method = req.method;
        const bool reading = method == "GET" || method == "HEAD";
        const QByteArray profile = req.header(reading ? "accept-profile" : "content-profile").trimmed();
        if (!profile.isEmpty() && profile != "public")
            throw RestError(406, "PGRST106", QStringLiteral("Invalid schema: %1").arg(QString::fromUtf8(profile)),
                            QJsonValue::Null, QStringLiteral("Only the following schemas are exposed: public"));
        if (maxBody_ > 0 && req.body.size() > maxBody_)
            throw RestError(413, "PGRST413", QStringLiteral("Payload too large"),
                            QStringLiteral("The request body is larger than %1 bytes.").arg(maxBody_));

        // The session lookup rides in the request's own transaction (one round trip fewer).
        const Caller caller = co_await c_.resolveCallerDeferred(req);
        if (rpc && caller.role != QLatin1String("service_role") && !addressWithinLimit(c_, name, req.peer))
            throw RestError(400, "P0001", QStringLiteral("rate_limited")); // as the procedures' own limits answer
        const bool single = req.header("accept").contains(kObjectType.toByteArray());
        const Prefer prefer = parsePrefer(req.header("prefer"));

        std::shared_ptr<const Catalog> cat = co_await catalog(false);
        Statement st;
        std::optional<RestError> miss, refused;
        try {
            st = rpc ? planCall(*cat, name, req, prefer) : planTable(*cat, name, req, prefer);
        } catch (const RestError &e) {
            if (isMiss(e))
                miss = e;
            else
                refused = e;
        }
        if (miss) { // the schema may have changed since the cache was read
            cat = co_await catalog(true);
            try {
                st = rpc ? planCall(*cat, name, req, prefer) : planTable(*cat, name, req, prefer);
            } catch (const RestError &e) {
                refused = e;
            }
        }
        if (refused) {
            // An ended session learns nothing from a refused request: its own refusal comes first.
            if (!caller.sessionChecked) { // on this thread's connections: the session check alone
                std::shared_ptr<PgConn> conn = co_await db_->acquire();
                co_await c_.runAs(*conn, caller, &req, QList<PgStatement>(), false);
            }
            throw *refused;
        }
        if (st.timeout.isEmpty())
            st.timeout = cat->roleTimeouts.value(caller.role);
        co_return co_await execute(std::move(req), caller, st, single, prefer);
    }

    Statement planTable(const Catalog &cat, const QString &name, const HttpRequest &req, const Prefer &prefer) const
    {
        const Table *t = cat.table(name);
        if (!t) {
            const QString c = cat.closestTable(name);
            throw RestError(
                404, "PGRST205",
                QStringLiteral("Could not find the table '%1.%2' in the schema cache").arg(cat.schema, name),
                QJsonValue::Null,
                c.isEmpty() ? QJsonValue(QJsonValue::Null)
                            : QJsonValue(QStringLiteral("Perhaps you meant the table '%1.%2'").arg(cat.schema, c)));
        }
        Plan plan = parseQuery(req.query);
        Statement st;
        const QByteArray &m = req.method;
        const bool wantRows = prefer.ret == Prefer::Representation;
        if (m == "GET" || m == "HEAD") {
            if (!plan.limit && !plan.offset) {
                qint64 off = 0;
                std::optional<qint64> lim;
                if (parseRange(req.header("range"), &off, &lim)) {
                    plan.offset = off;
                    plan.limit = lim;
                }
            }
            st.sql = buildRead(*t, plan, prefer.countExact, maxRows_);
            st.counted = prefer.countExact;
            st.offset = plan.offset.value_or(0);
            return st;
        }
        if (m != "POST" && (plan.limit || plan.offset))
            throw RestError(400, "PGRST100", QStringLiteral("failed to parse limit parameter"),
                            QStringLiteral("limit and offset are not supported on updates and deletes"));
        if (m == "POST" || m == "PATCH") {
            const bool post = m == "POST";
            QByteArray array;
            QStringList keys =
                bodyKeys(req.body.trimmed().isEmpty() && !post ? QByteArray("{}") : req.body, post, &array);
            if (post && !plan.columns.isEmpty())
                keys = plan.columns;
            for (const QString &k : keys)
                if (!t->column(k))
                    throw RestError(
                        400, "PGRST204",
                        QStringLiteral("Could not find the '%1' column of '%2' in the schema cache").arg(k, t->name));
            if (post) {
                st.sql = buildInsert(*t, plan, array, keys, prefer, wantRows);
                st.okStatus = 201;
            } else {
                if (keys.isEmpty()) { // nothing to change: answer what would have been touched
                    st.sql = buildRead(*t, plan, false, 0);
                    st.noBody = !wantRows;
                    return st;
                }
                st.sql = buildUpdate(*t, plan, req.body, keys, wantRows);
                st.okStatus = wantRows ? 200 : 204;
            }
            st.kind = wantRows ? Statement::Rows : Statement::Affected;
            return st;
        }
        if (m == "DELETE") {
            st.sql = buildDelete(*t, plan, wantRows);
            st.kind = wantRows ? Statement::Rows : Statement::Affected;
            st.okStatus = wantRows ? 200 : 204;
            return st;
        }
        throw RestError(405, "PGRST117", QStringLiteral("Unsupported HTTP method: %1").arg(QString::fromLatin1(m)));
    }

    Statement planCall(const Catalog &cat, const QString &name, const HttpRequest &req, const Prefer &) const
    {
        const QByteArray &m = req.method;
        Statement st;
        QStringList keys;
        QByteArray args;
        Plan plan;
        if (m == "GET" || m == "HEAD") {
            QStringList argNames;
            for (const Function &f : cat.functions.value(name))
                for (const FuncArg &a : f.args)
                    argNames << a.name;
            plan = parseQuery(req.query, &argNames);
            QJsonObject o;
            for (const auto &[k, v] : plan.rest) {
                if (o.contains(k))
                    throw RestError(400, "PGRST100", QStringLiteral("failed to parse arguments (%1)").arg(k),
                                    QStringLiteral("argument given twice"));
                o.insert(k, v);
                keys << k;
            }
            args = QJsonDocument(o).toJson(QJsonDocument::Compact);
            st.readOnly = true; // a GET must not change anything, whatever the function does
        } else if (m == "POST") {
            plan = parseQuery(req.query);
            args = req.body.trimmed().isEmpty() ? QByteArray("{}") : req.body;
            QJsonParseError err;
            const QJsonDocument doc = QJsonDocument::fromJson(args, &err);
            if (err.error != QJsonParseError::NoError || doc.isNull())
                throw RestError(400, "PGRST102", QStringLiteral("Empty or invalid json"));
            if (doc.isObject())
                keys = doc.object().keys();
        } else {
            throw RestError(405, "PGRST101", QStringLiteral("Only GET and POST verbs are allowed for functions"));
        }
        bool singleJson = false;
        const QJsonDocument doc = QJsonDocument::fromJson(args);
        const Function &f = resolveFunction(cat, name, doc.isObject() ? keys : QStringList{}, &singleJson);
        if (!singleJson && !doc.isObject())
            throw RestError(400, "PGRST102", QStringLiteral("Empty or invalid json"),
                            QStringLiteral("the arguments must be a JSON object"));
        st.sql = buildCall(f, plan, args, keys, singleJson, maxRows_);
        st.kind = f.result == Function::Void     ? Statement::Void
                  : f.result == Function::Scalar ? Statement::Scalar
                                                 : Statement::Rows;
        st.offset = plan.offset.value_or(0);
        st.timeout = f.statementTimeout;
        // A procedure given a longer time-out of its own is a long one; when it answers a JSON
        // document (a data export), the answer can be any size and is not held in memory.
        st.spooled = st.kind == Statement::Scalar && !f.statementTimeout.isEmpty()
                     && (f.returnType == u"json" || f.returnType == u"jsonb");
        return st;
    }

    // The value in pieces of a megabyte through a cursor, each written to a private file as it
    // arrives: the service holds about two pieces at a time, whatever the value's size. The
    // value is made once ("offset 0" keeps the planner from repeating the call for each piece).
    QCoro::Task<HttpResponse> executeSpooled(HttpRequest req, Caller caller, Statement st, bool single)
    {
        std::shared_ptr<PgConn> conn = co_await db_->acquire();
        PgTransaction tx = PgTransaction::adopt(*conn);
        const QString dir = QDir(c_.config.dataDir()).filePath(QStringLiteral("spool"));
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        auto file = std::make_shared<QTemporaryFile>(QDir(dir).filePath(QStringLiteral("answer-XXXXXX")));
        if (!file->open())
            throw RestError(500, "PGRST000", QStringLiteral("The answer could not be stored for sending"));
        std::optional<PgError> pgFailure;
        try {
            co_await c_.beginAs(*conn, caller, &req);
            if (st.readOnly)
                co_await conn->query("set transaction read only");
            if (!st.timeout.isEmpty())
                co_await conn->query("select set_config('statement_timeout', $1, true)", params(st.timeout.toUtf8()));
            co_await conn->query("declare rest_spool no scroll cursor for "
                                 "select substring(_x._b from _o for 1048576) from (select convert_to(coalesce(_s._v, "
                                 "'null'), 'UTF8') as _b from ("
                                     + st.sql.text
                                     + ") _s(_v) offset 0) _x cross join lateral generate_series(1, "
                                       "greatest(octet_length(_x._b), 1), 1048576) _o",
                                 st.sql.params);
            for (;;) {
                const PgResult piece = co_await conn->query("fetch 2 from rest_spool");
                for (const auto &row : piece.rows) {
                    const QByteArray hex = row.value(0).value_or(QByteArray());
                    const QByteArray bytes = QByteArray::fromHex(hex.mid(2)); // bytea comes as \x and its hex
                    if (file->write(bytes) != bytes.size())
                        throw RestError(500, "PGRST000", QStringLiteral("The answer could not be stored for sending"));
                }
                if (piece.rows.size() < 2)
                    break;
            }
            co_await tx.commit();
        } catch (const PgError &e) {
            pgFailure = e;
        }
        if (pgFailure) {
            co_await tx.rollback();
            throw fromPg(*pgFailure, caller.role == u"anon");
        }
        file->flush();
        HttpResponse resp;
        resp.status = 200;
        resp.setHeader("Content-Type", single ? QByteArray("application/vnd.pgrst.object+json; charset=utf-8")
                                              : QByteArray("application/json; charset=utf-8"));
        resp.bodyDevice = file;
        co_return resp;
    }

    QCoro::Task<HttpResponse> execute(HttpRequest req, Caller caller, Statement st, bool single, Prefer prefer)
    {
        if (st.spooled && !prefer.txRollback)
            co_return co_await executeSpooled(std::move(req), std::move(caller), std::move(st), single);
        std::shared_ptr<PgConn> conn = co_await db_->acquire();
        // What this request opens on conn (beginAs, or runAs's own round trip): rolled back unless
        // committed below, whichever way the answer leaves.
        PgTransaction tx = PgTransaction::adopt(*conn);
        std::optional<PgError> pgFailure;
        std::exception_ptr other;
        PgResult r;
        // Reads, and writes whose answer needs no look before the commit, go in one round trip.
        const bool reads = req.method == "GET" || req.method == "HEAD";
        const bool checkFirst = single && (st.kind == Statement::Rows || st.kind == Statement::Affected) && !reads;
        try {
            PgStatement timeout;
            timeout.sql = "select set_config('statement_timeout', $1, true)";
            timeout.params = params(st.timeout.toUtf8());
            if (checkFirst) {
                co_await c_.beginAs(*conn, caller, &req);
                if (!st.timeout.isEmpty())
                    co_await conn->query(timeout.sql, timeout.params);
                r = co_await conn->query(st.sql.text, st.sql.params);
            } else {
                QList<PgStatement> statements;
                if (!st.timeout.isEmpty())
                    statements.append(timeout);
                if (st.readOnly) {
                    PgStatement ro;
                    ro.sql = "set transaction read only";
                    statements.append(ro);
                }
                PgStatement main;
                main.sql = st.sql.text;
                main.params = st.sql.params;
                statements.append(main);
                QList<PgResult> results = co_await c_.runAs(*conn, caller, &req, statements, !prefer.txRollback);
                if (!results.isEmpty())
                    r = results.last();
            }
        } catch (const PgError &e) {
            pgFailure = e;
        } catch (...) {
            other = std::current_exception();
        }
        const bool anon = caller.role == u"anon";
        if (other)
            std::rethrow_exception(other);
        if (pgFailure) {
            const QByteArray s = pgFailure->sqlstate;
            if (s == "42703" || s == "42883" || s == "42P01")
                loadedAt_ = 0; // schema changed under the cache
            throw fromPg(*pgFailure, anon);
        }

        // Rows the answer counts: returned rows, or affected rows of a minimal write.
        qint64 n = 0;
        if (st.kind == Statement::Rows && !r.rows.isEmpty() && r.rows.first().size() >= 2)
            n = r.rows.first().value(1).value_or(QByteArray("0")).toLongLong();
        else if (st.kind == Statement::Affected)
            n = r.affected;
        if (single && (st.kind == Statement::Rows || st.kind == Statement::Affected) && n != 1) {
            throw RestError(406, "PGRST116", QStringLiteral("Cannot coerce the result to a single JSON object"),
                            QStringLiteral("The result contains %1 rows").arg(n));
        }
        qint64 total = -1;
        if (st.counted && r.rows.size() == 1 && r.rows.first().size() >= 4)
            total = r.rows.first().value(3).value_or(QByteArray("0")).toLongLong();
        if (st.counted && n == 0 && st.offset > 0 && total >= 0 && st.offset >= total)
            throw RestError(
                416, "PGRST103", QStringLiteral("Requested range not satisfiable"),
                QStringLiteral("An offset of %1 was requested, but there are only %2 rows.").arg(st.offset).arg(total));

        if (checkFirst) {
            if (prefer.txRollback) {
                co_await tx.rollback();
            } else {
                try {
                    co_await tx.commit();
                } catch (const PgError &e) { // deferred constraints fail here
                    pgFailure = e;
                }
                if (pgFailure)
                    throw fromPg(*pgFailure, anon);
            }
        }

        const QByteArray ctype = single ? QByteArray("application/vnd.pgrst.object+json; charset=utf-8")
                                        : QByteArray("application/json; charset=utf-8");
        HttpResponse resp;
        switch (st.kind) {
        case Statement::Void: resp = HttpResponse::empty(204); break;
        case Statement::Affected:
            resp = st.okStatus == 201 ? HttpResponse::bytes(201, {}, ctype) : HttpResponse::empty(204);
            break;
        case Statement::Scalar: {
            std::optional<QByteArray> v = r.rows.isEmpty() ? std::nullopt : r.rows.first().value(0);
            resp = HttpResponse::bytes(200, v.value_or(QByteArray("null")), ctype);
            break;
        }
        case Statement::Rows: {
            const auto &row = r.rows.first();
            QByteArray body =
                single ? row.value(2).value_or(QByteArray("null")) : row.value(0).value_or(QByteArray("[]"));
            int status = st.okStatus;
            if (st.counted && total >= 0 && n < total)
                status = 206;
            resp = HttpResponse::bytes(status, body, ctype);
            const QByteArray range =
                n > 0 ? QByteArray::number(st.offset) + '-' + QByteArray::number(st.offset + n - 1) : QByteArray("*");
            resp.setHeader("Content-Range", range + '/' + (total >= 0 ? QByteArray::number(total) : QByteArray("*")));
            break;
        }
        }
        if (st.noBody)
            resp = HttpResponse::empty(204);
        if (!prefer.applied.isEmpty())
            resp.setHeader("Preference-Applied", prefer.applied.join(QStringLiteral(", ")).toUtf8());
        co_return resp;
    }
};

// A lane's own connections and service, made and destroyed in the lane's thread.
struct LaneState {
    // Must stay ahead of service: members are built in order and destroyed in reverse, so the pool
    // exists before the service takes its address and outlives it.
    PgPool pool;
    RestService service;
    LaneState(ServerContext &c, const QByteArray &conninfo, int poolSize, const RestSettings &s)
        : pool(conninfo, poolSize), service(c, &pool, s)
    {
    }
};

} // namespace

void installRest(ServerContext &c)
{
    RestSettings s;
    s.maxRows = c.config.value(QStringLiteral("rest/max_rows"), 1000).toLongLong();
    s.maxBody = c.config.value(QStringLiteral("rest/max_body_bytes"), 4 * 1024 * 1024).toLongLong();
    s.cacheMs = c.config.value(QStringLiteral("rest/schema_cache_ms"), 60000).toLongLong();
    auto *svc = new RestService(c, c.db, s); // lives as long as the process
    c.http->route("/rest/v1/", [svc](HttpRequest r) { return svc->handle(std::move(r)); });
    // Answers spooled by a run that stopped without removing them hold people's data: they go.
    QDir spool(QDir(c.config.dataDir()).filePath(QStringLiteral("spool")));
    for (const QString &name : spool.entryList(QDir::Files | QDir::Hidden))
        spool.remove(name);

    // Connections that start with a REST request are served by threads of their own (rest/threads, 0: none),
    // one per two cores: the other half is PostgreSQL's.
    const int defaultLanes = std::clamp(QThread::idealThreadCount() / 2, 1, 16);
    const int lanes = c.config.value(QStringLiteral("rest/threads"), defaultLanes).toInt();
    if (lanes <= 0)
        return;
    const int poolSize = c.config.value(QStringLiteral("rest/pool_size"), 8).toInt();
    const QByteArray conninfo = c.db->conninfo();
    ServerContext *ctx = &c;
    c.http->laneRoute("/rest/v1/", lanes, [ctx, conninfo, poolSize, s]() -> HttpHandler {
        auto state = std::make_shared<LaneState>(*ctx, conninfo, poolSize, s);
        return [state](HttpRequest r) { return state->service.handle(std::move(r)); };
    });
}

} // namespace mws
