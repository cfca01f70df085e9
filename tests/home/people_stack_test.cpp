// Contacts and requests against the local stack, driven as a person would:
// the signed-in person uses the program's own gateway and screen, the others
// are second gateway clients. What is asserted is what the person sees: the
// found card, the dialog's lines, the contacts page's rows and the toasts.
// Skips when no stack is configured (MW_API_URL).

#include "../backend_it/it_support.h"

#include "backend/backend.h"
#include "home/account_security.h"
#include "home/contacts_page.h"
#include "home/groups_flow.h"
#include "home/conversation_list_model.h"
#include "home/home.h"
#include "home/home_state.h"
#include "ui/settings_row.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QRandomGenerator>
#include <QStandardItemModel>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QToolButton>

#include <gtest/gtest.h>

// Runs a desktop messenger's contacts, groups and account settings through real mouse and key
// events, in one process and with one account. main signs that account up and keeps its details in
// the g_ globals; a test then builds a Screen on it, makes other people with their own clients,
// and pumps the event loop in waitUntil until the expected text shows. The stack tests share the
// account's server state, so their order counts: the first needs an account without contacts and
// leaves it so, and the group test then expects exactly two. The photo and time-label tests need
// no stack. PrintTo lets GoogleTest show QString values as text in failures.
inline void PrintTo(const QString &s, std::ostream *os) { *os << s.toStdString(); }

using namespace mw;
using gwtest::run;

namespace {

// Filled once by main after the sign-up and read by helpers and tests from then on. Without a
// stack they stay empty, so code that uses them belongs behind GW_NEED_STACK.
QString g_me;
QString g_myUsername;
QString g_myEmail;
// The one global a test rewrites: the password test stores the new value here, so that a later
// sign-in would still match the account.
QString g_myPassword;

// Polls done() while running the Qt event loop, which is what lets replies, timers and repaints
// happen in this single thread. A timeout records a failure that doesn't stop the test and returns
// false, so callers wrap it in ASSERT_TRUE when later steps depend on the result. done() may run
// many times; several callers use it to assign the pointer they wait for.
bool waitUntil(const std::function<bool()> &done, const char *what, int ms = 15000)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        // Looked at only after done() said no, so a condition that came true during the last slice
        // still counts.
        if (deadline.hasExpired()) {
            ADD_FAILURE() << "timed out waiting for " << what;
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns as soon as the queue is empty rather than waiting out its 20 ms;
        // without this pause the loop would spin at full load.
        QThread::msleep(2);
    }
    return true;
}

// Signs up a new person on a client of their own. One random nine-digit tag feeds the user name,
// address, password and shown name, so repeated runs against the same stack hardly collide. With
// tag 481230957, "Bia Souza" becomes user pp481230957, shown as "Bia Souza 4812". A failed sign-up
// is recorded but the person is still returned, possibly with an empty id.
gwtest::Person someone(const QString &name)
{
    gwtest::Person p;
    p.client = gwtest::newClient();
    const QString tag = QString::number(QRandomGenerator::global()->bounded(100000000, 999999999));
    p.username = QStringLiteral("pp") + tag;
    p.displayName = name + u' ' + tag.left(4);
    p.email = p.username + QStringLiteral("@example.test");
    p.password = QStringLiteral("Senha-forte-") + tag;
    EXPECT_TRUE(run(p.client->signUp(p.displayName, p.email, p.password, p.username)));
    p.id = p.client->userId().value_or(QString());
    return p;
}

// Asks through p's own client how p's side sees the relation with userId. That makes it a check on
// the stack itself, independent of what the tested window shows. An empty string means there is no
// row at all, which is how the tests recognise withdrawn, declined and removed contacts.
QString stateWith(gwtest::Person &p, const QString &userId)
{
    for (const auto &c : run(p->myContacts()))
        if (c.userId == userId)
            return c.state;
    return QString();
}

// The program's window for the signed-in person, plus readers that turn it into plain strings. It
// takes g_me when constructed, so it can only be built after main's sign-up. s belongs to home and
// must not be used once the Screen is gone.
struct Screen {
    Home home{g_me, false, nullptr};
    HomeState *s = nullptr;
    Screen()
    {
        home.resize(1280, 760);
        home.show();
        // Clicks are aimed at real widget geometry and many checks ask isVisible(), so the window
        // has to be on screen before a test goes on.
        QTest::qWaitForWindowExposed(&home);
        s = home.state();
    }
    // Gives an empty string while the label is hidden, so text left over from an earlier toast
    // isn't mistaken for a new one. A toast that is still showing does match.
    QString toast() const
    {
        auto *l = home.findChild<QLabel *>(QStringLiteral("toastText"));
        return l && l->isVisible() ? l->text() : QString();
    }
    // name is the object name of an existing sidebar row; the lookup result is used directly.
    void clickSection(const char *name)
    {
        auto *row = home.findChild<QWidget *>(QString::fromLatin1(name));
        QTest::mouseClick(row, Qt::LeftButton, {}, row->rect().center());
    }
    // Looked up afresh on each call. The first test checks it for null before the contacts page
    // has been shown; page() and clickButton() need it to exist.
    QListView *list() const { return home.findChild<QListView *>(QStringLiteral("contactsList")); }
    // The page's rows as a person reads them: heading text, or "name | buttons".
    QStringList page() const
    {
        // Rows without buttons, such as headings and the empty-list sentence, come out as bare
        // text; a request reads like "Caio Lima 4812 | Recusar,Aceitar". The button order is part
        // of the string, so swapping two buttons fails the comparison.
        QStringList out;
        auto *m = list()->model();
        for (int r = 0; r < m->rowCount(); ++r) {
            const QModelIndex i = m->index(r, 0);
            const QStringList b = i.data(ContactsPageModel::ButtonsRole).toStringList();
            out << (b.isEmpty() ? i.data().toString() : i.data().toString() + QStringLiteral(" | ") + b.join(u','));
        }
        return out;
    }
    // Clicks a button on the first row with this name. The buttons are painted inside the list row
    // and are not widgets, so their rectangles are worked out with the page's own
    // peopleButtonRects and the click goes to the viewport. A label the row doesn't have, such as
    // an empty string, clicks the body of the card instead.
    bool clickButton(const QString &name, const QString &button)
    {
        auto *m = list()->model();
        for (int r = 0; r < m->rowCount(); ++r) {
            const QModelIndex i = m->index(r, 0);
            if (i.data().toString() != name)
                continue;
            const QStringList labels = i.data(ContactsPageModel::ButtonsRole).toStringList();
            // These insets must agree with the card the page lays out in the row, or the computed
            // rectangles drift away from the buttons.
            const QRect card = list()->visualRect(i).adjusted(24, 4, -24, -4);
            const QList<QRect> rects = peopleButtonRects(card, labels);
            const int at = int(labels.indexOf(button));
            // indexOf gives -1 for an absent label. The fallback point lies a quarter of the
            // card's width left of its centre: on an 800 pixel row the card is 752 wide, so the
            // click lands 188 pixels left of the middle.
            const QPoint where = at >= 0 ? rects[at].center() : card.center() - QPoint(card.width() / 4, 0);
            QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, where);
            return true;
        }
        ADD_FAILURE() << "no row named " << name.toStdString();
        return false;
    }
    // Reads the names from the list model, so rows scrolled out of view are included.
    QStringList sidebar() const
    {
        QStringList out;
        auto *m = s->view.listModel;
        for (int r = 0; r < m->rowCount(); ++r)
            out << m->index(r).data().toString();
        return out;
    }
};

// Finds a visible top-level window by object name, or gives null. Hidden ones are passed over,
// which lets the same call serve to wait for a dialog to open and for it to close. The cast is
// unchecked, so the name must belong to a QDialog.
QDialog *openDialog(const char *name)
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(name) && w->isVisible())
            return static_cast<QDialog *>(w);
    return nullptr;
}

TEST(PeopleOnStack, FindSendWithdrawAcceptDeclineAndRemove)
{
    GW_NEED_STACK();
    gwtest::Person bia = someone(QStringLiteral("Bia Souza"));
    gwtest::Person caio = someone(QStringLiteral("Caio Lima"));
    gwtest::Person duda = someone(QStringLiteral("Duda Reis"));

    Screen sc;
    HomeState *s = sc.s;
    ASSERT_TRUE(waitUntil([&] { return s->myUsername == g_myUsername; }, "the own profile"));
    EXPECT_EQ(s->view.mainPane->currentWidget()->objectName(), QStringLiteral("noContactsPane"));
    auto *mine = sc.home.findChild<QLabel *>(QStringLiteral("myUsernameLine"));
    ASSERT_TRUE(waitUntil([&] { return mine->isVisible(); }, "the own user name line"));
    EXPECT_EQ(mine->text(), QStringLiteral("Seu nome de usuário: @") + g_myUsername);

    // The sidebar's add-contact control opens the dialog; a typed name with an at
    // sign, capitals and a space finds the person.
    QTest::mouseClick(sc.home.findChild<QToolButton *>(QStringLiteral("listHeaderButton")), Qt::LeftButton);
    QDialog *dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = openDialog("addContactDialog")); }, "the add-contact dialog"));
    auto *query = dialog->findChild<QLineEdit *>(QStringLiteral("contactQuery"));
    QTest::keyClicks(query, QStringLiteral("@") + bia.username.toUpper() + QStringLiteral(" !"));
    EXPECT_EQ(query->text(), QStringLiteral("@") + bia.username.toUpper()) << "only user-name characters are taken";
    QTest::keyClick(query, Qt::Key_Return);
    auto *action = dialog->findChild<QPushButton *>(QStringLiteral("foundAction"));
    ASSERT_TRUE(waitUntil([&] { return action->isVisible() && action->isEnabled(); }, "the found card"));
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("foundName"))->text(), bia.displayName);
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("foundHandle"))->text(), QStringLiteral("@") + bia.username);
    EXPECT_EQ(action->text(), QStringLiteral("Enviar solicitação"));
    QTest::mouseClick(action, Qt::LeftButton);
    auto *message = dialog->findChild<QLabel *>(QStringLiteral("contactMessage"));
    ASSERT_TRUE(waitUntil([&] { return message->isVisible(); }, "the sent line"));
    EXPECT_EQ(
        message->text(),
        QStringLiteral("Solicitação enviada! Quando %1 aceitar, o contato aparece na sua lista.").arg(bia.displayName));
    EXPECT_EQ(action->text(), QStringLiteral("Solicitação enviada"));
    EXPECT_FALSE(action->isEnabled());
    EXPECT_EQ(stateWith(bia, g_me), QStringLiteral("pending_received")) << "pending on the other side";

    // Nobody by that name.
    query->setText(QStringLiteral("ninguem.") + bia.username);
    QTest::keyClick(query, Qt::Key_Return);
    auto *none = dialog->findChild<QLabel *>(QStringLiteral("contactNone"));
    ASSERT_TRUE(waitUntil([&] { return none->isVisible(); }, "the no-result line"));
    EXPECT_EQ(none->text(), QStringLiteral("Nenhum usuário com esse nome de usuário."));
    EXPECT_FALSE(action->isVisible());
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("contactClose")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !openDialog("addContactDialog"); }, "the dialog to close"));

    // Two requests arrive; the page shows both sections.
    EXPECT_EQ(run(caio->sendRequest(g_myUsername)), QStringLiteral("sent"));
    EXPECT_EQ(run(duda->sendRequest(g_myUsername)), QStringLiteral("sent"));
    sc.clickSection("sectionContatos");
    ASSERT_TRUE(waitUntil([&] { return sc.list() && sc.list()->isVisible() && s->incomingRequests.size() == 2; },
                          "the two requests on the page"));
    waitUntil([&] { return sc.page().size() == 7; }, "the page rows");
    const QStringList incoming = sc.page().mid(1, 2);
    EXPECT_EQ(sc.page().value(0), QStringLiteral("SOLICITAÇÕES RECEBIDAS (2)"));
    EXPECT_TRUE(incoming.contains(caio.displayName + QStringLiteral(" | Recusar,Aceitar")));
    EXPECT_TRUE(incoming.contains(duda.displayName + QStringLiteral(" | Recusar,Aceitar")));
    EXPECT_EQ(sc.page().mid(3),
              (QStringList{QStringLiteral("SOLICITAÇÕES ENVIADAS"),
                           bia.displayName + QStringLiteral(" | Solicitação enviada,Cancelar"),
                           QStringLiteral("MEUS CONTATOS (0)"),
                           QStringLiteral("Você ainda não tem contatos. Clique em \"Adicionar contato\" e procure pelo "
                                          "nome de usuário de um amigo.")}));

    // Withdraw the own request; a second withdrawal of the same row is refused in words.
    const ContactEntry toBia = s->outgoingRequests.value(0);
    ASSERT_TRUE(sc.clickButton(bia.displayName, QStringLiteral("Cancelar")));
    ASSERT_TRUE(
        waitUntil([&] { return sc.toast() == QStringLiteral("Solicitação cancelada."); }, "the withdrawn toast"));
    EXPECT_TRUE(s->outgoingRequests.isEmpty());
    EXPECT_EQ(stateWith(bia, g_me), QString());
    run(cancelRequest(QPointer<HomeState>(s), toBia));
    EXPECT_EQ(sc.toast(), QStringLiteral("Esse contato ou pedido não existe mais."));

    // Accept Caio, decline Duda.
    ASSERT_TRUE(sc.clickButton(caio.displayName, QStringLiteral("Aceitar")));
    ASSERT_TRUE(waitUntil([&] { return sc.toast() == caio.displayName + QStringLiteral(" agora é seu contato."); },
                          "the accepted toast"));
    ASSERT_TRUE(sc.clickButton(duda.displayName, QStringLiteral("Recusar")));
    ASSERT_TRUE(waitUntil([&] { return sc.toast() == QStringLiteral("Solicitação recusada."); }, "the declined toast"));
    EXPECT_EQ(stateWith(caio, g_me), QStringLiteral("accepted"));
    EXPECT_EQ(stateWith(duda, g_me), QString());
    ASSERT_TRUE(waitUntil(
        [&] {
            return sc.page()
                   == QStringList{QStringLiteral("MEUS CONTATOS (1)"), caio.displayName + QStringLiteral(" | ⋮")};
        },
        "one contact on the page"));
    EXPECT_EQ(sc.sidebar(), QStringList{caio.displayName}) << "a direct conversation in the sidebar";

    {
        const QString dir =
            qEnvironmentVariable("MW_BUILD_DIR", QStringLiteral(".")) + QStringLiteral("/screenshots/people");
        QDir().mkpath(dir);
        sc.home.grab().save(dir + QStringLiteral("/contacts_page.png"));
    }

    // Tapping the contact opens the conversation with that person.
    ASSERT_TRUE(sc.clickButton(caio.displayName, QString()));
    ASSERT_TRUE(waitUntil([&] { return s->tab == QStringLiteral("Conversas"); }, "the conversations section"));
    EXPECT_EQ(s->person()->id, caio.id);
    EXPECT_EQ(s->view.mainPane->currentWidget()->objectName(), QStringLiteral("conversationPane"));

    // Removing the contact asks first; "Remover" removes it.
    sc.clickSection("sectionContatos");
    ASSERT_TRUE(waitUntil([&] { return sc.list()->isVisible() && sc.page().size() == 2; }, "the page again"));
    ASSERT_TRUE(sc.clickButton(caio.displayName, QStringLiteral("⋮")));
    QMenu *menu = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (menu = sc.home.findChild<QMenu *>(QStringLiteral("contactMenu"))); },
                          "the contact menu"));
    QStringList entries;
    for (QAction *a : menu->actions())
        entries << a->text();
    EXPECT_EQ(entries, (QStringList{QStringLiteral("Remover contato"), QStringLiteral("Denunciar"),
                                    QStringLiteral("Bloquear")}));
    menu->findChild<QAction *>(QStringLiteral("removeContact"))->trigger();
    QDialog *confirm = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (confirm = openDialog("choiceDialog")); }, "the removal question"));
    EXPECT_EQ(confirm->findChild<QLabel *>(QStringLiteral("choiceTitle"))->text(),
              QStringLiteral("Remover %1?").arg(caio.displayName));
    QTest::mouseClick(confirm->findChild<QPushButton *>(QStringLiteral("choice_confirm")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sc.toast() == QStringLiteral("Contato removido."); }, "the removed toast"));
    EXPECT_EQ(stateWith(caio, g_me), QString());
    EXPECT_TRUE(s->people.isEmpty());
}

// Makes a person who is already an accepted contact, without going through the screen: the
// program's own client sends the request and the new person's client accepts it. Call it before
// building a Screen, so that the contacts are there on the first load. If no request is found,
// nothing is reported here; the caller's wait for the contact count catches it.
gwtest::Person contactOfMine(const QString &name)
{
    gwtest::Person p = someone(name);
    EXPECT_EQ(run(Backend::client().sendRequest(p.username)), QStringLiteral("sent"));
    // Accepting needs the contact id, which is taken from the receiver's list; the row is picked
    // by the sender's user id.
    for (const auto &c : run(p->myContacts()))
        if (c.userId == g_me)
            run(p->acceptRequest(c.contactId));
    return p;
}

// Answers the open question by the value of its button: "confirm" presses choice_confirm. The
// function returns void because ASSERT_TRUE needs that, and a failed assertion leaves only this
// helper, not the calling test.
void clickChoice(const char *value)
{
    QDialog *d = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (d = openDialog("choiceDialog")); }, "a question"));
    QTest::mouseClick(d->findChild<QPushButton *>(QStringLiteral("choice_") + QLatin1String(value)), Qt::LeftButton);
    // Two questions can follow each other under the same object name, as with "leave" and then
    // "confirm". Waiting here keeps the next call from finding the old dialog.
    waitUntil([&] { return !d->isVisible(); }, "the question to close");
}

// Ticks people through the model, which notifies the dialog as a change of item state. Each row
// with this name is ticked, and a name that isn't listed passes without a failure, so callers
// check the count or label afterwards.
void tick(QDialog *d, const char *list, const QString &name)
{
    auto *m = static_cast<QStandardItemModel *>(d->findChild<QListView *>(QLatin1String(list))->model());
    for (int r = 0; r < m->rowCount(); ++r)
        if (m->item(r)->text() == name)
            m->item(r)->setCheckState(Qt::Checked);
}

// The member rows as a person reads them: "name [chip]".
QStringList memberRows(QDialog *d)
{
    QStringList out;
    auto *m = d->findChild<QListView *>(QStringLiteral("membersList"))->model();
    for (int r = 0; r < m->rowCount(); ++r) {
        const QModelIndex i = m->index(r, 0);
        // The chip is read from this role of the dialog's model. It is empty for a plain member,
        // whose row is then just the name; tests use that to tell "Bia Souza 4812" from "Bia Souza
        // 4812 [Admin]".
        const QString chip = i.data(Qt::UserRole + 2).toString();
        out << (chip.isEmpty() ? i.data().toString() : i.data().toString() + QStringLiteral(" [") + chip + u']');
    }
    return out;
}

// The options of a member's row: the menu's entries.
QStringList openMemberMenu(QDialog *d, const QString &name, QMenu **menu)
{
    auto *list = d->findChild<QListView *>(QStringLiteral("membersList"));
    auto *m = list->model();
    for (int r = 0; r < m->rowCount(); ++r) {
        const QModelIndex i = m->index(r, 0);
        if (i.data().toString() != name)
            continue;
        // The options control is painted in the row, so it is hit by position: 24 pixels in from
        // the right edge, at half height. The row must be scrolled into view for the click to
        // reach it.
        const QRect row = list->visualRect(i);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(row.right() - 24, row.center().y()));
        *menu = nullptr;
        // The out pointer is cleared first, so after a timeout it doesn't hold the caller's older
        // menu. The menu is left open; the caller closes it before the next step.
        waitUntil([&] { return (*menu = d->findChild<QMenu *>(QStringLiteral("memberMenu"))) && (*menu)->isVisible(); },
                  "the member menu");
        QStringList out;
        if (*menu)
            for (QAction *a : (*menu)->actions())
                out << a->text();
        return out;
    }
    return {};
}

// The dialog runs one change at a time; the person waits for it.
void idle(QDialog *d)
{
    // The Close button is disabled while a change is running, so its enabled state serves as the
    // signal.
    auto *close = d->findChild<QPushButton *>(QStringLiteral("groupClose"));
    waitUntil([&] { return close->isEnabled(); }, "the change to finish");
}

// Chooses one entry from a member's menu by its object name, after any running change has ended.
// As a void helper with assertions, it returns early on failure while the test carries on.
void pick(QDialog *d, const QString &name, const char *entry)
{
    idle(d);
    QMenu *menu = nullptr;
    openMemberMenu(d, name, &menu);
    ASSERT_TRUE(menu);
    QAction *a = menu->findChild<QAction *>(QLatin1String(entry));
    ASSERT_TRUE(a) << entry;
    a->trigger();
    // trigger() runs the action but doesn't dismiss the popup, which would otherwise take the next
    // click.
    menu->close();
}

TEST(PeopleOnStack, GroupCreatedMembersAddedPromotedDemotedRemovedAndLeaving)
{
    GW_NEED_STACK();
    gwtest::Person bia = contactOfMine(QStringLiteral("Bia Souza"));
    gwtest::Person caio = contactOfMine(QStringLiteral("Caio Lima"));

    Screen sc;
    HomeState *s = sc.s;
    ASSERT_TRUE(waitUntil([&] { return s->people.size() == 2; }, "both contacts"));
    sc.clickSection("sectionGrupos");
    ASSERT_TRUE(
        waitUntil([&] { return s->view.mainPane->currentWidget()->objectName() == QStringLiteral("groupsEmptyPane"); },
                  "the empty groups pane"));
    QTest::mouseClick(sc.home.findChild<QPushButton *>(QStringLiteral("createGroupButton")), Qt::LeftButton);
    QDialog *create = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (create = openDialog("createGroupDialog")); }, "the create dialog"));
    auto *confirm = create->findChild<QPushButton *>(QStringLiteral("createConfirm"));
    auto *error = create->findChild<QLabel *>(QStringLiteral("createError"));
    QTest::keyClicks(create->findChild<QLineEdit *>(QStringLiteral("groupNameField")), QStringLiteral("   "));
    QTest::mouseClick(confirm, Qt::LeftButton);
    EXPECT_EQ(error->text(), QStringLiteral("Dê um nome ao grupo."));
    QTest::keyClicks(create->findChild<QLineEdit *>(QStringLiteral("groupNameField")), QStringLiteral("Trilha"));
    QTest::mouseClick(confirm, Qt::LeftButton);
    EXPECT_EQ(error->text(), QStringLiteral("Escolha pelo menos um contato."));
    tick(create, "groupPeople", bia.displayName);
    EXPECT_EQ(create->findChild<QLabel *>(QStringLiteral("groupPickedLine"))->text(),
              QStringLiteral("Adicionar contatos (1 de 49)"));
    QTest::mouseClick(confirm, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sc.toast() == QStringLiteral("Grupo criado."); }, "the created toast"));
    EXPECT_EQ(s->tab, QStringLiteral("Grupos"));
    ASSERT_TRUE(s->person()->isGroup);
    EXPECT_EQ(s->person()->name, QStringLiteral("Trilha"));
    const QString conv = s->person()->id;

    // The group menu leads to the information dialog.
    QToolButton *details = nullptr;
    for (auto *b : sc.home.findChildren<QToolButton *>())
        if (b->toolTip() == QStringLiteral("Detalhes") && b->isVisible())
            details = b;
    ASSERT_TRUE(details);
    QTest::mouseClick(details, Qt::LeftButton);
    clickChoice("info");
    QDialog *info = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (info = openDialog("groupInfoDialog")); }, "the information dialog"));
    EXPECT_EQ(memberRows(info), (QStringList{QStringLiteral("Ana Dias (você) [Criador(a)]"), bia.displayName}));
    EXPECT_EQ(info->findChild<QLabel *>(QStringLiteral("membersTitle"))->text(), QStringLiteral("Membros (2 de 50)"));

    // Add Caio.
    QTest::mouseClick(info->findChild<QPushButton *>(QStringLiteral("groupAdd")), Qt::LeftButton);
    QDialog *add = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (add = openDialog("groupAddDialog")); }, "the add dialog"));
    auto *addConfirm = add->findChild<QPushButton *>(QStringLiteral("addConfirm"));
    EXPECT_FALSE(addConfirm->isEnabled());
    tick(add, "addList", caio.displayName);
    EXPECT_EQ(addConfirm->text(), QStringLiteral("Adicionar (1)"));
    QTest::mouseClick(addConfirm, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sc.toast() == QStringLiteral("Membros adicionados."); }, "the added toast"));
    ASSERT_TRUE(waitUntil([&] { return memberRows(info).size() == 3; }, "three members"));

    // What each role offers; promote and demote Bia.
    QMenu *menu = nullptr;
    idle(info);
    EXPECT_EQ(openMemberMenu(info, bia.displayName, &menu),
              (QStringList{QStringLiteral("Tornar administrador(a)"), QStringLiteral("Remover do grupo"),
                           QStringLiteral("Bloquear")}));
    menu->close();
    pick(info, bia.displayName, "member_promote");
    ASSERT_TRUE(waitUntil([&] { return memberRows(info).contains(bia.displayName + QStringLiteral(" [Admin]")); },
                          "Bia as administrator"));
    {
        const QString dir =
            qEnvironmentVariable("MW_BUILD_DIR", QStringLiteral(".")) + QStringLiteral("/screenshots/people");
        QDir().mkpath(dir);
        QTest::qWait(50);
        info->grab().save(dir + QStringLiteral("/group_info.png"));
    }
    idle(info);
    EXPECT_EQ(openMemberMenu(info, bia.displayName, &menu),
              (QStringList{QStringLiteral("Remover de administrador(a)"), QStringLiteral("Remover do grupo"),
                           QStringLiteral("Bloquear")}));
    menu->close();
    pick(info, bia.displayName, "member_demote");
    ASSERT_TRUE(waitUntil([&] { return memberRows(info).contains(bia.displayName); }, "Bia as a plain member"));

    // A refusal stays in the dialog as its sentence: an empty name.
    idle(info);
    QTest::mouseClick(info->findChild<QPushButton *>(QStringLiteral("groupEdit")), Qt::LeftButton);
    QDialog *edit = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (edit = openDialog("groupEditDialog")); }, "the edit dialog"));
    edit->findChild<QLineEdit *>(QStringLiteral("editName"))->clear();
    QTest::mouseClick(edit->findChild<QPushButton *>(QStringLiteral("editSave")), Qt::LeftButton);
    auto *infoError = info->findChild<QLabel *>(QStringLiteral("groupError"));
    ASSERT_TRUE(waitUntil([&] { return infoError->isVisible(); }, "the refusal in the dialog"));
    EXPECT_EQ(infoError->text(), QStringLiteral("O nome do grupo precisa ter de 1 a 60 caracteres."));

    // Remove Caio, after the question.
    pick(info, caio.displayName, "member_remove");
    clickChoice("confirm");
    ASSERT_TRUE(waitUntil([&] { return sc.toast() == caio.displayName + QStringLiteral(" foi removido(a)."); },
                          "the removed toast"));
    EXPECT_EQ(memberRows(info), (QStringList{QStringLiteral("Ana Dias (você) [Criador(a)]"), bia.displayName}));

    // The only administrator cannot leave while Bia stays: the sentence, not the code.
    idle(info);
    QTest::mouseClick(info->findChild<QPushButton *>(QStringLiteral("groupLeave")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !openDialog("groupInfoDialog"); }, "the dialog to close before the question"));
    clickChoice("confirm");
    ASSERT_TRUE(waitUntil(
        [&] {
            return sc.toast()
                   == QStringLiteral("O grupo precisa de pelo menos um administrador. Promova outra pessoa antes.");
        },
        "the last-administrator sentence"));

    // Bia leaves; then Ana leaves the group she is alone in.
    run(bia->leaveGroup(conv));
    run(s->reloadContacts());
    run(ensureMembers(QPointer<HomeState>(s), s->person(), true));
    EXPECT_EQ(s->members.value(conv).size(), 1);
    QTest::mouseClick(details, Qt::LeftButton);
    clickChoice("leave");
    clickChoice("confirm");
    ASSERT_TRUE(waitUntil([&] { return sc.toast() == QStringLiteral("Você saiu do grupo."); }, "the left toast"));
    EXPECT_TRUE(s->groups.isEmpty());
    EXPECT_FALSE(s->members.contains(conv));
}

// Covers both limits of the photo check, the extension and the size, with the edges on each side.
// The files hold no image data, so the accepted cases also show that the content isn't examined at
// this point.
TEST(PeoplePhotos, OnlyImagesUpToEightMegabytes)
{
    QTemporaryDir dir;
    auto file = [&](const QString &name, qint64 size) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        // Growing an empty file gives the exact size without writing megabytes of data.
        f.resize(size);
        return QFileInfo(f.fileName());
    };
    // 8388608 bytes: a file of that size passes, and 8388609 is refused.
    const qint64 limit = 8 * 1024 * 1024;
    EXPECT_EQ(photoRefusal(file(QStringLiteral("a.png"), limit)), std::nullopt) << "exactly 8 MiB is accepted";
    EXPECT_EQ(photoRefusal(file(QStringLiteral("b.PNG"), 10)), std::nullopt) << "upper-case extension";
    EXPECT_EQ(photoRefusal(file(QStringLiteral("c.jpg"), limit + 1)),
              std::optional<QString>(QStringLiteral("A foto passa de 8 MB. Escolha uma menor.")));
    const std::optional<QString> notImage(QStringLiteral("Escolha um arquivo de imagem (PNG, JPG, WEBP...)."));
    // The whole name is "png", so a plain test on how the name ends would wrongly accept it.
    EXPECT_EQ(photoRefusal(file(QStringLiteral("png"), 10)), notImage) << "no full stop";
    EXPECT_EQ(photoRefusal(file(QStringLiteral("d.pdf"), 10)), notImage);
}

TEST(PeopleAgo, ShortLabelsOfTheTimeSince)
{
    const QDateTime now(QDate(2026, 3, 10), QTime(12, 0));
    const struct {
        qint64 secondsAgo;
        const char *label;
    } cases[] = {
        {-300, "ativo agora"},     {0, "ativo agora"},
        {119, "ativo agora"},      {120, "há 2 min"},
        {3599, "há 59 min"},       {3600, "há 1 h"},
        {86399, "há 23 h"},        {86400, "há 1 dia"},
        {2 * 86400, "há 2 dias"},  {7 * 86400 - 1, "há 6 dias"},
        {7 * 86400, "03/03/2026"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(agoText(now.addSecs(-c.secondsAgo), now), QString::fromUtf8(c.label)) << c.secondsAgo;
}

TEST(PeopleOnStack, PasswordChecksWrongCurrentPasswordAndASecondDeviceDisconnected)
{
    GW_NEED_STACK();
    auto other = gwtest::newClient();
    run(other->signIn(g_myEmail, g_myPassword));

    Screen sc;
    sc.clickSection("sectionConfiguracoes");
    auto *devicesButton = sc.home.findChild<QAbstractButton *>(QStringLiteral("devicesButton"));
    ASSERT_TRUE(waitUntil([&] { return devicesButton && devicesButton->isVisible(); }, "the settings page"));
    QTest::mouseClick(devicesButton, Qt::LeftButton);
    QDialog *devices = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (devices = openDialog("devicesDialog")); }, "the devices dialog"));
    auto revokes = [&] {
        QList<QPushButton *> out;
        for (auto *b : devices->findChildren<QPushButton *>(QStringLiteral("deviceRevoke")))
            out << b;
        return out;
    };
    ASSERT_EQ(devices->findChildren<QLabel *>(QStringLiteral("deviceCurrent")).size(), 1);
    EXPECT_EQ(devices->findChild<QLabel *>(QStringLiteral("deviceCurrent"))->text(),
              QStringLiteral("Este dispositivo"));
    const qsizetype before = revokes().size();
    ASSERT_GE(before, 1) << "the second device is listed";
    for (auto *l : devices->findChildren<QLabel *>(QStringLiteral("deviceLine")))
        EXPECT_TRUE(l->text().endsWith(QStringLiteral("ativo agora"))) << l->text().toStdString();
    QTest::mouseClick(revokes().first(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return revokes().size() == before - 1; }, "one device fewer"));
    QTest::mouseClick(devices->findChild<QPushButton *>(QStringLiteral("devicesClose")), Qt::LeftButton);

    QTest::mouseClick(sc.home.findChild<QAbstractButton *>(QStringLiteral("passwordButton")), Qt::LeftButton);
    QDialog *pw = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (pw = openDialog("passwordDialog")); }, "the password dialog"));
    auto *current = pw->findChild<QLineEdit *>(QStringLiteral("currentPassword"));
    auto *next = pw->findChild<QLineEdit *>(QStringLiteral("newPassword"));
    auto *again = pw->findChild<QLineEdit *>(QStringLiteral("repeatPassword"));
    auto *error = pw->findChild<QLabel *>(QStringLiteral("passwordError"));
    auto *save = pw->findChild<QPushButton *>(QStringLiteral("passwordSave"));
    const struct {
        QString current, next, again, error;
    } checks[] = {
        {QString(), QStringLiteral("Nova-senha-1"), QStringLiteral("Nova-senha-1"),
         QStringLiteral("Digite a sua senha atual.")},
        {g_myPassword, QStringLiteral("curta"), QStringLiteral("curta"),
         QStringLiteral("A nova senha precisa ter pelo menos 8 caracteres.")},
        {g_myPassword, QStringLiteral("Nova-senha-1"), QStringLiteral("Nova-senha-2"),
         QStringLiteral("As senhas novas não são iguais.")},
        {g_myPassword, g_myPassword, g_myPassword, QStringLiteral("A nova senha precisa ser diferente da atual.")},
    };
    for (const auto &c : checks) {
        current->setText(c.current);
        next->setText(c.next);
        again->setText(c.again);
        QTest::mouseClick(save, Qt::LeftButton);
        EXPECT_EQ(error->text(), c.error);
    }
    current->setText(QStringLiteral("nao-e-a-senha"));
    next->setText(QStringLiteral("Nova-senha-1"));
    again->setText(QStringLiteral("Nova-senha-1"));
    QTest::keyClick(again, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return error->text() == QStringLiteral("A senha atual está incorreta."); },
                          "the wrong-password sentence"));
    current->setText(g_myPassword);
    QTest::mouseClick(save, Qt::LeftButton);
    ASSERT_TRUE(
        waitUntil([&] { return sc.toast() == QStringLiteral("Senha alterada com sucesso."); }, "the changed toast"));
    g_myPassword = QStringLiteral("Nova-senha-1");
}

TEST(PeopleOnStack, TwoStepSignInOnWithTheAppsCodeAndOffAgain)
{
    GW_NEED_STACK();
    Screen sc;
    HomeState *s = sc.s;
    sc.clickSection("sectionConfiguracoes");
    auto *mfa = sc.home.findChild<SettingsRow *>(QStringLiteral("mfaButton"));
    ASSERT_TRUE(waitUntil([&] { return mfa && mfa->isVisible(); }, "the settings page"));
    EXPECT_EQ(mfa->subtitle(), QStringLiteral("Desativada • proteja sua conta com um app autenticador"));
    EXPECT_EQ(mfa->end(), SettingsRow::End::arrow);
    QTest::mouseClick(mfa, Qt::LeftButton);
    QDialog *d = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (d = openDialog("mfaDialog")); }, "the two-step dialog"));
    const QString secret = d->findChild<QLabel *>(QStringLiteral("mfaSecret"))->text().remove(u' ');
    ASSERT_FALSE(secret.isEmpty());
    auto *qrLabel = d->findChild<QLabel *>(QStringLiteral("mfaQr"));
    const QPixmap qr = qrLabel->pixmap();
    ASSERT_FALSE(qr.isNull());
    const QImage img = qr.toImage();
    EXPECT_EQ(img.pixelColor(0, 0), QColor(Qt::white)) << "a white margin";
    // The whole code is on screen, its four-module margin included, also once the error line shows.
    auto wholeCodeShown = [&] {
        if (qrLabel->size() != qr.size() || qrLabel->visibleRegion() != QRegion(qrLabel->rect()))
            return false;
        // Nothing else of the dialog lies over any part of it.
        const QRect code(qrLabel->mapTo(d, QPoint(0, 0)), qrLabel->size());
        for (QWidget *w : d->findChildren<QWidget *>()) {
            if (w == qrLabel || !w->isVisible() || w->isAncestorOf(qrLabel))
                continue;
            if (QRect(w->mapTo(d, QPoint(0, 0)), w->size()).intersects(code))
                return false;
        }
        return d->rect().contains(code);
    };
    EXPECT_TRUE(wholeCodeShown()) << "the code at first";
    auto *code = d->findChild<QLineEdit *>(QStringLiteral("mfaCode"));
    auto *error = d->findChild<QLabel *>(QStringLiteral("mfaError"));
    QTest::keyClicks(code, QStringLiteral("12a3"));
    EXPECT_EQ(code->text(), QStringLiteral("123")) << "digits only";
    QTest::keyClick(code, Qt::Key_Return);
    EXPECT_EQ(error->text(), QStringLiteral("Digite os 6 números que aparecem no app."));
    QCoreApplication::processEvents(); // the layout takes the new line in
    EXPECT_TRUE(wholeCodeShown()) << "the code with the error line";
    {
        const QString dir =
            qEnvironmentVariable("MW_BUILD_DIR", QStringLiteral(".")) + QStringLiteral("/screenshots/people");
        QDir().mkpath(dir);
        QTest::qWait(50);
        d->grab().save(dir + QStringLiteral("/totp_dialog.png"));
    }
    code->setText(gwtest::totpCode(secret));
    QTest::mouseClick(d->findChild<QPushButton *>(QStringLiteral("mfaConfirm")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil(
        [&] {
            return sc.toast()
                   == QStringLiteral("Verificação em duas etapas ativada. Os outros dispositivos foram desconectados.");
        },
        "the enabled toast"));
    EXPECT_TRUE(s->mfaEnabled);
    EXPECT_TRUE(run(Backend::mfaFactorId()).has_value());
    EXPECT_EQ(mfa->subtitle(), QStringLiteral("Ativada • protegida por app autenticador"));
    EXPECT_EQ(mfa->end(), SettingsRow::End::check) << "the green check mark";

    QTest::mouseClick(mfa, Qt::LeftButton);
    clickChoice("confirm");
    ASSERT_TRUE(waitUntil([&] { return sc.toast() == QStringLiteral("Verificação em duas etapas desativada."); },
                          "the disabled toast"));
    EXPECT_FALSE(s->mfaEnabled);
    EXPECT_FALSE(run(Backend::mfaFactorId()).has_value());
}

} // namespace

// Points the program's files to a temporary place, signs up the shared account if a stack is
// configured, and runs the tests. Without a stack the globals stay empty and the tests that need
// none still run.
int main(int argc, char **argv)
{
    // Declared before the application object, so it is destroyed after it and the directory
    // outlives whatever the program writes there.
    QTemporaryDir home;
    // Both variables must be set before the application and the backend start, or they could read
    // and write the real user's data and settings.
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    QApplication app(argc, argv);
    Theme::apply(false);
    ::testing::InitGoogleTest(&argc, argv);
    if (gwtest::haveStack()) {
        // The backend must be initialised before its client is used for the sign-up, and the user
        // id exists only after that.
        run(Backend::init(gwtest::apiUrl(), gwtest::anonKey()));
        const QString tag = QString::number(QRandomGenerator::global()->bounded(100000000, 999999999));
        g_myUsername = QStringLiteral("ppana") + tag;
        g_myEmail = g_myUsername + QStringLiteral("@example.test");
        g_myPassword = QStringLiteral("Senha-forte-") + tag;
        run(Backend::client().signUp(QStringLiteral("Ana Dias"), g_myEmail, g_myPassword, g_myUsername));
        g_me = Backend::userId().value_or(QString());
    }
    const int rc = RUN_ALL_TESTS();
    // Skipped when no stack was configured, since init did not run. It comes before the return so
    // that the backend is shut down while the application object still exists.
    if (Backend::initialized())
        Backend::shutdown();
    return rc;
}
