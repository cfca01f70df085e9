// PostgreSQL stopped and started again under the running service: while it is
// down every route answers at once with a 5xx error in its own protocol's
// shape, requests caught in the stop end too, and once it is back the same
// service process serves again, on every pooled connection and its change feed.
// Subscribers of row changes are told when the feed stops and may rejoin once it
// runs again.
// Runs alone (the whole stack loses its database for a few seconds).
#include "feed.h"
#include "stack.h"
#include "wire.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>
#include <unistd.h>

using stack::env;

namespace {

const char kPgCtl[] = "/usr/lib/postgresql/15/bin/pg_ctl";

// pg_ctl as the cluster's owner (PostgreSQL refuses to run as root).
int pgCtl(const QStringList &args)
{
    QString program = QString::fromLatin1(kPgCtl);
    QStringList all = args;
    if (::geteuid() == 0) {
        all = QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"), program} + args;
        program = QStringLiteral("runuser");
    }
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, all);
    if (!p.waitForFinished(90000))
        return -1;
    return p.exitCode();
}

class PostgresRestart : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!stack::available())
            GTEST_SKIP() << "MW_API_URL is not set";
        stackDir = QString::fromLocal8Bit(env("MW_STACK_DIR"));
        if (stackDir.isEmpty() || !QFileInfo::exists(stackDir + "/pg/PG_VERSION")
            || !QFileInfo::exists(QString::fromLatin1(kPgCtl)))
            GTEST_SKIP() << "the stack's PostgreSQL folder is not on this machine";
    }
    void TearDown() override
    {
        // Whatever failed, the shared stack gets its database back.
        if (stopped)
            start();
    }
    bool stop()
    {
        stopped = true;
        return pgCtl({"-D", stackDir + "/pg", "-m", "fast", "-w", "-t", "60", "stop"}) == 0;
    }
    bool start()
    {
        const bool ok =
            pgCtl({"-D", stackDir + "/pg", "-l", stackDir + "/pg-log/postgres.log", "-w", "-t", "60", "start"}) == 0;
        stopped = !ok;
        return ok;
    }
    qint64 servicePid() const
    {
        QFile f(stackDir + "/server.pid");
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
    }

    QString stackDir;
    bool stopped = false;
};

struct Call {
    const char *what;
    QByteArray method, path, body;
    wire::Headers headers;
    enum Shape { Rest, AuthNew, AuthLegacy, Storage, Functions, Realtime } shape;
};

// The error body each protocol's clients parse.
void expectShape(const wire::Reply &r, Call::Shape shape)
{
    const QJsonObject o = r.json();
    ASSERT_TRUE(r.isJsonObject()) << r.body.left(200).constData();
    switch (shape) {
    case Call::Rest:
        for (const char *k : {"code", "details", "hint", "message"})
            EXPECT_TRUE(o.contains(QLatin1String(k))) << "PostgREST error without " << k << ": " << r.body.constData();
        EXPECT_TRUE(o.value("code").toString().startsWith("PGRST")) << r.body.constData();
        break;
    case Call::AuthNew:
        EXPECT_TRUE(o.value("code").isString() && o.value("message").isString()) << r.body.constData();
        break;
    case Call::AuthLegacy:
        EXPECT_EQ(o.value("code").toInt(), r.status) << r.body.constData();
        EXPECT_TRUE(o.value("error_code").isString() && o.value("msg").isString()) << r.body.constData();
        break;
    case Call::Storage:
        EXPECT_EQ(o.value("statusCode").toString(), QString::number(r.status)) << r.body.constData();
        EXPECT_TRUE(o.value("error").isString() && o.value("message").isString()) << r.body.constData();
        break;
    case Call::Functions:
        EXPECT_TRUE(o.contains("error") || o.contains("message") || o.contains("msg")) << r.body.constData();
        break;
    case Call::Realtime: EXPECT_TRUE(o.value("message").isString()) << r.body.constData(); break;
    }
}

QList<Call> calls(const stack::User &u, const QByteArray &conversation, const QByteArray &note)
{
    const wire::Headers fresh{{"X-Supabase-Api-Version", "2024-01-01"}};
    return {
        {"table read", "GET", "/rest/v1/profiles?select=id,username", {}, {}, Call::Rest},
        {"table update",
         "PATCH",
         "/rest/v1/profiles?id=eq." + u.id,
         "{\"personal_message\":\"" + note + "\"}",
         {},
         Call::Rest},
        {"procedure", "POST", "/rest/v1/rpc/my_contacts", "{}", {}, Call::Rest},
        {"writing procedure",
         "POST",
         "/rest/v1/rpc/mark_read",
         "{\"p_conversation\":\"" + conversation + "\"}",
         {},
         Call::Rest},
        {"user", "GET", "/auth/v1/user", {}, fresh, Call::AuthNew},
        {"user, old error shape", "GET", "/auth/v1/user", {}, {}, Call::AuthLegacy},
        {"password sign-in", "POST", "/auth/v1/token?grant_type=password",
         "{\"email\":\"" + u.email + "\",\"password\":\"Senha-forte-123\"}", fresh, Call::AuthNew},
        {"storage list", "POST", "/storage/v1/object/list/avatars", "{\"prefix\":\"" + u.id + "\"}", {}, Call::Storage},
        {"turn credentials", "POST", "/functions/v1/turn-credentials", "{}", {}, Call::Functions},
        // A user's token cannot be checked without the database: not a refusal of the caller.
        {"realtime broadcast",
         "POST",
         "/realtime/v1/api/broadcast",
         "{\"messages\":[{\"topic\":\"faults-" + u.id.left(8) + "\",\"event\":\"oi\",\"payload\":{}}]}",
         {},
         Call::Realtime},
    };
}

wire::Reply send(const Call &c, const stack::User &u, int timeoutMs)
{
    return wire::request(c.method, c.path, c.body, env("MW_ANON_KEY"), u.token, c.headers, timeoutMs);
}

} // namespace

TEST_F(PostgresRestart, RequestsFailCleanlyDuringTheOutageThenRecover)
{
    const stack::User u = stack::signUp("pgr");
    ASSERT_FALSE(u.token.isEmpty()) << "sign-up failed";
    const QByteArray conversation = "00000000-0000-4000-8000-000000000000";
    const qint64 pid = servicePid();
    const QList<Call> all = calls(u, conversation, "durante a queda");
    const QList<Call> later = calls(u, conversation, "depois da queda");
    const Call &read = all.first();
    ASSERT_EQ(send(read, u, 10000).status, 200);
    // The service's own listeners (schema reloads, the change feed), which must come back too.
    const char *listeners = "select count(*) from pg_stat_activity where query ilike 'listen %'";
    const int listening = stack::sqlOne(listeners).toInt();

    // Requests in flight while the database goes away: each ends, none hangs.
    std::atomic<bool> hammering{true};
    std::vector<std::future<QList<wire::Reply>>> hammers;
    for (const int i : {0, 2, 4, 8}) { // the calls that write nothing
        hammers.push_back(std::async(std::launch::async, [&, i] {
            QList<wire::Reply> got;
            while (hammering)
                got.append(send(all[i], u, 10000));
            return got;
        }));
    }
    QThread::msleep(300);
    ASSERT_TRUE(stop()) << "pg_ctl stop failed";

    for (const Call &c : all) {
        SCOPED_TRACE(c.what);
        const wire::Reply r = send(c, u, 10000);
        EXPECT_GE(r.status, 500) << r.head.left(100).constData() << r.body.left(200).constData();
        EXPECT_LT(r.status, 600);
        EXPECT_LT(r.ms, 5000) << "answered only after " << r.ms << " ms";
        expectShape(r, c.shape);
    }
    // Many at once, more than the pool holds: every one answered promptly.
    {
        std::vector<std::future<wire::Reply>> many;
        for (int i = 0; i < 40; ++i)
            many.push_back(std::async(std::launch::async, [&, i] { return send(all[i % all.size()], u, 10000); }));
        for (auto &f : many) {
            const wire::Reply r = f.get();
            EXPECT_GE(r.status, 500) << r.body.left(200).constData();
            EXPECT_LT(r.ms, 6000);
        }
    }
    hammering = false;
    int inFlight = 0;
    for (auto &h : hammers) {
        for (const wire::Reply &r : h.get()) {
            ++inFlight;
            EXPECT_TRUE((r.status >= 200 && r.status < 300) || r.status >= 500)
                << "caught in the stop: " << r.status << " " << r.body.left(200).constData();
            EXPECT_LT(r.ms, 6000) << "a request caught in the stop hung";
            if (r.status >= 400) {
                EXPECT_TRUE(r.isJsonObject()) << r.body.left(200).constData();
            }
        }
    }
    EXPECT_GT(inFlight, 0);
    ASSERT_EQ(::kill(pid_t(pid), 0), 0) << "the service died with the database";

    ASSERT_TRUE(start()) << "pg_ctl start failed";
    // Back without restarting the service: the first success comes within seconds...
    QElapsedTimer back;
    back.start();
    int status = 0;
    while (back.elapsed() < 15000 && (status = send(read, u, 5000).status) != 200)
        QThread::msleep(200);
    ASSERT_EQ(status, 200) << "no recovery within 15 s";
    // ...and then every call succeeds, also on every connection the pool had before.
    {
        std::vector<std::future<std::pair<const Call *, wire::Reply>>> many;
        for (int round = 0; round < 4; ++round)
            for (const Call &c : later)
                many.push_back(
                    std::async(std::launch::async, [&c, &u] { return std::make_pair(&c, send(c, u, 10000)); }));
        for (auto &f : many) {
            const auto [c, r] = f.get();
            const bool ok = r.status >= 200 && r.status < 300;
            EXPECT_TRUE(ok || (QByteArray(c->what) == "writing procedure" && r.status == 400))
                << c->what << " after recovery: " << r.status << " " << r.body.left(200).constData();
        }
    }
    EXPECT_EQ(servicePid(), pid);
    EXPECT_EQ(::kill(pid_t(pid), 0), 0);
    // Nothing written while the database was down came through later.
    EXPECT_EQ(
        stack::sqlOne(
            "select count(*) from public.profiles where id = $1::uuid and personal_message = 'durante a queda'", u.id),
        "0");
    // Its listeners reconnected.
    QElapsedTimer t;
    t.start();
    int again = 0;
    while ((again = stack::sqlOne(listeners).toInt()) < listening && t.elapsed() < 15000)
        QThread::msleep(200);
    EXPECT_GE(again, listening) << "a LISTEN connection of the service did not come back";
}

TEST_F(PostgresRestart, ChangeFeedDeliversAgainAfterTheRestart)
{
    const stack::User a = stack::signUp("pgfa"), b = stack::signUp("pgfb");
    ASSERT_FALSE(a.token.isEmpty() || b.token.isEmpty()) << "sign-up failed";
    ASSERT_EQ(stack::sqlOne("insert into public.contacts (requester, addressee, status, accepted_at) "
                            "values ($1::uuid, $2::uuid, 'accepted', now()) returning 'ok'",
                            {a.id, b.id}),
              "ok");
    const QByteArray conversation =
        stack::sqlOne("select private.ensure_direct($1::uuid, $2::uuid)::text", {a.id, b.id});
    ASSERT_EQ(conversation.size(), 36) << conversation.constData();
    auto sendOne = [&] {
        const QByteArray body = "{\"p_id\":\"" + QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1()
                                + "\",\"p_conversation\":\"" + conversation + "\",\"p_body\":\"depois da queda\"}";
        return wire::request("POST", "/rest/v1/rpc/send_message", body, env("MW_ANON_KEY"), a.token, {}, 10000).status;
    };
    const QString topic = "realtime:faults-" + QString::fromLatin1(conversation.left(8));
    const QString filter = "conversation_id=eq." + QString::fromLatin1(conversation);
    feed::Channel bob;
    ASSERT_TRUE(bob.join(topic, "messages", filter, b.token)) << "join before the restart";
    ASSERT_EQ(sendOne(), 204);
    ASSERT_TRUE(bob.waitEvent("postgres_changes", 5000)) << "no change delivered before the restart";

    // While nothing can listen for rows the subscriber is told, the way the client acts on:
    // the change extension reports the error and the channel fails, so the client rejoins.
    ASSERT_TRUE(stop()) << "pg_ctl stop failed";
    bool told = false;
    QElapsedTimer down;
    down.start();
    while (!(told = bob.sawAny("phx_error")) && down.elapsed() < 5000)
        bob.pump(50);
    EXPECT_TRUE(told) << "the subscriber was not told that its row changes stopped";
    EXPECT_TRUE(bob.sawSystem("postgres_changes", "error")) << "no error from the change extension";
    EXPECT_TRUE(bob.connected()) << "the socket itself stays up";
    ASSERT_TRUE(start()) << "pg_ctl start failed";

    // As the client does: rejoin (with its back-off) until the join succeeds...
    QElapsedTimer back;
    back.start();
    bool joined = false;
    int rejoins = 0;
    while (!joined && back.elapsed() < 20000) {
        ++rejoins;
        if (!(joined = bob.join(topic, "messages", filter, b.token)))
            bob.pump(1000);
    }
    ASSERT_TRUE(joined) << "no successful rejoin within 20 s of the restart";
    // ...and from then on every row arrives: a subscription is granted only once rows flow again.
    const int ms = int(back.elapsed());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(sendOne(), 204);
        EXPECT_TRUE(bob.waitEvent("postgres_changes", 5000)) << "a row sent after the rejoin was not delivered";
    }
    RecordProperty("rejoins", rejoins);
    RecordProperty("ms_to_rejoin", ms);
}
