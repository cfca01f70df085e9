// Presence hubs of two (and three) people on the local stack: statuses and
// invisibility, a person on two devices, typing notices and marks, call heardSignals
// reaching only the room's peer, the retry after a refused join, and leaving rooms.
#include "../backend_media/media_test_support.h"

#include "backend/backend.h"
#include "backend/realtime/realtime_channel.h"
#include "backend/realtime/realtime_client.h"
#include "presence/presence_hub.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QUuid>

#include <gtest/gtest.h>

using namespace mw;
using namespace mwtest;

namespace {

// One person's hub and everything it heard.
struct Ear {
    QHash<QString, std::optional<QString>> presence; // peer -> last status
    // Keeps each report in order, so a short absence can be found even after presence has been
    // overwritten by the next status.
    QHash<QString, QList<std::optional<QString>>> history;
    QList<std::pair<QString, bool>> typing;
    QList<std::pair<QString, QVariantMap>> heardSignals;
    QStringList errors;
    // Declared last and so destroyed first, while the containers its callbacks write to still
    // exist.
    std::unique_ptr<PresenceHub> hub;

    Ear(BackendClient &client, const QString &me, const QString &status = QStringLiteral("Online"))
    {
        hub = std::make_unique<PresenceHub>(
            client, me,
            [this](const QString &peer, const std::optional<QString> &s) {
                presence[peer] = s;
                history[peer].append(s);
            },
            [this](const QString &m) { errors << m; },
            [this](const QString &peer, const QVariantMap &p) {
                heardSignals.append({peer, p});
            },
            [this](const QString &peer, bool t) {
                typing.append({peer, t});
            },
            status);
    }
    bool sees(const QString &peer, const std::optional<QString> &status) const
    {
        return presence.contains(peer) && presence.value(peer) == status;
    }
};

class PresenceStack : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveStack())
            GTEST_SKIP() << "MW_API_URL is not set";
        ana = signUp("ana");
        bia = signUp("bia");
        conv = befriend(ana, bia);
        ASSERT_FALSE(conv.isEmpty());
    }
    // Both hubs joined the conversation and see each other.
    void meet(Ear &a, Ear &b)
    {
        a.hub->syncRooms({{conv, bia.id}});
        b.hub->syncRooms({{conv, ana.id}});
        ASSERT_TRUE(waitUntil([&] { return a.hub->isJoined(conv) && b.hub->isJoined(conv); })) << "both rooms joined";
        ASSERT_TRUE(waitUntil([&] { return b.sees(ana.id, a.hub->myStatus()) && a.sees(bia.id, b.hub->myStatus()); }))
            << "each sees the other";
    }
    Person ana, bia;
    QString conv;
};

} // namespace

TEST_F(PresenceStack, FourStatusesAndInvisibility)
{
    Ear a(*ana, ana.id), b(*bia, bia.id);
    meet(a, b);
    // The hub starts as "Online", so that status comes last. Placed first, its wait would be met
    // by the old presence and prove nothing.
    for (const QString &status : {QStringLiteral("Ausente"), QStringLiteral("Ocupado"), QStringLiteral("Online")}) {
        run(a.hub->setMyStatus(status));
        EXPECT_TRUE(waitUntil([&] { return b.sees(ana.id, status); })) << status.toStdString();
    }

    // Invisible: the other side loses the person, typing stops, calls still go out.
    run(a.hub->setMyStatus(PresenceHub::kInvisible));
    EXPECT_TRUE(waitUntil([&] { return b.sees(ana.id, std::nullopt); })) << "invisible looks offline";
    // Sent before the invite in the same room. Once the invite has arrived, a typing notice would
    // have been expected too, so the empty list can be checked without a pause.
    run(a.hub->sendTyping(conv, true));
    EXPECT_TRUE(run(a.hub->sendSignal(conv, {{"type", "invite"}, {"callId", "c-1"}, {"video", false}})));
    ASSERT_TRUE(waitUntil([&] { return !b.heardSignals.isEmpty(); })) << "the invite while invisible";
    EXPECT_TRUE(b.typing.isEmpty()) << "no typing notice while invisible";

    // Back online: tracked again with a fresh moment.
    run(a.hub->setMyStatus(QStringLiteral("Online")));
    EXPECT_TRUE(waitUntil([&] { return b.sees(ana.id, QStringLiteral("Online")); }));
    run(a.hub->dispose());
    EXPECT_TRUE(waitUntil([&] { return b.sees(ana.id, std::nullopt); })) << "dispose leaves the room";
    EXPECT_TRUE(a.hub->roomIds().isEmpty());
    run(b.hub->dispose());
}

TEST_F(PresenceStack, PersonOnTwoDevicesShowsTheLaterStatus)
{
    // A second session of the same account with its own client, so that two presences stand under
    // Ana's id at once.
    auto anaLaptop = signInAgain(ana);
    Ear b(*bia, bia.id);
    Ear phone(*ana, ana.id, QStringLiteral("Ocupado"));
    meet(phone, b);
    Ear laptop(*anaLaptop, ana.id, QStringLiteral("Ausente"));
    laptop.hub->syncRooms({{conv, bia.id}});
    EXPECT_TRUE(waitUntil([&] { return b.sees(ana.id, QStringLiteral("Ausente")); }))
        << "the later presence of the two devices wins";
    // With the later device gone, Bia must fall back to the phone's "Ocupado" and not see Ana as
    // offline.
    run(laptop.hub->dispose());
    EXPECT_TRUE(waitUntil([&] { return b.sees(ana.id, QStringLiteral("Ocupado")); }))
        << "the remaining device's status";

    // A presence of the person without a status text counts as online.
    run(phone.hub->dispose());
    // Waiting for the absence first means that the "Online" seen below can only come from the bare
    // channel.
    ASSERT_TRUE(waitUntil([&] { return b.sees(ana.id, std::nullopt); }));
    rt::ChannelConfig cfg;
    cfg.isPrivate = true;
    // Puts the presence under Ana's id, the peer that Bia's hub expects in this room.
    cfg.presenceKey = ana.id;
    rt::RealtimeChannel *bare = ana->realtime()->channel("conv:" + conv, cfg);
    // The channel has to be joined before it can track a presence.
    bare->subscribe();
    ASSERT_TRUE(waitUntil([&] { return bare->isJoined(); }));
    // The payload names the user but has no status, yet Bia's hub must report "Online".
    EXPECT_EQ(run(bare->track({{"user", ana.id}})), "ok");
    EXPECT_TRUE(waitUntil([&] { return b.sees(ana.id, QStringLiteral("Online")); }));
    // No hub owns this channel, so the test removes it itself.
    run(ana->realtime()->removeChannel(bare));
    run(b.hub->dispose());
}

TEST_F(PresenceStack, TypingNoticesOnlyFromThePeer)
{
    Ear a(*ana, ana.id), b(*bia, bia.id);
    meet(a, b);
    const int before = int(b.typing.size());

    // Notices of anyone but the peer, and payloads that are not maps, are dropped.
    rt::ChannelConfig cfg;
    cfg.isPrivate = true;
    cfg.presenceKey = ana.id;
    auto anaPhone = signInAgain(ana);
    rt::RealtimeChannel *raw = anaPhone->realtime()->channel("conv:" + conv, cfg);
    raw->subscribe();
    ASSERT_TRUE(waitUntil([&] { return raw->isJoined(); }));
    EXPECT_EQ(
        run(raw->send("typing", {{"user", QUuid::createUuid().toString(QUuid::WithoutBraces)}, {"typing", true}})),
        "ok");
    run(a.hub->sendTyping(conv, true));
    ASSERT_TRUE(waitUntil([&] { return b.typing.size() > before; })) << "the peer's notice";
    pump(300);
    EXPECT_EQ(b.typing.size(), before + 1) << "the stranger's notice was dropped";
    EXPECT_EQ(b.typing.last(), std::make_pair(ana.id, true));
    run(anaPhone->realtime()->removeChannel(raw));

    // The stop notice.
    b.typing.clear();
    run(a.hub->sendTyping(conv, false));
    ASSERT_TRUE(waitUntil([&] { return !b.typing.isEmpty(); })) << "the stop notice";
    EXPECT_EQ(b.typing.last(), std::make_pair(ana.id, false));
    run(a.hub->dispose());
    run(b.hub->dispose());
}

TEST_F(PresenceStack, CallSignalsReachOnlyTheRoomsPeer)
{
    Person cleo = signUp("cleo");
    const QString convAC = befriend(ana, cleo);
    Ear a(*ana, ana.id), b(*bia, bia.id), c(*cleo, cleo.id);
    meet(a, b);
    a.hub->syncRooms({{conv, bia.id}, {convAC, cleo.id}});
    c.hub->syncRooms({{convAC, ana.id}});
    ASSERT_TRUE(waitUntil([&] { return a.hub->isJoined(convAC) && c.hub->isJoined(convAC); }));

    const QVariantMap invite{{"type", "invite"}, {"callId", "call-7"}, {"video", true}};
    EXPECT_TRUE(run(a.hub->sendSignal(conv, invite)));
    ASSERT_TRUE(waitUntil([&] { return !b.heardSignals.isEmpty(); })) << "bia hears the invite";
    EXPECT_EQ(b.heardSignals.first().first, ana.id);
    EXPECT_EQ(b.heardSignals.first().second.value("callId").toString(), "call-7");
    EXPECT_EQ(b.heardSignals.first().second.value("video").toBool(), true);
    EXPECT_EQ(b.heardSignals.first().second.value("type").toString(), "invite");

    // The answer goes back only to ana; the sender never hears itself.
    EXPECT_TRUE(run(b.hub->sendSignal(conv, {{"type", "accept"}, {"callId", "call-7"}})));
    ASSERT_TRUE(waitUntil([&] { return !a.heardSignals.isEmpty(); }));
    EXPECT_EQ(a.heardSignals.first().first, bia.id);
    pump(400);
    EXPECT_TRUE(c.heardSignals.isEmpty()) << "cleo is in another room";
    EXPECT_EQ(b.heardSignals.size(), 1) << "no self delivery";

    // No room, or a room not joined yet: false and nothing sent.
    EXPECT_FALSE(run(c.hub->sendSignal(conv, invite)));
    c.hub->syncRooms({{convAC, ana.id}, {conv, bia.id}}); // cleo is no member of ana and bia's chat
    EXPECT_FALSE(run(c.hub->sendSignal(conv, invite)));
    pump(300);
    EXPECT_EQ(b.heardSignals.size(), 1);
    run(a.hub->dispose());
    run(b.hub->dispose());
    run(c.hub->dispose());
}

TEST_F(PresenceStack, RefusedRoomRetriesOnceThenSaysSoOnce)
{
    // A conversation that is not this person's: the service refuses every join.
    const QString foreign = QUuid::createUuid().toString(QUuid::WithoutBraces);
    Ear a(*ana, ana.id);
    QElapsedTimer t;
    t.start();
    a.hub->syncRooms({{conv, bia.id}, {foreign, bia.id}});
    ASSERT_TRUE(waitUntil([&] { return !a.errors.isEmpty(); }, 8000)) << "the presence message";
    EXPECT_GE(t.elapsed(), PresenceHub::kRetryMs * 9 / 10)
        << "only after the retry (a coarse timer may fire 5 % early)";
    EXPECT_TRUE(a.errors.first().startsWith("Não consegui ligar a presença online")) << a.errors.first().toStdString();
    EXPECT_TRUE(a.errors.first().endsWith("saia da conta e entre de novo.")) << a.errors.first().toStdString();
    pump(2500);
    EXPECT_EQ(a.errors.size(), 1) << "said once";
    EXPECT_TRUE(a.hub->isJoined(conv)) << "the other room is unaffected";
    EXPECT_EQ(a.hub->roomIds(), (QStringList{conv, foreign})) << "the failed room stays";

    // Disposed before the retry: nothing happens afterwards.
    Ear d(*bia, bia.id);
    d.hub->syncRooms({{foreign, ana.id}});
    pump(300);
    run(d.hub->dispose());
    pump(PresenceHub::kRetryMs + 1500);
    EXPECT_TRUE(d.errors.isEmpty());
    EXPECT_TRUE(d.hub->roomIds().isEmpty());
    for (rt::RealtimeChannel *ch : bia->realtime()->channels())
        EXPECT_NE(ch->name(), "conv:" + foreign) << "no channel made by a late retry";
    run(a.hub->dispose());
}

TEST_F(PresenceStack, SyncRoomsLeavesOnlyWhatIsGone)
{
    Person cleo = signUp("cleo");
    const QString convAC = befriend(ana, cleo);
    Ear a(*ana, ana.id), b(*bia, bia.id), c(*cleo, cleo.id);
    meet(a, b);
    a.hub->syncRooms({{conv, bia.id}, {convAC, cleo.id}});
    c.hub->syncRooms({{convAC, ana.id}});
    ASSERT_TRUE(waitUntil([&] { return c.sees(ana.id, QStringLiteral("Online")); }));
    pump(300);
    // Looks a channel up by name on Ana's client. The pointer serves as its identity: a room that
    // was left and joined again would have a new channel under the same name.
    const auto channelOf = [&](const QString &id) -> rt::RealtimeChannel * {
        for (rt::RealtimeChannel *ch : ana->realtime()->channels())
            if (ch->name() == "conv:" + id)
                return ch;
        return nullptr;
    };
    rt::RealtimeChannel *kept = channelOf(convAC);
    ASSERT_NE(kept, nullptr);
    // Marks where Cleo's history stands before the change. With 1 report so far, mid(1) below
    // looks only at later ones, so an earlier absence does not count.
    const qsizetype cleoHeard = c.history.value(ana.id).size();

    // Leaving a room is done by not naming it. The list of rooms changes within the call, while
    // the channel goes later, so that is checked after a pause.
    a.hub->syncRooms({{convAC, cleo.id}});
    EXPECT_EQ(a.hub->roomIds(), QStringList{convAC}) << "left at once";
    EXPECT_TRUE(waitUntil([&] { return b.sees(ana.id, std::nullopt); })) << "bia sees ana leave";
    pump(500);
    EXPECT_TRUE(a.hub->isJoined(convAC));
    EXPECT_EQ(channelOf(convAC), kept) << "the kept room was not joined anew";
    EXPECT_EQ(channelOf(conv), nullptr) << "the left room's channel is gone";
    EXPECT_FALSE(c.history.value(ana.id).mid(cleoHeard).contains(std::nullopt)) << "cleo never saw ana leave";

    // Named again: joined anew.
    a.hub->syncRooms({{convAC, cleo.id}, {conv, bia.id}});
    EXPECT_TRUE(waitUntil([&] { return b.sees(ana.id, QStringLiteral("Online")); }));
    run(a.hub->dispose());
    run(b.hub->dispose());
    run(c.hub->dispose());
}

int main(int argc, char **argv)
{
    // Has to be set before the application object, which reads it when it is constructed. The
    // tests then need no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // There is no shared account or backend to close here: each test signs up its own people and
    // disposes of its hubs.
    return RUN_ALL_TESTS();
}
