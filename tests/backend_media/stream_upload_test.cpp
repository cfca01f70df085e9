// The upload's own HTTP exchange against a scripted peer on loopback: the body arrives
// whole and in order, and each way a service may answer (a length, chunks, up to the
// close, early before the body is in, no answer at all) reads as it should.
#include "backend/errors.h"
#include "backend/storage_upload.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryFile>

#include <gtest/gtest.h>

using namespace mw;

namespace {

enum class Answer { length, chunked, untilClose, early, none };

// Reads one request and answers it as told.
struct Peer {
    QTcpServer server;
    QByteArray head, body;
    qint64 expected = -1;
    Answer answer;
    explicit Peer(Answer a) : answer(a)
    {
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            QTcpSocket *s = server.nextPendingConnection();
            QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { take(s); });
        });
    }
    void take(QTcpSocket *s)
    {
        QByteArray in = s->readAll();
        if (expected < 0) {
            head += in;
            const qsizetype end = head.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            in = head.mid(end + 4);
            head.truncate(end);
            for (const QByteArray &line : head.split('\n'))
                if (line.toLower().startsWith("content-length:"))
                    expected = line.mid(15).trimmed().toLongLong();
            if (answer == Answer::early) // and goes on reading what comes, as services do
                s->write("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 15\r\n\r\n{\"error\":\"big\"}");
        }
        body += in;
        if (answer == Answer::early)
            return;
        if (answer == Answer::none && body.size() > expected / 2) {
            s->abort();
            return;
        }
        if (body.size() < expected)
            return;
        switch (answer) {
        case Answer::length: s->write("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"Key\":\"k\"}"); break;
        case Answer::chunked:
            s->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"Ke\r\n7\r\ny\":\"k\"}\r\n0\r\n\r\n");
            break;
        case Answer::untilClose:
            s->write("HTTP/1.1 200 OK\r\n\r\n{\"Key\":\"k\"}");
            s->disconnectFromHost();
            break;
        default: break;
        }
    }
};

} // namespace

TEST(StreamUpload, BodyWholeAndEveryWayOfAnswering)
{
    QByteArray bytes(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 131 + (i >> 11));
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(bytes);
    file.flush();

    struct Case {
        Answer answer;
        int status; // 0: a transport failure
        QByteArray body;
        int networkError; // for the failure
        bool whole; // the peer got every byte
    };
    const Case cases[] = {
        {Answer::length, 200, "{\"Key\":\"k\"}", 0, true},
        {Answer::chunked, 200, "{\"Key\":\"k\"}", 0, true},
        {Answer::untilClose, 200, "{\"Key\":\"k\"}", 0, true},
        {Answer::early, 413, "{\"error\":\"big\"}", 0, false},
        {Answer::none, 0, "", QNetworkReply::RemoteHostClosedError, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.answer));
        Peer peer(c.answer);
        file.seek(0);
        QList<qint64> progress;
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/storage/v1/object/attachments/a%20b/c.pdf?x=1")
                           .arg(peer.server.serverPort()));
        StreamUpload up("POST", url, Headers{{"apikey", "k"}, {"Content-Type", "application/pdf"}}, &file, bytes.size(),
                        10000, [&](qint64 done, qint64 total) {
                            EXPECT_EQ(total, bytes.size());
                            progress << done;
                        });
        up.start();
        QDeadlineTimer deadline(10000);
        while (!up.isFinished() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        ASSERT_TRUE(up.isFinished()) << "timed out waiting for the answer";
        EXPECT_TRUE(peer.head.startsWith("POST /storage/v1/object/attachments/a%20b/c.pdf?x=1 HTTP/1.1\r\n"))
            << peer.head.toStdString();
        EXPECT_TRUE(peer.head.contains("\r\napikey: k\r\n"));
        if (c.whole) {
            EXPECT_EQ(peer.body.size(), bytes.size());
            EXPECT_TRUE(peer.body == bytes) << "the same bytes in the same order";
            ASSERT_FALSE(progress.isEmpty());
            EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        }
        if (c.status) {
            HttpReply r;
            try {
                r = up.result();
            } catch (const std::exception &e) {
                ADD_FAILURE() << "no answer: " << e.what();
                continue;
            }
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, c.body);
        } else {
            try {
                up.result();
                ADD_FAILURE() << "an answer where there was none";
            } catch (const TransportError &e) {
                EXPECT_EQ(e.networkError(), c.networkError) << e.message().toStdString();
                EXPECT_TRUE(e.socketLevel());
            }
        }
    }

    // A file shorter than announced is never sent short.
    Peer peer(Answer::length);
    file.seek(0);
    StreamUpload up("POST", QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(peer.server.serverPort())), Headers(),
                    &file, bytes.size() + 100, 10000, {});
    up.start();
    QDeadlineTimer deadline(10000);
    while (!up.isFinished() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    ASSERT_TRUE(up.isFinished());
    EXPECT_THROW(up.result(), PlainError);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
