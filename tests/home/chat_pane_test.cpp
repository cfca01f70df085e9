// The chat pane without a backend: what the timeline shows for a list of
// messages, which entries the message menu offers and when, the composer's
// limit, drafts, the emoji table and panel.

#include "chat_test_support.h"

#include "home/emoji_data.h"
#include "home/emoji_panel.h"
#include "shell/app_prefs.h"
#include "ui/theme.h"

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QTemporaryDir>
#include <QToolButton>
#include <QToolTip>

using namespace mw;
using namespace chattest;

namespace {

// Puts message lists straight into a chat pane's public maps, opens a conversation and checks the
// resulting rows, menu entries, banners, composer text and toasts. The fixture gives each of its
// tests a new host and pane; state such as hasMore, historyLoaded or blockedIds is set before the
// conversation is opened, because opening it builds the view. From there tests act through
// synthetic mouse and key events or the pane's own methods. The emoji table and time label tests
// need no pane. Messages come from one helper, whose "me" sender matches the user id the pane is
// built with.
Message msg(const QString &text, bool mine, const QDateTime &at, const QString &id = QString())
{
    // Without an explicit id the text makes it, "minha" giving "m-minha", which tests use to find
    // the row again. Two messages with the same text in one list therefore need ids of their own.
    Message m(text, fmtClock(at), mine, id.isEmpty() ? QStringLiteral("m-") + text : id, at);
    m.senderId = mine ? QStringLiteral("me") : QStringLiteral("bia");
    return m;
}

struct Pane : ::testing::Test {
    Host host;
    ChatPane pane{QStringLiteral("me"), &host};
    ChatTarget bia{QStringLiteral("bia"), QString(), QStringLiteral("bia"), QStringLiteral("Bia Souza"), false};
    void SetUp() override
    {
        pane.resize(900, 700);
        pane.show();
        // Rows are clicked and measured by their place on screen, so the window has to be up
        // before a test body starts.
        QTest::qWaitForWindowExposed(&pane);
    }
    // Stores the list before opening, so that open() finds the messages already there. A second
    // call with the same key replaces the earlier list. The events are processed so that pending
    // layout work is done before a test reads rows or positions.
    void show(QList<Message> list, const ChatTarget &t)
    {
        pane.messages.insert(t.key, std::move(list));
        pane.open(t);
        QCoreApplication::processEvents();
    }
};

} // namespace

TEST(EmojiTable, SevenCategoriesWithTheirCounts)
{
    const auto &cats = emojiCategories();
    ASSERT_EQ(cats.size(), 7);
    const QList<std::pair<const char *, int>> expected{{"Carinhas", 103}, {"Gestos", 46}, {"Símbolos", 55},
                                                       {"Natureza", 61},  {"Comida", 48}, {"Jogos e festa", 47},
                                                       {"Objetos", 39}};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(cats[i].label, QString::fromUtf8(expected[i].first));
        EXPECT_EQ(cats[i].emojis.size(), expected[i].second) << expected[i].first;
    }
    EXPECT_EQ(cats[2].icon, QString::fromUtf8("❤️"));
    EXPECT_TRUE(cats[0].emojis.contains(QString::fromUtf8("☺️"))) << "variation selectors are kept";
}

TEST(TimeLabels, DaysAndClock)
{
    // A fixed "now" shows that labels follow calendar days and not elapsed hours: 23:59 on the 6th
    // is only about ten hours earlier but already "Ontem", and noon on the 5th is 46 hours
    // earlier, under two full days, yet gets its date.
    const QDateTime now(QDate(2025, 3, 7), QTime(10, 0));
    EXPECT_EQ(dayLabel(QDateTime(QDate(2025, 3, 7), QTime(0, 1)), now), QStringLiteral("Hoje"));
    EXPECT_EQ(dayLabel(QDateTime(QDate(2025, 3, 6), QTime(23, 59)), now), QStringLiteral("Ontem"));
    EXPECT_EQ(dayLabel(QDateTime(QDate(2025, 3, 5), QTime(12, 0)), now), QStringLiteral("05/03/2025"));
    const QString clock = fmtClock(QDateTime(QDate(2025, 3, 7), QTime(14, 5)));
    // Accepts the 24-hour and the 12-hour form, so the result does not hang on the clock format in
    // use.
    EXPECT_TRUE(clock == QStringLiteral("14:05") || clock == QStringLiteral("2:05 PM")) << clock.toStdString();
}

TEST_F(Pane, DayChipsSystemChipsAndTheOlderButton)
{
    const QDateTime now = QDateTime::currentDateTime();
    Message sys = msg(QStringLiteral("Ana criou o grupo"), false, now.addDays(-3));
    sys.system = true;
    // Set before show(), since this flag brings the older-messages button in the first row.
    pane.hasMore.insert(bia.key, true);
    show({sys, msg(QStringLiteral("antes"), false, now.addDays(-1)), msg(QStringLiteral("oi"), true, now)}, bia);
    const QStringList r = rows(pane);
    // One button, three day chips and three messages, each message being on a day of its own.
    ASSERT_EQ(r.size(), 7) << r.join(u'\n').toStdString();
    EXPECT_EQ(r[0], QStringLiteral("Carregar mensagens anteriores"));
    EXPECT_EQ(r[1], dayLabel(now.addDays(-3)));
    EXPECT_EQ(r[2], QStringLiteral("Ana criou o grupo"));
    EXPECT_EQ(r[3], QStringLiteral("Ontem"));
    EXPECT_TRUE(r[4].startsWith(QStringLiteral("antes | "))) << "no sender line in a one-to-one chat";
    EXPECT_EQ(r[5], QStringLiteral("Hoje"));
    EXPECT_EQ(r[6], QStringLiteral("oi | ") + fmtClock(now) + QStringLiteral(" (enviada)"));
}

TEST_F(Pane, BlockedSenderInAGroupUntilShown)
{
    ChatTarget group{QStringLiteral("g1"), QStringLiteral("c1"), QString(), QStringLiteral("Amigos"), true};
    pane.historyLoaded.insert(group.key); // nothing to fetch
    pane.blockedIds.insert(QStringLiteral("bia"));
    const QDateTime now = QDateTime::currentDateTime();
    show({msg(QStringLiteral("de bia"), false, now), msg(QStringLiteral("minha"), true, now)}, group);
    QStringList r = rows(pane);
    // One day chip and two messages, so the blocked one is row 1.
    ASSERT_EQ(r.size(), 3);
    EXPECT_EQ(r[1], QStringLiteral("Mensagem de uma pessoa bloqueada | Mostrar"));
    EXPECT_TRUE(r[2].startsWith(QStringLiteral("minha | "))) << "own messages have no sender line";
    // Clicks the "Mostrar" area of that row. The rows have to be read again afterwards, because
    // the earlier list is only a copy of what was shown.
    clickAt(pane, onScreen(pane, QStringLiteral("m-de bia"), &TimelineView::revealRect));
    r = rows(pane);
    EXPECT_TRUE(r[1].startsWith(QStringLiteral("Bia | de bia | "))) << r[1].toStdString();

    // In a one-to-one chat the same sender shows normally.
    show({msg(QStringLiteral("direta"), false, now)}, bia);
    // Row 0 is the day chip.
    EXPECT_TRUE(rows(pane)[1].startsWith(QStringLiteral("direta | ")));
}

TEST_F(Pane, ASenderNameThatArrivesLaterGetsItsWholeWidth)
{
    ChatTarget group{QStringLiteral("g2"), QStringLiteral("c2"), QString(), QStringLiteral("Coral"), true};
    pane.historyLoaded.insert(group.key);
    host.member = QStringLiteral("Alguém"); // the member list is not loaded yet
    show({msg(QStringLiteral("oi"), false, QDateTime::currentDateTime())}, group);
    const int before = onScreen(pane, QStringLiteral("m-oi"), &TimelineView::bubbleRect).width();
    host.member = QStringLiteral("Bartolomeu");
    pane.timeline()->viewport()->update();
    QCoreApplication::processEvents();
    const int after = onScreen(pane, QStringLiteral("m-oi"), &TimelineView::bubbleRect).width();
    EXPECT_GT(after, before) << "the bubble widens for the longer name";
    EXPECT_TRUE(rows(pane)[1].startsWith(QStringLiteral("Bartolomeu | oi | ")));
    // A short name is drawn whole, not cut to "A…" (look at the screenshot).
    host.member = QStringLiteral("Ana");
    pane.timeline()->viewport()->update();
    QCoreApplication::processEvents();
    const QString dir = qEnvironmentVariable("MW_BUILD_DIR", QStringLiteral(".")) + QStringLiteral("/screenshots/chat");
    QDir().mkpath(dir);
    pane.grab().save(dir + QStringLiteral("/group_sender.png"));
}

TEST_F(Pane, MenuEntriesFollowStateAndTimeWindows)
{
    const QDateTime now = QDateTime::currentDateTime();
    Message edge = msg(QStringLiteral("quinze"), true, now.addSecs(-900 + 5));
    Message late = msg(QStringLiteral("tarde"), true, now.addSecs(-901));
    Message pending = msg(QStringLiteral("indo"), true, now);
    pending.pending = true;
    Message failed = msg(QStringLiteral("falhou"), true, now);
    failed.failed = true;
    Message gone = msg(QStringLiteral("x"), true, now, QStringLiteral("m-gone"));
    gone.deleted = true;
    gone.text.clear();
    Message file = msg(QStringLiteral("legenda"), true, now);
    file.attachment = Attachment{};
    file.attachment->name = QStringLiteral("a.pdf");
    const Message theirs = msg(QStringLiteral("dela"), false, now);
    show({edge, late, pending, failed, gone, file, theirs}, bia);

    const QStringList all{QStringLiteral("Responder"), QStringLiteral("Copiar"), QStringLiteral("Encaminhar"),
                          QStringLiteral("Editar"), QStringLiteral("Apagar")};
    QMenu *m = openMenu(pane, edge.id);
    EXPECT_EQ(entries(m), all);
    m->close();
    m = openMenu(pane, late.id);
    EXPECT_FALSE(entries(m).contains(QStringLiteral("Editar"))) << "one second past 15 minutes";
    m->close();
    m = openMenu(pane, pending.id);
    EXPECT_EQ(entries(m), QStringList{QStringLiteral("Copiar")}) << "no delete while the send is in flight";
    m->close();
    m = openMenu(pane, failed.id);
    EXPECT_EQ(entries(m), (QStringList{QStringLiteral("Copiar"), QStringLiteral("Apagar")}));
    m->close();
    // Pointing at the failed mark says what tapping it does.
    const QRect icon = onScreen(pane, failed.id, &TimelineView::statusIconRect);
    QHelpEvent tip(QEvent::ToolTip, icon.center(), pane.timeline()->viewport()->mapToGlobal(icon.center()));
    QApplication::sendEvent(pane.timeline()->viewport(), &tip);
    EXPECT_EQ(QToolTip::text(), QStringLiteral("Não enviada. Toque para tentar de novo"));
    QToolTip::hideText();
    m = openMenu(pane, gone.id);
    EXPECT_EQ(entries(m), QStringList{QStringLiteral("Apagar")});
    m->close();
    m = openMenu(pane, file.id);
    EXPECT_EQ(entries(m),
              (QStringList{QStringLiteral("Responder"), QStringLiteral("Copiar"), QStringLiteral("Apagar")}));
    m->close();
    m = openMenu(pane, theirs.id);
    EXPECT_EQ(entries(m),
              (QStringList{QStringLiteral("Responder"), QStringLiteral("Copiar"), QStringLiteral("Encaminhar"),
                           QStringLiteral("Denunciar"), QStringLiteral("Apagar")}));
    choose(m, QStringLiteral("Copiar"));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("dela"));
    EXPECT_EQ(host.toasts.value(0), QStringLiteral("Mensagem copiada."));
}

TEST_F(Pane, ReplyBannerCutsAndEditBannerStaysInItsConversation)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QString longText(200, u'a');
    show({msg(longText, false, now, QStringLiteral("long")), msg(QStringLiteral("minha"), true, now)}, bia);
    choose(openMenu(pane, QStringLiteral("long")), QStringLiteral("Responder"));
    // The same two labels serve the reply and the edit banner, so these pointers stay good for the
    // rest of the test.
    auto *title = pane.findChild<QLabel *>(QStringLiteral("bannerTitle"));
    auto *text = pane.findChild<QLabel *>(QStringLiteral("bannerText"));
    EXPECT_TRUE(title->isVisible());
    EXPECT_EQ(title->text(), QStringLiteral("Respondendo a Bia Souza"));
    // 200 characters are cut to the first 120 plus three dots, 123 in all.
    EXPECT_EQ(text->text(), QString(120, u'a') + QStringLiteral("..."));

    // Starting an edit while a reply is open replaces the reply banner and fills the composer with
    // the message's text.
    choose(openMenu(pane, QStringLiteral("m-minha")), QStringLiteral("Editar"));
    EXPECT_EQ(title->text(), QStringLiteral("Editando mensagem"));
    EXPECT_EQ(pane.composer()->toPlainText(), QStringLiteral("minha"));

    // Another conversation shows no banner and keeps its own draft.
    ChatTarget caio{QStringLiteral("caio"), QString(), QStringLiteral("caio"), QStringLiteral("Caio"), false};
    pane.open(caio);
    EXPECT_FALSE(pane.findChild<QWidget *>(QStringLiteral("composerBanner"))->isVisible());
    EXPECT_TRUE(pane.composer()->toPlainText().isEmpty());
    QTest::keyClicks(pane.composer(), QStringLiteral("rascunho"));
    // Going back must restore both halves of the edit, banner and text. If only the text came
    // back, the user would be editing with nothing on screen to say so.
    pane.open(bia);
    EXPECT_TRUE(pane.findChild<QWidget *>(QStringLiteral("composerBanner"))->isVisible());
    EXPECT_EQ(title->text(), QStringLiteral("Editando mensagem"));
    EXPECT_EQ(pane.composer()->toPlainText(), QStringLiteral("minha"));
    pane.open(caio);
    EXPECT_EQ(pane.composer()->toPlainText(), QStringLiteral("rascunho"));
}

TEST_F(Pane, LimitOf4000CharactersAndBlankText)
{
    show({}, bia);
    // One character over the limit: the message is refused with a toast, nothing joins the list,
    // and the text stays so that it can be shortened.
    pane.composer()->setPlainText(QString(4001, u'x'));
    pane.send();
    EXPECT_EQ(host.toasts.value(0), QStringLiteral("A mensagem pode ter no máximo 4000 caracteres."));
    EXPECT_EQ(pane.composer()->toPlainText().size(), 4001) << "the composer keeps its text";
    EXPECT_TRUE(pane.messages.value(bia.key).isEmpty());
    // Only spaces and a line break, which count as nothing to send.
    pane.composer()->setPlainText(QStringLiteral("   \n  "));
    pane.send();
    EXPECT_TRUE(pane.messages.value(bia.key).isEmpty());
}

TEST_F(Pane, EmojiPanelInsertsAtTheCaretAndStaysOpen)
{
    show({}, bia);
    QTest::mouseClick(pane.findChild<QToolButton *>(QStringLiteral("emojiButton")), Qt::LeftButton);
    auto *panel = pane.findChild<EmojiPanel *>(QStringLiteral("emojiPanel"));
    ASSERT_TRUE(panel->isVisible());
    EXPECT_EQ(panel->height(), 270);
    pane.composer()->setPlainText(QStringLiteral("ab"));
    QTextCursor c = pane.composer()->textCursor();
    // Puts the caret between "a" and "b", so that an insert at either end would show in the
    // result.
    c.setPosition(1);
    pane.composer()->setTextCursor(c);
    // Tab 4, counted from zero, is "Comida", whose first cell is the apple.
    QTest::mouseClick(panel->findChild<QToolButton *>(QStringLiteral("emojiTab4")), Qt::LeftButton);
    EXPECT_EQ(pane.emojiCategory, 4);
    // The grid has to show the new category before its first cell is measured and clicked.
    QCoreApplication::processEvents();
    QTest::mouseClick(panel->grid(), Qt::LeftButton, {}, panel->grid()->cellRect(0).center());
    EXPECT_EQ(pane.composer()->toPlainText(), QString::fromUtf8("a🍎b"));
    // The apple takes two UTF-16 units in a QString, so the caret goes from 1 to 3, not 2.
    EXPECT_EQ(pane.composer()->textCursor().position(), 1 + QString::fromUtf8("🍎").size());
    EXPECT_TRUE(panel->isVisible());
}

struct Typing : TypingSink {
    QStringList sent;
    void sendTyping(const QString &conversationId, bool typing) override
    {
        sent << conversationId + (typing ? QStringLiteral(":on") : QStringLiteral(":off"));
    }
};

TEST_F(Pane, TypingNoticesAtMostEveryThreeSecondsAndNoneForGroups)
{
    Typing sink;
    pane.setTypingSink(&sink);
    // A copy of the target with a conversation id, which typing notices are addressed to; the
    // fixture's own target stays unchanged.
    ChatTarget withConv = bia;
    withConv.conversationId = QStringLiteral("c-bia");
    pane.historyLoaded.insert(withConv.key);
    show({}, withConv);
    // Drops whatever opening the conversation may have sent, so the next check counts only the
    // keys.
    sink.sent.clear();
    QTest::keyClicks(pane.composer(), QStringLiteral("oi tudo"));
    EXPECT_EQ(sink.sent, QStringList{QStringLiteral("c-bia:on")}) << "one notice for a burst";
    // Moves the last notice four seconds into the past in place of waiting out the three-second
    // gap.
    pane.lastTypingSent = QDateTime::currentDateTime().addSecs(-4);
    QTest::keyClicks(pane.composer(), QStringLiteral("b"));
    EXPECT_EQ(sink.sent.size(), 2) << "again after three seconds";
    // Emptying the composer sends "off" and also ends the gap, which is why the "x" typed right
    // after it signals at once.
    pane.composer()->clear();
    EXPECT_EQ(sink.sent.last(), QStringLiteral("c-bia:off"));
    QTest::keyClicks(pane.composer(), QStringLiteral("x"));
    EXPECT_EQ(sink.sent.last(), QStringLiteral("c-bia:on")) << "a blank composer lets the next key signal at once";

    ChatTarget group{QStringLiteral("g"), QStringLiteral("c-g"), QString(), QStringLiteral("Amigos"), true};
    pane.historyLoaded.insert(group.key);
    show({}, group);
    // The list is emptied after the switch, so a notice about the conversation just left cannot
    // fail the group check.
    sink.sent.clear();
    QTest::keyClicks(pane.composer(), QStringLiteral("oi"));
    EXPECT_TRUE(sink.sent.isEmpty());
    ChatTarget stranger{QStringLiteral("z"), QString(), QStringLiteral("z"), QStringLiteral("Zé"), false};
    show({}, stranger);
    QTest::keyClicks(pane.composer(), QStringLiteral("oi"));
    EXPECT_TRUE(sink.sent.isEmpty()) << "nothing for a person never written to";
    // The sink is a local and dies before the fixture's pane, so the pane must let go of its
    // address first.
    pane.setTypingSink(nullptr);
}

TEST_F(Pane, SelectTextOfABubbleAndCopyIt)
{
    const QDateTime now = QDateTime::currentDateTime();
    show({msg(QStringLiteral("copie esta frase"), false, now, QStringLiteral("s"))}, bia);
    TimelineView *tv = pane.timeline();
    const QRect bubble = onScreen(pane, QStringLiteral("s"), &TimelineView::bubbleRect);
    ASSERT_FALSE(bubble.isEmpty());
    QTest::mouseDClick(tv->viewport(), Qt::LeftButton, {}, bubble.center());
    tv->setFocus();
    QTest::keySequence(tv, QKeySequence::Copy);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("copie esta frase"));

    // A drag from the start of the text selects its first part only.
    const QPoint from(bubble.left() + 12, bubble.top() + 16);
    QTest::mousePress(tv->viewport(), Qt::LeftButton, {}, from);
    QMouseEvent move(
        QEvent::MouseMove,
        QPointF(from + QPoint(QFontMetrics(Theme::font(14)).horizontalAdvance(QStringLiteral("copie")), 0)),
        tv->viewport()->mapToGlobal(QPointF(from)), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tv->viewport(), &move);
    QTest::mouseRelease(tv->viewport(), Qt::LeftButton, {}, from + QPoint(40, 0));
    const QString part = tv->selectedText();
    EXPECT_TRUE(QStringLiteral("copie esta frase").startsWith(part) && !part.isEmpty() && part.size() < 16)
        << part.toStdString();
}

namespace {

QWidget *shown(const char *name)
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(name) && w->isVisible())
            return w;
    return nullptr;
}

// The system's chooser as a person uses it: its filter, then the names typed in.
void chooseInDialog(const QString &folder, const QStringList &names, const QString &filterStart)
{
    QFileDialog *dialog = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *d = qobject_cast<QFileDialog *>(w); d && d->isVisible())
                    dialog = d;
            return dialog != nullptr;
        },
        "the file chooser"));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles) << "several files at once";
    ASSERT_FALSE(dialog->nameFilters().isEmpty());
    EXPECT_TRUE(dialog->nameFilters().first().startsWith(filterStart)) << dialog->nameFilters().first().toStdString();
    dialog->setDirectory(folder);
    QStringList quoted;
    for (const QString &n : names)
        quoted << u'"' + n + u'"';
    auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(edit);
    edit->setText(quoted.join(u' '));
    QTest::keyClick(edit, Qt::Key_Return);
}

// Delivered as the window system does: to the widget under the point that takes drops.
bool dropAt(QWidget *top, QWidget *under, const QStringList &paths)
{
    QMimeData data;
    QList<QUrl> urls;
    for (const QString &p : paths)
        urls << QUrl::fromLocalFile(p);
    data.setUrls(urls);
    const QPoint inTop = under->mapTo(top, under->rect().center());
    QWidget *target = top->childAt(inTop);
    while (target && !target->acceptDrops())
        target = target->parentWidget();
    if (!target && top->acceptDrops())
        target = top;
    if (!target)
        return false;
    const QPointF at = target->mapFrom(top, inTop);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

void writeSparse(const QString &path, qint64 size)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
    ASSERT_TRUE(f.resize(size));
}

} // namespace

// The menu, the photo button, a drop on the timeline or the composer, and a pasted
// picture: each goes through the same checks to the same preview.
TEST_F(Pane, EveryWayInReachesTheChecksAndThePreview)
{
    show({}, bia);
    QTemporaryDir dir;
    QImage img(320, 200, QImage::Format_RGB32);
    img.fill(QColor(30, 160, 90));
    ASSERT_TRUE(img.save(dir.filePath(QStringLiteral("foto.png"))));
    writeSparse(dir.filePath(QStringLiteral("grande.mp4")), 16 * 1024 * 1024);
    writeSparse(dir.filePath(QStringLiteral("grande.png")), 16 * 1024 * 1024);
    writeSparse(dir.filePath(QStringLiteral("virus.exe")), 10);
    const QString tooBig = QStringLiteral("\" passa do limite de 15 MB.");
    const QString unsafe = QStringLiteral("\" não pode ser enviado por segurança (programas e scripts).");

    struct Way {
        const char *what;
        std::function<void()> act;
        QString refusal;
    };
    auto *attach = pane.findChild<QToolButton *>(QStringLiteral("attachButton"));
    auto *photo = pane.findChild<QToolButton *>(QStringLiteral("photoButton"));
    ASSERT_TRUE(attach && photo);
    EXPECT_EQ(attach->accessibleName(), QStringLiteral("Anexar"));
    EXPECT_EQ(photo->toolTip(), QStringLiteral("Enviar foto"));
    EXPECT_EQ(photo->accessibleName(), QStringLiteral("Enviar foto"));
    const QList<Way> ways{
        {"the attach menu",
         [&] {
             // The menu runs its own loop: its entry is clicked from inside it.
             QStringList seen;
             QTimer::singleShot(0, [&] {
                 waitUntil([&] { return shown("attachMenu"); }, "the attach menu");
                 auto *menu = qobject_cast<QMenu *>(shown("attachMenu"));
                 ASSERT_TRUE(menu);
                 seen = entries(menu);
                 for (QAction *a : menu->actions())
                     if (a->text() == QStringLiteral("Fotos e vídeos"))
                         QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
             });
             QTest::mouseClick(attach, Qt::LeftButton);
             EXPECT_EQ(seen, (QStringList{QStringLiteral("Documento"), QStringLiteral("Fotos e vídeos"),
                                          QStringLiteral("Áudio")}));
             chooseInDialog(dir.path(), {QStringLiteral("grande.mp4"), QStringLiteral("foto.png")},
                            QStringLiteral("Fotos e vídeos"));
         },
         u'"' + QStringLiteral("grande.mp4") + tooBig},
        {"the photo button",
         [&] {
             QTest::mouseClick(photo, Qt::LeftButton);
             chooseInDialog(dir.path(), {QStringLiteral("grande.png"), QStringLiteral("foto.png")},
                            QStringLiteral("Imagens"));
         },
         u'"' + QStringLiteral("grande.png") + tooBig},
        {"a drop on the timeline",
         [&] {
             EXPECT_TRUE(dropAt(&pane, pane.timeline()->viewport(),
                                {dir.filePath(QStringLiteral("virus.exe")), dir.filePath(QStringLiteral("foto.png"))}));
         },
         u'"' + QStringLiteral("virus.exe") + unsafe},
        {"a drop on the composer",
         [&] {
             EXPECT_TRUE(
                 dropAt(&pane, pane.composer(),
                        {dir.filePath(QStringLiteral("grande.png")), dir.filePath(QStringLiteral("foto.png"))}));
             EXPECT_TRUE(pane.composer()->toPlainText().isEmpty()) << "not pasted in as addresses";
         },
         u'"' + QStringLiteral("grande.png") + tooBig},
        {"a pasted picture",
         [&] {
             QGuiApplication::clipboard()->setImage(img);
             pane.composer()->setFocus();
             QTest::keyClick(pane.composer(), Qt::Key_V, Qt::ControlModifier);
         },
         QString()},
    };
    for (const Way &way : ways) {
        SCOPED_TRACE(way.what);
        host.toasts.clear();
        way.act();
        QWidget *dialog = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (dialog = shown("attachPreview")); }, "the preview"));
        EXPECT_EQ(host.toasts, way.refusal.isEmpty() ? QStringList() : QStringList(way.refusal));
        EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("attachTitle"))->text(),
                  QStringLiteral("Enviar para Bia Souza"))
            << "only the kept file";
        EXPECT_TRUE(dialog->findChild<QLabel *>(QStringLiteral("attachImage"))) << "the picture itself";
        auto *caption = dialog->findChild<QLineEdit *>(QStringLiteral("attachCaption"));
        EXPECT_EQ(dialog->focusWidget(), caption) << "the caption takes the keys at once";
        // Escape closes it, and nothing is sent.
        QTest::keyClick(caption, Qt::Key_Escape);
        ASSERT_TRUE(waitUntil([&] { return !shown("attachPreview"); }, "the preview to close"));
        QCoreApplication::processEvents();
        EXPECT_TRUE(pane.messages.value(bia.key).isEmpty());
    }
}

// A realistic conversation in both themes, for a person to look at.
TEST_F(Pane, Screenshots)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime yesterday = now.addDays(-1);
    Message sys = msg(QStringLiteral("Bia Souza agora é seu contato"), false, now.addDays(-3));
    sys.system = true;
    Message q1 = msg(QString::fromUtf8("Bom dia! Você viu o resultado da reunião de ontem? 😀"), false,
                     yesterday.addSecs(-3600), QStringLiteral("q1"));
    Message a1 = msg(QString::fromUtf8("Vi sim, ficou ótimo 👍 Vamos marcar a próxima para sexta?"), true,
                     yesterday.addSecs(-3500));
    a1.replyToId = q1.id;
    a1.replySenderId = QStringLiteral("bia");
    a1.replySnippet = q1.text;
    Message fwd = msg(QStringLiteral("Lista de compras: pão, café, queijo"), false, yesterday);
    fwd.forwarded = true;
    Message gone = msg(QString(), false, now.addSecs(-7200), QStringLiteral("gone"));
    gone.deleted = true;
    Message edited = msg(QString::fromUtf8("Chego às 19h, pode ser? 🎉🍕"), true, now.addSecs(-3000));
    edited.editedAt = now.addSecs(-2900);
    Message quoteGone = msg(QStringLiteral("Respondendo a algo que sumiu"), true, now.addSecs(-2000));
    quoteGone.replyToId = QStringLiteral("gone");
    quoteGone.replySenderId = QStringLiteral("bia");
    Message failed = msg(QStringLiteral("Esta não foi enviada"), true, now.addSecs(-60));
    failed.failed = true;
    Message pending = msg(QString::fromUtf8("Enviando agora… ❤️"), true, now);
    pending.pending = true;
    pane.hasMore.insert(bia.key, true);
    show({sys, q1, a1, fwd, gone, edited, quoteGone, failed, pending}, bia);
    const QString dir = qEnvironmentVariable("MW_BUILD_DIR", QStringLiteral(".")) + QStringLiteral("/screenshots/chat");
    QDir().mkpath(dir);
    pane.resize(900, 760);
    for (bool dark : {false, true}) {
        Theme::setDark(dark, false);
        QCoreApplication::processEvents();
        pane.timeline()->scrollToBottom();
        QCoreApplication::processEvents();
        const QImage shot = pane.grab().toImage();
        ASSERT_TRUE(shot.save(dir + (dark ? QStringLiteral("/chat-dark.png") : QStringLiteral("/chat-light.png"))));
    }
    Theme::setDark(false, false);
    // The reply banner and the emoji panel above the composer.
    pane.startReply(q1);
    pane.emojiPanel();
    QCoreApplication::processEvents();
    EXPECT_TRUE(pane.grab().save(dir + QStringLiteral("/chat-reply-emoji.png")));
}

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8());
    QApplication app(argc, argv);
    Theme::apply(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
