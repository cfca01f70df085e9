// The desktop service under Xvfb: the tray icon registers with the
// StatusNotifierItem host that this test runs on its private bus; closing hides
// to the tray only while the icon is there; the tray menu changes the status
// and shows its marker; quitting prepares once.
#include "shell/app_prefs.h"
#include "shell/desktop_service.h"

#include "platform/window_services.h"

#include "../support/run_task.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QDBusMessage>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

using namespace mw;

namespace {

// The host side of StatusNotifierItem: items register here, and the toolkit asks
// it whether a host is there before it makes a tray icon.
class StatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
public:
    QStringList registered;

    bool start()
    {
        m_bus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("watcher")));
        return m_bus->registerObject("/StatusNotifierWatcher", this,
                                     QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties
                                         | QDBusConnection::ExportAllSignals)
               && m_bus->registerService("org.kde.StatusNotifierWatcher");
    }
    QStringList items() const { return registered; }
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public slots:
    void RegisterStatusNotifierItem(const QString &service, const QDBusMessage &msg)
    {
        // An item may pass its object path instead of its bus name.
        registered << (service.startsWith('/') ? msg.service() + service : service);
        std::printf("%s\n", qPrintable(registered.last()));
        std::fflush(stdout);
        emit StatusNotifierItemRegistered(registered.last());
    }
    void RegisterStatusNotifierHost(const QString &) {}

signals:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierItemUnregistered(const QString &service);
    void StatusNotifierHostRegistered();

private:
    std::unique_ptr<QDBusConnection> m_bus;
};

struct Desk {
    QPointer<QWidget> window = new QWidget;
    platform::WindowServices *services = platform::createWindowServices(window, qApp);
    DesktopService *d = DesktopService::instance();
    int prepared = 0;
    QStringList statuses;

    Desk()
    {
        window->resize(1000, 700);
        d->attach(services);
        d->setAssetDir(qEnvironmentVariable("MW_ASSET_DIR"));
        mwtest::run(d->init(), "desktop init");
        window->show();
        d->onStatus = [this](QString s) { statuses << s; };
        d->onPrepareQuit = [this]() -> QCoro::Task<> {
            ++prepared;
            co_return;
        };
    }
    QAction *item(const QString &key) const
    {
        if (d->trayMenu())
            for (QAction *a : d->trayMenu()->actions())
                if (a->data().toString() == key)
                    return a;
        return nullptr;
    }
    QStringList labels() const
    {
        QStringList out;
        if (d->trayMenu())
            for (QAction *a : d->trayMenu()->actions())
                out << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return out;
    }
};

// The watcher runs in a process of its own (this program started again with
// --serve-watcher): the toolkit asks it synchronously, which would deadlock on
// one thread. It prints each registration on its standard output.
struct WatcherProcess {
    QProcess proc;
    QStringList registered;
    bool start(const QString &self)
    {
        QObject::connect(&proc, &QProcess::readyReadStandardOutput, [this] {
            while (proc.canReadLine())
                registered << QString::fromUtf8(proc.readLine()).trimmed();
        });
        proc.start(self, {"--serve-watcher"});
        if (!proc.waitForStarted(5000))
            return false;
        return QTest::qWaitFor([] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered("org.kde.StatusNotifierWatcher").value();
        }, 5000);
    }
    ~WatcherProcess()
    {
        proc.kill();
        proc.waitForFinished(2000);
    }
};

WatcherProcess *g_watcher = nullptr;

} // namespace

TEST(Tray, CloseHidesToTheTrayAndTheMenuChangesTheStatusAndQuitsOnce)
{
    ASSERT_TRUE(g_watcher) << "the watcher runs in this mode";
    Desk desk;
    ASSERT_TRUE(desk.d->ready());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !g_watcher->registered.isEmpty(); }, 5000))
        << "the tray icon registered with the host";
    EXPECT_TRUE(desk.d->trayShown());
    EXPECT_EQ(desk.d->trayIcon()->toolTip(), "Murmelwick");
    EXPECT_EQ(desk.window->minimumSize(), QSize(900, 620));
    EXPECT_TRUE(desk.window->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(desk.labels(), (QStringList{"Abrir o Murmelwick", "-", "●  Online", "    Ausente", "    Ocupado",
                                          "    Invisível", "-", "Sair do Murmelwick"}));

    // Closing with the icon shown hides the window; the program goes on.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(desk.window));
    mwtest::run(desk.d->requestClose(), "close");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !desk.window->isVisible(); }, 3000)) << "hidden";
    EXPECT_EQ(desk.prepared, 0);
    EXPECT_FALSE(desk.d->quitting());

    // The tray brings it back; "Abrir o Murmelwick" does the same.
    emit desk.d->trayIcon()->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(QTest::qWaitFor([&] { return desk.window->isVisible(); }, 3000)) << "shown by a left click";
    mwtest::run(desk.d->requestClose(), "close");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !desk.window->isVisible(); }, 3000));
    desk.item("show")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return desk.window->isVisible(); }, 3000)) << "shown from the menu";

    // A status from the menu goes to the main screen, which sets it; the marker follows.
    desk.item("st_Ocupado")->trigger();
    EXPECT_EQ(desk.statuses, QStringList{"Ocupado"});
    mwtest::run(desk.d->setStatus("Ocupado"), "status");
    EXPECT_EQ(desk.labels().mid(2, 4), (QStringList{"    Online", "    Ausente", "●  Ocupado", "    Invisível"}));
    // Without a main screen (sign-in page) a status choice does nothing.
    desk.d->onStatus = nullptr;
    desk.item("st_Ausente")->trigger();
    EXPECT_EQ(desk.statuses, QStringList{"Ocupado"});

    // "Sair do Murmelwick" twice and a close meanwhile: one preparation, then the window goes.
    desk.item("quit")->trigger();
    desk.d->onTrayMenuItemClick("quit");
    mwtest::run(desk.d->requestClose(), "close");
    ASSERT_TRUE(QTest::qWaitFor([&] { return desk.window.isNull(); }, 3000)) << "the window was destroyed";
    EXPECT_EQ(desk.prepared, 1);
    EXPECT_EQ(desk.d->trayIcon(), nullptr) << "the tray icon went first";
}

// A second start is told "OK" (and then ends) only once this program's window
// is really on the screen; before, it waits.
TEST(NoTray, SecondStartIsAnsweredOnlyOnceTheWindowIsShown)
{
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, DesktopService::kInstancePort))
            GTEST_SKIP() << "the single-instance port is taken on this machine";
    }
    QPointer<QWidget> window = new QWidget;
    auto *services = platform::createWindowServices(window, qApp);
    DesktopService::instance()->attach(services);
    ASSERT_TRUE(mwtest::run(DesktopService::instance()->claimSingleInstance(), "claim"));

    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, DesktopService::kInstancePort);
    ASSERT_TRUE(second.waitForConnected(2000));
    second.write("MURMELWICK_SHOW");
    second.flush();
    QTest::qWait(400);
    EXPECT_EQ(second.bytesAvailable(), 0) << "no answer while start-up has not shown the window";

    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.bytesAvailable() > 0; }, 3000)) << "the answer";
    EXPECT_EQ(second.readAll(), QByteArray("OK"));
    EXPECT_TRUE(window->isVisible());
    delete window.data();
}

TEST(NoTray, WithoutANotificationAreaCloseQuits)
{
    ASSERT_FALSE(g_watcher);
    Desk desk;
    ASSERT_TRUE(desk.d->ready()) << "the window works without a tray";
    EXPECT_FALSE(desk.d->trayShown());
    EXPECT_TRUE(desk.d->closeToTray()) << "the preference says hide";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(desk.window));
    mwtest::run(desk.d->requestClose(), "close");
    ASSERT_TRUE(QTest::qWaitFor([&] { return desk.window.isNull(); }, 3000))
        << "closing quits: a hidden window could never come back";
    EXPECT_EQ(desk.prepared, 1);
}

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--serve-watcher") == 0) {
        QCoreApplication app(argc, argv);
        StatusNotifierWatcher watcher;
        if (!watcher.start())
            return 1;
        return app.exec();
    }
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    const bool trayMode = ::testing::GTEST_FLAG(filter).rfind("Tray.", 0) == 0;
    WatcherProcess watcher;
    if (trayMode) {
        if (!watcher.start(QCoreApplication::applicationFilePath())) {
            std::fprintf(stderr, "could not start the watcher\n");
            return 1;
        }
        g_watcher = &watcher;
    }
    mwtest::run(AppPrefs::load(), "preferences");
    return RUN_ALL_TESTS();
}

#include "tray_test.moc"
