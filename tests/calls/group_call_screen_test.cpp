// The group call screen, offscreen, on a real group call of the local stack: one person
// with the screen and real media, a second with real media, and further participants that
// joined the call and speak on its channel without media (so the test says what they
// announce).
#include "calls_support.h"

#include "backend/backend.h"
#include "backend/realtime/realtime_channel.h"
#include "backend/realtime/realtime_client.h"
#include "calls/group_call_screen.h"
#include "calls/group_call_session.h"
#include "ui/avatar_paint.h"
#include "ui/call_tile_grid.h"

#include <QAbstractButton>
#include <QDir>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

using namespace callstest;
using mw::GroupCallConfig;
using mw::GroupCallScreen;
using mw::GroupCallSession;

namespace {

void shot(QWidget &w, const QString &name)
{
    const QString dir = qEnvironmentVariable("MW_BUILD_DIR", QDir::tempPath()) + QStringLiteral("/screenshots/calls");
    QDir().mkpath(dir);
    w.grab().save(dir + u'/' + name + QStringLiteral(".png"));
}

struct Crowd {
    QString groupId;
    std::vector<Person> people;
};

// A group of n people, the first its creator.
Crowd makeCrowd(int n)
{
    Crowd c;
    for (int i = 0; i < n; ++i)
        c.people.push_back(gwtest::makePerson(QStringLiteral("gs%1").arg(i)));
    QStringList ids;
    for (int i = 1; i < n; ++i) {
        gwtest::makeContacts(c.people[0], c.people[i]);
        ids.append(c.people[i].id);
    }
    c.groupId = gwtest::run(c.people[0]->createGroup(QStringLiteral("Coral da Vila"), ids));
    return c;
}

std::unique_ptr<GroupCallSession> session(Crowd &c, int who, bool video, int hz)
{
    const auto joined = gwtest::run(c.people[who]->callJoinGroup(c.groupId, video));
    GroupCallConfig cfg;
    cfg.callId = joined.callId;
    cfg.conversationId = c.groupId;
    cfg.myUserId = c.people[who].id;
    cfg.myName = c.people[who].displayName;
    cfg.video = video;
    for (const Person &p : c.people)
        cfg.members.insert(p.id);
    mw::CallConfig media;
    useTestMedia(media, hz);
    cfg.devices = media.devices;
    cfg.localAddresses = media.localAddresses;
    return std::make_unique<GroupCallSession>(*c.people[who].client, cfg,
                                              [](const QString &) { return QStringLiteral("Alguém"); });
}

// A participant without media: joined the call, says what the test wants on its channel.
struct Puppet {
    Person *person = nullptr;
    mw::rt::RealtimeChannel *channel = nullptr;
    void say(QJsonObject message)
    {
        message.insert("from", person->id);
        EXPECT_EQ(gwtest::run(channel->send(QStringLiteral("gcall"), message)), QStringLiteral("ok"));
    }
};

Puppet puppet(Crowd &c, int who)
{
    Puppet p;
    p.person = &c.people[who];
    gwtest::run((*p.person)->callJoinGroup(c.groupId, false));
    mw::rt::ChannelConfig cfg;
    cfg.isPrivate = true;
    cfg.presenceKey = p.person->id;
    p.channel = (*p.person)->realtime()->channel(QStringLiteral("call:") + c.groupId, cfg);
    bool joined = false;
    p.channel->subscribe([&joined](mw::rt::ChannelStatus s, const QString &) {
        joined = joined || s == mw::rt::ChannelStatus::Subscribed;
    });
    waitUntil([&] { return joined; }, 12000, "the puppet's call channel");
    return p;
}

QStringList labels(const GroupCallScreen &screen)
{
    QStringList out;
    for (const mw::CallTile &t : screen.grid()->tiles())
        out.append(t.label);
    return out;
}

const mw::CallTile *tileOf(const GroupCallScreen &screen, const QString &label)
{
    for (const mw::CallTile &t : screen.grid()->tiles())
        if (t.label == label)
            return &t;
    return nullptr;
}

mw::CallPersonInfo info(const QString &userId) { return {mw::colorFor(userId), QStringLiteral("?"), std::nullopt}; }

} // namespace

TEST(GroupCallScreen, ClockAndGrid)
{
    struct Clock {
        int seconds;
        const char *text;
    };
    for (const Clock &c : {Clock{0, "00:00"}, Clock{65, "01:05"}, Clock{3599, "59:59"}, Clock{3725, "1:02:05"},
                           Clock{36000, "10:00:00"}})
        EXPECT_EQ(mw::fmtGroupClock(c.seconds), QString::fromLatin1(c.text));

    // Columns by people: alone 1, up to four 2, five and six 3; gaps of 12 between cells.
    struct Grid {
        int tiles, columns, rows;
    };
    const QRectF area(0, 0, 1200, 600);
    for (const Grid &g : {Grid{1, 1, 1}, Grid{2, 2, 1}, Grid{4, 2, 2}, Grid{5, 3, 2}, Grid{6, 3, 2}}) {
        EXPECT_EQ(mw::callGridColumns(g.tiles), g.columns) << g.tiles;
        const QList<QRectF> cells = mw::callGridCells(area, g.tiles);
        ASSERT_EQ(cells.size(), g.tiles);
        QSet<qreal> tops;
        for (const QRectF &r : cells) {
            tops.insert(r.top());
            EXPECT_TRUE(area.adjusted(-0.01, -0.01, 0.01, 0.01).contains(r))
                << g.tiles << " tiles: a cell outside the area";
        }
        EXPECT_EQ(tops.size(), g.rows) << g.tiles;
        if (g.tiles >= 2)
            EXPECT_NEAR(cells[1].left() - cells[0].right(), 12, 0.01);
    }
    // A shape beyond 3:1 (or under 1:2) is clamped and stays inside the area, centred.
    struct Shape {
        QRectF area;
        QSizeF cell;
    };
    for (const Shape &s :
         {Shape{QRectF(0, 0, 900, 300), QSizeF(900, 300)}, Shape{QRectF(0, 0, 1500, 300), QSizeF(900, 300)},
          Shape{QRectF(0, 0, 300, 900), QSizeF(300, 600)}}) {
        const QRectF cell = mw::callGridCells(s.area, 1)[0];
        EXPECT_NEAR(cell.width(), s.cell.width(), 0.01);
        EXPECT_NEAR(cell.height(), s.cell.height(), 0.01);
        EXPECT_NEAR(cell.center().x(), s.area.center().x(), 0.01);
    }
}

TEST(GroupCallScreen, ShowsEveryoneTheirMarksAndLeaves)
{
    GW_NEED_STACK();
    Crowd c = makeCrowd(6);
    auto me = session(c, 0, true, 440);
    GroupCallScreen screen(me.get(), QStringLiteral("Coral da Vila"), info);
    screen.resize(1100, 700);
    me->start();
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));

    // Alone: one tile, the singular, the hint.
    ASSERT_TRUE(waitUntil([&] { return me->started(); }, 15000, "the session to start"));
    EXPECT_EQ(labels(screen), QStringList{QStringLiteral("Você")});
    EXPECT_TRUE(screen.headLine().startsWith(QStringLiteral("1 pessoa na chamada  •  00:0")))
        << screen.headLine().toStdString();
    EXPECT_EQ(screen.hintText(),
              QStringLiteral("Você está sozinho(a) por enquanto. Os outros membros podem entrar pelo "
                             "aviso no grupo."));
    EXPECT_FALSE(screen.showsShield());
    EXPECT_EQ(screen.camButton()->toolTip(), QStringLiteral("Desligar câmera"));
    ASSERT_TRUE(
        waitUntil([&] { return screen.grid()->tiles()[0].frame && !screen.grid()->tiles()[0].frame().isNull(); }, 5000,
                  "the own camera in the own tile"));
    shot(screen, QStringLiteral("group_alone"));

    // A second person with media connects; a participant without media stays "conectando...".
    auto other = session(c, 1, false, 880);
    other->start();
    ASSERT_TRUE(waitUntil(
        [&] {
            const mw::GroupCallPeer *p = me->peer(c.people[1].id);
            return p && p->connected;
        },
        20000, "the second person to connect"));
    Puppet zed = puppet(c, 2);
    zed.say({{"t", "hello"}, {"name", "Zé Ramos"}, {"mic", false}, {"cam", false}});
    ASSERT_TRUE(waitUntil([&] { return labels(screen).size() == 3; }, 8000, "the third tile"));
    const QString second = c.people[1].displayName;
    EXPECT_EQ(labels(screen), (QStringList{QStringLiteral("Você"), second, QStringLiteral("Zé Ramos")}));
    EXPECT_TRUE(screen.headLine().startsWith(QStringLiteral("3 pessoas na chamada  •  ")));
    EXPECT_TRUE(screen.hintText().isEmpty());
    EXPECT_FALSE(tileOf(screen, second)->connecting);
    EXPECT_FALSE(tileOf(screen, second)->muted);
    EXPECT_TRUE(tileOf(screen, QStringLiteral("Zé Ramos"))->connecting);
    EXPECT_TRUE(tileOf(screen, QStringLiteral("Zé Ramos"))->muted);
    EXPECT_EQ(tileOf(screen, QStringLiteral("Zé Ramos"))->color, mw::colorFor(c.people[2].id));
    ASSERT_TRUE(waitUntil([&] { return tileOf(screen, second)->quality > 0; }, 8000, "the network mark"));
    EXPECT_TRUE(tileOf(screen, second)->qualityDetails.contains(QStringLiteral("Ida e volta")));

    // Muting oneself marks the own tile and flips the control.
    QTest::mouseClick(screen.micButton(), Qt::LeftButton);
    EXPECT_EQ(screen.micButton()->toolTip(), QStringLiteral("Ativar microfone"));
    EXPECT_TRUE(tileOf(screen, QStringLiteral("Você"))->muted);
    ASSERT_TRUE(waitUntil([&] { return !other->peer(c.people[0].id)->mic; }, 5000, "the mute at the other side"));

    // Five people: three columns, the camera held as it was, with the reason.
    Puppet ana = puppet(c, 3), bia = puppet(c, 4);
    ana.say({{"t", "hello"}, {"name", "ana Souza"}, {"mic", true}, {"cam", false}});
    bia.say({{"t", "hello"}, {"name", "Bia Castro"}, {"mic", true}, {"cam", false}});
    ASSERT_TRUE(waitUntil([&] { return labels(screen).size() == 5; }, 8000, "five tiles"));
    QStringList sorted{QStringLiteral("ana Souza"), QStringLiteral("Bia Castro"), second, QStringLiteral("Zé Ramos")};
    std::sort(sorted.begin(), sorted.end(),
              [](const QString &a, const QString &b) { return a.toLower() < b.toLower(); });
    EXPECT_EQ(labels(screen), QStringList{QStringLiteral("Você")} + sorted);
    EXPECT_EQ(mw::callGridColumns(5), 3);
    EXPECT_FALSE(screen.camButton()->isEnabled());
    EXPECT_EQ(screen.camButton()->toolTip(), QStringLiteral("Com mais de 4 pessoas a câmera fica desligada"));
    EXPECT_TRUE(tileOf(screen, QStringLiteral("Você"))->frame) << "a camera that was on stays on";
    QTest::qWait(50);
    shot(screen, QStringLiteral("group_five"));

    // One puppet says goodbye; the head count follows.
    bia.say({{"t", "bye"}});
    ASSERT_TRUE(waitUntil([&] { return labels(screen).size() == 4; }, 5000, "the goodbye"));
    EXPECT_TRUE(screen.camButton()->isEnabled());

    // Escape leaves the call and closes the screen.
    QTest::keyClick(&screen, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !screen.isVisible(); }, 10000, "the screen to close"));
    EXPECT_TRUE(me->left());
    const auto calls = gwtest::run(c.people[1]->activeCalls());
    for (const auto &call : calls)
        if (call.conversationId == c.groupId)
            for (const auto &p : call.participants)
                EXPECT_NE(p.userId, c.people[0].id) << "still listed after leaving";
    gwtest::run(other->leave());
    for (auto *p : {&zed, &ana, &bia})
        gwtest::run((*p->person)->realtime()->removeChannel(p->channel));
}

TEST(GroupCallScreen, AFailedStartClosesTheScreenAndTheShieldShowsForRelayOnly)
{
    GW_NEED_STACK();
    Crowd c = makeCrowd(2);
    // A microphone that cannot start.
    GroupCallConfig cfg;
    {
        const auto joined = gwtest::run(c.people[0]->callJoinGroup(c.groupId, false));
        cfg.callId = joined.callId;
    }
    cfg.conversationId = c.groupId;
    cfg.myUserId = c.people[0].id;
    cfg.myName = c.people[0].displayName;
    cfg.hideIp = true;
    cfg.devices.micElement = QStringLiteral("filesrc location=/nonexistent/mic.raw");
    cfg.devices.speakerElement = QStringLiteral("fakesink");
    auto broken =
        std::make_unique<GroupCallSession>(*c.people[0].client, cfg, [](const QString &) { return QString(); });
    GroupCallScreen screen(broken.get(), QStringLiteral("Coral da Vila"), info);
    screen.resize(900, 600);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
    EXPECT_TRUE(screen.showsShield());
    EXPECT_EQ(screen.findChild<QLabel *>(QStringLiteral("groupCallShield"))->toolTip(),
              QStringLiteral("Seu endereço IP está protegido (a chamada passa pelo servidor)"));
    EXPECT_TRUE(screen.hintText().isEmpty()) << "no hint before the start";
    broken->start();
    ASSERT_TRUE(waitUntil([&] { return !screen.isVisible(); }, 10000, "the screen to close by itself"));
    EXPECT_EQ(broken->error().value_or(QString()),
              QStringLiteral("Não encontrei o microfone (ou a câmera). Conecte um aparelho ou escolha outro em "
                             "Configurações."));
}
