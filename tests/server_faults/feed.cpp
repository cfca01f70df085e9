#include "feed.h"

#include "stack.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

namespace feed {

Channel::Channel()
{
    // Text that is not a JSON object gives a frame with empty fields. A ref that is null or a
    // number is stored as an empty string.
    QObject::connect(&ws_, &QWebSocket::textMessageReceived, [this](const QString &t) {
        const QJsonObject o = QJsonDocument::fromJson(t.toUtf8()).object();
        frames_.append({o.value("topic").toString(), o.value("event").toString(), o.value("ref").toString(),
                        o.value("payload").toObject()});
    });
}

bool Channel::connected() const { return ws_.state() == QAbstractSocket::ConnectedState; }

// Makes at least one pass, even for 0 ms. The short sleep keeps the wait from taking a full core.
void Channel::pump(int ms)
{
    QElapsedTimer t;
    t.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(500);
    } while (t.elapsed() < ms);
}

bool Channel::join(const QString &topic, const QString &table, const QString &filter, const QByteArray &token, int ms)
{
    topic_ = topic;
    frames_.clear();
    if (!connected()) {
        QUrl u(QString::fromLatin1(stack::env("MW_API_URL")) + "/realtime/v1/websocket");
        u.setScheme(QStringLiteral("ws"));
        QUrlQuery q;
        q.addQueryItem("apikey", QString::fromLatin1(stack::env("MW_ANON_KEY")));
        q.addQueryItem("vsn", "1.0.0");
        u.setQuery(q);
        ws_.open(u);
        QElapsedTimer t;
        t.start();
        while (!connected() && t.elapsed() < ms)
            pump(10);
        if (!connected())
            return false;
    }
    const QString ref = QString::number(++ref_);
    const QJsonObject binding{{"event", "INSERT"}, {"schema", "public"}, {"table", table}, {"filter", filter}};
    const QJsonObject config{{"broadcast", QJsonObject{{"self", false}, {"ack", false}}},
                             {"presence", QJsonObject{{"key", ""}, {"enabled", false}}},
                             {"postgres_changes", QJsonArray{binding}},
                             {"private", false}};
    const QJsonObject frame{{"topic", topic},
                            {"event", "phx_join"},
                            {"ref", ref},
                            {"join_ref", ref},
                            {"payload", QJsonObject{{"config", config}, {"access_token", QString::fromLatin1(token)}}}};
    ws_.sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
    // Joined once the reply is ok and the change extension says it subscribed.
    QElapsedTimer t;
    t.start();
    bool replied = false, subscribed = false;
    while (!(replied && subscribed) && t.elapsed() < ms) {
        pump(10);
        for (int i = 0; i < frames_.size(); ++i) {
            const Frame &f = frames_[i];
            if (f.topic != topic)
                continue;
            if (f.event == "phx_reply" && f.ref == ref) {
                if (f.payload.value("status").toString() != "ok")
                    return false;
                replied = true;
            } else if (f.event == "system" && f.payload.value("extension").toString() == "postgres_changes") {
                if (f.payload.value("status").toString() != "ok")
                    return false;
                subscribed = true;
            } else {
                continue;
            }
            frames_.removeAt(i--);
        }
    }
    return replied && subscribed;
}

bool Channel::sawAny(const QString &event) const
{
    for (const Frame &f : frames_)
        if (f.topic == topic_ && f.event == event)
            return true;
    return false;
}

// Does not see the "ok" that a successful join has already taken out.
bool Channel::sawSystem(const QString &extension, const QString &status) const
{
    for (const Frame &f : frames_)
        if (f.topic == topic_ && f.event == "system" && f.payload.value("extension").toString() == extension
            && f.payload.value("status").toString() == status)
            return true;
    return false;
}

// Removes the oldest match, so two calls need two events. The search comes before the time check,
// so 0 ms still finds a frame already collected.
bool Channel::waitEvent(const QString &event, int ms)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        for (int i = 0; i < frames_.size(); ++i)
            if (frames_[i].topic == topic_ && frames_[i].event == event) {
                frames_.removeAt(i);
                return true;
            }
        if (t.elapsed() >= ms)
            return false;
        pump(10);
    }
}

} // namespace feed
