// Auth against the running stack (real service, real PostgreSQL); skipped without MW_API_URL.
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>
#include <libpq-fe.h>

namespace {

// Drives an already running service over HTTP and checks refresh, sign-in limits, recovery codes,
// sign-out, bans, error formats and malformed input. The fixture takes the address and key from
// the environment and skips without an address. Each test about accounts signs up a fresh one, so
// limits, bans and ended sessions do not spill over into the next. Requests block until answered
// and come back as a plain value with status, body and headers, where status 0 means that no HTTP
// answer came. Direct SQL sets states that requests alone would reach too slowly or not at all.
struct Reply {
    int status = 0;
    QByteArray body;
    // Empty when the body is not a JSON object; body still holds the raw bytes then.
    QJsonObject json;
    // Names are lowercased when stored and when looked up, so case does not matter. An absent
    // header gives an empty value.
    QByteArray header(const QByteArray &n) const { return headers.value(n.toLower()); }
    QHash<QByteArray, QByteArray> headers;
};

class Stack : public ::testing::Test {
protected:
    // Skipping here keeps the test body from running, so tests may rely on a non-empty url.
    void SetUp() override
    {
        url = qEnvironmentVariable("MW_API_URL");
        anon = qgetenv("MW_ANON_KEY");
        if (url.isEmpty())
            GTEST_SKIP() << "MW_API_URL is not set";
    }

    Reply call(const QByteArray &method, const QString &path, const QJsonObject &body = {},
               const QByteArray &bearer = {}, bool newShape = true, const QByteArray &rawBody = {})
    {
        QNetworkRequest r(QUrl(url + path));
        r.setRawHeader("apikey", anon);
        r.setRawHeader("Authorization", "Bearer " + (bearer.isEmpty() ? anon : bearer));
        if (newShape)
            r.setRawHeader("X-Supabase-Api-Version", "2024-01-01");
        r.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        const QByteArray data = rawBody.isEmpty() ? QJsonDocument(body).toJson(QJsonDocument::Compact) : rawBody;
        QNetworkReply *reply = nam.sendCustomRequest(r, method, method == "GET" ? QByteArray() : data);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(15000, &loop, &QEventLoop::quit);
        loop.exec();
        Reply out;
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.body = reply->readAll();
        out.json = QJsonDocument::fromJson(out.body).object();
        for (const auto &h : reply->rawHeaderPairs())
            out.headers.insert(h.first.toLower(), h.second);
        reply->deleteLater();
        return out;
    }

    // Holds the tokens from sign-up only. Refreshing does not update it, so tests keep the newer
    // tokens themselves and can replay the old one.
    struct Account {
        QString email, password;
        QByteArray access, refresh;
        QString id;
    };

    Account signUp(const char *prefix)
    {
        static int n = 0;
        Account a;
        const QString tag = QString::number(QDateTime::currentMSecsSinceEpoch(), 36) + QString::number(n++);
        a.email = QStringLiteral("%1%2@example.com").arg(QLatin1String(prefix), tag);
        a.password = QStringLiteral("Senha-forte-123");
        const Reply r = call("POST", "/auth/v1/signup",
                             QJsonObject{{"email", a.email},
                                         {"password", a.password},
                                         {"data", QJsonObject{{"username", QString::fromLatin1(prefix) + tag},
                                                              {"display_name", "Teste"}}}});
        EXPECT_EQ(r.status, 200) << r.body.constData();
        a.access = r.json.value("access_token").toString().toUtf8();
        a.refresh = r.json.value("refresh_token").toString().toUtf8();
        a.id = r.json.value("user").toObject().value("id").toString();
        return a;
    }

    // Runs one statement with a single text parameter as $1. A failed ASSERT leaves only this
    // function, not the calling test, and an update that matches no row still counts as success.
    void sql(const QByteArray &statement, const QByteArray &param)
    {
        PGconn *c = PQconnectdb(qgetenv("MW_PG_CONNINFO").constData());
        ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
        const char *values[] = {param.constData()};
        PGresult *res = PQexecParams(c, statement.constData(), 1, nullptr, values, nullptr, nullptr, 0);
        EXPECT_EQ(PQresultStatus(res), PGRES_COMMAND_OK) << PQresultErrorMessage(res);
        PQclear(res);
        PQfinish(c);
    }

    Reply refresh(const QByteArray &token)
    {
        return call("POST", "/auth/v1/token?grant_type=refresh_token",
                    QJsonObject{{"refresh_token", QString::fromUtf8(token)}});
    }

    QString url;
    QByteArray anon;
    QNetworkAccessManager nam;
};

} // namespace

TEST_F(Stack, RefreshReuseAfterGraceEndsTheWholeSession)
{
    const Account a = signUp("ru");
    const Reply first = refresh(a.refresh);
    ASSERT_EQ(first.status, 200) << first.body.constData();
    const QByteArray access2 = first.json.value("access_token").toString().toUtf8();
    const QByteArray refresh2 = first.json.value("refresh_token").toString().toUtf8();
    // Two refreshes racing with one token both succeed.
    EXPECT_EQ(refresh(a.refresh).status, 200);
    // A replay long after means the token leaked.
    sql("update auth.refresh_tokens set updated_at = now() - interval '1 hour' where revoked and user_id = $1",
        a.id.toUtf8());
    const Reply replay = refresh(a.refresh);
    EXPECT_EQ(replay.status, 400);
    EXPECT_EQ(replay.json.value("code").toString(), "refresh_token_already_used");
    EXPECT_EQ(call("GET", "/auth/v1/user", {}, access2).status, 403) << "the session's access tokens stop at once";
    EXPECT_NE(refresh(refresh2).status, 200);
}

TEST_F(Stack, FailedSignInsOfOneAccountAreLimited)
{
    const Account a = signUp("rl");
    int limited = 0;
    for (int i = 0; i < 12; ++i) {
        const Reply r = call("POST", "/auth/v1/token?grant_type=password",
                             QJsonObject{{"email", a.email}, {"password", "wrong-password"}});
        if (r.status == 429)
            ++limited;
        else
            EXPECT_EQ(r.json.value("code").toString(), "invalid_credentials");
    }
    EXPECT_GE(limited, 1);
    const Reply right =
        call("POST", "/auth/v1/token?grant_type=password", QJsonObject{{"email", a.email}, {"password", a.password}});
    EXPECT_EQ(right.status, 429) << "even the right password waits while the account is under attack";
    EXPECT_EQ(right.json.value("code").toString(), "over_request_rate_limit");
}

TEST_F(Stack, RecoveryCodeBurnsAfterWrongGuesses)
{
    const Account a = signUp("ob");
    const qint64 started = QDateTime::currentMSecsSinceEpoch() - 1000;
    ASSERT_EQ(call("POST", "/auth/v1/recover", QJsonObject{{"email", a.email}}).status, 200);
    QString code;
    const QDir outbox(qEnvironmentVariable("MW_OUTBOX"));
    for (const QFileInfo &fi : outbox.entryInfoList(QDir::Files, QDir::Time)) {
        if (fi.lastModified().toMSecsSinceEpoch() < started)
            break;
        QFile f(fi.filePath());
        f.open(QIODevice::ReadOnly);
        const QString text = QString::fromUtf8(f.readAll());
        if (!text.contains("To: " + a.email))
            continue;
        EXPECT_EQ(fi.permissions() & (QFile::ReadOther | QFile::ReadGroup), 0) << "mails with codes are owner-only";
        code = QRegularExpression("\\b(\\d{6})\\b").match(text).captured(1);
        break;
    }
    ASSERT_EQ(code.size(), 6);
    const QString wrong = code == "000000" ? "111111" : "000000";
    for (int i = 0; i < 5; ++i) {
        const Reply r =
            call("POST", "/auth/v1/verify", QJsonObject{{"email", a.email}, {"token", wrong}, {"type", "recovery"}});
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.json.value("code").toString(), "otp_expired");
    }
    const Reply late =
        call("POST", "/auth/v1/verify", QJsonObject{{"email", a.email}, {"token", code}, {"type", "recovery"}});
    EXPECT_EQ(late.status, 403) << "the right code no longer works after five wrong ones";
}

TEST_F(Stack, EndedSessionRefusedEverywhereAtOnce)
{
    const Account a = signUp("rv");
    // Both calls must work before the logout, or the refusals after it would prove nothing.
    EXPECT_EQ(call("GET", "/rest/v1/profiles?select=id&limit=1", {}, a.access).status, 200);
    EXPECT_EQ(call("POST", "/functions/v1/turn-credentials", {}, a.access).status, 200);
    ASSERT_EQ(call("POST", "/auth/v1/logout?scope=local", {}, a.access).status, 204);
    // The token has been neither altered nor replaced, so the refusal has to come from the state
    // of its session.
    const Reply user = call("GET", "/auth/v1/user", {}, a.access);
    EXPECT_EQ(user.status, 403);
    EXPECT_EQ(user.json.value("code").toString(), "session_not_found");
    EXPECT_NE(call("GET", "/rest/v1/profiles?select=id&limit=1", {}, a.access).status, 200);
    EXPECT_EQ(call("POST", "/functions/v1/turn-credentials", {}, a.access).status, 401);
    // Ending the session must stop the refresh token as well, or it could be exchanged for new
    // access.
    EXPECT_EQ(refresh(a.refresh).status, 400);
}

TEST_F(Stack, ErrorShapesAndBannedAccounts)
{
    const Account a = signUp("es");
    Reply legacy = call("POST", "/auth/v1/token?grant_type=password",
                        QJsonObject{{"email", a.email}, {"password", "nope-nope"}}, {}, false);
    EXPECT_EQ(legacy.status, 400);
    EXPECT_EQ(legacy.json.value("error_code").toString(), "invalid_credentials");
    EXPECT_EQ(legacy.json.value("code").toInt(), 400);
    EXPECT_EQ(legacy.json.value("msg").toString(), "Invalid login credentials");
    EXPECT_TRUE(legacy.header("x-supabase-api-version").isEmpty());
    const Reply fresh =
        call("POST", "/auth/v1/token?grant_type=password", QJsonObject{{"email", a.email}, {"password", "nope-nope"}});
    EXPECT_EQ(fresh.json.value("code").toString(), "invalid_credentials");
    EXPECT_EQ(fresh.header("x-supabase-api-version"), "2024-01-01");
    EXPECT_EQ(fresh.header("x-sb-error-code"), "invalid_credentials");

    const Reply badJson = call("POST", "/auth/v1/signup", {}, {}, true, "{not json");
    EXPECT_EQ(badJson.status, 400);
    EXPECT_EQ(badJson.json.value("code").toString(), "bad_json");
    const Reply big = call("POST", "/auth/v1/signup", {}, {}, true, "{\"email\":\"" + QByteArray(1100000, 'a') + "\"}");
    EXPECT_EQ(big.status, 413);
    const Reply grant = call("POST", "/auth/v1/token?grant_type=magic", QJsonObject{});
    EXPECT_EQ(grant.status, 400);

    sql("update auth.users set banned_until = now() + interval '1 day' where id = $1::uuid", a.id.toUtf8());
    const Reply live = call("GET", "/auth/v1/user", {}, a.access);
    EXPECT_EQ(live.status, 403) << "a ban stops tokens already handed out";
    EXPECT_EQ(live.json.value("code").toString(), "user_banned");
    const Reply banned =
        call("POST", "/auth/v1/token?grant_type=password", QJsonObject{{"email", a.email}, {"password", a.password}});
    EXPECT_EQ(banned.status, 400);
    EXPECT_EQ(banned.json.value("code").toString(), "user_banned");
    EXPECT_EQ(refresh(a.refresh).json.value("code").toString(), "user_banned");
}

TEST_F(Stack, GarbageOnTheWireLeavesTheServiceUp)
{
    const QUrl u(url);
    for (const QByteArray &junk :
         {QByteArray("\x00\xff\x13\x37garbage\r\n\r\n", 15), QByteArray("GET / HTTP/9.9\r\n\r\n"),
          QByteArray("POST /auth/v1/signup HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n"),
          QByteArray("GET /realtime/v1/websocket HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")}) {
        QTcpSocket s;
        s.connectToHost(u.host(), quint16(u.port()));
        ASSERT_TRUE(s.waitForConnected(3000));
        s.write(junk);
        s.waitForBytesWritten(1000);
        s.waitForReadyRead(2000);
        const QByteArray got = s.readAll();
        EXPECT_TRUE(got.startsWith("HTTP/1.1 4") || got.startsWith("HTTP/1.1 5")) << got.left(80).constData();
    }
    EXPECT_EQ(call("GET", "/auth/v1/health").status, 200);
}
