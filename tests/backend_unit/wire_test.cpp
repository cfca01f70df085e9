// What the gateway puts on the wire, checked against a recorder that answers
// like the REST interface would.

#include "backend/backend.h"
#include "../support/run_task.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <gtest/gtest.h>

using namespace mw;

namespace {

struct Recorded {
    QByteArray method;
    QByteArray target; // path and query as sent
    QHash<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;
};

// Answers every request with the next canned reply (status, body) and keeps
// what it received.
class Recorder : public QObject {
public:
    Recorder()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection())
                connect(s, &QTcpSocket::readyRead, this, [this, s] { onData(s); });
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort())); }
    void reply(int status, QByteArray body) { m_replies.append({status, std::move(body)}); }
    QList<Recorded> requests;

private:
    void onData(QTcpSocket *s)
    {
        QByteArray &buf = m_buffers[s];
        buf += s->readAll();
        const qsizetype end = buf.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        Recorded r;
        const QList<QByteArray> lines = buf.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        r.method = first.value(0);
        r.target = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                r.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        const qsizetype length = r.headers.value("content-length").toLongLong();
        if (buf.size() < end + 4 + length)
            return;
        r.body = buf.mid(end + 4, length);
        buf.remove(0, end + 4 + length);
        requests.append(r);
        const auto [status, body] = m_replies.isEmpty() ? std::pair<int, QByteArray>{204, {}} : m_replies.takeFirst();
        QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\n"
                         + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        s->write(out);
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QList<std::pair<int, QByteArray>> m_replies;
};

QJsonObject bodyOf(const Recorded &r) { return QJsonDocument::fromJson(r.body).object(); }

const char kToken[] = R"({"access_token":"h.eyJzdWIiOiJ1MSIsImFhbCI6ImFhbDEifQ.s","token_type":"bearer",
  "expires_in":3600,"refresh_token":"r1","user":{"id":"u1","email":"ana@example.test",
  "user_metadata":{"accepted_terms_version":"2026-11-beta-8"}}})";

} // namespace

TEST(Wire, SendMessageParameters)
{
    Recorder rec;
    BackendClient c(rec.url(), QStringLiteral("anon"), BackendClient::Persistence::memory);
    mwtest::run(c.sendMessage({}, QStringLiteral("oi"), QStringLiteral("c1"), false, QStringLiteral("m1")));
    mwtest::run(c.sendMessage({QStringLiteral("a1")}, QString(), QStringLiteral("c1"), true, QStringLiteral("m2"),
                              QStringLiteral("m1")));
    ASSERT_EQ(rec.requests.size(), 2);
    const Recorded &plain = rec.requests[0];
    EXPECT_EQ(plain.method, "POST");
    EXPECT_EQ(plain.target, "/rest/v1/rpc/send_message");
    EXPECT_EQ(plain.headers.value("apikey"), "anon");
    EXPECT_EQ(plain.headers.value("authorization"), "Bearer anon");
    EXPECT_EQ(plain.headers.value("content-profile"), "public");
    EXPECT_EQ(bodyOf(plain), (QJsonObject{{"p_id", "m1"}, {"p_conversation", "c1"}, {"p_body", "oi"}}));
    EXPECT_EQ(bodyOf(rec.requests[1]), (QJsonObject{{"p_id", "m2"},
                                                    {"p_conversation", "c1"},
                                                    {"p_body", ""},
                                                    {"p_reply_to", "m1"},
                                                    {"p_forwarded", true},
                                                    {"p_attachment_ids", QJsonArray{"a1"}}}));
}

TEST(Wire, MessagePageQuery)
{
    Recorder rec;
    BackendClient c(rec.url(), QStringLiteral("anon"), BackendClient::Persistence::memory);
    rec.reply(
        200,
        R"([{"id":"m2","conversation_id":"c","sender_id":"u","body":"b","created_at":"2024-05-01T12:00:01.5+00:00"},
                      {"id":"m1","conversation_id":"c","sender_id":"u","body":"a","created_at":"2024-05-01T12:00:00+00:00"}])");
    const auto page = mwtest::run(c.loadMessages(QStringLiteral("c")));
    ASSERT_EQ(page.size(), 2);
    EXPECT_EQ(page[0].id, QStringLiteral("m1")); // oldest first
    rec.reply(200, "[]");
    mwtest::run(c.loadMessagesBefore(QStringLiteral("c"), page[0]));
    rec.reply(200, "[]");
    mwtest::run(c.loadMessages(QStringLiteral("c"), QDateTime(QDate(2024, 5, 1), QTime(12, 30, 0, 123), Qt::UTC)));
    ASSERT_EQ(rec.requests.size(), 3);

    const QByteArray first = rec.requests[0].target;
    EXPECT_TRUE(first.startsWith("/rest/v1/messages?")) << first.constData();
    const QUrlQuery q(QString::fromLatin1(first.mid(first.indexOf('?') + 1)));
    EXPECT_EQ(q.queryItemValue(QStringLiteral("select")),
              QStringLiteral("id,conversation_id,sender_id,body,created_at,reply_to_id,reply_sender_id,reply_snippet,"
                             "edited_at,deleted_at,forwarded,attachments,is_system,system_event"));
    EXPECT_EQ(q.queryItemValue(QStringLiteral("conversation_id")), QStringLiteral("eq.c"));
    EXPECT_FALSE(q.hasQueryItem(QStringLiteral("created_at")));
    EXPECT_TRUE(first.contains("order=created_at.desc.nullslast"));
    EXPECT_TRUE(first.endsWith("limit=50"));
    EXPECT_EQ(rec.requests[0].headers.value("accept-profile"), "public");
    // The creation time goes back exactly as it came; its "+" must not become a blank.
    EXPECT_TRUE(rec.requests[1].target.contains("created_at=lt.2024-05-01T12:00:00%2B00:00"))
        << rec.requests[1].target.constData();
    EXPECT_TRUE(rec.requests[2].target.contains("created_at=lt.2024-05-01T12:30:00.123Z"))
        << rec.requests[2].target.constData();
}

TEST(Wire, SignUpAndSessionHeaders)
{
    Recorder rec;
    BackendClient c(rec.url(), QStringLiteral("anon"), BackendClient::Persistence::memory);
    rec.reply(200, kToken);
    EXPECT_TRUE(mwtest::run(c.signUp(QStringLiteral(" Ana "), QStringLiteral(" ana@example.test "),
                                     QStringLiteral(" pw "), QStringLiteral(" Ana_B "))));
    const Recorded &up = rec.requests.at(0);
    EXPECT_EQ(up.target, "/auth/v1/signup");
    EXPECT_EQ(up.headers.value("x-supabase-api-version"), "2024-01-01");
    const QJsonObject b = bodyOf(up);
    EXPECT_EQ(b.value("email").toString(), QStringLiteral("ana@example.test"));
    EXPECT_EQ(b.value("password").toString(), QStringLiteral(" pw "));
    EXPECT_EQ(
        b.value("data").toObject(),
        (QJsonObject{{"username", "ana_b"}, {"display_name", "Ana"}, {"accepted_terms_version", "2026-11-beta-8"}}));
    EXPECT_EQ(b.value("code_challenge_method").toString(), QStringLiteral("s256"));
    EXPECT_EQ(b.value("code_challenge").toString().size(), 43);
    EXPECT_EQ(c.userId().value_or(QString()), QStringLiteral("u1"));

    // Signed in: REST carries the user's token, and the assurance level is read from it.
    mwtest::run(c.markRead(QStringLiteral("c1")));
    EXPECT_EQ(rec.requests.at(1).headers.value("authorization"), "Bearer h.eyJzdWIiOiJ1MSIsImFhbCI6ImFhbDEifQ.s");
    EXPECT_EQ(bodyOf(rec.requests.at(1)), (QJsonObject{{"p_conversation", "c1"}}));

    // A confirmation mail instead of a session: false, and nobody signed in.
    BackendClient d(rec.url(), QStringLiteral("anon"), BackendClient::Persistence::memory);
    rec.reply(200, R"({"id":"u2","email":"b@example.test","identities":[{}]})");
    EXPECT_FALSE(mwtest::run(
        d.signUp(QStringLiteral("B"), QStringLiteral("b@example.test"), QStringLiteral("pw"), QStringLiteral("bbb"))));
    EXPECT_FALSE(d.userId());
}

TEST(Wire, WritesThatChangeNothingFail)
{
    Recorder rec;
    BackendClient c(rec.url(), QStringLiteral("anon"), BackendClient::Persistence::memory);
    rec.reply(200, "[]");
    EXPECT_THROW(mwtest::run(c.acceptRequest(QStringLiteral("k1"))), DatabaseError);
    const Recorded &r = rec.requests.at(0);
    EXPECT_EQ(r.method, "PATCH");
    EXPECT_EQ(r.target, "/rest/v1/contacts?id=eq.k1&select=id");
    EXPECT_EQ(r.headers.value("prefer"), "return=representation");
    EXPECT_EQ(bodyOf(r), (QJsonObject{{"status", "accepted"}}));
    rec.reply(200, R"([{"id":"k1"}])");
    mwtest::run(c.removeContact(QStringLiteral("k1")));
    EXPECT_EQ(rec.requests.at(1).method, "DELETE");
    // A database refusal arrives with its code and sentence.
    rec.reply(400, R"({"code":"P0001","details":null,"hint":null,"message":"not_contacts"})");
    try {
        mwtest::run(c.openDirect(QStringLiteral("u2")));
        FAIL();
    } catch (const DatabaseError &e) {
        EXPECT_EQ(e.code(), QStringLiteral("P0001"));
        EXPECT_EQ(Backend::friendlyError(e),
                  QString::fromUtf8("Vocês não são mais contatos, então não dá para enviar mensagens."));
    }
}

TEST(Wire, ProfileWritesAndStatusAlone)
{
    Recorder rec;
    BackendClient c(rec.url(), QStringLiteral("anon"), BackendClient::Persistence::memory);
    rec.reply(200, kToken);
    mwtest::run(c.signIn(QStringLiteral("ana@example.test"), QStringLiteral("pw")));
    EXPECT_EQ(rec.requests.at(0).target, "/auth/v1/token?grant_type=password");
    for (int i = 0; i < 4; ++i)
        rec.reply(200, R"([{"id":"u1"}])");
    mwtest::run(c.updateProfile(QStringLiteral("Ana"), QStringLiteral("oi"), QStringLiteral("Online")));
    mwtest::run(c.updateProfile(QStringLiteral("Ana"), QStringLiteral("oi"), QStringLiteral("Online"),
                                QStringLiteral("https://x/avatars/u1/a.png"), true));
    mwtest::run(c.updateProfile(QStringLiteral("Ana"), QStringLiteral("oi"), QStringLiteral("Online"),
                                QStringLiteral("https://x/avatars/u1/a.png")));
    mwtest::run(c.updateStatus(QStringLiteral("Ocupado")));
    EXPECT_EQ(rec.requests.at(1).target, "/rest/v1/profiles?id=eq.u1&select=id");
    EXPECT_EQ(bodyOf(rec.requests.at(1)),
              (QJsonObject{{"display_name", "Ana"}, {"status", "Online"}, {"personal_message", "oi"}}));
    EXPECT_TRUE(bodyOf(rec.requests.at(2)).value("avatar_url").isNull()); // clearing wins
    EXPECT_TRUE(bodyOf(rec.requests.at(2)).contains("avatar_url"));
    EXPECT_EQ(bodyOf(rec.requests.at(3)).value("avatar_url").toString(), QStringLiteral("https://x/avatars/u1/a.png"));
    EXPECT_EQ(bodyOf(rec.requests.at(4)), (QJsonObject{{"status", "Ocupado"}}));
}

TEST(Wire, DeviceReportAndVerificationParameters)
{
    Recorder rec;
    BackendClient c(rec.url(), QStringLiteral("anon"), BackendClient::Persistence::memory);
    mwtest::run(c.registerDevice());
    mwtest::run(
        c.reportUser(std::nullopt, QStringLiteral("  ruim  "), {}, QStringLiteral("spam"), QStringLiteral("u2")));
    mwtest::run(
        c.requestVerification(std::nullopt, QStringLiteral("d"), QStringLiteral("person"), QStringLiteral("Ana"), {}));
    mwtest::run(c.setGroupAvatar(QStringLiteral("g"), std::nullopt));
    mwtest::run(c.deleteMyAccount());
    ASSERT_EQ(rec.requests.size(), 5);
    const QJsonObject dev = bodyOf(rec.requests[0]);
    EXPECT_EQ(dev.value("p_app_version").toString(), QStringLiteral("1.0.0-beta"));
    EXPECT_FALSE(dev.value("p_name").toString().isEmpty());
    EXPECT_FALSE(dev.value("p_platform").toString().isEmpty());
    EXPECT_TRUE(dev.value("p_platform").toString().at(0).isUpper());
    EXPECT_EQ(bodyOf(rec.requests[1]), (QJsonObject{{"p_user", "u2"},
                                                    {"p_conversation", QJsonValue::Null},
                                                    {"p_reason", "spam"},
                                                    {"p_details", "ruim"},
                                                    {"p_message_ids", QJsonArray{}}}));
    EXPECT_TRUE(bodyOf(rec.requests[2]).value("p_company_id").isNull());
    EXPECT_TRUE(bodyOf(rec.requests[3]).contains("p_url"));
    EXPECT_EQ(bodyOf(rec.requests[4]), (QJsonObject{{"p_confirm", "EXCLUIR"}}));
}

TEST(Wire, AnswersThatAreNotTheJsonTrue)
{
    Recorder rec;
    BackendClient c(rec.url(), QStringLiteral("anon"), BackendClient::Persistence::memory);
    rec.reply(200, "\"true\"");
    EXPECT_FALSE(mwtest::run(c.usernameAvailable(QStringLiteral("ana"))));
    rec.reply(200, "true");
    EXPECT_TRUE(mwtest::run(c.usernameAvailable(QStringLiteral(" Ana "))));
    EXPECT_EQ(bodyOf(rec.requests[1]), (QJsonObject{{"p_username", " Ana "}})); // sent unchanged
    rec.reply(200, R"([{"suspended":"true","reason":"x"}])");
    EXPECT_FALSE(mwtest::run(c.suspensionReason()));
    rec.reply(200, "[]");
    EXPECT_FALSE(mwtest::run(c.findProfile(QStringLiteral("ninguem"))));
    // A page with one bad row fails as a whole.
    rec.reply(200, R"([{"id":"m1","conversation_id":"c","sender_id":"u","body":"a"}])");
    EXPECT_THROW(mwtest::run(c.loadMessages(QStringLiteral("c"))), DecodeError);
    rec.reply(200, "[]");
    EXPECT_THROW(mwtest::run(c.myVerification()), DecodeError);
}

TEST(Wire, ExpiredTokenIsRefreshedAndTheRequestSentAgain)
{
    Recorder rec;
    BackendClient c(rec.url(), QStringLiteral("anon"), BackendClient::Persistence::memory);
    rec.reply(200, kToken);
    mwtest::run(c.signIn(QStringLiteral("ana@example.test"), QStringLiteral("pw")));
    rec.reply(401, R"({"code":"PGRST303","details":null,"hint":null,"message":"JWT expired"})");
    QByteArray renewed(kToken);
    renewed.replace("\"h.", "\"h2.").replace("\"r1\"", "\"r2\"");
    rec.reply(200, renewed);
    rec.reply(200, "true");
    EXPECT_TRUE(mwtest::run(c.usernameAvailable(QStringLiteral("ana"))));
    ASSERT_EQ(rec.requests.size(), 4);
    EXPECT_EQ(rec.requests[2].target, "/auth/v1/token?grant_type=refresh_token");
    EXPECT_EQ(bodyOf(rec.requests[2]).value("refresh_token").toString(), QStringLiteral("r1"));
    EXPECT_EQ(rec.requests[2].headers.value("authorization"), "Bearer anon");
    EXPECT_TRUE(rec.requests[3].headers.value("authorization").startsWith("Bearer h2."));

    // A refresh token the service refuses ends the session; a network failure would not.
    rec.reply(401, R"({"code":"PGRST303","message":"JWT expired"})");
    rec.reply(400, R"({"code":"refresh_token_not_found","message":"Invalid Refresh Token: Refresh Token Not Found"})");
    EXPECT_THROW(mwtest::run(c.usernameAvailable(QStringLiteral("ana"))), DatabaseError);
    EXPECT_FALSE(c.userId());
}
