// Call procedures and the ICE server list.
#include "backend/backend.h"
#include "backend/records_json.h"
#include "backend/transport.h"
#include "shell/build_settings.h"

#include <QDateTime>
#include <QHash>
#include <QJsonDocument>

namespace mw {

namespace {

// Counted from the moment a reply arrives, not from the start of the request: a list stored at
// time T is served until just before T + 21,600,000 ms.
constexpr qint64 kIceCacheMs = 21600LL * 1000; // 6 hours
constexpr int kIceTimeoutMs = 5000;
constexpr int kDiagnosticTimeoutMs = 8000;

QJsonObject params(std::initializer_list<std::pair<const char *, QJsonValue>> items)
{
    QJsonObject o;
    for (const auto &[k, v] : items)
        o.insert(QLatin1String(k), v);
    return o;
}

// `what` is the procedure's name and only labels the error, as in "active_calls: expected a list".
// An empty list passes; a null or a single object throws.
QJsonArray rowsOf(const QJsonValue &reply, const char *what)
{
    if (!reply.isArray())
        throw DecodeError(QStringLiteral("%1: expected a list").arg(QLatin1String(what)));
    return reply.toArray();
}

template <typename T> QList<T> decodeRows(const QJsonValue &reply, const char *what)
{
    QList<T> out;
    for (const QJsonValue &v : rowsOf(reply, what)) {
        if (!v.isObject())
            throw DecodeError(QStringLiteral("%1: a row is not an object").arg(QLatin1String(what)));
        out.append(fromJson<T>(v.toObject()));
    }
    return out;
}

// The default value doubles as "nothing stored": an empty list with expiry 0 fails the tests in
// iceServers.
struct IceCache {
    QList<IceServer> list;
    qint64 expiresAtMs = 0;
};

// Shared by every call of the process, per project.
QHash<QString, IceCache> &iceCache()
{
    // Built on first use and kept until the process ends. Keys are project URLs as text, and
    // inserting under an existing key replaces its list.
    static QHash<QString, IceCache> cache;
    return cache;
}

// Puts every address of the comma-separated build setting into a single entry. Parts are trimmed
// and blank ones dropped, so "stun:a, ,stun:b" gives one server with two urls.
QList<IceServer> fallbackIceServers()
{
    IceServer server;
    for (const QString &part : QString::fromUtf8(build::stunFallback).split(QLatin1Char(','))) {
        const QString u = part.trimmed();
        if (!u.isEmpty())
            server.urls.append(u);
    }
    return {server};
}

// One entry of the function's list; "urls" may be one text or a list of texts.
IceServer iceServerOf(const QJsonObject &entry)
{
    IceServer server;
    const QJsonValue urls = entry.value("urls");
    // A lone text is wrapped in a one-element array so that both shapes take the same loop. A
    // missing "urls" becomes an element that is not a text, which leaves the entry without urls.
    for (const QJsonValue &u : urls.isArray() ? urls.toArray() : QJsonArray{urls})
        if (u.isString())
            server.urls.append(u.toString());
    if (entry.value("username").isString())
        server.username = entry.value("username").toString();
    if (entry.value("credential").isString())
        server.credential = entry.value("credential").toString();
    return server;
}

// The server list when the body is {"iceServers": [maps...]} with at least one entry.
std::optional<QList<IceServer>> iceListOf(const HttpReply &reply)
{
    if (reply.status < 200 || reply.status > 299)
        return std::nullopt;
    // Text that is not JSON gives a null document, which fails isObject() just as a top-level
    // array does.
    const QJsonDocument doc = QJsonDocument::fromJson(reply.body);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonValue servers = doc.object().value("iceServers");
    if (!servers.isArray() || servers.toArray().isEmpty())
        return std::nullopt;
    QList<IceServer> out;
    for (const QJsonValue &v : servers.toArray()) {
        // One malformed entry rejects the whole list: iceServers then falls back, and
        // turnDiagnostic counts 0 relays.
        if (!v.isObject())
            return std::nullopt;
        out.append(iceServerOf(v.toObject()));
    }
    return out;
}

// Counts addresses, not entries, and the prefix covers "turns:" as well: one entry with "stun:a",
// "turn:b" and "turns:b" gives 2.
int relayCount(const QList<IceServer> &servers)
{
    int count = 0;
    for (const IceServer &entry : servers)
        for (const QString &u : entry.urls)
            if (u.startsWith(QLatin1String("turn")))
                ++count;
    return count;
}

// Uses describe() because a FunctionError's what() is a fixed sentence, while describe() carries
// the status and body that diagnosticForFailure searches.
QString errorText(const std::exception &e)
{
    if (auto *b = dynamic_cast<const BackendError *>(&e))
        return b->describe();
    return QString::fromUtf8(e.what());
}

QString diagnosticForFailure(const QString &text)
{
    if (text.contains(QLatin1String("404")) || text.toLower().contains(QLatin1String("not found")))
        return QStringLiteral(
            "A função \"turn-credentials\" ainda não existe no Supabase. Siga o passo a passo do "
            "LEIA-ME (Edge Functions).\n\nEnquanto isso as chamadas usam só o servidor público (STUN), "
            "que não funciona em todas as redes.");
    if (text.contains(QLatin1String("503")) || text.contains(QLatin1String("turn_not_configured")))
        return QStringLiteral("A função existe, mas faltam os Secrets TURN_KEY_ID e TURN_KEY_API_TOKEN no Supabase.");
    if (text.contains(QLatin1String("502")) || text.contains(QLatin1String("turn_provider")))
        return QStringLiteral("A função existe, mas o Cloudflare recusou ou não respondeu. Confira se o Key ID e o API "
                              "Token estão certos.");
    return QStringLiteral("Não consegui testar: ") + text;
}

} // namespace

// The texts are taken by value so that the coroutine owns them while it is suspended. The caller
// supplies the call id and the reply's value is dropped; failure shows only as an exception.
QCoro::Task<void> BackendClient::callStartDirect(QString callId, QString conversationId, bool video)
{
    const QJsonObject p = params({{"p_call", callId}, {"p_conversation", conversationId}, {"p_video", video}});
    co_await Wire::rpc(this, QStringLiteral("call_start_direct"), p);
}

QCoro::Task<void> BackendClient::callEndDirect(QString callId, QString reason, int seconds)
{
    const QJsonObject p = params({{"p_call", callId}, {"p_reason", reason}, {"p_seconds", seconds}});
    co_await Wire::rpc(this, QStringLiteral("call_end_direct"), p);
}

QCoro::Task<GroupCallJoin> BackendClient::callJoinGroup(QString conversationId, bool video)
{
    const QJsonObject p = params({{"p_conversation", conversationId}, {"p_video", video}});
    const QJsonValue reply = co_await Wire::rpc(this, QStringLiteral("call_join_group"), p);
    const QJsonArray rows = rowsOf(reply, "call_join_group");
    // Unlike decodeRows, an empty list is an error here, since without a row there is no call id
    // to return. Rows after the first are ignored.
    if (rows.isEmpty() || !rows.first().isObject())
        throw DecodeError(QStringLiteral("call_join_group: expected a row"));
    const QJsonObject row = rows.first().toObject();
    if (!row.value("joined_call_id").isString())
        throw DecodeError(QStringLiteral("call_join_group: joined_call_id is not a text"));
    GroupCallJoin join;
    join.callId = row.value("joined_call_id").toString();
    // True only for a JSON true; a missing key, null or the text "true" gives false instead of an
    // error, while joined_call_id above is required.
    join.isNew = row.value("is_new") == QJsonValue(true);
    co_return join;
}

QCoro::Task<void> BackendClient::callLeaveGroup(QString callId)
{
    const QJsonObject p = params({{"p_call", callId}});
    co_await Wire::rpc(this, QStringLiteral("call_leave_group"), p);
}

QCoro::Task<void> BackendClient::callHeartbeat(QString callId)
{
    const QJsonObject p = params({{"p_call", callId}});
    co_await Wire::rpc(this, QStringLiteral("call_heartbeat"), p);
}

QCoro::Task<QList<ActiveCall>> BackendClient::activeCalls()
{
    const QJsonValue reply = co_await Wire::rpc(this, QStringLiteral("active_calls"));
    co_return decodeRows<ActiveCall>(reply, "active_calls");
}

QCoro::Task<QList<CallHistoryEntry>> BackendClient::myCallHistory()
{
    const QJsonObject p = params({{"p_limit", 60}});
    const QJsonValue reply = co_await Wire::rpc(this, QStringLiteral("my_call_history"), p);
    co_return decodeRows<CallHistoryEntry>(reply, "my_call_history");
}

QCoro::Task<void> BackendClient::clearCallHistory() { co_await Wire::rpc(this, QStringLiteral("clear_call_history")); }

// Tries the cached list, then the server function, then the built-in addresses. The fallback is
// not cached, so the next call asks the function again.
QCoro::Task<QList<IceServer>> BackendClient::iceServers()
{
    const QString key = m_url.toString();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        // value() returns a copy, or a default IceCache for an unknown key, so no reference into
        // the shared hash is held.
        const IceCache cached = iceCache().value(key);
        if (!cached.list.isEmpty() && now < cached.expiresAtMs)
            co_return cached.list;
    }
    try {
        const HttpReply reply =
            co_await request("POST", QStringLiteral("/functions/v1/turn-credentials"), {}, {}, kIceTimeoutMs);
        if (auto list = iceListOf(reply)) {
            // The clock is read again because `now` was taken before the wait for the reply.
            iceCache().insert(key, IceCache{*list, QDateTime::currentMSecsSinceEpoch() + kIceCacheMs});
            co_return *list;
        }
    } catch (...) {
    }
    co_return fallbackIceServers();
}

// Sends a request even when a cached list is still valid, since the point is to test the function
// now. A list with at least one relay address also refreshes the cache that iceServers reads.
QCoro::Task<QString> BackendClient::turnDiagnostic()
{
    QString failure;
    try {
        const HttpReply reply =
            co_await request("POST", QStringLiteral("/functions/v1/turn-credentials"), {}, {}, kDiagnosticTimeoutMs);
        // Thrown into this function's own handler below, so that the status and body become
        // searchable text in `failure`.
        if (reply.status < 200 || reply.status > 299)
            throw FunctionError(reply.status, reply.body);
        const std::optional<QList<IceServer>> list = iceListOf(reply);
        const int count = list ? relayCount(*list) : 0;
        if (count > 0) {
            iceCache().insert(m_url.toString(), IceCache{*list, QDateTime::currentMSecsSinceEpoch() + kIceCacheMs});
            co_return QStringLiteral("O servidor de chamadas (TURN) está funcionando.\n\nRecebi %1 endereços de "
                                     "retransmissão. As chamadas agora conseguem conectar mesmo entre redes difíceis "
                                     "(4G, redes de empresa, roteadores restritos).")
                .arg(count);
        }
        // Reached for a 2xx reply with an unusable body or without relay addresses; the cache
        // stays as it was.
        co_return QStringLiteral(
            "A função respondeu, mas sem endereços TURN. Confira a chave do Cloudflare nos Secrets da função.");
    } catch (const std::exception &e) {
        failure = errorText(e);
    } catch (...) {
        failure = QStringLiteral("erro desconhecido");
    }
    co_return diagnosticForFailure(failure);
}

} // namespace mw
