// Keeps N keep-alive connections busy with one POST each at a time and reports
// requests per second and latency percentiles.
//   rpc_bench <base-url> <path> <apikey> <bearer> <json-body> <connections> <seconds>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// State of one connection: bytes received but not yet parsed, and the clock reading in nanoseconds
// when its current request was sent.
struct Client {
    QTcpSocket sock;
    QByteArray buffer;
    qint64 sentAt = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 8) {
        std::fprintf(stderr, "usage: rpc_bench <url> <path> <apikey> <bearer> <body> <connections> <seconds>\n");
        return 2;
    }
    const QUrl base(QString::fromLocal8Bit(argv[1]));
    const QByteArray path = argv[2], apikey = argv[3], bearer = argv[4], body = argv[5];
    const int conns = std::max(1, atoi(argv[6]));
    const int seconds = std::max(1, atoi(argv[7]));
    const QByteArray request = "POST " + path + " HTTP/1.1\r\nHost: " + base.host().toUtf8() + "\r\napikey: " + apikey
                               + "\r\nAuthorization: Bearer " + bearer
                               + "\r\nContent-Type: application/json\r\nPrefer: return=minimal"
                               + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> latencies;
    latencies.reserve(1 << 20);
    qint64 errors = 0, warmupEnd = 1000, measureEnd = 1000 + qint64(seconds) * 1000;
    bool measuring = false;
    std::vector<std::unique_ptr<Client>> clients;
    auto send = [&](Client *c) {
        c->sentAt = clock.nsecsElapsed();
        c->sock.write(request);
    };
    for (int i = 0; i < conns; ++i) {
        auto c = std::make_unique<Client>();
        Client *cp = c.get();
        QObject::connect(&cp->sock, &QTcpSocket::connected, [&, cp] { send(cp); });
        QObject::connect(&cp->sock, &QTcpSocket::readyRead, [&, cp] {
            cp->buffer += cp->sock.readAll();
            for (;;) {
                const qsizetype end = cp->buffer.indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                qsizetype len = 0;
                const qsizetype cl = cp->buffer.left(end).toLower().indexOf("content-length:");
                if (cl >= 0)
                    len = cp->buffer.mid(cl + 15, cp->buffer.indexOf("\r\n", cl) - cl - 15).trimmed().toLongLong();
                if (cp->buffer.size() < end + 4 + len)
                    return;
                const int status = cp->buffer.mid(9, 3).toInt();
                cp->buffer.remove(0, end + 4 + len);
                if (measuring) {
                    if (status >= 200 && status < 300)
                        latencies.push_back(clock.nsecsElapsed() - cp->sentAt);
                    else
                        ++errors;
                }
                send(cp);
            }
        });
        cp->sock.connectToHost(base.host(), quint16(base.port()));
        clients.push_back(std::move(c));
    }
    QTimer::singleShot(warmupEnd, [&] { measuring = true; });
    QTimer::singleShot(measureEnd, [&] {
        measuring = false;
        std::sort(latencies.begin(), latencies.end());
        auto pct = [&](double p) {
            return latencies.empty() ? 0.0 : latencies[size_t(p * double(latencies.size() - 1))] / 1e6;
        };
        std::printf("requests_per_second %.0f\nerrors %lld\np50_ms %.3f\np99_ms %.3f\n",
                    double(latencies.size()) / seconds, static_cast<long long>(errors), pct(0.5), pct(0.99));
        app.quit();
    });
    return app.exec();
}
