#include "realtime/realtime.h"

#include "core/context.h"
#include "core/http.h"
#include "realtime/service.h"

#include <QCoreApplication>

namespace mws {

void installRealtime(ServerContext &ctx)
{
    // Lives as long as the application; sockets close with it.
    auto *svc = new rt::Service(ctx);
    if (auto *app = QCoreApplication::instance())
        svc->setParent(app);
    ctx.http->webSocket(QStringLiteral("/realtime/v1/websocket"), [svc](QWebSocket *ws) { svc->accept(ws); });
    ctx.http->route("/realtime/v1/api/", [svc](HttpRequest r) { return svc->restBroadcast(std::move(r)); });
}

} // namespace mws
