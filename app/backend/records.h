#pragma once

// Records decoded from backend rows. Each is a plain value made by one
// decoder (backend/records_json.h, inside the gateway only) from a JSON
// object; the decoder checks every key it reads and
// throws DecodeError on a missing required key, a null where a value is
// required, or a value of another JSON type, so that the whole operation
// that received the row fails rather than showing half a row.
//
// Shared rules: optional strings are empty (std::nullopt) when missing or
// null; counts take any JSON number, drop the fraction, and are 0 when
// missing or null; flags are true only for the JSON value true; times are
// ISO-8601 texts read as UTC time points. Keys not named are ignored.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace mw {

using OptString = std::optional<QString>;
using OptTime = std::optional<QDateTime>;

// Parses the database's ISO-8601 time texts ("2024-05-01T12:34:56.789+00:00",
// "...Z", any number of fraction digits, no fraction) into UTC. Returns an
// invalid QDateTime when the text does not parse.
QDateTime parseBackendTime(const QString &text);
// UTC ISO-8601 with milliseconds and "Z", the form the REST filters take.
QString formatBackendTime(const QDateTime &time);

// A contact or a pending contact request (RPC "my_contacts").
struct ContactEntry {
    QString contactId;
    QString state; // "accepted", "pending_received", anything else: sent by me
    QString userId;
    QString username;
    QString displayName;
    OptString avatarUrl;
    OptString personalMessage;
    OptString verifiedKind;

    bool isAccepted() const { return state == QLatin1String("accepted"); }
    bool isPendingReceived() const { return state == QLatin1String("pending_received"); }
    bool isPendingSent() const { return !isAccepted() && !isPendingReceived(); }
};

// One direct conversation (RPC "my_chat_summaries").
struct ChatSummary {
    QString conversationId;
    QString otherUserId;
    OptString lastBody;
    OptString lastSenderId;
    OptTime lastAt;
    int unreadCount = 0;
    bool hidden = false;
    bool lastDeleted = false;
    OptString lastAttachmentKind;
};

// One group the user belongs to (RPC "my_groups").
struct GroupSummary {
    QString conversationId;
    QString name;
    QString myRole = QStringLiteral("member");
    int memberCount = 0;
    int unreadCount = 0;
    OptString description;
    OptString avatarUrl;
    OptString createdBy;
    OptString lastBody;
    OptString lastSenderId;
    OptString lastSenderName;
    OptString lastAttachmentKind;
    OptTime lastAt;
    bool hidden = false;
    bool lastDeleted = false;
    bool lastIsSystem = false;

    bool isAdmin() const { return myRole == QLatin1String("admin"); }
};

enum class AttachKind { image, video, audio, file };

// A file of a message: picked locally for sending, or received in a row.
struct Attachment {
    QString localPath;
    QString name;
    qint64 size = 0;
    AttachKind kind = AttachKind::file;
    OptString id;
    OptString path;
    OptString mime;

    // A file picked on this computer for sending; its kind follows its name.
    static Attachment local(const QString &filePath);
};

// One message row (table "messages", or the new row of a change event).
struct ChatMessage {
    QString id;
    QString conversationId;
    QString senderId;
    QString body;
    QDateTime createdAt;
    // The creation time exactly as the backend sent it; paging sends it back
    // unchanged so that no precision is lost on the way.
    QString createdAtText;
    OptString replyToId;
    OptString replySenderId;
    OptString replySnippet;
    OptTime editedAt;
    OptTime deletedAt;
    bool forwarded = false;
    QList<Attachment> attachments; // in the order stored; the timeline shows the first
    bool isSystem = false;
};

// The user's own row of the table "profiles".
struct MyProfile {
    QString username;
    QString displayName;
    QString status = QStringLiteral("Online");
    QString personalMessage;
    OptString avatarUrl;
    OptString verifiedKind;
};

// First row of RPC "find_profile".
struct FoundProfile {
    QString userId;
    QString username;
    QString displayName;
    QString relation; // "none", "pending_received", "pending_sent", "blocked", "contact", else self
    OptString avatarUrl;
    OptString verifiedKind;
};

// One row of RPC "my_blocks".
struct BlockedUser {
    QString userId;
    QString username;
    QString displayName;
    OptString avatarUrl;
    OptString verifiedKind;
};

// One row of RPC "group_members".
struct GroupMember {
    QString userId;
    QString username;
    QString displayName;
    QString role = QStringLiteral("member");
    bool isCreator = false;
    OptString avatarUrl;
    OptString verifiedKind;

    bool isAdmin() const { return role == QLatin1String("admin"); }
};

// One row of RPC "my_sessions".
struct DeviceSession {
    QString sessionId;
    QString deviceName = QStringLiteral("Dispositivo");
    QString platform;
    QString appVersion;
    QDateTime lastSeen;
    bool isCurrent = false;
};

// First row of RPC "my_verification".
struct VerificationInfo {
    OptString badge;
    OptString requestId;
    OptString status;
    OptTime requestedAt;
    OptString decisionNote;
    bool canRequest = false;
    OptTime retryAfter;

    bool pending() const { return status && *status == QLatin1String("pending"); }
};

// First row of RPC "attachment_limits", in bytes.
struct AttachmentLimits {
    qint64 maxFile = 0;
    qint64 quota = 0;
    qint64 used = 0;
};

// First row of RPC "request_upload".
struct UploadTicket {
    QString id; // "attachment_id"
    QString path; // "storage_path" in the bucket "attachments"
};

// A TOTP enrolment that still waits for its first code.
struct MfaEnrollment {
    QString factorId;
    QString secret;
    QString uri;
};

// The provisioning URI of an authenticator app: the e-mail is URI-component
// encoded, "conta" when there is none.
QString totpProvisioningUri(const QString &email, const QString &secret);

// --- call records ---

// One participant of a call in progress.
struct CallPerson {
    QString userId;
    QString name = QStringLiteral("Alguém");
};

// One group call in progress that the user may see (RPC "active_calls").
struct ActiveCall {
    QString conversationId;
    OptString startedBy;
    bool video = false;
    QList<CallPerson> participants;
};

// One call of the user's history (RPC "my_call_history").
struct CallHistoryEntry {
    QString conversationId;
    QString kind;
    bool video = false;
    QDateTime startedAt;
    int durationSeconds = 0;
    int participantCount = 0;
    bool iJoined = false;
    OptString startedBy;
    OptTime answeredAt;
    OptTime endedAt;
    OptString endReason;
    OptString otherUserId;
    OptString otherName;
    OptString otherAvatar;
    OptString otherBadge;
    OptString groupName;
    OptString groupAvatar;

    bool isGroup() const { return kind == QLatin1String("group"); }
};

// One ICE server for a call's peer connection (server function "turn-credentials", or the
// built-in fallback). `urls` are "stun:", "turn:" or "turns:" addresses.
struct IceServer {
    QStringList urls;
    OptString username;
    OptString credential;

    bool operator==(const IceServer &) const = default;
};

// Result of joining (or starting) a group call.
struct GroupCallJoin {
    QString callId;
    bool isNew = false;
};

} // namespace mw
