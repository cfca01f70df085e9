// Attachments in the chat: the menu, picks, drops and pastes through one check
// and the preview, one optimistic message per file delivered in order, the
// upload step of a delivery, and opening or downloading what others sent.

#include "home/attachments.h"
#include "home/chat_pane.h"
#include "home/choice_dialog.h"

#include "backend/backend.h"
#include "backend/storage_files.h"
#include "backend/storage_progress.h"
#include "platform/file_chooser.h"
#include "platform/file_opener.h"

#include "home/image_cache.h"
#include "ui/theme.h"

#include <QDialog>
#include <QDir>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QFileInfo>
#include <QMenu>
#include <QPointer>
#include <QStandardPaths>
#include <QToolButton>
#include <QUuid>

namespace mw {

namespace {

// Types opened directly by the desktop; everything else is only shown in its folder.
bool opensDirectly(const QString &name)
{
    // Decided by name: what kindFor does not class as a plain file passes at once, and the
    // extension settles the rest.
    if (Backend::kindFor(name) != AttachKind::file)
        return true;
    const QString ext = attach::effectiveExtension(name);
    return ext == QLatin1String("pdf") || ext == QLatin1String("txt");
}

} // namespace

void ChatPane::attachMenu()
{
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("attachMenu"));
    const QAction *doc = menu.addAction(QStringLiteral("Documento"));
    const QAction *media = menu.addAction(QStringLiteral("Fotos e vídeos"));
    menu.addAction(QStringLiteral("Áudio"));
    const QAction *chosen = menu.exec(m_attachButton->mapToGlobal(QPoint(0, -menu.sizeHint().height())));
    if (!chosen)
        return;
    pickAndPreview(chosen == doc     ? QStringLiteral("doc")
                   : chosen == media ? QStringLiteral("media")
                                     : QStringLiteral("audio"));
}

void ChatPane::pickAndPreview(const QString &type)
{
    if (!m_chooser)
        m_chooser = platform::createFileChooser(this);
    QStringList filters;
    if (type == QLatin1String("media"))
        filters << QStringLiteral(
            "Fotos e vídeos (*.png *.jpg *.jpeg *.gif *.webp *.bmp *.mp4 *.mkv *.mov *.avi *.webm *.wmv)");
    else if (type == QLatin1String("image"))
        filters << QStringLiteral("Imagens (*.png *.jpg *.jpeg *.gif *.webp *.bmp)");
    else if (type == QLatin1String("audio"))
        filters << QStringLiteral("Áudio (*.mp3 *.wav *.ogg *.m4a *.flac *.aac *.opus)");
    QPointer<ChatPane> self(this);
    m_chooser->chooseFiles(window(), QStringLiteral("Anexar"), filters, true, [self](QStringList paths) {
        if (self && !paths.isEmpty())
            self->offerFiles(paths);
    });
}

void ChatPane::offerFiles(const QStringList &localPaths) { offerFilesTask(localPaths); }

// The paths are taken by value because the coroutine outlives the call that started it. Refused
// files are reported one by one while the kept ones go on, so one refusal does not block the rest.
QCoro::Task<void> ChatPane::offerFilesTask(QStringList localPaths)
{
    QPointer<ChatPane> self(this);
    const ChatTarget entry = m_person;
    if (!entry.valid())
        co_return;
    const attach::Checked checked = attach::check(localPaths);
    for (const QString &refusal : checked.refusals)
        toast(refusal);
    if (checked.kept.isEmpty())
        co_return;
    const std::optional<QString> caption = co_await attach::previewAndAsk(window(), checked.kept, entry.name);
    // nullopt means the preview was given up, while an empty caption is a valid answer and still
    // sends. The key is compared because sendAttachments uses m_person: after a change of
    // conversation during the preview, the files would go to the wrong chat.
    if (!self || !caption || m_person.key != entry.key)
        co_return;
    sendAttachments(checked.kept, *caption);
}

void ChatPane::sendAttachments(const QList<Attachment> &files, const QString &caption)
{
    const ChatTarget target = m_person;
    if (!target.valid() || files.isEmpty())
        return;
    const QDateTime now = QDateTime::currentDateTime();
    QStringList ids;
    for (int i = 0; i < files.size(); ++i) {
        Message m(i == 0 ? caption : QString(), fmtClock(now), true, Backend::newId(), now, files.at(i));
        m.pending = true;
        m.senderId = m_me;
        messages[target.key].append(m);
        ids << m.id;
    }
    rebuild();
    const QString shown = !caption.isEmpty()  ? caption
                          : files.size() == 1 ? attach::labelFor(files.first())
                                              : QStringLiteral("📎 %1 arquivos").arg(files.size());
    if (m_host)
        m_host->entrySent(target, shown, now);
    scrollToEnd();
    deliverInOrder(target, ids);
}

// Waits for one delivery before starting the next, so a small file cannot overtake a large one
// picked before it. deliver handles its own errors, so the loop needs no try.
QCoro::Task<void> ChatPane::deliverInOrder(ChatTarget entry, QStringList messageIds)
{
    QPointer<ChatPane> self(this);
    for (const QString &id : messageIds) {
        co_await deliver(entry, id); // a failure marks that message and the next still goes
        if (!self)
            co_return;
    }
}

QCoro::Task<bool> ChatPane::uploadAttachment(ChatTarget entry, QString conversationId, QString messageId)
{
    QPointer<ChatPane> self(this);
    const Message *m = find(entry.key, messageId);
    if (!m || !m->attachment || m->attachment->id)
        co_return bool(m);
    const Attachment file = *m->attachment;
    const QString mime = file.mime.value_or(Backend::mimeFor(file.name));
    const UploadTicket ticket = co_await Backend::requestUpload(conversationId, mime, file.name, file.size);
    if (!self || !find(entry.key, messageId))
        co_return false; // an unused ticket holds no bytes
    // The owner of the transfer: cancelling deletes it, which aborts the request where it
    // is. Apart from the progress, which may be mid-signal when a click cancels.
    QPointer<QObject> owner = new QObject(this);
    m_transfers.insert(messageId, owner);
    auto *progress = new TransferProgress(this);
    connect(progress, &TransferProgress::progressed, this, [this, messageId](qint64 done, qint64 total) {
        const int permille = total > 0 ? int(done * 1000 / total) : 0;
        if (uploadProgress.value(messageId, -1) == permille)
            return;
        uploadProgress.insert(messageId, permille);
        messageChanged(messageId);
    });
    uploadProgress.insert(messageId, 0);
    messageChanged(messageId);
    std::exception_ptr failure;
    try {
        co_await Backend::uploadFile(ticket.path, file.localPath, mime, progress->callback(), owner.data());
    } catch (...) {
        failure = std::current_exception();
    }
    progress->deleteLater();
    delete owner.data();
    if (!self)
        co_return false;
    if (m_transfers.value(messageId).isNull())
        m_transfers.remove(messageId);
    uploadProgress.remove(messageId);
    if (!find(entry.key, messageId)) {
        // Cancelled: whatever reached the service goes too.
        co_await Backend::removeFiles(QStringList(ticket.path));
        co_return false;
    }
    if (failure) {
        co_await Backend::removeFiles(QStringList(ticket.path));
        std::rethrow_exception(failure);
    }
    const QString answer = co_await Backend::finalizeUpload(ticket.id);
    if (answer != QLatin1String("ok")) {
        co_await Backend::removeFiles(QStringList(ticket.path));
        throw StorageError(answer, 0);
    }
    if (!self)
        co_return false;
    Message *sent = find(entry.key, messageId);
    if (!sent) {
        co_await Backend::removeFiles(QStringList(ticket.path));
        co_return false;
    }
    sent->attachment->id = ticket.id;
    sent->attachment->path = ticket.path;
    co_return true;
}

void ChatPane::cancelUpload(const QString &messageId)
{
    auto it = messages.find(m_person.key);
    if (it == messages.end())
        return;
    for (qsizetype i = 0; i < it->size(); ++i)
        if (it->at(i).id == messageId && it->at(i).pending) {
            it->removeAt(i);
            removedIds.insert(messageId);
            uploadProgress.remove(messageId);
            rebuild(true);
            if (m_host)
                m_host->previewChanged(m_person.key);
            // Last: the upload's own continuation may run inside the abort.
            delete m_transfers.take(messageId).data();
            return;
        }
}

QString ChatPane::attachmentActionName(const Message &m) const
{
    if (!m.attachment || m.deleted)
        return {};
    if (m.pending && uploadProgress.contains(m.id))
        return QStringLiteral("Cancelar envio");
    if (downloadProgress.contains(m.id))
        return QStringLiteral("Parar download");
    return QStringLiteral("Abrir anexo");
}

void ChatPane::attachmentClicked(const QString &messageId)
{
    const Message *m = find(m_person.key, messageId);
    if (!m || !m->attachment || m->deleted)
        return;
    if (m->pending && uploadProgress.contains(messageId)) {
        cancelUpload(messageId);
        return;
    }
    if (downloadProgress.contains(messageId)) {
        // A second click stops the download; nothing of it stays in the folder.
        delete m_transfers.take(messageId).data();
        return;
    }
    if (Backend::kindFor(m->attachment->name) == AttachKind::image && thumbnailFor(*m)) {
        viewImage(messageId);
        return;
    }
    openFile(m_person.key, messageId);
}

void ChatPane::openFile(const QString &key, const QString &messageId) { openFileTask(key, messageId); }

QCoro::Task<void> ChatPane::openFileTask(QString key, QString messageId)
{
    QPointer<ChatPane> self(this);
    const Message *m = find(key, messageId);
    if (!m || !m->attachment)
        co_return;
    const Attachment a = *m->attachment;
    QString local = a.localPath;
    try {
        if (local.isEmpty() || !QFileInfo::exists(local)) {
            if (!a.path) {
                toast(QStringLiteral("Arquivo indisponível."));
                co_return;
            }
            // Judged here from the name, never from the kind the row claims.
            if (Backend::kindFor(a.name) == AttachKind::file) {
                const QString text =
                    u'"' + a.name + QStringLiteral("\" (") + attach::fmtSize(a.size)
                    + QStringLiteral(") veio de outra pessoa. Arquivos recebidos podem conter vírus: baixe só se "
                                     "você confia em quem enviou. Ele será salvo em Downloads")
                    + QDir::separator() + QStringLiteral("Murmelwick.");
                QList<Choice> buttons;
                buttons << Choice{QStringLiteral("cancel"), QStringLiteral("Cancelar")}
                        << Choice{QStringLiteral("download"), QStringLiteral("Baixar"), Choice::filled};
                const QString choice =
                    co_await askChoice(window(), QStringLiteral("Baixar este arquivo?"), text, buttons);
                if (!self || choice != QLatin1String("download"))
                    co_return;
            }
            if (downloadProgress.contains(messageId))
                co_return; // already on its way
            toast(QStringLiteral("Baixando \"") + a.name + QStringLiteral("\"..."));
            QPointer<QObject> owner = new QObject(this);
            m_transfers.insert(messageId, owner);
            auto *progress = new TransferProgress(this);
            connect(progress, &TransferProgress::progressed, this,
                    [this, messageId, size = a.size](qint64 done, qint64 total) {
                        // The declared size stands in while the answer has no length.
                        const qint64 all = total > 0 ? total : size;
                        const int permille = all > 0 ? int(std::min<qint64>(done, all) * 1000 / all) : 0;
                        if (downloadProgress.value(messageId, -1) == permille)
                            return;
                        downloadProgress.insert(messageId, permille);
                        messageChanged(messageId);
                    });
            downloadProgress.insert(messageId, 0);
            messageChanged(messageId);
            std::exception_ptr failure;
            try {
                local =
                    co_await Backend::downloadAttachment(*a.path, a.name, progress->callback(), a.size, owner.data());
            } catch (...) {
                failure = std::current_exception();
            }
            const bool stopped = owner.isNull(); // stopped by a second click
            progress->deleteLater();
            delete owner.data();
            if (!self)
                co_return;
            if (m_transfers.value(messageId).isNull())
                m_transfers.remove(messageId);
            downloadProgress.remove(messageId);
            messageChanged(messageId);
            if (stopped)
                co_return;
            if (failure)
                std::rethrow_exception(failure);
            if (Message *got = find(key, messageId); got && got->attachment)
                got->attachment->localPath = local;
            Q_EMIT downloaded(messageId, local);
        }
        if (!m_opener)
            m_opener = platform::createFileOpener(this);
        // Judged on the name actually written.
        const QString written = QFileInfo(local).fileName();
        if (!opensDirectly(written)) {
            m_opener->revealFile(local);
            const QString ext = attach::effectiveExtension(written);
            QList<Choice> ok;
            ok << Choice{QStringLiteral("ok"), QStringLiteral("OK"), Choice::filled};
            co_await askChoice(
                window(), QStringLiteral("Arquivo potencialmente perigoso"),
                QStringLiteral("Por segurança, o Murmelwick não executa arquivos .") + ext
                    + QStringLiteral(". Mostrei o arquivo na pasta; só abra se você confia 100% em quem enviou."),
                ok);
            co_return;
        }
        if (!m_opener->openFile(local))
            throw std::runtime_error("open");
    } catch (...) {
        if (self)
            toast(QStringLiteral("Não consegui abrir \"") + a.name + QStringLiteral("\"."));
    }
}

} // namespace mw

namespace mw {

namespace {

constexpr int kThumbSize = 150; // the cache decodes at twice this width

class ImageViewer : public QDialog {
public:
    ImageViewer(QWidget *parent, bool canDownload) : QDialog(parent)
    {
        setObjectName(QStringLiteral("imageViewer"));
        setModal(true);
        setStyleSheet(QStringLiteral(
            "QDialog#imageViewer { background: #0B0F14; } QDialog#imageViewer QPushButton { color: white; }"));
        auto *col = new QVBoxLayout(this);
        col->setContentsMargins(24, 24, 24, 24);
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        if (canDownload) {
            auto *get = new QPushButton(QStringLiteral("Baixar e abrir"), this);
            get->setObjectName(QStringLiteral("viewerDownload"));
            connect(get, &QPushButton::clicked, this, [this] { done(2); });
            row->addWidget(get);
        }
        auto *close = new QPushButton(QStringLiteral("Fechar"), this);
        close->setObjectName(QStringLiteral("viewerClose"));
        connect(close, &QPushButton::clicked, this, &QDialog::reject);
        row->addWidget(close);
        col->addLayout(row);
        col->addStretch(1);
        resize(parent ? parent->window()->size() * 0.9 : QSize(900, 700));
    }
    void setPicture(const QPixmap &p)
    {
        m_picture = p;
        update();
    }
    double zoom() const { return m_zoom; }

protected:
    void paintEvent(QPaintEvent *e) override
    {
        QDialog::paintEvent(e);
        QPainter p(this);
        const QRect area = rect().adjusted(24, 64, -24, -24);
        if (m_picture.isNull()) {
            p.setPen(QColor(200, 200, 200));
            p.setFont(Theme::iconFont(48));
            p.drawText(area, Qt::AlignCenter, Theme::glyph(0xE3AD)); // broken image
            return;
        }
        const QSizeF fit =
            QSizeF(m_picture.size() / m_picture.devicePixelRatio()).scaled(area.size(), Qt::KeepAspectRatio);
        const QSizeF shown = fit * m_zoom;
        const QPointF topLeft = QPointF(area.center()) - QPointF(shown.width() / 2, shown.height() / 2) + m_offset;
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.setClipRect(area);
        p.drawPixmap(QRectF(topLeft, shown), m_picture, QRectF(m_picture.rect()));
    }
    void wheelEvent(QWheelEvent *e) override
    {
        m_zoom = std::clamp(m_zoom * (e->angleDelta().y() > 0 ? 1.15 : 1 / 1.15), 0.5, 5.0);
        update();
    }
    void mousePressEvent(QMouseEvent *e) override { m_last = e->position(); }
    void mouseMoveEvent(QMouseEvent *e) override
    {
        if (!(e->buttons() & Qt::LeftButton))
            return;
        m_offset += e->position() - m_last;
        m_last = e->position();
        update();
    }

private:
    QPixmap m_picture;
    double m_zoom = 1.0;
    QPointF m_offset, m_last;
};

} // namespace

// Three outcomes: a pixmap to draw, a null pixmap while the URL is being signed, and nullopt when
// there is no picture to show. A local file comes first and needs no signing.
std::optional<QPixmap> ChatPane::thumbnailFor(const Message &m)
{
    if (!m.attachment || m.deleted)
        return std::nullopt;
    const Attachment &a = *m.attachment;
    Picture pic;
    if (!a.localPath.isEmpty() && QFileInfo::exists(a.localPath)) {
        pic = Picture::pickedFile(a.localPath);
    } else if (!a.path) {
        return std::nullopt;
    } else {
        const auto it = m_signed.constFind(*a.path);
        if (it == m_signed.constEnd()) {
            // m_signing holds the paths being signed, so asking again before the answer starts no
            // second request. The prefix sets this key apart from the image cache keys in the same
            // map; signTask uses it to find the message to refresh.
            if (!m_signing.contains(*a.path)) {
                m_signing.insert(*a.path);
                m_thumbKeys.insert(QStringLiteral("\x01sign:") + *a.path, m.id);
                signTask(*a.path);
            }
            return QPixmap();
        }
        if (it->isEmpty())
            return std::nullopt;
        pic = Picture::remote(*it);
        if (pic.isNone())
            return std::nullopt;
    }
    m_thumbKeys.insert(ImageCache::keyFor(pic, kThumbSize), m.id);
    if (ImageCache::instance()->failed(pic, kThumbSize))
        return std::nullopt; // the chip, which opens the file
    return ImageCache::instance()->get(pic, kThumbSize);
}

// A failure is stored as an empty URL, so thumbnailFor returns nullopt instead of asking again.
// The result must be in m_signed before messageChanged, as the refreshed row looks for it there.
QCoro::Task<void> ChatPane::signTask(QString storagePath)
{
    QPointer<ChatPane> self(this);
    QString url;
    try {
        url = co_await Backend::signedUrl(storagePath);
    } catch (...) {
        url.clear();
    }
    if (!self)
        co_return;
    m_signing.remove(storagePath);
    m_signed.insert(storagePath, url);
    const QString id = m_thumbKeys.take(QStringLiteral("\x01sign:") + storagePath);
    if (!id.isEmpty())
        messageChanged(id);
}

void ChatPane::viewImage(const QString &messageId)
{
    const Message *m = find(m_person.key, messageId);
    if (!m || !m->attachment)
        return;
    const Attachment a = *m->attachment;
    auto *viewer = new ImageViewer(window(), bool(a.path));
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    // The whole picture: the local file, or a large decode of the signed URL.
    Picture pic;
    if (!a.localPath.isEmpty() && QFileInfo::exists(a.localPath))
        pic = Picture::pickedFile(a.localPath);
    else if (a.path && !m_signed.value(*a.path).isEmpty())
        pic = Picture::remote(m_signed.value(*a.path));
    constexpr int kLarge = 800;
    QPointer<ImageViewer> guard(viewer);
    if (!pic.isNone()) {
        // The thumbnail, if there is one, stands in until the 800 decode is ready. The ready
        // signal is shared with other pictures, hence the comparison with this picture's key.
        const QPixmap now = ImageCache::instance()->get(pic, kLarge);
        if (!now.isNull())
            viewer->setPicture(now);
        else
            viewer->setPicture(ImageCache::instance()->get(pic, kThumbSize));
        const QString key = ImageCache::keyFor(pic, kLarge);
        connect(ImageCache::instance(), &ImageCache::ready, viewer, [guard, key, pic](const QString &k) {
            if (guard && k == key)
                guard->setPicture(ImageCache::instance()->get(pic, kLarge));
        });
    }
    // The key is fixed now, because m_person may be another conversation when the viewer closes.
    // open() returns at once, so the result arrives through finished.
    const QString key = m_person.key;
    QPointer<ChatPane> self(this);
    connect(viewer, &QDialog::finished, this, [self, key, messageId](int result) {
        if (self && result == 2)
            self->openFile(key, messageId);
    });
    viewer->open();
}

} // namespace mw
