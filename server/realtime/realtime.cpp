#include "realtime/realtime.h"

#include "core/context.h"
#include "core/http.h"
#include "realtime/service.h"

#include <QCoreApplication>

#include <QUrlQuery>
#include <QWebSocket>

namespace mws {

namespace {

std::unique_ptr<WsPeer> peerOf(QWebSocket *ws)
{
    auto peer = std::make_unique<QtWsPeer>(ws);
    peer->peer = ws->peerAddress();
    const QUrl url = ws->requestUrl();
    peer->request.path = url.path();
    peer->request.rawQuery = url.query(QUrl::FullyEncoded).toUtf8();
    peer->request.query = parseQueryString(peer->request.rawQuery);
    const QNetworkRequest req = ws->request();
    for (const QByteArray &name : req.rawHeaderList())
        peer->request.headers.insert(name.toLower(), req.rawHeader(name));
    return peer;
}

} // namespace

void installRealtime(ServerContext &ctx)
{
    // Lives as long as the application; sockets close with it.
    auto *svc = new rt::Service(ctx);
    if (auto *app = QCoreApplication::instance())
        svc->setParent(app);
    const QString path = QStringLiteral("/realtime/v1/websocket");
    // "qt" keeps the sockets on QWebSocket in Qt's own loop: only to measure against.
    if (ctx.config.value(QStringLiteral("realtime/sockets")).toString() == QLatin1String("qt"))
        ctx.http->webSocket(path, [svc](QWebSocket *ws) { svc->accept(peerOf(ws)); });
    else
        ctx.http->leanWebSocket(path, [svc](std::unique_ptr<WsPeer> peer) { svc->accept(std::move(peer)); });
    ctx.http->route("/realtime/v1/api/", [svc](HttpRequest r) { return svc->restBroadcast(std::move(r)); });
}

} // namespace mws
