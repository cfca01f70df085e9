#include "backend/realtime/realtime_client.h"

#include "backend/realtime/realtime_channel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>
#include <QWebSocket>

#include <qcoronetworkreply.h>

namespace mw::rt {

RealtimeClient::RealtimeClient(const QUrl &baseUrl, const QString &apiKey, QObject *parent)
    : RealtimeClient(baseUrl, apiKey, Options{}, parent)
{
}

RealtimeClient::RealtimeClient(const QUrl &baseUrl, const QString &apiKey, const Options &options, QObject *parent)
    : QObject(parent), m_base(baseUrl), m_apiKey(apiKey), m_options(options)
{
    m_heartbeatTimer.setInterval(m_options.heartbeatInterval);
    connect(&m_heartbeatTimer, &QTimer::timeout, this, &RealtimeClient::heartbeat);
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &RealtimeClient::connectSocket);
    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        if (m_socket && !m_open) {
            // Set before abort() so that onDisconnected() reports this text in preference to the
            // socket's own.
            m_closeReason = QStringLiteral("connection timed out");
            m_socket->abort();
        }
    });
    m_idleTimer.setSingleShot(true);
    m_idleTimer.setInterval(m_options.idleDisconnect);
    connect(&m_idleTimer, &QTimer::timeout, this, [this] {
        // Checked again on expiry, because the socket is closed only if there is still no live
        // channel.
        if (channels().isEmpty())
            disconnectSocket();
    });
}

RealtimeClient::~RealtimeClient()
{
    m_manualClose = true;
    // Channels are deleted here, not left to QObject's child clean-up, which would run after this
    // class's own members are gone.
    const auto chans = m_channels;
    for (const auto &c : chans)
        delete c.data();
    m_channels.clear();
    if (m_socket) {
        // Cuts the signals first, so that abort() cannot call onDisconnected() on a client that is
        // being destroyed.
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

QUrl RealtimeClient::endpointUrl() const
{
    QUrl u = m_base;
    u.setScheme(m_base.scheme() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
    QString path = u.path();
    // Trailing slashes go before the fixed path is added: a base path of "/api//" gives
    // "/api/realtime/v1/websocket". Any query on the base URL is replaced below.
    while (path.endsWith('/'))
        path.chop(1);
    u.setPath(path + QStringLiteral("/realtime/v1/websocket"));
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("apikey"), m_apiKey);
    q.addQueryItem(QStringLiteral("vsn"), m_options.vsn == Vsn::V2 ? QStringLiteral("2.0.0") : QStringLiteral("1.0.0"));
    u.setQuery(q);
    return u;
}

// Makes a new channel on each call, even for a name already in use; dispatch() then delivers to
// each open channel with that topic. Nothing is sent until the channel's subscribe().
RealtimeChannel *RealtimeClient::channel(const QString &name, const ChannelConfig &config)
{
    auto *ch = new RealtimeChannel(this, name, config);
    m_channels.append(ch);
    m_idleTimer.stop();
    return ch;
}

QList<RealtimeChannel *> RealtimeClient::channels() const
{
    QList<RealtimeChannel *> out;
    for (const auto &c : m_channels)
        if (c)
            out.append(c.data());
    return out;
}

QCoro::Task<QString> RealtimeClient::removeChannel(RealtimeChannel *channel)
{
    if (!channel || !m_channels.contains(channel))
        co_return QStringLiteral("ok");
    // unsubscribe() runs the status callback, which may delete the channel. deleteLater() is used
    // because this call can itself come from one of the channel's listeners.
    QPointer<RealtimeChannel> guard(channel);
    const QString status = co_await channel->unsubscribe();
    if (guard) {
        m_channels.removeAll(guard);
        guard->deleteLater();
    }
    channelGone(nullptr);
    co_return status;
}

QCoro::Task<> RealtimeClient::removeAllChannels()
{
    // Works on a snapshot, since removeChannel() changes m_channels. If a callback deletes a later
    // channel, its pointer no longer matches an entry and removeChannel() returns without touching
    // it.
    const auto chans = channels();
    for (RealtimeChannel *c : chans)
        co_await removeChannel(c);
}

void RealtimeClient::channelGone(RealtimeChannel *channel)
{
    if (channel)
        m_channels.removeAll(channel);
    // Also drops entries whose channel was deleted directly, which would otherwise keep the list
    // from ever being empty and the idle timer from starting.
    m_channels.removeAll(nullptr);
    if (m_channels.isEmpty() && m_socket)
        m_idleTimer.start();
}

void RealtimeClient::setAuth(const QString &token)
{
    // The provider is asked on every heartbeat, so without this check an unchanged token would be
    // sent to each joined channel every time.
    if (token == m_token)
        return;
    m_token = token;
    for (RealtimeChannel *c : channels())
        c->pushAccessToken(token);
}

void RealtimeClient::setAccessTokenProvider(std::function<QString()> provider)
{
    m_tokenProvider = std::move(provider);
    refreshTokenFromProvider();
}

void RealtimeClient::refreshTokenFromProvider()
{
    if (m_tokenProvider)
        setAuth(m_tokenProvider());
}

QString RealtimeClient::makeRef() { return QString::number(++m_ref); }

bool RealtimeClient::isConnected() const { return m_open; }

void RealtimeClient::ensureConnected()
{
    // While a reconnect is pending this leaves the back-off alone; the waiting channel gets its
    // socketOpened() when that attempt succeeds.
    if (!m_socket && !m_reconnectTimer.isActive())
        connectSocket();
}

void RealtimeClient::connectSocket()
{
    m_reconnectTimer.stop();
    if (m_socket)
        return;
    // A new connection attempt turns automatic reconnection back on after an earlier
    // disconnectSocket().
    m_manualClose = false;
    m_open = false;
    m_closeReason.clear();
    m_socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    connect(m_socket, &QWebSocket::connected, this, &RealtimeClient::onConnected);
    connect(m_socket, &QWebSocket::disconnected, this, &RealtimeClient::onDisconnected);
    connect(m_socket, &QWebSocket::textMessageReceived, this, &RealtimeClient::onText);
    connect(m_socket, &QWebSocket::binaryMessageReceived, this, &RealtimeClient::onBinary);
    m_connectTimer.start(m_options.connectTimeout);
    m_socket->open(endpointUrl());
}

void RealtimeClient::disconnectSocket()
{
    // Must be set before close(), because onDisconnected() reads it to decide whether to
    // reconnect.
    m_manualClose = true;
    m_reconnectTimer.stop();
    if (m_socket)
        m_socket->close();
}

void RealtimeClient::onConnected()
{
    m_connectTimer.stop();
    m_open = true;
    m_reconnectTries = 0;
    m_pendingHeartbeat.clear();
    m_heartbeatTimer.start();
    // Comes before the channels are told, so that their join payloads carry the fresh token.
    refreshTokenFromProvider();
    emit connected();
    for (RealtimeChannel *c : channels())
        c->socketOpened();
}

void RealtimeClient::onDisconnected()
{
    QWebSocket *sock = m_socket;
    // Cleared before anyone is notified: a status callback then sees a disconnected client and may
    // start a new connection, and dispatch() stops its loop.
    m_socket = nullptr;
    const bool wasOpen = m_open;
    m_open = false;
    m_connectTimer.stop();
    m_heartbeatTimer.stop();
    m_pendingHeartbeat.clear();
    int code = 1006;
    QString reason = m_closeReason;
    if (sock) {
        code = sock->closeCode();
        if (reason.isEmpty())
            reason = sock->closeReason().isEmpty() ? sock->errorString() : sock->closeReason();
        sock->disconnect(this);
        sock->deleteLater();
    }
    m_closeReason.clear();
    // Code 1000 with reason "bye" becomes "socket closed: 1000 (bye)". Channels hear about a
    // failed attempt as well, but the disconnected() signal is emitted only if the socket had been
    // open.
    const QString text = QStringLiteral("socket closed: %1 (%2)").arg(code).arg(reason);
    for (RealtimeChannel *c : channels())
        c->socketClosed(text);
    if (wasOpen)
        emit disconnected(code, reason);
    if (!m_manualClose)
        scheduleReconnect();
}

void RealtimeClient::scheduleReconnect()
{
    if (m_reconnectTimer.isActive())
        return;
    const auto &iv = m_options.reconnectIntervals;
    const auto delay =
        iv.empty() ? std::chrono::milliseconds(1000) : iv[std::min<size_t>(size_t(m_reconnectTries), iv.size() - 1)];
    ++m_reconnectTries;
    m_reconnectTimer.start(delay);
}

// Each tick first checks the answer to the previous one, so a missing reply is noticed one
// interval later, 25 s by default.
void RealtimeClient::heartbeat()
{
    if (!m_open || !m_socket)
        return;
    if (!m_pendingHeartbeat.isEmpty()) {
        // The last one got no answer: the connection is dead even if the socket looks open.
        m_pendingHeartbeat.clear();
        m_closeReason = QStringLiteral("heartbeat timeout");
        emit heartbeatTimedOut();
        m_socket->abort();
        return;
    }
    m_pendingHeartbeat = makeRef();
    send(Frame{{}, m_pendingHeartbeat, QStringLiteral("phoenix"), QStringLiteral("heartbeat"), {}});
    refreshTokenFromProvider();
}

void RealtimeClient::send(const Frame &frame, bool binaryBroadcast)
{
    // Dropped without an error. A tracked push then ends through its own timer, and joins are sent
    // again from socketOpened().
    if (!m_socket || !m_open)
        return;
    if (binaryBroadcast && m_options.vsn == Vsn::V2) {
        const QByteArray bin = encodeBroadcastBinary(frame);
        if (!bin.isEmpty()) {
            m_socket->sendBinaryMessage(bin);
            return;
        }
    }
    m_socket->sendTextMessage(QString::fromUtf8(encodeText(frame, m_options.vsn)));
}

void RealtimeClient::onText(const QString &text)
{
    if (auto f = decodeText(text.toUtf8(), m_options.vsn))
        dispatch(*f);
}

void RealtimeClient::onBinary(const QByteArray &data)
{
    if (auto f = decodeBinary(data))
        dispatch(*f);
}

void RealtimeClient::dispatch(const Frame &frame)
{
    if (frame.topic == QLatin1String("phoenix")) {
        // Only the answer to the latest heartbeat clears the mark. Nothing on this topic is passed
        // to a channel.
        if (frame.event == QLatin1String("phx_reply") && frame.ref == m_pendingHeartbeat)
            m_pendingHeartbeat.clear();
        return;
    }
    // channels() skips channels that a listener deleted meanwhile (QPointer list).
    for (const QPointer<RealtimeChannel> &c : QList<QPointer<RealtimeChannel>>(m_channels)) {
        // Skipping closed channels lets a new channel reuse a topic while an old one with that
        // name still exists.
        if (c && c->topic() == frame.topic && c->state() != RealtimeChannel::State::Closed)
            c->handle(frame);
        if (!m_socket)
            break; // a listener closed the socket
    }
}

// Takes its arguments by value, so the coroutine owns them across the co_await even if the calling
// channel is gone.
QCoro::Task<QString> RealtimeClient::restBroadcast(QString topic, QString event, QJsonObject payload, bool isPrivate)
{
    if (!m_nam)
        m_nam = new QNetworkAccessManager(this);
    QUrl url = m_base;
    QString path = url.path();
    while (path.endsWith('/'))
        path.chop(1);
    url.setPath(path + QStringLiteral("/realtime/v1/api/broadcast"));
    QNetworkRequest req(url);
    req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    req.setRawHeader("apikey", m_apiKey.toUtf8());
    req.setRawHeader("Authorization", "Bearer " + (m_token.isEmpty() ? m_apiKey : m_token).toUtf8());
    // An expired transfer timeout aborts the request, which appears below as
    // OperationCanceledError and becomes "timed out".
    req.setTransferTimeout(int(m_options.pushTimeout.count()));
    const QJsonObject msg{{"topic", topic}, {"event", event}, {"payload", payload}, {"private", isPrivate}};
    const QByteArray body = QJsonDocument(QJsonObject{{"messages", QJsonArray{msg}}}).toJson(QJsonDocument::Compact);
    QPointer<QNetworkReply> reply = m_nam->post(req, body);
    co_await reply.data();
    // The reply is a child of the network manager and so goes away with this client; the QPointer
    // detects that.
    if (!reply)
        co_return QStringLiteral("error");
    // Without an HTTP response the attribute is invalid and toInt() gives 0, which ends as "error"
    // or "timed out".
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool timedOut = reply->error() == QNetworkReply::OperationCanceledError;
    reply->deleteLater();
    if (status == 202 || status == 200)
        co_return QStringLiteral("ok");
    co_return timedOut ? QStringLiteral("timed out") : QStringLiteral("error");
}

} // namespace mw::rt
