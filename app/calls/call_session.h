#pragma once

// One voice or video call with one contact: the local media, one peer connection, the
// signalling state machine and the call's timers. Its signals travel in the one-to-one
// conversation's room (event "call"); the owner hands every message for this call to
// handleSignal and gives the session a way to send.

#include "calls/media_engine.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

namespace mw {

// In this order; screens compare phases.
enum class CallPhase { calling, ringing, connecting, connected, ended };

struct CallTimings {
    std::chrono::milliseconds ring{45000};
    std::chrono::milliseconds connect{25000};
    std::chrono::milliseconds drop{8000};
    std::chrono::milliseconds tick{1000};
    std::chrono::milliseconds quality{2000}; // the network mark
};

struct CallConfig {
    QString callId;
    QString peerName;
    bool video = false;
    bool isCaller = false;
    bool noiseCancel = true;
    bool hideIp = false; // relay-only connectivity
    MediaChoice devices;
    QList<IceServer> iceServers;
    QStringList localAddresses; // tests and benches: the only local ICE addresses
    CallTimings timings;
};

class CallSession : public QObject {
    Q_OBJECT
public:
    // Hands one signal to the conversation's room; true when the service took it.
    using SendFn = std::function<QCoro::Task<bool>(QJsonObject)>;
    using EndedFn = std::function<void(CallSession *, const QString &reason)>;

    CallSession(CallConfig config, SendFn send, QObject *parent = nullptr);
    ~CallSession() override;

    EndedFn onEnded;

    QCoro::Task<void> startAsCaller();
    QCoro::Task<void> startAsCallee();
    QCoro::Task<void> handleSignal(QJsonObject message);
    QCoro::Task<void> hangUp();
    void toggleMic();
    void toggleCam();
    // Another microphone, camera or speaker for the rest of the call (the connection stays);
    // throws with the failure's text when it cannot start, and the old one stays.
    void switchDevice(DeviceKind kind, const QString &id, const QString &element = {});
    const MediaChoice &devices() const { return m_cfg.devices; }
    // Hangs up if still active and releases media, connection and renderers.
    QCoro::Task<void> shutdown();
    // No more change notifications.
    void dispose();

    QString callId() const { return m_cfg.callId; }
    QString peerName() const { return m_cfg.peerName; }
    bool video() const { return m_cfg.video; }
    bool isCaller() const { return m_cfg.isCaller; }
    bool noiseCancel() const { return m_cfg.noiseCancel; }
    bool hideIp() const { return m_cfg.hideIp; }
    CallPhase phase() const { return m_phase; }
    std::optional<QString> endReason() const { return m_endReason; }
    std::optional<QString> error() const { return m_error; }
    int seconds() const { return m_seconds; }
    bool wasConnected() const { return m_wasConnected; }
    bool micOn() const { return m_micOn; }
    bool camOn() const { return m_camOn; }
    bool remoteCamOn() const { return m_remoteCamOn; }
    bool remoteVideo() const { return m_remoteVideo; }
    // The network mark while connected (level 0 until the first judgement).
    LinkQuality quality() const { return m_quality; }
    // The pictures to paint; none before media is ready and after the call was released.
    VideoFrameSink *localRenderer() const;
    VideoFrameSink *remoteRenderer() const;
    // Tests and benches reach the media through this.
    MediaEngine *media() const { return m_media; }
    PeerLink *peer() const { return m_peer; }

Q_SIGNALS:
    // After every change a screen may show (not after dispose).
    void changed();

private:
    struct Candidate {
        QString candidate;
        std::optional<QString> mid;
        std::optional<int> mline;
    };

    void notify();
    void prepareMedia();
    void createPeer();
    void armConnectTimer();
    void armDropTimer();
    void markConnected();
    void addCandidate(const Candidate &c);
    void flushIce();
    void cleanup();
    void onConnectionState(const QString &state);
    void onIceState(const QString &state);
    QCoro::Task<void> measureLink();
    QCoro::Task<void> end(QString reason, std::optional<QString> error, std::optional<QString> tellPeer);
    QCoro::Task<void> onAccepted();
    QCoro::Task<void> onOffer(QJsonObject message);
    QCoro::Task<void> onAnswer(QJsonObject message);
    QCoro::Task<void> sendWithoutWaiting(QJsonObject message);
    QJsonObject message(const QString &type) const;

    CallConfig m_cfg;
    SendFn m_send;
    CallPhase m_phase = CallPhase::calling;
    std::optional<QString> m_endReason;
    std::optional<QString> m_error;
    bool m_micOn = true;
    bool m_camOn = true;
    bool m_remoteCamOn = true;
    bool m_remoteVideo = false;
    int m_seconds = 0;
    bool m_wasConnected = false;
    bool m_remoteSet = false;
    bool m_disposed = false;
    MediaEngine *m_media = nullptr;
    PeerLink *m_peer = nullptr;
    QList<Candidate> m_pendingIce;
    QTimer m_ringTimer, m_connectTimer, m_ticker, m_dropTimer, m_qualityTimer;
    LinkQuality m_quality;
    LinkCounters m_lastCounters;
    bool m_measuring = false;
};

// Why the main screen records a call's end ("completed" with the talk time, else a reason
// with 0 seconds).
struct CallRecord {
    QString reason;
    int seconds = 0;
};
CallRecord recordFor(const CallSession &session, const QString &endReason);

} // namespace mw
