#pragma once

// The chat pane below the header: the timeline of the open conversation, the
// emoji panel, the reply/edit banner and the composer. It keeps every loaded
// timeline of the account, the paging marks, the compose state, the drafts and
// the outbox of messages not yet acknowledged.
//
// Method groups: chat_timeline.cpp (history, paging, items, read marks,
// receiving), chat_composer.cpp (sending, reply and edit, the message menu,
// forward, delete, clear and hide, typing, emoji), chat_outbox.cpp (the
// outbox file), chat_pane.cpp (the widgets).

#include "home/chat_types.h"
#include "home/message.h"
#include "home/timeline_view.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <optional>

class QDragEnterEvent;
class QDropEvent;
class QImage;
class QLabel;
class QMimeData;
class QStackedWidget;
class QToolButton;

namespace mw {
namespace platform {
class FileChooser;
class FileOpener;
} // namespace platform

class EmojiPanel;
class TransferProgress;

// The composer's text field: Enter sends, Shift+Enter breaks the line; 1 to 4 lines high.
class ComposerEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ComposerEdit(QWidget *parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
Q_SIGNALS:
    void submitted();
    void imagePasted(const QImage &image);
    void filesPasted(const QStringList &localPaths);

protected:
    void keyPressEvent(QKeyEvent *e) override;
    bool canInsertFromMimeData(const QMimeData *source) const override;
    void insertFromMimeData(const QMimeData *source) override;

private:
    void fit();
};

class ChatPane : public QWidget {
    Q_OBJECT
public:
    ChatPane(QString myUserId, ChatHost *host, QWidget *parent = nullptr);
    ~ChatPane() override;

    void setTypingSink(TypingSink *sink) { m_typing = sink; }
    void setLook(const TimelineLook &look); // colours and dark mode (group and callbacks are set here)
    void setBlockedIds(const QSet<QString> &ids);

    // Shows a conversation: keeps the draft of the one left, brings back its own.
    void open(const ChatTarget &entry);
    const ChatTarget &current() const { return m_person; }

    // --- timeline (chat_timeline.cpp) ---
    void ensureHistory(const ChatTarget &entry);
    void loadOlder(const ChatTarget &entry);
    QVector<TimelineItem> chatItems(const QList<Message> &list) const;
    void markRead(const ChatTarget &entry);
    void scrollToEnd();
    // A message row from the feed for the conversation of `key`; false when dropped
    // (already shown, an own echo, or a message removed here).
    bool receiveInsert(const QString &key, const ChatMessage &row);
    void receiveUpdate(const QString &key, const ChatMessage &row);
    // Reads the newest page of a loaded conversation again and adds what is missing
    // (after the feed was away).
    void reloadLatest(const ChatTarget &entry);
    // Clearing, blocking, leaving: forget a conversation's list and marks.
    void dropConversation(const QString &key);
    // A conversation-list reload: failed first pages may be asked again.
    void clearHistoryFailures() { historyFailed.clear(); }

    // --- composer (chat_composer.cpp) ---
    void send();
    void sendDirect(const QString &text);
    QCoro::Task<void> deliver(ChatTarget entry, QString messageId);
    void retrySend(const ChatTarget &entry, const QString &messageId);
    void startReply(const Message &message);
    void startEdit(const Message &message);
    void submitEdit(const QString &text);
    void cancelCompose();
    void composerBanner();
    void showMessageMenu(const QString &messageId, const QPoint &globalPos);
    void forwardFlow(const Message &message);
    void forwardTo(const ChatTarget &entry, const Message &message);
    void deleteFlow(const Message &message);
    void chatMenu();
    void clearChatFlow(const ChatTarget &entry, bool hide);
    void onComposerChanged(const QString &text);
    void stopTyping();
    void emojiPanel();
    void insertEmoji(const QString &emoji);

    // --- attachments (chat_attach.cpp) ---
    void attachMenu();
    // "doc", "media", "audio" or "image": the system's picker for that type.
    void pickAndPreview(const QString &type);
    // Picked, dropped or pasted files: checked, previewed with a caption, sent.
    void offerFiles(const QStringList &localPaths);
    void sendAttachments(const QList<Attachment> &files, const QString &caption);
    // The upload step of a delivery; false when the message went away meanwhile.
    QCoro::Task<bool> uploadAttachment(ChatTarget entry, QString conversationId, QString messageId);
    // Takes the message away and aborts its file's transfer where it is.
    void cancelUpload(const QString &messageId);
    void attachmentClicked(const QString &messageId);
    // What a click on the message's file chip does now, as a screen reader names it (empty: no chip).
    QString attachmentActionName(const Message &m) const;
    void openFile(const QString &key, const QString &messageId);
    // The thumbnail of a picture message (see TimelineLook::thumbnail).
    std::optional<QPixmap> thumbnailFor(const Message &m);
    // The zoom-and-pan viewer of a picture message.
    void viewImage(const QString &messageId);

    // --- outbox (chat_outbox.cpp) ---
    // The file of this account's unacknowledged messages.
    static QString outboxPath(const QString &userId);
    // Puts every message of the outbox back as pending and delivers it again; the
    // owner calls it once its feeds are up.
    void resumeOutbox();

    // State (the main screen's fields of the same names).
    QHash<QString, QList<Message>> messages;
    QSet<QString> historyLoaded, historyFailed, loadingOlder;
    QHash<QString, bool> hasMore;
    std::optional<Message> replyTo, editing;
    std::optional<QString> composeFor;
    QDateTime lastTypingSent = QDateTime::fromSecsSinceEpoch(0);
    bool emojiOpen = false;
    int emojiCategory = 0;
    QSet<QString> revealedBlocked, blockedIds;
    QHash<QString, QString> drafts; // by conversation key
    QSet<QString> removedIds; // removed here: late feed rows are dropped
    QHash<QString, int> uploadProgress; // message id -> permille of its file sent
    QHash<QString, int> downloadProgress; // message id -> permille of its file received

    // Widgets (named for tests and accessibility).
    TimelineView *timeline() const { return m_timeline; }
    ComposerEdit *composer() const { return m_composer; }

Q_SIGNALS:
    // After every rebuild of what the pane shows.
    void rebuilt();
    // A received file was saved at `localPath`.
    void downloaded(const QString &messageId, const QString &localPath);

protected:
    void dragEnterEvent(QDragEnterEvent *e) override;
    void dropEvent(QDropEvent *e) override;

private:
    QCoro::Task<void> ensureHistoryTask(ChatTarget entry);
    QCoro::Task<void> loadOlderTask(ChatTarget entry);
    QCoro::Task<void> submitEditTask(QString key, QString messageId, QString text);
    QCoro::Task<void> deleteTask(ChatTarget entry, Message message);
    QCoro::Task<void> forwardTask(Message message);
    QCoro::Task<void> chatMenuTask(ChatTarget entry);
    QCoro::Task<void> clearChatTask(ChatTarget entry, bool hide);
    QCoro::Task<void> offerFilesTask(QStringList localPaths);
    QCoro::Task<void> deliverInOrder(ChatTarget entry, QStringList messageIds);
    QCoro::Task<void> openFileTask(QString key, QString messageId);
    void pasteImage(const QImage &image);
    QCoro::Task<void> signTask(QString storagePath);
    QCoro::Task<void> reloadLatestTask(ChatTarget entry);

    void prependPage(const QString &key, const QList<ChatMessage> &page);
    Message shared(Message m);
    void rebuild(bool keepAnchor = false);
    void refreshPlaceholder();
    void messageChanged(const QString &messageId);
    Message *find(const QString &key, const QString &messageId);
    ChatTarget targetFor(const QString &key) const;
    QString conversationOf(const ChatTarget &entry) const;
    QString replyAuthor(const Message &m) const;
    QString senderName(const Message &m) const;
    void toast(const QString &text);

    void outboxPut(const ChatTarget &entry, const Message &message);
    void outboxDrop(const QString &messageId);
    void outboxWrite();

    QString m_me;
    ChatHost *m_host;
    TypingSink *m_typing = nullptr;
    ChatTarget m_person;
    TimelineLook m_look;
    QHash<QString, QString> m_conversations; // key -> conversation id learnt here
    QHash<QString, ChatTarget> m_targets; // key -> the entry last seen
    QList<QJsonObject> m_outbox;
    QSet<QString> m_ids; // user ids the timelines share

    QStackedWidget *m_area = nullptr;
    QLabel *m_placeholderTitle = nullptr;
    TimelineView *m_timeline = nullptr;
    EmojiPanel *m_emoji = nullptr;
    QWidget *m_banner = nullptr;
    QLabel *m_bannerIcon = nullptr;
    QLabel *m_bannerTitle = nullptr;
    QLabel *m_bannerText = nullptr;
    QToolButton *m_emojiButton = nullptr;
    QToolButton *m_attachButton = nullptr;
    QToolButton *m_photoButton = nullptr;
    platform::FileChooser *m_chooser = nullptr;
    platform::FileOpener *m_opener = nullptr;
    QHash<QString, QString> m_signed; // storage path -> signed URL ("" when refused)
    QSet<QString> m_signing;
    QHash<QString, QString> m_thumbKeys; // picture cache key -> message id
    // Message id -> the owner of its file's transfer in flight; deleting it aborts the transfer.
    QHash<QString, QPointer<QObject>> m_transfers;
    ComposerEdit *m_composer = nullptr;
    QToolButton *m_sendButton = nullptr;
    bool m_inserting = false;
};

} // namespace mw
