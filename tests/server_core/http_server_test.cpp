// The HTTP server over real sockets: framing, limits, gate, CORS and the WebSocket hand-over.
#include "core/context.h"
#include "core/http.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QWebSocket>

#include <gtest/gtest.h>

using namespace mws;

namespace {

// Tests the HTTP server through real local sockets, with server and client sharing one thread.
// Nothing moves unless the event loop runs, so pump() turns it until a condition holds and returns
// false once the time is up; a condition that stays false makes it a plain wait. The echo handler
// reports what reached it and counts its calls, which lets tests prove that a request was answered
// earlier. HttpServerTest serves the general cases, BoundedServer those that need their own
// limits.
bool pump(const std::function<bool()> &done, int ms = 3000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Shared by all tests in the process, so it must be set to zero before a test relies on it.
int g_calls = 0;

// Takes the request by value, so the coroutine frame owns it and does not depend on the caller's
// copy.
QCoro::Task<HttpResponse> echo(HttpRequest req)
{
    // Counted before the throw, so a request that ends in an exception still shows as having
    // reached the handler.
    ++g_calls;
    if (req.path == QLatin1String("/x/throw"))
        throw ApiError(418, "teapot", QStringLiteral("short and stout"));
    co_return HttpResponse::json(200, QJsonObject{{"method", QString::fromLatin1(req.method)},
                                                  {"path", req.path},
                                                  {"body", QString::fromUtf8(req.body)},
                                                  {"q", req.queryValue("q")}});
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<HttpServer>();
        HttpLimits l;
        l.maxBodyBytes = 1024;
        l.maxHeaderBytes = 2048;
        server->setLimits(l);
        server->route("/x/", [](HttpRequest r) { return echo(std::move(r)); });
        server->gate = [](const HttpRequest &r) -> std::optional<HttpResponse> {
            if (ServerContext::apiKeyOf(r) == "k")
                return std::nullopt;
            return HttpResponse::json(401, QJsonObject{{"message", "Invalid API key"}});
        };
        server->webSocket("/realtime/v1/websocket", [this](QWebSocket *s) {
            wsUrl = s->requestUrl();
            QObject::connect(s, &QWebSocket::textMessageReceived, s,
                             [s](const QString &m) { s->sendTextMessage("echo:" + m); });
            QObject::connect(s, &QWebSocket::disconnected, s, &QObject::deleteLater);
        });
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
        g_calls = 0;
    }

    // Sends raw bytes and collects what comes back until `responses` answers arrived or the peer closed.
    QByteArray exchange(const QByteArray &raw, int responses = 1, bool *closed = nullptr)
    {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, server->serverPort());
        EXPECT_TRUE(pump([&] { return s.state() == QAbstractSocket::ConnectedState; }));
        s.write(raw);
        QByteArray got;
        bool gone = false;
        QObject::connect(&s, &QTcpSocket::disconnected, [&] { gone = true; });
        pump([&] {
            got += s.readAll();
            return gone || (got.count("HTTP/1.1 ") >= responses && got.contains("\r\n\r\n"));
        });
        pump(
            [&] {
                got += s.readAll();
                return gone;
            },
            150);
        if (closed)
            *closed = gone;
        return got;
    }

    std::unique_ptr<HttpServer> server;
    QUrl wsUrl;
};

} // namespace

TEST_F(HttpServerTest, KeepAliveAndPipelining)
{
    bool closed = true;
    const QByteArray got =
        exchange("GET /x/a?q=1&apikey=k HTTP/1.1\r\nHost: h\r\n\r\n"
                 "POST /x/b HTTP/1.1\r\napikey: k\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
                 2, &closed);
    EXPECT_EQ(got.count("HTTP/1.1 200"), 2) << got.constData();
    EXPECT_LT(got.indexOf("\"path\":\"/x/a\""), got.indexOf("\"path\":\"/x/b\"")) << "answers keep the request order";
    EXPECT_TRUE(got.contains("\"body\":\"hi\""));
    EXPECT_TRUE(got.contains("Access-Control-Allow-Origin: *"));
    EXPECT_FALSE(closed) << "keep-alive connection stays open";
}

TEST_F(HttpServerTest, LimitsAndGarbageAnsweredBeforeAnyHandler)
{
    bool closed = false;
    // Only the head is sent. The stated 5000 bytes exceed the limit of 1024, so the refusal cannot
    // depend on the body arriving.
    QByteArray got = exchange("POST /x/a HTTP/1.1\r\napikey: k\r\nContent-Length: 5000\r\n\r\n", 1, &closed);
    EXPECT_TRUE(got.startsWith("HTTP/1.1 413")) << got.constData();
    EXPECT_TRUE(closed);
    got = exchange("GET /x/a HTTP/1.1\r\napikey: k\r\nX-Big: " + QByteArray(4000, 'z') + "\r\n\r\n", 1, &closed);
    EXPECT_TRUE(got.startsWith("HTTP/1.1 431")) << got.constData();
    // The length is given because the data contains zero bytes, at which a plain C string would
    // end.
    got = exchange(QByteArray("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), 1, &closed);
    EXPECT_TRUE(got.startsWith("HTTP/1.1 400")) << got.constData();
    EXPECT_TRUE(closed);
    EXPECT_EQ(g_calls, 0);
}

TEST_F(HttpServerTest, GateCorsRoutesAndErrors)
{
    QByteArray got = exchange("GET /x/a HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(got.startsWith("HTTP/1.1 401")) << got.constData();
    EXPECT_TRUE(got.contains("Invalid API key"));
    // A preflight comes without the key, so it has to be answered ahead of the gate. The requested
    // header names are sent back as the allowed ones.
    got = exchange("OPTIONS /x/a HTTP/1.1\r\nOrigin: http://app\r\nAccess-Control-Request-Method: POST\r\n"
                   "Access-Control-Request-Headers: apikey, authorization\r\n\r\n");
    EXPECT_TRUE(got.startsWith("HTTP/1.1 200")) << "preflight needs no key";
    EXPECT_TRUE(got.contains("Access-Control-Allow-Headers: apikey, authorization"));
    // The key is right here, so the 404 comes from the missing route and not from the gate.
    got = exchange("GET /nowhere HTTP/1.1\r\napikey: k\r\n\r\n");
    EXPECT_TRUE(got.startsWith("HTTP/1.1 404"));
    got = exchange("GET /x/throw HTTP/1.1\r\napikey: k\r\n\r\n");
    EXPECT_TRUE(got.startsWith("HTTP/1.1 418"));
    EXPECT_TRUE(got.contains("\"code\":\"teapot\""));
    // Of the four requests only /x/throw got as far as the handler.
    EXPECT_EQ(g_calls, 1);
}

TEST_F(HttpServerTest, WebSocketHandedOverWithItsUrl)
{
    QWebSocket ws;
    QStringList received;
    QObject::connect(&ws, &QWebSocket::textMessageReceived, [&](const QString &m) { received << m; });
    ws.open(
        QUrl(QStringLiteral("ws://127.0.0.1:%1/realtime/v1/websocket?apikey=k&vsn=1.0.0").arg(server->serverPort())));
    ASSERT_TRUE(pump([&] { return ws.state() == QAbstractSocket::ConnectedState; }));
    ws.sendTextMessage("ping");
    ASSERT_TRUE(pump([&] { return !received.isEmpty(); }));
    EXPECT_EQ(received.first(), "echo:ping");
    EXPECT_EQ(wsUrl.path(), "/realtime/v1/websocket");
    EXPECT_TRUE(wsUrl.query().contains("vsn=1.0.0"));

    QWebSocket refused;
    bool failed = false;
    QObject::connect(&refused, &QWebSocket::disconnected, [&] { failed = true; });
    QObject::connect(&refused, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), [&] { failed = true; });
    refused.open(
        QUrl(QStringLiteral("ws://127.0.0.1:%1/realtime/v1/websocket?apikey=wrong").arg(server->serverPort())));
    EXPECT_TRUE(pump([&] { return failed; }));
    EXPECT_NE(refused.state(), QAbstractSocket::ConnectedState);
}

TEST_F(HttpServerTest, HandshakeArrivingInPiecesStillUpgrades)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, server->serverPort());
    ASSERT_TRUE(pump([&] { return s.state() == QAbstractSocket::ConnectedState; }));
    s.write("GET /realtime/v1/websocket?apikey=k HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n");
    pump([] { return false; }, 100);
    s.write("Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    QByteArray got;
    ASSERT_TRUE(pump([&] {
        got += s.readAll();
        return got.contains("\r\n\r\n");
    }));
    EXPECT_TRUE(got.startsWith("HTTP/1.1 101")) << got.constData();
    EXPECT_TRUE(got.contains("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")) << "the handshake reached the WebSocket server unread";
}

namespace {

// A server with its own limits for the connection and memory bounds.
struct BoundedServer {
    // Limits are set before listening, so they hold from the first connection on. A constructor
    // cannot use ASSERT, which returns from the function, hence EXPECT here.
    explicit BoundedServer(const HttpLimits &l)
    {
        server.setLimits(l);
        server.route("/x/", [](HttpRequest r) { return echo(std::move(r)); });
        server.gate = [](const HttpRequest &r) -> std::optional<HttpResponse> {
            if (ServerContext::apiKeyOf(r) == "k")
                return std::nullopt;
            return HttpResponse::json(401, QJsonObject{{"message", "Invalid API key"}});
        };
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    }
    // Waits for the connection before writing. With refusedAtOnce it does not wait, as the server
    // may close so quickly that the connected state is never observed.
    std::unique_ptr<QTcpSocket> open(const QByteArray &first = {}, bool refusedAtOnce = false)
    {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, server.serverPort());
        if (!refusedAtOnce)
            EXPECT_TRUE(pump([&] { return s->state() == QAbstractSocket::ConnectedState; }));
        if (!first.isEmpty())
            s->write(first);
        return s;
    }
    HttpServer server;
};

// Reads until an answer's head is there or the peer closed.
QByteArray answerOf(QTcpSocket &s, int ms = 3000)
{
    QByteArray got;
    pump(
        [&] {
            got += s.readAll();
            return got.contains("\r\n\r\n") || s.state() != QAbstractSocket::ConnectedState;
        },
        ms);
    return got + s.readAll();
}

} // namespace

TEST(HttpBounds, HeadTricklingInIsCutAtItsDeadline)
{
    g_calls = 0;
    HttpLimits l;
    l.headTimeoutMs = 600;
    BoundedServer b(l);
    auto s = b.open("GET /x/a HTTP/1.1\r\n");
    QElapsedTimer t;
    t.start();
    QByteArray got;
    // A header line every 150 ms: each read would restart an idle timer.
    while (t.elapsed() < 3000 && s->state() == QAbstractSocket::ConnectedState && !got.contains("\r\n\r\n")) {
        s->write("X-Slow: " + QByteArray::number(t.elapsed()) + "\r\n");
        pump(
            [&] {
                got += s->readAll();
                return false;
            },
            150);
    }
    EXPECT_TRUE(got.startsWith("HTTP/1.1 408")) << got.constData();
    EXPECT_LT(t.elapsed(), 2000) << "the deadline counts from the head's first byte";
    EXPECT_EQ(g_calls, 0);

    // A head that arrives in time, with a slow body, is served.
    auto ok = b.open("POST /x/a HTTP/1.1\r\napikey: k\r\nContent-Length: 4\r\n\r\nab");
    pump([] { return false; }, 800);
    ok->write("cd");
    EXPECT_TRUE(answerOf(*ok).startsWith("HTTP/1.1 200"));
}

TEST(HttpBounds, KeyAndRouteJudgedBeforeTheBody)
{
    g_calls = 0;
    HttpLimits l;
    l.maxBodyBytes = 10 * 1024 * 1024;
    BoundedServer b(l);
    auto noKey = b.open("POST /x/a HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n");
    QByteArray got = answerOf(*noKey, 1500);
    EXPECT_TRUE(got.startsWith("HTTP/1.1 401")) << "answered without waiting for 5 MB: " << got.constData();
    auto noRoute =
        b.open("PUT /nowhere HTTP/1.1\r\napikey: k\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n");
    got = answerOf(*noRoute, 1500);
    EXPECT_TRUE(got.startsWith("HTTP/1.1 404")) << "no 100 Continue for a request going nowhere: " << got.constData();
    EXPECT_EQ(g_calls, 0);
}

TEST(HttpBounds, UnfinishedBodiesShareOneBound)
{
    HttpLimits l;
    l.maxBodyBytes = 4 * 1024 * 1024;
    // Each client sends 256,000 body bytes against a shared bound of 614,400. Two make 512,000 and
    // fit, a third would make 768,000 and does not. The limit for a single body, 4 MiB, is never
    // the one that is hit.
    l.maxUnfinishedBodyBytes = 600 * 1024;
    BoundedServer b(l);
    // Announces far more than is sent, so no body completes and the bytes received stay held.
    const QByteArray head = "POST /x/a HTTP/1.1\r\napikey: k\r\nContent-Length: 1000000\r\n\r\n";
    std::vector<std::unique_ptr<QTcpSocket>> held;
    int refused = 0;
    for (int i = 0; i < 4; ++i) {
        held.push_back(b.open(head + QByteArray(250 * 1024, 'b')));
        // An accepted body gets no answer while it is unfinished, so silence for 500 ms counts as
        // accepted.
        const QByteArray got = answerOf(*held.back(), 500);
        if (got.startsWith("HTTP/1.1 503"))
            ++refused;
        else
            EXPECT_TRUE(got.isEmpty()) << got.left(100).constData();
    }
    EXPECT_GE(refused, 1) << "four bodies of 250 KiB each held at once";
    // The first two fit together, so at most the third and the fourth can be turned away.
    EXPECT_LE(refused, 2);
    // Once they are gone, the room is back.
    held.clear();
    // The server learns of the closed sockets only through the event loop, so it needs a moment
    // before the room is free.
    pump([] { return false; }, 200);
    // Needs the room to have been given back: 300,000 bytes on top of the 512,000 held before
    // would go over the bound.
    auto later = b.open("POST /x/a HTTP/1.1\r\napikey: k\r\nContent-Length: 300000\r\n\r\n" + QByteArray(300000, 'c'));
    EXPECT_TRUE(answerOf(*later).startsWith("HTTP/1.1 200"));
}

TEST(HttpBounds, ConnectionsPerAddressAreCapped)
{
    HttpLimits l;
    l.maxConnectionsPerAddress = 3;
    BoundedServer b(l);
    std::vector<std::unique_ptr<QTcpSocket>> open;
    for (int i = 0; i < 3; ++i)
        open.push_back(b.open("GET /x/a HTTP/1.1\r\napikey: k\r\n"));
    auto fourth = b.open({}, true);
    QByteArray got;
    pump([&] {
        got += fourth->readAll();
        return got.contains("\r\n\r\n");
    });
    EXPECT_TRUE(got.startsWith("HTTP/1.1 429")) << got.constData();
    open.front()->abort();
    open.erase(open.begin());
    pump([] { return false; }, 200);
    auto again = b.open("GET /x/a HTTP/1.1\r\napikey: k\r\n\r\n");
    EXPECT_TRUE(answerOf(*again).startsWith("HTTP/1.1 200")) << "a place that became free is taken again";
}
