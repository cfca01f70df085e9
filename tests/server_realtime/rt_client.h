#pragma once
// A bare Phoenix client for the stack tests: raw frames in, frames out, waits on the event loop.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>

#include <functional>
#include <optional>

namespace rttest {

// How long a wait for something that must come may take: generous, since a loaded
// two-core machine may be slow; a wait that meets its condition returns at once.
inline constexpr int kWaitMs = 20000;

// One received message in a common form, whichever protocol version or frame type carried it.
// Binary frames leave ref and joinRef undefined, since onBinary has no such fields to copy.
struct Frame {
    bool binary = false;
    QString topic, event;
    QJsonValue ref, joinRef;
    QJsonObject payload;
};

// Keeps the event loop running for the whole time, so sockets go on receiving; a plain sleep would
// leave their frames undelivered.
inline void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

class Client {
public:
    explicit Client(bool v2 = true) : v2_(v2)
    {
        QObject::connect(&ws_, &QWebSocket::textMessageReceived, [this](const QString &t) { onText(t); });
        QObject::connect(&ws_, &QWebSocket::binaryMessageReceived, [this](const QByteArray &b) { onBinary(b); });
    }

    static QUrl url(const QString &api, const QString &key, bool v2)
    {
        QUrl u(api + QStringLiteral("/realtime/v1/websocket"));
        u.setScheme(u.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
        QUrlQuery q;
        q.addQueryItem(QStringLiteral("apikey"), key);
        q.addQueryItem(QStringLiteral("vsn"), v2 ? QStringLiteral("2.0.0") : QStringLiteral("1.0.0"));
        u.setQuery(q);
        return u;
    }

    bool open(const QString &api, const QString &key, int ms = kWaitMs)
    {
        ws_.open(url(api, key, v2_));
        QElapsedTimer t;
        t.start();
        while (ws_.state() != QAbstractSocket::ConnectedState && t.elapsed() < ms) {
            // An unconnected state is tolerated for the first 50 ms; after that it means the
            // attempt failed, and a refused connection returns without using up ms.
            if (ws_.state() == QAbstractSocket::UnconnectedState && t.elapsed() > 50)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return ws_.state() == QAbstractSocket::ConnectedState;
    }

    bool connected() const { return ws_.state() == QAbstractSocket::ConnectedState; }
    QWebSocket &socket() { return ws_; }

    QString nextRef() { return QString::number(++ref_); }

    void send(const QJsonValue &joinRef, const QJsonValue &ref, const QString &topic, const QString &event,
              const QJsonObject &payload)
    {
        QByteArray text;
        if (v2_)
            text = QJsonDocument(QJsonArray{joinRef, ref, topic, event, payload}).toJson(QJsonDocument::Compact);
        else
            text =
                QJsonDocument(
                    QJsonObject{
                        {"topic", topic}, {"event", event}, {"payload", payload}, {"ref", ref}, {"join_ref", joinRef}})
                    .toJson(QJsonDocument::Compact);
        ws_.sendTextMessage(QString::fromUtf8(text));
    }
    void sendRaw(const QByteArray &text) { ws_.sendTextMessage(QString::fromUtf8(text)); }
    void sendBinary(const QByteArray &b) { ws_.sendBinaryMessage(b); }

    // Kind 3, as realtime-js sends a broadcast.
    void sendBroadcast(const QString &joinRef, const QString &ref, const QString &topic, const QString &event,
                       const QJsonObject &payload)
    {
        const QByteArray jr = joinRef.toUtf8(), r = ref.toUtf8(), t = topic.toUtf8(), e = event.toUtf8();
        QByteArray b;
        // Seven header bytes come before the strings. Join ref "1", ref "2", a ten-byte topic and
        // "typing" give 3, 1, 1, 10, 6, 0, 1. Each length has one byte, so no string may exceed
        // 255 bytes in UTF-8.
        b += char(3);
        b += char(jr.size());
        b += char(r.size());
        b += char(t.size());
        b += char(e.size());
        b += char(0);
        b += char(1);
        b += jr + r + t + e + QJsonDocument(payload).toJson(QJsonDocument::Compact);
        ws_.sendBinaryMessage(b);
    }

    // Returns the oldest queued frame that matches. The queue is searched before the clock is
    // checked, so even a wait of 0 ms looks at what has already arrived.
    std::optional<Frame> waitFor(const std::function<bool(const Frame &)> &pred, int ms = kWaitMs)
    {
        QElapsedTimer t;
        t.start();
        for (;;) {
            for (int i = 0; i < frames_.size(); ++i)
                if (pred(frames_[i]))
                    return frames_.takeAt(i);
            if (t.elapsed() >= ms)
                return std::nullopt;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::usleep(200);
        }
    }

    std::optional<Frame> waitEvent(const QString &topic, const QString &event, int ms = kWaitMs)
    {
        return waitFor([&](const Frame &f) { return f.topic == topic && f.event == event; }, ms);
    }

    std::optional<Frame> waitReply(const QString &ref, int ms = kWaitMs)
    {
        return waitFor([&](const Frame &f) { return f.event == QLatin1String("phx_reply") && f.ref.toString() == ref; },
                       ms);
    }

    // The reply payload of a join ({status, response}); joinRef receives the ref used.
    QJsonObject join(const QString &topic, const QJsonObject &config, const QString &token = {},
                     QString *joinRef = nullptr)
    {
        const QString ref = nextRef();
        QJsonObject p{{"config", config}};
        if (!token.isEmpty())
            p.insert("access_token", token);
        send(ref, ref, topic, "phx_join", p);
        if (joinRef)
            *joinRef = ref;
        const auto r = waitReply(ref);
        return r ? r->payload : QJsonObject{{"status", "timeout"}};
    }

    QList<Frame> &frames() { return frames_; }
    void clear() { frames_.clear(); }

private:
    void onText(const QString &t)
    {
        // Text that is not JSON gives a null document, which takes the object branch and is queued
        // as a frame with empty topic and event.
        const QJsonDocument d = QJsonDocument::fromJson(t.toUtf8());
        Frame f;
        if (d.isArray()) {
            const QJsonArray a = d.array();
            f.joinRef = a.at(0);
            f.ref = a.at(1);
            f.topic = a.at(2).toString();
            f.event = a.at(3).toString();
            f.payload = a.at(4).toObject();
        } else {
            const QJsonObject o = d.object();
            f.joinRef = o.value("join_ref");
            f.ref = o.value("ref");
            f.topic = o.value("topic").toString();
            f.event = o.value("event").toString();
            f.payload = o.value("payload").toObject();
        }
        frames_.append(f);
    }
    void onBinary(const QByteArray &b)
    {
        Frame f;
        f.binary = true;
        // Five header bytes are needed before the lengths can be read. Other binary input is
        // queued under a name of its own, so a test can still see it.
        if (b.size() < 5 || b[0] != 4) {
            f.event = QStringLiteral("unexpected-binary");
            frames_.append(f);
            return;
        }
        // With lengths 5, 6 and 0 the topic is bytes 5 to 9, the event 10 to 15 and the JSON
        // starts at 16. The third length is used just to skip its block.
        const int lt = quint8(b[1]), le = quint8(b[2]), lm = quint8(b[3]);
        f.topic = QString::fromUtf8(b.mid(5, lt));
        f.event = QStringLiteral("broadcast");
        f.payload = QJsonObject{{"type", "broadcast"},
                                {"event", QString::fromUtf8(b.mid(5 + lt, le))},
                                {"payload", QJsonDocument::fromJson(b.mid(5 + lt + le + lm)).object()}};
        frames_.append(f);
    }

    bool v2_;
    QWebSocket ws_;
    QList<Frame> frames_;
    int ref_ = 0;
};

} // namespace rttest
