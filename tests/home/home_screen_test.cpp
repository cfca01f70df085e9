// The main screen's state and sidebar offscreen, with the three lists of a
// reload coming from fakes instead of the backend: order, previews, time
// labels, unread badges, the search filter, a re-sort that moves rows in
// place, the rule that an older reload never overwrites a newer one, toasts,
// badges and the palette.

#include "backend/backend.h"
#include "home/conversation_list_model.h"
#include "home/home.h"
#include "home/home_state.h"
#include "ui/avatar_paint.h"
#include "ui/cloud_wallpaper.h"
#include "ui/theme.h"
#include "../support/run_task.h"
#include "shell/app_prefs.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QStackedWidget>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include <gtest/gtest.h>

// Readable failures.
inline void PrintTo(const QString &s, std::ostream *os) { *os << s.toStdString(); }

using namespace mw;
using mwtest::run;

namespace {

// Id of the signed-in person these tests hand to Home. summary() puts it in lastSenderId for a
// message of one's own, which is what turns Caio's preview into "Você: até amanhã".
const QString kMe = QStringLiteral("00000000-0000-4000-8000-999999999999");
// Pads the number to twelve digits, so uid(1) ends in 000000000001. The helpers keep the ranges
// apart: people use n, contact rows 100 + n, direct conversations 200 + n, and the sample groups
// 301 to 303.
QString uid(int n) { return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')); }

// The contact row's own id differs from the user id, so a mix-up of the two can't pass unnoticed.
// A state other than "accepted" makes the entry a request, which the sidebar does not list.
ContactEntry contact(int n, const QString &name, const char *state = "accepted")
{
    ContactEntry c;
    c.contactId = uid(100 + n);
    c.state = QString::fromLatin1(state);
    c.userId = uid(n);
    c.username = name.toLower();
    c.displayName = name;
    return c;
}

// Belongs to contact(n) through the same uid(n) in otherUserId. Without a time lastAt stays unset,
// and the mine flag decides whether the last sender is kMe or the other person.
ChatSummary summary(int n, std::optional<QDateTime> at, const QString &body, bool mine = false, int unread = 0)
{
    ChatSummary s;
    s.conversationId = uid(200 + n);
    s.otherUserId = uid(n);
    if (at)
        s.lastAt = at;
    s.lastBody = body;
    s.lastSenderId = mine ? kMe : uid(n);
    s.unreadCount = unread;
    return s;
}

template <typename T> QCoro::Task<QList<T>> fake(QList<T> rows, QTimer *gate)
{
    if (gate)
        co_await qCoro(gate, &QTimer::timeout);
    co_return rows;
}

// Fails the way a refused call does: the exception is kept in the task and reaches whoever awaits
// it.
QCoro::Task<QList<ContactEntry>> refused()
{
    // The co_return after this line is not reached, but it makes the function a coroutine. Without
    // it the throw would leave the call itself instead of the awaited task.
    throw DatabaseError(QStringLiteral("not_member"), 400, QStringLiteral("not_member"));
    co_return {};
}

struct Lists {
    QList<ContactEntry> contacts;
    QList<ChatSummary> summaries;
    QList<GroupSummary> groups;
};

// Builds the three sources in the order contacts, summaries, groups. The lambdas hold copies of
// the lists, so a temporary such as sample() may be passed and later edits to the caller's lists
// have no effect. Only the contacts wait for the gate, which is enough to hold back a whole
// reload.
ListSources sourcesOf(const Lists &l, QTimer *gate = nullptr)
{
    return {[l, gate] { return fake(l.contacts, gate); }, [l] { return fake(l.summaries, nullptr); },
            [l] { return fake(l.groups, nullptr); }};
}

// A new Home for each test, without a shown window or a real gateway answer for the lists. Tests
// set s->sources, run a reload, and read the result back through rows() or names().
struct HomeScreen : ::testing::Test {
    std::unique_ptr<Home> home;
    // Borrowed from home and not deleted here; it is good only while home lives.
    HomeState *s = nullptr;

    void SetUp() override
    {
        // Comes before the constructor, so nothing Home reads while it is being built predates the
        // reset.
        AppPrefs::resetForTesting(QString());
        home = std::make_unique<Home>(kMe, false, nullptr);
        home->resize(1280, 720);
        s = home->state();
    }

    // What the sidebar list shows, row by row: "name | preview | stamp | unread".
    QStringList rows() const
    {
        QStringList out;
        auto *m = s->view.listModel;
        for (int r = 0; r < m->rowCount(); ++r) {
            const QModelIndex i = m->index(r);
            // The form of arg() that takes several strings fills the places in one pass. With
            // chained calls a "%2" inside a name or preview would be replaced as well. It accepts
            // strings only, hence the QString::number.
            out << QStringLiteral("%1 | %2 | %3 | %4")
                       .arg(i.data().toString(), i.data(ConversationListModel::PreviewRole).toString(),
                            i.data(ConversationListModel::StampRole).toString(),
                            QString::number(i.data(ConversationListModel::UnreadRole).toInt()));
        }
        return out;
    }
    // Takes the part of a row before the first " | ", so the names in the sample must not contain
    // that separator.
    QStringList names() const
    {
        QStringList out;
        for (const QString &r : rows())
            out << r.section(QStringLiteral(" | "), 0, 0);
        return out;
    }
    // Finds the widget by object name and clicks its centre. A failed ASSERT here leaves just this
    // helper; the test goes on after the call.
    void click(const char *name)
    {
        auto *w = home->findChild<QWidget *>(QString::fromLatin1(name));
        ASSERT_TRUE(w) << name;
        QTest::mouseClick(w, Qt::LeftButton);
    }
};

// A minute ago, but never yesterday (a run just after midnight), and the same
// moment for the sample and the row the test expects (a minute may turn between).
QDateTime aMinuteAgo()
{
    static const QDateTime at = [] {
        const QDateTime now = QDateTime::currentDateTime();
        const QDateTime before = now.addSecs(-60);
        // At 00:00:30 a minute earlier is 23:59:30 of the day before, which would be labelled
        // "Ontem"; in that case the current moment is used instead.
        return before.date() == now.date() ? before : now;
    }();
    return at;
}

Lists sample()
{
    const QDateTime now = QDateTime::currentDateTime();
    Lists l;
    l.contacts = {contact(1, QStringLiteral("Bia Souza")),
                  contact(2, QStringLiteral("Caio Lima")),
                  contact(3, QStringLiteral("Duda")),
                  contact(4, QStringLiteral("zeca")),
                  contact(5, QStringLiteral("Eva"), "pending_received"),
                  contact(6, QStringLiteral("Fabi"), "pending_sent")};
    l.summaries = {summary(1, now.addDays(-1), QStringLiteral("oi, tudo bem?"), false, 2),
                   summary(2, aMinuteAgo(), QStringLiteral("até amanhã"), true)};
    GroupSummary g1;
    g1.conversationId = uid(301);
    g1.name = QStringLiteral("Família");
    g1.lastAt = now.addDays(-9);
    g1.lastBody = QStringLiteral("Bia entrou no grupo");
    g1.lastIsSystem = true;
    g1.lastSenderName = QStringLiteral("Bia Souza");
    GroupSummary g2;
    g2.conversationId = uid(302);
    g2.name = QStringLiteral("Trabalho");
    GroupSummary g3;
    g3.conversationId = uid(303);
    g3.name = QStringLiteral("Vôlei");
    g3.lastAt = now.addDays(-2);
    g3.lastAttachmentKind = QStringLiteral("image");
    g3.lastSenderName = QStringLiteral("Caio Lima");
    g3.lastSenderId = uid(2);
    g3.unreadCount = 4;
    l.groups = {g2, g1, g3};
    return l;
}

TEST_F(HomeScreen, SidebarShowsOrderPreviewsTimesAndUnreadBadges)
{
    s->sources = sourcesOf(sample());
    run(s->reloadContacts(true));
    const QString clock = fmtClock(aMinuteAgo());
    // Newest activity first: Caio a minute ago, Bia yesterday. Duda and zeca have no summary, so
    // they follow with the invitation text and no time label.
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("Caio Lima | Você: até amanhã | %1 | 0").arg(clock),
                                   QStringLiteral("Bia Souza | oi, tudo bem? | Ontem | 2"),
                                   QStringLiteral("Duda | Comece uma conversa |  | 0"),
                                   QStringLiteral("zeca | Comece uma conversa |  | 0")}));
    // Eva waits for an answer from this person and Fabi owes one, so each lands in her own request
    // list and neither is in the rows above.
    EXPECT_EQ(s->incomingRequests.size(), 1);
    EXPECT_EQ(s->outgoingRequests.size(), 1);

    // Switches the same list model over to the groups, so from here on rows() reads groups.
    click("sectionGrupos");
    const QString nineDays = QDateTime::currentDateTime().addDays(-9).toString(QStringLiteral("dd/MM"));
    const QString twoDays = QDateTime::currentDateTime().addDays(-2).toString(QStringLiteral("dd/MM"));
    // Input order was Trabalho, Família, Vôlei; by activity it becomes Vôlei at two days, Família
    // at nine, and Trabalho without a time at the end.
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("Vôlei | Caio: 📷 Foto | %1 | 4").arg(twoDays),
                                   QStringLiteral("Família | Bia entrou no grupo | %1 | 0").arg(nineDays),
                                   QStringLiteral("Trabalho | Grupo criado |  | 0")}));
    EXPECT_EQ(s->view.listHeader->text(), QStringLiteral("MEUS GRUPOS"));
    // No group is open yet: the groups pane asks for one.
    EXPECT_EQ(s->view.mainPane->currentWidget()->objectName(), QStringLiteral("groupsEmptyPane"));
    // Item views take mouse events on their viewport, and visualRect() is in viewport coordinates,
    // so the click has to go there rather than to the list itself.
    QTest::mouseClick(s->view.list->viewport(), Qt::LeftButton, {},
                      s->view.list->visualRect(s->view.listModel->index(0)).center());
    EXPECT_EQ(s->person()->name, QStringLiteral("Vôlei"));
    EXPECT_EQ(s->view.mainPane->currentWidget()->objectName(), QStringLiteral("conversationPane"));
}

TEST_F(HomeScreen, SearchFiltersByNameIgnoringCase)
{
    s->sources = sourcesOf(sample());
    run(s->reloadContacts(true));
    auto *search = home->findChild<QLineEdit *>(QStringLiteral("searchBox"));
    // Typed in capitals, it still finds the "Li" of "Lima"; no other accepted contact has those
    // two letters in a row.
    QTest::keyClicks(search, QStringLiteral("LI"));
    EXPECT_EQ(names(), QStringList{QStringLiteral("Caio Lima")});
    search->clear();
    QTest::keyClicks(search, QStringLiteral("a"));
    // The filter keeps the activity order instead of sorting the matches by name.
    EXPECT_EQ(names(), (QStringList{QStringLiteral("Caio Lima"), QStringLiteral("Bia Souza"), QStringLiteral("Duda"),
                                    QStringLiteral("zeca")}));
    // Typing appends, so the box now holds "axyz", which matches nobody.
    QTest::keyClicks(search, QStringLiteral("xyz"));
    EXPECT_TRUE(names().isEmpty());
}

TEST_F(HomeScreen, NewActivityMovesTheRowUpInPlaceAndKeepsTheOpenConversation)
{
    s->sources = sourcesOf(sample());
    run(s->reloadContacts(true));
    ASSERT_EQ(s->person()->name, QStringLiteral("Caio Lima"));
    QSignalSpy resets(s->view.listModel, &QAbstractItemModel::modelReset);
    // A persistent index follows its row when the model announces a move. After a model reset it
    // would be invalid and report row -1, so the check below tells a move from a rebuild.
    const QPersistentModelIndex bia(s->view.listModel->index(1));
    ContactPtr b = s->contactById(uid(1));
    // Newer than Caio's last message, so Bia has to overtake him. The entry is changed through the
    // pointer the state handed out, and sortPeople() then carries the new time into the row order.
    b->lastAt = QDateTime::currentDateTime();
    b->preview = QStringLiteral("chegou agora");
    s->sortPeople();
    EXPECT_EQ(names().first(), QStringLiteral("Bia Souza"));
    EXPECT_EQ(bia.row(), 0) << "the row moved, the model was not rebuilt";
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(s->person()->name, QStringLiteral("Caio Lima")) << "the open conversation stays open";
}

// Two reloads overlap: the first is held at its contacts by the gate while the second runs to its
// end. Releasing the first afterwards must change nothing.
TEST_F(HomeScreen, AnOlderReloadFinishingLastNeverOverwritesANewerOne)
{
    Lists before = sample();
    Lists after = sample();
    after.contacts.removeAt(3); // zeca was removed meanwhile
    // Bia's badge differs as well, so a late overwrite would show twice: zeca back in the list and
    // a 2 on Bia's row.
    after.summaries[0].unreadCount = 0;
    // Not started yet, so the first reload stays suspended until gate.start() below.
    QTimer gate;
    gate.setSingleShot(true);
    s->sources = sourcesOf(before, &gate);
    s->reloadContacts(); // started first, answers last
    s->sources = sourcesOf(after);
    run(s->reloadContacts());
    const QStringList newer = rows();
    EXPECT_FALSE(names().contains(QStringLiteral("zeca")));
    // Created after the newer reload has finished, so it counts only what the older one sets off.
    QSignalSpy applied(s, &HomeState::listChanged);
    // Zero milliseconds still needs the event loop: the timer fires inside the qWait below, which
    // also gives the older reload time to run to its end.
    gate.start(0);
    QTest::qWait(50);
    EXPECT_EQ(applied.count(), 0);
    EXPECT_EQ(rows(), newer);
}

TEST_F(HomeScreen, ARefusedFirstLoadShowsTheSentenceNotTheCode)
{
    Lists l = sample();
    s->sources = sourcesOf(l);
    s->sources.contacts = [] { return refused(); };
    run(s->reloadContacts(true));
    auto *snack = home->findChild<QLabel *>(QStringLiteral("toastText"));
    ASSERT_TRUE(snack);
    EXPECT_EQ(snack->text(),
              QStringLiteral("Não consegui carregar seus contatos: Você não faz mais parte deste grupo."));
    EXPECT_TRUE(names().isEmpty());
    EXPECT_EQ(s->view.mainPane->currentWidget()->objectName(), QStringLiteral("noContactsPane"));
}

TEST_F(HomeScreen, AtMostThreeToastsAndNoneWithNotificationsOff)
{
    // Pushes m0 to m3. The fourth toast drops the oldest one, which leaves m1, m2 and m3 in their
    // order.
    for (int i = 0; i < 4; ++i)
        s->pushToast(Qt::blue, QStringLiteral("B"), QStringLiteral("m%1").arg(i), QStringLiteral("Bia"));
    QStringList held;
    for (const auto &t : s->toasts)
        held << t.message;
    EXPECT_EQ(held, (QStringList{QStringLiteral("m1"), QStringLiteral("m2"), QStringLiteral("m3")}));
    s->notifications = false;
    s->pushToast(Qt::blue, QStringLiteral("B"), QStringLiteral("m4"), QStringLiteral("Bia"));
    EXPECT_EQ(s->toasts.size(), 3);
}

TEST_F(HomeScreen, ToastsStandAboveTheComposerOfAnOpenChat)
{
    s->sources = sourcesOf(sample());
    run(s->reloadContacts(true));
    home->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(home.get()));
    auto *chat = home->findChild<QWidget *>(QStringLiteral("chatPane"));
    ASSERT_TRUE(chat && chat->isVisible());
    s->pushToast(Qt::blue, QStringLiteral("B"), QStringLiteral("Oi!"), QStringLiteral("Bia"));
    auto *layer = home->findChild<QWidget *>(QStringLiteral("toastLayer"));
    ASSERT_TRUE(layer && layer->isVisible());
    QToolButton *send = nullptr;
    for (auto *b : home->findChildren<QToolButton *>())
        if (b->toolTip() == QStringLiteral("Enviar") && b->isVisible())
            send = b;
    ASSERT_TRUE(send);
    const QRect sendRect(send->mapTo(home.get(), QPoint(0, 0)), send->size());
    EXPECT_FALSE(layer->geometry().intersects(sendRect))
        << "toast at " << layer->geometry().y() << "+" << layer->height() << ", send button at " << sendRect.y();
    EXPECT_EQ(home->width() - layer->geometry().right() - 1, 18); // still in the right corner
}

TEST(AvatarRules, ColourAndInitial)
{
    EXPECT_EQ(colorFor(QString(QChar(12))), QColor::fromRgba(0xFFE7B4C7));
    EXPECT_EQ(colorFor(QString(QChar(13))), QColor::fromRgba(0xFFB8D4F6));
    EXPECT_EQ(colorFor(QString(QChar(17))), QColor::fromRgba(0xFFF0C1C1));
    const struct {
        const char *name, *initial;
    } cases[] = {{"  ana", "A"}, {"", "?"}, {"   ", "?"}, {"élio", "É"}, {"😀 feliz", "😀"}};
    for (const auto &c : cases)
        EXPECT_EQ(initialOf(QString::fromUtf8(c.name)), QString::fromUtf8(c.initial)) << c.name;
}

TEST(TimeLabels, TodayYesterdayAndOlder)
{
    const QDateTime now = QDateTime::currentDateTime();
    EXPECT_EQ(HomeState::fmtStamp(now), fmtClock(now));
    // Three days ahead gets the clock time, as today does, not a date.
    EXPECT_EQ(HomeState::fmtStamp(now.addDays(3)), fmtClock(now.addDays(3))) << "a date in the future";
    EXPECT_EQ(HomeState::fmtStamp(now.addDays(-1)), QStringLiteral("Ontem"));
    // A fixed day whose label can be written out: day before month, both with two digits, and no
    // year.
    const QDateTime march(QDate(2025, 3, 5), QTime(10, 0));
    EXPECT_EQ(HomeState::fmtStamp(march), QStringLiteral("05/03"));
}

TEST(Pictures, OnlyWebLocationsFromRows)
{
    const struct {
        const char *location;
        bool accepted;
    } cases[] = {{"https://x.supabase.co/storage/v1/object/public/avatars/a.png", true},
                 {"http://127.0.0.1:5000/storage/v1/object/public/avatars/a.png", true},
                 {"\\\\host\\share\\a.png", false},
                 {"/etc/passwd", false},
                 {"file:///home/me/a.png", false},
                 {"smb://host/a.png", false},
                 {"https://user:pw@host/a.png", false},
                 {"", false}};
    for (const auto &c : cases)
        EXPECT_EQ(!Picture::remote(QString::fromLatin1(c.location)).isNone(), c.accepted) << c.location;
    EXPECT_FALSE(Picture::pickedFile(QStringLiteral("/tmp/me.png")).isNone());
}

TEST(CloudWallpaper, AlphaFollowsIntensityAndLook)
{
    CloudWallpaperPainter p;
    const struct {
        bool dark;
        double intensity;
        int alpha;
    } cases[] = {{true, 0.42, 20}, {false, 0.42, 29}, {true, 1.0, 48},
                 {false, 1.0, 70}, {true, 0.0, 0},    {false, -1, 0}};
    for (const auto &c : cases) {
        p.dark = c.dark;
        p.intensity = c.intensity;
        EXPECT_EQ(p.paintColor().alpha(), c.alpha) << c.dark << " " << c.intensity;
    }
    CloudWallpaperPainter q = p;
    EXPECT_FALSE(q.shouldRepaint(p));
    q.intensity = 0.5;
    EXPECT_TRUE(q.shouldRepaint(p));
}

TEST_F(HomeScreen, PaletteResetRestoresTheDefaultsAndIsSaved)
{
    // Moved away from the defaults first, otherwise the reset would have nothing visible to
    // restore.
    s->accent = QColor::fromRgba(0xFF9B7BFF);
    s->outgoingBubble = QColor::fromRgba(0xFFE8F4FF);
    // Returns with the dialog still open, which is why the test can look it up and click in it.
    s->showPaletteSettings();
    auto *dialog = home->findChild<QDialog *>(QStringLiteral("paletteDialog"));
    ASSERT_TRUE(dialog);
    auto *reset = dialog->findChild<QPushButton *>(QStringLiteral("paletteReset"));
    QTest::mouseClick(reset, Qt::LeftButton);
    EXPECT_EQ(s->outgoingBubble, QColor::fromRgba(0xFF238BE8));
    EXPECT_EQ(s->incomingBubble, QColor::fromRgba(0xFFE8F4FF));
    EXPECT_EQ(s->accent, QColor::fromRgba(0xFF64D8F5));
    EXPECT_EQ(s->nightBg, QColor::fromRgba(0xFF101827));
    // Colours are stored as unsigned ARGB numbers, here 4284799221. Without the quint32 meaning,
    // the opaque alpha in the top byte would make it negative.
    EXPECT_TRUE(s->settingsJson().contains(QStringLiteral("\"accent\":%1").arg(quint32(0xFF64D8F5))));
    dialog->accept();
}

TEST_F(HomeScreen, BadgeLegendMarksTheKindThatWasClicked)
{
    QWidget *plain = s->nameWithBadge(QStringLiteral("Ana"), std::nullopt, QFont(), Qt::black);
    // An unknown kind still gets a badge widget, but one of size zero, so it takes no room and
    // shows nothing.
    QWidget *odd = s->nameWithBadge(QStringLiteral("Ana"), QStringLiteral("vip"), QFont(), Qt::black);
    QWidget *person = s->nameWithBadge(QStringLiteral("Ana"), QStringLiteral("person"), QFont(), Qt::black);
    EXPECT_EQ(plain->findChildren<QWidget *>(QStringLiteral("verifiedBadge")).size(), 0);
    ASSERT_EQ(odd->findChildren<QWidget *>(QStringLiteral("verifiedBadge")).size(), 1);
    EXPECT_EQ(odd->findChild<QWidget *>(QStringLiteral("verifiedBadge"))->size(), QSize(0, 0));
    QWidget *badge = person->findChild<QWidget *>(QStringLiteral("verifiedBadge"));
    ASSERT_TRUE(badge);
    EXPECT_EQ(badge->toolTip(), QStringLiteral("Conta verificada (toque para saber mais)"));
    // Gives the label to the window, which then deletes it. The other two get no parent in this
    // test and are deleted at its end.
    person->setParent(home.get());
    QTest::mouseClick(badge, Qt::LeftButton);
    auto *legend = home->findChild<QDialog *>(QStringLiteral("badgeLegend"));
    ASSERT_TRUE(legend);
    EXPECT_TRUE(legend->findChild<QWidget *>(QStringLiteral("legendCard_person"))->property("highlighted").toBool());
    EXPECT_FALSE(legend->findChild<QWidget *>(QStringLiteral("legendCard_company"))->property("highlighted").toBool());
    legend->accept();
    delete plain;
    delete odd;
}

} // namespace

// The temporary folder is declared before the application, so it is removed after it. The two
// variables are set before QApplication exists, which keeps settings and data written during the
// run out of the person's own folders.
int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    QApplication app(argc, argv);
    Theme::apply(false);
    ::testing::InitGoogleTest(&argc, argv);
    // A gateway that reaches nothing: what the chat pane asks for fails quietly.
    run(Backend::init(QStringLiteral("http://127.0.0.1:9"), QStringLiteral("no-key")));
    // The result is kept so that the backend can be shut down while the application object still
    // exists.
    const int rc = RUN_ALL_TESTS();
    Backend::shutdown();
    return rc;
}
