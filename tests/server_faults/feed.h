// A minimal Phoenix (vsn 1.0.0) client, enough to follow one channel's row changes.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QWebSocket>

namespace feed {

struct Frame {
    QString topic, event, ref;
    QJsonObject payload;
};

class Channel {
public:
    Channel();
    // Opens the socket and joins `topic` for INSERTs on public.<table> matching `filter`.
    bool join(const QString &topic, const QString &table, const QString &filter, const QByteArray &token,
              int ms = 8000);
    bool connected() const;
    // Runs the event loop for up to ms; true once a frame with `event` for the topic arrived (it is taken).
    bool waitEvent(const QString &event, int ms);
    bool sawAny(const QString &event) const; // already received, not taken
    bool sawSystem(const QString &extension, const QString &status) const;
    void pump(int ms);

private:
    QWebSocket ws_;
    QList<Frame> frames_;
    QString topic_;
    int ref_ = 0;
};

} // namespace feed
