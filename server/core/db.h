#pragma once
// PostgreSQL over libpq's asynchronous API on the Qt event loop
// (PQsendQueryParams + QSocketNotifier): no call here blocks the loop.

#include <QByteArray>
#include <QList>

#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>

#include <qcorotask.h>

namespace mws {

using PgParam = std::optional<QByteArray>; // text format; std::nullopt is SQL NULL

struct PgError : std::runtime_error { // from a failed statement (fields from PQresultErrorField)
    QByteArray sqlstate, message, detail, hint;
    using std::runtime_error::runtime_error;
};
struct PgUnavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
}; // connection lost / cannot connect

struct PgResult {
    QList<QByteArray> columns;
    QList<unsigned> types; // type OIDs
    QList<QList<std::optional<QByteArray>>> rows; // text format; nullopt = NULL
    qint64 affected = 0; // PQcmdTuples
    int column(const QByteArray &name) const; // -1 if absent
    // Convenience: value of row r, column by name; nullopt when NULL or absent.
    std::optional<QByteArray> value(int row, const QByteArray &name) const;
};

// Builds a parameter list without a braced list: g++ 12 miscompiles (rejects) initializer lists
// inside coroutines ("array used as initializer"), so coroutines should call params(a, b, c).
// It also destroys temporaries of a ?: inside a co_await expression twice: compute such values first.
inline void appendParam(QList<PgParam> &) {}
template <class T, class... R> void appendParam(QList<PgParam> &l, T &&v, R &&...rest)
{
    l.append(PgParam(std::forward<T>(v)));
    appendParam(l, std::forward<R>(rest)...);
}
template <class... A> QList<PgParam> params(A &&...a)
{
    QList<PgParam> l;
    l.reserve(sizeof...(A));
    appendParam(l, std::forward<A>(a)...);
    return l;
}

class PgPool;

struct PgStatement {
    QByteArray sql;
    QList<PgParam> params;
};

class PgConn { // one connection; one statement at a time (callers await in turn)
public:
    ~PgConn();
    QCoro::Task<PgResult> query(QByteArray sql, QList<PgParam> params = {}); // throws PgError / PgUnavailable
    // Sends several statements in one round trip (libpq pipeline mode) and returns one result each.
    // After a failing statement the rest are skipped; the first error is thrown once all are read.
    // E.g. {begin, set_config(...), the call, commit}: a failed call leaves the transaction aborted
    // (the pool rolls it back when the connection comes back).
    QCoro::Task<QList<PgResult>> pipeline(QList<PgStatement> statements);
    // Several statements without parameters (e.g. "begin; set local ...") are fine through query() with no params.
    bool broken() const;
    bool inTransaction() const; // transaction open or failed (PQtransactionStatus)

    struct Impl;

private:
    friend class PgPool;
    friend class PgTransaction;
    PgConn();
    std::unique_ptr<Impl> d;
};

// One transaction on a connection: begin() opens it, commit() or rollback() ends it. Left without
// either (an exception on the way), it is rolled back before the connection's next statement, or
// when the connection returns to the pool. A destructor cannot await, hence the deferred rollback.
class PgTransaction {
public:
    static QCoro::Task<PgTransaction> begin(PgConn &conn);
    // Takes over a transaction already opened on conn (e.g. by ServerContext::beginAs).
    static PgTransaction adopt(PgConn &conn);
    PgTransaction(PgTransaction &&other) noexcept;
    PgTransaction &operator=(PgTransaction &&) = delete;
    ~PgTransaction();
    QCoro::Task<void> commit(); // a failing commit (deferred constraints) throws; the transaction is over either way
    QCoro::Task<void> rollback(); // never throws: a broken connection is replaced by the pool
private:
    explicit PgTransaction(PgConn &conn) : conn_(&conn) {}
    PgConn *conn_;
};

class PgPool {
public:
    PgPool(QByteArray conninfo, int size);
    ~PgPool();
    QCoro::Task<std::shared_ptr<PgConn>>
    acquire(); // back to the pool when the last copy dies; a broken one is replaced
    QCoro::Task<PgResult> query(QByteArray sql, QList<PgParam> params = {}); // acquire+query+release
    QByteArray conninfo() const;

    struct Impl;

private:
    std::shared_ptr<Impl> d;
};

} // namespace mws
