// The chat pane against the local stack. The signed-in person uses the
// program's own gateway; the other person is a second gateway client. Each
// test asserts what the person sees in the timeline, the banner and toasts.
// Skips when no stack is configured (MW_API_URL).

#include "chat_test_support.h"

#include "../backend_it/it_support.h"

#include "backend/backend.h"
#include "backend/storage_files.h"
#include "home/home.h"
#include "home/home_state.h"
#include "ui/theme.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QScrollBar>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>

#include <libpq-fe.h>

using namespace mw;
using namespace chattest;
using gwtest::run;

namespace {

struct Me {
    QString id, username, name;
};
Me g_me;

// What a bubble's row reads for this text, or empty when it is not shown.
QString bubbleOf(const ChatPane &pane, const QString &text)
{
    for (const QString &b : bubbles(pane))
        if (b.startsWith(text + QStringLiteral(" | "))
            || b.contains(QStringLiteral(" | ") + text + QStringLiteral(" | ")))
            return b;
    return {};
}

int count(const QList<ChatMessage> &rows, const QString &body)
{
    int n = 0;
    // The comparison adds 0 or 1 and wants the whole body to be equal. Tests compare the result
    // with 1 to catch both a lost message and one delivered twice.
    for (const ChatMessage &m : rows)
        n += m.body == body;
    return n;
}

// The rectangle is read only after the scroll to the top and a round of events, so the position
// that comes back is the one a click will meet.
QRect onScreenOlder(ChatPane &pane)
{
    pane.timeline()->scrollToTop();
    QCoreApplication::processEvents();
    return pane.timeline()->olderButtonRect();
}

struct Chat : ::testing::Test {
    gwtest::Person bia;
    QString conversation;
    Host host;
    std::unique_ptr<ChatPane> pane;

    void SetUp() override
    {
        GW_NEED_STACK();
        bia = gwtest::makePerson(QStringLiteral("bia"));
        EXPECT_EQ(run(Backend::client().sendRequest(bia.username)), QStringLiteral("sent"));
        // acceptRequest takes the id of the contact row, not of the person, so Bia looks through
        // her own list for the row whose user is the signed-in person.
        for (const auto &c : run(bia->myContacts()))
            if (c.userId == g_me.id)
                run(bia->acceptRequest(c.contactId));
        conversation = run(bia->openDirect(g_me.id));
        pane = newPane();
    }
    // Fixtures built on this one do their own cleanup first (starting the service again, killing
    // child programs) and then call this, so the pane goes last.
    void TearDown() override { pane.reset(); }

    ChatTarget target() const { return ChatTarget{bia.id, conversation, bia.id, bia.displayName, false}; }
    std::unique_ptr<ChatPane> newPane()
    {
        auto p = std::make_unique<ChatPane>(g_me.id, &host);
        p->resize(900, 700);
        p->show();
        QTest::qWaitForWindowExposed(p.get());
        return p;
    }
    void openChat(ChatPane &p)
    {
        p.open(target());
        waitUntil([&] { return p.historyLoaded.contains(bia.id) && p.messages.contains(bia.id); }, "the first page");
    }
    bool waitBubble(const QString &text, const QString &ending, const char *what)
    {
        return waitUntil([&] { return bubbleOf(*pane, text).endsWith(ending); }, what);
    }
    QList<ChatMessage> seenByBia() { return run(bia->loadMessages(conversation)); }
};

// Searches the top-level windows by object name. The visibility check passes over a dialog that
// has closed but is not destroyed yet. Returns null when there is none, so it also serves as the
// condition of a wait; with several matches the last one listed wins.
QWidget *shownDialog(const char *name)
{
    QWidget *dialog = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(name) && w->isVisible())
            dialog = w;
    return dialog;
}

// Writes at most four bytes of x and lets resize fill the rest with zeros, so the content is no
// real picture or document whatever the name says. An ASSERT that fails here leaves only this
// helper; the calling test goes on.
void writeBytes(const QString &path, qint64 size)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(std::min<qint64>(size, 4), 'x'));
    ASSERT_TRUE(f.resize(size)); // sparse: big sizes cost nothing
}

// Lies between the two ways an attachment is drawn, so tests use it from both sides: taller means
// the picture is shown, shorter means the chip.
constexpr int kPictureMinH = 60; // a chip is 48 pixels high

// Saves under the build folder, or the current folder when MW_BUILD_DIR is not set, and replaces
// the picture of the run before.
void shoot(QWidget &w, const QString &file)
{
    const QString dir = qEnvironmentVariable("MW_BUILD_DIR", QStringLiteral(".")) + QStringLiteral("/screenshots/chat");
    QDir().mkpath(dir);
    EXPECT_TRUE(w.grab().save(dir + u'/' + file));
}

TEST_F(Chat, PickedFilesAreCheckedBeforeAnyUpload)
{
    openChat(*pane);
    QTemporaryDir dir;
    writeBytes(dir.filePath(QStringLiteral("filme.mp4")), 16 * 1024 * 1024);
    writeBytes(dir.filePath(QStringLiteral("Setup.EXE")), 2);
    writeBytes(dir.filePath(QStringLiteral("setup.exe. ")), 2); // the file system would keep it as setup.exe
    writeBytes(dir.filePath(QStringLiteral("instalar.sh")), 2);
    writeBytes(dir.filePath(QStringLiteral("limite.dat")), 15728640);
    writeBytes(dir.filePath(QStringLiteral("LEIAME")), 10);
    pane->offerFiles({dir.filePath(QStringLiteral("filme.mp4")), dir.filePath(QStringLiteral("Setup.EXE")),
                      dir.filePath(QStringLiteral("setup.exe. ")), dir.filePath(QStringLiteral("instalar.sh"))});
    EXPECT_EQ(
        host.toasts,
        (QStringList{QStringLiteral("\"filme.mp4\" passa do limite de 15 MB."),
                     QStringLiteral("\"Setup.EXE\" não pode ser enviado por segurança (programas e scripts)."),
                     QStringLiteral("\"setup.exe. \" não pode ser enviado por segurança (programas e scripts)."),
                     QStringLiteral("\"instalar.sh\" não pode ser enviado por segurança (programas e scripts).")}));
    QCoreApplication::processEvents();
    EXPECT_FALSE(shownDialog("attachPreview")) << "nothing left to preview";
    EXPECT_TRUE(pane->messages.value(bia.id).isEmpty());

    // Exactly the limit, and a name without a dot, go on to the preview.
    host.toasts.clear();
    pane->offerFiles({dir.filePath(QStringLiteral("limite.dat")), dir.filePath(QStringLiteral("LEIAME"))});
    QWidget *dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = shownDialog("attachPreview")); }, "the preview"));
    EXPECT_TRUE(host.toasts.isEmpty());
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("attachTitle"))->text(),
              QStringLiteral("Enviar 2 arquivos para ") + bia.displayName);
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("attachCancel")), Qt::LeftButton);
    waitUntil([&] { return !shownDialog("attachPreview"); }, "the preview to close");
    QCoreApplication::processEvents();
    EXPECT_TRUE(pane->messages.value(bia.id).isEmpty()) << "cancelled: nothing sent";
}

TEST_F(Chat, ImageWithCaptionGoesUpAndHerFileComesDownUnderACleanName)
{
    openChat(*pane);
    QTemporaryDir dir;
    const QString photo = dir.filePath(QStringLiteral("praia.png"));
    QImage img(640, 400, QImage::Format_RGB32);
    img.fill(QColor(40, 140, 220));
    ASSERT_TRUE(img.save(photo));
    pane->offerFiles({photo});
    QWidget *dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = shownDialog("attachPreview")); }, "the preview"));
    EXPECT_TRUE(dialog->findChild<QLabel *>(QStringLiteral("attachImage"))) << "the picture itself is previewed";
    auto *caption = dialog->findChild<QLineEdit *>(QStringLiteral("attachCaption"));
    QTest::keyClicks(caption, QStringLiteral("Olha a praia"));
    QTest::keyClick(caption, Qt::Key_Return);
    ASSERT_TRUE(waitBubble(QStringLiteral("[praia.png]"), QStringLiteral("(enviada)"), "the picture to go up"))
        << bubbles(*pane).join(u'\n').toStdString() << host.toasts.join(u'\n').toStdString();
    EXPECT_TRUE(bubbleOf(*pane, QStringLiteral("[praia.png]")).contains(QStringLiteral("Olha a praia")));

    // She receives the caption with the picture, byte for byte.
    std::optional<ChatMessage> got;
    for (const ChatMessage &m : seenByBia())
        if (m.body == QStringLiteral("Olha a praia"))
            got = m;
    ASSERT_TRUE(got && got->attachments.size() == 1);
    const Attachment a = got->attachments.first();
    EXPECT_EQ(a.kind, AttachKind::image);
    ASSERT_TRUE(a.path);
    const QString hers = run(bia->downloadAttachment(*a.path, a.name, {}, a.size));
    QFile mine(photo), theirs(hers);
    ASSERT_TRUE(mine.open(QIODevice::ReadOnly) && theirs.open(QIODevice::ReadOnly));
    EXPECT_EQ(mine.readAll(), theirs.readAll());
    theirs.remove();

    // Her file with a name no folder can hold: asked first, saved under a clean unique name.
    const QString odd = QStringLiteral("re:la*tório?.csv");
    const QString local = dir.filePath(QStringLiteral("dados.csv"));
    {
        QFile f(local);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("a;b\n1;2\n");
    }
    const UploadTicket ticket = run(bia->requestUpload(conversation, QStringLiteral("text/csv"), odd, 8));
    run(bia->uploadFile(ticket.path, local, QStringLiteral("text/csv")));
    ASSERT_EQ(run(bia->finalizeUpload(ticket.id)), QStringLiteral("ok"));
    const QString sent = Backend::newId();
    run(bia->sendMessage(QStringList(ticket.id), QString(), conversation, false, sent));
    // A file of that clean name is already there: the new one takes the next number.
    const QString folder = storage::downloadFolder();
    QDir().mkpath(folder);
    writeBytes(folder + QStringLiteral("/re_la_tório_.csv"), 3);
    for (const ChatMessage &m : seenByBia())
        if (m.id == sent)
            pane->receiveInsert(bia.id, m);
    ASSERT_TRUE(waitUntil([&] { return !bubbleOf(*pane, u'[' + odd + u']').isEmpty(); }, "her file"));
    QString savedAt;
    QObject::connect(pane.get(), &ChatPane::downloaded, pane.get(),
                     [&](const QString &, const QString &p) { savedAt = p; });
    clickAt(*pane, onScreen(*pane, sent, &TimelineView::attachmentRect));
    ASSERT_TRUE(waitUntil([&] { return shownDialog("choiceDialog"); }, "the download question"));
    EXPECT_EQ(shownDialog("choiceDialog")->findChild<QLabel *>(QStringLiteral("choiceTitle"))->text(),
              QStringLiteral("Baixar este arquivo?"));
    answer(QStringLiteral("download"));
    ASSERT_TRUE(waitUntil([&] { return !savedAt.isEmpty(); }, "the download")) << host.toasts.join(u'\n').toStdString();
    EXPECT_EQ(QFileInfo(savedAt).absolutePath(), QFileInfo(folder).absoluteFilePath());
    EXPECT_EQ(QFileInfo(savedAt).fileName(), QStringLiteral("re_la_tório_ (1).csv"));
    QFile saved(savedAt);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("a;b\n1;2\n"));
    // Not a type opened directly: shown in its folder with the warning.
    ASSERT_TRUE(waitUntil([&] { return shownDialog("choiceDialog"); }, "the warning"));
    EXPECT_EQ(shownDialog("choiceDialog")->findChild<QLabel *>(QStringLiteral("choiceTitle"))->text(),
              QStringLiteral("Arquivo potencialmente perigoso"));
    answer(QStringLiteral("ok"));
    QFile::remove(savedAt);
    QFile::remove(folder + QStringLiteral("/re_la_tório_.csv"));
}

TEST_F(Chat, HerPictureShowsAsAThumbnailAndOpensInTheViewer)
{
    openChat(*pane);
    QTemporaryDir dir;
    const QString photo = dir.filePath(QStringLiteral("por-do-sol.png"));
    QImage img(800, 500, QImage::Format_RGB32);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            img.setPixelColor(x, y, QColor(250 - y / 3, 120 + x / 10, 60 + y / 4));
    ASSERT_TRUE(img.save(photo));
    const qint64 size = QFileInfo(photo).size();
    const UploadTicket ticket =
        run(bia->requestUpload(conversation, QStringLiteral("image/png"), QStringLiteral("por-do-sol.png"), size));
    run(bia->uploadFile(ticket.path, photo, QStringLiteral("image/png")));
    ASSERT_EQ(run(bia->finalizeUpload(ticket.id)), QStringLiteral("ok"));
    const QString sent = Backend::newId();
    run(bia->sendMessage(QStringList(ticket.id), QStringLiteral("Olha que lindo"), conversation, false, sent));
    for (const ChatMessage &m : seenByBia())
        if (m.id == sent)
            pane->receiveInsert(bia.id, m);
    const Message *shown = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            auto *model = pane->timeline()->timelineModel();
            const int row = model->rowOf(sent);
            shown = row >= 0 ? model->message(row) : nullptr;
            const std::optional<QPixmap> thumb = shown ? pane->thumbnailFor(*shown) : std::nullopt;
            return thumb && !thumb->isNull();
        },
        "the thumbnail through the signed address"));
    const QRect picture = onScreen(*pane, sent, &TimelineView::attachmentRect);
    EXPECT_GT(picture.height(), kPictureMinH) << "drawn as the picture, not as a chip";
    EXPECT_LE(picture.width(), 300);
    // Its colours on screen: the picture itself is painted.
    const QImage frame = pane->timeline()->viewport()->grab().toImage();
    const QColor mid = frame.pixelColor(picture.center());
    EXPECT_GT(mid.red(), 150) << "a warm pixel of the picture";

    // Her file as a chip, and an upload in progress below it, for the screenshot.
    writeBytes(dir.filePath(QStringLiteral("orcamento.zip")), 48 * 1024);
    const UploadTicket chipTicket = run(bia->requestUpload(conversation, QStringLiteral("application/zip"),
                                                           QStringLiteral("orcamento-2027.zip"), 48 * 1024));
    run(bia->uploadFile(chipTicket.path, dir.filePath(QStringLiteral("orcamento.zip")),
                        QStringLiteral("application/zip")));
    ASSERT_EQ(run(bia->finalizeUpload(chipTicket.id)), QStringLiteral("ok"));
    const QString chipped = Backend::newId();
    run(bia->sendMessage(QStringList(chipTicket.id), QStringLiteral("E o orçamento"), conversation, false, chipped));
    for (const ChatMessage &m : seenByBia())
        if (m.id == chipped)
            pane->receiveInsert(bia.id, m);
    ASSERT_TRUE(
        waitUntil([&] { return !bubbleOf(*pane, QStringLiteral("[orcamento-2027.zip]")).isEmpty(); }, "her file"));
    writeBytes(dir.filePath(QStringLiteral("relatorio-anual.pdf")), 15 * 1024 * 1024);
    Attachment big;
    big.localPath = dir.filePath(QStringLiteral("relatorio-anual.pdf"));
    big.name = QStringLiteral("relatorio-anual.pdf");
    big.size = 15 * 1024 * 1024;
    pane->sendAttachments({big}, QString());
    const QString going = pane->messages.value(bia.id).last().id;
    waitUntil(
        [&] { return pane->uploadProgress.value(going, -1) >= 0 || !pane->messages.value(bia.id).last().pending; },
        "the upload to start");
    pane->timeline()->scrollToBottom();
    QCoreApplication::processEvents();
    shoot(*pane, QStringLiteral("chat_attachments.png"));
    waitBubble(QStringLiteral("[relatorio-anual.pdf]"), QStringLiteral("(enviada)"), "the upload");

    clickAt(*pane, onScreen(*pane, sent, &TimelineView::attachmentRect));
    QWidget *viewer = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (viewer = shownDialog("imageViewer")); }, "the viewer"));
    EXPECT_TRUE(viewer->findChild<QPushButton *>(QStringLiteral("viewerDownload")));
    shoot(*viewer, QStringLiteral("image_viewer.png"));
    QTest::mouseClick(viewer->findChild<QPushButton *>(QStringLiteral("viewerClose")), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !shownDialog("imageViewer"); }, "the viewer to close"));
}

TEST_F(Chat, APictureThatCannotBeDecodedShowsAsItsFileChip)
{
    openChat(*pane);
    QTemporaryDir dir;
    const QString broken = dir.filePath(QStringLiteral("quebrada.png"));
    writeBytes(broken, 300);
    Attachment a;
    a.localPath = broken;
    a.name = QStringLiteral("quebrada.png");
    a.size = 300;
    a.kind = AttachKind::image;
    pane->sendAttachments({a}, QString());
    const QString id = pane->messages.value(bia.id).last().id;
    EXPECT_TRUE(waitUntil(
        [&] {
            const QRect r = onScreen(*pane, id, &TimelineView::attachmentRect);
            return r.isValid() && r.height() < kPictureMinH;
        },
        "the chip in place of the picture"));
    waitBubble(QStringLiteral("[quebrada.png]"), QStringLiteral("(enviada)"), "the send");
}

QString storedObjects(const QString &conversation, const QString &name)
{
    return gwtest::sql(
        QStringLiteral("select count(*) from storage.objects o join public.attachments a on a.path = o.name "
                       "where o.bucket_id = 'attachments' and a.conversation_id = '%1' and a.name = '%2'")
            .arg(conversation, name));
}

TEST_F(Chat, ACancelStopsTheUploadWhereItIsAndNothingOfItStays)
{
    openChat(*pane);
    QTemporaryDir dir;
    Attachment big;
    big.localPath = dir.filePath(QStringLiteral("cancelada.pdf"));
    big.name = QStringLiteral("cancelada.pdf");
    big.size = 15728640;
    big.kind = AttachKind::file;
    writeBytes(big.localPath, big.size);
    pane->sendAttachments({big}, QString());
    const QString id = pane->messages.value(bia.id).last().id;
    // Clicked as soon as a part of it went up, as a person would on the bar.
    bool clicked = false;
    int shareWhenClicked = -1;
    auto *model = pane->timeline()->timelineModel();
    QObject::connect(model, &QAbstractItemModel::dataChanged, pane.get(), [&] {
        const int share = pane->uploadProgress.value(id, -1);
        if (clicked || share <= 0 || share >= 500)
            return;
        clicked = true;
        shareWhenClicked = share;
        EXPECT_TRUE(bubbleOf(*pane, QStringLiteral("[cancelada.pdf]")).contains(QStringLiteral("Enviando ")));
        clickAt(*pane, pane->timeline()->attachmentRect(id));
    });
    ASSERT_TRUE(waitUntil([&] { return clicked && bubbleOf(*pane, QStringLiteral("[cancelada.pdf]")).isEmpty(); },
                          "the cancel click to take the message away"))
        << bubbles(*pane).join(u'\n').toStdString();
    EXPECT_GT(shareWhenClicked, 0);
    EXPECT_TRUE(host.toasts.isEmpty()) << "a cancel is no failure: " << host.toasts.join(u'\n').toStdString();

    // The next file goes as usual; by its end the cut one has long been settled.
    Attachment next = big;
    next.localPath = dir.filePath(QStringLiteral("seguinte.pdf"));
    next.name = QStringLiteral("seguinte.pdf");
    next.size = 4096;
    writeBytes(next.localPath, next.size);
    pane->sendAttachments({next}, QString());
    ASSERT_TRUE(waitBubble(QStringLiteral("[seguinte.pdf]"), QStringLiteral("(enviada)"), "the next file"));
    EXPECT_EQ(storedObjects(conversation, QStringLiteral("cancelada.pdf")), QStringLiteral("0")) << "nothing stored";
    EXPECT_EQ(storedObjects(conversation, QStringLiteral("seguinte.pdf")), QStringLiteral("1"));
    int files = 0;
    for (const ChatMessage &m : seenByBia())
        for (const Attachment &a : m.attachments)
            files += a.name == QStringLiteral("cancelada.pdf") ? 100 : 1;
    EXPECT_EQ(files, 1) << "she sees the next file only";
}

TEST_F(Chat, AFailedUploadShowsItsMarkAndTheRetrySendsItOnce)
{
    openChat(*pane);
    QTemporaryDir dir;
    Attachment a;
    a.localPath = dir.filePath(QStringLiteral("sumiu.txt"));
    a.name = QStringLiteral("sumiu.txt");
    a.size = 12;
    a.kind = AttachKind::file;
    // Picked, then taken away before it could be read.
    pane->sendAttachments({a}, QStringLiteral("segue o arquivo"));
    const QString id = pane->messages.value(bia.id).last().id;
    ASSERT_TRUE(waitBubble(QStringLiteral("[sumiu.txt]"), QStringLiteral("(não enviada)"), "the failed mark"));
    ASSERT_EQ(host.toasts.size(), 1);
    EXPECT_TRUE(host.toasts.first().startsWith(QStringLiteral("Não consegui enviar: ")));
    EXPECT_TRUE(host.toasts.first().contains(QStringLiteral("Não consegui ler o arquivo")))
        << host.toasts.first().toStdString();
    EXPECT_EQ(storedObjects(conversation, a.name), QStringLiteral("0"));

    // Back in place: the error mark sends it again, under the same id.
    {
        QFile f(a.localPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("linha um\nok\n");
    }
    clickAt(*pane, onScreen(*pane, id, &TimelineView::statusIconRect));
    ASSERT_TRUE(waitBubble(QStringLiteral("[sumiu.txt]"), QStringLiteral("(enviada)"), "the retry"));
    int seen = 0;
    for (const ChatMessage &m : seenByBia())
        if (m.id == id) {
            ++seen;
            EXPECT_EQ(m.body, QStringLiteral("segue o arquivo"));
            EXPECT_EQ(m.attachments.size(), 1);
        }
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(storedObjects(conversation, a.name), QStringLiteral("1"));
}

TEST_F(Chat, HerLargeFileComesDownWithABarAndASecondClickStopsIt)
{
    openChat(*pane);
    QTemporaryDir dir;
    const QString local = dir.filePath(QStringLiteral("manual.pdf"));
    writeBytes(local, 15 * 1024 * 1024);
    const UploadTicket ticket = run(bia->requestUpload(conversation, QStringLiteral("application/pdf"),
                                                       QStringLiteral("manual.pdf"), 15 * 1024 * 1024));
    run(bia->uploadFile(ticket.path, local, QStringLiteral("application/pdf")));
    ASSERT_EQ(run(bia->finalizeUpload(ticket.id)), QStringLiteral("ok"));
    const QString sent = Backend::newId();
    run(bia->sendMessage(QStringList(ticket.id), QString(), conversation, false, sent));
    for (const ChatMessage &m : seenByBia())
        if (m.id == sent)
            pane->receiveInsert(bia.id, m);
    ASSERT_TRUE(waitUntil([&] { return !bubbleOf(*pane, QStringLiteral("[manual.pdf]")).isEmpty(); }, "her file"));
    const QString folder = storage::downloadFolder();
    auto inFolder = [&] {
        QStringList out;
        for (const QString &f : QDir(folder).entryList(QDir::Files | QDir::Hidden))
            if (f.startsWith(QStringLiteral("manual")))
                out << f;
        return out;
    };

    // The bar while it comes down; a second click on it stops it with nothing left behind,
    // then the whole file.
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stopped" : "whole");
        QString savedAt, barText;
        int shareSeen = -1;
        bool clicked = false, wholeAtOnce = false;
        QObject::connect(pane.get(), &ChatPane::downloaded, pane.get(),
                         [&](const QString &, const QString &p) { savedAt = p; });
        auto *model = pane->timeline()->timelineModel();
        const auto watch = QObject::connect(model, &QAbstractItemModel::dataChanged, pane.get(), [&] {
            const int share = pane->downloadProgress.value(sent, -1);
            if (share >= 0 && barText.isEmpty())
                barText = bubbleOf(*pane, QStringLiteral("[manual.pdf]"));
            if (share >= 1000 && shareSeen < 0)
                wholeAtOnce = true;
            if (share <= 0 || share >= 1000 || shareSeen >= 0)
                return;
            shareSeen = share;
            if (stop) {
                // On the spot: the rest of a fast download may be queued already.
                clicked = true;
                clickAt(*pane, pane->timeline()->attachmentRect(sent));
            }
        });
        clickAt(*pane, onScreen(*pane, sent, &TimelineView::attachmentRect));
        answer(QStringLiteral("download"));
        if (stop) {
            ASSERT_TRUE(waitUntil([&] { return wholeAtOnce || (clicked && !pane->downloadProgress.contains(sent)); },
                                  "the download to stop"));
            ASSERT_FALSE(wholeAtOnce) << "the file came down whole before any step to stop it at";
            EXPECT_GT(shareSeen, 0) << "stopped between none and all";
            EXPECT_TRUE(savedAt.isEmpty());
            EXPECT_TRUE(waitUntil([&] { return inFolder().isEmpty(); }, "no part left in the folder"))
                << inFolder().join(u' ').toStdString();
        } else {
            ASSERT_TRUE(waitUntil([&] { return !savedAt.isEmpty(); }, "the download"))
                << host.toasts.join(u'\n').toStdString();
            EXPECT_EQ(QFileInfo(savedAt).size(), 15 * 1024 * 1024);
            EXPECT_EQ(inFolder(), QStringList(QStringLiteral("manual.pdf")));
            // A type opened directly: nothing to confirm.
            QFile::remove(savedAt);
        }
        EXPECT_TRUE(barText.contains(QStringLiteral("Baixando "))) << barText.toStdString();
        QObject::disconnect(watch);
        QObject::disconnect(pane.get(), &ChatPane::downloaded, pane.get(), nullptr);
    }
}

TEST_F(Chat, HistoryPagesOfFiftyWithTheOlderMessagesButton)
{
    gwtest::sql(QStringLiteral("insert into public.messages (id, conversation_id, sender_id, body, created_at) "
                               "select gen_random_uuid(), '%1', '%2', 'msg ' || i, "
                               // all of today, also in a run just after midnight
                               "greatest(now() - (121 - i) * interval '1 second', date_trunc('day', now()) + i * "
                               "interval '1 millisecond') "
                               "from generate_series(1, 120) i")
                    .arg(conversation, bia.id));
    openChat(*pane);
    waitUntil([&] { return bubbles(*pane).size() == 50; }, "the newest 50 messages");
    QStringList r = rows(*pane);
    EXPECT_EQ(r.first(), QStringLiteral("Carregar mensagens anteriores"));
    EXPECT_EQ(r.at(1), QStringLiteral("Hoje"));
    EXPECT_TRUE(bubbles(*pane).last().startsWith(QStringLiteral("msg 120 | ")));
    EXPECT_TRUE(bubbles(*pane).first().startsWith(QStringLiteral("msg 71 | ")));
    // The list scrolled to its end.
    QScrollBar *bar = pane->timeline()->verticalScrollBar();
    waitUntil([&] { return !pane->timeline()->scrolling() && bar->maximum() > 0 && bar->value() == bar->maximum(); },
              "the scroll to the end");

    for (int expected : {100, 120}) {
        clickAt(*pane, onScreenOlder(*pane));
        EXPECT_EQ(rows(*pane).first(), QStringLiteral("Carregando...")) << "the button is busy while the page loads";
        waitUntil([&] { return bubbles(*pane).size() == expected; }, "an older page");
    }
    r = rows(*pane);
    EXPECT_EQ(r.first(), QStringLiteral("Hoje")) << "no button once a page came back short";
    EXPECT_TRUE(bubbles(*pane).first().startsWith(QStringLiteral("msg 1 | ")));
    EXPECT_EQ(bubbles(*pane).size(), 120);
}

TEST_F(Chat, AMessageSentWhileTheFirstPageLoadsStaysAfterItOnce)
{
    // Each send is finished before the next begins, so the server stores them in this order and
    // "um" is the oldest.
    for (const char *body : {"um", "dois", "tres"})
        run(bia->sendMessage({}, QString::fromLatin1(body), conversation, false, Backend::newId()));
    // Not openChat, which would wait for the page and so remove the overlap this test is about.
    // The four bubbles expected below are the three of the page and the one typed meanwhile.
    pane->open(target()); // the page is on its way
    typeAndSend(*pane, QStringLiteral("durante"));
    ASSERT_TRUE(waitUntil([&] { return bubbles(*pane).size() == 4; }, "the page beside the new message"));
    ASSERT_TRUE(waitBubble(QStringLiteral("durante"), QStringLiteral("(enviada)"), "the send"));
    const QStringList b = bubbles(*pane);
    EXPECT_TRUE(b.first().startsWith(QStringLiteral("um | ")));
    EXPECT_TRUE(b.last().startsWith(QStringLiteral("durante | "))) << b.join(u'\n').toStdString();
    EXPECT_EQ(count(seenByBia(), QStringLiteral("durante")), 1);
}

TEST_F(Chat, EditWithinFifteenMinutesAndTheRefusalAfter)
{
    openChat(*pane);
    typeAndSend(*pane, QStringLiteral("antes"));
    ASSERT_TRUE(waitBubble(QStringLiteral("antes"), QStringLiteral("(enviada)"), "the send to settle"));
    choose(openMenu(*pane, idOfBubble(*pane, QStringLiteral("antes"))), QStringLiteral("Editar"));
    EXPECT_EQ(pane->findChild<QLabel *>(QStringLiteral("bannerTitle"))->text(), QStringLiteral("Editando mensagem"));
    EXPECT_EQ(pane->composer()->toPlainText(), QStringLiteral("antes"));
    pane->composer()->selectAll();
    typeAndSend(*pane, QStringLiteral("depois"));
    ASSERT_TRUE(waitUntil([&] { return bubbleOf(*pane, QStringLiteral("depois")).contains(QStringLiteral("editada")); },
                          "the edited bubble"));
    EXPECT_FALSE(pane->findChild<QWidget *>(QStringLiteral("composerBanner"))->isVisible());
    EXPECT_EQ(count(seenByBia(), QStringLiteral("depois")), 1);

    // Sixteen minutes later on the server's clock: the edit is refused in words.
    typeAndSend(*pane, QStringLiteral("velha"));
    ASSERT_TRUE(waitBubble(QStringLiteral("velha"), QStringLiteral("(enviada)"), "the second send"));
    const QString id = idOfBubble(*pane, QStringLiteral("velha"));
    gwtest::sql(
        QStringLiteral("update public.messages set created_at = created_at - interval '16 minutes' where id = '%1'")
            .arg(id));
    choose(openMenu(*pane, id), QStringLiteral("Editar"));
    pane->composer()->selectAll();
    typeAndSend(*pane, QStringLiteral("nova"));
    ASSERT_TRUE(waitUntil([&] { return !host.toasts.isEmpty(); }, "the refusal"));
    EXPECT_EQ(host.toasts.last(), QStringLiteral("Só dá para editar uma mensagem até 15 minutos depois de enviar."));
    EXPECT_FALSE(bubbleOf(*pane, QStringLiteral("velha")).isEmpty()) << "the bubble keeps its text";
    EXPECT_TRUE(pane->findChild<QWidget *>(QStringLiteral("composerBanner"))->isVisible()) << "the edit stays open";
}

TEST_F(Chat, DeleteForMeAndForEveryone)
{
    run(bia->sendMessage({}, QStringLiteral("dela"), conversation, false, Backend::newId()));
    openChat(*pane);
    waitUntil([&] { return !bubbleOf(*pane, QStringLiteral("dela")).isEmpty(); }, "her message");
    typeAndSend(*pane, QStringLiteral("minha"));
    ASSERT_TRUE(waitBubble(QStringLiteral("minha"), QStringLiteral("(enviada)"), "the send"));
    const QString mine = idOfBubble(*pane, QStringLiteral("minha"));

    choose(openMenu(*pane, mine), QStringLiteral("Apagar"));
    answer(QStringLiteral("all"));
    ASSERT_TRUE(
        waitUntil([&] { return !bubbleOf(*pane, QStringLiteral("Mensagem apagada")).isEmpty(); }, "the deletion mark"))
        << bubbles(*pane).join(u'\n').toStdString() << "\n"
        << host.toasts.join(u'\n').toStdString();
    EXPECT_TRUE(bubbleOf(*pane, QStringLiteral("minha")).isEmpty());
    for (const ChatMessage &m : seenByBia())
        if (m.id == mine)
            EXPECT_TRUE(m.deletedAt && m.body.isEmpty()) << "deleted for her too";

    choose(openMenu(*pane, idOfBubble(*pane, QStringLiteral("dela"))), QStringLiteral("Apagar"));
    // Her message can only go for me.
    QWidget *dialog = nullptr;
    waitUntil(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w->objectName() == QLatin1String("choiceDialog") && w->isVisible())
                    dialog = w;
            return dialog;
        },
        "the question");
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->findChild<QPushButton *>(QStringLiteral("choice_all")));
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("choiceText"))->text(),
              QStringLiteral("A mensagem some só para você. A outra pessoa continua vendo."));
    answer(QStringLiteral("me"));
    ASSERT_TRUE(waitUntil([&] { return bubbleOf(*pane, QStringLiteral("dela")).isEmpty(); }, "her message to go"));
    EXPECT_EQ(count(seenByBia(), QStringLiteral("dela")), 1) << "she still sees it";

    // Rows of the feed that arrive late: the own echo and the removed message stay out.
    for (const ChatMessage &m : seenByBia()) {
        EXPECT_FALSE(pane->receiveInsert(bia.id, m)) << m.body.toStdString();
        pane->receiveUpdate(bia.id, m);
    }
    EXPECT_TRUE(bubbleOf(*pane, QStringLiteral("dela")).isEmpty());
    EXPECT_EQ(bubbles(*pane).size(), 1);

    // A fresh screen loads the same picture from the server.
    auto again = newPane();
    openChat(*again);
    waitUntil([&] { return bubbles(*again).size() == 1; }, "the reloaded history");
    EXPECT_TRUE(bubbleOf(*again, QStringLiteral("dela")).isEmpty());
    EXPECT_FALSE(bubbleOf(*again, QStringLiteral("Mensagem apagada")).isEmpty());
}

TEST_F(Chat, ReplyQuoteShowsMessageDeletedOnceTheQuotedMessageIsGone)
{
    openChat(*pane);
    typeAndSend(*pane, QStringLiteral("original"));
    ASSERT_TRUE(waitBubble(QStringLiteral("original"), QStringLiteral("(enviada)"), "the send"));
    const QString original = idOfBubble(*pane, QStringLiteral("original"));
    choose(openMenu(*pane, original), QStringLiteral("Responder"));
    EXPECT_EQ(pane->findChild<QLabel *>(QStringLiteral("bannerTitle"))->text(),
              QStringLiteral("Respondendo a você mesmo"));
    typeAndSend(*pane, QStringLiteral("resposta"));
    ASSERT_TRUE(waitBubble(QStringLiteral("> Você: original"), QStringLiteral("(enviada)"), "the reply"));
    EXPECT_FALSE(pane->findChild<QWidget *>(QStringLiteral("composerBanner"))->isVisible());

    choose(openMenu(*pane, original), QStringLiteral("Apagar"));
    answer(QStringLiteral("all"));
    ASSERT_TRUE(waitUntil([&] { return !bubbleOf(*pane, QStringLiteral("> Você: Mensagem apagada")).isEmpty(); },
                          "the quote to lose its text"));
    auto again = newPane();
    openChat(*again);
    waitUntil([&] { return bubbles(*again).size() == 2; }, "the reloaded history");
    EXPECT_FALSE(bubbleOf(*again, QStringLiteral("> Você: Mensagem apagada")).isEmpty())
        << bubbles(*again).join(u'\n').toStdString();
}

TEST_F(Chat, OutboxDeliversOnceAfterTheScreenWentAwayMidSend)
{
    openChat(*pane);
    typeAndSend(*pane, QStringLiteral("no caminho"));
    const QString path = ChatPane::outboxPath(g_me.id);
    ASSERT_TRUE(QFile::exists(path));
    EXPECT_EQ(
        QFileInfo(path).permissions()
            & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
        QFileDevice::Permissions())
        << "only the owner reads the outbox";
    // The screen goes while the send is in flight (the server may or may not have it).
    pane.reset();
    pane = newPane();
    pane->resumeOutbox();
    openChat(*pane);
    ASSERT_TRUE(waitBubble(QStringLiteral("no caminho"), QStringLiteral("(enviada)"), "the resend to settle"))
        << bubbles(*pane).join(u'\n').toStdString() << " | " << host.toasts.join(u'\n').toStdString();
    EXPECT_EQ(bubbles(*pane).size(), 1);
    waitUntil([&] { return !QFile::exists(path); }, "the outbox to empty");
    EXPECT_EQ(count(seenByBia(), QStringLiteral("no caminho")), 1);
}

TEST_F(Chat, ForwardToTwoContacts)
{
    gwtest::Person caio = gwtest::makePerson(QStringLiteral("caio"));
    run(Backend::client().sendRequest(caio.username));
    for (const auto &c : run(caio->myContacts()))
        if (c.userId == g_me.id)
            run(caio->acceptRequest(c.contactId));
    host.targets = {target(),
                    ChatTarget{caio.id, QString(), caio.id, caio.displayName, false, 0, QStringLiteral("person")}};
    openChat(*pane);
    typeAndSend(*pane, QStringLiteral("para encaminhar"));
    ASSERT_TRUE(waitBubble(QStringLiteral("para encaminhar"), QStringLiteral("(enviada)"), "the send"));
    choose(openMenu(*pane, idOfBubble(*pane, QStringLiteral("para encaminhar"))), QStringLiteral("Encaminhar"));
    QWidget *dialog = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w->objectName() == QLatin1String("forwardDialog") && w->isVisible())
                    dialog = w;
            return dialog;
        },
        "the forward dialog"));
    auto *list = dialog->findChild<QListWidget *>(QStringLiteral("forwardList"));
    auto *go = dialog->findChild<QPushButton *>(QStringLiteral("forwardConfirm"));
    EXPECT_FALSE(go->isEnabled());
    // Caio's row carries the blue badge after the name, Bia's none.
    const QImage rows = list->viewport()->grab().toImage();
    auto badgePixels = [&](int row) {
        const QRect r = list->visualItemRect(list->item(row));
        int n = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                n += rows.valid(x, y) && rows.pixelColor(x, y) == QColor(0x1D9BF0);
        return n;
    };
    EXPECT_EQ(badgePixels(0), 0);
    EXPECT_GT(badgePixels(1), 20);
    for (int i = 0; i < list->count(); ++i)
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(i)).center());
    EXPECT_EQ(go->text(), QStringLiteral("Encaminhar (2)"));
    QTest::mouseClick(go, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return host.toasts.contains(QStringLiteral("Mensagem encaminhada para 2 contatos.")); },
                          "the forward toast"));
    ASSERT_TRUE(waitUntil(
        [&] {
            return bubbleOf(*pane, QStringLiteral("Encaminhada | para encaminhar"))
                .endsWith(QStringLiteral("(enviada)"));
        },
        "the forwarded copy here"));
    ASSERT_TRUE(waitUntil(
        [&] {
            int forwardedToCaio = 0;
            for (const auto &s : run(caio->chatSummaries()))
                if (s.otherUserId == g_me.id)
                    for (const ChatMessage &m : run(caio->loadMessages(s.conversationId)))
                        forwardedToCaio += m.forwarded && m.body == QLatin1String("para encaminhar");
            return forwardedToCaio == 1;
        },
        "Caio to get it once, marked forwarded"));
    EXPECT_EQ(count(seenByBia(), QStringLiteral("para encaminhar")), 2);
    EXPECT_TRUE(std::any_of(host.opened.begin(), host.opened.end(), [&](const QString &o) {
        return o.startsWith(caio.id);
    })) << "the first message to Caio opened the conversation";
}

TEST_F(Chat, ClearAndHideTheConversationForMe)
{
    run(bia->sendMessage({}, QStringLiteral("antiga"), conversation, false, Backend::newId()));
    openChat(*pane);
    waitUntil([&] { return !bubbleOf(*pane, QStringLiteral("antiga")).isEmpty(); }, "the history");
    pane->chatMenu();
    answer(QStringLiteral("clear"));
    QWidget *dialog = nullptr;
    waitUntil(
        [&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w->objectName() == QLatin1String("choiceDialog") && w->isVisible()
                    && w->findChild<QLabel *>(QStringLiteral("choiceTitle"))->text()
                           == QLatin1String("Limpar conversa?"))
                    dialog = w;
            return dialog;
        },
        "the confirmation");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("choiceText"))->text(),
              QStringLiteral("Todas as mensagens desta conversa serão apagadas só para você. ") + bia.displayName
                  + QStringLiteral(" continua vendo tudo."));
    answer(QStringLiteral("confirm"));
    ASSERT_TRUE(waitUntil([&] { return host.toasts.contains(QStringLiteral("Conversa limpa.")); }, "the toast"));
    EXPECT_TRUE(bubbles(*pane).isEmpty());
    EXPECT_EQ(pane->findChild<QLabel *>(QStringLiteral("emptyTitle"))->text(),
              QStringLiteral("Conversa com ") + bia.displayName);
    EXPECT_EQ(count(seenByBia(), QStringLiteral("antiga")), 1) << "she keeps hers";
    auto again = newPane();
    openChat(*again);
    EXPECT_TRUE(bubbles(*again).isEmpty()) << "gone for me on the server too";

    pane->chatMenu();
    answer(QStringLiteral("hide"));
    answer(QStringLiteral("confirm"));
    ASSERT_TRUE(waitUntil([&] { return host.toasts.contains(QStringLiteral("Conversa apagada.")); }, "the toast"));
    EXPECT_EQ(host.cleared.size(), 2);
}

// The main screen with a lived-in conversation, light and dark, for a person to look at.
TEST_F(Chat, MainScreenScreenshots)
{
    auto row = [&](const QString &sender, const QString &body, int minutesAgo, const QString &extra = QString(),
                   const QString &extraValues = QString()) {
        const QString id = gwtest::sql(QStringLiteral("select gen_random_uuid()"));
        gwtest::sql(QStringLiteral("insert into public.messages (id, conversation_id, sender_id, body, created_at%1) "
                                   "values ('%2', '%3', '%4', $b$%5$b$, now() - interval '%6 minutes'%7)")
                        .arg(extra, id, conversation, sender, body, QString::number(minutesAgo), extraValues));
        return id;
    };
    row(bia.id, QStringLiteral("Bia Souza e você agora são contatos"), 3 * 1440,
        QStringLiteral(", is_system, system_event"), QStringLiteral(", true, 'contact_accepted'"));
    const QString ask = row(bia.id, QString::fromUtf8("Oi! Você vem no sábado? 🎉"), 1440 + 90);
    row(g_me.id, QString::fromUtf8("Vou sim! Levo o bolo 🎂"), 1440 + 80,
        QStringLiteral(", reply_to_id, reply_sender_id, reply_snippet"),
        QStringLiteral(", '%1', '%2', $s$Oi! Você vem no sábado? 🎉$s$").arg(ask, bia.id));
    row(bia.id, QStringLiteral("Perfeito. Começa às 15h, no parque perto da estação."), 1440 + 70);
    row(g_me.id, QString::fromUtf8("Combinado 👍"), 40);
    row(bia.id, QString::fromUtf8("Já estou saindo de casa 🚗 chego em 20 minutos"), 12, QStringLiteral(", forwarded"),
        QStringLiteral(", true"));

    Home home(g_me.id, false, nullptr);
    home.resize(1280, 760);
    home.show();
    QTest::qWaitForWindowExposed(&home);
    ChatPane *chat = home.state()->chat;
    HomeState *state = home.state();
    // Earlier cases left this person other contacts: open Bia's chat as a click would.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto &c : state->all())
                if (c->id == bia.id) {
                    state->openEntry(c);
                    return true;
                }
            return false;
        },
        "Bia in the sidebar"));
    ASSERT_TRUE(waitUntil(
        [&] {
            return chat->current().key == bia.id && chat->historyLoaded.contains(bia.id)
                   && chat->messages.value(bia.id).size() == 6;
        },
        "the conversation to open"))
        << chat->current().name.toStdString() << " / " << bia.displayName.toStdString() << " "
        << chat->messages.value(bia.id).size();
    typeAndSend(*chat, QStringLiteral("Até já!"));
    ASSERT_TRUE(waitUntil(
        [&] { return bubbleOf(*chat, QStringLiteral("Até já!")).endsWith(QStringLiteral("(enviada)")); }, "the send"));
    // A message the server never got, as after a failed send.
    chat->messages[bia.id].append(chat->messages[bia.id].last());
    Message &failed = chat->messages[bia.id].last();
    failed.id = Backend::newId();
    failed.text = QStringLiteral("Esta não foi (sem conexão)");
    failed.failed = true;
    chat->open(chat->current());
    waitUntil([&] { return !chat->timeline()->scrolling(); }, "the scroll to end");
    QCoreApplication::processEvents();
    const QString dir = qEnvironmentVariable("MW_BUILD_DIR", QStringLiteral(".")) + QStringLiteral("/screenshots/chat");
    QDir().mkpath(dir);
    EXPECT_TRUE(home.grab().save(dir + QStringLiteral("/main_chat_light.png")));
    Theme::setDark(true, false);
    home.setDark(true);
    QCoreApplication::processEvents();
    EXPECT_TRUE(home.grab().save(dir + QStringLiteral("/main_chat_dark.png")));
    Theme::setDark(false, false);
    home.setDark(false);
}

// --- with the service stopped (runs alone) ---

struct ServiceDown : Chat {
    QString stackDir = qEnvironmentVariable("MW_STACK_DIR");
    // Set by stop and cleared by start. TearDown goes by it, so the service comes back even when a
    // failed assertion ends the test halfway.
    bool stopped = false;
    // Reads the process number anew on each call, because start writes a new one. A missing or
    // unreadable file gives 0.
    qint64 pid() const
    {
        QFile f(stackDir + QStringLiteral("/server.pid"));
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
    }
    // Tells only that something accepts a connection on the service's port within 200 ms, not that
    // requests are answered.
    bool up() const
    {
        QTcpSocket s;
        s.connectToHost(QUrl(gwtest::apiUrl()).host(), QUrl(gwtest::apiUrl()).port());
        return s.waitForConnected(200);
    }
    void stop()
    {
        const qint64 p = pid();
        // Must stop here on 0: kill with process number 0 signals the whole process group, this
        // test program included.
        ASSERT_GT(p, 0);
        ::kill(pid_t(p), SIGTERM);
        // Set before the wait, so TearDown starts the service again even if the wait runs out.
        stopped = true;
        // Signal 0 delivers nothing and only asks whether the process exists. The port must be
        // closed as well, so the later start does not meet the old listener.
        waitUntil([&] { return ::kill(pid_t(p), 0) != 0 && !up(); }, "the service to stop", 20000);
    }
    void start()
    {
        // As the stack starts it, with its own config, so the stack's stop finds it.
        const QString bin = qEnvironmentVariable("MW_BUILD_DIR") + QStringLiteral("/bin/murmelwick-server");
        qint64 newPid = 0;
        QProcess p;
        p.setProgram(bin);
        p.setArguments({QStringLiteral("--config"), stackDir + QStringLiteral("/server.conf")});
        p.setStandardOutputFile(stackDir + QStringLiteral("/server.log"), QIODevice::Append);
        p.setStandardErrorFile(stackDir + QStringLiteral("/server.log"), QIODevice::Append);
        // Detached, so the service outlives this object and the test program. The process number
        // it returns goes into the pid file, where the next stop will read it.
        ASSERT_TRUE(p.startDetached(&newPid));
        QFile f(stackDir + QStringLiteral("/server.pid"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray::number(newPid) + '\n');
        f.close();
        stopped = false;
        waitUntil([&] { return up(); }, "the service to start", 30000);
    }
    void TearDown() override
    {
        // Comes before the base cleanup, and leaves the service running for whatever test follows.
        if (stopped)
            start();
        Chat::TearDown();
    }
};

TEST_F(ServiceDown, SendFailsAndTheRetryDeliversOnce)
{
    if (stackDir.isEmpty())
        GTEST_SKIP() << "MW_STACK_DIR not set";
    openChat(*pane);
    typeAndSend(*pane, QStringLiteral("primeira"));
    ASSERT_TRUE(waitBubble(QStringLiteral("primeira"), QStringLiteral("(enviada)"), "the first send"));

    stop();
    typeAndSend(*pane, QStringLiteral("segunda"));
    EXPECT_TRUE(bubbleOf(*pane, QStringLiteral("segunda")).endsWith(QStringLiteral("(enviando)"))) << "shown at once";
    ASSERT_TRUE(waitBubble(QStringLiteral("segunda"), QStringLiteral("(não enviada)"), "the failed mark"));
    ASSERT_FALSE(host.toasts.isEmpty());
    EXPECT_TRUE(host.toasts.last().startsWith(QStringLiteral("Não consegui enviar: ")))
        << host.toasts.last().toStdString();
    EXPECT_FALSE(host.toasts.last().contains(u'_')) << "a sentence, not a code: " << host.toasts.last().toStdString();
    EXPECT_TRUE(QFile::exists(ChatPane::outboxPath(g_me.id))) << "kept for a later start";

    start();
    const QString id = idOfBubble(*pane, QStringLiteral("segunda"));
    clickAt(*pane, onScreen(*pane, id, &TimelineView::statusIconRect));
    ASSERT_TRUE(waitBubble(QStringLiteral("segunda"), QStringLiteral("(enviada)"), "the retry"));
    EXPECT_EQ(count(seenByBia(), QStringLiteral("segunda")), 1);
    for (const ChatMessage &m : seenByBia())
        if (m.body == QLatin1String("segunda"))
            EXPECT_EQ(m.id, id) << "the same id all the way";
}

// --- the real program, killed while a message waits for the server (runs alone) ---

// Holds inserts into the messages table back until released, as a slow server would.
struct MessagesHeld {
    PGconn *conn = nullptr;
    MessagesHeld()
    {
        conn = PQconnectdb(qgetenv("MW_PG_CONNINFO").constData());
        exec("begin");
        // This lock mode blocks writers but lets plain reads through, so history still loads while
        // sends hang. It lasts until the transaction ends, so the connection has to stay open.
        exec("lock table public.messages in exclusive mode");
    }
    ~MessagesHeld() { release(); }
    void exec(const char *statement)
    {
        PGresult *r = PQexec(conn, statement);
        EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(conn);
        PQclear(r);
    }
    // Ending the transaction drops the lock, and the waiting inserts go ahead. A null connection
    // marks it as done, so an early call followed by the destructor does the work once.
    void release()
    {
        if (!conn)
            return;
        exec("commit");
        PQfinish(conn);
        conn = nullptr;
    }
};

int sendsWaiting()
{
    return gwtest::sql(QStringLiteral("select count(*) from pg_stat_activity where wait_event_type = 'Lock' "
                                      "and query ilike '%send_message%'"))
        .toInt();
}

struct Program : Chat {
    // Owns the started programs. TearDown kills, awaits and deletes them, so none is left running
    // when an assertion ends the test early.
    QList<QProcess *> running;
    QProcess *start()
    {
        auto *p = new QProcess;
        // The copied environment includes the data and config folders that main has set, which is
        // how the child finds the same session and outbox. The added variables point it to the
        // same stack and let it run without a display.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("MW_TEST_NO_SINGLE_INSTANCE"), QStringLiteral("1"));
        env.insert(QStringLiteral("MW_TEST_BACKEND_URL"), gwtest::apiUrl());
        env.insert(QStringLiteral("MW_TEST_PUBLISHABLE_KEY"), gwtest::anonKey());
        p->setProcessEnvironment(env); // the same data folders: the stored session and the outbox
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(qEnvironmentVariable("MW_PROGRAM"), QStringList());
        EXPECT_TRUE(p->waitForStarted(10000));
        running << p;
        return p;
    }
    void TearDown() override
    {
        for (QProcess *p : running) {
            p->kill();
            p->waitForFinished(5000);
            delete p;
        }
        Chat::TearDown();
    }
};

TEST_F(Program, KilledWithAMessagePendingDeliversItOnceWhenStartedAgain)
{
    if (qEnvironmentVariable("MW_PROGRAM").isEmpty())
        GTEST_SKIP() << "MW_PROGRAM not set";
    openChat(*pane);
    const QString path = ChatPane::outboxPath(g_me.id);
    {
        // The lock lives as long as this block. Its destructor releases it at the closing brace,
        // or earlier if an assertion leaves the test.
        MessagesHeld held;
        typeAndSend(*pane, QStringLiteral("do outbox"));
        ASSERT_TRUE(waitUntil([] { return sendsWaiting() >= 1; }, "the send to reach the server"));
        pane.reset(); // this screen goes; the message stays in the outbox
        ASSERT_TRUE(QFile::exists(path));

        // The program starts with the stored session, sends the message again, and is killed
        // while the server still holds the send.
        QProcess *first = start();
        // Two, because the first send still waits in the database although its screen is gone. The
        // second one can then only be the program's resend.
        ASSERT_TRUE(waitUntil([] { return sendsWaiting() >= 2; }, "the program's resend", 60000));
        // Killed, not asked to quit, so the program has no chance to tidy up or to rewrite the
        // outbox.
        first->kill();
        first->waitForFinished(5000);
        // The server goes on with both sends now; neither answer reached anyone who keeps it.
    }
    EXPECT_TRUE(QFile::exists(path)) << "unacknowledged, so still in the outbox";

    // By now the message may have been sent three times: by the pane, by the killed program and by
    // this one. The outbox must empty and Bia must still have one copy.
    start();
    ASSERT_TRUE(waitUntil([&] { return !QFile::exists(path); }, "the program to settle the outbox", 60000));
    EXPECT_EQ(count(seenByBia(), QStringLiteral("do outbox")), 1) << "delivered once";
}

} // namespace

int main(int argc, char **argv)
{
    // Declared first, so it is removed last, after the application object is gone. The session,
    // the outbox and the downloads of the run go with it.
    QTemporaryDir home;
    // Set before the application object exists and before anything asks for a standard path; child
    // programs inherit the values as well.
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    // Downloads land in a folder of this run.
    QDir().mkpath(home.path() + "/config");
    {
        // Qt reads the download folder from this file in the config folder. The block closes it,
        // so the line is on disk before anyone looks it up.
        QFile dirs(home.path() + "/config/user-dirs.dirs");
        if (dirs.open(QIODevice::WriteOnly))
            dirs.write("XDG_DOWNLOAD_DIR=\"" + (home.path() + "/dl").toUtf8() + "\"\n");
        QDir().mkpath(home.path() + "/dl");
    }
    QApplication app(argc, argv);
    Theme::apply(false);
    ::testing::InitGoogleTest(&argc, argv);
    if (gwtest::haveStack()) {
        run(Backend::init(gwtest::apiUrl(), gwtest::anonKey()));
        // Makes the names new for each run, since the stack may still hold the accounts of earlier
        // ones. For example 1234567890123 ms leaves 567890123, giving the username ana567890123.
        // The value comes round again after about eleven and a half days.
        const QString tag = QString::number(QDateTime::currentMSecsSinceEpoch() % 1000000000);
        g_me.username = QStringLiteral("ana") + tag;
        g_me.name = QStringLiteral("Ana ") + tag;
        run(Backend::client().signUp(g_me.name, g_me.username + QStringLiteral("@example.test"),
                                     QStringLiteral("Senha-forte-") + tag, g_me.username));
        // The sign-up also leaves this person signed in, so the id can be read at once. It has to
        // be known before the tests start, because SetUp searches contacts by it.
        g_me.id = Backend::userId().value_or(QString());
    }
    const int rc = RUN_ALL_TESTS();
    // Without a stack the gateway was never set up, so there is nothing to shut down. When there
    // is, it ends here, while the application object still exists.
    if (Backend::initialized())
        Backend::shutdown();
    return rc;
}
