// Crashes in the middle of a stream of sends: PostgreSQL stopped at once (no
// checkpoint, no goodbye to its clients) and the service killed with SIGKILL.
// Senders retry a failed send with the same id, as the client's outbox does.
// Afterwards every acknowledged message is stored, and none twice.
// Runs alone (the whole stack goes down for a few seconds).
#include "stack.h"
#include "wire.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QUuid>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <set>
#include <unistd.h>

using stack::env;

namespace {

// A fixed path for version 15; SetUp skips the tests where it does not exist.
const char kPgCtl[] = "/usr/lib/postgresql/15/bin/pg_ctl";

// Returns pg_ctl's exit code, or -1 if it did not start or finish in time. pg_ctl refuses to run
// as root, so root goes through runuser to the postgres account.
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
    // Longer than the 60 seconds the callers give pg_ctl with -t, so its own timeout is reported
    // first.
    if (!p.waitForFinished(90000))
        return -1;
    return p.exitCode();
}

// One sending account and its direct conversation with a peer. The peer is needed only to create
// the conversation and is not kept.
struct Pair {
    stack::User sender;
    QByteArray conversation;
};

class Durability : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!stack::available())
            GTEST_SKIP() << "MW_API_URL is not set";
        stackDir = QString::fromLocal8Bit(env("MW_STACK_DIR"));
        if (stackDir.isEmpty() || !QFileInfo::exists(stackDir + "/pg/PG_VERSION")
            || !QFileInfo::exists(QString::fromLatin1(kPgCtl)))
            GTEST_SKIP() << "the stack's PostgreSQL folder is not on this machine";
        // A commit is acknowledged only once it is in the log: what makes a crash of PostgreSQL lose nothing.
        ASSERT_EQ(stack::sqlOne("show synchronous_commit"), "on")
            << "the stack acknowledges commits before logging them";
        for (int i = 0; i < kSenders; ++i) {
            Pair p;
            p.sender = stack::signUp("dura");
            const stack::User peer = stack::signUp("durb");
            ASSERT_FALSE(p.sender.token.isEmpty() || peer.token.isEmpty()) << "sign-up failed";
            ASSERT_EQ(stack::sqlOne("insert into public.contacts (requester, addressee, status, accepted_at) "
                                    "values ($1::uuid, $2::uuid, 'accepted', now()) returning 'ok'",
                                    {p.sender.id, peer.id}),
                      "ok");
            p.conversation =
                stack::sqlOne("select private.ensure_direct($1::uuid, $2::uuid)::text", {p.sender.id, peer.id});
            ASSERT_EQ(p.conversation.size(), 36) << p.conversation.constData();
            pairs.push_back(p);
        }
    }
    void TearDown() override
    {
        // Whatever failed, the shared stack gets its database and its service back.
        if (pgDown)
            pgCtl({"-D", stackDir + "/pg", "-l", stackDir + "/pg-log/postgres.log", "-w", "-t", "60", "start"});
        if (serviceDown)
            startService();
    }

    // Sends from every pair until told to stop, each message retried with its id until acknowledged
    // (or until the retry time runs out); returns the acknowledged ids.
    std::set<QByteArray> stream(const std::atomic<bool> &sending)
    {
        std::mutex m;
        std::set<QByteArray> acked;
        std::vector<std::future<void>> senders;
        for (const Pair &p : pairs) {
            senders.push_back(std::async(std::launch::async, [&, p] {
                while (sending) {
                    const QByteArray id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1();
                    const QByteArray body = "{\"p_id\":\"" + id + "\",\"p_conversation\":\"" + p.conversation
                                            + "\",\"p_body\":\"durável " + id + "\"}";
                    QElapsedTimer t;
                    t.start();
                    // Within the per-user send limit (30 in 10 s).
                    QThread::msleep(350);
                    while (t.elapsed() < 30000) {
                        const wire::Reply r = wire::request("POST", "/rest/v1/rpc/send_message", body,
                                                            env("MW_ANON_KEY"), p.sender.token, {}, 10000);
                        if (r.status == 204) {
                            std::lock_guard<std::mutex> g(m);
                            acked.insert(id);
                            break;
                        }
                        QThread::msleep(200);
                    }
                }
            }));
        }
        for (auto &s : senders)
            s.get();
        return acked;
    }

    void expectStored(const std::set<QByteArray> &acked)
    {
        QByteArray senders;
        for (const Pair &p : pairs)
            senders += (senders.isEmpty() ? "" : ",") + p.sender.id;
        // Every acknowledged id is there, and no body is stored twice.
        QByteArray ids;
        for (const QByteArray &id : acked)
            ids += (ids.isEmpty() ? "" : ",") + id;
        EXPECT_EQ(stack::sqlOne("select count(*) from unnest(string_to_array($1, ',')::uuid[]) a(id) "
                                "where not exists (select 1 from public.messages m where m.id = a.id)",
                                ids),
                  "0")
            << "acknowledged messages lost, of " << acked.size();
        EXPECT_EQ(stack::sqlOne(
                      "select count(*) from (select body from public.messages "
                      "where sender_id = any (string_to_array($1, ',')::uuid[]) group by body having count(*) > 1) d",
                      senders),
                  "0")
            << "a message stored twice";
    }

    // Gives 0 when the file cannot be opened or holds no number. The caller must rule that out, as
    // kill with pid 0 signals the test's own process group.
    qint64 servicePid() const
    {
        QFile f(stackDir + "/server.pid");
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
    }

    // The service again, with the command line, folder and environment it had.
    bool startService()
    {
        // Needs program, arguments and workDir, which the kill test reads from the running
        // process. True means the health route answered 200. On failure serviceDown stays set, so
        // TearDown tries once more.
        QProcess p;
        p.setProgram(program);
        p.setArguments(arguments);
        p.setWorkingDirectory(workDir);
        // Appending keeps what the killed process had logged.
        p.setStandardOutputFile(stackDir + "/server.log", QIODevice::Append);
        p.setStandardErrorFile(stackDir + "/server.log", QIODevice::Append);
        qint64 pid = 0;
        if (!p.startDetached(&pid))
            return false;
        // The new pid is recorded before the wait for health, so servicePid finds this process
        // even if it never becomes healthy.
        QFile f(stackDir + "/server.pid");
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        f.write(QByteArray::number(pid) + "\n");
        f.close();
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 20000) {
            if (wire::request("GET", "/auth/v1/health", {}, env("MW_ANON_KEY"), {}, {}, 2000).status == 200) {
                serviceDown = false;
                return true;
            }
            QThread::msleep(100);
        }
        return false;
    }

    static constexpr int kSenders = 8;
    QString stackDir, program, workDir;
    QStringList arguments;
    std::vector<Pair> pairs;
    // Raised just before the step that breaks something and lowered only once it is back, so a
    // failure in between still leads to a restart.
    bool pgDown = false, serviceDown = false;
};

TEST_F(Durability, ImmediateStopOfPostgresLosesNoAcknowledgedMessage)
{
    std::atomic<bool> sending{true};
    auto acked = std::async(std::launch::async, [&] { return stream(sending); });
    QThread::msleep(2500);
    pgDown = true;
    // The immediate mode skips the shutdown checkpoint, so the next start has to recover from the
    // write-ahead log.
    ASSERT_EQ(pgCtl({"-D", stackDir + "/pg", "-m", "immediate", "-w", "-t", "60", "stop"}), 0) << "pg_ctl stop failed";
    // Leaves the senders half a second of failing against a stopped database.
    QThread::msleep(500);
    ASSERT_EQ(pgCtl({"-D", stackDir + "/pg", "-l", stackDir + "/pg-log/postgres.log", "-w", "-t", "60", "start"}), 0)
        << "pg_ctl start failed";
    pgDown = false;
    QThread::msleep(2500);
    // Must come before get(), which waits for senders that loop while this is true.
    sending = false;
    const std::set<QByteArray> ids = acked.get();
    // Eight senders pausing 350 ms manage at most about 7 sends each in 2.5 seconds, 56 together,
    // and there are two such stretches.
    EXPECT_GT(ids.size(), 40u) << "too few sends to judge";
    expectStored(ids);
}

TEST_F(Durability, KilledServiceLosesNoAcknowledgedMessage)
{
    const qint64 pid = servicePid();
    ASSERT_GT(pid, 0);
    // Program, folder and arguments are read while the process lives, since its /proc entry goes
    // away with it.
    program = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    workDir = QFileInfo(QStringLiteral("/proc/%1/cwd").arg(pid)).symLinkTarget();
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    // The arguments are separated by NULs with one at the end: "prog\0-a\0" splits into "prog",
    // "-a" and an empty item, which is dropped. Counting starts at 1 because the program path
    // comes from the exe link.
    const QList<QByteArray> argv = cmdline.readAll().split('\0');
    for (int i = 1; i < argv.size(); ++i)
        if (!argv[i].isEmpty())
            arguments << QString::fromLocal8Bit(argv[i]);
    ASSERT_FALSE(program.isEmpty());

    std::atomic<bool> sending{true};
    auto acked = std::async(std::launch::async, [&] { return stream(sending); });
    QThread::msleep(2500);
    serviceDown = true;
    ASSERT_EQ(::kill(pid_t(pid), SIGKILL), 0);
    QElapsedTimer gone;
    gone.start();
    // Signal 0 sends nothing and only asks whether the pid exists. A killed process still counts
    // until its parent has collected it, hence the limit of 10 seconds.
    while (::kill(pid_t(pid), 0) == 0 && gone.elapsed() < 10000)
        QThread::msleep(20);
    QThread::msleep(500);
    ASSERT_TRUE(startService()) << "the service did not come back";
    QThread::msleep(2500);
    sending = false;
    const std::set<QByteArray> ids = acked.get();
    EXPECT_GT(ids.size(), 40u) << "too few sends to judge";
    expectStored(ids);
}

} // namespace
