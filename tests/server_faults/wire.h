// A raw HTTP/1.1 client over loopback for tests that need exact bytes, deadlines
// and many calls at once (one blocking socket per call, safe from any thread).
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

namespace wire {

struct Reply {
    int status = 0; // 0: no answer (refused, reset or timed out)
    QByteArray head, body;
    bool closed = false; // the service closed the connection after this reply
    bool timedOut = false;
    qint64 ms = 0;
    QJsonObject json() const;
    bool isJsonObject() const;
    QByteArray header(const QByteArray &lowerName) const;
};

struct Target {
    QByteArray host;
    quint16 port = 0;
};
Target target(); // from MW_API_URL

// Sends raw bytes, optionally half-closes, and reads one reply (or until the deadline).
Reply exchange(const QByteArray &raw, int timeoutMs = 5000, bool shutWrite = false);

using Headers = QList<QPair<QByteArray, QByteArray>>;
// A request with Connection: close; apikey and bearer only when not empty.
Reply request(const QByteArray &method, const QByteArray &path, const QByteArray &body = {},
              const QByteArray &apikey = {}, const QByteArray &bearer = {}, const Headers &extra = {},
              int timeoutMs = 5000);

} // namespace wire
