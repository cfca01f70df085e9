#pragma once

// The one gateway to the backend service.
//
// `Backend` has static members only and forwards to the default
// `BackendClient` (made by `Backend::init`). A `BackendClient` holds one
// project URL, its publishable key, its own auth session, HTTP access and
// realtime connection; tests make two of them to act as two people.
//
// Rules for every operation:
// - Each asynchronous operation is a QCoro::Task. Failures are exceptions
//   from errors.h (AuthError, DatabaseError, StorageError, TransportError,
//   FunctionError, DecodeError, PlainError) unless the operation is marked
//   "never fails", in which case it catches everything and returns the value
//   stated beside it.
// - An operation that needs a signed-in user and finds none throws
//   PlainError("Você não está logado.").
// - A table update or delete that changed no row is a failure (a
//   DatabaseError with code "no_rows_changed" and a sentence for the person):
//   the server's row rules filter such writes out silently.
// - A status change (updateStatus) is sent on its own, so that it cannot undo
//   a profile saved meanwhile.
// - Records are decoded strictly (records.h): a bad row fails the operation.
//
// Storage, calls and feeds (the sections marked below) are implemented in
// storage*.cpp, calls*.cpp, feeds*.cpp; the realtime client in realtime/.

#include "backend/errors.h"
#include "backend/records.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QFile;
class QIODevice;
class QNetworkAccessManager;
class QTimer;

namespace mw {

namespace rt {
class RealtimeClient;
}

class SessionStore;
struct HttpReply;

// Why the authentication state changed.
enum class AuthEvent {
    initialSession, // init restored (or found no) stored session
    signedIn,
    signedOut,
    tokenRefreshed,
    userUpdated,
    mfaChallengeVerified, // the session reached aal2
    passwordRecovery,
};

// Fires once for every authentication change of one client.
class AuthChanges : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void changed(mw::AuthEvent event);
};

// Transfer progress: bytes done, bytes total (-1 when unknown).
using ProgressFn = std::function<void(qint64 done, qint64 total)>;
// Cancels a change feed; calling it twice is harmless, and so is calling it after the
// feed's context object is gone.
using CancelFn = std::function<void()>;
// A message row of the feed, decoded (a row that does not decode is dropped with a warning).
using MessageFn = std::function<void(const ChatMessage &message)>;
using ChangeFn = std::function<void()>;

class BackendClient : public QObject {
    Q_OBJECT
public:
    enum class Persistence {
        stored, // session kept in the credential store across runs
        memory, // session lives in memory only (temporary clients, tests)
    };

    BackendClient(const QUrl &projectUrl, const QString &publishableKey, Persistence persistence = Persistence::stored,
                  QObject *parent = nullptr);
    ~BackendClient() override;

    // Restores the stored session (refreshing it when it expired) and starts
    // the refresh schedule. When it completes the stored session is in force.
    QCoro::Task<void> start();
    // Stops timers and drops the in-memory session without telling the service.
    void dispose();
    // Ends the client for good: disposes it, makes every new operation fail, cuts the
    // operations in flight short (they fail too) and deletes the object once none of its
    // coroutines is suspended any more. Nothing may use the pointer afterwards.
    void closeWhenIdle();

    // --- configuration and identity ---
    const QUrl &projectUrl() const { return m_url; }
    const QString &publishableKey() const { return m_key; }
    // First label of the project URL's host name.
    QString projectRef() const;
    // "sb-" + project ref + "-auth-token" for a hosted project; for a local stack (an
    // address or "localhost") its host and port take the ref's place.
    QString storageKey() const;

    std::optional<QString> userId() const;
    std::optional<QString> email() const;
    // Current access token, empty when signed out.
    QString accessToken() const;
    // Unix seconds at which the access token expires; 0 when signed out.
    qint64 expiresAt() const;
    bool hasSession() const;
    // Grows with every session change (sign-in, refresh, sign-out): a caller
    // that started work under one value can drop a result that arrives later.
    quint64 sessionGeneration() const { return m_sessionGeneration; }
    AuthChanges *authChanges() const { return m_authChanges; }

    // Refreshes the session now (the schedule does this by itself). Throws
    // when the service rejects the refresh token (the session is dropped) or
    // the network fails (the session is kept).
    QCoro::Task<void> refreshSession();

    // --- realtime (implemented with the realtime client in realtime/) ---
    // The client's realtime connection, made on first use, owned by this client.
    rt::RealtimeClient *realtime();
    // Hands the current access token (none when signed out) to the realtime
    // client and every joined channel. Never fails. Run on every session change.
    void syncRealtimeAuth();

    // --- sign-in, sign-up, sign-out ---
    QCoro::Task<void> signIn(QString email, QString password);
    QCoro::Task<bool> signUp(QString displayName, QString email, QString password, QString username);
    QCoro::Task<bool> usernameAvailable(QString username);
    QCoro::Task<void> signOut();
    QCoro::Task<void> signOutLocal(); // never fails
    QCoro::Task<void> signOutOthers();

    // --- recovery and password ---
    QCoro::Task<void> sendRecoveryCode(QString email);
    QCoro::Task<void> confirmRecovery(QString code, QString email, QString newPassword);
    QCoro::Task<void> changePassword(QString currentPassword, QString newPassword, bool endOtherSessions);
    // Sets the user's password on this session (PUT /user).
    QCoro::Task<void> updatePassword(QString newPassword);

    // --- two-step verification ---
    QCoro::Task<bool> mfaNeeded(); // never fails: false
    QCoro::Task<std::optional<QString>> mfaFactorId();
    QCoro::Task<void> mfaLogin(QString code);
    QCoro::Task<MfaEnrollment> mfaStartEnroll();
    QCoro::Task<void> mfaConfirmEnroll(QString factorId, QString code);
    QCoro::Task<void> mfaCancelEnroll(QString factorId); // never fails
    QCoro::Task<void> mfaDisable();

    // --- account state ---
    QCoro::Task<std::optional<QString>> suspensionReason(); // never fails: none
    QCoro::Task<bool> legalAccepted(); // never fails: true
    QCoro::Task<void> recordLegal();
    QCoro::Task<void> registerDevice(); // never fails
    QCoro::Task<bool> isReachable(); // never fails: false

    // --- conversations and messages ---
    QCoro::Task<QList<ContactEntry>> myContacts();
    QCoro::Task<QList<ChatSummary>> chatSummaries();
    QCoro::Task<QList<GroupSummary>> myGroups();
    QCoro::Task<QString> openDirect(QString userId);
    QCoro::Task<void> markRead(QString conversationId); // never fails
    QCoro::Task<void> clearConversation(QString conversationId);
    QCoro::Task<void> hideConversation(QString conversationId);
    QCoro::Task<std::optional<FoundProfile>> findProfile(QString username);
    // At most 50 messages, oldest first; `before` filters created_at strictly less.
    QCoro::Task<QList<ChatMessage>> loadMessages(QString conversationId,
                                                 std::optional<QDateTime> before = std::nullopt);
    // The page older than `oldest`, sending its creation time back exactly as received.
    QCoro::Task<QList<ChatMessage>> loadMessagesBefore(QString conversationId, ChatMessage oldest);
    QCoro::Task<void> sendMessage(QStringList attachmentIds, QString body, QString conversationId, bool forwarded,
                                  QString id, std::optional<QString> replyToId = std::nullopt);
    QCoro::Task<void> editMessage(QString messageId, QString body);
    QCoro::Task<void> deleteForMe(QString messageId);
    QCoro::Task<void> deleteForAll(QString messageId);

    // --- storage (storage*.cpp) ---
    QCoro::Task<UploadTicket> requestUpload(QString conversationId, QString mime, QString name, qint64 size);
    // With `owner` the transfer ends with it: deleting the owner while the bytes go up
    // aborts the request (the call fails with a cancelled TransportError) and the service
    // keeps nothing of it.
    QCoro::Task<void> uploadFile(QString storagePath, QString localPath, QString contentType, ProgressFn progress = {},
                                 QObject *owner = nullptr);
    QCoro::Task<QString> finalizeUpload(QString attachmentId);
    QCoro::Task<void> removeFiles(QStringList storagePaths); // never fails
    QCoro::Task<AttachmentLimits> attachmentLimits();
    QCoro::Task<QString> signedUrl(QString storagePath);
    // Saves the file in the download folder under a clean free name and returns its path.
    // `declaredSize` (the attachment's size, 0 when unknown) is checked besides the
    // answer's length: a shorter or longer file is a failure and leaves nothing behind.
    // With `owner` the download ends with it, as an upload does.
    QCoro::Task<QString> downloadAttachment(QString storagePath, QString fileName, ProgressFn progress = {},
                                            qint64 declaredSize = 0, QObject *owner = nullptr);
    QCoro::Task<QString> uploadAvatar(QString localImagePath);
    QCoro::Task<QString> uploadGroupAvatar(QString conversationId, QString localImagePath);
    QCoro::Task<void> deleteAvatar(QString avatarUrl); // never fails
    QCoro::Task<void> deleteGroupAvatar(QString groupAvatarUrl); // never fails
    // --- end storage ---

    // --- feeds (feeds*.cpp) ---
    // Each returns at once; the channel joins in the background. A feed belongs to its
    // `context`: when that object is destroyed the feed ends as if cancelled, and no callback
    // runs after that. Callbacks run on the context's (the UI) thread, one change at a time.
    // Messages: inserts (any sender, own ones included) to `onInsert`, changes (edits,
    // deletions for all) to `onUpdate`.
    CancelFn watchMessages(QObject *context, MessageFn onInsert, MessageFn onUpdate);
    // Any change of the user's contacts or requests.
    CancelFn watchContacts(QObject *context, ChangeFn onChange);
    // Any change of calls or call participants the user may see.
    CancelFn watchCalls(QObject *context, ChangeFn onChange);
    // Each time the user's feed joins again after it was away (not its first join):
    // what was committed meanwhile was not delivered and must be read again. Call
    // after a watch*; ends with `context`.
    void onFeedResumed(QObject *context, ChangeFn onResumed);
    // --- end feeds ---

    // --- people, blocks and reports ---
    QCoro::Task<QString> sendRequest(QString username);
    QCoro::Task<void> acceptRequest(QString contactId);
    QCoro::Task<void> removeContact(QString contactId);
    QCoro::Task<QList<BlockedUser>> myBlocks();
    QCoro::Task<void> blockUser(QString userId);
    QCoro::Task<void> unblockUser(QString userId);
    // `conversationId` is none when there is no conversation with the person yet.
    QCoro::Task<void> reportUser(std::optional<QString> conversationId, QString details, QStringList messageIds,
                                 QString reason, QString userId);

    // --- profile ---
    QCoro::Task<std::optional<MyProfile>> myProfile();
    QCoro::Task<void> updateProfile(QString displayName, QString personalMessage, QString status,
                                    std::optional<QString> avatarUrl = std::nullopt, bool clearAvatar = false);
    // Sends only the presence status, so that it cannot undo a profile save.
    QCoro::Task<void> updateStatus(QString status);

    // --- groups ---
    QCoro::Task<QList<GroupMember>> groupMembers(QString conversationId);
    QCoro::Task<QString> createGroup(QString name, QStringList memberIds);
    QCoro::Task<void> addGroupMembers(QString conversationId, QStringList memberIds);
    QCoro::Task<void> updateGroup(QString conversationId, QString name, QString description);
    QCoro::Task<void> setGroupRole(QString conversationId, QString userId, QString role);
    QCoro::Task<void> removeGroupMember(QString conversationId, QString userId);
    QCoro::Task<void> leaveGroup(QString conversationId);
    QCoro::Task<void> setGroupAvatar(QString conversationId, std::optional<QString> url);

    // --- devices ---
    QCoro::Task<QList<DeviceSession>> mySessions();
    QCoro::Task<void> revokeSession(QString sessionId);

    // --- verification ---
    QCoro::Task<VerificationInfo> myVerification();
    // `companyId` is none for a person.
    QCoro::Task<void> requestVerification(std::optional<QString> companyId, QString description, QString kind,
                                          QString legalName, QStringList links);
    QCoro::Task<void> cancelVerificationRequest();

    // --- account data and removal ---
    // The user's data as JSON text indented with two spaces per level, to be saved unchanged.
    QCoro::Task<QByteArray> exportMyData();
    QCoro::Task<bool> loginIsRecent(); // never fails: false
    QCoro::Task<void> deleteAllMyFiles();
    QCoro::Task<void> deleteMyAccount();

    // --- calls (calls*.cpp) ---
    QCoro::Task<void> callStartDirect(QString callId, QString conversationId, bool video);
    QCoro::Task<void> callEndDirect(QString callId, QString reason, int seconds);
    QCoro::Task<GroupCallJoin> callJoinGroup(QString conversationId, bool video);
    QCoro::Task<void> callLeaveGroup(QString callId);
    QCoro::Task<void> callHeartbeat(QString callId);
    QCoro::Task<QList<ActiveCall>> activeCalls();
    QCoro::Task<QList<CallHistoryEntry>> myCallHistory();
    QCoro::Task<void> clearCallHistory();
    QCoro::Task<QList<IceServer>> iceServers(); // never fails: the fallback list
    QCoro::Task<QString> turnDiagnostic(); // never fails: a message
    // --- end calls ---

Q_SIGNALS:
    // The access token changed (sign-in, refresh, sign-out): empty when signed out.
    void accessTokenChanged(const QString &token);
    // A refresh attempt ended (others wait for it instead of starting their own).
    void refreshFinished();

private:
    friend struct GatewayAccess;
    using HeaderList = QList<std::pair<QByteArray, QByteArray>>;

    // The REST and auth calls that speak JSON (backend/transport.h), for the gateway's files.
    struct Wire;
    // Any request to the project with the client's apikey and bearer token;
    // `path` starts with "/" ("/storage/v1/object/..."). Never throws on an
    // HTTP status, only on transport failures (TransportError). With `bodyDevice` the body
    // is read from it while it is sent (an open, seekable file), and `body` is ignored.
    // With `owner` the request is aborted when the owner is destroyed (TransportError,
    // cancelled), also when it went before the request was sent.
    QCoro::Task<HttpReply> request(QByteArray method, QString path, HeaderList headers = {}, QByteArray body = {},
                                   int timeoutMs = 30000, ProgressFn uploadProgress = {},
                                   ProgressFn downloadProgress = {}, QIODevice *bodyDevice = nullptr,
                                   QObject *owner = nullptr);
    // The same against an absolute URL (signed URLs), without project headers.
    QCoro::Task<HttpReply> requestUrl(QByteArray method, QUrl url, HeaderList headers = {}, QByteArray body = {},
                                      int timeoutMs = 30000, ProgressFn uploadProgress = {},
                                      ProgressFn downloadProgress = {}, QIODevice *bodyDevice = nullptr,
                                      QObject *owner = nullptr);
    // The same with the body streamed from `file` (open, at its start) in large blocks,
    // for uploads (storage_upload.h); `idleTimeoutMs` is the longest silence allowed.
    QCoro::Task<HttpReply> requestFromFile(QByteArray method, QString path, HeaderList headers, QFile *file,
                                           int idleTimeoutMs, ProgressFn progress = {}, QObject *owner = nullptr);
    // Throws the cancelled failure when a request was bound to an owner that is gone.
    static void failIfOwnerGone(bool bound, const QPointer<QObject> &owner);

    struct Session;
    // Held across every suspension of this client's coroutines: closing waits for the count
    // to reach 0 before the object goes, so no coroutine resumes inside a deleted client.
    struct Busy;
    void failIfClosed() const;

    QCoro::Task<void> ensureFreshToken();
    QCoro::Task<void> refreshWithRetry(int attempts = 8);
    QCoro::Task<void> refreshOnce();
    QCoro::Task<void> storeSession();
    QCoro::Task<void> removeStoredSession();
    QCoro::Task<QString> pkceChallenge(QString suffix);
    QCoro::Task<void> signOutScope(QString scope);
    void adoptSession(Session session, AuthEvent event);
    void dropSession(AuthEvent event);
    void onTick();
    QString requireUser() const;

    QUrl m_url;
    QString m_key;
    Persistence m_persistence;
    QNetworkAccessManager *m_net = nullptr;
    AuthChanges *m_authChanges = nullptr;
    QTimer *m_ticker = nullptr;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<SessionStore> m_store;
    rt::RealtimeClient *m_realtime = nullptr; // QObject child, made by realtime()
    bool m_refreshing = false;
    bool m_closing = false;
    int m_busy = 0;
    bool m_started = false;
    quint64 m_sessionGeneration = 0;
};

class Backend {
public:
    Backend() = delete;

    // --- client and identity ---
    // Makes the default client from the build settings (once per process; a
    // second call does nothing) and restores the stored session.
    static QCoro::Task<void> init();
    // The same against a given project URL and key (tests pass the stack's).
    static QCoro::Task<void> init(QString projectUrl, QString publishableKey);
    // The default client; init must have run.
    static BackendClient &client();
    static bool initialized();
    // Ends the default client (tests); the next init makes a new one.
    static void shutdown();

    static std::optional<QString> userId() { return client().userId(); }
    static std::optional<QString> email() { return client().email(); }
    static AuthChanges *authChanges() { return client().authChanges(); }
    // A random version-4 UUID in lower case, from the secure random source.
    static QString newId();
    static void syncRealtimeAuth() { client().syncRealtimeAuth(); }
    static QCoro::Task<bool> isReachable() { return client().isReachable(); }

    // --- sign-in, sign-up and sign-out ---
    static QCoro::Task<void> signIn(QString email, QString password) { return client().signIn(email, password); }
    static QCoro::Task<bool> signUp(QString displayName, QString email, QString password, QString username)
    {
        return client().signUp(displayName, email, password, username);
    }
    static QCoro::Task<bool> usernameAvailable(QString username) { return client().usernameAvailable(username); }
    static QCoro::Task<void> signOut() { return client().signOut(); }
    static QCoro::Task<void> signOutLocal() { return client().signOutLocal(); }
    static QCoro::Task<void> signOutOthers() { return client().signOutOthers(); }

    // --- password recovery and change ---
    static QCoro::Task<void> sendRecoveryCode(QString email) { return client().sendRecoveryCode(email); }
    static QCoro::Task<void> confirmRecovery(QString code, QString email, QString newPassword)
    {
        return client().confirmRecovery(code, email, newPassword);
    }
    static QCoro::Task<void> changePassword(QString currentPassword, QString newPassword, bool endOtherSessions)
    {
        return client().changePassword(currentPassword, newPassword, endOtherSessions);
    }

    // --- two-step verification ---
    static QCoro::Task<bool> mfaNeeded() { return client().mfaNeeded(); }
    static QCoro::Task<std::optional<QString>> mfaFactorId() { return client().mfaFactorId(); }
    static QCoro::Task<void> mfaLogin(QString code) { return client().mfaLogin(code); }
    static QCoro::Task<MfaEnrollment> mfaStartEnroll() { return client().mfaStartEnroll(); }
    static QCoro::Task<void> mfaConfirmEnroll(QString factorId, QString code)
    {
        return client().mfaConfirmEnroll(factorId, code);
    }
    static QCoro::Task<void> mfaCancelEnroll(QString factorId) { return client().mfaCancelEnroll(factorId); }
    static QCoro::Task<void> mfaDisable() { return client().mfaDisable(); }

    // --- account state ---
    static QCoro::Task<std::optional<QString>> suspensionReason() { return client().suspensionReason(); }
    static QCoro::Task<bool> legalAccepted() { return client().legalAccepted(); }
    static QCoro::Task<void> recordLegal() { return client().recordLegal(); }
    static QCoro::Task<void> registerDevice() { return client().registerDevice(); }

    // --- error translation ---
    // One Portuguese sentence for any failure. Immediate, never fails.
    static QString friendlyError(const std::exception &error);
    static QString friendlyError(std::exception_ptr error);

    // --- conversations and messages ---
    static QCoro::Task<QList<ContactEntry>> myContacts() { return client().myContacts(); }
    static QCoro::Task<QList<ChatSummary>> chatSummaries() { return client().chatSummaries(); }
    static QCoro::Task<QList<GroupSummary>> myGroups() { return client().myGroups(); }
    static QCoro::Task<QString> openDirect(QString userId) { return client().openDirect(userId); }
    static QCoro::Task<void> markRead(QString conversationId) { return client().markRead(conversationId); }
    static QCoro::Task<void> clearConversation(QString conversationId)
    {
        return client().clearConversation(conversationId);
    }
    static QCoro::Task<void> hideConversation(QString conversationId)
    {
        return client().hideConversation(conversationId);
    }
    static QCoro::Task<std::optional<FoundProfile>> findProfile(QString username)
    {
        return client().findProfile(username);
    }
    static QCoro::Task<QList<ChatMessage>> loadMessages(QString conversationId,
                                                        std::optional<QDateTime> before = std::nullopt)
    {
        return client().loadMessages(conversationId, before);
    }
    static QCoro::Task<QList<ChatMessage>> loadMessagesBefore(QString conversationId, ChatMessage oldest)
    {
        return client().loadMessagesBefore(conversationId, oldest);
    }
    static QCoro::Task<void> sendMessage(QStringList attachmentIds, QString body, QString conversationId,
                                         bool forwarded, QString id, std::optional<QString> replyToId = std::nullopt)
    {
        return client().sendMessage(attachmentIds, body, conversationId, forwarded, id, replyToId);
    }
    static QCoro::Task<void> editMessage(QString messageId, QString body)
    {
        return client().editMessage(messageId, body);
    }
    static QCoro::Task<void> deleteForMe(QString messageId) { return client().deleteForMe(messageId); }
    static QCoro::Task<void> deleteForAll(QString messageId) { return client().deleteForAll(messageId); }

    // --- storage ---
    static QCoro::Task<UploadTicket> requestUpload(QString conversationId, QString mime, QString name, qint64 size)
    {
        return client().requestUpload(conversationId, mime, name, size);
    }
    static QCoro::Task<void> uploadFile(QString storagePath, QString localPath, QString contentType,
                                        ProgressFn progress = {}, QObject *owner = nullptr)
    {
        return client().uploadFile(storagePath, localPath, contentType, progress, owner);
    }
    static QCoro::Task<QString> finalizeUpload(QString attachmentId) { return client().finalizeUpload(attachmentId); }
    static QCoro::Task<void> removeFiles(QStringList storagePaths) { return client().removeFiles(storagePaths); }
    static QCoro::Task<AttachmentLimits> attachmentLimits() { return client().attachmentLimits(); }
    static QCoro::Task<QString> signedUrl(QString storagePath) { return client().signedUrl(storagePath); }
    static QCoro::Task<QString> downloadAttachment(QString storagePath, QString fileName, ProgressFn progress = {},
                                                   qint64 declaredSize = 0, QObject *owner = nullptr)
    {
        return client().downloadAttachment(storagePath, fileName, progress, declaredSize, owner);
    }
    static QCoro::Task<QString> uploadAvatar(QString localImagePath) { return client().uploadAvatar(localImagePath); }
    static QCoro::Task<QString> uploadGroupAvatar(QString conversationId, QString localImagePath)
    {
        return client().uploadGroupAvatar(conversationId, localImagePath);
    }
    static QCoro::Task<void> deleteAvatar(QString avatarUrl) { return client().deleteAvatar(avatarUrl); }
    static QCoro::Task<void> deleteGroupAvatar(QString groupAvatarUrl)
    {
        return client().deleteGroupAvatar(groupAvatarUrl);
    }
    // Helpers on the file name's extension (immediate, never fail).
    static QString mimeFor(const QString &name);
    static AttachKind kindFor(const QString &name);
    static QString fmtSize(qint64 bytes);
    // --- end storage ---

    // --- feeds ---
    static CancelFn watchMessages(QObject *context, MessageFn onInsert, MessageFn onUpdate)
    {
        return client().watchMessages(context, std::move(onInsert), std::move(onUpdate));
    }
    static CancelFn watchContacts(QObject *context, ChangeFn onChange)
    {
        return client().watchContacts(context, std::move(onChange));
    }
    static CancelFn watchCalls(QObject *context, ChangeFn onChange)
    {
        return client().watchCalls(context, std::move(onChange));
    }
    static void onFeedResumed(QObject *context, ChangeFn onResumed)
    {
        client().onFeedResumed(context, std::move(onResumed));
    }
    // --- end feeds ---

    // --- people, blocks and reports ---
    static QCoro::Task<QString> sendRequest(QString username) { return client().sendRequest(username); }
    static QCoro::Task<void> acceptRequest(QString contactId) { return client().acceptRequest(contactId); }
    static QCoro::Task<void> removeContact(QString contactId) { return client().removeContact(contactId); }
    static QCoro::Task<QList<BlockedUser>> myBlocks() { return client().myBlocks(); }
    static QCoro::Task<void> blockUser(QString userId) { return client().blockUser(userId); }
    static QCoro::Task<void> unblockUser(QString userId) { return client().unblockUser(userId); }
    static QCoro::Task<void> reportUser(std::optional<QString> conversationId, QString details, QStringList messageIds,
                                        QString reason, QString userId)
    {
        return client().reportUser(conversationId, details, messageIds, reason, userId);
    }

    // --- profile ---
    static QCoro::Task<std::optional<MyProfile>> myProfile() { return client().myProfile(); }
    static QCoro::Task<void> updateProfile(QString displayName, QString personalMessage, QString status,
                                           std::optional<QString> avatarUrl = std::nullopt, bool clearAvatar = false)
    {
        return client().updateProfile(displayName, personalMessage, status, avatarUrl, clearAvatar);
    }
    static QCoro::Task<void> updateStatus(QString status) { return client().updateStatus(status); }

    // --- groups ---
    static QCoro::Task<QList<GroupMember>> groupMembers(QString conversationId)
    {
        return client().groupMembers(conversationId);
    }
    static QCoro::Task<QString> createGroup(QString name, QStringList memberIds)
    {
        return client().createGroup(name, memberIds);
    }
    static QCoro::Task<void> addGroupMembers(QString conversationId, QStringList memberIds)
    {
        return client().addGroupMembers(conversationId, memberIds);
    }
    static QCoro::Task<void> updateGroup(QString conversationId, QString name, QString description)
    {
        return client().updateGroup(conversationId, name, description);
    }
    static QCoro::Task<void> setGroupRole(QString conversationId, QString userId, QString role)
    {
        return client().setGroupRole(conversationId, userId, role);
    }
    static QCoro::Task<void> removeGroupMember(QString conversationId, QString userId)
    {
        return client().removeGroupMember(conversationId, userId);
    }
    static QCoro::Task<void> leaveGroup(QString conversationId) { return client().leaveGroup(conversationId); }
    static QCoro::Task<void> setGroupAvatar(QString conversationId, std::optional<QString> url)
    {
        return client().setGroupAvatar(conversationId, url);
    }

    // --- devices ---
    static QCoro::Task<QList<DeviceSession>> mySessions() { return client().mySessions(); }
    static QCoro::Task<void> revokeSession(QString sessionId) { return client().revokeSession(sessionId); }

    // --- verification ---
    static QCoro::Task<VerificationInfo> myVerification() { return client().myVerification(); }
    static QCoro::Task<void> requestVerification(std::optional<QString> companyId, QString description, QString kind,
                                                 QString legalName, QStringList links)
    {
        return client().requestVerification(companyId, description, kind, legalName, links);
    }
    static QCoro::Task<void> cancelVerificationRequest() { return client().cancelVerificationRequest(); }

    // --- account data and removal ---
    static QCoro::Task<QByteArray> exportMyData() { return client().exportMyData(); }
    static QCoro::Task<bool> loginIsRecent() { return client().loginIsRecent(); }
    static QCoro::Task<void> deleteAllMyFiles() { return client().deleteAllMyFiles(); }
    static QCoro::Task<void> deleteMyAccount() { return client().deleteMyAccount(); }

    // --- calls ---
    static QCoro::Task<void> callStartDirect(QString callId, QString conversationId, bool video)
    {
        return client().callStartDirect(callId, conversationId, video);
    }
    static QCoro::Task<void> callEndDirect(QString callId, QString reason, int seconds)
    {
        return client().callEndDirect(callId, reason, seconds);
    }
    static QCoro::Task<GroupCallJoin> callJoinGroup(QString conversationId, bool video)
    {
        return client().callJoinGroup(conversationId, video);
    }
    static QCoro::Task<void> callLeaveGroup(QString callId) { return client().callLeaveGroup(callId); }
    static QCoro::Task<void> callHeartbeat(QString callId) { return client().callHeartbeat(callId); }
    static QCoro::Task<QList<ActiveCall>> activeCalls() { return client().activeCalls(); }
    static QCoro::Task<QList<CallHistoryEntry>> myCallHistory() { return client().myCallHistory(); }
    static QCoro::Task<void> clearCallHistory() { return client().clearCallHistory(); }
    static QCoro::Task<QList<IceServer>> iceServers() { return client().iceServers(); }
    static QCoro::Task<QString> turnDiagnostic() { return client().turnDiagnostic(); }
    // --- end calls ---
};

} // namespace mw
