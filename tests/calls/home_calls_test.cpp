// Calls in the main screen against the local stack: the signed-in person uses the
// program's own gateway and main screen; the other person is a second gateway client with
// its own presence room and call session. Asserted is what the person sees: the incoming
// card, the call screen, the history.
#include "home_support.h"

#include "backend/backend.h"
#include "calls/device_settings.h"
#include "calls/group_call_screen.h"
#include "calls/group_call_session.h"
#include "calls/home_calls.h"
#include "calls/media_devices.h"
#include "calls/live_call_screen.h"
#include "home/conversation_list_model.h"
#include "home/home.h"
#include "home/home_state.h"

#include <QAbstractButton>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QRadioButton>
#include <QDialog>
#include <QTest>

#include <gtest/gtest.h>

using namespace callstest;
using namespace mw;

TEST(HomeCallsIt, AnIncomingCallRingsIsAnsweredFromTheCardAndEndsInTheHistory)
{
    GW_NEED_STACK();
    auto eva = contactWhoCalls(QStringLiteral("Eva Prado"));
    Home home(signedInId(), false, nullptr);
    home.resize(1280, 720);
    home.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&home));
    HomeState *s = home.state();
    ASSERT_TRUE(waitUntil([&] { return s->hub && s->hub->isJoined(eva->side.conversationId); }, 20000,
                          "the main screen's room with Eva"));
    HomeCalls *calls = HomeCalls::of(*s);
    ASSERT_TRUE(calls);

    eva->invite(false);
    ASSERT_TRUE(waitUntil([&] { return calls->incomingCard() && calls->incomingCard()->isVisible(); }, 10000,
                          "the incoming card"));
    QWidget *card = calls->incomingCard();
    EXPECT_EQ(card->findChild<QLabel *>(QStringLiteral("incomingLine"))->text(),
              QStringLiteral("Chamada de voz recebida..."));
    EXPECT_EQ(card->findChild<QWidget *>(QStringLiteral("incomingName"))->accessibleName(),
              QStringLiteral("Eva Prado"));
    ASSERT_TRUE(waitUntil([&] { return eva->side.session->phase() == CallPhase::ringing; }, 5000, "ringing at Eva's"));
    shoot(&home, QStringLiteral("incoming_card.png"));

    QTest::mouseClick(buttonNamed(card, QStringLiteral("Atender")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return calls->liveScreen() && s->call && s->call->phase() == CallPhase::connected; },
                          20000, "the answered call connected"));
    EXPECT_FALSE(calls->incomingCard()) << "the card goes when answered";
    EXPECT_TRUE(hearsTone(s->call->media(), 440, 880, 5000)) << "Eva's voice reaches the screen's call";
    ASSERT_TRUE(
        waitUntil([&] { return calls->liveScreen()->statusText() == QStringLiteral("00:01"); }, 5000, "the talk time"));
    shoot(calls->liveScreen(), QStringLiteral("home_voice_call.png"));

    gwtest::run(eva->side.session->hangUp());
    ASSERT_TRUE(waitUntil([&] { return !calls->liveScreen(); }, 10000, "the call screen to close"));
    EXPECT_FALSE(s->call) << "the call was released";
    ASSERT_TRUE(waitUntil(
        [&] {
            return !s->callHistory.isEmpty()
                   && s->callHistory.first().endReason == std::optional<QString>(QStringLiteral("completed"));
        },
        10000, "the completed call in the history"));

    // A second call is declined from the card: Eva hears the refusal.
    eva->invite(true);
    ASSERT_TRUE(waitUntil([&] { return calls->incomingCard() != nullptr; }, 10000, "the second card"));
    EXPECT_EQ(calls->incomingCard()->findChild<QLabel *>(QStringLiteral("incomingLine"))->text(),
              QStringLiteral("Chamada de vídeo recebida..."));
    QTest::mouseClick(buttonNamed(calls->incomingCard(), QStringLiteral("Recusar")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return eva->side.session->phase() == CallPhase::ended; }, 10000, "Eva's call to end"));
    EXPECT_EQ(eva->side.session->endReason().value_or(QString()), QStringLiteral("declined"));
    EXPECT_FALSE(calls->incomingCard());
    EXPECT_FALSE(s->incoming);

    // A call the caller gives up on is dismissed as missed.
    eva->invite(false);
    ASSERT_TRUE(waitUntil([&] { return calls->incomingCard() != nullptr; }, 10000, "the third card"));
    gwtest::run(eva->side.session->hangUp());
    ASSERT_TRUE(waitUntil([&] { return !calls->incomingCard(); }, 10000, "the card to go"));
    EXPECT_FALSE(s->incoming);
}

namespace {
// What the calls feed would bring a moment later.
void refreshActiveCalls(HomeState *s) { gwtest::run(s->refreshActiveCalls()); }

QString toastText(Home &home)
{
    auto *snack = home.findChild<QLabel *>(QStringLiteral("toastText"));
    return snack && snack->isVisible() ? snack->text() : QString();
}
} // namespace

TEST(HomeCallsIt, AGroupCallIsJoinedFromTheBannerAndTheGroupHeader)
{
    GW_NEED_STACK();
    // Bia runs a video call in a group she made with the signed-in person and three others.
    auto bia = contactWhoCalls(QStringLiteral("Bia Souza"));
    Person &bp = bia->side.person;
    std::vector<Person> others;
    QStringList ids{signedInId()};
    for (int i = 0; i < 3; ++i) {
        others.push_back(gwtest::makePerson(QStringLiteral("hg%1").arg(i)));
        gwtest::makeContacts(bp, others.back());
        ids.append(others.back().id);
    }
    const QString groupId = gwtest::run(bp->createGroup(QStringLiteral("Coral"), ids));
    const auto joined = gwtest::run(bp->callJoinGroup(groupId, true));
    EXPECT_TRUE(joined.isNew);
    GroupCallConfig cfg;
    cfg.callId = joined.callId;
    cfg.conversationId = groupId;
    cfg.myUserId = bp.id;
    cfg.myName = bp.displayName;
    cfg.video = true;
    cfg.members = QSet<QString>(ids.begin(), ids.end());
    cfg.members.insert(bp.id);
    CallConfig media;
    useTestMedia(media, 440);
    cfg.devices = media.devices;
    auto biaCall =
        std::make_unique<GroupCallSession>(*bp.client, cfg, [](const QString &) { return QStringLiteral("Alguém"); });
    biaCall->start();

    Home home(signedInId(), false, nullptr);
    home.resize(1280, 720);
    home.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&home));
    HomeState *s = home.state();
    auto group = [&]() -> ContactPtr {
        for (const ContactPtr &g : s->groups)
            if (g->id == groupId)
                return g;
        return nullptr;
    };
    ASSERT_TRUE(waitUntil([&] { return group() != nullptr; }, 20000, "the group in the sidebar"));
    // The group is opened as a person does: the "Grupos" section, then its row.
    QTest::mouseClick(home.findChild<QWidget *>(QStringLiteral("sectionGrupos")), Qt::LeftButton);
    ASSERT_EQ(s->tab, QStringLiteral("Grupos"));
    const int row = int(s->groups.indexOf(group()));
    QTest::mouseClick(s->view.list->viewport(), Qt::LeftButton, {},
                      s->view.list->visualRect(s->view.listModel->index(row)).center());
    ASSERT_TRUE(waitUntil([&] { return s->person() && s->person()->id == groupId; }, 5000, "the group's chat open"));
    HomeCalls *calls = HomeCalls::of(*s);
    ASSERT_TRUE(calls->banner());

    // The banner says who is in it; one person in a video call may be joined with video.
    refreshActiveCalls(s);
    ASSERT_TRUE(waitUntil([&] { return calls->banner()->isVisible(); }, 5000, "the banner"));
    QWidget *banner = calls->banner();
    EXPECT_EQ(banner->findChild<QLabel *>(QStringLiteral("groupCallBannerTitle"))->text(),
              QStringLiteral("Chamada de vídeo em andamento"));
    EXPECT_EQ(banner->findChild<QLabel *>(QStringLiteral("groupCallBannerPeople"))->property("fullText").toString(),
              QStringLiteral("1 na chamada: Bia"));
    EXPECT_TRUE(banner->findChild<QPushButton *>(QStringLiteral("groupCallJoinVideo"))->isVisible());
    // The header names the group and the profile row the signed-in person, on the first
    // frame after a rebuild too.
    const auto shownName = [&](const char *holder) {
        auto *w = home.findChild<QWidget *>(QString::fromLatin1(holder));
        auto *text = w ? w->findChild<QWidget *>(QStringLiteral("nameText")) : nullptr;
        return text && text->isVisible() && text->width() > 0 ? text->accessibleName() : QString();
    };
    EXPECT_EQ(shownName("chatName"), QStringLiteral("Coral"));
    EXPECT_EQ(shownName("profileName"), QStringLiteral("Ana Dias"));
    shoot(&home, QStringLiteral("group_banner.png"));

    // With four people in it, video is held back: the banner has only "Entrar", and the
    // header's video button joins with voice and says why.
    for (Person &p : others)
        gwtest::run(p->callJoinGroup(groupId, false));
    refreshActiveCalls(s);
    EXPECT_EQ(banner->findChild<QLabel *>(QStringLiteral("groupCallBannerPeople"))->property("fullText").toString(),
              QStringLiteral("4 na chamada: Bia, Pessoa, Pessoa, Pessoa"));
    EXPECT_FALSE(banner->findChild<QPushButton *>(QStringLiteral("groupCallJoinVideo"))->isVisible());
    QTest::mouseClick(buttonNamed(&home, QStringLiteral("Chamada de vídeo")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return calls->groupScreen() != nullptr; }, 10000, "the group call screen"));
    EXPECT_EQ(toastText(home), QStringLiteral("Com mais de 4 pessoas só dá para entrar com voz."));
    if (auto *snack = home.findChild<QLabel *>(QStringLiteral("toastText")))
        EXPECT_LT(snack->height(), 2 * snack->fontMetrics().lineSpacing() + 20) << "a short message on one line";
    ASSERT_TRUE(s->groupCall);
    EXPECT_FALSE(s->groupCall->video());
    EXPECT_EQ(s->groupCall->callId(), joined.callId) << "the running call, not a new one";
    ASSERT_TRUE(waitUntil(
        [&] {
            const GroupCallPeer *p = s->groupCall->peer(bp.id);
            return p && p->connected;
        },
        20000, "Bia connected in the group call"));
    EXPECT_TRUE(hearsTone(s->groupCall->media(), 440, 880, 5000)) << "Bia's voice in the group call";
    EXPECT_TRUE(hearsTone(biaCall->media(), 880, 440, 5000)) << "the signed-in person's voice at Bia's";
    EXPECT_EQ(biaCall->peer(signedInId())->name, QStringLiteral("Ana Dias"));

    // Another call while in this one is refused with the group sentence.
    calls->joinGroupCall(group(), false);
    EXPECT_EQ(toastText(home), QStringLiteral("Você já está em uma chamada em grupo."));
    calls->startCall(s->contactById(bp.id), false);
    EXPECT_EQ(toastText(home), QStringLiteral("Você já está em uma chamada."));
    // An invite rings busy meanwhile.
    bia->invite(false);
    ASSERT_TRUE(waitUntil([&] { return countOf(bia->side.heard, "busy") == 1; }, 10000, "the busy answer"));
    EXPECT_FALSE(calls->incomingCard());
    gwtest::run(bia->side.session->shutdown());

    shoot(calls->groupScreen(), QStringLiteral("home_group_call.png"));
    QTest::mouseClick(calls->groupScreen()->leaveButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !calls->groupScreen() && !s->groupCall; }, 10000, "the group call to be left"));
    ASSERT_TRUE(waitUntil([&] { return biaCall->participantCount() == 1; }, 10000, "Bia alone again"));
    gwtest::run(biaCall->leave());
    for (Person &p : others)
        gwtest::run(p->callLeaveGroup(joined.callId));
    refreshActiveCalls(s);
    EXPECT_FALSE(banner->isVisible()) << "the call is over";
}

TEST(HomeCallsIt, APersonCalledFromTheChatHeaderIsRungAndAnswers)
{
    GW_NEED_STACK();
    auto caio = contactWhoCalls(QStringLiteral("Caio Lima"));
    Home home(signedInId(), false, nullptr);
    home.resize(1280, 720);
    home.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&home));
    HomeState *s = home.state();
    ASSERT_TRUE(
        waitUntil([&] { return s->contactById(caio->side.person.id) != nullptr; }, 20000, "Caio in the sidebar"));
    s->openEntry(s->contactById(caio->side.person.id));
    ASSERT_TRUE(
        waitUntil([&] { return s->person() && s->person()->id == caio->side.person.id; }, 5000, "Caio's chat open"));
    ASSERT_TRUE(waitUntil([&] { return s->contactById(caio->side.person.id)->online; }, 20000, "Caio online"));
    QTest::mouseClick(buttonNamed(&home, QStringLiteral("Chamada de voz")), Qt::LeftButton);
    HomeCalls *calls = HomeCalls::of(*s);
    ASSERT_TRUE(waitUntil([&] { return calls->liveScreen() != nullptr; }, 10000, "the call screen"));
    ASSERT_TRUE(waitUntil([&] { return countOf(caio->side.heard, "invite") == 1; }, 10000, "the invite at Caio's"));
    const QString callId = caio->side.heard.last().value("callId").toString();
    CallConfig cfg;
    cfg.callId = callId;
    cfg.peerName = QStringLiteral("Ana Dias");
    cfg.isCaller = false;
    useTestMedia(cfg, 440);
    caio->side.session = std::make_unique<CallSession>(cfg, caio->side.sender());
    gwtest::run(
        caio->side.hub->sendSignal(caio->side.conversationId, QVariantMap{{"type", "ringing"}, {"callId", callId}}));
    ASSERT_TRUE(
        waitUntil([&] { return calls->liveScreen()->statusText() == QStringLiteral("Tocando..."); }, 5000, "ringing"));
    caio->side.session->startAsCallee();
    ASSERT_TRUE(waitUntil([&] { return s->call && s->call->phase() == CallPhase::connected; }, 20000, "connected"));
    EXPECT_TRUE(hearsTone(caio->side.session->media(), 880, 440, 5000)) << "Ana's voice at Caio's";
    QTest::mouseClick(calls->liveScreen()->hangUpButton(), Qt::LeftButton);
    ASSERT_TRUE(
        waitUntil([&] { return caio->side.session->phase() == CallPhase::ended; }, 10000, "Caio's side to end"));
    EXPECT_EQ(caio->side.session->endReason().value_or(QString()), QStringLiteral("remote_hangup"))
        << caio->side.session->error().value_or(QString()).toStdString() << " heard "
        << countOf(caio->side.heard, "hangup");
    ASSERT_TRUE(waitUntil([&] { return !calls->liveScreen() && !s->call; }, 5000, "the screen to close"));
}

TEST(HomeCallsIt, AMainScreenThatGoesDuringACallHangsUp)
{
    GW_NEED_STACK();
    auto dora = contactWhoCalls(QStringLiteral("Dora Reis"));
    {
        Home home(signedInId(), false, nullptr);
        home.resize(1280, 720);
        home.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&home));
        HomeState *s = home.state();
        ASSERT_TRUE(
            waitUntil([&] { return s->hub && s->hub->isJoined(dora->side.conversationId); }, 20000, "the room"));
        HomeCalls *calls = HomeCalls::of(*s);
        dora->invite(false);
        ASSERT_TRUE(waitUntil([&] { return calls->incomingCard() != nullptr; }, 10000, "the card"));
        QTest::mouseClick(buttonNamed(calls->incomingCard(), QStringLiteral("Atender")), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return dora->side.session->phase() == CallPhase::connected; }, 20000, "connected"));
    } // the main screen goes (sign-out, account change)
    ASSERT_TRUE(waitUntil([&] { return dora->side.session->phase() == CallPhase::ended; }, 5000,
                          "the caller told at once, not after the drop time"));
    EXPECT_EQ(dora->side.session->endReason().value_or(QString()), QStringLiteral("remote_hangup"));
}

TEST(HomeCallsIt, DeviceChoiceStartUpCheckAndTheRelayTest)
{
    GW_NEED_STACK();
    Home home(signedInId(), false, nullptr);
    home.resize(1280, 720);
    home.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&home));
    HomeState *s = home.state();

    // A saved camera that is gone falls back to the default at start-up.
    s->camId = QStringLiteral("/dev/video-unplugged");
    s->camera = QStringLiteral("Câmera antiga");
    gwtest::run(validateSavedDevices(s));
    EXPECT_FALSE(s->camId.has_value());
    EXPECT_EQ(s->camera, defaultDeviceLabel(QStringLiteral("cam")));

    // The choice dialog on a machine without cameras: the default and the no-device text.
    chooseDevice(s, QStringLiteral("cam"));
    ASSERT_TRUE(waitUntil([] { return openDeviceDialog() && openDeviceDialog()->isVisible(); }, 3000, "the dialog"));
    QDialog *dialog = openDeviceDialog();
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("deviceTitle"))->text(), QStringLiteral("Câmera"));
    const auto radios = dialog->findChildren<QRadioButton *>();
    ASSERT_EQ(radios.size(), 1 + int(mw::listDevices(mw::DeviceKind::camera).size()));
    EXPECT_EQ(radios.first()->text(), defaultDeviceLabel(QStringLiteral("cam")));
    EXPECT_TRUE(radios.first()->isChecked());
    if (radios.size() == 1)
        EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("noDevices"))->text(),
                  QStringLiteral("Nenhum dispositivo encontrado. Verifique se está conectado."));
    QTest::mouseClick(radios.first(), Qt::LeftButton, {}, QPoint(8, radios.first()->height() / 2)); // on its circle
    ASSERT_TRUE(waitUntil([&] { return !openDeviceDialog() || !openDeviceDialog()->isVisible(); }, 3000,
                          "the dialog to close"));
    auto *toast = home.findChild<QLabel *>(QStringLiteral("toastText"));
    ASSERT_TRUE(waitUntil([&] { return toast || (toast = home.findChild<QLabel *>(QStringLiteral("toastText"))); },
                          3000, "the toast"));
    EXPECT_EQ(toast->text(), defaultDeviceLabel(QStringLiteral("cam"))
                                 + QStringLiteral(" selecionado(a). Vale para as próximas chamadas e testes."));

    // The relay test shows the service's sentence.
    testTurnFlow(s);
    ASSERT_TRUE(waitUntil([&] { return home.findChild<QLabel *>(QStringLiteral("infoText")) != nullptr; }, 10000,
                          "the relay test's answer"));
    EXPECT_TRUE(home.findChild<QLabel *>(QStringLiteral("infoText"))
                    ->text()
                    .startsWith(QStringLiteral("O servidor de chamadas (TURN) está funcionando.")));
}

int main(int argc, char **argv) { return homeTestsMain(argc, argv, QStringLiteral("Ana Dias")); }
