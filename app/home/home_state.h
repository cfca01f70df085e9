#pragma once

// The state of the main screen for one signed-in account: what the session
// keeps alive (lists, timelines, feeds, presence, calls, timers) and the
// methods that build the screen from it and carry out the person's actions.
// The methods are grouped by concern, one source file each:
//   home_state.cpp        start-up, tear-down, settings, network watch
//   home_layout.cpp       title bar, sidebar, main-pane choice, status bar
//   feedback.cpp          toast, info, pushToast, notifyAnywhere, playSfx
//   conversation_list.cpp reloadContacts, sortPeople, previews, fmtStamp
//   badges.cpp            verifiedBadge, nameWithBadge, the legend dialog
//   appearance.cpp        base colours, the palette dialog
//   calls_tab.cpp         the calls section, the call watch, the history
//
// The chat pane (ChatPane: timeline, emoji panel, composer) sits under the
// conversation header in `view.chatBody`; this state is its ChatHost. The
// pane's compose and timeline state are this state's fields of the same
// names (references into the pane, which lives as long as the screen).

#include "backend/backend.h"
#include "home/chat_pane.h"
#include "home/contact.h"
#include "feedback/murmel_toast.h"
#include "feedback/sound_service.h"
#include "home/image_cache.h"
#include "home/message.h"
#include "shell/app_prefs.h"

#include <QColor>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QAbstractScrollArea;
class QLabel;
class QLineEdit;
class QListView;
class QPlainTextEdit;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace mw {

class AvatarView;
class CallSession;
class ConversationListModel;
class GroupCallSession;
struct HomeAhead;
class Home;
class PresenceHub;
class ToastLayer;
struct IncomingCall;

namespace detail {
// Made before the fields, so that the chat pane's state can be bound to them.
struct ChatPaneHolder {
    explicit ChatPaneHolder(ChatPane *pane) : chat(pane) {}
    ChatPane *const chat;
};
} // namespace detail

// Where the three lists of a reload come from (the gateway, or a test's fakes).
struct ListSources {
    std::function<QCoro::Task<QList<ContactEntry>>()> contacts;
    std::function<QCoro::Task<QList<ChatSummary>>()> summaries;
    std::function<QCoro::Task<QList<GroupSummary>>()> groups;
    static ListSources backend();
};

class HomeState : public QObject, public ChatHost, public TypingSink, public detail::ChatPaneHolder {
    Q_OBJECT
public:
    HomeState(Home *screen, QString userId, bool dark);
    ~HomeState() override;

    // --- fields, in this order ---
    QLineEdit *searchController = nullptr;
    QPlainTextEdit *composerController = chat->composer();
    QAbstractScrollArea *timelineScroll = chat->timeline();
    QString tab = QStringLiteral("Conversas");
    QString myName = QStringLiteral("…");
    QString myStatus = QStringLiteral("Online");
    QString myMessage;
    int selectedIndex = 0;
    bool sounds = true;
    bool presenceSounds = true;
    bool notifications = true;
    bool callSounds = true;
    bool preview = true;
    double speakerVolume = 75;
    double wallpaper = 0.42;
    QColor outgoingBubble = QColor::fromRgba(0xFF238BE8);
    QColor incomingBubble = QColor::fromRgba(0xFFE8F4FF);
    QColor accent = QColor::fromRgba(0xFF64D8F5);
    QColor nightBg = QColor::fromRgba(0xFF101827);
    // "Microfone padrão do Windows" and the like, naming this system (set by the constructor).
    QString microphone;
    QString speaker;
    QString camera;
    std::optional<QString> micId;
    std::optional<QString> speakerId;
    std::optional<QString> camId;
    bool noiseCancel = true;
    std::optional<QString> myAvatarUrl;
    QList<ContactPtr> people;
    QList<ContactPtr> groups;
    QHash<QString, QList<Message>> &messages = chat->messages;
    QWidget *composerFocus = chat->composer();
    QList<ToastData> toasts;
    int toastSeq = 0;
    int &emojiCategory = chat->emojiCategory;
    bool &emojiOpen = chat->emojiOpen;
    CancelFn messagesFeed;
    QSet<QString> &historyLoaded = chat->historyLoaded;
    QSet<QString> &historyFailed = chat->historyFailed;
    QSet<QString> &loadingOlder = chat->loadingOlder;
    QHash<QString, bool> &hasMore = chat->hasMore;
    PresenceHub *hub = nullptr;
    QHash<QString, QTimer *> typingTimers;
    std::optional<QDateTime> presenceQuietUntil;
    QDateTime &lastTypingSent = chat->lastTypingSent;
    bool presenceWarned = false;
    CallSession *call = nullptr;
    std::shared_ptr<IncomingCall> incoming;
    bool ringbackOn = false;
    bool mfaEnabled = false;
    std::optional<Message> &replyTo = chat->replyTo;
    std::optional<Message> &editing = chat->editing;
    std::optional<QString> &composeFor = chat->composeFor;
    std::optional<VerificationInfo> verification;
    QTimer *refreshTimer = nullptr;
    bool hideIp = false;
    GroupCallSession *groupCall = nullptr;
    QHash<QString, ActiveCall> activeCalls;
    QList<CallHistoryEntry> callHistory;
    CancelFn callsFeed;
    QTimer *callsPoll = nullptr;
    QTimer *callsDebounce = nullptr;
    bool firstCallsLoad = true;
    QHash<QString, QList<GroupMember>> members;
    QSet<QString> membersLoading;
    QSet<QString> &revealedBlocked = chat->revealedBlocked;
    QSet<QString> createdGroups;
    QSet<QString> &blockedIds = chat->blockedIds;
    QTimer *saveTimer = nullptr;
    QTimer *netTimer = nullptr;
    std::optional<QString> savedSettingsJson;
    bool online = true;
    std::optional<QString> myBadge;
    QString myUsername;
    QList<ContactEntry> incomingRequests;
    QList<ContactEntry> outgoingRequests;
    CancelFn contactsFeed;

    // --- derived values ---
    QList<ContactPtr> all() const { return people + groups; }
    ContactPtr person() const;
    bool dark() const { return m_dark; }
    QColor bg() const;
    QColor selectedBg() const;
    const QString &userId() const { return m_userId; }
    // The screen still exists (every continuation checks it).
    bool shown() const;
    Home *screen() const;

    // --- start-up and tear-down (home_state.cpp) ---
    void start();
    void tearDown();
    void setDark(bool dark);
    // Brings every part of the screen up to date and schedules the preferences save.
    void rebuild();
    QCoro::Task<> checkNetwork();
    // The settings of the preferences file, as saved (fields 9-26, "dark", "hideIp").
    PrefEntries settingsSnapshot() const;
    QString settingsJson() const;
    void loadSavedSettings();
    void _scheduleSave();

    // --- layout (home_layout.cpp) ---
    void buildLayout();
    void selectTab(const QString &name);
    void openEntry(const ContactPtr &entry);
    QToolButton *headerButton(char16_t icon, const QString &tooltip, std::function<void()> action);

    // --- feedback (feedback.cpp) ---
    void info(const QString &title, const QString &text);
    void pushToast(const QColor &color, const QString &initial, const QString &message, const QString &title,
                   std::optional<char16_t> icon = std::nullopt, std::function<void()> onTap = {});
    void removeToast(int id);
    QCoro::Task<> notifyAnywhere(QColor color, QString initial, QString message, QString payload, QString title,
                                 std::optional<char16_t> icon = std::nullopt,
                                 std::optional<quint32> nativeId = std::nullopt, std::function<void()> onTap = {});
    void playSfx(Sfx effect);

    // --- conversation list (conversation_list.cpp) ---
    QCoro::Task<> reloadContacts(bool first = false);
    void sortPeople();
    void refreshPreviewFor(Contact &entry);
    ContactPtr contactById(const QString &userId) const;
    static QString fmtStamp(const QDateTime &time);
    static bool compareContacts(const Contact &a, const Contact &b);
    // The entries the sidebar list shows now, in order (source, filter, hidden rule).
    QList<ContactPtr> visibleEntries() const;
    ListSources sources = ListSources::backend();
    // The first loads when they were started before the screen (taken by the start-up).
    std::shared_ptr<HomeAhead> ahead;

    // --- badges (badges.cpp) ---
    QWidget *verifiedBadge(const std::optional<QString> &kind, qreal size, bool tappable = true);
    QWidget *nameWithBadge(const QString &name, const std::optional<QString> &kind, const QFont &font,
                           const QColor &color, qreal badge = 15);
    QCoro::Task<> badgeLegendDialog(std::optional<QString> highlight = std::nullopt);

    // --- verification requests (verification.cpp) ---
    // Reloads `verification` and `myBadge`; with `notify`, a decision not seen on this
    // installation yet is announced once. A load that started before one already applied is dropped.
    QCoro::Task<> loadVerification(bool notify = true);

    // --- appearance (appearance.cpp) ---
    QColor fg() const;
    QColor muted() const;
    QColor panel() const;
    QColor line() const;
    void showPaletteSettings();
    QWidget *_paletteColorRow(const QString &label, const QColor &current, std::function<void(QColor)> choose);

    // --- the chat pane's host (chat_body.cpp) ---
    void toast(const QString &text) override;
    QList<ChatTarget> forwardTargets() override;
    void entrySent(const ChatTarget &entry, const QString &preview, const QDateTime &lastAt) override;
    void previewChanged(const QString &key) override;
    void conversationOpened(const QString &key, const QString &conversationId) override;
    void conversationCleared(const QString &key, bool hidden) override;
    void markedRead(const QString &key) override;
    QString memberName(const QString &userId) override;
    void reloadConversations() override;
    // Blocking and reporting (safety.cpp).
    void reportMessage(const ChatTarget &entry, const Message &message) override;
    void chatMenuChoice(const ChatTarget &entry, const QString &value) override;
    QCoro::Task<> blockFlow(ChatTarget entry, bool askFirst = true);
    QCoro::Task<> reportFlow(ChatTarget entry, std::optional<Message> msg);
    QCoro::Task<> blockedListFlow(); // "Contatos bloqueados"
    ChatTarget targetOf(const Contact &entry) const;
    ContactPtr entryByKey(const QString &key) const;
    // Message rows of the feed.
    void onMessageInsert(const ChatMessage &row);
    void onMessageUpdate(const ChatMessage &row);

    // --- presence, typing and notification clicks (presence.cpp) ---
    void startPresence();
    void syncPresenceRooms();
    void onPresenceEvent(const QString &userId, const std::optional<QString> &status);
    void onTypingEvent(const QString &userId, bool typing);
    void sendTyping(const QString &conversationId, bool typing) override;
    // The own status, chosen in the tray or the settings: only the status is sent.
    QCoro::Task<> changeStatus(QString status);
    void onNativeResponse(const QString &actionId, const QString &payload);

    // --- the calls section and the call watch (calls_tab.cpp) ---
    void startCallWatch();
    QCoro::Task<> refreshActiveCalls();
    QCoro::Task<> loadCallHistory();
    QCoro::Task<> clearHistoryFlow();

    // Widgets of the screen that the methods above keep up to date.
    struct View {
        QWidget *sidebar = nullptr;
        AvatarView *profileAvatar = nullptr;
        QWidget *profileName = nullptr; // rebuilt with the badge
        QWidget *profileNameHolder = nullptr;
        QLabel *profileStatus = nullptr;
        QList<QWidget *> sectionRows;
        QLabel *requestsBadge = nullptr;
        QLabel *listHeader = nullptr;
        QToolButton *listHeaderButton = nullptr;
        QStackedWidget *listArea = nullptr;
        QListView *list = nullptr;
        ConversationListModel *listModel = nullptr;
        QStackedWidget *mainPane = nullptr;
        QHash<QString, QWidget *> panes;
        QWidget *chatHeader = nullptr;
        AvatarView *chatAvatar = nullptr;
        QWidget *chatNameHolder = nullptr;
        QLabel *chatStatus = nullptr;
        QLabel *chatSecond = nullptr;
        QWidget *chatBody = nullptr;
        QWidget *statusDot = nullptr;
        QLabel *statusCloud = nullptr;
        QLabel *statusText = nullptr;
        ToastLayer *toastLayer = nullptr;
        QLabel *snack = nullptr;
        QTimer *snackTimer = nullptr;
        QPointer<QWidget> paletteDialog;
    } view;

signals:
    // After every rebuild (tests and the chat view listen).
    void rebuilt();
    // A one-to-one call signal from a peer's room, and a notification's call
    // button ("accept" or "decline" with the call id), for the calls of this state.
    void callSignal(const QString &peerId, const QVariantMap &payload);
    void callNotificationAnswered(const QString &kind, const QString &callId);
    // The sidebar's list changed (a reload or a local re-sort applied).
    void listChanged();

private:
    QCoro::Task<> accountLoad();
    QCoro::Task<std::optional<MyProfile>> firstProfileLoad();
    ListSources listSources(bool first);
    void startSession();
    QCoro::Task<> loadBlocks();
    QCoro::Task<> loadMfa();
    QCoro::Task<> warmIce();
    void saveIfChanged();
    void announceNew(const QSet<QString> &oldGroupIds, const QSet<QString> &oldRequestIds);

    // home_layout.cpp
    QWidget *buildSidebar();
    QWidget *buildMainPane();
    QWidget *mainPaneWidget(const QString &key);
    QWidget *buildStatusBar();
    QWidget *buildChatPane();
    QWidget *placeholderPane(const QString &name, char16_t icon, const QString &title, const QString &text);
    QWidget *settingsPage();
    void refreshSidebar();
    void refreshMainPane();
    void refreshStatusBar();
    void refreshChatHeader();
    void buildChatBody();
    void refreshChatBody();
    void afterChatPaneBuilt();
    void restyle();
    QString mainPaneChoice() const;

    QPointer<Home> m_screen;
    QString m_userId;
    bool m_dark = false;
    bool m_started = false;
    bool m_ended = false;
    bool m_lastSavedDark = false;
    bool m_afterChatQueued = false;
    // Reloads are numbered; a reload's result is applied only when no reload
    // started after it has been applied already.
    quint64 m_reloadStarted = 0;
    quint64 m_reloadApplied = 0;
    quint64 m_verificationStarted = 0;
    quint64 m_verificationApplied = 0;
};

} // namespace mw
