#include "home/chat_pane.h"

#include "home/emoji_panel.h"
#include "home/image_cache.h"
#include "shell/accessibility.h"
#include "ui/theme.h"

#include <QDir>
#include <QFile>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QMimeData>
#include <QStandardPaths>
#include <QUuid>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

namespace mw {

namespace {
constexpr char16_t kReplyIcon = 0xE15E, kEditIcon = 0xE3C9, kKeyboardIcon = 0xE312, kPhotoIcon = 0xE3F4;
}

// --- composer field ---

ComposerEdit::ComposerEdit(QWidget *parent) : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("composer"));
    setPlaceholderText(QStringLiteral("Digite uma mensagem..."));
    setAccessibleName(QStringLiteral("Mensagem"));
    // Tab moves on to the next control instead of typing a tab character.
    setTabChangesFocus(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(WidgetWidth);
    setFont(textFont(metrics::fontBody));
    document()->setDocumentMargin(4);
    // The layout must not stretch the field vertically; its height comes from fit() at each text
    // change.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QPlainTextEdit::textChanged, this, &ComposerEdit::fit);
}

QSize ComposerEdit::sizeHint() const
{
    // One to four lines of text.
    const int lineH = fontMetrics().lineSpacing();
    int lines = 0;
    // Counts rows after wrapping, not paragraphs: two paragraphs, one of them wrapped onto three
    // rows, make 4. A block that is not laid out yet reports no rows and counts as one.
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next())
        lines += std::max(1, b.layout() ? b.layout()->lineCount() : 1);
    lines = std::clamp(lines, 1, 4);
    // With no frame and the margin of 4 this is 2 * 4 + 12 = 20, so two lines at a spacing of 18
    // need 56 pixels.
    const int frame = 2 * frameWidth() + int(2 * document()->documentMargin()) + 12;
    return QSize(200, lines * lineH + frame);
}

void ComposerEdit::fit()
{
    setFixedHeight(sizeHint().height());
    // The height tested includes margins, so at a spacing of 18 three lines (74) already pass the
    // limit of 72. That does no harm to the look, since "as needed" still hides the bar until the
    // text overflows.
    setVerticalScrollBarPolicy(document()->blockCount() > 4 || sizeHint().height() >= 4 * fontMetrics().lineSpacing()
                                   ? Qt::ScrollBarAsNeeded
                                   : Qt::ScrollBarAlwaysOff);
}

void ComposerEdit::keyPressEvent(QKeyEvent *e)
{
    // Shift+Enter falls through to the base class and starts a new line. A plain Enter, on the
    // keypad too, returns early so that no line break lands in the text being sent.
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && !(e->modifiers() & Qt::ShiftModifier)) {
        Q_EMIT submitted();
        return;
    }
    QPlainTextEdit::keyPressEvent(e);
}

namespace {

// The local files a drop or a paste carries; empty when any of it is something else.
QStringList localFilesOf(const QMimeData *source)
{
    QStringList paths;
    if (!source->hasUrls())
        return paths;
    for (const QUrl &url : source->urls()) {
        if (!url.isLocalFile())
            return {};
        paths << url.toLocalFile();
    }
    return paths;
}

} // namespace

bool ComposerEdit::canInsertFromMimeData(const QMimeData *source) const
{
    return source->hasImage() || !localFilesOf(source).isEmpty() || QPlainTextEdit::canInsertFromMimeData(source);
}

void ComposerEdit::insertFromMimeData(const QMimeData *source)
{
    // Files dropped or pasted here go to the preview, not in as their addresses.
    if (const QStringList files = localFilesOf(source); !files.isEmpty()) {
        Q_EMIT filesPasted(files);
        return;
    }
    // A pasted picture goes to the preview as a file; text pastes as text.
    if (source->hasImage() && !source->hasText()) {
        const QImage image = qvariant_cast<QImage>(source->imageData());
        if (!image.isNull()) {
            Q_EMIT imagePasted(image);
            return;
        }
    }
    QPlainTextEdit::insertFromMimeData(source);
}

// --- pane ---

ChatPane::ChatPane(QString myUserId, ChatHost *host, QWidget *parent)
    : QWidget(parent), m_me(std::move(myUserId)), m_host(host)
{
    setObjectName(QStringLiteral("chatPane"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    // Timeline area: progress, placeholder or the list.
    m_area = new QStackedWidget(this);
    auto *progress = new QWidget;
    progress->setObjectName(QStringLiteral("timelineLoading"));
    auto *pcol = new QVBoxLayout(progress);
    auto *bar = new QProgressBar;
    bar->setRange(0, 0);
    bar->setFixedSize(160, 4);
    bar->setTextVisible(false);
    pcol->addStretch(1);
    pcol->addWidget(bar, 0, Qt::AlignCenter);
    pcol->addStretch(1);
    auto *placeholder = new QWidget;
    placeholder->setObjectName(QStringLiteral("timelineEmpty"));
    auto *ecol = new QVBoxLayout(placeholder);
    ecol->addStretch(1);
    auto *icon = Theme::iconLabel(icons::chat, 48, Theme::palette().mutedText, placeholder);
    ecol->addWidget(icon, 0, Qt::AlignCenter);
    m_placeholderTitle = new QLabel(placeholder);
    m_placeholderTitle->setObjectName(QStringLiteral("emptyTitle"));
    m_placeholderTitle->setProperty("mwRole", "subtitle");
    ecol->addWidget(m_placeholderTitle, 0, Qt::AlignCenter);
    auto *hint = new QLabel(QStringLiteral("Envie uma mensagem para começar."), placeholder);
    hint->setProperty("mwRole", "muted");
    ecol->addWidget(hint, 0, Qt::AlignCenter);
    ecol->addStretch(1);
    m_timeline = new TimelineView;
    m_area->addWidget(progress);
    m_area->addWidget(placeholder);
    m_area->addWidget(m_timeline);
    col->addWidget(m_area, 1);

    m_emoji = new EmojiPanel(this);
    m_emoji->hide();
    col->addWidget(m_emoji);

    // Reply / edit banner.
    m_banner = new QWidget(this);
    m_banner->setObjectName(QStringLiteral("composerBanner"));
    Theme::setRole(m_banner, "card");
    auto *brow = new QHBoxLayout(m_banner);
    brow->setContentsMargins(0, 6, 8, 6);
    auto *accentBar = new QWidget(m_banner);
    accentBar->setObjectName(QStringLiteral("bannerBar"));
    accentBar->setFixedWidth(4);
    brow->addWidget(accentBar);
    m_bannerIcon = new QLabel(m_banner);
    m_bannerIcon->setFont(Theme::iconFont(20));
    brow->addWidget(m_bannerIcon);
    auto *bcol = new QVBoxLayout;
    bcol->setSpacing(0);
    m_bannerTitle = new QLabel(m_banner);
    m_bannerTitle->setObjectName(QStringLiteral("bannerTitle"));
    m_bannerTitle->setFont(Theme::font(metrics::fontSmall, QFont::Bold));
    m_bannerText = new QLabel(m_banner);
    m_bannerText->setObjectName(QStringLiteral("bannerText"));
    m_bannerText->setProperty("mwRole", "muted");
    m_bannerText->setFont(textFont(metrics::fontSmall));
    bcol->addWidget(m_bannerTitle);
    bcol->addWidget(m_bannerText);
    brow->addLayout(bcol, 1);
    auto *cancel = Theme::iconButton(icons::close, QStringLiteral("Cancelar"), m_banner);
    cancel->setObjectName(QStringLiteral("bannerCancel"));
    brow->addWidget(cancel);
    connect(cancel, &QToolButton::clicked, this, &ChatPane::cancelCompose);
    m_banner->hide();
    col->addWidget(m_banner);

    // Composer row.
    auto *row = new QWidget(this);
    row->setObjectName(QStringLiteral("composerRow"));
    auto *rlay = new QHBoxLayout(row);
    rlay->setContentsMargins(12, 8, 12, 10);
    rlay->setSpacing(6);
    m_emojiButton = Theme::iconButton(icons::moodEmoji, QStringLiteral("Emoji"), row, 22, 40);
    m_emojiButton->setObjectName(QStringLiteral("emojiButton"));
    rlay->addWidget(m_emojiButton, 0, Qt::AlignBottom);
    m_composer = new ComposerEdit(row);
    rlay->addWidget(m_composer, 1);
    m_attachButton = Theme::iconButton(icons::attachFile, QStringLiteral("Anexar"), row, 22, 40);
    m_attachButton->setObjectName(QStringLiteral("attachButton"));
    rlay->addWidget(m_attachButton, 0, Qt::AlignBottom);
    m_photoButton = Theme::iconButton(kPhotoIcon, QStringLiteral("Enviar foto"), row, 22, 40);
    m_photoButton->setObjectName(QStringLiteral("photoButton"));
    rlay->addWidget(m_photoButton, 0, Qt::AlignBottom);
    m_sendButton = Theme::iconButton(icons::send, QStringLiteral("Enviar"), row, 20, 42);
    m_sendButton->setObjectName(QStringLiteral("sendButton"));
    rlay->addWidget(m_sendButton, 0, Qt::AlignBottom);
    col->addWidget(row);

    connect(m_emojiButton, &QToolButton::clicked, this, &ChatPane::emojiPanel);
    connect(m_attachButton, &QToolButton::clicked, this, &ChatPane::attachMenu);
    connect(m_photoButton, &QToolButton::clicked, this, [this] { pickAndPreview(QStringLiteral("image")); });
    connect(m_composer, &ComposerEdit::imagePasted, this, &ChatPane::pasteImage);
    connect(m_composer, &ComposerEdit::filesPasted, this, &ChatPane::offerFiles);
    connect(m_timeline, &TimelineView::attachmentRequested, this, &ChatPane::attachmentClicked);
    // What a bubble paints to click (its file chip, its menu arrow), for a screen reader; Enter
    // opens the file of the current message, the Menu key stays the timeline's own.
    a11y::RowActions rowActions;
    rowActions.names = [this](const QModelIndex &i) {
        QStringList names;
        const Message *m = m_timeline->timelineModel()->message(i.row());
        if (!m || i.data(TimelineModel::KindRole).toInt() != int(TimelineItem::bubble))
            return names;
        const QString file = attachmentActionName(*m);
        if (!file.isEmpty())
            names.append(file);
        names.append(QStringLiteral("Mais opções"));
        return names;
    };
    rowActions.primary = [this](const QModelIndex &i) {
        const Message *m = m_timeline->timelineModel()->message(i.row());
        return m && i.data(TimelineModel::KindRole).toInt() == int(TimelineItem::bubble) ? attachmentActionName(*m)
                                                                                         : QString();
    };
    rowActions.run = [this](const QModelIndex &i, const QString &name, QPoint at) {
        const Message *m = m_timeline->timelineModel()->message(i.row());
        if (!m)
            return;
        const QString id = m->id;
        if (name == QLatin1String("Mais opções"))
            showMessageMenu(id, at);
        else
            attachmentClicked(id);
    };
    rowActions.menuKey = false;
    a11y::setRowActions(m_timeline, std::move(rowActions));
    setAcceptDrops(true);
    connect(ImageCache::instance(), &ImageCache::ready, this, [this](const QString &key) {
        const QString id = m_thumbKeys.value(key);
        if (!id.isEmpty())
            messageChanged(id);
    });
    connect(m_sendButton, &QToolButton::clicked, this, &ChatPane::send);
    connect(m_composer, &ComposerEdit::submitted, this, &ChatPane::send);
    connect(m_composer, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_inserting)
            onComposerChanged(m_composer->toPlainText());
    });
    connect(m_emoji, &EmojiPanel::categoryChosen, this, [this](int i) {
        emojiCategory = i;
        m_emoji->setCategory(i);
    });
    connect(m_emoji, &EmojiPanel::picked, this, &ChatPane::insertEmoji);
    connect(m_timeline, &TimelineView::olderRequested, this, [this] { loadOlder(m_person); });
    connect(m_timeline, &TimelineView::retryRequested, this, [this](const QString &id) { retrySend(m_person, id); });
    connect(m_timeline, &TimelineView::menuRequested, this, &ChatPane::showMessageMenu);
    connect(m_timeline, &TimelineView::revealRequested, this, [this](const QString &id) {
        revealedBlocked.insert(id);
        rebuild(true);
    });
    connect(Theme::instance(), &Theme::changed, this, [this](bool dark) {
        TimelineLook look = m_look;
        look.dark = dark;
        setLook(look);
    });

    TimelineLook look;
    look.dark = Theme::isDark();
    setLook(look);
    setEnabled(false);
}

ChatPane::~ChatPane() = default;

void ChatPane::dragEnterEvent(QDragEnterEvent *e)
{
    if (m_person.valid() && !localFilesOf(e->mimeData()).isEmpty())
        e->acceptProposedAction();
}

void ChatPane::dropEvent(QDropEvent *e)
{
    const QStringList paths = localFilesOf(e->mimeData());
    if (paths.isEmpty() || !m_person.valid())
        return;
    e->acceptProposedAction();
    offerFiles(paths);
}

void ChatPane::pasteImage(const QImage &image)
{
    // Written as a PNG in this user's own cache folder, then offered like a picked file.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/pasted");
    if (!QDir().mkpath(folder))
        return;
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString path = folder + QStringLiteral("/imagem-")
                         + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) + u'-'
                         + QUuid::createUuid().toString(QUuid::Id128).left(6) + QStringLiteral(".png");
    if (!image.save(path, "PNG")) {
        toast(QStringLiteral("Não consegui colar a imagem."));
        return;
    }
    offerFiles({path});
}

void ChatPane::setLook(const TimelineLook &look)
{
    m_look = look;
    m_look.group = m_person.isGroup;
    m_look.loadingOlder = loadingOlder.contains(m_person.key);
    m_look.senderName = [this](const Message &m) { return senderName(m); };
    m_look.replyAuthor = [this](const Message &m) { return replyAuthor(m); };
    m_look.uploadProgress = [this](const QString &id) { return uploadProgress.value(id, -1); };
    m_look.downloadProgress = [this](const QString &id) { return downloadProgress.value(id, -1); };
    m_look.thumbnail = [this](const Message &m) { return thumbnailFor(m); };
    if (!m_look.colorFor) {
        m_look.colorFor = [](const QString &id) {
            static const QRgb palette[] = {0xFFE7B4C7, 0xFFB8D4F6, 0xFFD3C2F1, 0xFFF1D1A9, 0xFFAEDBD9, 0xFFF0C1C1};
            int sum = 0;
            for (QChar c : id)
                sum += c.unicode();
            // Sender lines sit on a light bubble: a darker shade of the avatar colour.
            return QColor::fromRgba(palette[sum % 6]).darker(170);
        };
    }
    m_timeline->setLook(m_look);
    m_emoji->setAccent(m_look.accent);
    m_banner->findChild<QWidget *>(QStringLiteral("bannerBar"))
        ->setStyleSheet(QStringLiteral("background: %1; border-radius: 2px;").arg(m_look.accent.name()));
    const bool light =
        0.2126 * m_look.accent.redF() + 0.7152 * m_look.accent.greenF() + 0.0722 * m_look.accent.blueF() > 0.55;
    m_sendButton->setStyleSheet(
        QStringLiteral("QToolButton#sendButton { background: %1; color: %2; border-radius: 21px; }")
            .arg(m_look.accent.name(), light ? QStringLiteral("#172746") : QStringLiteral("white")));
    m_emojiButton->setText(Theme::glyph(emojiOpen ? kKeyboardIcon : icons::moodEmoji));
    m_emojiButton->setStyleSheet(emojiOpen ? QStringLiteral("color: %1;").arg(m_look.accent.name()) : QString());
}

void ChatPane::setBlockedIds(const QSet<QString> &ids)
{
    blockedIds = ids;
    rebuild(true);
}

void ChatPane::open(const ChatTarget &entry)
{
    // The draft and the typing state belong to the old conversation, so both are dealt with before
    // m_person is replaced. Opening the same key again skips this and leaves the text and scroll
    // position alone.
    if (m_person.valid() && m_person.key != entry.key) {
        drafts.insert(m_person.key, m_composer->toPlainText());
        stopTyping();
    }
    const bool changed = m_person.key != entry.key;
    m_person = entry;
    // The caller's entry may predate the conversation; an id learned since then is filled in so
    // that history can be found.
    if (m_conversations.contains(entry.key) && m_person.conversationId.isEmpty())
        m_person.conversationId = m_conversations.value(entry.key);
    m_targets.insert(entry.key, m_person);
    setEnabled(entry.valid());
    if (changed) {
        m_inserting = true;
        // take() empties the stored draft: while the conversation is open, the composer holds the
        // only copy, and the next switch stores it again.
        m_composer->setPlainText(drafts.take(entry.key));
        m_composer->moveCursor(QTextCursor::End);
        m_inserting = false;
    }
    // Called with its own look to refresh the group flag and callbacks for the new target before
    // the items are laid out.
    setLook(m_look);
    rebuild();
    if (changed)
        m_timeline->scrollToBottom();
    composerBanner();
    ensureHistory(m_person);
    if (m_person.unread > 0)
        markRead(m_person);
}

// The pointer leads into the stored list, so changes through it are permanent, but it must not be
// kept across an append or removal. Returns null for an unknown key or id.
Message *ChatPane::find(const QString &key, const QString &messageId)
{
    auto it = messages.find(key);
    if (it == messages.end())
        return nullptr;
    for (Message &m : *it)
        if (m.id == messageId)
            return &m;
    return nullptr;
}

// The open conversation answers from m_person, which is the most current copy. For a key never
// seen, the result is a default target whose own key is not filled in.
ChatTarget ChatPane::targetFor(const QString &key) const
{
    if (key == m_person.key)
        return m_person;
    ChatTarget t = m_targets.value(key);
    if (t.conversationId.isEmpty())
        t.conversationId = m_conversations.value(key);
    return t;
}

// The entry's own id wins over the map; the result is empty when neither has one, meaning no
// conversation is known yet.
QString ChatPane::conversationOf(const ChatTarget &entry) const
{
    return entry.conversationId.isEmpty() ? m_conversations.value(entry.key) : entry.conversationId;
}

QString ChatPane::senderName(const Message &m) const
{
    if (!m.senderId || m.senderId->isEmpty())
        return QStringLiteral("Alguém");
    if (*m.senderId == m_me)
        return QStringLiteral("Você");
    return m_host ? m_host->memberName(*m.senderId) : QStringLiteral("Alguém");
}

// In a direct chat a reply that is not to oneself can only be to the other person, so the stored
// sender is not looked up, even when it is empty.
QString ChatPane::replyAuthor(const Message &m) const
{
    const QString who = m.replySenderId.value_or(QString());
    if (who == m_me)
        return QStringLiteral("Você");
    if (!m_person.isGroup)
        return m_person.name;
    // Groups borrow senderName() through a throwaway message, which also gives the fallback name
    // for an empty sender.
    Message probe;
    probe.senderId = who;
    return senderName(probe);
}

void ChatPane::toast(const QString &text)
{
    if (m_host)
        m_host->toast(text);
}

void ChatPane::rebuild(bool keepAnchor)
{
    m_look.loadingOlder = loadingOlder.contains(m_person.key);
    // The model holds its own copy of the look, so the flag is set in both places instead of
    // running the whole of setLook().
    m_timeline->timelineModel()->look.loadingOlder = m_look.loadingOlder;
    auto it = messages.find(m_person.key);
    // Null means the conversation has no entry in messages yet; an entry without messages still
    // passes a real pointer. refreshPlaceholder() relies on the same difference.
    const QList<Message> *list = it == messages.end() ? nullptr : &*it;
    m_timeline->setContent(list, list ? chatItems(*list) : QVector<TimelineItem>{}, keepAnchor);
    refreshPlaceholder();
    Q_EMIT rebuilt();
}

void ChatPane::refreshPlaceholder()
{
    const auto it = messages.constFind(m_person.key);
    if (it != messages.constEnd() && !it->isEmpty()) {
        m_area->setCurrentIndex(2);
        return;
    }
    const bool loading = !conversationOf(m_person).isEmpty() && !historyLoaded.contains(m_person.key)
                         && !historyFailed.contains(m_person.key);
    // The request is in flight while the key is loaded but its page has not come.
    const bool inFlight = historyLoaded.contains(m_person.key) && it == messages.constEnd();
    m_placeholderTitle->setText(QStringLiteral("Conversa com ") + m_person.name);
    m_area->setCurrentIndex(loading || inFlight ? 0 : 1);
}

void ChatPane::messageChanged(const QString &messageId) { m_timeline->messageChanged(messageId); }

} // namespace mw
