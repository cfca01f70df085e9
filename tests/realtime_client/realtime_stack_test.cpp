// Two signed-in clients in one process on the local stack: broadcast, presence, private
// rooms, message feeds, token refresh, and the service going away and coming back.
#include "../backend_media/media_test_support.h"

#include "backend/backend.h"
#include "backend/realtime/realtime_channel.h"
#include "backend/realtime/realtime_client.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

using namespace mw;
using namespace mw::rt;
using namespace mwtest;

namespace {

// Collects what one channel reports. seen and errors grow together, so the same index in both
// lists is one report. cb() holds a pointer to this Log, so a copy made later gets no new entries
// and the original has to stay in place while the channel can still report.
struct Log {
    QList<ChannelStatus> seen;
    QStringList errors;
    RealtimeChannel::StatusCallback cb()
    {
        return [this](ChannelStatus s, const QString &e) {
            seen << s;
            errors << e;
        };
    }
    int count(ChannelStatus s) const { return int(seen.count(s)); }
};

// Presence lists are looked up by presenceKey, and the tests pass the person's id. Two devices of
// one person therefore land under one key, while Ana and Bia stay apart.
ChannelConfig room(const QString &key)
{
    ChannelConfig c;
    c.isPrivate = true;
    c.presenceKey = key;
    return c;
}

class RealtimeStack : public ::testing::Test {
protected:
    // Runs before each test, so each one gets new accounts and a conversation between them. A skip
    // or a failed assertion here keeps the test body from running, so the bodies can rely on conv
    // being non-empty.
    void SetUp() override
    {
        if (!haveStack())
            GTEST_SKIP() << "MW_API_URL is not set";
        ana = signUp("ana");
        bia = signUp("bia");
        conv = befriend(ana, bia);
        ASSERT_FALSE(conv.isEmpty());
    }
    Person ana, bia;
    QString conv;
};

} // namespace

TEST_F(RealtimeStack, BroadcastAndPresenceBetweenTwoClients)
{
    ASSERT_NE(ana->realtime(), bia->realtime());
    RealtimeChannel *a = ana->realtime()->channel("conv:" + conv, room(ana.id));
    RealtimeChannel *b = bia->realtime()->channel("conv:" + conv, room(bia.id));
    QList<QJsonObject> heardByA, heardByB;
    a->onBroadcast("typing", [&](const QJsonObject &m) { heardByA << m; });
    b->onBroadcast("typing", [&](const QJsonObject &m) { heardByB << m; });
    int syncsB = 0;
    QStringList joinedKeys;
    b->onPresenceSync([&] { ++syncsB; });
    b->onPresenceJoin([&](const QString &key, const auto &, const auto &) { joinedKeys << key; });
    Log la, lb;
    a->subscribe(la.cb());
    b->subscribe(lb.cb());
    ASSERT_TRUE(waitUntil([&] { return a->isJoined() && b->isJoined(); }))
        << la.errors.join(";").toStdString() << lb.errors.join(";").toStdString();

    EXPECT_EQ(run(a->track({{"user", ana.id}, {"status", "Ocupado"}})), "ok");
    ASSERT_TRUE(waitUntil([&] { return b->presenceState().contains(ana.id); }));
    EXPECT_TRUE(joinedKeys.contains(ana.id));
    EXPECT_GE(syncsB, 1);
    EXPECT_EQ(b->presenceState().value(ana.id).first().value("status").toString(), "Ocupado");

    EXPECT_EQ(run(b->send("typing", {{"user", bia.id}, {"typing", true}})), "ok");
    ASSERT_TRUE(waitUntil([&] { return !heardByA.isEmpty(); }));
    EXPECT_EQ(heardByA.first().value("payload").toObject().value("user").toString(), bia.id);
    mwtest::pump(300);
    EXPECT_TRUE(heardByB.isEmpty()) << "self delivery is off";

    // Untrack makes the person disappear from the other side.
    EXPECT_EQ(run(a->untrack()), "ok");
    ASSERT_TRUE(waitUntil([&] { return !b->presenceState().contains(ana.id); }));

    // A broadcast with acknowledgement resolves once the service has it.
    ChannelConfig acked = room(ana.id);
    acked.broadcastAck = true;
    RealtimeChannel *ack = ana->realtime()->channel("conv:" + conv, acked);
    ack->subscribe();
    ASSERT_TRUE(waitUntil([&] { return ack->isJoined(); }));
    EXPECT_EQ(run(ack->send("call", {{"type", "invite"}, {"callId", "x"}})), "ok");
    run(ana->realtime()->removeChannel(ack));

    run(ana->realtime()->removeChannel(a));
    EXPECT_EQ(la.seen.last(), ChannelStatus::Closed);
    run(bia->realtime()->removeChannel(b));
}

TEST_F(RealtimeStack, PersonOnTwoDevicesKeepsBothPresencesInOrder)
{
    // The second session belongs to the same person. d1 and d2 use the same topic and key but
    // separate clients, so the service sees two presences under one key.
    auto anaPhone = signInAgain(ana);
    RealtimeChannel *watch = bia->realtime()->channel("conv:" + conv, room(bia.id));
    // watch has nothing to do on a sync, but it needs presence data. The unit tests show a channel
    // with such an empty handler joining with presence enabled.
    watch->onPresenceSync([] {});
    watch->subscribe();
    RealtimeChannel *d1 = ana->realtime()->channel("conv:" + conv, room(ana.id));
    RealtimeChannel *d2 = anaPhone->realtime()->channel("conv:" + conv, room(ana.id));
    d1->subscribe();
    d2->subscribe();
    ASSERT_TRUE(waitUntil([&] { return watch->isJoined() && d1->isJoined() && d2->isJoined(); }));
    run(d1->track({{"user", ana.id}, {"status", "Ocupado"}}));
    // Waiting for the first presence before the second device tracks fixes their order in the
    // list. With both sent at once, either could come first and the expected status would be a
    // matter of luck.
    ASSERT_TRUE(waitUntil([&] { return watch->presenceState().value(ana.id).size() == 1; }));
    run(d2->track({{"user", ana.id}, {"status", "Ausente"}}));
    ASSERT_TRUE(waitUntil([&] { return watch->presenceState().value(ana.id).size() == 2; }));

    // The status rule reads the presences in state order: the later device wins.
    QString result;
    // Each string status overwrites the one before. With Ocupado then Ausente in the list, result
    // is first Ocupado and ends as Ausente; a presence without a string status would leave it as
    // it was.
    for (const QJsonObject &p : watch->presenceState().value(ana.id))
        if (p.value("status").isString())
            result = p.value("status").toString();
    EXPECT_EQ(result, "Ausente");

    run(anaPhone->realtime()->removeChannel(d2));
    // Leaving the channel is enough to drop d2's presence, with no untrack(). Just that device's
    // entry goes, so the list shrinks from 2 to 1 and the status falls back to Ocupado.
    ASSERT_TRUE(waitUntil([&] { return watch->presenceState().value(ana.id).size() == 1; }));
    EXPECT_EQ(watch->presenceState().value(ana.id).first().value("status").toString(), "Ocupado");
}

TEST_F(RealtimeStack, PrivateRoomRefusesOutsiders)
{
    // eve has a session of her own but no part in the conversation, so the refusal is about the
    // room and not about a failed sign-in.
    Person eve = signUp("eve");
    RealtimeChannel *ch = eve->realtime()->channel("conv:" + conv, room(eve.id));
    Log log;
    ch->subscribe(log.cb());
    ASSERT_TRUE(waitUntil([&] { return log.count(ChannelStatus::ChannelError) >= 1; }));
    EXPECT_FALSE(ch->isJoined());
    EXPECT_TRUE(log.errors.first().contains("Unauthorized")) << log.errors.first().toStdString();
    run(eve->realtime()->removeChannel(ch));
}

TEST_F(RealtimeStack, MessageFeedDeliversUntilItsOwnerEnds)
{
    QList<ChatMessage> inserts, updates;
    // The feed belongs to this object; destroying it later, without cancelling, ends the feed.
    auto *screen = new QObject;
    CancelFn cancel = bia->watchMessages(
        screen, [&](const ChatMessage &m) { inserts << m; }, [&](const ChatMessage &m) { updates << m; });
    auto feedOf = [](const Person &p) -> RealtimeChannel * {
        for (RealtimeChannel *c : p->realtime()->channels())
            if (c->name() == "user:" + p.id) // the reader's own topic carries the message feed
                return c;
        return nullptr;
    };
    ASSERT_TRUE(waitUntil([&] { return feedOf(bia) && feedOf(bia)->isJoined(); }, 30000));
    // The sender's own feed carries the echo too.
    QObject echoScreen;
    QList<ChatMessage> echoes;
    CancelFn cancelEcho = ana->watchMessages(&echoScreen, [&](const ChatMessage &m) { echoes << m; }, {});
    // Send only once both feeds are live, or the echo may precede the subscription.
    // A join retried after a refusal waits out the client's back-off.
    ASSERT_TRUE(waitUntil([&] { return feedOf(ana) && feedOf(ana)->isJoined(); }, 30000));

    const QString id = Backend::newId();
    run(ana->sendMessage({}, "oi, Bia", conv, false, id));
    ASSERT_TRUE(waitUntil([&] { return !inserts.isEmpty(); }));
    EXPECT_EQ(inserts.first().id, id);
    EXPECT_EQ(inserts.first().body, "oi, Bia");
    EXPECT_EQ(inserts.first().conversationId, conv);
    EXPECT_EQ(inserts.first().senderId, ana.id);
    ASSERT_TRUE(waitUntil([&] { return !echoes.isEmpty(); }));

    run(ana->editMessage(id, "oi, Bia!"));
    ASSERT_TRUE(waitUntil([&] { return !updates.isEmpty(); }));
    EXPECT_EQ(updates.first().body, "oi, Bia!");
    EXPECT_TRUE(updates.first().editedAt);

    // The owner goes away without cancelling: its channel leaves and nothing more arrives.
    delete screen;
    ASSERT_TRUE(waitUntil([&] { return feedOf(bia) == nullptr; }));
    run(ana->sendMessage({}, "depois", conv, false, Backend::newId()));
    ASSERT_TRUE(waitUntil([&] { return echoes.size() == 2; }));
    mwtest::pump(500);
    EXPECT_EQ(inserts.size(), 1);
    EXPECT_EQ(updates.size(), 1);
    cancel(); // after the owner's end: harmless

    cancelEcho();
    cancelEcho(); // harmless
    ASSERT_TRUE(waitUntil([&] { return feedOf(ana) == nullptr; }));
}

TEST_F(RealtimeStack, ContactAndCallFeedsFire)
{
    int contacts = 0, calls = 0;
    QObject screen;
    CancelFn c1 = ana->watchContacts(&screen, [&] { ++contacts; });
    CancelFn c2 = ana->watchCalls(&screen, [&] { ++calls; });
    // Both feeds listen on the reader's own topic: one channel.
    ASSERT_TRUE(waitUntil([&] {
        // The bool adds 0 or 1. Both conditions matter: separate channels for contacts and calls
        // would give a channel count of 2, and a channel not yet joined would leave joined at 0.
        int joined = 0;
        for (RealtimeChannel *c : ana->realtime()->channels())
            joined += c->isJoined() && c->name() == "user:" + ana.id;
        return joined == 1 && ana->realtime()->channels().size() == 1;
    }));
    Person caio = signUp("caio");
    run(caio->sendRequest(ana.username));
    ASSERT_TRUE(waitUntil([&] { return contacts > 0; }));
    const QString group = run(ana->createGroup("Grupo de teste", {bia.id}));
    const GroupCallJoin join = run(ana->callJoinGroup(group, false));
    ASSERT_TRUE(waitUntil([&] { return calls > 0; }));
    run(ana->callLeaveGroup(join.callId));
    c1();
    c2();
}

TEST_F(RealtimeStack, BinaryFramingAndTheRestFallback)
{
    // One side on vsn 2.0.0 (binary broadcasts), the other on 1.0.0.
    RealtimeClient::Options v2;
    v2.vsn = Vsn::V2;
    RealtimeClient anaV2(QUrl(env("MW_API_URL")), env("MW_ANON_KEY"), v2);
    anaV2.setAuth(ana->accessToken());
    RealtimeChannel *a = anaV2.channel("conv:" + conv, room(ana.id));
    RealtimeChannel *b = bia->realtime()->channel("conv:" + conv, room(bia.id));
    QList<QJsonObject> heardByA, heardByB;
    a->onBroadcast("call", [&](const QJsonObject &m) { heardByA << m; });
    b->onBroadcast("call", [&](const QJsonObject &m) { heardByB << m; });
    b->onPresenceSync([] {});
    a->subscribe();
    b->subscribe();
    ASSERT_TRUE(waitUntil([&] { return a->isJoined() && b->isJoined(); }));
    EXPECT_EQ(run(a->send("call", {{"type", "invite"}, {"callId", "c1"}})), "ok");
    ASSERT_TRUE(waitUntil([&] { return !heardByB.isEmpty(); }));
    EXPECT_EQ(heardByB.first().value("payload").toObject().value("callId").toString(), "c1");
    EXPECT_EQ(run(b->send("call", {{"type", "ringing"}, {"callId", "c1"}})), "ok");
    ASSERT_TRUE(waitUntil([&] { return !heardByA.isEmpty(); }));
    EXPECT_EQ(heardByA.first().value("payload").toObject().value("type").toString(), "ringing");
    EXPECT_EQ(run(a->track({{"user", ana.id}, {"status", "Online"}})), "ok");
    ASSERT_TRUE(waitUntil([&] { return b->presenceState().contains(ana.id); }));

    // A channel that is not joined sends through the service's REST endpoint.
    RealtimeChannel *loose = ana->realtime()->channel("conv:" + conv, room(ana.id));
    EXPECT_EQ(run(loose->send("call", {{"type", "hangup"}, {"callId", "c1"}})), "ok");
    // Bia has heard Ana's invite, and her own ringing does not come back to her, so the hangup is
    // message number 2.
    ASSERT_TRUE(waitUntil([&] { return heardByB.size() == 2; }));
    EXPECT_EQ(heardByB.last().value("payload").toObject().value("type").toString(), "hangup");
}

TEST_F(RealtimeStack, TokenRefreshKeepsChannelsJoined)
{
    RealtimeChannel *a = ana->realtime()->channel("conv:" + conv, room(ana.id));
    RealtimeChannel *b = bia->realtime()->channel("conv:" + conv, room(bia.id));
    QList<QJsonObject> heard;
    a->onBroadcast("typing", [&](const QJsonObject &m) { heard << m; });
    Log la;
    a->subscribe(la.cb());
    b->subscribe();
    ASSERT_TRUE(waitUntil([&] { return a->isJoined() && b->isJoined(); }));
    const QString before = ana->accessToken();
    EXPECT_EQ(ana->realtime()->accessToken(), before);

    mwtest::pump(1100); // a token issued in the same second would be the same text
    run(ana->refreshSession());
    const QString after = ana->accessToken();
    ASSERT_NE(after.toStdString(), before.toStdString());
    EXPECT_EQ(ana->realtime()->accessToken(), after);
    mwtest::pump(500);
    EXPECT_TRUE(a->isJoined());
    EXPECT_EQ(la.count(ChannelStatus::Closed), 0);
    EXPECT_EQ(run(b->send("typing", {{"user", bia.id}, {"typing", true}})), "ok");
    ASSERT_TRUE(waitUntil([&] { return !heard.isEmpty(); }));

    // The service really checks what the channel is handed: a token it cannot verify
    // closes the joined channel.
    QJsonObject systemMessage;
    b->onSystem([&](const QJsonObject &m) { systemMessage = m; });
    Log lb;
    QObject::connect(b, &RealtimeChannel::statusChanged, b, [&](ChannelStatus s, const QString &e) {
        lb.seen << s;
        lb.errors << e;
    });
    bia->realtime()->setAuth("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.invalid");
    ASSERT_TRUE(waitUntil([&] { return lb.count(ChannelStatus::Closed) == 1; })) << "no close after a bad token";
    EXPECT_FALSE(b->isJoined());
    EXPECT_EQ(systemMessage.value("status").toString(), "error");
}

TEST_F(RealtimeStack, RejoinsAfterTheServiceRestarts)
{
    const QString root = env("MW_ROOT");
    const QString stackDir = env("MW_STACK_DIR");
    if (root.isEmpty() || stackDir.isEmpty() || !QFileInfo::exists(stackDir + "/server.pid")
        || !QFileInfo(root + "/dev").isExecutable())
        GTEST_SKIP() << "no stack of our own to restart (MW_ROOT, MW_STACK_DIR/server.pid)";

    RealtimeChannel *a = ana->realtime()->channel("conv:" + conv, room(ana.id));
    RealtimeChannel *b = bia->realtime()->channel("conv:" + conv, room(bia.id));
    QList<QJsonObject> heard;
    a->onBroadcast("typing", [&](const QJsonObject &m) { heard << m; });
    Log la;
    a->subscribe(la.cb());
    b->subscribe();
    QObject screen;
    QList<ChatMessage> inserts;
    CancelFn feed = bia->watchMessages(&screen, [&](const ChatMessage &m) { inserts << m; }, {});
    ASSERT_TRUE(waitUntil([&] { return a->isJoined() && b->isJoined() && bia->realtime()->channels().size() == 2; }));
    ASSERT_TRUE(waitUntil([&] {
        for (RealtimeChannel *c : bia->realtime()->channels())
            if (!c->isJoined())
                return false;
        return true;
    }));

    QFile pidFile(stackDir + "/server.pid");
    ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
    const QByteArray oldPid = pidFile.readAll().trimmed();
    pidFile.close();

    QProcess dev;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert("MW_STACK", QDir(stackDir).dirName());
    dev.setProcessEnvironment(e);
    dev.start(root + "/dev", {"stack", "restart-server"});
    ASSERT_TRUE(dev.waitForFinished(60000));
    ASSERT_EQ(dev.exitCode(), 0) << dev.readAllStandardError().toStdString();
    pidFile.open(QIODevice::ReadOnly);
    EXPECT_NE(pidFile.readAll().trimmed(), oldPid);

    ASSERT_TRUE(waitUntil([&] { return la.count(ChannelStatus::ChannelError) >= 1; }, 15000));
    ASSERT_TRUE(waitUntil([&] { return la.count(ChannelStatus::Subscribed) >= 2 && b->isJoined(); }, 30000));
    EXPECT_EQ(run(b->send("typing", {{"user", bia.id}, {"typing", true}})), "ok");
    ASSERT_TRUE(waitUntil([&] { return !heard.isEmpty(); }));

    // The feed rejoined too.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (RealtimeChannel *c : bia->realtime()->channels())
                if (!c->isJoined())
                    return false;
            return true;
        },
        30000));
    run(ana->sendMessage({}, "voltou", conv, false, Backend::newId()));
    ASSERT_TRUE(waitUntil([&] { return !inserts.isEmpty(); }));
    feed();
}

int main(int argc, char **argv)
{
    // Qt reads the platform name when the application object is made, so it has to be set first.
    // Offscreen needs no display. The object also has to exist before the tests use sockets and
    // timers.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
