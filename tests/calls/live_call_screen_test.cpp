// The one-to-one call screen, offscreen, driven as a person would: what it says and shows
// through a real video call between two people of the local stack, and its texts and
// closing with a session that rings into a fake room.
#include "calls_support.h"

#include "backend/backend.h"
#include "calls/call_texts.h"
#include "calls/live_call_screen.h"
#include "ui/avatar_paint.h"
#include "ui/quality_mark.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace callstest;
using mw::CallConfig;
using mw::CallPhase;
using mw::CallSession;
using mw::LiveCallScreen;

namespace {

void shot(QWidget &w, const QString &name)
{
    const QString dir = qEnvironmentVariable("MW_BUILD_DIR", QDir::tempPath()) + QStringLiteral("/screenshots/calls");
    QDir().mkpath(dir);
    w.grab().save(dir + u'/' + name + QStringLiteral(".png"));
}

QCoro::Task<bool> accepted(QJsonObject) { co_return true; }

std::unique_ptr<CallSession> ringingOut(bool video)
{
    CallConfig cfg;
    cfg.callId = mw::Backend::newId();
    cfg.peerName = QStringLiteral("Beatriz Lima");
    cfg.video = video;
    cfg.isCaller = true;
    useTestMedia(cfg, 440);
    auto s = std::make_unique<CallSession>(cfg, accepted);
    gwtest::run(s->startAsCaller());
    gwtest::run(s->handleSignal(QJsonObject{{"type", "ringing"}, {"callId", cfg.callId}}));
    return s;
}

} // namespace

TEST(LiveCallScreen, StatusTexts)
{
    EXPECT_EQ(mw::fmtTalkTime(0), QStringLiteral("00:00"));
    EXPECT_EQ(mw::fmtTalkTime(65), QStringLiteral("01:05"));
    EXPECT_EQ(mw::fmtTalkTime(3725), QStringLiteral("62:05"));
    EXPECT_EQ(mw::fmtTalkTime(6000 + 7), QStringLiteral("100:07"));
    struct Case {
        const char *signal;
        QString text;
    };
    for (const Case &c :
         {Case{"reject", QStringLiteral("Chamada recusada")},
          Case{"busy", QStringLiteral("Beatriz Lima está em outra chamada")},
          Case{"cancel", QStringLiteral("Chamada cancelada")}, Case{"hangup", QStringLiteral("Chamada encerrada")}}) {
        auto s = ringingOut(false);
        EXPECT_EQ(mw::callStatusText(*s), QStringLiteral("Tocando..."));
        gwtest::run(s->handleSignal(QJsonObject{{"type", c.signal}, {"callId", s->callId()}}));
        EXPECT_EQ(mw::callStatusText(*s), c.text) << c.signal;
    }
}

TEST(LiveCallScreen, HangingUpWhileRingingOutCancelsAndClosesAtOnce)
{
    auto s = ringingOut(false);
    LiveCallScreen screen(s.get(), QStringLiteral("B"), QColor(0xFFC6A0FF), std::nullopt);
    screen.resize(960, 600);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
    EXPECT_EQ(screen.statusText(), QStringLiteral("Tocando..."));
    EXPECT_FALSE(screen.camButton()->isVisible()) << "a voice call has no camera button";
    EXPECT_FALSE(screen.showsOwnPreview());
    EXPECT_EQ(screen.micButton()->toolTip(), QStringLiteral("Silenciar microfone"));
    EXPECT_EQ(screen.hangUpButton()->toolTip(), QStringLiteral("Desligar"));
    shot(screen, QStringLiteral("voice_ringing"));
    QTest::keyClick(&screen, Qt::Key_Escape);
    EXPECT_TRUE(screen.isVisible()) << "escape does not end a call";

    QTest::mouseClick(screen.micButton(), Qt::LeftButton);
    EXPECT_EQ(screen.micButton()->toolTip(), QStringLiteral("Ativar microfone"));
    QTest::mouseClick(screen.hangUpButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return s->phase() == CallPhase::ended; }, 3000, "the end"));
    EXPECT_EQ(s->endReason().value_or(QString()), QStringLiteral("canceled_by_me"));
    EXPECT_EQ(screen.statusText(), QStringLiteral("Chamada encerrada"));
    EXPECT_EQ(screen.hangUpButton()->toolTip(), QStringLiteral("Fechar"));
    EXPECT_FALSE(screen.micButton()->isEnabled());
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(waitUntil([&] { return !screen.isVisible(); }, 2000, "the screen to close"));
    EXPECT_LT(t.elapsed(), 1000) << "after one's own hang-up the screen goes at once";
}

TEST(LiveCallScreen, AVideoCallShowsThePeersPictureAndOwnPreviewAndTheAvatarWhileTheirCameraIsOff)
{
    GW_NEED_STACK();
    auto p = makePair();
    const QString callId = mw::Backend::newId();
    CallConfig a;
    a.callId = callId;
    a.peerName = p->b.person.displayName;
    a.video = true;
    a.isCaller = true;
    useTestMedia(a, 440);
    p->a.session = std::make_unique<CallSession>(a, p->a.sender());
    LiveCallScreen screen(p->a.session.get(), mw::initialOf(a.peerName), mw::colorFor(p->b.person.id), std::nullopt);
    screen.resize(960, 600);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
    p->a.session->startAsCaller();
    ASSERT_TRUE(waitUntil([&] { return !p->b.heard.isEmpty(); }, 10000, "the invite"));
    EXPECT_EQ(screen.statusText(), QStringLiteral("Chamando..."));
    CallConfig b = a;
    b.peerName = p->a.person.displayName;
    b.isCaller = false;
    useTestMedia(b, 880);
    b.devices.camElement = QStringLiteral("videotestsrc is-live=true pattern=smpte");
    p->b.session = std::make_unique<CallSession>(b, p->b.sender());
    p->b.session->startAsCallee();
    ASSERT_TRUE(waitUntil([&] { return screen.showsRemoteVideo() && screen.showsOwnPreview(); }, 20000,
                          "the peer's picture and the own preview"));
    ASSERT_TRUE(waitUntil([&] { return p->a.session->seconds() >= 1; }, 5000, "the talk time"));
    EXPECT_TRUE(screen.statusText().startsWith(QStringLiteral("00:0")));
    EXPECT_EQ(screen.camButton()->toolTip(), QStringLiteral("Desligar câmera"));
    // The network mark: good on loopback, the figures on hover.
    ASSERT_TRUE(waitUntil([&] { return screen.qualityMark()->isVisible(); }, 8000, "the network mark"));
    EXPECT_EQ(screen.qualityMark()->level(), 3);
    EXPECT_TRUE(screen.qualityMark()->toolTip().startsWith(QStringLiteral("Conexão boa\nIda e volta: ")))
        << screen.qualityMark()->toolTip().toStdString();
    EXPECT_TRUE(screen.qualityMark()->toolTip().contains(QStringLiteral("Recebendo: ")));
    // What the screen paints is the decoded picture: the test pattern's white bar at the top left.
    const QImage painted = screen.grab().toImage();
    shot(screen, QStringLiteral("video_connected"));
    EXPECT_GT(qGray(painted.pixel(painted.width() / 16, painted.height() / 3)), 150);

    p->b.session->toggleCam();
    ASSERT_TRUE(waitUntil([&] { return !screen.showsRemoteVideo(); }, 5000, "the avatar while the camera is off"));
    EXPECT_TRUE(screen.statusText().contains(u':'));
    shot(screen, QStringLiteral("video_peer_camera_off"));
    p->b.session->toggleCam();
    ASSERT_TRUE(waitUntil([&] { return screen.showsRemoteVideo(); }, 5000, "the picture again"));

    QTest::mouseClick(screen.camButton(), Qt::LeftButton);
    EXPECT_EQ(screen.camButton()->toolTip(), QStringLiteral("Ligar câmera"));
    EXPECT_FALSE(screen.showsOwnPreview());

    gwtest::run(p->b.session->hangUp());
    ASSERT_TRUE(
        waitUntil([&] { return screen.statusText() == QStringLiteral("Chamada encerrada"); }, 10000, "the end"));
    shot(screen, QStringLiteral("video_ended"));
    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(waitUntil([&] { return !screen.isVisible(); }, 4000, "the screen to close"));
    EXPECT_GT(t.elapsed(), 1200) << "the end stays readable a moment";
}

TEST(LiveCallScreen, TheDevicesMenuSwitchesForTheRestOfTheCallOrSaysWhyNot)
{
    auto s = ringingOut(true);
    LiveCallScreen screen(s.get(), QStringLiteral("B"), QColor(0xFFC6A0FF), std::nullopt);
    screen.resize(960, 600);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&screen));
    EXPECT_EQ(screen.devicesButton()->toolTip(), QStringLiteral("Dispositivos"));
    const QString os = mw::osName();
    struct Case {
        QString defaultMic; // what the system default microphone is here
        QString notice;
    };
    for (const Case &c :
         {Case{QStringLiteral("audiotestsrc is-live=true wave=sine freq=660"),
               QStringLiteral("Microfone padrão do ") + os + QStringLiteral(" em uso.")},
          Case{QStringLiteral("pulsesrc server=unix:/nonexistent/pulse"), // the sound server is not there
               QStringLiteral("Não consegui usar Microfone padrão do ") + os
                   + QStringLiteral(". Ele está conectado e livre? O anterior continua em uso.")}}) {
        mw::MediaChoice defaults;
        defaults.micElement = c.defaultMic;
        mw::setDefaultMediaElements(defaults);
        QTest::mouseClick(screen.devicesButton(), Qt::LeftButton);
        QMenu *menu = nullptr;
        ASSERT_TRUE(waitUntil(
            [&] {
                menu = screen.findChild<QMenu *>(QStringLiteral("callDeviceMenu"));
                return menu && menu->isVisible();
            },
            3000, "the devices menu"));
        QStringList texts;
        for (QAction *a : menu->actions())
            texts.append(a->text());
        EXPECT_EQ(texts, (QStringList{QStringLiteral("Microfone"), QStringLiteral("Microfone padrão do ") + os,
                                      QStringLiteral("Saída de áudio"), QStringLiteral("Saída padrão do ") + os,
                                      QStringLiteral("Câmera"), QStringLiteral("Câmera padrão do ") + os}))
            << "this machine has no devices: only the defaults";
        menu->actions().at(1)->trigger();
        menu->close();
        auto *notice = screen.findChild<QLabel *>(QStringLiteral("callNotice"));
        ASSERT_TRUE(notice);
        EXPECT_TRUE(notice->isVisible());
        EXPECT_EQ(notice->text(), c.notice);
        EXPECT_EQ(s->phase(), CallPhase::ringing) << "the call goes on";
        QTest::qWait(20);
        shot(screen, QStringLiteral("devices_notice"));
    }
    mw::setDefaultMediaElements({});
    EXPECT_EQ(s->devices().micElement, QString()) << "the working switch is the one in use";
    gwtest::run(s->hangUp());
}
