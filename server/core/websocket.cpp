// WebSocket framing (RFC 6455, server side) over an epoll set of our own.
#include "core/websocket.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QHash>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <cerrno>
#include <vector>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcWs, "mws.websocket")

namespace mws {

WsFrame WsFrame::make(bool text, const QByteArray &payload)
{
    WsFrame f;
    f.text = text;
    const qsizetype n = payload.size();
    char head[10];
    head[0] = char(0x80 | (text ? 0x1 : 0x2));
    int h = 2;
    if (n < 126) {
        head[1] = char(n);
    } else if (n <= 0xffff) {
        head[1] = 126;
        head[2] = char(n >> 8);
        head[3] = char(n);
        h = 4;
    } else {
        head[1] = 127;
        for (int i = 0; i < 8; ++i)
            head[2 + i] = char(quint64(n) >> (56 - 8 * i));
        h = 10;
    }
    f.header = h;
    f.bytes.reserve(h + n);
    f.bytes.append(head, h);
    f.bytes.append(payload);
    return f;
}

namespace {

QByteArray controlFrame(quint8 opcode, const QByteArray &payload)
{
    QByteArray b;
    b.append(char(0x80 | opcode));
    b.append(char(qMin<qsizetype>(payload.size(), 125)));
    b.append(payload.left(125));
    return b;
}

// Text frames must carry UTF-8: overlong forms, surrogates and code points past U+10FFFF are refused.
bool validUtf8(const QByteArray &s)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s.constData());
    const auto *end = p + s.size();
    while (p < end) {
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len;
        unsigned cp;
        if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (end - p < len)
            return false;
        for (int i = 1; i < len; ++i) {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3f);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff
            || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        p += len;
    }
    return true;
}

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

} // namespace

// One per thread that has lean connections: an epoll set watched by Qt as a single descriptor.
class WsLoop {
public:
    static WsLoop &current()
    {
        static thread_local std::unique_ptr<WsLoop> loop;
        if (!loop)
            loop.reset(new WsLoop);
        return *loop;
    }

    quint64 add(WsConn *c, int fd)
    {
        const quint64 id = ++nextId_;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = id;
        if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            qCWarning(lcWs) << "epoll_ctl add failed:" << strerror(errno);
            return 0;
        }
        conns_.insert(id, c);
        return id;
    }

    void modify(quint64 id, int fd, bool write)
    {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | (write ? EPOLLOUT : 0);
        ev.data.u64 = id;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
    }

    // Runs deferred work in this loop's thread.
    QObject *context() const { return notifier_.get(); }

    void remove(quint64 id, int fd)
    {
        ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
        conns_.remove(id);
        closing_.remove(id);
    }

    // Frames queued during this turn of the loop go out together at its end: one write per
    // connection for a burst, not one per frame.
    void dirty(quint64 id)
    {
        dirty_.push_back(id);
        if (!flushPosted_) {
            flushPosted_ = true;
            QMetaObject::invokeMethod(
                notifier_.get(), [this] { flushDirty(); }, Qt::QueuedConnection);
        }
    }

    // A connection that sent its close frame waits this long for the peer's answer.
    void closing(quint64 id)
    {
        closing_.insert(id);
        if (!closeTimer_.isActive())
            closeTimer_.start();
    }

private:
    WsLoop()
    {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        notifier_ = std::make_unique<QSocketNotifier>(ep_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { run(); });
        closeTimer_.setInterval(500);
        QObject::connect(&closeTimer_, &QTimer::timeout, &closeTimer_, [this] { expireClosing(); });
    }

    void run()
    {
        epoll_event evs[256];
        // Level-triggered: what is left after one batch wakes the notifier again, so other
        // work of the loop is not starved by a busy set.
        const int n = ::epoll_wait(ep_, evs, 256, 0);
        for (int i = 0; i < n; ++i) {
            // Looked up per event: an earlier event of the batch may have ended this connection.
            WsConn *c = conns_.value(evs[i].data.u64);
            if (c)
                c->onEvents(evs[i].events);
        }
    }

    void flushDirty()
    {
        flushPosted_ = false;
        std::vector<quint64> ids;
        ids.swap(dirty_);
        for (quint64 id : ids) {
            if (WsConn *c = conns_.value(id)) {
                c->dirty_ = false;
                c->flush();
            }
        }
    }

    void expireClosing()
    {
        const qint64 now = nowMs();
        const auto ids = closing_;
        for (quint64 id : ids) {
            WsConn *c = conns_.value(id);
            if (!c)
                closing_.remove(id);
            else if (now - c->closingSince_ > 2000)
                c->finish();
        }
        if (closing_.isEmpty())
            closeTimer_.stop();
    }

    int ep_ = -1;
    quint64 nextId_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
    QHash<quint64, WsConn *> conns_;
    QSet<quint64> closing_;
    QTimer closeTimer_;
    std::vector<quint64> dirty_;
    bool flushPosted_ = false;
};

QByteArray WsConn::acceptKey(const QByteArray &clientKey)
{
    return QCryptographicHash::hash(clientKey.trimmed() + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                    QCryptographicHash::Sha1)
        .toBase64();
}

WsConn::WsConn(int fd, const QByteArray &accept, QByteArray early, std::shared_ptr<void> hold)
    : fd_(fd), hold_(std::move(hold)), alive_(std::make_shared<bool>(true))
{
    id_ = WsLoop::current().add(this, fd_);
    if (!id_) {
        state_ = Closed;
        ::close(fd_);
        fd_ = -1;
        return;
    }
    writeRaw("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
             + accept + "\r\n\r\n");
    if (!early.isEmpty()) {
        // Frames sent right behind the handshake: read once the owner has set its callbacks.
        auto alive = alive_;
        QTimer::singleShot(0, WsLoop::current().context(), [this, alive, early] {
            if (*alive && state_ != Closed)
                feed(early.constData(), early.size());
        });
    }
}

WsConn::~WsConn()
{
    *alive_ = false;
    if (fd_ >= 0) {
        WsLoop::current().remove(id_, fd_);
        ::close(fd_);
        fd_ = -1;
    }
}

void WsConn::onEvents(quint32 events)
{
    const auto alive = alive_;
    if (events & EPOLLOUT)
        flush();
    if (!*alive || state_ == Closed)
        return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        readSome();
}

void WsConn::readSome()
{
    static thread_local char buf[64 * 1024];
    const auto alive = alive_;
    for (int round = 0; round < 4; ++round) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            feed(buf, n);
            if (!*alive || state_ == Closed)
                return;
            if (n < qsizetype(sizeof buf))
                return;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        finish(); // the peer went away, or the connection failed
        return;
    }
}

void WsConn::feed(const char *data, qsizetype n)
{
    const auto alive = alive_;
    // Whole frames are handled straight from the read buffer; only a partial one is kept.
    QByteArray joined;
    if (!in_.isEmpty()) {
        in_.append(data, n);
        joined.swap(in_);
        data = joined.constData();
        n = joined.size();
    }
    qsizetype at = 0;
    while (n - at >= 2) {
        const auto *p = reinterpret_cast<const unsigned char *>(data + at);
        const qsizetype avail = n - at;
        quint64 len = p[1] & 0x7f;
        qsizetype head = 2;
        if (len == 126) {
            if (avail < 4)
                break;
            len = (quint64(p[2]) << 8) | p[3];
            head = 4;
        } else if (len == 127) {
            if (avail < 10)
                break;
            len = 0;
            for (int i = 0; i < 8; ++i)
                len = (len << 8) | p[2 + i];
            head = 10;
            if (len >> 63) {
                fail(1002);
                return;
            }
        }
        if (!(p[1] & 0x80)) { // clients must mask
            fail(1002);
            return;
        }
        if (len > quint64(maxMessage_)) {
            fail(1009);
            return;
        }
        head += 4;
        if (quint64(avail) < head + len)
            break;
        if (!frameOut(data + at, qsizetype(head + len)) || !*alive)
            return;
        at += head + qsizetype(len);
        if (state_ != Open)
            return; // after a close, further frames are not read
    }
    if (at < n) {
        if (n - at > maxMessage_ + 14) {
            fail(1009);
            return;
        }
        in_ = QByteArray(data + at, n - at);
    }
}

bool WsConn::frameOut(const char *frame, qsizetype size)
{
    const auto *p = reinterpret_cast<const unsigned char *>(frame);
    const bool fin = p[0] & 0x80;
    const int op = p[0] & 0x0f;
    if (p[0] & 0x70) { // no extension was agreed
        fail(1002);
        return false;
    }
    const int lenCode = p[1] & 0x7f;
    const qsizetype head = (lenCode == 126 ? 4 : lenCode == 127 ? 10 : 2) + 4;
    const unsigned char *mask = p + head - 4;
    QByteArray payload(frame + head, size - head);
    char *d = payload.data();
    for (qsizetype i = 0; i < payload.size(); ++i)
        d[i] ^= char(mask[i & 3]);

    if (op >= 8) {
        if (!fin || payload.size() > 125) {
            fail(1002);
            return false;
        }
        if (op == 0x9) {
            writeRaw(controlFrame(0xA, payload));
        } else if (op == 0x8) {
            if (payload.size() == 1) {
                fail(1002);
                return false;
            }
            if (state_ == Open) {
                // Answered with the same code; the server ends the TCP connection once it is out.
                writeRaw(controlFrame(0x8, payload.left(2)));
                state_ = Closing;
            }
            finishWhenFlushed_ = true;
            if (out_.empty())
                finish();
            return false;
        } else if (op != 0xA) {
            fail(1002);
            return false;
        }
        return true;
    }
    if (op == 0) {
        if (!messageOp_) {
            fail(1002);
            return false;
        }
        if (message_.size() + payload.size() > maxMessage_) {
            fail(1009);
            return false;
        }
        message_.append(payload);
    } else if (op == 1 || op == 2) {
        if (messageOp_) {
            fail(1002);
            return false;
        }
        messageOp_ = op;
        message_ = std::move(payload);
    } else {
        fail(1002);
        return false;
    }
    if (!fin)
        return true;
    const int kind = messageOp_;
    QByteArray whole;
    whole.swap(message_);
    messageOp_ = 0;
    if (kind == 1) {
        if (!validUtf8(whole)) {
            fail(1007);
            return false;
        }
        if (onText)
            onText(whole);
    } else if (onBinary) {
        onBinary(whole);
    }
    return true;
}

void WsConn::send(const WsFrame &f)
{
    if (state_ != Open || f.isNull())
        return;
    writeRaw(f.bytes);
}

void WsConn::writeRaw(const QByteArray &bytes)
{
    if (fd_ < 0 || state_ == Closed)
        return;
    out_.push_back(bytes); // shared, not copied
    queued_ += bytes.size();
    if (!writing_ && !dirty_) {
        dirty_ = true;
        WsLoop::current().dirty(id_);
    }
}

void WsConn::flush()
{
    if (fd_ < 0)
        return;
    while (!out_.empty()) {
        iovec iov[64];
        int k = 0;
        for (auto it = out_.begin(); it != out_.end() && k < 64; ++it, ++k) {
            const qsizetype off = k == 0 ? outOffset_ : 0;
            iov[k].iov_base = const_cast<char *>(it->constData() + off);
            iov[k].iov_len = size_t(it->size() - off);
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(k);
        ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                wantWrite(true);
                return;
            }
            finish();
            return;
        }
        queued_ -= n;
        while (n > 0 && !out_.empty()) {
            const qsizetype left = out_.front().size() - outOffset_;
            if (n >= left) {
                n -= left;
                out_.pop_front();
                outOffset_ = 0;
            } else {
                outOffset_ += n;
                n = 0;
            }
        }
        if (!out_.empty() && k == 64)
            continue;
        if (!out_.empty()) {
            wantWrite(true); // the kernel took part; the rest when it is writable again
            return;
        }
    }
    wantWrite(false);
    if (finishWhenFlushed_)
        finish();
}

void WsConn::wantWrite(bool on)
{
    if (on == writing_ || fd_ < 0)
        return;
    writing_ = on;
    WsLoop::current().modify(id_, fd_, on);
}

void WsConn::close(quint16 code, const QByteArray &reason)
{
    if (state_ != Open)
        return;
    QByteArray p;
    p.append(char(code >> 8));
    p.append(char(code));
    p.append(reason.left(123));
    writeRaw(controlFrame(0x8, p));
    state_ = Closing;
    closingSince_ = nowMs();
    WsLoop::current().closing(id_);
    // Out now, not at the end of this turn: a service that is stopping has no next turn.
    flush();
}

void WsConn::fail(quint16 code)
{
    close(code, {});
    in_.clear();
    message_.clear();
    messageOp_ = 0;
}

void WsConn::abort()
{
    if (state_ == Closed)
        return;
    // Not from inside the caller's own work on this connection: ended on the next turn.
    state_ = Closing;
    closingSince_ = 0;
    WsLoop::current().closing(id_);
    auto alive = alive_;
    QTimer::singleShot(0, WsLoop::current().context(), [this, alive] {
        if (*alive)
            finish();
    });
}

void WsConn::finish()
{
    if (state_ == Closed)
        return;
    state_ = Closed;
    if (fd_ >= 0) {
        WsLoop::current().remove(id_, fd_);
        ::close(fd_);
        fd_ = -1;
    }
    out_.clear();
    queued_ = 0;
    in_.clear();
    message_.clear();
    hold_.reset();
    if (onClosed)
        onClosed();
}

QtWsPeer::QtWsPeer(QWebSocket *ws) : ws_(ws)
{
    QObject::connect(ws, &QWebSocket::textMessageReceived, ws, [this](const QString &t) {
        if (onText)
            onText(t.toUtf8());
    });
    QObject::connect(ws, &QWebSocket::binaryMessageReceived, ws, [this](const QByteArray &b) {
        if (onBinary)
            onBinary(b);
    });
    QObject::connect(ws, &QWebSocket::disconnected, ws, [this] {
        if (onClosed)
            onClosed();
    });
}

QtWsPeer::~QtWsPeer()
{
    if (ws_) {
        ws_->disconnect();
        ws_->abort();
        ws_->deleteLater();
    }
}

void QtWsPeer::send(const WsFrame &f)
{
    if (!ws_)
        return;
    const QByteArray payload = f.bytes.mid(f.header);
    if (f.text)
        ws_->sendTextMessage(QString::fromUtf8(payload));
    else
        ws_->sendBinaryMessage(payload);
}

void QtWsPeer::close(quint16 code, const QByteArray &reason)
{
    if (ws_)
        ws_->close(QWebSocketProtocol::CloseCode(code), QString::fromUtf8(reason));
}

void QtWsPeer::abort()
{
    if (ws_)
        ws_->abort();
}

bool QtWsPeer::isOpen() const { return ws_ && ws_->state() == QAbstractSocket::ConnectedState; }

qint64 QtWsPeer::bytesToWrite() const { return ws_ ? ws_->bytesToWrite() : 0; }

void QtWsPeer::setMaxMessageBytes(qint64 n)
{
    if (!ws_)
        return;
    ws_->setMaxAllowedIncomingFrameSize(quint64(n));
    ws_->setMaxAllowedIncomingMessageSize(quint64(n));
}

} // namespace mws
