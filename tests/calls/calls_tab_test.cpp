// The "Chamadas" section of the main screen against the local stack: a contact on a
// second gateway client calls, is answered, refused and gives up; the rows that appear,
// calling back from a row, opening the chat from a row, clearing the history; a group
// call that starts, is announced, is joined and left from its row, and ends in the history.
#include "home_support.h"

#include "backend/backend.h"
#include "calls/group_call_screen.h"
#include "calls/home_calls.h"
#include "calls/live_call_screen.h"
#include "feedback/murmel_toast.h"
#include "home/calls_tab.h"
#include "home/home.h"
#include "home/home_state.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace callstest;
using namespace mw;

namespace {

// What the list shows, row by row, as a screen reader reads it.
QStringList rowsOf(QListView *list)
{
    QStringList rows;
    for (int i = 0; i < list->model()->rowCount(); ++i)
        rows << list->model()->index(i, 0).data(Qt::AccessibleTextRole).toString();
    return rows;
}

bool rowsMatch(QListView *list, const QStringList &starts)
{
    const QStringList rows = rowsOf(list);
    if (rows.size() != starts.size())
        return false;
    for (qsizetype i = 0; i < rows.size(); ++i)
        if (!rows[i].startsWith(starts[i]))
            return false;
    return true;
}

::testing::AssertionResult waitRows(QListView *list, const QStringList &starts, int ms = 10000)
{
    waitUntil([&] { return rowsMatch(list, starts); }, ms, "the calls list's rows");
    if (rowsMatch(list, starts))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the list reads: "
                                         << rowsOf(list).join(QStringLiteral(" | ")).toStdString();
}

void clickRow(QListView *list, int row, bool button)
{
    const QRect r = list->visualRect(list->model()->index(row, 0));
    const auto kind = CallsRow::Kind(list->model()->index(row, 0).data(CallsListModel::KindRole).toInt());
    const QPoint at = button ? CallsDelegate::buttonRect(r, kind).center() : QPoint(r.left() + 90, r.center().y());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
}

QLabel *paneText(Home &home)
{
    return home.findChild<QWidget *>(QStringLiteral("callsPane"))->findChild<QLabel *>(QStringLiteral("paneText"));
}

QPushButton *clearButton(Home &home) { return home.findChild<QPushButton *>(QStringLiteral("clearHistoryButton")); }

QDialog *shownChoice()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("choiceDialog") && w->isVisible())
            return static_cast<QDialog *>(w);
    return nullptr;
}

QString toastText(Home &home)
{
    auto *l = home.findChild<QLabel *>(QStringLiteral("toastText"));
    return l && l->isVisible() ? l->text() : QString();
}

void openSection(Home &home, const char *object)
{
    QWidget *row = home.findChild<QWidget *>(QString::fromLatin1(object));
    QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
}

} // namespace

TEST(CallsTabRules, DurationsAndStatusLines)
{
    const struct {
        int seconds;
        const char *text;
    } durations[] = {{0, "0 s"},          {59, "59 s"},       {60, "1 min"}, {125, "2 min 5 s"}, {3599, "59 min 59 s"},
                     {3600, "1 h 0 min"}, {3725, "1 h 2 min"}};
    for (const auto &d : durations)
        EXPECT_EQ(fmtDur(d.seconds), QString::fromUtf8(d.text)) << d.seconds;

    const QString me = QStringLiteral("me");
    const QDateTime at = QDateTime::currentDateTimeUtc();
    auto entry = [&](const char *kind, bool mine, bool answered, const char *reason, int seconds, int count,
                     bool joined) {
        CallHistoryEntry e;
        e.kind = QString::fromLatin1(kind);
        e.startedBy = mine ? me : QStringLiteral("other");
        if (answered)
            e.answeredAt = at;
        if (reason)
            e.endReason = QString::fromLatin1(reason);
        e.durationSeconds = seconds;
        e.participantCount = count;
        e.iJoined = joined;
        return e;
    };
    const struct {
        CallHistoryEntry e;
        const char *text;
        QRgb color;
    } rows[] = {
        {entry("group", false, false, nullptr, 125, 1, true), "Você participou • 1 pessoa • 2 min 5 s", 0xFF5B8DEF},
        {entry("group", true, false, nullptr, 40, 3, false), "Você não entrou • 3 pessoas • 40 s", 0xFF5B8DEF},
        {entry("direct", true, true, "completed", 61, 2, true), "Realizada • 1 min 1 s", 0xFF1F9D6B},
        {entry("direct", false, true, "completed", 5, 2, true), "Recebida • 5 s", 0xFF1F9D6B},
        {entry("direct", true, false, "declined", 0, 2, true), "Recusada", 0},
        {entry("direct", false, false, "declined", 0, 2, true), "Você recusou", 0},
        {entry("direct", true, false, "missed", 0, 2, true), "Sem resposta", 0},
        {entry("direct", false, false, nullptr, 0, 2, true), "Perdida", 0},
    };
    for (const auto &r : rows) {
        const CallStatus s = callStatus(r.e, me);
        EXPECT_EQ(s.text, QString::fromUtf8(r.text));
        if (r.color)
            EXPECT_EQ(s.color.rgba(), r.color) << r.text;
    }
    // A refusal is marked apart from a call nobody answered.
    EXPECT_NE(callStatus(rows[4].e, me).color, callStatus(rows[6].e, me).color);
    EXPECT_EQ(callStatus(rows[6].e, me).color, callStatus(rows[7].e, me).color);
}

TEST(CallsTab, HistoryRowsCallingBackOpeningTheChatAndClearing)
{
    GW_NEED_STACK();
    auto bia = contactWhoCalls(QStringLiteral("Bia Souza"));
    Home home(signedInId(), false, nullptr);
    home.resize(1280, 720);
    home.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&home));
    HomeState *s = home.state();
    ASSERT_TRUE(waitUntil([&] { return s->hub && s->hub->isJoined(bia->side.conversationId); }, 20000,
                          "the main screen's room with Bia"));
    HomeCalls *calls = HomeCalls::of(*s);

    openSection(home, "sectionChamadas");
    ASSERT_EQ(s->tab, QStringLiteral("Chamadas"));
    auto *list = home.findChild<QListView *>(QStringLiteral("callsList"));
    ASSERT_TRUE(list && list->isVisible());
    ASSERT_TRUE(waitRows(list, {QStringLiteral("Suas chamadas aparecerão aqui.")}));
    EXPECT_EQ(paneText(home)->text(), QStringLiteral("Suas chamadas de voz e vídeo aparecem na lista ao lado."));
    EXPECT_FALSE(clearButton(home)->isVisible());

    // Answered, talked for a second, Bia hangs up.
    bia->invite(false);
    ASSERT_TRUE(waitUntil([&] { return calls->incomingCard() != nullptr; }, 10000, "the incoming card"));
    QTest::mouseClick(buttonNamed(calls->incomingCard(), QStringLiteral("Atender")), Qt::LeftButton);
    ASSERT_TRUE(
        waitUntil([&] { return calls->liveScreen() && calls->liveScreen()->statusText() == QStringLiteral("00:01"); },
                  20000, "a second of talk"));
    gwtest::run(bia->side.session->hangUp());
    ASSERT_TRUE(waitUntil([&] { return !calls->liveScreen(); }, 10000, "the call screen to close"));
    ASSERT_TRUE(waitRows(list, {QStringLiteral("RECENTES"), QStringLiteral("Bia Souza, Recebida • ")}));
    EXPECT_TRUE(rowsOf(list).at(1).endsWith(QStringLiteral("Ctrl+Enter: Ligar"))) << rowsOf(list).at(1).toStdString();
    EXPECT_EQ(paneText(home)->text(),
              QStringLiteral("Toque em uma chamada para abrir a conversa, ou no ícone para ligar de novo."));
    EXPECT_TRUE(clearButton(home)->isVisible());

    // A video call refused here, then a voice call Bia gives up on.
    bia->invite(true);
    ASSERT_TRUE(waitUntil([&] { return calls->incomingCard() != nullptr; }, 10000, "the second card"));
    QTest::mouseClick(buttonNamed(calls->incomingCard(), QStringLiteral("Recusar")), Qt::LeftButton);
    ASSERT_TRUE(
        waitUntil([&] { return bia->side.session->phase() == CallPhase::ended; }, 10000, "the refusal at Bia's"));
    ASSERT_TRUE(waitRows(list, {QStringLiteral("RECENTES"), QStringLiteral("Bia Souza, Você recusou, "),
                                QStringLiteral("Bia Souza, Recebida • ")}));
    EXPECT_TRUE(rowsOf(list).at(1).endsWith(QStringLiteral("Ctrl+Enter: Ligar com vídeo")));
    bia->invite(false);
    ASSERT_TRUE(waitUntil([&] { return calls->incomingCard() != nullptr; }, 10000, "the third card"));
    gwtest::run(bia->side.session->hangUp());
    ASSERT_TRUE(
        waitRows(list, {QStringLiteral("RECENTES"), QStringLiteral("Bia Souza, Perdida, "),
                        QStringLiteral("Bia Souza, Você recusou, "), QStringLiteral("Bia Souza, Recebida • ")}));
    shoot(&home, QStringLiteral("calls_tab_history.png"));

    // Calling back from the missed call's row; Bia refuses.
    ASSERT_TRUE(waitUntil([&] { return s->contactById(bia->side.person.id)->online; }, 20000, "Bia online"));
    const int invitesBefore = countOf(bia->side.heard, "invite");
    clickRow(list, 1, true);
    ASSERT_TRUE(waitUntil([&] { return countOf(bia->side.heard, "invite") == invitesBefore + 1; }, 10000,
                          "the call-back's invite at Bia's"));
    EXPECT_TRUE(calls->liveScreen()) << "the call screen opens for the call back";
    const QString callId = bia->side.heard.last().value("callId").toString();
    gwtest::run(
        bia->side.hub->sendSignal(bia->side.conversationId, QVariantMap{{"type", "reject"}, {"callId", callId}}));
    ASSERT_TRUE(waitUntil([&] { return !calls->liveScreen(); }, 15000, "the refused call's screen to close"));
    ASSERT_TRUE(waitRows(list, {QStringLiteral("RECENTES"), QStringLiteral("Bia Souza, Recusada, "),
                                QStringLiteral("Bia Souza, Perdida, "), QStringLiteral("Bia Souza, Você recusou, "),
                                QStringLiteral("Bia Souza, Recebida • ")}));

    // Enter on a row opens the conversation.
    home.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&home));
    list->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return list->hasFocus(); }, 3000, "the list's focus"));
    EXPECT_EQ(list->currentIndex().row(), 1) << "the focus lands on the first call, not the heading";
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
    EXPECT_EQ(s->tab, QStringLiteral("Conversas"));
    EXPECT_EQ(s->person()->id, bia->side.person.id);

    // Clearing: Escape keeps everything, "Limpar" empties the list.
    openSection(home, "sectionChamadas");
    ASSERT_TRUE(waitUntil([&] { return list->isVisible(); }, 3000, "the calls list again"));
    QTest::mouseClick(clearButton(home), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([] { return shownChoice() != nullptr; }, 3000, "the confirmation"));
    EXPECT_EQ(shownChoice()->findChild<QLabel *>(QStringLiteral("choiceTitle"))->text(),
              QStringLiteral("Limpar o histórico de chamadas?"));
    EXPECT_EQ(shownChoice()->findChild<QLabel *>(QStringLiteral("choiceText"))->text(),
              QStringLiteral("As chamadas somem só da sua lista. As outras pessoas continuam vendo as delas."));
    shoot(shownChoice(), QStringLiteral("calls_tab_clear_question.png"));
    QTest::keyClick(shownChoice(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([] { return shownChoice() == nullptr; }, 3000, "the question to close"));
    EXPECT_EQ(rowsOf(list).size(), 5) << "nothing cleared";
    QTest::mouseClick(clearButton(home), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([] { return shownChoice() != nullptr; }, 3000, "the confirmation again"));
    auto *confirm = shownChoice()->findChild<QAbstractButton *>(QStringLiteral("choice_confirm"));
    EXPECT_EQ(confirm->text(), QStringLiteral("Limpar"));
    QTest::mouseClick(confirm, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return toastText(home) == QStringLiteral("Histórico limpo."); }, 10000, "the toast"));
    EXPECT_TRUE(rowsMatch(list, {QStringLiteral("Suas chamadas aparecerão aqui.")}));
    EXPECT_FALSE(clearButton(home)->isVisible());
    // Only this person's list is cleared.
    EXPECT_EQ(gwtest::run(bia->side.person->myCallHistory()).size(), 4);
}

TEST(CallsTab, AGroupCallIsAnnouncedJoinedFromItsRowAndEndsInTheHistory)
{
    GW_NEED_STACK();
    gwtest::run(Backend::clearCallHistory()); // whatever an earlier case left
    auto bia = contactWhoCalls(QStringLiteral("Bia Souza"));
    Person &p = bia->side.person;
    const QString groupName = QStringLiteral("Trio ") + p.username.right(4);
    const QString group = gwtest::run(p->createGroup(groupName, {signedInId()}));
    gwtest::run(p->sendMessage({}, QStringLiteral("Oi, grupo"), group, false, Backend::newId()));
    Home home(signedInId(), false, nullptr);
    home.resize(1280, 720);
    home.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&home));
    HomeState *s = home.state();
    ASSERT_TRUE(waitUntil([&] { return !s->firstCallsLoad && s->entryByKey(group); }, 20000,
                          "the group and the first look at running calls"));
    openSection(home, "sectionChamadas");
    auto *list = home.findChild<QListView *>(QStringLiteral("callsList"));

    const GroupCallJoin joined = gwtest::run(p->callJoinGroup(group, false));
    // Announced once, through the feed (well before the 30-second poll).
    MurmelToast *toast = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (auto *t : home.findChildren<MurmelToast *>())
                if (t->data().message == QStringLiteral("Bia iniciou uma chamada de voz"))
                    toast = t;
            return toast != nullptr;
        },
        8000, "the announcement"));
    EXPECT_EQ(toast->data().title, groupName);
    ASSERT_TRUE(waitRows(
        list, {QStringLiteral("EM ANDAMENTO"), groupName + QStringLiteral(", 1 na chamada de voz, Enter: Entrar")},
        8000));
    shoot(&home, QStringLiteral("calls_tab_running.png"));

    // The announcement's tap opens the group.
    QTest::mouseClick(toast, Qt::LeftButton, {}, toast->rect().center());
    ASSERT_TRUE(waitUntil([&] { return s->tab == QStringLiteral("Grupos"); }, 3000, "the groups section"));
    EXPECT_EQ(s->person()->id, group);
    openSection(home, "sectionChamadas");

    // "Entrar" joins with voice: the group call screen opens and the row counts this person in.
    HomeCalls *calls = HomeCalls::of(*s);
    clickRow(list, 1, true);
    ASSERT_TRUE(waitUntil([&] { return calls->groupScreen() && calls->groupScreen()->isVisible(); }, 15000,
                          "the group call screen"));
    ASSERT_TRUE(waitRows(list, {QStringLiteral("EM ANDAMENTO"), groupName + QStringLiteral(", 2 na chamada de voz")}));
    QTest::mouseClick(calls->groupScreen()->leaveButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !calls->groupScreen() && !s->groupCall; }, 10000, "the group call left"));
    ASSERT_TRUE(waitRows(list, {QStringLiteral("EM ANDAMENTO"), groupName + QStringLiteral(", 1 na chamada de voz")}));

    gwtest::run(p->callLeaveGroup(joined.callId));
    ASSERT_TRUE(waitRows(
        list, {QStringLiteral("RECENTES"), groupName + QStringLiteral(", Você participou • 2 pessoas • ")}, 8000));
    EXPECT_TRUE(rowsOf(list).at(1).endsWith(QStringLiteral("Ctrl+Enter: Entrar na chamada do grupo")));
}

int main(int argc, char **argv) { return homeTestsMain(argc, argv, QStringLiteral("Ana Dias")); }
