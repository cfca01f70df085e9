// The lean WebSocket transport over real sockets: messages both ways, fragments, control
// frames, one frame to many peers, and protocol faults answered with the right close code.
#include "core/http.h"
#include "core/websocket.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QWebSocket>

#include <gtest/gtest.h>

using namespace mws;

namespace {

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

struct Frame {
    int op;
    QByteArray payload;
};

// A client frame, masked unless told otherwise.
QByteArray clientFrame(int first, const QByteArray &payload, bool mask = true)
{
    QByteArray f;
    f.append(char(first));
    const qsizetype n = payload.size();
    const char m = mask ? char(0x80) : char(0);
    if (n < 126) {
        f.append(char(m | n));
    } else {
        f.append(char(m | 126));
        f.append(char(n >> 8));
        f.append(char(n));
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    if (mask)
        f.append(key, 4);
    for (qsizetype i = 0; i < n; ++i)
        f.append(mask ? char(payload[i] ^ key[i & 3]) : payload[i]);
    return f;
}

// Server frames (unmasked, short) out of raw bytes.
QList<Frame> framesIn(QByteArray b)
{
    QList<Frame> out;
    while (b.size() >= 2) {
        qsizetype len = quint8(b[1]) & 0x7f, head = 2;
        if (len == 126) {
            if (b.size() < 4)
                break;
            len = (quint8(b[2]) << 8) | quint8(b[3]);
            head = 4;
        }
        if (b.size() < head + len)
            break;
        out.append({quint8(b[0]) & 0x0f, b.mid(head, len)});
        b.remove(0, head + len);
    }
    return out;
}

const QByteArray kHandshake =
    "GET /ws?apikey=k&vsn=2.0.0 HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

class LeanSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<HttpServer>();
        server->leanWebSocket("/ws", [this](std::unique_ptr<WsPeer> p) {
            WsPeer *raw = p.get();
            raw->setMaxMessageBytes(60 * 1024);
            query = raw->request.queryValue("vsn");
            raw->onText = [raw](const QByteArray &t) {
                if (t == "close-me")
                    raw->close(4000, "asked to");
                else
                    raw->send(WsFrame::make(true, "echo:" + t));
            };
            raw->onBinary = [raw](const QByteArray &b) { raw->send(WsFrame::make(false, b)); };
            raw->onClosed = [this] { ++closed; };
            peers.push_back(std::move(p));
        });
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
    }

    QUrl url() const
    {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1/ws?apikey=k&vsn=2.0.0").arg(server->serverPort()));
    }

    // Handshake plus `after` in one write; returns the frames that came back until a close frame.
    QList<Frame> raw(const QByteArray &after, QByteArray *head = nullptr)
    {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, server->serverPort());
        EXPECT_TRUE(pump([&] { return s.state() == QAbstractSocket::ConnectedState; })) << "connected";
        s.write(kHandshake + after);
        QByteArray got;
        QList<Frame> frames;
        const bool ended = pump([&] {
            got += s.readAll();
            const qsizetype end = got.indexOf("\r\n\r\n");
            if (end < 0)
                return false;
            if (head)
                *head = got.left(end);
            frames = framesIn(got.mid(end + 4));
            return !frames.isEmpty() && frames.last().op == 0x8;
        });
        EXPECT_TRUE(ended) << "a close frame within 3 s";
        return frames;
    }

    std::unique_ptr<HttpServer> server;
    std::vector<std::unique_ptr<WsPeer>> peers;
    QString query;
    int closed = 0;
};

} // namespace

TEST_F(LeanSocketTest, MessagesFragmentsAndControlFramesWithAQtClient)
{
    QWebSocket ws;
    QStringList texts;
    QList<QByteArray> binaries;
    bool pong = false;
    QObject::connect(&ws, &QWebSocket::textMessageReceived, [&](const QString &m) { texts << m; });
    QObject::connect(&ws, &QWebSocket::binaryMessageReceived, [&](const QByteArray &m) { binaries << m; });
    QObject::connect(&ws, &QWebSocket::pong, [&] { pong = true; });
    ws.open(url());
    ASSERT_TRUE(pump([&] { return ws.state() == QAbstractSocket::ConnectedState; })) << "handshake accepted";
    EXPECT_EQ(query, "2.0.0");
    ws.sendTextMessage(QStringLiteral("olá"));
    const QByteArray big(50'000, 'x'); // the 16-bit length form
    ws.sendBinaryMessage(big);
    ws.setOutgoingFrameSize(7); // continuation frames
    ws.sendTextMessage(QStringLiteral("em pedaços, um atrás do outro"));
    ws.ping("p");
    ASSERT_TRUE(pump([&] { return texts.size() == 2 && binaries.size() == 1 && pong; }))
        << "two echoes, one binary echo and a pong";
    EXPECT_EQ(texts[0], QStringLiteral("echo:olá"));
    EXPECT_EQ(texts[1], QStringLiteral("echo:em pedaços, um atrás do outro"));
    EXPECT_EQ(binaries[0], big);

    ws.sendTextMessage("close-me");
    ASSERT_TRUE(pump([&] { return ws.state() == QAbstractSocket::UnconnectedState; })) << "server-side close";
    EXPECT_EQ(int(ws.closeCode()), 4000);
    EXPECT_EQ(ws.closeReason(), "asked to");
    EXPECT_TRUE(pump([&] { return closed == 1; })) << "the server side saw its connection end";
}

TEST_F(LeanSocketTest, OneEncodedFrameReachesManyPeers)
{
    std::vector<std::unique_ptr<QWebSocket>> clients;
    int got = 0;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(std::make_unique<QWebSocket>());
        QObject::connect(clients.back().get(), &QWebSocket::textMessageReceived, [&](const QString &m) {
            if (m == "para todos")
                ++got;
        });
        clients.back()->open(url());
    }
    ASSERT_TRUE(pump([&] { return peers.size() == 20; })) << "20 peers connected";
    const WsFrame f = WsFrame::make(true, "para todos");
    for (const auto &p : peers)
        p->send(f);
    EXPECT_TRUE(pump([&] { return got == 20; })) << "every peer received the one frame";
    clients.clear();
    EXPECT_TRUE(pump([&] { return closed == 20; })) << "every end seen";
}

TEST_F(LeanSocketTest, ProtocolFaultsCloseWithTheirCode)
{
    struct Case {
        const char *name;
        QByteArray bytes;
        int code;
    };
    const Case cases[] = {
        {"unmasked client frame", clientFrame(0x81, "hi", false), 1002},
        {"reserved bits set", clientFrame(0xC1, "hi"), 1002},
        {"text that is not UTF-8", clientFrame(0x81, "\xc3\x28"), 1007},
        {"message past the limit", clientFrame(0x81, QByteArray(65'000, 'a')), 1009},
        {"continuation with nothing to continue", clientFrame(0x80, "hi"), 1002},
        {"unknown opcode", clientFrame(0x83, "hi"), 1002},
        {"fragmented ping", clientFrame(0x09, "hi"), 1002},
        {"new message inside a fragmented one", clientFrame(0x01, "a") + clientFrame(0x81, "b"), 1002},
    };
    for (const Case &c : cases) {
        const QList<Frame> frames = raw(c.bytes);
        ASSERT_FALSE(frames.isEmpty()) << c.name << ": a close frame came back";
        const Frame &last = frames.last();
        EXPECT_EQ(last.op, 0x8) << c.name;
        ASSERT_GE(last.payload.size(), 2) << c.name;
        EXPECT_EQ((quint8(last.payload[0]) << 8) | quint8(last.payload[1]), c.code) << c.name;
    }
}

TEST_F(LeanSocketTest, FramesBehindTheHandshakeAndTheCloseHandshake)
{
    // Sent in the same write as the handshake; then the client closes and the server answers in kind.
    QByteArray head;
    const QList<Frame> frames =
        raw(clientFrame(0x81, "cedo") + clientFrame(0x89, "p") + clientFrame(0x88, QByteArray("\x03\xe8", 2)), &head);
    EXPECT_TRUE(head.startsWith("HTTP/1.1 101")) << head.constData();
    EXPECT_TRUE(head.contains("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    ASSERT_EQ(frames.size(), 3);
    EXPECT_EQ(frames[0].op, 0x1);
    EXPECT_EQ(frames[0].payload, "echo:cedo");
    EXPECT_EQ(frames[1].op, 0xA);
    EXPECT_EQ(frames[1].payload, "p");
    EXPECT_EQ(frames[2].op, 0x8);
    EXPECT_EQ(frames[2].payload, QByteArray("\x03\xe8", 2)) << "the close code echoed";

    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, server->serverPort());
    ASSERT_TRUE(pump([&] { return s.state() == QAbstractSocket::ConnectedState; }));
    s.write(QByteArray(kHandshake).replace("Sec-WebSocket-Version: 13", "Sec-WebSocket-Version: 8"));
    QByteArray got;
    pump([&] {
        got += s.readAll();
        return got.contains("\r\n\r\n");
    });
    EXPECT_TRUE(got.startsWith("HTTP/1.1 400")) << "an old protocol version is refused: " << got.constData();
}
