// The asynchronous pool against the stack's PostgreSQL: results, errors, pipelines, and
// connections handed back in the middle of a transaction.
#include "core/context.h"
#include "core/db.h"
#include "core/http.h"
#include "../support/run_task.h"

#include <QUuid>

#include <qcorotask.h>
#include <gtest/gtest.h>

using namespace mws;

namespace {

template <class T> QCoro::Task<void> capture(QCoro::Task<T> t, std::optional<T> *out, QByteArray *error)
{
    try {
        *out = co_await std::move(t);
    } catch (const PgError &e) {
        *error = "PgError:" + e.sqlstate;
    } catch (const PgUnavailable &) {
        *error = "PgUnavailable";
    } catch (const ApiError &e) {
        *error = "ApiError:" + e.code;
    }
}

template <class T> std::optional<T> run(QCoro::Task<T> t, QByteArray *error)
{
    std::optional<T> out;
    error->clear();
    mwtest::run(capture(std::move(t), &out, error), "the database call");
    return out;
}

QCoro::Task<PgResult> leaveTransactionOpen(PgPool *pool)
{
    auto c = co_await pool->acquire();
    co_await c->query("begin");
    co_await c->query("create temp table left_open (x int)");
    co_return PgResult(); // dropped here, still inside the transaction
}

QCoro::Task<PgResult> afterReturn(PgPool *pool)
{
    auto c = co_await pool->acquire();
    // The first column counts tables named left_open, the second tells whether no transaction id
    // is assigned. A plain select gets no id of its own, so "false" would mean that the earlier
    // writing transaction is still open.
    co_return co_await c->query("select (select count(*) from pg_class where relname = 'left_open')::text, "
                                "(txid_current_if_assigned() is null)::text");
}

QCoro::Task<QList<PgResult>> pipelineOn(PgPool *pool, QList<PgStatement> st)
{
    auto c = co_await pool->acquire();
    co_return co_await c->pipeline(std::move(st));
}

} // namespace

TEST(PgPool, QueriesErrorsPipelinesAndCleanReturns)
{
    const QByteArray conninfo = qgetenv("MW_PG_CONNINFO");
    if (conninfo.isEmpty())
        GTEST_SKIP() << "MW_PG_CONNINFO is not set";
    // With a single connection, each call below gets the one that the previous call used,
    // including after errors.
    PgPool pool(conninfo, 1);
    QByteArray err;

    // Shows both directions of parameter passing: the text "41" is cast and comes back as "42",
    // and a default PgParam goes out as NULL and returns as an empty optional.
    auto r = run(pool.query("select $1::int + 1 as n, $2::text as t", params(QByteArray("41"), PgParam())), &err);
    ASSERT_TRUE(r) << err.constData();
    EXPECT_EQ(r->value(0, "n"), QByteArray("42"));
    EXPECT_FALSE(r->value(0, "t").has_value()) << "NULL stays NULL";

    EXPECT_FALSE(run(pool.query("select 1/0"), &err));
    EXPECT_EQ(err, "PgError:22012");
    // The quote and the semicolon reach the server as data, so the only complaint is that the text
    // is no integer (22P02). Spliced into the statement they would give a different error.
    EXPECT_FALSE(run(pool.query("select $1::int", params(QByteArray("x'; drop table y; --"))), &err));
    EXPECT_EQ(err, "PgError:22P02") << "a parameter is a value, never SQL";

    QList<PgStatement> ok{{"select 1", {}}, {"select $1::text", params(QByteArray("b"))}};
    auto results = run(pipelineOn(&pool, ok), &err);
    ASSERT_TRUE(results) << err.constData();
    ASSERT_EQ(results->size(), 2);
    EXPECT_EQ(results->at(1).rows.at(0).at(0), QByteArray("b"));

    // The error in the second statement comes after "begin", so the final "commit" does not run
    // normally and the connection is left to be cleaned. The reported error must be that of the
    // failing statement, not of the ones skipped after it.
    QList<PgStatement> failing{{"begin", {}}, {"select 1/0", {}}, {"select 2", {}}, {"commit", {}}};
    EXPECT_FALSE(run(pipelineOn(&pool, failing), &err));
    EXPECT_EQ(err, "PgError:22012");

    // The one connection comes back rolled back, both after a failed pipeline and after an abandoned transaction.
    EXPECT_TRUE(run(leaveTransactionOpen(&pool), &err)) << err.constData();
    auto clean = run(afterReturn(&pool), &err);
    ASSERT_TRUE(clean) << err.constData();
    EXPECT_EQ(clean->rows.at(0).at(0), QByteArray("0"));
    EXPECT_EQ(clean->rows.at(0).at(1), QByteArray("true"));

    // Nothing is expected to listen on port 1. A failed connection must show as PgUnavailable,
    // distinct from an SQL error, and connect_timeout bounds the wait.
    PgPool nowhere("host=127.0.0.1 port=1 dbname=x user=x connect_timeout=2", 1);
    EXPECT_FALSE(run(nowhere.query("select 1"), &err));
    EXPECT_EQ(err, "PgUnavailable");
}

namespace {
// A type that capture() does not translate, so it stands for an unrelated exception passing
// through database code.
struct Midway : std::exception {};

// Rows written in transactions that end each way, on one connection; what is left, and whether a
// transaction is still open afterwards.
QCoro::Task<PgResult> transactionsEachWay(PgPool *pool)
{
    auto c = co_await pool->acquire();
    co_await c->query("create temp table if not exists tx_probe (x int)");
    co_await c->query("truncate tx_probe");
    try {
        PgTransaction tx = co_await PgTransaction::begin(*c);
        co_await c->query("insert into tx_probe values (1)");
        throw Midway();
    } catch (const Midway &) {
    }
    try {
        PgTransaction tx = co_await PgTransaction::begin(*c);
        co_await c->query("insert into tx_probe values (2)");
        co_await c->query("select 1/0"); // leaves the transaction aborted
        co_await tx.commit();
    } catch (const PgError &) {
    }
    {
        PgTransaction tx = co_await PgTransaction::begin(*c);
        co_await c->query("insert into tx_probe values (3)");
        co_await tx.commit();
    }
    {
        PgTransaction tx = co_await PgTransaction::begin(*c);
        co_await c->query("insert into tx_probe values (4)");
        co_await tx.rollback();
    }
    co_return co_await c->query("select coalesce(string_agg(x::text, ',' order by x), ''), "
                                "(txid_current_if_assigned() is null)::text from tx_probe");
}

// An exception that leaves the coroutine with the transaction and the connection.
QCoro::Task<PgResult> throwOutOfTransaction(PgPool *pool)
{
    auto c = co_await pool->acquire();
    // tx is declared after c, so it is destroyed first, while the connection it refers to is still
    // held.
    PgTransaction tx = co_await PgTransaction::begin(*c);
    co_await c->query("insert into tx_probe values (5)");
    throw Midway();
}

// Depends on transactionsEachWay() having run on the same connection, because tx_probe exists only
// in that session.
QCoro::Task<PgResult> probeRows(PgPool *pool)
{
    auto c = co_await pool->acquire();
    co_return co_await c->query("select coalesce(string_agg(x::text, ',' order by x), ''), "
                                "(txid_current_if_assigned() is null)::text from tx_probe");
}
} // namespace

TEST(PgPool, TransactionLeftByAnExceptionWritesNothingAndTheConnectionGoesOn)
{
    const QByteArray conninfo = qgetenv("MW_PG_CONNINFO");
    if (conninfo.isEmpty())
        GTEST_SKIP() << "MW_PG_CONNINFO is not set";
    PgPool pool(conninfo, 1); // one connection: every step below reuses it
    QByteArray err;
    auto r = run(transactionsEachWay(&pool), &err);
    ASSERT_TRUE(r) << err.constData();
    EXPECT_EQ(r->rows.at(0).at(0), QByteArray("3")) << "only the committed row stays";
    EXPECT_EQ(r->rows.at(0).at(1), QByteArray("true")) << "no transaction left open";

    bool escaped = false;
    try {
        mwtest::run(throwOutOfTransaction(&pool), "a transaction an exception leaves");
    } catch (const Midway &) {
        escaped = true;
    }
    EXPECT_TRUE(escaped);
    r = run(probeRows(&pool), &err);
    ASSERT_TRUE(r) << err.constData();
    EXPECT_EQ(r->rows.at(0).at(0), QByteArray("3")) << "the pool rolled the abandoned transaction back";
    EXPECT_EQ(r->rows.at(0).at(1), QByteArray("true"));
}

namespace {
// Runs statements as the given caller with a made-up request, whose x-test header the SQL can then
// read back through request.headers. The request lives in the coroutine frame, so the pointer
// stays valid while runAs is awaited.
QCoro::Task<QList<PgResult>> asCaller(ServerContext *c, Caller caller, QList<PgStatement> st)
{
    auto conn = co_await c->db->acquire();
    HttpRequest req;
    req.method = "POST";
    req.path = "/rest/v1/rpc/x";
    req.headers.insert("x-test", "1");
    co_return co_await c->runAs(*conn, caller, &req, std::move(st));
}
} // namespace

TEST(PgPool, RunAsSetsRoleAndClaimsInOneTransaction)
{
    const QByteArray conninfo = qgetenv("MW_PG_CONNINFO");
    if (conninfo.isEmpty())
        GTEST_SKIP() << "MW_PG_CONNINFO is not set";
    PgPool pool(conninfo, 1);
    ServerContext c;
    c.db = &pool;
    Caller caller;
    caller.role = "authenticated";
    caller.userId = "0b6f0f3e-2a55-4c3a-9a63-2c1b6d1e9f10";
    caller.claims = QJsonObject{{"sub", caller.userId}, {"aal", "aal2"}};
    QByteArray err;
    auto r = run(asCaller(&c, caller,
                          {{"select current_user::text, auth.uid()::text, auth.jwt() ->> 'aal', "
                            "current_setting('request.headers')::jsonb ->> 'x-test'",
                            {}}}),
                 &err);
    ASSERT_TRUE(r) << err.constData();
    ASSERT_EQ(r->size(), 1);
    const auto row = r->at(0).rows.at(0);
    EXPECT_EQ(row.at(0), QByteArray("authenticated"));
    EXPECT_EQ(row.at(1), caller.userId.toUtf8());
    EXPECT_EQ(row.at(2), QByteArray("aal2"));
    EXPECT_EQ(row.at(3), QByteArray("1"));
    caller.role = "postgres";
    EXPECT_FALSE(run(asCaller(&c, caller, {{"select 1", {}}}), &err)) << "only the three API roles";
}

namespace {
// Like asCaller() but with a null request, so runAs is also exercised without any headers to pass
// on.
QCoro::Task<QList<PgResult>> deferredOn(ServerContext *c, Caller caller, QList<PgStatement> st)
{
    auto conn = co_await c->db->acquire();
    co_return co_await c->runAs(*conn, caller, nullptr, std::move(st));
}
} // namespace

TEST(PgPool, DeferredSessionCheckRidesInTheTransaction)
{
    const QByteArray conninfo = qgetenv("MW_PG_CONNINFO");
    if (conninfo.isEmpty())
        GTEST_SKIP() << "MW_PG_CONNINFO is not set";
    PgPool pool(conninfo, 2);
    ServerContext c;
    c.db = &pool;
    QByteArray err;
    const QByteArray user = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    const QByteArray session = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    const QByteArray name = "dbt" + user.left(8);
    ASSERT_TRUE(run(
        pool.query("insert into auth.users (id, aud, role, email, raw_user_meta_data, created_at, updated_at) "
                   "values ($1::uuid, 'authenticated', 'authenticated', $2, jsonb_build_object('username', $3::text, "
                   "'display_name', 'D'), now(), now())",
                   params(user, name + "@example.com", name)),
        &err))
        << err.constData();
    ASSERT_TRUE(run(pool.query("insert into auth.sessions (id, user_id, created_at, updated_at, aal) values ($1::uuid, "
                               "$2::uuid, now(), now(), 'aal1')",
                               params(session, user)),
                    &err))
        << err.constData();
    Caller caller;
    caller.role = "authenticated";
    caller.userId = QString::fromLatin1(user);
    caller.sessionId = QString::fromLatin1(session);
    caller.claims = QJsonObject{{"sub", caller.userId}, {"session_id", caller.sessionId}};
    caller.sessionChecked = false;

    auto ok = run(deferredOn(&c, caller, {{"select current_user::text", {}}}), &err);
    ASSERT_TRUE(ok) << err.constData();
    EXPECT_EQ(ok->at(0).rows.at(0).at(0), QByteArray("authenticated"));

    run(pool.query("update auth.users set banned_until = now() + interval '1 hour' where id = $1::uuid", params(user)),
        &err);
    EXPECT_FALSE(run(deferredOn(&c, caller, {{"select 1", {}}}), &err));
    EXPECT_EQ(err, "ApiError:user_banned");

    run(pool.query("delete from auth.sessions where id = $1::uuid", params(session)), &err);
    EXPECT_FALSE(run(deferredOn(&c, caller, {{"select 1", {}}}), &err));
    EXPECT_EQ(err, "ApiError:session_not_found");
    run(pool.query("delete from auth.users where id = $1::uuid", params(user)), &err);
}
