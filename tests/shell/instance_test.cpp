// Two programs on one machine: the real murmelwick executable, offscreen, with
// its own configuration folder.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace {

QString g_program;
constexpr quint16 kPort = 47653;

bool portTaken()
{
    QTcpServer probe;
    return !probe.listen(QHostAddress::LocalHost, kPort);
}

struct Instance : ::testing::Test {
    QTemporaryDir home;
    std::vector<std::unique_ptr<QProcess>> procs;

    void SetUp() override
    {
        if (g_program.isEmpty())
            GTEST_SKIP() << "no program given";
        if (portTaken())
            GTEST_SKIP() << "port 47653 is in use by another program on this machine";
    }
    void TearDown() override
    {
        for (auto &p : procs) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(3000))
                    p->kill();
                p->waitForFinished(1000);
            }
        }
    }
    QProcess *start()
    {
        auto p = std::make_unique<QProcess>();
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.remove("MW_TEST_NO_SINGLE_INSTANCE");
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(g_program, {});
        EXPECT_TRUE(p->waitForStarted(5000));
        procs.push_back(std::move(p));
        return procs.back().get();
    }
};

TEST_F(Instance, secondInstanceBringsTheFirstForwardAndEndsWithZero)
{
    QProcess *first = start();
    ASSERT_TRUE(QTest::qWaitFor([] { return portTaken(); }, 10000)) << "first instance never claimed the port";

    // The first instance answers a show request with "OK".
    {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, kPort);
        ASSERT_TRUE(s.waitForConnected(1000));
        s.write("MURMELWICK_SHOW");
        ASSERT_TRUE(s.waitForReadyRead(2000));
        EXPECT_EQ(s.readAll(), QByteArray("OK"));
    }

    QElapsedTimer clock;
    clock.start();
    QProcess *second = start();
    ASSERT_TRUE(second->waitForFinished(5000)) << "second instance kept running";
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_EQ(first->state(), QProcess::Running);
}

TEST_F(Instance, portHeldBySilentProgramLetsTheProgramStart)
{
    // A program that takes connections and never answers.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, kPort));
    std::vector<QTcpSocket *> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (auto *s = silent.nextPendingConnection())
            held.push_back(s);
    });

    QProcess *p = start();
    // The claim gives up after the 1-second wait for an answer and starts anyway.
    EXPECT_FALSE(p->waitForFinished(3500)) << "exit code " << p->exitCode();
    EXPECT_EQ(p->state(), QProcess::Running);
    QTest::qWait(50);
    EXPECT_FALSE(held.empty()) << "the program never asked";
}

TEST(Host, endsWithOneWhenTheModuleIsMissing)
{
    if (g_program.isEmpty())
        GTEST_SKIP() << "no program given";
    // The program alone in a folder without data/ beside it.
    QTemporaryDir dir;
    const QString copy = dir.filePath("murmelwick");
    ASSERT_TRUE(QFile::copy(g_program, copy));
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    p.setProcessEnvironment(env);
    p.start(copy, {});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1)
        g_program = QString::fromLocal8Bit(argv[1]);
    return RUN_ALL_TESTS();
}
