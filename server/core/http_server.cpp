#include "core/http.h"
#include "core/context.h"
#include "core/db.h"
#include "core/websocket.h"

#include <QEventLoop>
#include <QJsonObject>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QLoggingCategory>

#include <algorithm>
#include <atomic>
#include <coroutine>
#include <mutex>
#include <fcntl.h>
#include <sys/resource.h>

Q_LOGGING_CATEGORY(lcHttp, "mws.http")

namespace mws {

struct HttpLane {
    QThread *thread = nullptr;
    HttpServer *server = nullptr; // lives in the lane's thread
};

struct HttpServer::Impl {
    QTcpServer tcp;
    std::unique_ptr<QWebSocketServer> ws;
    QList<QPair<QByteArray, HttpHandler>> routes; // longest prefix first
    QHash<QString, WebSocketHandler> wsRoutes;
    QHash<QString, LeanSocketHandler> leanRoutes;
    HttpLimits limits;
    int idleTimeoutMs = 120000;
    QList<QByteArray> lanePrefixes;
    QList<HttpLane *> lanes;
    quint64 nextLane = 0;
};

namespace {

// What every thread's connections hold together: sockets open, plain HTTP connections per
// address, and the bytes of requests still arriving.
struct Admission {
    std::mutex m;
    QHash<QHostAddress, int> perAddress;
    int sockets = 0;
    int maxSockets = 0; // from the descriptor limit, once listening
    std::atomic<qint64> unfinishedBytes{0};
};

Admission &admission()
{
    static Admission a;
    return a;
}

// A socket's descriptor, counted until the socket is gone (also as a WebSocket, on any thread).
struct SocketSlot : QObject {
    explicit SocketSlot(QObject *socket) : QObject(socket) {}
    ~SocketSlot() override
    {
        std::lock_guard<std::mutex> g(admission().m);
        --admission().sockets;
    }
};

// A plain HTTP connection of one address, held until the connection ends or becomes a WebSocket.
struct AddressSlot {
    QHostAddress peer;
    ~AddressSlot()
    {
        Admission &a = admission();
        std::lock_guard<std::mutex> g(a.m);
        if (--a.perAddress[peer] <= 0)
            a.perAddress.remove(peer);
    }
};

// Admits a new socket, or answers why not and closes it.
std::shared_ptr<AddressSlot> admit(QTcpSocket *s, const HttpLimits &limits)
{
    Admission &a = admission();
    const QHostAddress peer = s->peerAddress();
    int status = 0;
    {
        std::lock_guard<std::mutex> g(a.m);
        if (a.maxSockets > 0 && a.sockets >= a.maxSockets)
            status = 503;
        else if (limits.maxConnectionsPerAddress > 0 && a.perAddress.value(peer) >= limits.maxConnectionsPerAddress)
            status = 429;
        else {
            ++a.sockets;
            ++a.perAddress[peer];
        }
    }
    if (status) {
        const QByteArray body =
            status == 503 ? R"({"code":"server_busy","message":"Too many connections, try again shortly"})"
                          : R"({"code":"too_many_connections","message":"Too many connections from this address"})";
        s->write(
            (status == 503 ? "HTTP/1.1 503 Service Unavailable\r\n" : "HTTP/1.1 429 Too Many Requests\r\n")
            + QByteArray("Content-Type: application/json\r\nRetry-After: 1\r\nConnection: close\r\nContent-Length: ")
            + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        QTimer::singleShot(1000, s, [s] { s->abort(); });
        s->disconnectFromHost();
        return {};
    }
    new SocketSlot(s);
    auto slot = std::make_shared<AddressSlot>();
    slot->peer = peer;
    return slot;
}

// A request carried to another thread's server and its answer carried back.
struct Hop {
    HttpRequest req;
    HttpResponse resp;
    std::coroutine_handle<> waiting;
    HttpServer *target = nullptr; // dispatches the request in its own thread
    QObject *back = nullptr; // the waiting coroutine resumes in this object's thread
};

QCoro::Task<void> runHop(std::shared_ptr<Hop> h)
{
    HttpResponse resp;
    try {
        resp = co_await h->target->dispatch(std::move(h->req));
    } catch (const std::exception &e) { // dispatch answers every failure itself; a last guard
        qCWarning(lcHttp) << "unhandled error" << e.what();
        resp = HttpResponse::json(500, QJsonObject{{"code", "unexpected_failure"}, {"message", "Unexpected failure"}});
    }
    h->resp = std::move(resp);
    QObject *back = h->back;
    QMetaObject::invokeMethod(
        back, [h] { h->waiting.resume(); }, Qt::QueuedConnection);
}

struct HopAwaiter {
    std::shared_ptr<Hop> h;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> c)
    {
        h->waiting = c;
        // Posted once the handle is stored: the answer can only come back through this thread's queue.
        QMetaObject::invokeMethod(
            h->target, [h = h] { runHop(h); }, Qt::QueuedConnection);
    }
    HttpResponse await_resume() { return std::move(h->resp); }
};

QCoro::Task<HttpResponse> hopTo(HttpServer *target, QObject *back, HttpRequest req)
{
    auto h = std::make_shared<Hop>();
    h->req = std::move(req);
    h->target = target;
    h->back = back;
    HopAwaiter awaiter{h}; // named: g++ 12 destroys some temporaries of a co_await expression twice
    HttpResponse resp = co_await awaiter;
    co_return resp;
}

} // namespace

class HttpConnection : public QObject {
public:
    HttpConnection(QTcpSocket *socket, HttpServer *server, std::shared_ptr<AddressSlot> slot, QByteArray buffered = {})
        : QObject(server), socket_(socket), server_(server), slot_(std::move(slot)), buffer_(std::move(buffered))
    {
        track();
        // The whole head has a deadline: a client trickling header lines in keeps no connection.
        head_.setSingleShot(true);
        head_.setInterval(std::max(1, server->d->limits.headTimeoutMs));
        connect(&head_, &QTimer::timeout, this, [this] {
            if (socket_ && !busy_ && !closing_)
                sendError(408, "Request head not received in time");
        });
        socket_->setParent(this);
        // Answers and pushed frames are small and latency matters more than packing.
        socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket_, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
        connect(socket_, &QTcpSocket::disconnected, this, &HttpConnection::onDisconnected);
        connect(socket_, &QTcpSocket::bytesWritten, this, &HttpConnection::onBytesWritten);
        idle_.setSingleShot(true);
        idle_.setInterval(server->d->idleTimeoutMs);
        connect(&idle_, &QTimer::timeout, this, [this] {
            if (!busy_)
                socket_->abort();
            else
                idle_.start();
        });
        idle_.start();
        if (socket_->bytesAvailable() > 0)
            QTimer::singleShot(0, this, &HttpConnection::onReadyRead);
    }

    ~HttpConnection() override { admission().unfinishedBytes -= held_; }

    // Serves a request already read by the connection this one took over.
    void start(HttpRequest req, bool keepAlive)
    {
        served_ = 1;
        busy_ = true;
        req.peer = socket_->peerAddress();
        serve(QPointer<HttpConnection>(this), server_, std::move(req), keepAlive);
    }

    void finish(const HttpResponse &resp, bool keepAlive, bool headOnly)
    {
        busy_ = false;
        if (socket_->state() != QAbstractSocket::ConnectedState) {
            deleteLater();
            return;
        }
        socket_->write(serializeResponse(resp, keepAlive && !closing_, headOnly));
        if (resp.bodyDevice && !headOnly && resp.bodyDevice->seek(0)) {
            // The rest follows as the socket drains; the connection reads nothing meanwhile.
            busy_ = true;
            sending_ = resp.bodyDevice;
            sendingKeepAlive_ = keepAlive;
            pump();
            return;
        }
        socket_->flush(); // now, not on a later turn of the event loop: the client waits for it
        finished(keepAlive);
    }

private:
    void finished(bool keepAlive)
    {
        idle_.start();
        if (!keepAlive || closing_) {
            closing_ = true;
            if (socket_->bytesToWrite() == 0)
                socket_->disconnectFromHost();
            return;
        }
        if (!buffer_.isEmpty() || socket_->bytesAvailable() > 0)
            QTimer::singleShot(0, this, &HttpConnection::onReadyRead);
    }

    // Keeps about a megabyte of a device-backed body queued on the socket until it is all sent.
    void pump()
    {
        // A flush may emit bytesWritten at once: that nested call leaves the work to this one.
        if (pumping_)
            return;
        pumping_ = true;
        pumpOnce();
        pumping_ = false;
    }

    void pumpOnce()
    {
        if (socket_->state() != QAbstractSocket::ConnectedState) {
            sending_.reset();
            busy_ = false;
            deleteLater();
            return;
        }
        constexpr qint64 kQueued = 1 << 20, kPiece = 256 << 10;
        // Called from bytesWritten, a flush that empties the queue emits no further bytesWritten:
        // keep filling until the kernel takes no more (then its next drain calls here) or the end.
        bool unreadable = false;
        for (;;) {
            while (socket_->bytesToWrite() < kQueued && !sending_->atEnd()) {
                const QByteArray piece = sending_->read(kPiece);
                if (piece.isEmpty()) {
                    unreadable = true;
                    break;
                }
                socket_->write(piece);
            }
            socket_->flush();
            if (!sending_) // the client went away during the flush
                return;
            if (unreadable || sending_->atEnd() || socket_->bytesToWrite() >= kQueued)
                break;
        }
        if (unreadable) { // the length is promised already: the client must see the answer break off
            sending_.reset();
            busy_ = false;
            socket_->abort();
            return;
        }
        if (!sending_->atEnd())
            return;
        sending_.reset(); // a temporary file goes with its last reference
        busy_ = false;
        finished(sendingKeepAlive_);
    }

    void onBytesWritten()
    {
        if (sending_) {
            pump();
            return;
        }
        if (closing_ && socket_->bytesToWrite() == 0)
            socket_->disconnectFromHost();
    }

    void onDisconnected()
    {
        if (sending_) { // the rest of a body no one reads any more
            sending_.reset();
            busy_ = false;
        }
        if (!busy_)
            deleteLater();
        // else finish() deletes once the handler is done
    }

    void sendError(int status, const QByteArray &message)
    {
        QJsonObject body{{"code", status == 413   ? "request_entity_too_large"
                                  : status == 431 ? "request_header_fields_too_large"
                                  : status == 408 ? "request_timeout"
                                  : status == 503 ? "server_busy"
                                                  : "bad_request"},
                         {"message", QString::fromLatin1(message)}};
        HttpResponse r = HttpResponse::json(status, body);
        if (status == 503)
            r.setHeader("Retry-After", "1");
        sendAndClose(r);
    }

    void sendAndClose(HttpResponse r)
    {
        r.setHeader("Access-Control-Allow-Origin", "*");
        closing_ = true;
        head_.stop();
        socket_->write(serializeResponse(r, false, false));
        buffer_.clear();
        track();
        if (socket_->bytesToWrite() == 0)
            socket_->disconnectFromHost();
    }

    // Keeps the shared count of bytes held by requests still arriving in step with this buffer.
    void track()
    {
        const qint64 now = buffer_.size();
        admission().unfinishedBytes += now - held_;
        held_ = now;
    }

    // Beyond the shared bound, a connection holding a large unfinished body is refused.
    bool overBudget() const
    {
        return held_ > 64 * 1024 && admission().unfinishedBytes.load() > server_->d->limits.maxUnfinishedBodyBytes;
    }

    // A WebSocket handshake must reach the WebSocket server unread: look at it
    // with peek() and hand the socket over before taking any byte.
    enum class Handover { No, Done, Wait };
    Handover tryWebSocketHandover()
    {
        if ((server_->d->wsRoutes.isEmpty() && server_->d->leanRoutes.isEmpty()) || !buffer_.isEmpty())
            return Handover::No;
        const HttpLimits &lim = server_->d->limits;
        const QByteArray peeked = socket_->peek(lim.maxHeaderBytes + 4);
        const qsizetype end = peeked.indexOf("\r\n\r\n");
        if (end < 0) {
            // A GET whose head is still arriving may be a handshake: leave its bytes unread until it is whole.
            if (peeked.size() <= lim.maxHeaderBytes
                && (peeked.startsWith("GET ") || QByteArray("GET ").startsWith(peeked)))
                return Handover::Wait;
            return Handover::No;
        }
        HttpLimits headOnly = lim;
        ParseResult pr = parseRequest(peeked.left(end + 4), headOnly);
        if (pr.state != ParseResult::Complete || !pr.upgradeWebSocket)
            return Handover::No;
        const bool lean = server_->d->leanRoutes.contains(pr.request.path);
        if (!lean && !server_->d->wsRoutes.contains(pr.request.path))
            return Handover::No;
        pr.request.peer = socket_->peerAddress();
        if (server_->gate) {
            if (auto refused = server_->gate(pr.request)) {
                socket_->read(end + 4);
                refused->setHeader("Access-Control-Allow-Origin", "*");
                closing_ = true;
                socket_->write(serializeResponse(*refused, false, false));
                return Handover::Done;
            }
        }
        if (lean)
            return leanHandover(std::move(pr.request), end + 4);
        disconnect(socket_, nullptr, this, nullptr);
        idle_.stop();
        head_.stop();
        slot_.reset(); // a WebSocket is no longer a plain connection of its address
        QTcpSocket *s = socket_;
        socket_ = nullptr;
        s->setParent(nullptr);
        server_->d->ws->handleConnection(s);
        deleteLater();
        return Handover::Done;
    }

    // The descriptor leaves Qt: a copy of it goes to the lean transport with what was read
    // past the head, and the Qt socket closes its own copy (which ends nothing on the wire).
    Handover leanHandover(HttpRequest req, qsizetype headBytes)
    {
        const QByteArray key = req.header("sec-websocket-key");
        if (req.header("sec-websocket-version").trimmed() != "13"
            || QByteArray::fromBase64(key.trimmed()).size() != 16) {
            socket_->read(headBytes);
            HttpResponse r =
                HttpResponse::json(400, QJsonObject{{"code", "bad_request"}, {"message", "Bad WebSocket handshake"}});
            r.setHeader("Sec-WebSocket-Version", "13");
            sendAndClose(r);
            return Handover::Done;
        }
        const LeanSocketHandler handler = server_->d->leanRoutes.value(req.path);
        socket_->read(headBytes);
        QByteArray early = socket_->readAll();
        const int fd = ::fcntl(int(socket_->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            sendError(503, "Too many connections, try again shortly");
            return Handover::Done;
        }
        disconnect(socket_, nullptr, this, nullptr);
        idle_.stop();
        head_.stop();
        slot_.reset();
        // The descriptor's place in the count moves with it.
        std::shared_ptr<void> hold;
        for (QObject *child : socket_->children()) {
            if (auto *count = dynamic_cast<SocketSlot *>(child)) {
                count->setParent(nullptr);
                hold = std::shared_ptr<QObject>(count);
                break;
            }
        }
        auto peer = std::make_unique<WsConn>(fd, WsConn::acceptKey(key), std::move(early), std::move(hold));
        peer->peer = socket_->peerAddress();
        QTcpSocket *s = socket_;
        socket_ = nullptr;
        s->setParent(nullptr);
        s->abort(); // now, so that Qt reads nothing more from the descriptor
        s->deleteLater(); // later: Qt is still inside this socket's readyRead
        peer->request = std::move(req);
        handler(std::move(peer));
        deleteLater();
        return Handover::Done;
    }

    void onReadyRead()
    {
        if (!socket_ || closing_)
            return;
        idle_.start();
        if (busy_) {
            // One request at a time; keep what arrives for later, within the limits.
            buffer_ += socket_->readAll();
            track();
            if (buffer_.size() > server_->d->limits.maxBodyBytes + server_->d->limits.maxHeaderBytes + 8192)
                socket_->abort();
            return;
        }
        switch (tryWebSocketHandover()) {
        case Handover::Done: return;
        case Handover::Wait:
            if (!head_.isActive())
                head_.start();
            return;
        case Handover::No: break;
        }
        buffer_ += socket_->readAll();
        track();
        if (buffer_.isEmpty())
            return;
        if (!headSeen_ && !head_.isActive())
            head_.start();
        if (needAtLeast_ > buffer_.size()) {
            if (overBudget())
                sendError(503, "Too many unfinished requests, try again shortly");
            return;
        }
        ParseResult pr = parseRequest(buffer_, server_->d->limits);
        if (pr.state == ParseResult::Error) {
            sendError(pr.errorStatus, pr.errorMessage);
            return;
        }
        if (pr.state == ParseResult::NeedMore) {
            const qsizetype headEnd = buffer_.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            if (!headSeen_) {
                // The head is whole: its key and route are judged before any body is waited for.
                headSeen_ = true;
                head_.stop();
                pr.request.peer = socket_->peerAddress();
                if (auto refused = server_->screen(pr.request)) {
                    sendAndClose(*refused);
                    return;
                }
            }
            if (pr.expectContinue && !continueSent_) {
                continueSent_ = true;
                socket_->write("HTTP/1.1 100 Continue\r\n\r\n");
            }
            // With a known length there is nothing to parse until the whole body is here.
            const QByteArray cl = pr.request.header("content-length");
            if (!cl.isEmpty())
                needAtLeast_ = headEnd + 4 + cl.toLongLong();
            if (overBudget())
                sendError(503, "Too many unfinished requests, try again shortly");
            return;
        }
        head_.stop();
        headSeen_ = false;
        needAtLeast_ = 0;
        continueSent_ = false;
        buffer_.remove(0, pr.consumed);
        track();
        if (pr.upgradeWebSocket
            && (server_->d->wsRoutes.contains(pr.request.path) || server_->d->leanRoutes.contains(pr.request.path))) {
            // Handshake behind pipelined requests: not supported on one connection.
            sendError(400, "WebSocket upgrade must be the first request on its connection");
            return;
        }
        if (served_++ == 0 && moveToLane(pr.request, pr.keepAlive))
            return;
        pr.request.peer = socket_->peerAddress();
        busy_ = true;
        serve(QPointer<HttpConnection>(this), server_, std::move(pr.request), pr.keepAlive);
    }

    // A connection that starts with a lane's path is served by that lane from here on.
    bool moveToLane(HttpRequest &req, bool keepAlive)
    {
        HttpServer::Impl *d = server_->d.get();
        if (d->lanes.isEmpty())
            return false;
        const QByteArray path = req.path.toUtf8();
        bool match = false;
        for (const QByteArray &p : d->lanePrefixes)
            match = match || path.startsWith(p);
        if (!match)
            return false;
        HttpLane *lane = d->lanes[qsizetype(d->nextLane++ % quint64(d->lanes.size()))];
        // Not from inside the socket's own readyRead: Qt still works on the socket after this
        // slot returns. Until the move, whatever arrives is kept in buffer_ (busy_).
        busy_ = true;
        QMetaObject::invokeMethod(
            this, [this, lane, req, keepAlive] { handOver(lane, req, keepAlive); }, Qt::QueuedConnection);
        return true;
    }

    void handOver(HttpLane *lane, const HttpRequest &req, bool keepAlive)
    {
        if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) {
            deleteLater();
            return;
        }
        disconnect(socket_, nullptr, this, nullptr);
        idle_.stop();
        head_.stop();
        buffer_ += socket_->readAll();
        QTcpSocket *s = socket_;
        socket_ = nullptr;
        s->setParent(nullptr);
        s->moveToThread(lane->thread);
        HttpServer *target = lane->server;
        QMetaObject::invokeMethod(
            target,
            [target, s, slot = slot_, buffer = buffer_, req, keepAlive] {
                auto *c = new HttpConnection(s, target, slot, buffer);
                c->start(req, keepAlive);
            },
            Qt::QueuedConnection);
        buffer_.clear();
        track();
        deleteLater();
    }

    static QCoro::Task<void> serve(QPointer<HttpConnection> self, HttpServer *server, HttpRequest req, bool keepAlive)
    {
        const bool head = req.method == "HEAD";
        HttpResponse resp = co_await server->dispatch(std::move(req));
        if (self)
            self->finish(resp, keepAlive, head);
    }

    QTcpSocket *socket_;
    HttpServer *server_;
    std::shared_ptr<AddressSlot> slot_;
    QByteArray buffer_;
    qint64 held_ = 0; // of buffer_, counted in the shared bound
    QTimer idle_;
    QTimer head_;
    qsizetype needAtLeast_ = 0;
    bool headSeen_ = false; // the current request's head was whole and judged
    bool busy_ = false;
    bool closing_ = false;
    std::shared_ptr<QIODevice> sending_; // a body still being sent from its device
    bool sendingKeepAlive_ = false;
    bool pumping_ = false;
    bool continueSent_ = false;
    int served_ = 0;
};

HttpServer::HttpServer(QObject *parent) : QObject(parent), d(std::make_unique<Impl>())
{
    connect(&d->tcp, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *s = d->tcp.nextPendingConnection()) {
            if (auto slot = admit(s, d->limits))
                new HttpConnection(s, this, std::move(slot));
        }
    });
    // Out of descriptors, Qt stops accepting for good: try again shortly instead.
    connect(&d->tcp, &QTcpServer::acceptError, this, [this](QAbstractSocket::SocketError e) {
        qCWarning(lcHttp) << "accepting failed:" << e;
        QTimer::singleShot(100, this, [this] { d->tcp.resumeAccepting(); });
    });
}

HttpServer::~HttpServer()
{
    for (HttpLane *l : d->lanes) {
        l->thread->quit();
        l->thread->wait();
        delete l->thread;
        delete l;
    }
}

void HttpServer::laneRoute(const QByteArray &pathPrefix, int lanes, std::function<HttpHandler()> makeHandler)
{
    d->lanePrefixes.append(pathPrefix);
    for (int i = 0; i < lanes; ++i) {
        auto *lane = new HttpLane;
        auto ready = std::make_shared<QSemaphore>(); // shared: the lane may still be in release()
        HttpServer *home = this;
        const HttpLimits limits = d->limits;
        const auto gateCopy = gate;
        lane->thread = QThread::create([lane, home, limits, gateCopy, pathPrefix, makeHandler, ready] {
            auto *server = new HttpServer;
            server->setLimits(limits);
            server->gate = gateCopy;
            server->route(pathPrefix, makeHandler());
            // Everything else goes back to the home server's routes.
            server->route("/", [home, server](HttpRequest r) { return hopTo(home, server, std::move(r)); });
            lane->server = server;
            QEventLoop loop;
            ready->release();
            loop.exec();
            delete server;
            lane->server = nullptr;
        });
        lane->thread->setObjectName(QStringLiteral("http-lane-%1").arg(i));
        lane->thread->start();
        ready->acquire();
        d->lanes.append(lane);
    }
}

void HttpServer::route(const QByteArray &pathPrefix, HttpHandler h)
{
    Q_ASSERT_X(thread() == QThread::currentThread(), "HttpServer::route", "routes are set up in the server's thread");
    d->routes.append({pathPrefix, std::move(h)});
    std::stable_sort(d->routes.begin(), d->routes.end(),
                     [](const auto &a, const auto &b) { return a.first.size() > b.first.size(); });
}

void HttpServer::webSocket(const QString &path, WebSocketHandler h)
{
    if (!d->ws) {
        d->ws = std::make_unique<QWebSocketServer>(QStringLiteral("murmelwick"), QWebSocketServer::NonSecureMode);
        d->ws->setMaxPendingConnections(100000);
        connect(d->ws.get(), &QWebSocketServer::newConnection, this, [this] {
            while (QWebSocket *s = d->ws->nextPendingConnection()) {
                const auto it = d->wsRoutes.constFind(s->requestUrl().path());
                if (it == d->wsRoutes.constEnd()) {
                    s->close(QWebSocketProtocol::CloseCodePolicyViolated);
                    s->deleteLater();
                    continue;
                }
                s->setParent(nullptr);
                it.value()(s);
            }
        });
    }
    d->wsRoutes.insert(path, std::move(h));
}

void HttpServer::leanWebSocket(const QString &path, LeanSocketHandler h) { d->leanRoutes.insert(path, std::move(h)); }

bool HttpServer::listen(const QHostAddress &addr, quint16 port)
{
    // As many descriptors as the system lets this process have, less a reserve for the
    // database, files and logs: beyond that, new sockets are answered 503 and closed.
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        if (rl.rlim_cur < rl.rlim_max) {
            rl.rlim_cur = rl.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &rl);
            ::getrlimit(RLIMIT_NOFILE, &rl);
        }
        const qint64 cap = rl.rlim_cur == RLIM_INFINITY ? qint64(1) << 20 : qint64(rl.rlim_cur);
        std::lock_guard<std::mutex> g(admission().m);
        admission().maxSockets =
            int(std::max<qint64>(16, std::min<qint64>(cap, 1 << 24) - d->limits.descriptorReserve));
    }
    d->tcp.setMaxPendingConnections(4096);
    // Qt's default backlog is 50: in a storm of connections the kernel drops the rest, and
    // their clients wait out SYN retries of 1, 3, 7, 15... seconds.
    d->tcp.setListenBacklogSize(4096);
    return d->tcp.listen(addr, port);
}

quint16 HttpServer::serverPort() const { return d->tcp.serverPort(); }

void HttpServer::setLimits(const HttpLimits &limits) { d->limits = limits; }
const HttpLimits &HttpServer::limits() const { return d->limits; }

static void addCors(HttpResponse &r)
{
    r.setHeader("Access-Control-Allow-Origin", "*");
    r.setHeader("Access-Control-Expose-Headers",
                "Content-Range, Content-Location, Content-Type, Content-Length, ETag, Location, Preference-Applied, "
                "Range-Unit, X-Supabase-Api-Version, x-sb-error-code, X-Total-Count, X-Relay-Error");
}

static HttpResponse errorJson(int status, const char *code, const QString &message)
{
    return HttpResponse::json(status, QJsonObject{{"code", code}, {"message", message}});
}

static const HttpHandler *findRoute(const QList<QPair<QByteArray, HttpHandler>> &routes, const QByteArray &path)
{
    for (const auto &r : routes)
        if (path.startsWith(r.first) || path == r.first.chopped(r.first.endsWith('/') ? 1 : 0))
            return &r.second;
    return nullptr;
}

static HttpResponse noRoute()
{
    return HttpResponse::json(
        404, QJsonObject{{QStringLiteral("message"), QStringLiteral("no Route matched with those values")}});
}

std::optional<HttpResponse> HttpServer::screen(const HttpRequest &req) const
{
    if (req.method == "OPTIONS")
        return std::nullopt;
    std::optional<HttpResponse> refused;
    if (gate)
        refused = gate(req);
    if (!refused && !findRoute(d->routes, req.path.toUtf8()))
        refused = noRoute();
    if (refused)
        addCors(*refused);
    return refused;
}

QCoro::Task<HttpResponse> HttpServer::dispatch(HttpRequest req)
{
    HttpResponse resp;
    if (req.method == "OPTIONS") {
        resp = HttpResponse::empty(200);
        resp.setHeader("Content-Type", "text/plain");
        const QByteArray reqHeaders = req.header("access-control-request-headers");
        resp.setHeader("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
        resp.setHeader("Access-Control-Allow-Headers",
                       reqHeaders.isEmpty()
                           ? QByteArray("authorization, x-client-info, apikey, content-type, prefer, range, "
                                        "accept-profile, content-profile, x-supabase-api-version, x-upsert")
                           : reqHeaders);
        resp.setHeader("Access-Control-Max-Age", "86400");
        addCors(resp);
        co_return resp;
    }
    if (gate) {
        if (auto refused = gate(req)) {
            resp = std::move(*refused);
            addCors(resp);
            co_return resp;
        }
    }
    const HttpHandler *handler = findRoute(d->routes, req.path.toUtf8());
    if (!handler) {
        resp = noRoute();
        addCors(resp);
        co_return resp;
    }
    // Copy: the table may change while a request is in flight.
    HttpHandler h = *handler;
    try {
        resp = co_await h(std::move(req));
    } catch (const ApiError &e) {
        resp = errorJson(e.status, e.code.constData(), e.message);
    } catch (const PgUnavailable &) {
        resp = errorJson(503, "database_unavailable", QStringLiteral("The database is unavailable, try again shortly"));
    } catch (const PgError &e) {
        qCWarning(lcHttp) << "unhandled database error" << e.sqlstate << e.message;
        resp = errorJson(500, "unexpected_failure",
                         QStringLiteral("Unexpected failure, please check server logs for more information"));
    } catch (const std::exception &e) {
        qCWarning(lcHttp) << "unhandled error" << e.what();
        resp = errorJson(500, "unexpected_failure",
                         QStringLiteral("Unexpected failure, please check server logs for more information"));
    }
    addCors(resp);
    co_return resp;
}

} // namespace mws
