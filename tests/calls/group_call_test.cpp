// Group calls in a mesh: three people of the local stack in one group's call, each with
// its own webrtcbins, test tones as microphones.
#include "calls_support.h"

#include "backend/backend.h"
#include "backend/realtime/realtime_channel.h"
#include "backend/realtime/realtime_client.h"
#include "calls/group_call_session.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

using namespace callstest;
using mw::GroupCallConfig;
using mw::GroupCallSession;

namespace {

struct Member {
    Person person;
    int hz = 0;
    std::unique_ptr<GroupCallSession> session;
    QStringList joinedNames, leftNames;
};

struct Group {
    QString id;
    std::vector<std::unique_ptr<Member>> members;
};

std::unique_ptr<Group> makeGroup(int n)
{
    auto g = std::make_unique<Group>();
    const int tones[] = {440, 660, 880, 1100};
    for (int i = 0; i < n; ++i) {
        auto m = std::make_unique<Member>();
        m->person = gwtest::makePerson(QStringLiteral("g%1").arg(i));
        m->hz = tones[i];
        g->members.push_back(std::move(m));
    }
    QStringList ids;
    for (int i = 1; i < n; ++i) {
        gwtest::makeContacts(g->members[0]->person, g->members[i]->person);
        ids.append(g->members[i]->person.id);
    }
    g->id = gwtest::run(g->members[0]->person->createGroup(QStringLiteral("Coral"), ids));
    return g;
}

void join(Group &g, Member &m)
{
    const auto joined = gwtest::run(m.person->callJoinGroup(g.id, false));
    GroupCallConfig cfg;
    cfg.callId = joined.callId;
    cfg.conversationId = g.id;
    cfg.myUserId = m.person.id;
    cfg.myName = m.person.displayName;
    for (const auto &other : g.members)
        cfg.members.insert(other->person.id);
    mw::CallConfig media;
    useTestMedia(media, m.hz);
    cfg.devices = media.devices;
    cfg.localAddresses = media.localAddresses;
    m.session = std::make_unique<GroupCallSession>(*m.person.client, cfg,
                                                   [](const QString &) { return QStringLiteral("Alguém"); });
    Member *mp = &m;
    m.session->onPeer = [mp](const QString &name, bool joined) {
        (joined ? mp->joinedNames : mp->leftNames).append(name);
    };
    m.session->start();
}

int connectedPeers(const GroupCallSession &s)
{
    int n = 0;
    for (const auto *p : s.peers())
        n += p->connected;
    return n;
}

} // namespace

TEST(GroupCallIt, ThreeInAMeshHearEachOtherAndTheRestCarryOnWhenOneLeaves)
{
    GW_NEED_STACK();
    auto g = makeGroup(3);
    for (auto &m : g->members)
        join(*g, *m);
    ASSERT_TRUE(waitUntil(
        [&] {
            for (auto &m : g->members)
                if (connectedPeers(*m->session) != 2)
                    return false;
            return true;
        },
        20000, "every participant connected to both others"));
    for (auto &m : g->members) {
        EXPECT_TRUE(m->session->started());
        EXPECT_EQ(m->session->participantCount(), 3);
        EXPECT_EQ(m->joinedNames.size(), 2);
        for (const auto *p : m->session->peers())
            EXPECT_TRUE(p->name.startsWith(QStringLiteral("Pessoa "))) << "the name it announced";
    }

    // Everyone hears both others, mixed, and not itself.
    for (auto &m : g->members) {
        for (auto &other : g->members)
            if (other != m)
                EXPECT_TRUE(hearsTone(m->session->media(), other->hz, m->hz, 5000));
    }

    // Mute shows at the others as the announced state.
    g->members[1]->session->toggleMic();
    EXPECT_TRUE(waitUntil([&] { return !g->members[0]->session->peer(g->members[1]->person.id)->mic; }, 5000,
                          "the muted mark"));

    // The last one leaves: the others drop it and keep hearing each other.
    Member &leaver = *g->members[2];
    gwtest::run(leaver.session->leave());
    gwtest::run(leaver.session->leave()); // twice is harmless
    EXPECT_TRUE(leaver.session->left());
    for (int i = 0; i < 2; ++i) {
        Member &m = *g->members[i];
        ASSERT_TRUE(waitUntil([&] { return m.session->participantCount() == 2; }, 5000, "the leaver to go"));
        EXPECT_EQ(m.leftNames, QStringList{leaver.person.displayName});
        EXPECT_EQ(connectedPeers(*m.session), 1);
    }
    g->members[1]->session->toggleMic();
    EXPECT_TRUE(hearsTone(g->members[0]->session->media(), g->members[1]->hz, leaver.hz, 5000));
    EXPECT_TRUE(hearsTone(g->members[1]->session->media(), g->members[0]->hz, leaver.hz, 5000));
    const auto calls = gwtest::run(g->members[0]->person->activeCalls());
    for (const auto &c : calls)
        if (c.conversationId == g->id)
            for (const auto &p : c.participants)
                EXPECT_NE(p.userId, leaver.person.id) << "the leaver is no longer listed";
    for (int i = 0; i < 2; ++i)
        gwtest::run(g->members[i]->session->leave());
}

TEST(GroupCallIt, StrangersCannotJoinTheChannelAndInventedSendersAreIgnored)
{
    GW_NEED_STACK();
    auto g = makeGroup(3);
    join(*g, *g->members[0]);
    join(*g, *g->members[1]);
    ASSERT_TRUE(waitUntil([&] { return connectedPeers(*g->members[0]->session) == 1; }, 20000, "two connected"));

    // Someone outside the group, and a member who has not joined the call, are refused.
    Person stranger = gwtest::makePerson(QStringLiteral("gx"));
    for (Person *outsider : {&stranger, &g->members[2]->person}) {
        mw::rt::ChannelConfig cfg;
        cfg.isPrivate = true;
        auto *ch = (*outsider)->realtime()->channel(QStringLiteral("call:") + g->id, cfg);
        std::optional<mw::rt::ChannelStatus> status;
        ch->subscribe([&](mw::rt::ChannelStatus s, const QString &) {
            if (!status)
                status = s;
        });
        ASSERT_TRUE(waitUntil([&] { return status.has_value(); }, 12000, "the join's answer"));
        EXPECT_NE(*status, mw::rt::ChannelStatus::Subscribed) << "an outsider joined the call's channel";
        gwtest::run((*outsider)->realtime()->removeChannel(ch));
    }

    // A participant that announces an invented sender, or claims to be someone outside
    // the call, makes no entry anywhere.
    mw::rt::ChannelConfig cfg;
    cfg.isPrivate = true;
    Person &b = g->members[1]->person;
    auto *ch = b->realtime()->channel(QStringLiteral("call:") + g->id, cfg);
    bool joined = false;
    ch->subscribe(
        [&](mw::rt::ChannelStatus s, const QString &) { joined = joined || s == mw::rt::ChannelStatus::Subscribed; });
    ASSERT_TRUE(waitUntil([&] { return joined; }, 12000, "a second channel of a participant"));
    const QString invented = mw::Backend::newId();
    for (const QString &from : {invented, g->members[2]->person.id, stranger.id}) {
        const QJsonObject hello{{"t", "hello"}, {"from", from}, {"name", "Intruso"}, {"mic", true}, {"cam", false}};
        EXPECT_EQ(gwtest::run(ch->send(QStringLiteral("gcall"), hello)), QStringLiteral("ok"));
    }
    // A forged goodbye for someone who is not in the call changes nothing either; then a
    // real message from the same channel proves the forged ones had time to arrive.
    gwtest::run(ch->send(QStringLiteral("gcall"), QJsonObject{{"t", "bye"}, {"from", invented}}));
    gwtest::run(
        ch->send(QStringLiteral("gcall"), QJsonObject{{"t", "state"}, {"from", b.id}, {"mic", false}, {"cam", false}}));
    ASSERT_TRUE(waitUntil([&] { return !g->members[0]->session->peer(b.id)->mic; }, 5000, "the real state message"));
    EXPECT_EQ(g->members[0]->session->participantCount(), 2);
    for (const auto *p : g->members[0]->session->peers())
        EXPECT_EQ(p->userId, b.id);
    EXPECT_EQ(connectedPeers(*g->members[0]->session), 1);
    gwtest::run(b->realtime()->removeChannel(ch));
    for (int i = 0; i < 2; ++i)
        gwtest::run(g->members[i]->session->leave());
}
