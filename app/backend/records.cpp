#include "backend/records.h"
#include "backend/records_json.h"
#include "backend/backend.h"
#include "backend/transport.h"
#include "backend/errors.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUrl>

#include <cmath>

namespace mw {

namespace {

// Words for error messages. "missing" stands for an absent key, which Qt reports as Undefined and
// keeps apart from an explicit null.
const char *typeName(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Null: return "null";
    case QJsonValue::Bool: return "bool";
    case QJsonValue::Double: return "number";
    case QJsonValue::String: return "string";
    case QJsonValue::Array: return "list";
    case QJsonValue::Object: return "map";
    case QJsonValue::Undefined: return "missing";
    }
    return "?";
}

[[noreturn]] void fail(const QString &key, const char *wanted, const QJsonValue &v)
{
    throw DecodeError(
        QStringLiteral("key \"%1\": expected %2, got %3").arg(key, QLatin1String(wanted), QLatin1String(typeName(v))));
}

// Reads one row with the shared rules of every record.
class Row {
public:
    explicit Row(const QJsonObject &o) : m_o(o) {}

    // Only the type is checked: an empty string passes, null or an absent key throws.
    QString str(const char *key) const
    {
        const QJsonValue v = m_o.value(QLatin1String(key));
        if (!v.isString())
            fail(QLatin1String(key), "string", v);
        return v.toString();
    }

    // Missing and null both mean "no value", but a value of another type still throws, so a
    // changed column type is noticed even in an optional field.
    OptString optStr(const char *key) const
    {
        const QJsonValue v = m_o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return std::nullopt;
        if (!v.isString())
            fail(QLatin1String(key), "string", v);
        return v.toString();
    }

    // The fallback replaces a missing or null value only; an empty string from the backend is kept
    // as it is.
    QString strOr(const char *key, const QString &fallback) const { return optStr(key).value_or(fallback); }

    // Any JSON number, fraction dropped; 0 when missing or null.
    qint64 count(const char *key) const
    {
        const QJsonValue v = m_o.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull())
            return 0;
        if (!v.isDouble())
            fail(QLatin1String(key), "number", v);
        const double d = v.toDouble();
        if (!std::isfinite(d))
            return 0;
        // Truncates toward zero: 3.9 gives 3 and -3.9 gives -3.
        return qint64(std::trunc(d));
    }

    // The strict counterpart of count(): missing or null throws instead of reading as 0. Use it
    // where a zero would be mistaken for a real value.
    qint64 number(const char *key) const
    {
        const QJsonValue v = m_o.value(QLatin1String(key));
        if (!v.isDouble())
            fail(QLatin1String(key), "number", v);
        return qint64(std::trunc(v.toDouble()));
    }

    // True for a JSON true and nothing else. Missing, null, 1 and "true" all read as false, and
    // this reader never throws.
    bool flag(const char *key) const { return m_o.value(QLatin1String(key)) == QJsonValue(true); }

    // Fails in two ways: through str() when the value isn't a string, and here when the string
    // isn't a time. The second message quotes the text.
    QDateTime time(const char *key) const
    {
        const QString text = str(key);
        const QDateTime t = parseBackendTime(text);
        if (!t.isValid())
            throw DecodeError(QStringLiteral("key \"%1\": not a time: %2").arg(QLatin1String(key), text));
        return t;
    }

    // Absence is allowed, a malformed time is not: a present but unreadable text throws instead of
    // passing for "no time".
    OptTime optTime(const char *key) const
    {
        const OptString text = optStr(key);
        if (!text)
            return std::nullopt;
        const QDateTime t = parseBackendTime(*text);
        if (!t.isValid())
            throw DecodeError(QStringLiteral("key \"%1\": not a time: %2").arg(QLatin1String(key), *text));
        return t;
    }

    const QJsonObject &raw() const { return m_o; }

private:
    // A reference, not a copy, so a Row must not outlive the object it was built from. Here each
    // Row is a local in the function that receives that object.
    const QJsonObject &m_o;
};

int toInt(qint64 v)
{
    return int(qBound(qint64(std::numeric_limits<int>::min()), v, qint64(std::numeric_limits<int>::max())));
}

} // namespace

// Returns an invalid QDateTime for anything it can't read and never throws; Row::time and
// Row::optTime turn that into a DecodeError. A valid result is in UTC.
QDateTime parseBackendTime(const QString &text)
{
    // Groups 1 to 3 are the date, 4 and 5 hour and minute, 6 the seconds, 7 the fraction and 8 the
    // offset. Seconds are optional, but a fraction can only follow seconds. The code below relies
    // on these numbers, so a new capturing group would shift them.
    static const QRegularExpression re(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?$)"));
    const auto m = re.match(text.trimmed());
    if (!m.hasMatch())
        return {};
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    QString frac = m.captured(7);
    int ms = 0;
    // Padding makes short fractions count as decimals: "5" becomes "500", so 500 ms, "07" becomes
    // "070", so 70 ms, and "123456" is cut to 123.
    if (!frac.isEmpty())
        ms = (frac + QStringLiteral("00")).left(3).toInt(); // fraction below a millisecond is dropped
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).isEmpty() ? 0 : m.captured(6).toInt(),
                     ms);
    // The pattern checks only the digit layout. Values such as February 30 or 25:00 match it and
    // are refused here.
    if (!date.isValid() || !time.isValid())
        return {};
    int offsetSeconds = 0;
    const QString tz = m.captured(8);
    // An empty offset or Z leaves offsetSeconds at 0. Otherwise "-03:30" becomes sign -1 and
    // digits "0330", giving -(3*3600 + 30*60) = -12600; "+02" has no minute digits and gives 7200.
    if (!tz.isEmpty() && tz != QLatin1String("Z") && tz != QLatin1String("z")) {
        const int sign = tz.startsWith(u'-') ? -1 : 1;
        QString digits = tz.mid(1);
        digits.remove(u':');
        const int hh = digits.left(2).toInt();
        const int mm = digits.size() >= 4 ? digits.mid(2, 2).toInt() : 0;
        if (hh > 23 || mm > 59)
            return {};
        offsetSeconds = sign * (hh * 3600 + mm * 60);
    }
    // Texts without an offset are UTC, as the backend sends them.
    QDateTime dt(date, time, QTimeZone(offsetSeconds));
    // The local reading is moved to UTC, so 12:00 at -03:30 comes out as 15:30 UTC and times from
    // different offsets can be compared directly.
    return dt.toUTC();
}

// Writes milliseconds and a trailing Z, a form parseBackendTime reads back to the same instant.
QString formatBackendTime(const QDateTime &time) { return time.toUTC().toString(Qt::ISODateWithMs); }

template <> ContactEntry fromJson<ContactEntry>(const QJsonObject &o)
{
    Row r(o);
    ContactEntry e;
    e.contactId = r.str("contact_id");
    e.state = r.str("state");
    e.userId = r.str("user_id");
    e.username = r.str("username");
    e.displayName = r.str("display_name");
    e.avatarUrl = r.optStr("avatar_url");
    e.personalMessage = r.optStr("personal_message");
    e.verifiedKind = r.optStr("verified_kind");
    r.optStr("user_status");
    return e;
}

template <> ChatSummary fromJson<ChatSummary>(const QJsonObject &o)
{
    Row r(o);
    ChatSummary s;
    s.conversationId = r.str("conversation_id");
    s.otherUserId = r.str("other_user_id");
    s.lastBody = r.optStr("last_body");
    s.lastSenderId = r.optStr("last_sender_id");
    s.lastAt = r.optTime("last_at");
    s.unreadCount = toInt(r.count("unread_count"));
    s.hidden = r.flag("hidden");
    s.lastDeleted = r.flag("last_deleted");
    s.lastAttachmentKind = r.optStr("last_attachment_kind");
    return s;
}

template <> GroupSummary fromJson<GroupSummary>(const QJsonObject &o)
{
    Row r(o);
    GroupSummary g;
    g.conversationId = r.str("conversation_id");
    g.name = r.str("name");
    g.myRole = r.strOr("my_role", QStringLiteral("member"));
    g.memberCount = toInt(r.count("member_count"));
    g.unreadCount = toInt(r.count("unread_count"));
    g.description = r.optStr("description");
    g.avatarUrl = r.optStr("avatar_url");
    g.createdBy = r.optStr("created_by");
    g.lastBody = r.optStr("last_body");
    g.lastSenderId = r.optStr("last_sender_id");
    g.lastSenderName = r.optStr("last_sender_name");
    g.lastAttachmentKind = r.optStr("last_attachment_kind");
    g.lastAt = r.optTime("last_at");
    g.hidden = r.flag("hidden");
    g.lastDeleted = r.flag("last_deleted");
    g.lastIsSystem = r.flag("last_is_system");
    return g;
}

template <> ChatMessage fromJson<ChatMessage>(const QJsonObject &o)
{
    Row r(o);
    ChatMessage m;
    m.id = r.str("id");
    m.conversationId = r.str("conversation_id");
    m.senderId = r.str("sender_id");
    m.body = r.str("body");
    m.createdAtText = r.str("created_at");
    m.createdAt = r.time("created_at");
    m.replyToId = r.optStr("reply_to_id");
    m.replySenderId = r.optStr("reply_sender_id");
    m.replySnippet = r.optStr("reply_snippet");
    m.editedAt = r.optTime("edited_at");
    m.deletedAt = r.optTime("deleted_at");
    m.forwarded = r.flag("forwarded");
    const QJsonValue atts = o.value(QLatin1String("attachments"));
    if (!atts.isUndefined() && !atts.isNull()) {
        if (!atts.isArray())
            fail(QStringLiteral("attachments"), "list", atts);
        for (const QJsonValue &a : atts.toArray()) {
            if (!a.isObject())
                fail(QStringLiteral("attachments[]"), "map", a);
            m.attachments.append(fromJson<Attachment>(a.toObject()));
        }
    }
    m.isSystem = r.flag("is_system");
    r.optStr("system_event");
    return m;
}

template <> Attachment fromJson<Attachment>(const QJsonObject &o)
{
    Row r(o);
    Attachment a;
    a.name = r.strOr("name", QStringLiteral("arquivo"));
    a.size = r.count("size");
    const OptString kind = r.optStr("kind");
    if (kind == QLatin1String("image"))
        a.kind = AttachKind::image;
    else if (kind == QLatin1String("video"))
        a.kind = AttachKind::video;
    else if (kind == QLatin1String("audio"))
        a.kind = AttachKind::audio;
    else
        a.kind = AttachKind::file;
    a.id = r.optStr("id");
    a.path = r.optStr("path");
    a.mime = r.optStr("mime");
    return a;
}

// Builds the entry for a file on disk, so id, path and mime are left unset. The kind comes from
// the file name alone; the content is not opened. QFileInfo reports size 0 for a file that doesn't
// exist.
Attachment Attachment::local(const QString &filePath)
{
    const QFileInfo info(filePath);
    Attachment a;
    a.localPath = filePath;
    a.name = info.fileName();
    a.size = info.size();
    a.kind = Backend::kindFor(a.name);
    return a;
}

template <> MyProfile fromJson<MyProfile>(const QJsonObject &o)
{
    Row r(o);
    MyProfile p;
    r.str("id");
    p.username = r.str("username");
    p.displayName = r.str("display_name");
    p.status = r.strOr("status", QStringLiteral("Online"));
    p.personalMessage = r.strOr("personal_message", QString());
    p.avatarUrl = r.optStr("avatar_url");
    p.verifiedKind = r.optStr("verified_kind");
    return p;
}

template <> FoundProfile fromJson<FoundProfile>(const QJsonObject &o)
{
    Row r(o);
    FoundProfile p;
    p.userId = r.str("user_id");
    p.username = r.str("username");
    p.displayName = r.str("display_name");
    p.relation = r.str("relation");
    p.avatarUrl = r.optStr("avatar_url");
    p.verifiedKind = r.optStr("verified_kind");
    return p;
}

template <> BlockedUser fromJson<BlockedUser>(const QJsonObject &o)
{
    Row r(o);
    BlockedUser b;
    b.userId = r.str("user_id");
    b.username = r.str("username");
    b.displayName = r.str("display_name");
    b.avatarUrl = r.optStr("avatar_url");
    b.verifiedKind = r.optStr("verified_kind");
    r.time("blocked_at");
    return b;
}

template <> GroupMember fromJson<GroupMember>(const QJsonObject &o)
{
    Row r(o);
    GroupMember m;
    m.userId = r.str("user_id");
    m.username = r.str("username");
    m.displayName = r.str("display_name");
    m.role = r.strOr("role", QStringLiteral("member"));
    m.isCreator = r.flag("is_creator");
    m.avatarUrl = r.optStr("avatar_url");
    m.verifiedKind = r.optStr("verified_kind");
    r.time("joined_at");
    return m;
}

template <> DeviceSession fromJson<DeviceSession>(const QJsonObject &o)
{
    Row r(o);
    DeviceSession d;
    d.sessionId = r.str("session_id");
    d.deviceName = r.strOr("device_name", QStringLiteral("Dispositivo"));
    d.platform = r.strOr("platform", QString());
    d.appVersion = r.strOr("app_version", QString());
    r.time("created_at");
    d.lastSeen = r.time("last_seen");
    d.isCurrent = r.flag("is_current");
    return d;
}

template <> VerificationInfo fromJson<VerificationInfo>(const QJsonObject &o)
{
    Row r(o);
    VerificationInfo v;
    v.badge = r.optStr("badge");
    v.requestId = r.optStr("request_id");
    v.status = r.optStr("status");
    r.optStr("kind");
    r.optStr("legal_name");
    v.requestedAt = r.optTime("requested_at");
    r.optTime("reviewed_at");
    v.decisionNote = r.optStr("decision_note");
    v.canRequest = r.flag("can_request");
    v.retryAfter = r.optTime("retry_after");
    return v;
}

template <> AttachmentLimits fromJson<AttachmentLimits>(const QJsonObject &o)
{
    Row r(o);
    AttachmentLimits l;
    l.maxFile = r.number("max_file_bytes");
    l.quota = r.number("quota_bytes");
    l.used = r.number("used_bytes");
    return l;
}

template <> UploadTicket fromJson<UploadTicket>(const QJsonObject &o)
{
    Row r(o);
    UploadTicket t;
    t.id = r.str("attachment_id");
    t.path = r.str("storage_path");
    return t;
}

QString totpProvisioningUri(const QString &email, const QString &secret)
{
    const QString label = email.isEmpty() ? QStringLiteral("conta") : email;
    // URI-component encoding: everything but letters, digits and -_.!~*'() is escaped.
    const QByteArray encoded = QUrl::toPercentEncoding(label, "!~*'()");
    return QStringLiteral("otpauth://totp/Murmelwick:") + QString::fromLatin1(encoded) + QStringLiteral("?secret=")
           + secret + QStringLiteral("&issuer=Murmelwick");
}

template <> CallPerson fromJson<CallPerson>(const QJsonObject &o)
{
    Row r(o);
    CallPerson p;
    p.userId = r.str("user_id");
    p.name = r.strOr("name", QStringLiteral("Alguém"));
    r.optStr("avatar");
    r.time("joined_at");
    return p;
}

template <> ActiveCall fromJson<ActiveCall>(const QJsonObject &o)
{
    Row r(o);
    ActiveCall c;
    r.str("call_id");
    c.conversationId = r.str("conversation_id");
    c.startedBy = r.optStr("started_by");
    c.video = r.flag("video");
    r.time("started_at");
    const QJsonValue ps = o.value(QLatin1String("participants"));
    if (!ps.isUndefined() && !ps.isNull()) {
        if (!ps.isArray())
            fail(QStringLiteral("participants"), "list", ps);
        for (const QJsonValue &p : ps.toArray()) {
            if (!p.isObject())
                fail(QStringLiteral("participants[]"), "map", p);
            c.participants.append(fromJson<CallPerson>(p.toObject()));
        }
    }
    return c;
}

template <> CallHistoryEntry fromJson<CallHistoryEntry>(const QJsonObject &o)
{
    Row r(o);
    CallHistoryEntry h;
    r.str("call_id");
    h.conversationId = r.str("conversation_id");
    h.kind = r.str("kind");
    h.video = r.flag("video");
    h.startedAt = r.time("started_at");
    h.durationSeconds = toInt(r.count("duration_seconds"));
    h.participantCount = toInt(r.count("participant_count"));
    h.iJoined = r.flag("i_joined");
    h.startedBy = r.optStr("started_by");
    r.optStr("started_by_name");
    h.answeredAt = r.optTime("answered_at");
    h.endedAt = r.optTime("ended_at");
    h.endReason = r.optStr("end_reason");
    h.otherUserId = r.optStr("other_user_id");
    h.otherName = r.optStr("other_name");
    h.otherAvatar = r.optStr("other_avatar");
    h.otherBadge = r.optStr("other_badge");
    h.groupName = r.optStr("group_name");
    h.groupAvatar = r.optStr("group_avatar");
    return h;
}

} // namespace mw
