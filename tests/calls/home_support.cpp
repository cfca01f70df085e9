#include "home_support.h"

#include "backend/backend.h"
#include "calls/media_devices.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

using namespace mw;

namespace callstest {

namespace {
QString g_me;

QString randomTag() { return QString::number(QRandomGenerator::global()->bounded(100000000, 999999999)); }
} // namespace

QString signedInId() { return g_me; }

void shoot(QWidget *w, const QString &file)
{
    const QString dir =
        qEnvironmentVariable("MW_BUILD_DIR", QStringLiteral(".")) + QStringLiteral("/screenshots/calls");
    QDir().mkpath(dir);
    w->grab().save(dir + u'/' + file);
}

QAbstractButton *buttonNamed(QWidget *root, const QString &tip)
{
    for (auto *b : root->findChildren<QAbstractButton *>())
        if (b->toolTip() == tip && b->isVisible())
            return b;
    return nullptr;
}

void Caller::invite(bool video)
{
    CallConfig cfg;
    cfg.callId = Backend::newId();
    cfg.peerName = QStringLiteral("Ana Dias");
    cfg.video = video;
    cfg.isCaller = true;
    useTestMedia(cfg, 440);
    side.session = std::make_unique<CallSession>(cfg, side.sender());
    gwtest::run(side.person->callStartDirect(cfg.callId, side.conversationId, video));
    side.session->startAsCaller();
}

std::unique_ptr<Caller> contactWhoCalls(const QString &name)
{
    auto c = std::make_unique<Caller>();
    Person &p = c->side.person;
    p.client = gwtest::newClient();
    const QString tag = randomTag();
    p.username = QStringLiteral("hc") + tag;
    p.displayName = name;
    p.email = p.username + QStringLiteral("@example.test");
    p.password = QStringLiteral("Senha-forte-") + tag;
    EXPECT_TRUE(gwtest::run(p.client->signUp(name, p.email, p.password, p.username)));
    p.id = p.client->userId().value_or(QString());
    EXPECT_EQ(gwtest::run(Backend::client().sendRequest(p.username)), QStringLiteral("sent"));
    for (const auto &e : gwtest::run(p->myContacts()))
        if (e.userId == g_me)
            gwtest::run(p->acceptRequest(e.contactId));
    c->side.conversationId = gwtest::run(p->openDirect(g_me));
    Side *s = &c->side;
    s->hub = std::make_unique<PresenceHub>(
        *p.client, p.id, [](const QString &, const std::optional<QString> &) {}, [](const QString &) {},
        [s](const QString &, const QVariantMap &payload) {
            const QJsonObject msg = QJsonObject::fromVariantMap(payload);
            s->heard.append(msg);
            if (s->session)
                s->session->handleSignal(msg);
        },
        [](const QString &, bool) {}, QStringLiteral("Online"));
    s->hub->syncRooms({{s->conversationId, g_me}});
    waitUntil([&] { return s->hub->isJoined(s->conversationId); }, 12000, "the caller's room");
    return c;
}

int countOf(const QList<QJsonObject> &msgs, const char *type)
{
    int n = 0;
    for (const QJsonObject &m : msgs)
        n += m.value("type") == QLatin1String(type);
    return n;
}

int homeTestsMain(int argc, char **argv, const QString &name)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    QApplication app(argc, argv);
    Theme::apply(false);
    // This machine has no sound server or camera: the program's calls use test sources.
    MediaChoice test;
    test.micElement = QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.3 freq=880");
    test.camElement = QStringLiteral("videotestsrc is-live=true");
    test.speakerElement = QStringLiteral("fakesink sync=true");
    setDefaultMediaElements(test);
    ::testing::InitGoogleTest(&argc, argv);
    if (gwtest::haveStack()) {
        gwtest::run(Backend::init(gwtest::apiUrl(), gwtest::anonKey()));
        const QString tag = randomTag();
        gwtest::run(Backend::client().signUp(name, QStringLiteral("hcana") + tag + QStringLiteral("@example.test"),
                                             QStringLiteral("Senha-forte-") + tag, QStringLiteral("hcana") + tag));
        g_me = Backend::userId().value_or(QString());
    }
    const int rc = RUN_ALL_TESTS();
    if (Backend::initialized())
        Backend::shutdown();
    return rc;
}

} // namespace callstest
