#include "backend/backend.h"
#include "backend/records_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace mw;

namespace {

QJsonObject obj(const char *json)
{
    QJsonParseError err{};
    const QJsonObject o = QJsonDocument::fromJson(QByteArray(json), &err).object();
    EXPECT_EQ(err.error, QJsonParseError::NoError) << json;
    return o;
}

const char kMessage[] = R"({"id":"m1","conversation_id":"c1","sender_id":"u1","body":"oi",
  "created_at":"2024-05-01T12:34:56.789+00:00"})";

QJsonObject messageWith(const char *key, const QJsonValue &value)
{
    QJsonObject o = obj(kMessage);
    if (value.isUndefined())
        o.remove(QLatin1String(key));
    else
        o.insert(QLatin1String(key), value);
    return o;
}

} // namespace

TEST(Records, ChatSummaryCountsAndFlags)
{
    const auto s = fromJson<ChatSummary>(obj(R"({"conversation_id":"c","other_user_id":"u","hidden":"true"})"));
    EXPECT_EQ(s.unreadCount, 0);
    EXPECT_FALSE(s.hidden);
    EXPECT_FALSE(s.lastAt);
    const auto t = fromJson<ChatSummary>(
        obj(R"({"conversation_id":"c","other_user_id":"u","unread_count":3.9,"hidden":true,"last_deleted":1})"));
    EXPECT_EQ(t.unreadCount, 3);
    EXPECT_TRUE(t.hidden);
    EXPECT_FALSE(t.lastDeleted); // a number is not the JSON true
    EXPECT_THROW(fromJson<ChatSummary>(obj(R"({"conversation_id":"c","other_user_id":"u","unread_count":"3"})")),
                 DecodeError);
}

TEST(Records, GroupSummaryDefaults)
{
    const auto g = fromJson<GroupSummary>(obj(R"({"conversation_id":"c","name":"G","my_role":null})"));
    EXPECT_EQ(g.myRole, QStringLiteral("member"));
    EXPECT_FALSE(g.isAdmin());
    EXPECT_EQ(g.memberCount, 0);
    EXPECT_TRUE(fromJson<GroupSummary>(obj(R"({"conversation_id":"c","name":"G","my_role":"admin"})")).isAdmin());
    EXPECT_THROW(fromJson<GroupSummary>(obj(R"({"conversation_id":"c","name":null})")), DecodeError);
}

TEST(Records, ChatMessageFieldsAndFailures)
{
    const auto m = fromJson<ChatMessage>(messageWith("attachments", QJsonValue::Null));
    EXPECT_TRUE(m.attachments.isEmpty());
    EXPECT_FALSE(m.editedAt);
    EXPECT_EQ(m.createdAt, QDateTime(QDate(2024, 5, 1), QTime(12, 34, 56, 789), Qt::UTC));
    EXPECT_EQ(m.createdAtText, QStringLiteral("2024-05-01T12:34:56.789+00:00"));
    EXPECT_FALSE(fromJson<ChatMessage>(messageWith("edited_at", QJsonValue::Null)).editedAt);
    EXPECT_TRUE(fromJson<ChatMessage>(messageWith("edited_at", "2024-05-01T13:00:00+00:00")).editedAt);
    EXPECT_TRUE(fromJson<ChatMessage>(messageWith("forwarded", true)).forwarded);
    EXPECT_FALSE(fromJson<ChatMessage>(messageWith("is_system", "true")).isSystem);
    const auto withFile = fromJson<ChatMessage>(messageWith("attachments", QJsonArray{QJsonObject{{"name", "a.pdf"}}}));
    ASSERT_EQ(withFile.attachments.size(), 1);
    EXPECT_EQ(withFile.attachments[0].name, QStringLiteral("a.pdf"));
    EXPECT_EQ(withFile.attachments[0].kind, AttachKind::file);

    // Each of these makes the whole row (and so the page) fail.
    const std::pair<const char *, QJsonValue> bad[] = {
        {"created_at", QJsonValue::Undefined},
        {"created_at", QJsonValue::Null},
        {"created_at", "yesterday"},
        {"sender_id", 5},
        {"body", QJsonValue::Null},
        {"attachments", QJsonArray{"not a map"}},
        {"attachments", QJsonObject{}},
        {"attachments", QJsonArray{QJsonObject{{"name", 7}}}},
        {"reply_to_id", 12},
        {"edited_at", "not a time"},
        {"system_event", true},
    };
    for (const auto &[key, value] : bad)
        EXPECT_THROW(fromJson<ChatMessage>(messageWith(key, value)), DecodeError) << key;
}

TEST(Records, ReceivedAttachment)
{
    const auto a =
        fromJson<Attachment>(obj(R"({"id":"a","size":1234.7,"kind":"video","path":"p","mime":"video/mp4"})"));
    EXPECT_EQ(a.name, QStringLiteral("arquivo"));
    EXPECT_EQ(a.size, 1234);
    EXPECT_EQ(a.kind, AttachKind::video);
    EXPECT_EQ(a.localPath, QString());
    EXPECT_EQ(fromJson<Attachment>(obj(R"({"kind":"document"})")).kind, AttachKind::file);
    EXPECT_EQ(fromJson<Attachment>(obj(R"({})")).size, 0);
    EXPECT_THROW(fromJson<Attachment>(obj(R"({"name":7})")), DecodeError);

    QTemporaryDir dir;
    QFile f(dir.filePath(QStringLiteral("Foto.JPG")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("12345");
    f.close();
    const auto local = Attachment::local(f.fileName());
    EXPECT_EQ(local.name, QStringLiteral("Foto.JPG"));
    EXPECT_EQ(local.size, 5);
    EXPECT_EQ(local.kind, AttachKind::image);
    EXPECT_FALSE(local.id);
    EXPECT_FALSE(local.path);
}

TEST(Records, ProfilesAndPeople)
{
    const auto p = fromJson<MyProfile>(
        obj(R"({"id":"u","username":"ana","display_name":"Ana","status":null,"personal_message":null})"));
    EXPECT_EQ(p.status, QStringLiteral("Online"));
    EXPECT_EQ(p.personalMessage, QString());
    EXPECT_FALSE(p.avatarUrl);
    EXPECT_THROW(fromJson<MyProfile>(obj(R"({"username":"ana","display_name":"Ana"})")), DecodeError);

    const auto d = fromJson<DeviceSession>(obj(
        R"({"session_id":"s","device_name":null,"created_at":"2024-05-01T12:00:00Z","last_seen":"2024-05-01T12:00:00Z"})"));
    EXPECT_EQ(d.deviceName, QStringLiteral("Dispositivo"));
    EXPECT_EQ(d.platform, QString());
    EXPECT_FALSE(d.isCurrent);
    EXPECT_THROW(fromJson<DeviceSession>(obj(R"({"session_id":"s","last_seen":"2024-05-01T12:00:00Z"})")), DecodeError);

    const auto m = fromJson<GroupMember>(obj(
        R"({"user_id":"u","username":"a","display_name":"A","role":"admin","is_creator":true,"joined_at":"2024-05-01T12:00:00Z"})"));
    EXPECT_TRUE(m.isAdmin());
    EXPECT_TRUE(m.isCreator);
    EXPECT_THROW(fromJson<GroupMember>(obj(R"({"user_id":"u","username":"a","display_name":"A"})")), DecodeError);
    EXPECT_THROW(fromJson<BlockedUser>(obj(R"({"user_id":"u","username":"a","display_name":"A","blocked_at":"x"})")),
                 DecodeError);

    const auto c = fromJson<ContactEntry>(
        obj(R"({"contact_id":"k","state":"pending_sent","user_id":"u","username":"a","display_name":"A"})"));
    EXPECT_TRUE(c.isPendingSent());
    EXPECT_THROW(
        fromJson<ContactEntry>(obj(
            R"({"contact_id":"k","state":"accepted","user_id":"u","username":"a","display_name":"A","user_status":1})")),
        DecodeError);

    const auto v = fromJson<VerificationInfo>(obj(R"({"status":"pending","can_request":false,"reviewed_at":null})"));
    EXPECT_TRUE(v.pending());
    EXPECT_THROW(fromJson<VerificationInfo>(obj(R"({"reviewed_at":"soon"})")), DecodeError);
    EXPECT_THROW(fromJson<AttachmentLimits>(obj(R"({"max_file_bytes":1,"quota_bytes":2})")), DecodeError);
}

TEST(Records, CallRows)
{
    const auto h = fromJson<CallHistoryEntry>(obj(
        R"({"call_id":"x","conversation_id":"c","kind":"group","started_at":"2024-05-01T12:00:00+00:00",
            "duration_seconds":12.9,"answered_at":null,"i_joined":"yes"})"));
    EXPECT_EQ(h.durationSeconds, 12);
    EXPECT_FALSE(h.answeredAt);
    EXPECT_FALSE(h.iJoined);
    EXPECT_TRUE(h.isGroup());
    EXPECT_EQ(
        fromJson<CallHistoryEntry>(
            obj(R"({"call_id":"x","conversation_id":"c","kind":"direct","started_at":"2024-05-01T12:00:00Z","duration_seconds":null})"))
            .durationSeconds,
        0);
    EXPECT_THROW(
        fromJson<CallHistoryEntry>(obj(R"({"call_id":"x","conversation_id":"c","kind":"d","started_at":"never"})")),
        DecodeError);

    const auto a = fromJson<ActiveCall>(obj(
        R"({"call_id":"x","conversation_id":"c","video":true,"started_at":"2024-05-01T12:00:00Z","participants":null})"));
    EXPECT_TRUE(a.participants.isEmpty());
    EXPECT_TRUE(a.video);
    const auto b = fromJson<ActiveCall>(obj(
        R"({"call_id":"x","conversation_id":"c","started_at":"2024-05-01T12:00:00Z",
            "participants":[{"user_id":"u","joined_at":"2024-05-01T12:00:00Z"}]})"));
    ASSERT_EQ(b.participants.size(), 1);
    EXPECT_EQ(b.participants[0].name, QString::fromUtf8("Alguém"));
    EXPECT_THROW(
        fromJson<ActiveCall>(obj(
            R"({"call_id":"x","conversation_id":"c","started_at":"2024-05-01T12:00:00Z","participants":[{"user_id":"u"}]})")),
        DecodeError);
}

TEST(Records, TimeTexts)
{
    const QDateTime base(QDate(2024, 5, 1), QTime(12, 34, 56), Qt::UTC);
    const std::pair<const char *, QDateTime> cases[] = {
        {"2024-05-01T12:34:56+00:00", base},
        {"2024-05-01T12:34:56Z", base},
        {"2024-05-01T09:34:56-03:00", base},
        {"2024-05-01T12:34:56.5+00:00", base.addMSecs(500)},
        {"2024-05-01T12:34:56.123456+00:00", base.addMSecs(123)},
        {"2024-05-01 12:34:56+00", base},
    };
    for (const auto &[text, want] : cases)
        EXPECT_EQ(parseBackendTime(QString::fromLatin1(text)), want) << text;
    EXPECT_FALSE(parseBackendTime(QStringLiteral("2024-13-01T00:00:00Z")).isValid());
    EXPECT_FALSE(parseBackendTime(QStringLiteral("today")).isValid());
    EXPECT_EQ(formatBackendTime(base.addMSecs(123)), QStringLiteral("2024-05-01T12:34:56.123Z"));
}
