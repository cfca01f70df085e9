// A second service process with its own settings against the stack's database:
// e-mail confirmation on, mail over SMTP to a small local mail server.
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <libpq-fe.h>

namespace {

// Starts the real service as a child process with its own port and data directory, then drives it
// over HTTP, raw sockets and SQL. Everything on the test side shares one thread: pump runs the Qt
// event loop until a condition holds, or returns false after its time limit, and meanwhile the
// HTTP replies and the small mail server make progress. A test first checks that the environment
// is there, starts the service, polls until it answers, and only then acts. The database is shared
// and outlives the service, so created accounts carry a tag made from the current time.
bool pump(const std::function<bool()> &done, int ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        // The limit is checked only between calls of done, so a condition that pumps by itself can
        // run past it. A condition that already holds returns without handling events.
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Accepts one message per connection and keeps its DATA.
class MiniSmtp : public QObject {
public:
    MiniSmtp()
    {
        // Port 0 lets the system pick a free port; the test reads it back with serverPort for the
        // service's settings.
        server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *s = server.nextPendingConnection();
            // Both values belong to one connection and must survive this slot, so the readyRead
            // lambda shares ownership of them.
            auto inData = std::make_shared<bool>(false);
            auto data = std::make_shared<QByteArray>();
            // In SMTP the server speaks first; without this greeting the client would wait.
            s->write("220 mini ESMTP\r\n");
            connect(s, &QTcpSocket::readyRead, s, [this, s, inData, data] {
                // One signal may bring several lines or part of one. Complete lines are handled
                // here and a partial line stays buffered until more arrives.
                while (s->canReadLine()) {
                    const QByteArray line = s->readLine();
                    if (*inData) {
                        // A line with a lone dot ends the message. Lines before it are kept as
                        // received, with their line ends.
                        if (line == ".\r\n") {
                            *inData = false;
                            messages << *data;
                            s->write("250 queued\r\n");
                        } else {
                            *data += line;
                        }
                        // Skips the command checks, so a body line that starts with QUIT or DATA
                        // stays text.
                        continue;
                    }
                    commands << line.trimmed();
                    // "250-" announces a further line and "250 " closes the reply. Offering AUTH
                    // PLAIN here tells the client that it may log in.
                    if (line.startsWith("EHLO"))
                        s->write("250-mini\r\n250 AUTH PLAIN\r\n");
                    else if (line.startsWith("AUTH"))
                        s->write("235 ok\r\n");
                    else if (line.startsWith("DATA")) {
                        *inData = true;
                        s->write("354 go\r\n");
                    } else if (line.startsWith("QUIT")) {
                        s->write("221 bye\r\n");
                        // Pending writes are sent before the socket closes, so the client still
                        // gets the 221.
                        s->disconnectFromHost();
                    } else
                        s->write("250 ok\r\n");
                }
            });
        });
    }
    QTcpServer server;
    // Message bodies go in here only once their final dot has arrived, so a non-empty list means a
    // complete mail.
    QList<QByteArray> messages;
    // Trimmed lines received outside DATA, in order of arrival and from all connections together.
    QList<QByteArray> commands;
};

// A service process of its own against the stack's database, with extra settings.
struct Spawned {
    // Holds the settings file and the service's data. Declared before proc, so it is removed after
    // the process object is gone.
    QTemporaryDir dir;
    quint16 port = 0;
    QProcess proc;
    QString url;

    static bool available() { return !qgetenv("MW_PG_CONNINFO").isEmpty() && QFile::exists(binary()); }
    static QString binary() { return qEnvironmentVariable("MW_BUILD_DIR") + "/bin/murmelwick-server"; }

    bool start(const QByteArray &settings, std::function<void()> childSetup = {})
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        url = QStringLiteral("http://127.0.0.1:%1").arg(port);
        QFile ini(dir.path() + "/s.conf");
        if (!ini.open(QIODevice::WriteOnly))
            return false;
        ini.write("[server]\naddress=127.0.0.1\nport=" + QByteArray::number(port) + "\ndata_dir=" + dir.path().toUtf8()
                  + "/data\n"
                    "[database]\nconninfo="
                  + qgetenv("MW_PG_CONNINFO") + "\npool_size=2\n" + settings);
        ini.close();
        proc.setProcessChannelMode(QProcess::ForwardedChannels);
        if (childSetup)
            proc.setChildProcessModifier(childSetup);
        proc.start(binary(), {"--config", ini.fileName()});
        return proc.waitForStarted();
    }
    // The publishable key, once the service made it and answers.
    QByteArray anonKey(const std::function<bool(const QByteArray &)> &healthy)
    {
        QByteArray anon;
        pump(
            [&] {
                QFile k(dir.path() + "/data/keys/publishable");
                if (k.open(QIODevice::ReadOnly))
                    anon = k.readAll().trimmed();
                return !anon.isEmpty() && healthy(anon);
            },
            10000);
        return anon;
    }
    ~Spawned()
    {
        proc.terminate();
        proc.waitForFinished(5000);
    }
};

} // namespace

TEST(SpawnedService, EmailConfirmationOverSmtp)
{
    if (!Spawned::available())
        GTEST_SKIP() << "needs the stack (MW_PG_CONNINFO) and MW_BUILD_DIR";

    MiniSmtp smtp;
    Spawned service;
    ASSERT_TRUE(service.start("[auth]\nemail_confirm=true\n"
                              "[mail]\nsmtp_host=127.0.0.1\nsmtp_port="
                              + QByteArray::number(smtp.server.serverPort())
                              + "\nsmtp_tls=none\n"
                                "smtp_user=mailer\nsmtp_pass=pw\nfrom=Murmelwick <no-reply@example.com>\n"));
    const QString url = service.url;
    QNetworkAccessManager nam;
    QByteArray anon;
    auto call = [&](const QByteArray &method, const QString &path, const QJsonObject &body) {
        QNetworkRequest r(QUrl(url + path));
        r.setRawHeader("apikey", anon);
        r.setRawHeader("X-Supabase-Api-Version", "2024-01-01");
        r.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        QNetworkReply *reply = nam.sendCustomRequest(r, method, QJsonDocument(body).toJson());
        pump([&] { return reply->isFinished(); }, 15000);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QJsonObject o = QJsonDocument::fromJson(reply->readAll()).object();
        reply->deleteLater();
        return qMakePair(status, o);
    };
    anon = service.anonKey([&](const QByteArray &k) {
        anon = k;
        return call("GET", "/auth/v1/health", {}).first == 200;
    });
    ASSERT_FALSE(anon.isEmpty());

    const QString tag = QString::number(QDateTime::currentMSecsSinceEpoch(), 36);
    const QString email = "cf" + tag + "@example.com";
    auto signup = call("POST", "/auth/v1/signup",
                       QJsonObject{{"email", email},
                                   {"password", "Senha-forte-123"},
                                   {"data", QJsonObject{{"username", "cf" + tag}, {"display_name", "C"}}}});
    ASSERT_EQ(signup.first, 200);
    EXPECT_FALSE(signup.second.contains("access_token")) << "no session before the address is confirmed";
    EXPECT_EQ(signup.second.value("email").toString(), email);
    EXPECT_TRUE(signup.second.contains("confirmation_sent_at"));
    EXPECT_EQ(signup.second.value("identities").toArray().size(), 1);

    ASSERT_TRUE(pump([&] { return !smtp.messages.isEmpty(); }));
    const QByteArray mail = smtp.messages.last();
    EXPECT_TRUE(smtp.commands.contains("RCPT TO:<" + email.toUtf8() + ">"));
    EXPECT_TRUE(smtp.commands.contains("AUTH PLAIN " + QByteArray("\0mailer\0pw", 10).toBase64()));
    const QString code = QRegularExpression("\\b(\\d{6})\\b").match(QString::fromUtf8(mail)).captured(1);
    ASSERT_EQ(code.size(), 6);

    auto early = call("POST", "/auth/v1/token?grant_type=password",
                      QJsonObject{{"email", email}, {"password", "Senha-forte-123"}});
    EXPECT_EQ(early.first, 400);
    EXPECT_EQ(early.second.value("code").toString(), "email_not_confirmed");

    auto confirmed =
        call("POST", "/auth/v1/verify", QJsonObject{{"email", email}, {"token", code}, {"type", "signup"}});
    ASSERT_EQ(confirmed.first, 200);
    EXPECT_TRUE(confirmed.second.value("user").toObject().contains("email_confirmed_at"));
    EXPECT_EQ(call("POST", "/auth/v1/token?grant_type=password",
                   QJsonObject{{"email", email}, {"password", "Senha-forte-123"}})
                  .first,
              200);

    // Signing up again with a confirmed address does not reveal that it is taken.
    auto again = call("POST", "/auth/v1/signup", QJsonObject{{"email", email}, {"password", "Senha-forte-123"}});
    EXPECT_EQ(again.first, 200);
    EXPECT_TRUE(again.second.value("identities").toArray().isEmpty());
    EXPECT_NE(again.second.value("id").toString(), signup.second.value("id").toString());
}

// The service near its descriptor limit: sockets beyond it are answered and closed, the
// connections it holds are still served, and once they are gone it accepts again.
TEST(SpawnedService, KeepsServingNearItsDescriptorLimit)
{
    if (!Spawned::available())
        GTEST_SKIP() << "needs the stack (MW_PG_CONNINFO) and MW_BUILD_DIR";
    Spawned service;
    ASSERT_TRUE(service.start({}, [] {
        struct rlimit rl {
            256, 256
        };
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }));
    const quint16 port = service.port;
    auto ask = [&](QTcpSocket &s, const QByteArray &path) {
        s.write("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray got;
        pump(
            [&] {
                got += s.readAll();
                return got.contains("\r\n\r\n") || s.state() != QAbstractSocket::ConnectedState;
            },
            3000);
        return got;
    };
    auto connectOne = [&] {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, port);
        pump([&] { return s->state() == QAbstractSocket::ConnectedState; }, 2000);
        return s;
    };
    ASSERT_TRUE(pump(
        [&] {
            auto s = connectOne();
            return s->state() == QAbstractSocket::ConnectedState
                   && ask(*s, "/auth/v1/health").startsWith("HTTP/1.1 200");
        },
        10000));
    auto early = connectOne();
    ASSERT_TRUE(ask(*early, "/auth/v1/health").startsWith("HTTP/1.1 200"));

    // Far more sockets than descriptors, each starting a request and holding it.
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int i = 0; i < 400; ++i) {
        flood.push_back(std::make_unique<QTcpSocket>());
        flood.back()->connectToHost(QHostAddress::LocalHost, port);
    }
    pump(
        [&] {
            for (auto &s : flood)
                if (s->state() == QAbstractSocket::ConnectedState && s->bytesToWrite() == 0
                    && s->property("sent").isNull()) {
                    s->write("GET /auth/v1/health HTTP/1.1\r\n");
                    s->setProperty("sent", true);
                }
            return false;
        },
        1500);
    int busy = 0;
    for (auto &s : flood)
        busy += s->readAll().startsWith("HTTP/1.1 503") ? 1 : 0;
    EXPECT_GT(busy, 0) << "sockets beyond the limit are told so";
    EXPECT_TRUE(ask(*early, "/auth/v1/health").startsWith("HTTP/1.1 200")) << "a connection it holds is still served";

    flood.clear();
    QByteArray after;
    EXPECT_TRUE(pump(
        [&] {
            auto s = connectOne();
            after = s->state() == QAbstractSocket::ConnectedState ? ask(*s, "/auth/v1/health") : QByteArray();
            return after.startsWith("HTTP/1.1 200");
        },
        10000))
        << "accepting again once the sockets are gone: " << after.constData();
}

namespace {

// First column of the first row as the database owner, or "<error>".
QByteArray sql(const QByteArray &statement)
{
    // The connection object must be finished even when connecting failed, so PQfinish stands
    // outside the status check.
    PGconn *c = PQconnectdb(qgetenv("MW_PG_CONNINFO").constData());
    // Stays in place when the connection or the statement fails. A statement without rows gives an
    // empty result, so callers compare inserts and updates with "".
    QByteArray out = "<error>";
    if (PQstatus(c) == CONNECTION_OK) {
        PGresult *res = PQexec(c, statement.constData());
        // The value is copied into the byte array before PQclear frees the result.
        if (PQresultStatus(res) == PGRES_TUPLES_OK)
            out = PQntuples(res) > 0 ? QByteArray(PQgetvalue(res, 0, 0)) : QByteArray();
        else if (PQresultStatus(res) == PGRES_COMMAND_OK)
            out = QByteArray();
        PQclear(res);
    }
    PQfinish(c);
    return out;
}

} // namespace

// Upload tickets never finalised go after their hour with their objects: the service's own
// timer removes the rows and the bytes.
TEST(SpawnedService, RemovesStaleUploadTicketsAndTheirBytes)
{
    if (!Spawned::available())
        GTEST_SKIP() << "needs the stack (MW_PG_CONNINFO) and MW_BUILD_DIR";
    Spawned service;
    ASSERT_TRUE(service.start("[storage]\nreap_interval_seconds=1\n"));
    const QString url = service.url;
    QNetworkAccessManager nam;
    QByteArray anon, token;
    auto call = [&](const QByteArray &method, const QString &path, const QByteArray &body, const QByteArray &type) {
        QNetworkRequest r(QUrl(url + path));
        r.setRawHeader("apikey", anon);
        if (!token.isEmpty())
            r.setRawHeader("Authorization", "Bearer " + token);
        r.setHeader(QNetworkRequest::ContentTypeHeader, type);
        QNetworkReply *reply = nam.sendCustomRequest(r, method, body);
        pump([&] { return reply->isFinished(); }, 15000);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray got = reply->readAll();
        reply->deleteLater();
        return qMakePair(status, got);
    };
    anon = service.anonKey([&](const QByteArray &k) {
        anon = k;
        return call("GET", "/auth/v1/health", {}, "application/json").first == 200;
    });
    ASSERT_FALSE(anon.isEmpty());
    const QByteArray tag = QByteArray::number(QDateTime::currentMSecsSinceEpoch(), 36);
    QByteArray ids[2];
    for (int i = 0; i < 2; ++i) {
        const auto up = call("POST", "/auth/v1/signup",
                             "{\"email\":\"rp" + tag + QByteArray::number(i)
                                 + "@example.com\","
                                   "\"password\":\"Senha-forte-123\",\"data\":{\"username\":\"rp"
                                 + tag + QByteArray::number(i) + "\",\"display_name\":\"R\"}}",
                             "application/json");
        ASSERT_EQ(up.first, 200) << up.second.constData();
        const QJsonObject o = QJsonDocument::fromJson(up.second).object();
        ids[i] = o.value("user").toObject().value("id").toString().toLatin1();
        if (i == 0)
            token = o.value("access_token").toString().toLatin1();
    }
    ASSERT_EQ(sql("insert into public.contacts (requester, addressee, status, accepted_at) values ('" + ids[0] + "', '"
                  + ids[1] + "', 'accepted', now())"),
              "");
    const QByteArray conv = sql("select private.ensure_direct('" + ids[0] + "', '" + ids[1] + "')::text");
    ASSERT_EQ(conv.size(), 36) << conv.constData();
    const auto ticket = call("POST", "/rest/v1/rpc/request_upload",
                             "{\"p_conversation\":\"" + conv
                                 + "\",\"p_name\":\"velho.dat\",\"p_size\":4,\"p_mime\":\"application/octet-stream\"}",
                             "application/json");
    ASSERT_EQ(ticket.first, 200) << ticket.second.constData();
    const QByteArray path =
        QJsonDocument::fromJson(ticket.second).array().at(0).toObject().value("storage_path").toString().toLatin1();
    const auto upload = call("POST", "/storage/v1/object/attachments/" + path, "abcd", "application/octet-stream");
    ASSERT_EQ(upload.first, 200) << upload.second.constData();
    const QString folder =
        service.dir.path() + "/data/storage/attachments/" + QString::fromLatin1(path).section(u'/', 0, -2);
    auto files = [&] { return QDir(folder).entryList(QDir::Files).size(); };
    ASSERT_EQ(files(), 1);

    // Within the hour it stays; once older, the timer removes the ticket, the object and its bytes.
    pump([] { return false; }, 1500);
    EXPECT_EQ(files(), 1);
    ASSERT_EQ(sql("update public.attachments set created_at = now() - interval '2 hours' where path = '" + path + "'"),
              "");
    EXPECT_TRUE(pump([&] { return files() == 0; }, 5000)) << "the bytes of a stale ticket stayed";
    EXPECT_EQ(sql("select count(*) from storage.objects where bucket_id = 'attachments' and name = '" + path + "'"),
              "0");
    EXPECT_EQ(sql("select count(*) from public.attachments where path = '" + path + "'"), "0");
    for (const QByteArray &id : ids)
        sql("delete from auth.users where id = '" + id + "'");
}
