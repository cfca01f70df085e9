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
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QSocketNotifier>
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

    // What a desktop's panel does with an item: a left click (Activate), or a
    // click on an entry of its exported menu (com.canonical.dbusmenu Event).
    QString act(const QString &command)
    {
        if (registered.isEmpty())
            return QStringLiteral("error no item");
        const QString service = registered.last().section('/', 0, 0);
        const QString itemPath = QStringLiteral("/StatusNotifierItem");
        if (command == QLatin1String("activate")) {
            auto call = QDBusMessage::createMethodCall(service, itemPath, "org.kde.StatusNotifierItem", "Activate");
            call << 0 << 0;
            const QDBusMessage r = m_bus->call(call, QDBus::Block, 5000);
            return r.type() == QDBusMessage::ErrorMessage ? "error " + r.errorMessage() : QStringLiteral("done");
        }
        if (!command.startsWith(QLatin1String("click ")))
            return QStringLiteral("error unknown command");
        const QString label = command.mid(6);
        auto get = QDBusMessage::createMethodCall(service, itemPath, "org.freedesktop.DBus.Properties", "Get");
        get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
        const QDBusMessage menuReply = m_bus->call(get, QDBus::Block, 5000);
        const QString menuPath =
            qvariant_cast<QDBusObjectPath>(menuReply.arguments().value(0).value<QDBusVariant>().variant()).path();
        if (menuPath.isEmpty())
            return "error no menu " + menuReply.errorMessage();
        auto layout = QDBusMessage::createMethodCall(service, menuPath, "com.canonical.dbusmenu", "GetLayout");
        layout << 0 << -1 << QStringList();
        const QDBusMessage l = m_bus->call(layout, QDBus::Block, 5000);
        if (l.arguments().size() < 2)
            return "error layout " + l.errorMessage();
        int found = -1;
        findLabel(l.arguments().at(1).value<QDBusArgument>(), label, found);
        if (found < 0)
            return "error no entry " + label;
        auto event = QDBusMessage::createMethodCall(service, menuPath, "com.canonical.dbusmenu", "Event");
        event << found << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << uint(0);
        const QDBusMessage r = m_bus->call(event, QDBus::Block, 5000);
        return r.type() == QDBusMessage::ErrorMessage ? "error " + r.errorMessage() : QStringLiteral("done");
    }

signals:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierItemUnregistered(const QString &service);
    void StatusNotifierHostRegistered();

private:
    // One menu node: (id, properties, children as variants).
    static void findLabel(const QDBusArgument &arg, const QString &label, int &found)
    {
        int id = 0;
        QVariantMap props;
        arg.beginStructure();
        arg >> id >> props;
        if (props.value("label").toString() == label)
            found = id;
        arg.beginArray();
        while (!arg.atEnd()) {
            QDBusVariant child;
            arg >> child;
            findLabel(child.variant().value<QDBusArgument>(), label, found);
        }
        arg.endArray();
        arg.endStructure();
    }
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
        return QTest::qWaitFor(
            [] {
                return QDBusConnection::sessionBus()
                    .interface()
                    ->isServiceRegistered("org.kde.StatusNotifierWatcher")
                    .value();
            },
            5000);
    }
    // Asks the panel side to act on the tray icon; true once it says it did.
    bool panel(const QString &command)
    {
        const qsizetype before = registered.size();
        proc.write((command + "\n").toUtf8());
        if (!QTest::qWaitFor([&] { return registered.size() > before; }, 8000))
            return false;
        const QString answer = registered.takeLast();
        EXPECT_EQ(answer, "done") << command.toStdString();
        return answer == QLatin1String("done");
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
    ASSERT_TRUE(g_watcher->panel("activate")) << "a left click on the icon";
    ASSERT_TRUE(QTest::qWaitFor([&] { return desk.window->isVisible(); }, 3000)) << "shown by a left click";
    mwtest::run(desk.d->requestClose(), "close");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !desk.window->isVisible(); }, 3000));
    ASSERT_TRUE(g_watcher->panel("click Abrir o Murmelwick"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return desk.window->isVisible(); }, 3000)) << "shown from the menu";

    // A status from the menu goes to the main screen, which sets it; the marker follows.
    ASSERT_TRUE(g_watcher->panel("click     Ocupado")) << "the entry as the panel shows it";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !desk.statuses.isEmpty(); }, 3000));
    EXPECT_EQ(desk.statuses, QStringList{"Ocupado"});
    mwtest::run(desk.d->setStatus("Ocupado"), "status");
    EXPECT_EQ(desk.labels().mid(2, 4), (QStringList{"    Online", "    Ausente", "●  Ocupado", "    Invisível"}));
    // Without a main screen (sign-in page) a status choice does nothing.
    desk.d->onStatus = nullptr;
    desk.item("st_Ausente")->trigger();
    EXPECT_EQ(desk.statuses, QStringList{"Ocupado"});

    // "Sair do Murmelwick" twice and a close meanwhile: one preparation, then the window goes.
    ASSERT_TRUE(g_watcher->panel("click Sair do Murmelwick"));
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
        // Commands, one a line, from the test: "activate", "click <label>".
        QSocketNotifier input(0, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, [&] {
            char line[512];
            if (!std::fgets(line, sizeof line, stdin)) {
                app.quit();
                return;
            }
            const QString answer = watcher.act(QString::fromUtf8(line).trimmed());
            std::printf("%s\n", qPrintable(answer));
            std::fflush(stdout);
        });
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
