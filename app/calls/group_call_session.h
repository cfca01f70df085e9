#pragma once

// The user's presence in a group's call: a full mesh of peer connections, one per other
// participant, found and negotiated over the group's call channel ("call:" + group id,
// broadcast "gcall").
//
// Realtime cannot tie a broadcast to its sender, so "from" is only a claim: a message is
// taken only when its sender is a member of the group and a live participant of this call
// (the participant list is asked for again once when an unknown sender appears).

#include "calls/media_engine.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace mw {

class BackendClient;
namespace rt {
class RealtimeChannel;
}

struct GroupCallTimings {
    std::chrono::milliseconds secondHello{4000};
    std::chrono::milliseconds retry{3000};
    std::chrono::milliseconds connect{25000};
    std::chrono::milliseconds drop{10000};
    std::chrono::milliseconds subscribe{12000};
    std::chrono::milliseconds heartbeat{20000};
    std::chrono::milliseconds tick{1000};
    std::chrono::milliseconds refreshGap{500}; // at most one participant refresh this often
    std::chrono::milliseconds quality{2000}; // network marks
};

struct GroupCallConfig {
    QString callId;
    QString conversationId;
    QString myUserId;
    QString myName;
    bool video = false;
    bool noiseCancel = true;
    bool hideIp = false;
    MediaChoice devices;
    QList<IceServer> iceServers;
    QSet<QString> blocked;
    QSet<QString> members; // the group's members; a sender outside it is never taken
    QStringList localAddresses; // tests and benches: the only local ICE addresses
    GroupCallTimings timings;
};

struct GroupCallPeer {
    QString userId;
    QString name;
    PeerLink *peer = nullptr;
    bool connected = false;
    bool everConnected = false;
    bool mic = true;
    bool cam = false;
    bool remoteSet = false;
    int failures = 0;
    struct Candidate {
        QString candidate;
        int mline = 0;
    };
    QList<Candidate> pendingIce;
    LinkQuality quality; // the network mark, judged every few seconds while connected
    LinkCounters lastCounters;
    std::unique_ptr<QTimer> dropTimer;
    std::unique_ptr<QTimer> connectTimer;
    VideoFrameSink *renderer() const { return peer ? peer->remoteVideo() : nullptr; }
};

class GroupCallSession : public QObject {
    Q_OBJECT
public:
    using NameFn = std::function<QString(const QString &userId)>;
    using PeerFn = std::function<void(const QString &name, bool joined)>;

    // `client` carries the realtime connection and the call procedures; it outlives the session.
    GroupCallSession(BackendClient &client, GroupCallConfig config, NameFn nameOf, QObject *parent = nullptr);
    ~GroupCallSession() override;

    PeerFn onPeer;

    QCoro::Task<void> start();
    QCoro::Task<void> leave(); // idempotent
    void toggleMic();
    void toggleCam();
    // Another microphone, camera or speaker for the rest of the call (the connection stays);
    // throws with the failure's text when it cannot start, and the old one stays.
    void switchDevice(DeviceKind kind, const QString &id, const QString &element = {});
    const MediaChoice &devices() const { return m_cfg.devices; }
    void dispose();

    QString callId() const { return m_cfg.callId; }
    QString myUserId() const { return m_cfg.myUserId; }
    bool video() const { return m_cfg.video; }
    bool hideIp() const { return m_cfg.hideIp; }
    bool micOn() const { return m_micOn; }
    bool camOn() const { return m_camOn; }
    bool started() const { return m_started; }
    bool left() const { return m_left; }
    int seconds() const { return m_seconds; }
    std::optional<QString> error() const { return m_error; }
    int participantCount() const { return int(m_peers.size()) + 1; }
    bool canUseCamera() const { return m_cfg.video && m_peers.size() < 4; }
    // In the order the participants were first heard.
    QList<const GroupCallPeer *> peers() const;
    const GroupCallPeer *peer(const QString &userId) const;
    VideoFrameSink *localRenderer() const { return m_media ? m_media->localVideo() : nullptr; }
    MediaEngine *media() const { return m_media; }

Q_SIGNALS:
    void changed();

private:
    void notify();
    QCoro::Task<void> openChannel();
    QCoro::Task<bool> send(QJsonObject message);
    QCoro::Task<void> sendWithoutWaiting(QJsonObject message);
    QJsonObject stateMessage(const QString &kind) const;
    QJsonObject description(const QString &kind, const QString &to, const QString &sdp) const;
    QJsonObject byeMessage() const;
    void enqueue(QJsonObject message);
    QCoro::Task<void> drainInbox();
    QCoro::Task<bool> admitted(QString from);
    QCoro::Task<void> onSignal(QJsonObject message);
    GroupCallPeer *find(const QString &userId);
    GroupCallPeer *peerFor(const QString &userId, const QString &name);
    void applyState(GroupCallPeer *p, const QJsonObject &message);
    QCoro::Task<void> onHello(QJsonObject message, bool reply);
    QCoro::Task<void> initiate(QString userId);
    void createPeer(GroupCallPeer *p);
    void connectedStep(const QString &userId, PeerLink *link);
    QCoro::Task<void> onOffer(QJsonObject message);
    QCoro::Task<void> onAnswer(QJsonObject message);
    void onIce(const QJsonObject &message);
    void flushIce(GroupCallPeer *p);
    void failPeer(const QString &userId, PeerLink *link);
    QCoro::Task<void> retryHello(QString userId);
    void closePeerConnection(GroupCallPeer *p);
    void removePeer(const QString &userId);
    QCoro::Task<void> secondHello();
    static QCoro::Task<void> sendHeartbeat(BackendClient *client, QString callId);
    QCoro::Task<void> measureLinks();

    BackendClient &m_client;
    GroupCallConfig m_cfg;
    NameFn m_nameOf;
    bool m_micOn = true;
    bool m_camOn = true;
    bool m_left = false;
    bool m_started = false;
    bool m_disposed = false;
    int m_seconds = 0;
    std::optional<QString> m_error;
    MediaEngine *m_media = nullptr;
    QPointer<rt::RealtimeChannel> m_channel;
    std::vector<std::unique_ptr<GroupCallPeer>> m_peers;
    QTimer m_ticker, m_heartbeat, m_quality;
    bool m_measuring = false;
    QSet<QString> m_live; // live participants of this call, as last asked
    qint64 m_lastRefreshMs = 0;
    QList<QJsonObject> m_inbox;
    bool m_draining = false;
};

} // namespace mw
