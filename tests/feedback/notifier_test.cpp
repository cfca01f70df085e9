// The program's notifications against a notification server of the test's own
// on a private session bus: what a call notification asks of the server, a
// press of "Atender" reaching the call route, replacement by id, and no server.
#include "feedback/native_notifier.h"

#include "platform/notifier.h"

#include "../support/notification_server.h"
#include "../support/run_task.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace mw;
using mwtest::NotificationServer;

namespace {

struct Program {
    std::unique_ptr<NativeNotifier> notifier = std::make_unique<NativeNotifier>();
    QList<std::pair<QString, QString>> activations;
    Program()
    {
        notifier->attach(platform::createNotifier(notifier.get()));
        notifier->handler = [this](QString action, QString payload) { activations.append({action, payload}); };
    }
    bool start()
    {
        QSignalSpy known(notifier.get(), &NativeNotifier::availabilityKnown);
        mwtest::run(notifier->init(), "notifier init");
        return known.wait(3000) && known.first().first().toBool();
    }
};

} // namespace

// First: no server has registered on this bus yet.
TEST(NativeNotifier, WithoutAServerItIsOffAndShowsNothing)
{
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no session bus";
    Program p;
    QSignalSpy known(p.notifier.get(), &NativeNotifier::availabilityKnown);
    mwtest::run(p.notifier->init(), "notifier init");
    EXPECT_FALSE(p.notifier->ready()) << "init does not wait for an answer";
    ASSERT_TRUE(known.wait(3000)) << "the bus's answer";
    EXPECT_FALSE(known.first().first().toBool());
    EXPECT_FALSE(p.notifier->ready());
    mwtest::run(p.notifier->showCall("c0", "Ana", false), "showCall");
    mwtest::run(p.notifier->cancel(), "cancel");
}

TEST(NativeNotifier, AtenderOnACallNotificationReachesTheCallRoute)
{
    NotificationServer server("call-server");
    ASSERT_TRUE(server.start());
    Program p;
    ASSERT_TRUE(p.start()) << "the server was found";

    mwtest::run(p.notifier->showCall("c1", "Ana Souza", true), "showCall");
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.shown.size() == 1; }, 3000)) << "Notify reached the server";
    const auto &n = server.shown.first();
    EXPECT_EQ(n.app, "Murmelwick");
    EXPECT_EQ(n.summary, "Ana Souza");
    EXPECT_EQ(n.body, "Chamada de vídeo recebida");
    EXPECT_EQ(n.actions, (QStringList{"default", "", "accept:c1", "Atender", "decline:c1", "Recusar"}));
    EXPECT_EQ(n.hints.value("urgency").toInt(), 2) << "critical";
    EXPECT_EQ(n.hints.value("suppress-sound").toBool(), true);
    EXPECT_EQ(n.expire, 0) << "stays until acted on";

    QTest::qWait(50); // the server's answer (its id) reaches the program
    server.press(n.id, "accept:c1");
    server.press(999, "default"); // another program's notification
    ASSERT_TRUE(QTest::qWaitFor([&] { return !p.activations.isEmpty(); }, 3000)) << "the activation";
    QTest::qWait(100);
    ASSERT_EQ(p.activations.size(), 1);
    EXPECT_EQ(p.activations.first(), std::make_pair(QString("accept:c1"), QString("call:c1")));
    const auto [word, value] = NativeNotifier::route(p.activations.first().first, p.activations.first().second);
    EXPECT_EQ(word, "accept");
    EXPECT_EQ(value, "c1");

    // A click on the body of the next call only hands back its payload.
    mwtest::run(p.notifier->showCall("c2", "Bia", false), "showCall");
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.shown.size() == 2; }, 3000));
    EXPECT_EQ(server.shown.last().body, "Chamada de voz recebida");
    QTest::qWait(50);
    server.press(server.shown.last().id, "default");
    ASSERT_TRUE(QTest::qWaitFor([&] { return p.activations.size() == 2; }, 3000));
    EXPECT_EQ(p.activations.last(), std::make_pair(QString(), QString("call:c2")));
    EXPECT_EQ(NativeNotifier::route(QString(), "call:c2"), std::make_pair(QString("call"), QString("c2")));
    EXPECT_EQ(NativeNotifier::route(QString(), "contacts:"), std::make_pair(QString("contacts"), QString()));

    // Without a handler (no main screen) activations are dropped.
    p.notifier->handler = nullptr;
    mwtest::run(p.notifier->showCall("c3", "Cleo", false), "showCall");
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.shown.size() == 3; }, 3000));
    QTest::qWait(50);
    server.press(server.shown.last().id, "decline:c3");
    QTest::qWait(150);
    EXPECT_EQ(p.activations.size(), 2);
    server.stop();
}

TEST(NativeNotifier, TheSameIdReplacesAndCancelRemovesTheCall)
{
    NotificationServer server("replace-server");
    ASSERT_TRUE(server.start());
    Program p;
    ASSERT_TRUE(p.start());

    // Two quick messages of one conversation: the second replaces the first,
    // even when it is asked for before the server answered the first.
    mwtest::run(p.notifier->show("Oi", 42, "chat:k1", "Ana"), "show");
    mwtest::run(p.notifier->show("Tudo bem?", 42, "chat:k1", "Ana"), "show");
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.shown.size() == 2; }, 3000));
    EXPECT_EQ(server.shown[0].replaces, 0u);
    EXPECT_EQ(server.shown[1].replaces, server.shown[0].id) << "replaced by id";
    EXPECT_EQ(server.shown[1].body, "Tudo bem?");
    EXPECT_EQ(server.shown[0].hints.value("urgency").toInt(), 1);
    EXPECT_EQ(server.shown[0].hints.value("suppress-sound").toBool(), true);
    EXPECT_EQ(server.shown[0].expire, -1);
    EXPECT_EQ(server.shown[0].actions, (QStringList{"default", ""}));

    // Another conversation gets a notification of its own.
    mwtest::run(p.notifier->show("Olá", 43, "chat:k2", "Bia"), "show");
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.shown.size() == 3; }, 3000));
    EXPECT_EQ(server.shown[2].replaces, 0u);

    mwtest::run(p.notifier->showCall("c9", "Ana", false), "showCall");
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.shown.size() == 4; }, 3000));
    QTest::qWait(50);
    mwtest::run(p.notifier->cancel(), "cancel");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server.closed.isEmpty(); }, 3000));
    EXPECT_EQ(server.closed, QList<uint>{server.shown[3].id});
    server.stop();
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
