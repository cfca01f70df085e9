#pragma once

// The media of one call on GStreamer's webrtcbin: one pipeline per call session with the
// capture branches (microphone through the echo canceller, camera behind a valve), one
// webrtcbin per remote participant, and all remote sound mixed into one output.
//
// GStreamer calls back on its own threads; every callback here only copies data and posts
// to the owning QObject, so the signals below always arrive on the thread that made it.

#include "backend/records.h"

#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>

typedef struct _GstElement GstElement;

namespace mw {

// How a peer connection finds its way: the ICE server maps of the gateway, relay-only
// connectivity, and (tests and benches) the only local addresses ICE may use.
struct IceSettings {
    QList<IceServer> servers;
    bool relayOnly = false;
    QStringList localAddresses;
};

// The webrtcbin forms of the browser-style server entries: "stun://host:port" for the first
// STUN address and "turn[s]://user:pass@host:port[?transport=udp|tcp]" for every relay, with
// user and password percent-encoded (time-limited user names carry a colon).
struct IceUris {
    QString stun;
    QStringList turn;
};
IceUris iceUris(const QList<IceServer> &servers);

// What the call captures and where remote sound goes. The element fields take a
// gst-launch description and exist so tests and benches can inject test sources and sinks;
// empty means the chosen device (by id) or the system default.
struct MediaSetup {
    bool sendVideo = false; // capture and send the camera
    bool noiseCancel = true; // noise suppression and automatic gain (echo cancellation is always on)
    QString micId, camId, speakerId;
    QString micElement, camElement, speakerElement;
    int width = 640, height = 360, fps = 30;
    int jitterMs = 60; // receive jitter buffer
};

// The latest decoded picture of one video stream. The streaming thread keeps one slot and
// posts at most one update at a time, so a slow screen drops frames instead of queueing them.
class VideoFrameSink : public QObject {
    Q_OBJECT
public:
    explicit VideoFrameSink(QObject *parent = nullptr);
    ~VideoFrameSink() override;
    QImage frame() const;
    qint64 frameCount() const;
    // The sink the streaming thread feeds (an appsink); the engine links it.
    GstElement *element() const { return m_element; }
    struct Slot;

Q_SIGNALS:
    void frameArrived();

private:
    std::shared_ptr<Slot> m_slot;
    GstElement *m_element = nullptr;
};

// What webrtcbin counts for one connection at one moment.
struct LinkCounters {
    bool valid = false;
    qint64 atMs = 0;
    double rttMs = -1; // from the other side's receiver reports; -1 before the first
    qint64 bytesIn = 0, bytesOut = 0;
    qint64 packetsIn = 0, packetsLost = 0;
};

// The network mark of a connection between two readings of its counters.
struct LinkQuality {
    int level = 0; // 0 not known yet, 1 poor, 2 fair, 3 good
    double rttMs = -1;
    double lossPercent = 0;
    double kbpsIn = 0, kbpsOut = 0;
    // For the tooltip: a verdict and the figures it was made from.
    QString details() const;
};
LinkQuality judgeLink(const LinkCounters &before, const LinkCounters &now);

// One webrtcbin: the connection to one remote participant.
class PeerLink : public QObject {
    Q_OBJECT
public:
    ~PeerLink() override;

    // Creates the offer, applies it locally and returns its SDP text.
    QCoro::Task<QString> createOffer();
    // Applies a remote offer, then creates and applies the answer; returns the answer's text.
    QCoro::Task<QString> acceptOffer(QString sdp);
    // Applies the remote answer.
    QCoro::Task<void> applyAnswer(QString sdp);
    void addCandidate(int mlineIndex, const QString &candidate);
    // The connection's counters now (webrtcbin's statistics).
    QCoro::Task<LinkCounters> counters();
    // The media id of an m-line of the local description (empty before it exists).
    QString midOf(int mlineIndex) const;

    VideoFrameSink *remoteVideo() const { return m_video; }
    // Media packets received and decoded sound buffers mixed, since the start.
    qint64 packetsIn() const;
    qint64 soundBuffersIn() const;
    QString connectionState() const { return m_connectionState; }
    // What GStreamer's callbacks of this connection share (defined in the engine).
    struct Ctx;

Q_SIGNALS:
    void localCandidate(int mlineIndex, const QString &mid, const QString &candidate);
    // "new", "connecting", "connected", "disconnected", "failed", "closed"
    void connectionStateChanged(const QString &state);
    // "new", "checking", "connected", "completed", "failed", "disconnected", "closed"
    void iceStateChanged(const QString &state);
    // "audio" or "video", when the first decoded media of that kind arrives.
    void remoteTrack(const QString &kind);

private:
    friend class MediaEngine;
    PeerLink(QObject *parent);
    bool sendCapsReady() const;
    QCoro::Task<void> waitForSendCaps();

    std::shared_ptr<Ctx> m_ctx;
    VideoFrameSink *m_video = nullptr;
    QString m_connectionState = QStringLiteral("new");
};

class MediaEngine : public QObject {
    Q_OBJECT
public:
    explicit MediaEngine(MediaSetup setup, QObject *parent = nullptr);
    ~MediaEngine() override; // stops the pipeline first

    // Builds the capture branches and starts the pipeline; throws with the failure's text
    // (a missing device reads "not found").
    void start();
    // Sets the pipeline to NULL (joining its streaming threads) and drops every peer.
    void stop();
    bool running() const { return m_pipeline != nullptr; }

    void setMicEnabled(bool on);
    void setCamEnabled(bool on);
    // Replaces the microphone, camera or speaker while the call goes on: the connections
    // and their negotiated media stay as they are. `element` (tests and benches) is a
    // gst-launch description used instead of the device. Throws with the failure's text
    // when the new device cannot start; the old one then stays.
    void switchMicrophone(const QString &id, const QString &element = {});
    void switchCamera(const QString &id, const QString &element = {});
    void switchSpeaker(const QString &id, const QString &element = {});
    bool sendsVideo() const { return m_setup.sendVideo; }

    // A new connection fed by the capture branches. Without own video the connection can
    // still receive the other side's when receiveVideo is set.
    PeerLink *addPeer(const IceSettings &ice, bool receiveVideo);
    void removePeer(PeerLink *peer);

    VideoFrameSink *localVideo() const { return m_preview; }

    // Benches: an element of the running pipeline by name (the pipeline keeps it).
    GstElement *findElement(const char *name) const;
    // Tests and benches: the mixed remote sound as it reaches the output (mono, 48 kHz).
    void setRemoteAudioTap(bool on);
    QList<qint16> takeRemoteAudio();

Q_SIGNALS:
    void failed(const QString &error);

private:
    void retire(PeerLink *link);
    struct Impl;
    std::unique_ptr<Impl> d;
    MediaSetup m_setup;
    GstElement *m_pipeline = nullptr;
    VideoFrameSink *m_preview = nullptr;
    QList<PeerLink *> m_peers;
};

// The camera alone, for its preview: no sound, no connection. Frames go to `frame()`.
class CameraPreview : public QObject {
    Q_OBJECT
public:
    // `element` (tests) is a gst-launch description used instead of the device.
    CameraPreview(const QString &camId, const QString &element, QObject *parent = nullptr);
    ~CameraPreview() override; // stops the pipeline first
    // Opens the camera and starts; throws with the failure's text ("not found" for a
    // missing device).
    void start();
    void setEnabled(bool on);
    VideoFrameSink *frames() const { return m_sink; }

private:
    QString m_camId, m_element;
    GstElement *m_pipeline = nullptr;
    VideoFrameSink *m_sink = nullptr;
};

// The devices a call session uses, as the user chose them (empty: the system's default),
// and for tests and benches gst-launch descriptions of injected sources and sinks.
struct MediaChoice {
    QString micId, camId, speakerId;
    QString micElement, camElement, speakerElement;
};
MediaSetup setupFor(const MediaChoice &choice, bool video, bool noiseCancel);
// Tests and benches of whole screens: the elements every call uses where the user chose the
// system default (machines without a sound server or camera).
void setDefaultMediaElements(const MediaChoice &elements);

enum class DeviceKind;
// Switches one device of a running call's media and records the choice in `choice`
// (throws like the engine's switch; nothing changes then).
void switchDevice(MediaEngine &media, MediaChoice &choice, DeviceKind kind, const QString &id, const QString &element);
// Only records it (a call whose media is not up yet takes it when it starts).
void recordChoice(MediaChoice &choice, DeviceKind kind, const QString &id, const QString &element);

// Makes sure GStreamer is initialised (once per process).
void ensureGstreamer();
// Once signed in: what every first call would otherwise make while the person waits,
// made in the background now (once per process).
void warmUpCallMedia();

} // namespace mw
