#include "core/db.h"
#include "core/db_p.h"

#include <QLoggingCategory>
#include <QHash>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <libpq-fe.h>

#include <utility>

#include <qcorosignal.h>
#include <qcorotimer.h>

Q_LOGGING_CATEGORY(lcDb, "mws.db")

namespace mws {

int PgResult::column(const QByteArray &name) const { return int(columns.indexOf(name)); }

// An unknown column, a row out of range and an SQL NULL all come back as nullopt, so a caller that
// must tell them apart has to check column() and the row count.
std::optional<QByteArray> PgResult::value(int row, const QByteArray &name) const
{
    const int c = column(name);
    if (c < 0 || row < 0 || row >= rows.size())
        return std::nullopt;
    return rows[row][c];
}

struct PgConn::Impl {
    PGconn *conn = nullptr;
    std::unique_ptr<QSocketNotifier> rd, wr;
    int fd = -1;
    PgWaker waker;
    bool broken = false;
    bool busy = false;
    bool rollbackPending = false; // a PgTransaction ended without commit or rollback
    // Statements of pipelines already prepared on this connection (text -> name): a repeated
    // call skips parsing and planning, as a prepared client does.
    QHash<QByteArray, QByteArray> prepared;
    int preparedCount = 0;

    // The notifiers go first because PQfinish closes the socket they watch.
    ~Impl()
    {
        rd.reset();
        wr.reset();
        if (conn)
            PQfinish(conn);
    }

    // Binds the notifiers to the given socket. libpq may switch to another socket while
    // connecting, for instance when it tries a further address, so connectConn calls this on each
    // round; an unchanged socket keeps its notifiers.
    void watch(int socket)
    {
        if (socket == fd && rd)
            return;
        rd.reset();
        wr.reset();
        fd = socket;
        if (fd < 0)
            return;
        rd = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        wr = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
        // A socket is writable nearly all the time, so an enabled write notifier would fire on and
        // on; it is switched on just for the waits that need it.
        wr->setEnabled(false);
        QObject::connect(rd.get(), &QSocketNotifier::activated, &waker, [this] { waker.wake(); });
        QObject::connect(wr.get(), &QSocketNotifier::activated, &waker, [this] { waker.wake(); });
        // Idle in the pool: notice a closed server at once instead of spinning on a readable socket.
        QObject::connect(rd.get(), &QSocketNotifier::activated, &waker, [this] {
            // While a statement or the connect is running, its coroutine reads the input itself
            // and handles the errors.
            if (busy || !conn)
                return;
            if (!PQconsumeInput(conn) || PQstatus(conn) != CONNECTION_OK) {
                broken = true;
                rd->setEnabled(false);
            }
            // Notifications that arrive while idle are thrown away; reading them frees the memory
            // libpq holds for them.
            while (PGnotify *n = PQnotifies(conn))
                PQfreemem(n);
        });
    }

    QByteArray errorText() const
    {
        return conn ? QByteArray(PQerrorMessage(conn)).trimmed() : QByteArray("no connection");
    }
};

PgConn::PgConn() : d(std::make_unique<Impl>()) {}
PgConn::~PgConn() = default;

bool PgConn::broken() const { return d->broken || !d->conn || PQstatus(d->conn) != CONNECTION_OK; }

// A failed transaction counts too, as it stays open until a rollback, and so does a command still
// in progress.
bool PgConn::inTransaction() const
{
    if (!d->conn)
        return false;
    const auto st = PQtransactionStatus(d->conn);
    return st == PQTRANS_INTRANS || st == PQTRANS_INERROR || st == PQTRANS_ACTIVE;
}

static QCoro::Task<bool> connectConn(PgConn::Impl *d, QByteArray conninfo, int timeoutMs)
{
    d->busy = true;
    struct BusyGuard {
        PgConn::Impl *d;
        ~BusyGuard() { d->busy = false; }
    } guard{d};
    d->conn = PQconnectStart(conninfo.constData());
    if (!d->conn || PQstatus(d->conn) == CONNECTION_BAD) {
        d->broken = true;
        co_return false;
    }
    PQsetnonblocking(d->conn, 1);
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(timeoutMs);
    QObject::connect(&deadline, &QTimer::timeout, &d->waker, [d] { d->waker.wake(); });
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
        if (st == PGRES_POLLING_OK)
            break;
        if (st == PGRES_POLLING_FAILED) {
            d->broken = true;
            co_return false;
        }
        d->watch(PQsocket(d->conn));
        if (d->fd < 0) {
            d->broken = true;
            co_return false;
        }
        d->rd->setEnabled(st == PGRES_POLLING_READING);
        d->wr->setEnabled(st == PGRES_POLLING_WRITING);
        co_await d->waker.wait();
        if (!deadline.isActive()) {
            d->broken = true;
            co_return false;
        }
        st = PQconnectPoll(d->conn);
    }
    d->watch(PQsocket(d->conn));
    d->rd->setEnabled(true);
    d->wr->setEnabled(false);
    co_return true;
}

namespace {

// Copies everything out of r but does not free it; the caller still has to call PQclear.
PgResult convertResult(PGresult *r)
{
    PgResult res;
    const int nf = PQnfields(r), nt = PQntuples(r);
    res.columns.reserve(nf);
    for (int c = 0; c < nf; ++c) {
        res.columns.append(QByteArray(PQfname(r, c)));
        res.types.append(PQftype(r, c));
    }
    res.rows.reserve(nt);
    for (int t = 0; t < nt; ++t) {
        QList<std::optional<QByteArray>> row;
        row.reserve(nf);
        for (int c = 0; c < nf; ++c) {
            // PQgetvalue returns an empty string for NULL as well, so NULL has to be asked for
            // separately to stay distinct from ''.
            if (PQgetisnull(r, t, c))
                row.append(std::nullopt);
            else
                row.append(QByteArray(PQgetvalue(r, t, c), PQgetlength(r, t, c)));
        }
        res.rows.append(std::move(row));
    }
    // PQcmdTuples gives an empty string for commands without a row count, which converts to 0.
    res.affected = QByteArray(PQcmdTuples(r)).toLongLong();
    return res;
}

PgError convertError(PGresult *r)
{
    auto field = [r](int code) {
        const char *v = PQresultErrorField(r, code);
        return v ? QByteArray(v) : QByteArray();
    };
    QByteArray msg = field(PG_DIAG_MESSAGE_PRIMARY);
    // Errors raised by libpq itself may lack the separate fields, so the whole message text is
    // used instead.
    if (msg.isEmpty())
        msg = QByteArray(PQresultErrorMessage(r)).trimmed();
    PgError e(msg.toStdString());
    e.sqlstate = field(PG_DIAG_SQLSTATE);
    e.message = msg;
    e.detail = field(PG_DIAG_MESSAGE_DETAIL);
    e.hint = field(PG_DIAG_MESSAGE_HINT);
    return e;
}

// Class 08 is matched by prefix, so "08006" counts. From class 57 just three states are taken,
// because others there, such as a cancelled query (57014), leave the connection usable.
bool connectionClass(const PgError &e)
{
    return e.sqlstate.startsWith("08") || e.sqlstate == "57P01" || e.sqlstate == "57P02" || e.sqlstate == "57P03";
}

// After the last result of a query or pipeline: throws what it ended with, if anything.
void finish(PgConn::Impl *d, const std::optional<PgError> &error)
{
    if (PQstatus(d->conn) != CONNECTION_OK) {
        d->broken = true;
        throw PgUnavailable(d->errorText().toStdString());
    }
    if (!error)
        return;
    // A lost server shows up as an error result with a connection-class state.
    if (connectionClass(*error)) {
        d->broken = true;
        throw PgUnavailable(error->message.toStdString());
    }
    // A prepared statement whose tables changed shape: start afresh on a new connection.
    if (error->sqlstate == "0A000" && error->message.contains("cached plan"))
        d->broken = true;
    // Reached with the connection usually still usable: an SQL error alone does not make the pool
    // discard it.
    throw *error;
}

} // namespace

QCoro::Task<PgResult> PgConn::query(QByteArray sql, QList<PgParam> params)
{
    Impl *d = this->d.get();
    Q_ASSERT_X(d->waker.thread() == QThread::currentThread(), "PgConn",
               "a connection serves only the thread that opened it (each REST lane has its own pool)");
    if (broken())
        throw PgUnavailable("database connection is not available");
    if (d->busy)
        throw std::logic_error("PgConn::query while another statement runs on this connection");
    if (d->rollbackPending) {
        d->rollbackPending = false;
        if (inTransaction())
            co_await query("rollback");
    }
    d->busy = true;
    struct BusyGuard {
        Impl *d;
        ~BusyGuard() { d->busy = false; }
    } guard{d};

    int ok;
    if (params.isEmpty()) {
        ok = PQsendQuery(d->conn, sql.constData());
    } else {
        std::vector<const char *> values(params.size());
        std::vector<int> lengths(params.size());
        for (int i = 0; i < params.size(); ++i) {
            values[i] = params[i] ? params[i]->constData() : nullptr;
            lengths[i] = params[i] ? int(params[i]->size()) : 0;
        }
        ok = PQsendQueryParams(d->conn, sql.constData(), int(params.size()), nullptr, values.data(), lengths.data(),
                               nullptr, 0);
    }
    if (!ok) {
        d->broken = PQstatus(d->conn) != CONNECTION_OK;
        const QByteArray err = d->errorText();
        if (d->broken)
            throw PgUnavailable(err.toStdString());
        PgError e(err.toStdString());
        e.message = err;
        throw e;
    }
    // Flush what libpq could not write at once.
    for (;;) {
        const int f = PQflush(d->conn);
        if (f == 0)
            break;
        if (f < 0) {
            d->broken = true;
            throw PgUnavailable(d->errorText().toStdString());
        }
        d->wr->setEnabled(true);
        co_await d->waker.wait();
        d->wr->setEnabled(false);
    }

    PgResult out;
    std::optional<PgError> error;
    bool haveResult = false;
    for (;;) {
        while (!PQisBusy(d->conn)) {
            PGresult *r = PQgetResult(d->conn);
            if (!r)
                goto done;
            const ExecStatusType st = PQresultStatus(r);
            if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK || st == PGRES_EMPTY_QUERY) {
                if (!error) {
                    // Several statements: the last result with rows (or the last one) wins.
                    if (st == PGRES_TUPLES_OK || !haveResult || out.columns.isEmpty()) {
                        out = convertResult(r);
                        haveResult = true;
                    }
                }
            } else if (!error) {
                error = convertError(r);
            }
            PQclear(r);
        }
        co_await d->waker.wait();
        if (!PQconsumeInput(d->conn)) {
            d->broken = true;
            throw PgUnavailable(d->errorText().toStdString());
        }
    }
done:
    finish(d, error);
    co_return out;
}

QCoro::Task<QList<PgResult>> PgConn::pipeline(QList<PgStatement> statements)
{
    Impl *d = this->d.get();
    Q_ASSERT_X(d->waker.thread() == QThread::currentThread(), "PgConn",
               "a connection serves only the thread that opened it (each REST lane has its own pool)");
    if (broken())
        throw PgUnavailable("database connection is not available");
    if (d->busy)
        throw std::logic_error("PgConn::pipeline while another statement runs on this connection");
    if (d->rollbackPending) {
        d->rollbackPending = false;
        if (inTransaction())
            co_await query("rollback");
    }
    d->busy = true;
    struct BusyGuard {
        Impl *d;
        ~BusyGuard() { d->busy = false; }
    } guard{d};
    if (statements.isEmpty())
        co_return QList<PgResult>();

    if (!PQenterPipelineMode(d->conn)) {
        d->broken = PQstatus(d->conn) != CONNECTION_OK;
        throw PgUnavailable(d->errorText().toStdString());
    }
    // What was sent, in order: each statement, with a prepare before those seen for the first time.
    struct Sent {
        bool prepare;
        QByteArray sql, name;
    };
    std::vector<Sent> sent;
    sent.reserve(size_t(statements.size()) * 2);
    constexpr int kMaxPrepared = 256; // beyond this, one-off texts go unnamed
    for (const PgStatement &st : statements) {
        std::vector<const char *> values(st.params.size());
        std::vector<int> lengths(st.params.size());
        for (int i = 0; i < st.params.size(); ++i) {
            values[i] = st.params[i] ? st.params[i]->constData() : nullptr;
            lengths[i] = st.params[i] ? int(st.params[i]->size()) : 0;
        }
        QByteArray name = d->prepared.value(st.sql);
        bool ok = true;
        if (name.isEmpty() && d->preparedCount < kMaxPrepared) {
            bool pending = false; // the same text twice in one pipeline: prepared once
            for (const Sent &s : sent)
                if (s.prepare && s.sql == st.sql) {
                    name = s.name;
                    pending = true;
                }
            if (!pending) {
                name = "mw_" + QByteArray::number(++d->preparedCount);
                ok = PQsendPrepare(d->conn, name.constData(), st.sql.constData(), int(st.params.size()), nullptr);
                sent.push_back(Sent{true, st.sql, name});
            }
        }
        if (ok) {
            ok = name.isEmpty() ? PQsendQueryParams(d->conn, st.sql.constData(), int(st.params.size()), nullptr,
                                                    values.data(), lengths.data(), nullptr, 0)
                                : PQsendQueryPrepared(d->conn, name.constData(), int(st.params.size()), values.data(),
                                                      lengths.data(), nullptr, 0);
        }
        if (!ok) {
            d->broken = true; // half a pipeline sent: the connection cannot be trusted again
            throw PgUnavailable(d->errorText().toStdString());
        }
        sent.push_back(Sent{false, {}, {}});
    }
    if (!PQpipelineSync(d->conn)) {
        d->broken = true;
        throw PgUnavailable(d->errorText().toStdString());
    }
    for (;;) {
        const int f = PQflush(d->conn);
        if (f == 0)
            break;
        if (f < 0) {
            d->broken = true;
            throw PgUnavailable(d->errorText().toStdString());
        }
        d->wr->setEnabled(true);
        co_await d->waker.wait();
        d->wr->setEnabled(false);
        if (!PQconsumeInput(d->conn)) {
            d->broken = true;
            throw PgUnavailable(d->errorText().toStdString());
        }
    }

    QList<PgResult> out;
    out.reserve(statements.size());
    std::optional<PgError> error;
    bool current = false; // a result for the statement at out.size() was stored
    PgResult pending;
    bool synced = false;
    size_t at = 0; // index into sent of the command whose results are being read
    while (!synced) {
        while (!PQisBusy(d->conn)) {
            PGresult *r = PQgetResult(d->conn);
            if (!r) {
                // End of one command's results.
                if (at < sent.size() && sent[at].prepare) {
                    ++at;
                    continue;
                }
                ++at;
                if (out.size() < statements.size())
                    out.append(current ? std::move(pending) : PgResult());
                pending = PgResult();
                current = false;
                continue;
            }
            const ExecStatusType st = PQresultStatus(r);
            if (st == PGRES_PIPELINE_SYNC) {
                PQclear(r);
                synced = true;
                break;
            }
            if (at < sent.size() && sent[at].prepare) {
                if (st == PGRES_COMMAND_OK)
                    d->prepared.insert(sent[at].sql, sent[at].name);
                else if (st != PGRES_PIPELINE_ABORTED && !error)
                    error = convertError(r);
                PQclear(r);
                continue;
            }
            if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK || st == PGRES_EMPTY_QUERY) {
                pending = convertResult(r);
                current = true;
            } else if (st == PGRES_PIPELINE_ABORTED) {
                // skipped after an earlier failure
            } else if (!error) {
                error = convertError(r);
            }
            PQclear(r);
        }
        if (synced)
            break;
        co_await d->waker.wait();
        if (!PQconsumeInput(d->conn)) {
            d->broken = true;
            throw PgUnavailable(d->errorText().toStdString());
        }
    }
    PQexitPipelineMode(d->conn);
    finish(d, error);
    while (out.size() < statements.size())
        out.append(PgResult());
    co_return out;
}

// If "begin" throws, no transaction object exists and nothing is left to roll back. The object
// keeps a bare pointer, so conn must outlive it.
QCoro::Task<PgTransaction> PgTransaction::begin(PgConn &conn)
{
    co_await conn.query("begin");
    co_return PgTransaction(conn);
}

PgTransaction PgTransaction::adopt(PgConn &conn) { return PgTransaction(conn); }

// Emptying the source leaves one owner, so a moved-from object does not ask for a rollback when it
// is destroyed.
PgTransaction::PgTransaction(PgTransaction &&other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

// A destructor cannot await a query, so it just leaves a mark. The next query or pipeline on the
// connection rolls back first, or the pool does so when the connection is returned.
PgTransaction::~PgTransaction()
{
    if (conn_)
        conn_->d->rollbackPending = true;
}

QCoro::Task<void> PgTransaction::commit()
{
    // Taken before sending, so a second commit does nothing and a commit that throws leaves no
    // rollback mark; the pool still checks the real transaction state on return.
    PgConn *c = std::exchange(conn_, nullptr);
    if (c)
        co_await c->query("commit");
}

QCoro::Task<void> PgTransaction::rollback()
{
    PgConn *c = std::exchange(conn_, nullptr);
    if (!c)
        co_return;
    try {
        co_await c->query("rollback");
    } catch (const std::exception &) { // a broken connection is replaced by the pool
    }
}

struct PgPool::Impl : std::enable_shared_from_this<PgPool::Impl> {
    QByteArray conninfo;
    int size = 8;
    int total = 0; // open + connecting
    std::deque<std::unique_ptr<PgConn>> idle;
    PgWaker released;
    qint64 connectFailedAt = 0;

    std::shared_ptr<PgConn> wrap(std::unique_ptr<PgConn> c)
    {
        // A weak pointer, so lent connections do not keep the pool alive; one returned after the
        // pool is gone is simply closed.
        std::weak_ptr<Impl> weak = shared_from_this();
        PgConn *raw = c.release();
        return std::shared_ptr<PgConn>(raw, [weak](PgConn *p) {
            auto self = weak.lock();
            if (!self) {
                delete p;
                return;
            }
            self->giveBack(std::unique_ptr<PgConn>(p));
        });
    }

    void giveBack(std::unique_ptr<PgConn> c)
    {
        c->d->rollbackPending = false; // inTransaction() below decides
        if (c->broken()) {
            --total;
            c.reset();
            released.wake();
            return;
        }
        if (c->inTransaction()) {
            // The holder left a transaction open (an exception mid-way): close it before reuse.
            rollbackThenReturn(weak_from_this(), std::move(c));
            return;
        }
        idle.push_back(std::move(c));
        released.wake();
    }

    static QCoro::Task<void> rollbackThenReturn(std::weak_ptr<Impl> weak, std::unique_ptr<PgConn> c)
    {
        try {
            co_await c->query("rollback");
        } catch (const std::exception &) {
            // Without a confirmed rollback the state of the session is unknown, so the connection
            // is discarded below.
            c->d->broken = true;
        }
        auto self = weak.lock();
        if (!self)
            co_return;
        if (c->broken()) {
            --self->total;
            c.reset();
        } else {
            self->idle.push_back(std::move(c));
        }
        self->released.wake();
    }
};

PgPool::PgPool(QByteArray conninfo, int size) : d(std::make_shared<Impl>())
{
    d->conninfo = std::move(conninfo);
    // With a size of 0 acquire could never open a connection and would wait until its deadline, so
    // at least one is allowed.
    d->size = std::max(1, size);
}

PgPool::~PgPool() = default;

QByteArray PgPool::conninfo() const { return d->conninfo; }

QCoro::Task<std::shared_ptr<PgConn>> PgPool::acquire()
{
    std::shared_ptr<Impl> p = d;
    Q_ASSERT_X(p->released.thread() == QThread::currentThread(), "PgPool::acquire",
               "a pool serves only the thread that made it (each REST lane has its own)");
    std::unique_ptr<QTimer> deadline; // made only when there is a wait: most calls find an idle connection
    for (;;) {
        while (!p->idle.empty()) {
            std::unique_ptr<PgConn> c = std::move(p->idle.front());
            p->idle.pop_front();
            if (c->broken()) {
                --p->total;
                continue;
            }
            co_return p->wrap(std::move(c));
        }
        if (p->total < p->size) {
            ++p->total;
            std::unique_ptr<PgConn> c(new PgConn());
            bool ok = false;
            try {
                ok = co_await connectConn(c->d.get(), p->conninfo, 5000);
            } catch (...) {
                ok = false;
            }
            if (!ok) {
                --p->total;
                qCWarning(lcDb).noquote() << "cannot connect to PostgreSQL:" << c->d->errorText();
                p->released.wake();
                throw PgUnavailable("cannot connect to the database");
            }
            co_return p->wrap(std::move(c));
        }
        if (!deadline) {
            deadline = std::make_unique<QTimer>();
            deadline->setSingleShot(true);
            deadline->start(15000);
            Impl *raw = p.get();
            QObject::connect(deadline.get(), &QTimer::timeout, &p->released, [raw] { raw->released.wake(); });
        }
        co_await p->released.wait();
        if (!deadline->isActive())
            throw PgUnavailable("no database connection free");
    }
}

// Each call may run on a different connection, so statements that share a transaction or session
// settings need acquire() and one connection. c is held until the result is complete.
QCoro::Task<PgResult> PgPool::query(QByteArray sql, QList<PgParam> params)
{
    std::shared_ptr<PgConn> c = co_await acquire();
    co_return co_await c->query(std::move(sql), std::move(params));
}

} // namespace mws
