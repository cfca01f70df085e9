#pragma once

#include "backend/realtime/realtime_frames.h"
#include "backend/realtime/realtime_types.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <vector>

#include <qcorotask.h>

class QWebSocket;
class QNetworkAccessManager;

namespace mw::rt {

class RealtimeChannel;

// One WebSocket to the realtime service, shared by every channel of one backend client:
// heartbeats, reconnection with back-off, refs, and the access token the channels carry.
class RealtimeClient : public QObject {
    Q_OBJECT
public:
    struct Options {
        Vsn vsn = Vsn::V1;
        std::chrono::milliseconds heartbeatInterval{25000};
        std::chrono::milliseconds pushTimeout{10000};
        std::chrono::milliseconds connectTimeout{10000};
        std::chrono::milliseconds idleDisconnect{50000};
        std::vector<std::chrono::milliseconds> reconnectIntervals{
            std::chrono::milliseconds(1000), std::chrono::milliseconds(2000), std::chrono::milliseconds(5000),
            std::chrono::milliseconds(10000)};
        std::vector<std::chrono::milliseconds> rejoinIntervals{
            std::chrono::milliseconds(1000), std::chrono::milliseconds(2000), std::chrono::milliseconds(5000),
            std::chrono::milliseconds(10000)};
    };

    // baseUrl is the project URL (http or https); the socket goes to <base>/realtime/v1/websocket.
    RealtimeClient(const QUrl &baseUrl, const QString &apiKey, QObject *parent = nullptr);
    RealtimeClient(const QUrl &baseUrl, const QString &apiKey, const Options &options, QObject *parent = nullptr);
    ~RealtimeClient() override;

    // A new channel for "realtime:" + name, owned by this client until removeChannel.
    RealtimeChannel *channel(const QString &name, const ChannelConfig &config = {});
    // Leaves the channel and discards it. Returns "ok".
    QCoro::Task<QString> removeChannel(RealtimeChannel *channel);
    QCoro::Task<> removeAllChannels();
    QList<RealtimeChannel *> channels() const;

    // The token every channel joins with; a change is pushed to every joined channel.
    // An empty token means "none" (the service then uses the API key).
    void setAuth(const QString &token);
    QString accessToken() const { return m_token; }
    // Asked on connect and on every heartbeat, like the official client's accessToken callback.
    void setAccessTokenProvider(std::function<QString()> provider);

    void connectSocket();
    void disconnectSocket();
    bool isConnected() const;
    QUrl endpointUrl() const;
    const Options &options() const { return m_options; }
    QString apiKey() const { return m_apiKey; }

Q_SIGNALS:
    void connected();
    void disconnected(int closeCode, const QString &reason);
    void heartbeatTimedOut();

private:
    friend class RealtimeChannel;
    QString makeRef();
    void send(const Frame &frame, bool binaryBroadcast = false);
    void ensureConnected();
    QCoro::Task<QString> restBroadcast(QString topic, QString event, QJsonObject payload, bool isPrivate);

    void onConnected();
    void onDisconnected();
    void onText(const QString &text);
    void onBinary(const QByteArray &data);
    void dispatch(const Frame &frame);
    void heartbeat();
    void scheduleReconnect();
    void refreshTokenFromProvider();
    void channelGone(RealtimeChannel *channel);

    QUrl m_base;
    QString m_apiKey;
    Options m_options;
    QWebSocket *m_socket = nullptr;
    QNetworkAccessManager *m_nam = nullptr;
    QTimer m_heartbeatTimer;
    QTimer m_reconnectTimer;
    QTimer m_connectTimer;
    QTimer m_idleTimer;
    QString m_pendingHeartbeat;
    QString m_closeReason;
    int m_reconnectTries = 0;
    bool m_manualClose = false;
    bool m_open = false;
    quint64 m_ref = 0;
    QString m_token;
    std::function<QString()> m_tokenProvider;
    QList<QPointer<RealtimeChannel>> m_channels;
};

} // namespace mw::rt
