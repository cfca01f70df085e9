#pragma once
// WebSocket connections as the realtime service sees them. Two transports behind one
// interface: the lean one (its own epoll set, registered in Qt's loop as a single descriptor,
// so a wake-up costs what is ready, not what is open) and Qt's QWebSocket, kept for
// comparison. A frame is encoded once and the same bytes go to every connection it reaches.
#include "core/http.h"

#include <QByteArray>
#include <QHostAddress>
#include <QPointer>

#include <deque>
#include <functional>
#include <memory>

class QWebSocket;

namespace mws {

// An encoded server frame (unmasked, FIN set): header and payload in one shared buffer.
struct WsFrame {
    QByteArray bytes;
    int header = 0;
    bool text = true;
    static WsFrame make(bool text, const QByteArray &payload);
    bool isNull() const { return bytes.isEmpty(); }
};

class WsPeer {
public:
    virtual ~WsPeer() = default;
    virtual void send(const WsFrame &f) = 0; // shares f's bytes; nothing is copied
    virtual void close(quint16 code, const QByteArray &reason) = 0;
    virtual void abort() = 0;
    virtual bool isOpen() const = 0;
    virtual qint64 bytesToWrite() const = 0;
    virtual void setMaxMessageBytes(qint64 n) = 0;

    QHostAddress peer;
    HttpRequest request; // the handshake: path, query, headers

    // Called from the loop; onClosed once, after which nothing else is called. None of them
    // may destroy the peer directly (defer it).
    std::function<void(const QByteArray &utf8)> onText;
    std::function<void(const QByteArray &bytes)> onBinary;
    std::function<void()> onClosed;
};

// A lean connection over a descriptor that has finished the HTTP upgrade.
class WsConn final : public WsPeer {
public:
    // Takes fd (non-blocking); writes the 101 answer first; `early` are bytes read past the head.
    WsConn(int fd, const QByteArray &acceptKey, QByteArray early, std::shared_ptr<void> hold);
    ~WsConn() override;
    void send(const WsFrame &f) override;
    void close(quint16 code, const QByteArray &reason) override;
    void abort() override;
    bool isOpen() const override { return state_ == Open; }
    qint64 bytesToWrite() const override { return queued_; }
    void setMaxMessageBytes(qint64 n) override { maxMessage_ = n; }

    static QByteArray acceptKey(const QByteArray &clientKey);

private:
    friend class WsLoop;
    enum State { Open, Closing, Closed };
    void onEvents(quint32 events);
    void readSome();
    void feed(const char *data, qsizetype n);
    bool frameOut(const char *p, qsizetype n); // one whole frame; false when the connection ends
    void writeRaw(const QByteArray &bytes);
    void flush();
    void fail(quint16 code);
    void finish();
    void wantWrite(bool on);

    int fd_;
    quint64 id_ = 0;
    State state_ = Open;
    bool writing_ = false, dirty_ = false, finishWhenFlushed_ = false;
    qint64 closingSince_ = 0;
    QByteArray in_; // a partial frame
    QByteArray message_; // fragments of a message
    int messageOp_ = 0; // 0: none in progress
    qint64 maxMessage_ = 16 * 1024 * 1024;
    std::deque<QByteArray> out_;
    qsizetype outOffset_ = 0;
    qint64 queued_ = 0;
    std::shared_ptr<void> hold_; // the descriptor's place in the server's count
    std::shared_ptr<bool> alive_;
};

// Qt's transport behind the same interface (takes ownership of ws).
class QtWsPeer final : public WsPeer {
public:
    explicit QtWsPeer(QWebSocket *ws);
    ~QtWsPeer() override;
    void send(const WsFrame &f) override;
    void close(quint16 code, const QByteArray &reason) override;
    void abort() override;
    bool isOpen() const override;
    qint64 bytesToWrite() const override;
    void setMaxMessageBytes(qint64 n) override;

private:
    QPointer<QWebSocket> ws_;
};

} // namespace mws
