// Two programs on one machine: the real murmelwick executable, offscreen, with
// its own configuration folder.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Path of the executable under test. While it is empty the tests skip themselves, so the binary
// can also run without an argument.
QString g_program;
// Has to equal the port the program claims, because the tests take a busy port as the sign that an
// instance is up.
constexpr quint16 kPort = 47653;

// Tries to listen on the port itself. The probe is closed on return, which frees the port again,
// so the function can be polled.
bool portTaken()
{
    QTcpServer probe;
    return !probe.listen(QHostAddress::LocalHost, kPort);
}

// Programs started by one test share one temporary home, as two starts by the same user would, and
// are stopped when the test ends.
struct Instance : ::testing::Test {
    QTemporaryDir home;
    // Owns the processes. The plain pointers that start() returns stay valid when the vector
    // grows, because the unique_ptrs move and the QProcess objects do not.
    std::vector<std::unique_ptr<QProcess>> procs;

    void SetUp() override
    {
        if (g_program.isEmpty())
            GTEST_SKIP() << "no program given";
        // With the port occupied, the first start would already meet another holder and the
        // results would mean nothing, so the test is skipped and not failed.
        if (portTaken())
            GTEST_SKIP() << "port 47653 is in use by another program on this machine";
    }
    void TearDown() override
    {
        for (auto &p : procs) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                // A program gets 3 seconds to end by itself before it is killed. kill() does not
                // wait, so the second wait collects the process before its QProcess is destroyed.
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
        // An inherited value must not reach the program, whose claim on the port is what is tested
        // here.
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
    // The busy port shows that the first instance is ready. Without this wait the two programs
    // would race and either could become the first.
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

    // Started before the process, so the limit of 3000 ms covers launching, asking the first
    // instance and exiting.
    QElapsedTimer clock;
    clock.start();
    QProcess *second = start();
    ASSERT_TRUE(second->waitForFinished(5000)) << "second instance kept running";
    // An exit code has no meaning after a crash, so the kind of exit is checked first.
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
    // The sockets are children of the server and go with it; the list just shows that a connection
    // was made.
    std::vector<QTcpSocket *> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (auto *s = silent.nextPendingConnection())
            held.push_back(s);
    });

    QProcess *p = start();
    // The claim gives up after the 1-second wait for an answer and starts anyway.
    EXPECT_FALSE(p->waitForFinished(3500)) << "exit code " << p->exitCode();
    // waitForFinished() also returns false for a process that had already ended, so the state is
    // checked as well.
    EXPECT_EQ(p->state(), QProcess::Running);
    // Waiting on a QProcess does not run the event loop, so the connection is still queued in the
    // server. This wait lets newConnection fire and fill the list.
    QTest::qWait(50);
    EXPECT_FALSE(held.empty()) << "the program never asked";
}

// On a real X server: the window appears at (10, 10) with 1280 x 720 and the
// second start never maps one of its own.
struct OnX11 : Instance {
    QProcess xvfb;
    QString display;

    void SetUp() override
    {
        Instance::SetUp();
        if (IsSkipped())
            return;
        if (QStandardPaths::findExecutable("Xvfb").isEmpty() || QStandardPaths::findExecutable("xwininfo").isEmpty())
            GTEST_SKIP() << "no Xvfb/xwininfo";
        for (int n = 140; n < 170 && display.isEmpty(); ++n)
            if (!QFile::exists(QString("/tmp/.X11-unix/X%1").arg(n))
                && !QFile::exists(QString("/tmp/.X%1-lock").arg(n)))
                display = QString(":%1").arg(n);
        xvfb.start("Xvfb", {display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
        ASSERT_TRUE(xvfb.waitForStarted(3000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists("/tmp/.X11-unix/X" + display.mid(1)); }, 5000));
    }
    void TearDown() override
    {
        Instance::TearDown();
        if (xvfb.state() != QProcess::NotRunning) {
            xvfb.terminate();
            xvfb.waitForFinished(3000);
        }
    }
    QString xwininfo(const QStringList &args)
    {
        QProcess p;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display);
        p.setProcessEnvironment(env);
        p.start("xwininfo", args);
        p.waitForFinished(3000);
        return QString::fromUtf8(p.readAllStandardOutput());
    }
    // Geometries ("x,y wxh") of the mapped windows titled Murmelwick.
    QStringList shownWindows()
    {
        QStringList out;
        for (const QString &line : xwininfo({"-root", "-tree"}).split('\n')) {
            if (!line.contains("\"Murmelwick\""))
                continue;
            const QString id = line.trimmed().section(' ', 0, 0);
            const QString info = xwininfo({"-id", id});
            if (!info.contains("IsViewable"))
                continue;
            auto field = [&](const char *name) { return info.section(name, 1, 1).section('\n', 0, 0).trimmed(); };
            out << field("Absolute upper-left X:") + "," + field("Absolute upper-left Y:") + " " + field("Width:") + "x"
                       + field("Height:");
        }
        return out;
    }
    QProcess *startOnX()
    {
        auto p = std::make_unique<QProcess>();
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", display);
        env.insert("XDG_CONFIG_HOME", home.filePath("config"));
        env.insert("XDG_DATA_HOME", home.filePath("data"));
        env.remove("MW_TEST_NO_SINGLE_INSTANCE");
        p->setProcessEnvironment(env);
        p->start(g_program, {});
        EXPECT_TRUE(p->waitForStarted(5000));
        procs.push_back(std::move(p));
        return procs.back().get();
    }
};

TEST_F(OnX11, secondStartShowsNoWindow)
{
    startOnX();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shownWindows().isEmpty(); }, 10000));
    // No window manager is started on this display, so the position is the one the program asked
    // for.
    EXPECT_EQ(shownWindows(), QStringList{"10,10 1280x720"});

    QProcess *second = startOnX();
    int most = 0;
    // The windows are sampled for as long as the second program lives, because a look after its
    // end would miss one that was shown briefly. The 20 ms wait paces the loop and lets QProcess
    // notice the exit, without which state() would not change.
    while (second->state() != QProcess::NotRunning) {
        most = std::max<int>(most, shownWindows().size());
        second->waitForFinished(20);
    }
    EXPECT_EQ(second->exitCode(), 0);
    // The one window is that of the first instance, so a count of 2 at some moment would mean the
    // second had mapped its own.
    EXPECT_EQ(most, 1);
    EXPECT_EQ(shownWindows().size(), 1);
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
    // Tells an orderly refusal, which ends with code 1, from a crash.
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 1);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // GoogleTest has taken its own flags out of argv by now, so the first argument left is the
    // path.
    if (argc > 1)
        g_program = QString::fromLocal8Bit(argv[1]);
    return RUN_ALL_TESTS();
}
