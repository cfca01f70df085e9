#pragma once

// HTTP and JSON pieces shared by the gateway's own files; screens never see them.

#include "backend/backend.h"
#include "backend/client_session.h"
#include "backend/records_json.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>

#include <utility>

namespace mw {

using Headers = QList<std::pair<QByteArray, QByteArray>>;
inline std::pair<QByteArray, QByteArray> header(const QByteArray &name, const QByteArray &value)
{
    return {name, value};
}

// Raw HTTP answer of BackendClient::request.
struct HttpReply {
    int status = 0;
    QByteArray body;
    Headers headers;
    QByteArray header(const QByteArray &name) const; // case-insensitive; empty when absent
};

struct BackendClient::Wire {
    // RPC "<name>" with named parameters; returns the parsed reply body
    // (null for an empty 204 reply). Throws DatabaseError / TransportError.
    static QCoro::Task<QJsonValue> rpc(BackendClient *c, QString name, QJsonObject params = {});
    // Table read: GET /rest/v1/<table>?<query>; returns the JSON array.
    static QCoro::Task<QJsonArray> select(BackendClient *c, QString table, QList<std::pair<QString, QString>> query);
    // PATCH or DELETE of one row by id; a write that changed no row is a failure.
    static QCoro::Task<void> restPatchOrDelete(BackendClient *c, QByteArray method, QString table, QString idColumn,
                                               QString id, QJsonObject body);
    // A call to the auth service; its JSON answer, or the typed failure.
    static QCoro::Task<QJsonObject> authCall(BackendClient *c, QByteArray method, QString path, QJsonObject body,
                                             bool withUserToken);
};

struct BackendClient::Busy {
    explicit Busy(BackendClient *client) : c(client) { ++c->m_busy; }
    ~Busy()
    {
        if (--c->m_busy == 0 && c->m_closing)
            c->deleteLater();
    }
    Busy(const Busy &) = delete;
    Busy &operator=(const Busy &) = delete;
    BackendClient *c;
};

// The client's transport for the gateway's own free functions (the ones that run apart from
// a member, like the shared signed-URL fetch), and its raw state for the gateway's tests.
struct GatewayAccess {
    // The signed-in user object of the auth service (empty when signed out).
    static QJsonObject user(const BackendClient *client)
    {
        return client->m_session ? client->m_session->user : QJsonObject();
    }

    static QCoro::Task<HttpReply> request(BackendClient *client, QByteArray method, QString path, Headers headers = {},
                                          QByteArray body = {}, int timeoutMs = 30000)
    {
        return client->request(std::move(method), std::move(path), std::move(headers), std::move(body), timeoutMs);
    }
};

} // namespace mw
