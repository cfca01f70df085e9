// Round trip of one message: sendMessage by one signed-in client until the other client's
// message feed delivers the row, on the local stack; beside it the floor, a bare WebSocket
// echo over loopback in the same process.
#include "../../tests/backend_media/media_test_support.h"

#include "backend/backend.h"
#include "backend/realtime/realtime_channel.h"
#include "backend/realtime/realtime_client.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace mwtest;

namespace {

struct Stats {
    double p50 = 0, p99 = 0, mean = 0;
};

// Takes the samples by value, so sorting leaves the caller's order alone. An empty input returns
// with p50, p99 and mean all 0, before any index or division.
Stats statsOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    Stats s;
    if (v.empty())
        return s;
    // Rounds to the nearest index and caps it at the last one. With 1000 samples p50 reads index
    // 500 (499.5 + 0.5) and p99 reads index 989 (989.51 truncated).
    auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))]; };
    s.p50 = at(0.50);
    s.p99 = at(0.99);
    double sum = 0;
    for (double x : v)
        sum += x;
    s.mean = sum / double(v.size());
    return s;
}

// A frame the size of a row-change event, sent and echoed back n times.
std::vector<double> echoFloor(int n)
{
    QWebSocketServer server("echo", QWebSocketServer::NonSecureMode);
    server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&] {
        QWebSocket *s = server.nextPendingConnection();
        QObject::connect(s, &QWebSocket::textMessageReceived, s, [s](const QString &t) { s->sendTextMessage(t); });
    });
    QWebSocket client;
    bool open = false;
    QObject::connect(&client, &QWebSocket::connected, [&] { open = true; });
    client.open(QUrl(QString("ws://127.0.0.1:%1/").arg(server.serverPort())));
    waitUntil([&] { return open; });
    const QString frame =
        QString(
            R"({"topic":"realtime:messages-x","event":"postgres_changes","payload":{"ids":[1],"data":{"type":"INSERT","record":{"id":"%1","body":"%2"}}},"ref":null})")
            .arg(QString(36, 'a'), QString(200, 'b'));
    // Times are taken in the handler, so the waiting loop's granularity does not count.
    int got = 0;
    qint64 receivedAt = 0;
    QElapsedTimer t;
    t.start();
    QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString &) {
        receivedAt = t.nsecsElapsed();
        ++got;
    });
    std::vector<double> out;
    for (int i = 0; i < n + 20; ++i) {
        const int before = got;
        const qint64 sentAt = t.nsecsElapsed();
        client.sendTextMessage(frame);
        waitUntil([&] { return got > before; });
        if (i >= 20)
            out.push_back(double(receivedAt - sentAt) / 1e6);
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int n = argc > 1 ? QString(argv[1]).toInt() : 1000;
    if (!haveStack()) {
        std::printf("message_roundtrip: skipped (MW_API_URL is not set)\n");
        return 0;
    }

    const Stats floor = statsOf(echoFloor(n));

    Person ana = signUp("bench_a");
    Person bia = signUp("bench_b");
    const QString conv = befriend(ana, bia);
    QHash<QString, qint64> arrived; // message id -> ns on the clock below
    QElapsedTimer clock;
    clock.start();
    QObject screen;
    mw::CancelFn cancel =
        bia->watchMessages(&screen, [&](const mw::ChatMessage &m) { arrived.insert(m.id, clock.nsecsElapsed()); }, {});
    waitUntil([&] {
        for (auto *c : bia->realtime()->channels())
            if (c->isJoined())
                return true;
        return false;
    });

    std::vector<double> roundTrip, sendOnly;
    const int warmup = 20;
    for (int i = 0; i < n + warmup; ++i) {
        if (i % 25 == 0)
            clearRateLimits(ana.id); // outside the measured part
        const QString id = mw::Backend::newId();
        const qint64 t0 = clock.nsecsElapsed();
        run(ana->sendMessage({}, QString("mensagem %1").arg(i), conv, false, id));
        const qint64 t1 = clock.nsecsElapsed();
        if (!waitUntil([&] { return arrived.contains(id); }, 10000)) {
            std::fprintf(stderr, "message_roundtrip: message %d never arrived\n", i);
            return 1;
        }
        if (i >= warmup) {
            roundTrip.push_back(double(arrived.value(id) - t0) / 1e6);
            sendOnly.push_back(double(t1 - t0) / 1e6);
        }
    }
    cancel();

    const Stats rt = statsOf(roundTrip);
    const Stats send = statsOf(sendOnly);
    std::printf("message_roundtrip over %d messages (ms)\n", n);
    std::printf("  sendMessage -> other client's feed   p50 %7.3f  p99 %7.3f  mean %7.3f\n", rt.p50, rt.p99, rt.mean);
    std::printf("  sendMessage call alone                p50 %7.3f  p99 %7.3f  mean %7.3f\n", send.p50, send.p99,
                send.mean);
    std::printf("  floor: loopback WebSocket echo        p50 %7.3f  p99 %7.3f  mean %7.3f\n", floor.p50, floor.p99,
                floor.mean);
    std::printf("  ratio to the floor                    p50 %7.1fx p99 %7.1fx\n", rt.p50 / floor.p50,
                rt.p99 / floor.p99);
    return 0;
}
