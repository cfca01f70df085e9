#pragma once
// The service's HTTP/1.1 layer: request/response values, routing by path prefix,
// WebSocket hand-over, CORS and apikey gate. Parsing is a pure function (parseRequest)
// so it can be driven without sockets.

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QJsonValue>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

#include <qcorotask.h>

class QIODevice;
class QWebSocket;
class QTcpServer;
namespace mws {
class WsPeer;
}
class QTcpSocket;

namespace mws {

struct HttpRequest {
    QByteArray method; // "GET", "POST", "PATCH", "DELETE", "PUT", "HEAD", "OPTIONS"
    QString path; // percent-decoded path without query, e.g. "/rest/v1/messages"
    QByteArray rawPath; // as received
    QByteArray rawQuery; // undecoded, without '?'
    QList<QPair<QString, QString>> query; // decoded ('+' is a space), in order; keys may repeat
    QHash<QByteArray, QByteArray> headers; // names lower-cased; repeated headers joined with ", "
    QByteArray body;
    QHostAddress peer;
    QByteArray header(const QByteArray &lowerName) const; // empty when absent
    QString queryValue(const QString &key) const; // first value or null QString
};

struct HttpResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // A large answer kept out of memory: when set, the body is this device's content from its
    // start (an open temporary file), sent piece by piece as the socket drains; `body` is unused.
    std::shared_ptr<QIODevice> bodyDevice;
    static HttpResponse json(int status, const QJsonValue &body);
    static HttpResponse bytes(int status, QByteArray body, QByteArray contentType);
    static HttpResponse empty(int status); // e.g. 204
    void setHeader(const QByteArray &name, const QByteArray &value); // replaces
    QByteArray headerValue(const QByteArray &name) const; // case-insensitive; empty when absent
};

// A handler is a plain callable returning a task; never a capturing coroutine lambda:
// write [this](HttpRequest r) { return handle(std::move(r)); } with handle() a member coroutine.
using HttpHandler = std::function<QCoro::Task<HttpResponse>(HttpRequest)>;
using WebSocketHandler =
    std::function<void(QWebSocket *socket)>; // handler takes ownership; path+query in socket->requestUrl()
using LeanSocketHandler = std::function<void(std::unique_ptr<WsPeer> peer)>; // the handshake in peer->request

// Splits "a=1&b=x+y&c" into decoded pairs ('+' is a space, %XX decoded, invalid escapes kept as-is).
QList<QPair<QString, QString>> parseQueryString(const QByteArray &raw);
// Percent-decodes a path; returns false on a decoded NUL or invalid UTF-8.
bool decodePath(const QByteArray &raw, QString *out);

struct HttpLimits {
    qsizetype maxHeaderBytes = 32 * 1024;
    qsizetype maxBodyBytes = 64 * 1024 * 1024;
    int headTimeoutMs = 10000; // the whole request head, however it trickles in
    int maxConnectionsPerAddress = 1000; // HTTP connections open at once from one address
    qint64 maxUnfinishedBodyBytes = 256 * 1024 * 1024; // held by all requests still arriving, together
    int descriptorReserve = 64; // descriptors kept free for the database, files and logs
};

// Incremental parse of one request at the front of `buffer`.
struct ParseResult {
    enum State { NeedMore, Complete, Error } state = NeedMore;
    int errorStatus = 0; // 400, 413, 431, 501, 505 when state == Error
    QByteArray errorMessage;
    qsizetype consumed = 0; // bytes of buffer the complete request used
    bool keepAlive = true;
    bool upgradeWebSocket = false;
    bool expectContinue = false; // headers complete, body pending, client asked for 100-continue
    HttpRequest request;
};
// Pure: no I/O, never throws, never reads past buffer.
ParseResult parseRequest(const QByteArray &buffer, const HttpLimits &limits = {});

// Serialises a response; adds Content-Length, Date-less, Connection as asked.
QByteArray serializeResponse(const HttpResponse &resp, bool keepAlive, bool headOnly);

class HttpServer : public QObject { // owned by main
    Q_OBJECT
public:
    explicit HttpServer(QObject *parent = nullptr);
    ~HttpServer() override;
    void route(const QByteArray &pathPrefix, HttpHandler h); // longest prefix wins ("/rest/v1/")
    void webSocket(const QString &path, WebSocketHandler h); // "/realtime/v1/websocket"
    // The same over the lean transport (core/websocket.h): its sockets leave Qt's loop.
    void leanWebSocket(const QString &path, LeanSocketHandler h);
    bool listen(const QHostAddress &addr, quint16 port);
    quint16 serverPort() const;
    // Limits (settings): max header bytes, max body bytes -> 413 with a JSON error before the handler runs.
    void setLimits(const HttpLimits &limits);
    const HttpLimits &limits() const;
    // Decides whether a request passes the apikey gate; set by the context. Null: no gate.
    // Returns an error response to send instead, or std::nullopt to go on.
    std::function<std::optional<HttpResponse>(const HttpRequest &)> gate;

    // Connections whose first request falls under pathPrefix move to one of `lanes` threads, each
    // with its own event loop and the handler that makeHandler() builds there (so it may own that
    // thread's database connections). Their later requests for other paths come back to this
    // server's routes. Set up before listen(); this server still needs its own route for the prefix.
    void laneRoute(const QByteArray &pathPrefix, int lanes, std::function<HttpHandler()> makeHandler);

    // Dispatches one parsed request through routing (CORS, gate, handler). Used by connections and tests.
    QCoro::Task<HttpResponse> dispatch(HttpRequest req);
    // The answer to a request that its head alone refuses (no key, no route), before its body is read.
    std::optional<HttpResponse> screen(const HttpRequest &req) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
    friend class HttpConnection;
};

} // namespace mws
