// Bia's main screen and Ana's presence hub on the local stack: Ana's status,
// invisibility and typing as Bia's sidebar shows them, and the mark's expiry.
#include "../backend_media/media_test_support.h"

#include "backend/backend.h"
#include "home/conversation_list_model.h"
#include "home/home.h"
#include "home/home_state.h"
#include "presence/presence_hub.h"
#include "feedback/native_notifier.h"
#include "platform/notifier.h"
#include "../support/notification_server.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QListView>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace mw;
using namespace mwtest;
using mwtest::NotificationServer;

namespace {

// Filled in by main before the tests run. Both stay empty without a stack, and each test then
// skips before it reads them.
QString g_biaId, g_biaUsername;

// What Bia's sidebar shows for a person: the preview line of the row.
QString previewOf(HomeState *s, const QString &userId)
{
    // A missing model and a person without a row both give an empty string, so this can be polled
    // while the list is still loading.
    auto *m = s->view.listModel;
    if (!m)
        return {};
    for (int r = 0; r < m->rowCount(); ++r) {
        const QModelIndex i = m->index(r);
        if (m->data(i, ConversationListModel::IdRole).toString() == userId)
            return m->data(i, ConversationListModel::PreviewRole).toString();
    }
    return {};
}

void shoot(QWidget *w, const QString &name)
{
    // The results of mkpath and save are not checked, so a screenshot that fails to be written
    // does not fail the test.
    const QString dir = qEnvironmentVariable("MW_BUILD_DIR") + "/screenshots/presence";
    QDir().mkpath(dir);
    w->grab().save(dir + "/" + name + ".png");
}

} // namespace

TEST(HomePresence, StatusInvisibilityAndTypingInTheSidebar)
{
    if (!haveStack())
        GTEST_SKIP() << "MW_API_URL is not set";
    // Ana acts through her own client, while Bia acts through the static Backend that main signed
    // in.
    Person ana = signUp("ana");
    run(ana->sendRequest(g_biaUsername));
    // Bia's account is shared by the tests of this program, so the request is picked by sender and
    // by pending state, not by its place in the list.
    for (const ContactEntry &e : run(Backend::myContacts()))
        if (e.userId == ana.id && e.isPendingReceived())
            run(Backend::acceptRequest(e.contactId));
    const QString conv = run(ana->openDirect(g_biaId));

    Home home(g_biaId, false, {});
    home.resize(1200, 760);
    home.show();
    HomeState *s = home.state();
    // The order of the conditions matters: isJoined is reached only once the hub exists. The
    // contact must be there too, because entry is dereferenced from here on.
    ASSERT_TRUE(waitUntil([&] { return s->hub && s->contactById(ana.id) && s->hub->isJoined(conv); }, 15000))
        << "Bia's screen holds Ana's room";

    // Declared before anaHub because its callback writes here by reference. Locals are destroyed
    // in reverse order, so this outlives the hub.
    std::optional<QString> heardByAna;
    PresenceHub anaHub(
        *ana, ana.id, [&](const QString &, const std::optional<QString> &st) { heardByAna = st; },
        [](const QString &) {}, [](const QString &, const QVariantMap &) {}, [](const QString &, bool) {},
        QStringLiteral("Online"));
    anaHub.syncRooms({{conv, g_biaId}});
    // The waits below poll this one object, so they need the screen to update the contact in
    // place. A reload that put a new object in the list would leave them reading the old one.
    const ContactPtr entry = s->contactById(ana.id);
    ASSERT_TRUE(waitUntil([&] { return entry->online && entry->status == QStringLiteral("Online"); }))
        << "Ana online in Bia's list";
    EXPECT_TRUE(waitUntil([&] { return heardByAna == QStringLiteral("Online"); })) << "and Bia online for Ana";

    run(anaHub.setMyStatus(QStringLiteral("Ocupado")));
    ASSERT_TRUE(waitUntil([&] { return entry->status == QStringLiteral("Ocupado"); }));
    shoot(&home, "home_ana_busy");

    // Typing: the row says so until Ana stops, or six seconds after her last notice.
    const QString preview = previewOf(s, ana.id);
    // The ordinary preview was read before this notice, so a later match with it means that the
    // mark has gone.
    run(anaHub.sendTyping(conv, true));
    ASSERT_TRUE(waitUntil([&] { return previewOf(s, ana.id) == QStringLiteral("digitando..."); })) << "typing mark";
    run(anaHub.sendTyping(conv, false));
    ASSERT_TRUE(waitUntil([&] { return previewOf(s, ana.id) == preview; })) << "cleared by the stop notice";
    run(anaHub.sendTyping(conv, true));
    ASSERT_TRUE(waitUntil([&] { return previewOf(s, ana.id) == QStringLiteral("digitando..."); }));
    QElapsedTimer t;
    // Started only once the mark is visible, so the time taken to send and show the notice is not
    // counted.
    t.start();
    // The wait is longer than the 7500 ms allowed below, so a mark that goes after 8 seconds fails
    // on the measured time and not on a bare timeout.
    ASSERT_TRUE(waitUntil([&] { return previewOf(s, ana.id) == preview; }, 9000)) << "the mark expires";
    // Below six seconds, because the clock starts a little after the mark does. A mark cleared
    // after 5 seconds would still fail.
    EXPECT_GE(t.elapsed(), 5400);
    EXPECT_LE(t.elapsed(), 7500);

    // Invisible: offline for Bia, which clears a typing mark at once.
    run(anaHub.sendTyping(conv, true));
    ASSERT_TRUE(waitUntil([&] { return previewOf(s, ana.id) == QStringLiteral("digitando..."); }));
    QElapsedTimer gone;
    // The mark has only just appeared, so a clearing within 3000 ms cannot be the six-second
    // expiry.
    gone.start();
    run(anaHub.setMyStatus(PresenceHub::kInvisible));
    ASSERT_TRUE(waitUntil([&] { return !entry->online; })) << "invisible looks offline";
    // Checked without a wait: by the time the contact reads as offline, the row must already have
    // its ordinary text back.
    EXPECT_EQ(previewOf(s, ana.id), preview) << "the mark went with the presence";
    EXPECT_LT(gone.elapsed(), 3000);
    EXPECT_FALSE(entry->status.has_value());
    run(anaHub.setMyStatus(QStringLiteral("Ausente")));
    ASSERT_TRUE(waitUntil([&] { return entry->online && entry->status == QStringLiteral("Ausente"); }));

    // Bia's own status change reaches Ana through Bia's hub.
    run(s->changeStatus(QStringLiteral("Ocupado")));
    EXPECT_TRUE(waitUntil([&] { return heardByAna == QStringLiteral("Ocupado"); })) << "Bia's status for Ana";
    EXPECT_EQ(run(Backend::myProfile())->status, "Ocupado");
    // Disposed by hand while Home is still alive, so that Bia's side can be seen to notice the
    // departure.
    run(anaHub.dispose());
    ASSERT_TRUE(waitUntil([&] { return !entry->online; })) << "Ana left";
}

// The program's notifier against a notification server on the test's private bus:
// "Atender" on a call notification reaches the screen's call routing, and a
// click on a message notification opens that conversation.
TEST(HomePresence, NotificationButtonsReachTheScreen)
{
    if (!haveStack())
        GTEST_SKIP() << "MW_API_URL is not set";
    if (!QDBusConnection::sessionBus().isConnected())
        GTEST_SKIP() << "no session bus";
    NotificationServer server("home-notifications");
    // The server has to be running before init, since the check below expects the notifier to
    // report that one is available.
    ASSERT_TRUE(server.start());
    NativeNotifier *notifier = NativeNotifier::instance();
    notifier->attach(platform::createNotifier(notifier));
    QSignalSpy known(notifier, &NativeNotifier::availabilityKnown);
    run(notifier->init());
    ASSERT_TRUE(known.wait(3000) && known.first().first().toBool()) << "the server was found";

    Person cleo = signUp("cleo");
    run(cleo->sendRequest(g_biaUsername));
    for (const ContactEntry &e : run(Backend::myContacts()))
        if (e.userId == cleo.id && e.isPendingReceived())
            run(Backend::acceptRequest(e.contactId));
    Home home(g_biaId, false, {});
    home.resize(1200, 760);
    home.show();
    HomeState *s = home.state();
    ASSERT_TRUE(waitUntil([&] { return s->contactById(cleo.id) != nullptr; }, 15000)) << "Cleo in Bia's list";
    // The spy is connected before the call is shown, so no answer can come before it listens.
    QSignalSpy answered(s, &HomeState::callNotificationAnswered);

    run(notifier->showCall("call-42", "Cleo", false));
    // The shown list grows through the whole test: 1 entry after the call, 2 after the message.
    // Each wait therefore names the total, not the increase.
    ASSERT_TRUE(waitUntil([&] { return server.shown.size() == 1; })) << "the call notification";
    // The list is flat, each key followed by its label; "default" is the click on the body and has
    // an empty label. The call's id travels inside the key, so "accept:call-42" arrives at the
    // screen as "accept" and "call-42".
    EXPECT_EQ(server.shown.first().actions,
              (QStringList{"default", "", "accept:call-42", "Atender", "decline:call-42", "Recusar"}));
    // The wait proves only that the server recorded the notification. This gives the sender's side
    // time to handle its own events before the press refers to the id.
    pump(50);
    server.press(server.shown.first().id, "accept:call-42");
    ASSERT_TRUE(waitUntil([&] { return !answered.isEmpty(); })) << "Atender reached the call routing";
    EXPECT_EQ(answered.first(), (QVariantList{"accept", "call-42"}));

    // A message notification's body opens the conversation with Cleo.
    run(notifier->show("Oi", 500, "chat:" + cleo.id, "Cleo"));
    ASSERT_TRUE(waitUntil([&] { return server.shown.size() == 2; }));
    pump(50);
    server.press(server.shown.last().id, "default");
    // person() is dereferenced only after all() has something in it.
    ASSERT_TRUE(waitUntil([&] { return !s->all().isEmpty() && s->person()->id == cleo.id; })) << "Cleo's chat opened";
    EXPECT_EQ(s->tab, "Conversas");
    server.stop();
}

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    QApplication app(argc, argv);
    Theme::apply(false);
    ::testing::InitGoogleTest(&argc, argv);
    if (haveStack()) {
        run(Backend::init(env("MW_API_URL"), env("MW_ANON_KEY")));
        g_biaUsername = ("bia_" + randomTag()).toLower();
        run(Backend::client().signUp("Bia", g_biaUsername + "@example.test", "Senha-forte-" + randomTag(),
                                     g_biaUsername));
        g_biaId = Backend::userId().value_or(QString());
    }
    const int rc = RUN_ALL_TESTS();
    if (Backend::initialized())
        Backend::shutdown();
    return rc;
}
