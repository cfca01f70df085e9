// Desktop notifications over D-Bus, against a notification service of our own
// on a private session bus (the test runs under dbus-run-session).

#include "platform/notifier.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QTest>

namespace {

// Plays the desktop's notification service and records what it is told. The slots are exported as
// D-Bus methods, so their names and argument types form the interface that the notifier calls and
// must stay as they are.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown {
        QString app, summary, body;
        QStringList actions;
        QVariantMap hints;
    };
    QList<Shown> shown;
    QList<uint> closed;
    // Raised before it is returned, so the first notification gets 41, and afterwards the field
    // holds the number given last.
    uint nextId = 40;

public slots:
    uint Notify(const QString &app, uint, const QString &, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &hints, int)
    {
        shown.append({app, summary, body, actions, hints});
        return ++nextId;
    }
    void CloseNotification(uint id) { closed << id; }
    QStringList GetCapabilities() { return {"actions", "body"}; }
};

// A connection of its own under a fixed name, so the service and the notifier talk over the bus as
// two programs would. Later calls return the same connection.
QDBusConnection serverBus() { return QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-server"); }

// Sends the signal from the connection that owns the service name, so a receiver that matches on
// the sender accepts it.
void invoke(uint id, const QString &action)
{
    auto sig = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                          "ActionInvoked");
    sig << id << action;
    serverBus().send(sig);
}

TEST(Notifier, reportsNoServiceWhenNoneRuns)
{
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no session bus";
    std::unique_ptr<mw::platform::Notifier> n(mw::platform::createNotifier());
    EXPECT_FALSE(n->init("Murmelwick"));
    mw::platform::Notification note;
    note.title = "t";
    // show() may be called after a failed init() and answers 0, the value that stands for nothing
    // shown.
    EXPECT_EQ(n->show(note), 0u);
}

TEST(Notifier, showsAndRoutesClicksAndButtons)
{
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no session bus";
    FakeNotifications fake;
    auto bus = serverBus();
    // The object is in place before the name is taken, so a client that sees the service can reach
    // it at once.
    ASSERT_TRUE(bus.registerObject("/org/freedesktop/Notifications", &fake, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService("org.freedesktop.Notifications"));

    std::unique_ptr<mw::platform::Notifier> n(mw::platform::createNotifier());
    ASSERT_TRUE(n->init("Murmelwick"));
    QSignalSpy activated(n.get(), &mw::platform::Notifier::activated);

    mw::platform::Notification call;
    call.title = "Ana";
    call.body = "Chamada de voz";
    call.argument = "call:c1";
    call.actions = {{"accept", "Atender"}, {"decline", "Recusar"}};
    call.urgent = true;
    const quint32 id = n->show(call);
    ASSERT_NE(id, 0u);
    // The fake lives in this thread, so its slots run just while the event loop turns.
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake.shown.size() == 1; }, 3000));
    QTest::qWait(50);   // the service's answer reaches the notifier
    EXPECT_EQ(fake.shown[0].app, "Murmelwick");
    EXPECT_EQ(fake.shown[0].summary, "Ana");
    EXPECT_EQ(fake.shown[0].body, "Chamada de voz");
    // Keys and labels alternate in one flat list. The leading "default" with an empty label is the
    // click on the notification itself.
    EXPECT_EQ(fake.shown[0].actions, (QStringList{"default", "", "accept", "Atender", "decline", "Recusar"}));
    // In the notification standard 2 is critical, the highest urgency.
    EXPECT_EQ(fake.shown[0].hints.value("urgency").toInt(), 2);

    const uint serverId = fake.nextId;
    invoke(serverId, "accept");
    invoke(serverId, "default");
    invoke(999, "default");   // another program's notification
    ASSERT_TRUE(QTest::qWaitFor([&] { return activated.size() >= 2; }, 3000));
    // Gives the signal for id 999 time to arrive, so that a wrong activation would raise the count
    // to 3.
    QTest::qWait(100);
    ASSERT_EQ(activated.size(), 2);
    EXPECT_EQ(activated[0], (QVariantList{"call:c1", "accept"}));
    // The bus says "default", but listeners get an empty action for a click outside the buttons.
    EXPECT_EQ(activated[1], (QVariantList{"call:c1", ""}));

    n->close(id);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fake.closed.isEmpty(); }, 3000));
    // close() was given the id from show(), and the service must receive its own number, 41.
    EXPECT_EQ(fake.closed, QList<uint>{serverId});
    // The named connection outlives this test, so the name is given up explicitly.
    bus.unregisterService("org.freedesktop.Notifications");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "notifier_test.moc"
