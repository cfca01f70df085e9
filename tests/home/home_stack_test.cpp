// The main screen against the local stack: the signed-in person uses the
// program's own gateway, the others are second gateway clients. What is
// asserted is what the sidebar shows: names in order, previews, time labels
// and unread badges, live re-sorting and the search filter. Screenshots of the
// main screen, light and dark, go under the build folder.
// Skips when no stack is configured (MW_API_URL).

#include "../backend_it/it_support.h"

#include "backend/backend.h"
#include "backend/realtime/realtime_channel.h"
#include "backend/realtime/realtime_client.h"
#include "home/conversation_list_model.h"
#include "home/home.h"
#include "home/chat_pane.h"
#include "home/home_state.h"
#include "shell/app_prefs.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QListView>
#include <QRandomGenerator>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QToolButton>

#include <gtest/gtest.h>

// GoogleTest finds this through the namespace of QString, the global one. Inside the unnamed
// namespace below it would not be picked up, and failures would print raw bytes.
inline void PrintTo(const QString &s, std::ostream *os) { *os << s.toStdString(); }

using namespace mw;
using gwtest::run;

namespace {

// Id of the account that main() signs up. It is set once before the tests run and stays empty
// without a stack, where GW_NEED_STACK() ends a test before it uses it.
QString g_me;

// Polls `done` while running the event loop, so network replies and timers of the program go on in
// this same thread. `done` is called many times and must bear that. A timeout records a failure
// but does not end the test; callers that can't go on wrap the call in ASSERT_TRUE.
bool waitUntil(const std::function<bool()> &done, const char *what, int ms = 15000)
{
    QDeadlineTimer deadline(ms);
    // The condition is tested before the deadline, so something already true returns at once and a
    // success on the last round still counts.
    while (!done()) {
        if (deadline.hasExpired()) {
            ADD_FAILURE() << "timed out waiting for " << what;
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // A short rest, so that the loop does not keep a processor busy while there are no events.
        QThread::msleep(2);
    }
    return true;
}

// Someone with a name of their own, who becomes a contact of the signed-in person.
gwtest::Person contactNamed(const QString &name)
{
    // Accounts stay in the stack between runs, so the user name and address carry a random
    // nine-digit tag. The signed-in person sends the request and the new one accepts it, each
    // through their own client.
    gwtest::Person p;
    p.client = gwtest::newClient();
    const QString tag = QString::number(QRandomGenerator::global()->bounded(100000000, 999999999));
    p.username = QStringLiteral("hs") + tag;
    p.displayName = name;
    p.email = p.username + QStringLiteral("@example.test");
    p.password = QStringLiteral("Senha-forte-") + tag;
    EXPECT_TRUE(run(p.client->signUp(name, p.email, p.password, p.username)));
    p.id = p.client->userId().value_or(QString());
    EXPECT_EQ(run(Backend::client().sendRequest(p.username)), QStringLiteral("sent"));
    // Accepts just the request that came from the signed-in person, using the contact id as the
    // new person's own list gives it.
    for (const auto &c : run(p->myContacts()))
        if (c.userId == g_me)
            run(p->acceptRequest(c.contactId));
    return p;
}

// Writes to the signed-in person as someone else. Repeated calls reach the same direct
// conversation, so two of them count up one sidebar row; each message gets a new id.
void say(gwtest::Person &p, const QString &text)
{
    const QString conversation = run(p->openDirect(g_me));
    run(p->sendMessage({}, text, conversation, false, Backend::newId()));
}

// A copy of what one sidebar row shows, so it keeps its values when the model changes afterwards.
struct Row {
    QString name, preview, stamp;
    int unread = 0;
};

QList<Row> rows(HomeState *s)
{
    QList<Row> out;
    auto *m = s->view.listModel;
    for (int r = 0; r < m->rowCount(); ++r) {
        const QModelIndex i = m->index(r);
        out.append({i.data().toString(), i.data(ConversationListModel::PreviewRole).toString(),
                    i.data(ConversationListModel::StampRole).toString(),
                    i.data(ConversationListModel::UnreadRole).toInt()});
    }
    return out;
}

QStringList names(HomeState *s)
{
    QStringList out;
    for (const Row &r : rows(s))
        out << r.name;
    return out;
}

// The pointer leads into a static copy that the next call replaces. Use it before calling rowOf()
// again, and ask again after waiting, since an old one still shows the old values. Null when
// nobody has that name.
const Row *rowOf(HomeState *s, const QString &name)
{
    static QList<Row> last;
    last = rows(s);
    for (const Row &r : last)
        if (r.name == name)
            return &r;
    return nullptr;
}

// The first channel whose topic contains the text decides. False also covers the time before such
// a channel exists, so it can be polled right from the start.
bool feedJoined(const QString &prefix)
{
    for (rt::RealtimeChannel *ch : Backend::client().realtime()->channels())
        if (ch->topic().contains(prefix))
            return ch->isJoined();
    return false;
}

// Falls back to the current folder when MW_BUILD_DIR is not set. The result of saving is not
// checked, so a missing picture does not fail a test.
void shoot(QWidget *w, const QString &file)
{
    const QString dir = qEnvironmentVariable("MW_BUILD_DIR", QStringLiteral(".")) + QStringLiteral("/screenshots/home");
    QDir().mkpath(dir);
    // Lets pending layout and painting finish before the window is grabbed.
    QTest::qWait(50);
    w->grab().save(dir + u'/' + file);
}

TEST(HomeOnStack, ContactsAppearWithPreviewsBadgesAndFollowActivity)
{
    GW_NEED_STACK();
    const QString tag = QString::number(QRandomGenerator::global()->bounded(1000, 9999));
    gwtest::Person bia = contactNamed(QStringLiteral("Bia Souza ") + tag);
    gwtest::Person caio = contactNamed(QStringLiteral("Caio Lima ") + tag);
    say(bia, QStringLiteral("Oi, tudo bem?"));
    say(caio, QStringLiteral("Bom dia ☀️"));

    Home home(g_me, false, nullptr);
    home.resize(1280, 720);
    home.show();
    QTest::qWaitForWindowExposed(&home);
    HomeState *s = home.state();
    ASSERT_TRUE(waitUntil([&] { return names(s).size() == 2; }, "both contacts in the sidebar"));
    EXPECT_EQ(names(s), (QStringList{caio.displayName, bia.displayName})) << "newest activity first";
    const Row *b = rowOf(s, bia.displayName);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->preview, QStringLiteral("Oi, tudo bem?"));
    EXPECT_EQ(b->unread, 1);
    EXPECT_FALSE(b->stamp.isEmpty());
    // Caio's conversation is open: its messages count as read.
    EXPECT_TRUE(waitUntil([&] { return rowOf(s, caio.displayName)->unread == 0; }, "the open chat to be read"));
    EXPECT_EQ(s->view.mainPane->currentWidget()->objectName(), QStringLiteral("conversationPane"));
    EXPECT_EQ(home.findChild<QLabel *>(QStringLiteral("connectionText"))->text(), QStringLiteral("Conectado"));
    waitUntil([&] { return s->myName != QStringLiteral("…"); }, "the own profile");

    // A new message of Bia's moves her up at once, with its preview and a second unread mark.
    // The person would see it once the messages feed has joined.
    ASSERT_TRUE(waitUntil([] { return feedJoined(QStringLiteral("realtime:user:")); }, "the messages feed to join"));
    say(bia, QStringLiteral("Chegou agora?"));
    ASSERT_TRUE(waitUntil([&] { return names(s).value(0) == bia.displayName; }, "Bia to move up"));
    b = rowOf(s, bia.displayName);
    EXPECT_EQ(b->preview, QStringLiteral("Chegou agora?"));
    EXPECT_EQ(b->unread, 2);
    shoot(&home, QStringLiteral("main_light.png"));

    // The search box filters by name.
    auto *search = home.findChild<QLineEdit *>(QStringLiteral("searchBox"));
    QTest::keyClicks(search, QStringLiteral("caio"));
    EXPECT_EQ(names(s), QStringList{caio.displayName});
    search->clear();
    EXPECT_EQ(names(s).size(), 2);

    // "Detalhes" in the header opens the open person's chat menu.
    QToolButton *details = nullptr;
    for (auto *b : home.findChildren<QToolButton *>(QStringLiteral("headerButton")))
        if (b->toolTip() == QStringLiteral("Detalhes"))
            details = b;
    ASSERT_TRUE(details);
    QTest::mouseClick(details, Qt::LeftButton);
    QWidget *menu = nullptr;
    EXPECT_TRUE(waitUntil(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w->objectName() == QLatin1String("choiceDialog") && w->isVisible())
                    menu = w;
            return menu != nullptr;
        },
        "the chat menu"));
    if (menu)
        menu->close();

    Theme::setDark(true, false);
    home.setDark(true);
    shoot(&home, QStringLiteral("main_dark.png"));
    EXPECT_EQ(home.grab().toImage().pixelColor(900, 300), QColor::fromRgba(0xFF101827)) << "the dark page background";
    Theme::setDark(false, false);
}

// Hidden dialogs are passed over, so one that has been closed but not yet deleted counts as gone.
// That lets the same helper wait for a dialog to open and for it to close.
QWidget *shownDialog(const char *name)
{
    QWidget *dialog = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(name) && w->isVisible())
            dialog = w;
    return dialog;
}

TEST(HomeOnStack, AReportThatAlsoBlocksAndTheBlockedMembersRowInAGroup)
{
    GW_NEED_STACK();
    const QString tag = QString::number(QRandomGenerator::global()->bounded(1000, 9999));
    gwtest::Person dani = contactNamed(QStringLiteral("Dani Rocha ") + tag);
    gwtest::Person edu = contactNamed(QStringLiteral("Edu Prado ") + tag);
    say(edu, QStringLiteral("compra meu curso"));
    const QString group = run(Backend::createGroup(QStringLiteral("Turma ") + tag, {dani.id, edu.id}));
    run(edu->sendMessage({}, QStringLiteral("no grupo também"), group, false, Backend::newId()));

    Home home(g_me, false, nullptr);
    home.resize(1280, 720);
    home.show();
    QTest::qWaitForWindowExposed(&home);
    HomeState *s = home.state();
    ContactPtr eduEntry, groupEntry;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const ContactPtr &c : s->people)
                if (c->id == edu.id && c->conversationId)
                    eduEntry = c;
            for (const ContactPtr &g : s->groups)
                if (g->id == group)
                    groupEntry = g;
            return eduEntry && groupEntry;
        },
        "Edu and the group in the lists"));

    // "Denunciar" from Edu's chat menu.
    s->chatMenuChoice(s->targetOf(*eduEntry), QStringLiteral("report"));
    QWidget *dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = shownDialog("reportDialog")); }, "the report dialog"));
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("reportTitle"))->text(),
              QStringLiteral("Denunciar ") + edu.displayName);
    auto click = [&](const char *name) {
        auto *b = dialog->findChild<QAbstractButton *>(QString::fromLatin1(name));
        ASSERT_TRUE(b) << name;
        QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(8, b->height() / 2));
    };
    click("reportSend");
    auto *error = dialog->findChild<QLabel *>(QStringLiteral("reportError"));
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), QStringLiteral("Escolha o motivo da denúncia."));
    auto *emergency = dialog->findChild<QLabel *>(QStringLiteral("reportEmergency"));
    click("reason_menores");
    EXPECT_TRUE(emergency->isVisible());
    click("reason_spam");
    EXPECT_FALSE(emergency->isVisible());
    auto *details = dialog->findChild<QPlainTextEdit *>(QStringLiteral("reportDetails"));
    details->setPlainText(QString(600, u'a'));
    EXPECT_EQ(details->toPlainText().size(), 500) << "no more than 500 characters";
    details->setPlainText(QStringLiteral("  propaganda sem parar  "));
    click("reportAlsoBlock");
    click("reportSend");
    ASSERT_TRUE(waitUntil([&] { return !shownDialog("reportDialog"); }, "the dialog to close after sending"));
    // Blocked at once, without asking again: he leaves the contacts and the set of blocked ids.
    ASSERT_TRUE(waitUntil([&] { return s->blockedIds.contains(edu.id); }, "Edu among the blocked"));
    EXPECT_TRUE(waitUntil([&] { return !names(s).contains(edu.displayName); }, "Edu to leave the sidebar"));
    EXPECT_FALSE(shownDialog("choiceDialog")) << "no second question";
    EXPECT_EQ(
        gwtest::sql(QStringLiteral(
                        "select reason || '/' || details from public.reports where reporter = '%1' and reported = '%2'")
                        .arg(g_me, edu.id)),
        QStringLiteral("spam/propaganda sem parar"));

    // In the group his message shows as the blocked-sender row.
    for (const ContactPtr &g : s->groups)
        if (g->id == group)
            s->openEntry(g);
    EXPECT_TRUE(waitUntil(
        [&] {
            auto *m = s->chat->timeline()->timelineModel();
            for (int r = 0; r < m->rowCount(); ++r)
                if (m->data(m->index(r), Qt::DisplayRole).toString()
                    == QStringLiteral("Mensagem de uma pessoa bloqueada | Mostrar"))
                    return true;
            return false;
        },
        "the blocked-sender row"))
        << [&] {
               QStringList out;
               auto *m = s->chat->timeline()->timelineModel();
               for (int r = 0; r < m->rowCount(); ++r)
                   out << m->data(m->index(r), Qt::DisplayRole).toString();
               return out.join(u'\n').toStdString();
           }();
    // "Contatos bloqueados" lists him; "Desbloquear" lifts the block.
    s->blockedListFlow();
    QWidget *blocked = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (blocked = shownDialog("blockedDialog")); }, "the blocked list"));
    QStringList listed;
    for (auto *l : blocked->findChildren<QLabel *>(QStringLiteral("blockedName")))
        listed << l->text();
    EXPECT_EQ(listed, QStringList{edu.displayName});
    QTest::mouseClick(blocked->findChild<QPushButton *>(QStringLiteral("unblock_") + edu.id), Qt::LeftButton);
    EXPECT_TRUE(waitUntil(
        [&] {
            auto *none = blocked->findChild<QLabel *>(QStringLiteral("blockedNone"));
            return none && !s->blockedIds.contains(edu.id);
        },
        "the list to empty after the unblock"));
    auto *toastLabel = home.findChild<QLabel *>(QStringLiteral("toastText"));
    ASSERT_TRUE(toastLabel);
    EXPECT_EQ(toastLabel->text(),
              edu.displayName
                  + QStringLiteral(" foi desbloqueado(a). Para voltar a conversar, envie um novo convite."));
    QTest::mouseClick(blocked->findChild<QPushButton *>(QStringLiteral("blockedClose")), Qt::LeftButton);
}

TEST(HomeOnStack, AMessageSentWhileTheSocketWasCutAppearsAfterItReconnects)
{
    GW_NEED_STACK();
    const QString tag = QString::number(QRandomGenerator::global()->bounded(1000, 9999));
    gwtest::Person fabi = contactNamed(QStringLiteral("Fabi Nunes ") + tag);
    gwtest::Person gil = contactNamed(QStringLiteral("Gil Alves ") + tag);
    say(gil, QStringLiteral("bom dia"));
    say(fabi, QStringLiteral("oi"));

    Home home(g_me, false, nullptr);
    home.resize(1280, 720);
    home.show();
    QTest::qWaitForWindowExposed(&home);
    HomeState *s = home.state();
    ContactPtr entry;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const ContactPtr &c : s->people)
                if (c->id == fabi.id && c->conversationId)
                    entry = c;
            return bool(entry);
        },
        "Fabi in the sidebar"));
    s->openEntry(entry);
    auto shows = [&](const QString &text) {
        auto *m = s->chat->timeline()->timelineModel();
        for (int r = 0; r < m->rowCount(); ++r)
            if (m->data(m->index(r), Qt::DisplayRole).toString().startsWith(text + QStringLiteral(" | ")))
                return true;
        return false;
    };
    ASSERT_TRUE(waitUntil([&] { return shows(QStringLiteral("oi")); }, "her first message"));
    ASSERT_TRUE(waitUntil([] { return feedJoined(QStringLiteral("realtime:user:")); }, "the messages feed to join"));

    rt::RealtimeClient *socket = Backend::client().realtime();
    socket->disconnectSocket();
    ASSERT_TRUE(waitUntil([&] { return !socket->isConnected(); }, "the socket to close"));
    say(fabi, QStringLiteral("enquanto você estava fora"));
    socket->connectSocket();
    EXPECT_TRUE(waitUntil([&] { return shows(QStringLiteral("enquanto você estava fora")); },
                          "the message committed while away, read again after the rejoin"));

    // Someone else writes into a closed chat: the badge counts it and a toast says it.
    ASSERT_TRUE(waitUntil([] { return feedJoined(QStringLiteral("realtime:user:")); }, "the feed to join again"));
    say(gil, QStringLiteral("posso ligar?"));
    EXPECT_TRUE(waitUntil(
        [&] {
            const Row *r = rowOf(s, gil.displayName);
            return r && r->unread == 2 && r->preview == QStringLiteral("posso ligar?");
        },
        "Gil's badge to count the new message"));
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const ToastData &t : s->toasts)
                if (t.title == gil.displayName && t.message == QStringLiteral("posso ligar?"))
                    return true;
            return false;
        },
        "the toast of Gil's message"));
}

TEST(HomeOnStack, HerEditAndHerDeleteForAllChangeTheBubbleHere)
{
    GW_NEED_STACK();
    const QString tag = QString::number(QRandomGenerator::global()->bounded(1000, 9999));
    gwtest::Person iris = contactNamed(QStringLiteral("Iris Prado ") + tag);
    const QString conversation = run(iris->openDirect(g_me));
    const QString first = Backend::newId();
    run(iris->sendMessage({}, QStringLiteral("reuniao as 10"), conversation, false, first));

    Home home(g_me, false, nullptr);
    home.resize(1280, 720);
    home.show();
    QTest::qWaitForWindowExposed(&home);
    HomeState *s = home.state();
    ContactPtr entry;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const ContactPtr &c : s->people)
                if (c->id == iris.id && c->conversationId)
                    entry = c;
            return bool(entry);
        },
        "Iris in the sidebar"));
    s->openEntry(entry);
    auto bubble = [&](const QString &id) {
        auto *m = s->chat->timeline()->timelineModel();
        const int row = m->rowOf(id);
        return row < 0 ? QString() : m->data(m->index(row), Qt::DisplayRole).toString();
    };
    ASSERT_TRUE(waitUntil([&] { return bubble(first).startsWith(QStringLiteral("reuniao as 10 | ")); }, "her message"));
    ASSERT_TRUE(waitUntil([] { return feedJoined(QStringLiteral("realtime:user:")); }, "the messages feed to join"));

    // Her edit arrives through the feed: the new text with the edited mark, here and in the sidebar.
    run(iris->editMessage(first, QStringLiteral("reuniao as 11")));
    EXPECT_TRUE(waitUntil([&] { return bubble(first).startsWith(QStringLiteral("reuniao as 11 | editada ")); },
                          "the edited bubble"))
        << bubble(first).toStdString();
    EXPECT_TRUE(waitUntil(
        [&] {
            return rowOf(s, iris.displayName) && rowOf(s, iris.displayName)->preview == QStringLiteral("reuniao as 11");
        },
        "the edited preview"));

    // Her picture, then her delete for everyone: the bubble says so and loses the file.
    QTemporaryDir dir;
    const QString photo = dir.filePath(QStringLiteral("quadro.png"));
    QImage img(200, 120, QImage::Format_RGB32);
    img.fill(QColor(200, 80, 40));
    ASSERT_TRUE(img.save(photo));
    const UploadTicket t = run(iris->requestUpload(conversation, QStringLiteral("image/png"),
                                                   QStringLiteral("quadro.png"), QFileInfo(photo).size()));
    run(iris->uploadFile(t.path, photo, QStringLiteral("image/png")));
    ASSERT_EQ(run(iris->finalizeUpload(t.id)), QStringLiteral("ok"));
    const QString pictured = Backend::newId();
    run(iris->sendMessage(QStringList(t.id), QStringLiteral("o quadro"), conversation, false, pictured));
    ASSERT_TRUE(waitUntil([&] { return bubble(pictured).startsWith(QStringLiteral("[quadro.png] | o quadro | ")); },
                          "her picture"))
        << bubble(pictured).toStdString();
    run(iris->deleteForAll(pictured));
    EXPECT_TRUE(waitUntil([&] { return bubble(pictured).startsWith(QStringLiteral("Mensagem apagada | ")); },
                          "the deleted bubble"))
        << bubble(pictured).toStdString();
    EXPECT_FALSE(bubble(pictured).contains(QStringLiteral("quadro"))) << "neither the file nor the caption stays";
    EXPECT_TRUE(bubble(first).startsWith(QStringLiteral("reuniao as 11 | "))) << "the other bubble is untouched";
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    QApplication app(argc, argv);
    Theme::apply(false);
    ::testing::InitGoogleTest(&argc, argv);
    if (gwtest::haveStack()) {
        run(Backend::init(gwtest::apiUrl(), gwtest::anonKey()));
        const QString tag = QString::number(QRandomGenerator::global()->bounded(100000000, 999999999));
        run(Backend::client().signUp(QStringLiteral("Ana Dias"),
                                     QStringLiteral("hsana") + tag + QStringLiteral("@example.test"),
                                     QStringLiteral("Senha-forte-") + tag, QStringLiteral("hsana") + tag));
        g_me = Backend::userId().value_or(QString());
    }
    const int rc = RUN_ALL_TESTS();
    if (Backend::initialized())
        Backend::shutdown();
    return rc;
}
