#include "calls/call_session.h"
#include "calls/call_texts.h"
#include "calls/media_devices.h"

#include <QJsonValue>

namespace mw {

namespace {
const QString kHangup = QStringLiteral("hangup");
const QString kCancel = QStringLiteral("cancel");
} // namespace

CallSession::CallSession(CallConfig config, SendFn send, QObject *parent)
    : QObject(parent), m_cfg(std::move(config)), m_send(std::move(send))
{
    for (QTimer *t : {&m_ringTimer, &m_connectTimer, &m_dropTimer})
        t->setSingleShot(true);
    m_ringTimer.setInterval(m_cfg.timings.ring);
    m_connectTimer.setInterval(m_cfg.timings.connect);
    m_dropTimer.setInterval(m_cfg.timings.drop);
    m_ticker.setInterval(m_cfg.timings.tick);
    connect(&m_ringTimer, &QTimer::timeout, this, [this] { end(QStringLiteral("timeout"), std::nullopt, kCancel); });
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        if (m_phase != CallPhase::connected)
            end(QStringLiteral("failed"),
                QStringLiteral(
                    "Não consegui conectar. Pode ser a rede de uma das pessoas (veja o arquivo ice_config)."),
                kHangup);
    });
    connect(&m_dropTimer, &QTimer::timeout, this, [this] {
        if (m_phase == CallPhase::connected)
            end(QStringLiteral("failed"), QStringLiteral("A conexão caiu."), kHangup);
    });
    connect(&m_ticker, &QTimer::timeout, this, [this] {
        ++m_seconds;
        notify();
    });
    m_qualityTimer.setInterval(m_cfg.timings.quality);
    connect(&m_qualityTimer, &QTimer::timeout, this, [this] {
        if (!m_measuring)
            measureLink();
    });
}

QCoro::Task<void> CallSession::measureLink()
{
    if (!m_peer || m_phase != CallPhase::connected)
        co_return;
    QPointer<CallSession> self(this);
    QPointer<PeerLink> link = m_peer;
    m_measuring = true;
    const LinkCounters now = co_await link->counters();
    if (!self)
        co_return;
    m_measuring = false;
    if (m_phase != CallPhase::connected || m_peer != link.data())
        co_return;
    const LinkQuality judged = judgeLink(m_lastCounters, now);
    m_lastCounters = now;
    if (judged.level == 0)
        co_return;
    m_quality = judged;
    notify();
}

CallSession::~CallSession()
{
    // Set first, so that nothing cleanup triggers can emit changed from an object being destroyed.
    // The other side is not told from here.
    m_disposed = true;
    cleanup();
}

void CallSession::notify()
{
    if (!m_disposed)
        Q_EMIT changed();
}

// Silences changed for good but does not end the call: timers, messages and onEnded go on working.
void CallSession::dispose()
{
    m_disposed = true;
    disconnect(this, &CallSession::changed, nullptr, nullptr);
}

// Both are null before the media or the peer exists and again after cleanup, so callers must check
// them.
VideoFrameSink *CallSession::localRenderer() const { return m_media ? m_media->localVideo() : nullptr; }
VideoFrameSink *CallSession::remoteRenderer() const { return m_peer ? m_peer->remoteVideo() : nullptr; }

QJsonObject CallSession::message(const QString &type) const
{
    return QJsonObject{{"type", type}, {"callId", m_cfg.callId}};
}

// A QCoro task starts at once and keeps running after its Task is dropped. Nobody awaits the
// result, so a failed send is swallowed here.
QCoro::Task<void> CallSession::sendWithoutWaiting(QJsonObject msg)
{
    try {
        co_await m_send(std::move(msg));
    } catch (...) {
    }
}

void CallSession::prepareMedia()
{
    auto *media = new MediaEngine(setupFor(m_cfg.devices, m_cfg.video, m_cfg.noiseCancel), this);
    try {
        // m_media is set only after a successful start, so a failure leaves it null, and
        // startAsCaller or startAsCallee turns the exception into an error ending.
        media->start();
    } catch (...) {
        delete media;
        throw;
    }
    // If the call ended while start ran, cleanup could not see this engine, so it is deleted here.
    if (m_phase == CallPhase::ended) {
        delete media;
        return;
    }
    m_media = media;
    m_media->setMicEnabled(m_micOn);
    if (m_cfg.video)
        m_media->setCamEnabled(m_camOn);
    notify();
}

void CallSession::createPeer()
{
    if (!m_media)
        throw std::runtime_error("Microfone indisponível.");
    IceSettings ice;
    ice.servers = m_cfg.iceServers;
    ice.relayOnly = m_cfg.hideIp; // the other side never learns our own addresses
    ice.localAddresses = m_cfg.localAddresses;
    m_peer = m_media->addPeer(ice, m_cfg.video);
    m_remoteSet = false;
    connect(m_peer, &PeerLink::localCandidate, this, [this](int mline, const QString &mid, const QString &cand) {
        if (m_phase == CallPhase::ended)
            return;
        QJsonObject msg = message(QStringLiteral("ice"));
        msg.insert("candidate", cand);
        // An empty mid goes out as null, which handleSignal on the other side treats as not given,
        // relying on the line index instead.
        msg.insert("sdpMid", mid.isEmpty() ? QJsonValue() : QJsonValue(mid));
        msg.insert("sdpMLineIndex", mline);
        sendWithoutWaiting(msg);
    });
    connect(m_peer, &PeerLink::remoteTrack, this, [this](const QString &kind) {
        if (kind == QLatin1String("video"))
            m_remoteVideo = true;
        notify();
    });
    connect(m_peer, &PeerLink::connectionStateChanged, this, &CallSession::onConnectionState);
    connect(m_peer, &PeerLink::iceStateChanged, this, &CallSession::onIceState);
}

// A "disconnected" link may recover, so it only starts the drop timer, while "failed" ends the
// call at once.
void CallSession::onConnectionState(const QString &state)
{
    if (state == QLatin1String("connected"))
        markConnected();
    else if (state == QLatin1String("failed"))
        end(QStringLiteral("failed"), std::nullopt, kHangup);
    else if (state == QLatin1String("disconnected"))
        armDropTimer();
}

void CallSession::onIceState(const QString &state)
{
    if (state == QLatin1String("connected") || state == QLatin1String("completed"))
        markConnected();
    else if (state == QLatin1String("failed"))
        end(QStringLiteral("failed"), std::nullopt, kHangup);
}

void CallSession::armConnectTimer() { m_connectTimer.start(); }
void CallSession::armDropTimer()
{
    if (m_phase != CallPhase::ended)
        m_dropTimer.start();
}

void CallSession::markConnected()
{
    m_dropTimer.stop(); // a reconnection within the drop time keeps the call
    if (m_phase == CallPhase::connected || m_phase == CallPhase::ended)
        return;
    m_ringTimer.stop();
    m_connectTimer.stop();
    m_phase = CallPhase::connected;
    m_wasConnected = true;
    m_seconds = 0;
    m_ticker.start();
    m_qualityTimer.start();
    notify();
}

QCoro::Task<void> CallSession::startAsCaller()
{
    QPointer<CallSession> self(this);
    m_phase = CallPhase::calling;
    notify();
    std::optional<QString> failure;
    try {
        prepareMedia();
        if (m_phase == CallPhase::ended)
            co_return;
        QJsonObject invite = message(QStringLiteral("invite"));
        invite.insert("video", m_cfg.video);
        const bool sent = co_await m_send(invite);
        if (!self || m_phase == CallPhase::ended)
            co_return;
        if (!sent) {
            const QString who = m_cfg.peerName.isEmpty() ? QStringLiteral("a outra pessoa") : m_cfg.peerName;
            co_await end(QStringLiteral("error"),
                         QStringLiteral("Não consegui avisar ") + who
                             + QStringLiteral(". Verifique sua internet e tente de novo."),
                         std::nullopt);
            co_return;
        }
        m_ringTimer.start();
    } catch (...) {
        failure = callFailureText(failureText(std::current_exception()));
    }
    if (failure && self)
        co_await end(QStringLiteral("error"), failure, std::nullopt);
}

QCoro::Task<void> CallSession::startAsCallee()
{
    QPointer<CallSession> self(this);
    m_phase = CallPhase::connecting;
    notify();
    std::optional<QString> failure;
    try {
        prepareMedia();
        if (m_phase == CallPhase::ended)
            co_return;
        // The peer must exist before accept goes out, since the caller replies with an offer and
        // onOffer drops an offer that finds no peer.
        createPeer();
        co_await m_send(message(QStringLiteral("accept")));
        if (!self || m_phase == CallPhase::ended)
            co_return;
        armConnectTimer();
    } catch (...) {
        failure = callFailureText(failureText(std::current_exception()));
    }
    if (failure && self)
        co_await end(QStringLiteral("error"), failure, kHangup);
}

QCoro::Task<void> CallSession::handleSignal(QJsonObject msg)
{
    if (m_phase == CallPhase::ended || msg.value("callId").toString() != m_cfg.callId)
        co_return;
    QPointer<CallSession> self(this);
    const QString type = msg.value("type").toString();
    std::optional<QString> failure;
    try {
        if (type == QLatin1String("ringing")) {
            if (m_cfg.isCaller && m_phase == CallPhase::calling) {
                m_phase = CallPhase::ringing;
                notify();
            }
        } else if (type == QLatin1String("accept")) {
            if (m_cfg.isCaller)
                co_await onAccepted();
        } else if (type == QLatin1String("offer")) {
            if (!m_cfg.isCaller)
                co_await onOffer(msg);
        } else if (type == QLatin1String("answer")) {
            if (m_cfg.isCaller)
                co_await onAnswer(msg);
        } else if (type == QLatin1String("ice")) {
            const QJsonValue cand = msg.value("candidate");
            if (cand.isString()) {
                Candidate c{cand.toString(), std::nullopt, std::nullopt};
                if (msg.value("sdpMid").isString())
                    c.mid = msg.value("sdpMid").toString();
                if (msg.value("sdpMLineIndex").isDouble())
                    c.mline = int(msg.value("sdpMLineIndex").toDouble());
                // Candidates can overtake the offer or answer; they wait until the remote
                // description is in place and flushIce adds them.
                if (!m_peer || !m_remoteSet)
                    m_pendingIce.append(c);
                else
                    addCandidate(c);
            }
        } else if (type == QLatin1String("media")) {
            // Only an explicit false turns the camera off; a message without "cam" counts as on.
            m_remoteCamOn = msg.value("cam") != QJsonValue(false);
            notify();
        } else if (type == QLatin1String("reject")) {
            co_await end(QStringLiteral("declined"), std::nullopt, std::nullopt);
        } else if (type == QLatin1String("busy")) {
            co_await end(QStringLiteral("busy"), std::nullopt, std::nullopt);
        } else if (type == kHangup) {
            co_await end(QStringLiteral("remote_hangup"), std::nullopt, std::nullopt);
        } else if (type == kCancel) {
            co_await end(QStringLiteral("canceled"), std::nullopt, std::nullopt);
        }
    } catch (...) {
        failure = callFailureText(failureText(std::current_exception()));
    }
    if (failure && self)
        co_await end(QStringLiteral("error"), failure, kHangup);
}

QCoro::Task<void> CallSession::onAccepted()
{
    QPointer<CallSession> self(this);
    m_ringTimer.stop();
    m_phase = CallPhase::connecting;
    notify();
    createPeer();
    armConnectTimer();
    const QString sdp = co_await m_peer->createOffer();
    if (!self || m_phase == CallPhase::ended)
        co_return;
    QJsonObject offer = message(QStringLiteral("offer"));
    offer.insert("sdp", sdp);
    offer.insert("sdpType", QStringLiteral("offer"));
    co_await m_send(offer);
}

QCoro::Task<void> CallSession::onOffer(QJsonObject msg)
{
    if (!m_peer)
        co_return;
    QPointer<CallSession> self(this);
    // A missing type counts as an offer; any other type throws, and handleSignal ends the call
    // with an error.
    const QString type = msg.value("sdpType").toString(QStringLiteral("offer"));
    if (type != QLatin1String("offer"))
        throw std::runtime_error("unexpected description type " + type.toStdString());
    PeerLink *peer = m_peer;
    const QString answer = co_await peer->acceptOffer(msg.value("sdp").toString());
    // cleanup clears m_peer, so a changed pointer means the answer belongs to a peer no longer in
    // use.
    if (!self || m_phase == CallPhase::ended || m_peer != peer)
        co_return;
    // Both steps come before the send suspends: candidates that arrived during acceptOffer are
    // added now, and later ones go straight to the peer.
    m_remoteSet = true;
    flushIce();
    QJsonObject reply = message(QStringLiteral("answer"));
    reply.insert("sdp", answer);
    reply.insert("sdpType", QStringLiteral("answer"));
    co_await m_send(reply);
}

QCoro::Task<void> CallSession::onAnswer(QJsonObject msg)
{
    if (!m_peer)
        co_return;
    QPointer<CallSession> self(this);
    PeerLink *peer = m_peer;
    co_await peer->applyAnswer(msg.value("sdp").toString());
    if (!self || m_phase == CallPhase::ended || m_peer != peer)
        co_return;
    m_remoteSet = true;
    flushIce();
}

void CallSession::addCandidate(const Candidate &c)
{
    if (c.candidate.isEmpty())
        return; // end of candidates: nothing to add
    int mline = c.mline.value_or(0);
    // With only a mid, the first four lines are searched: if midOf(1) matches, mline is 1; without
    // a match it stays 0.
    if (!c.mline && c.mid) {
        for (int i = 0; i < 4; ++i)
            if (m_peer->midOf(i) == *c.mid)
                mline = i;
    }
    m_peer->addCandidate(mline, c.candidate);
}

void CallSession::flushIce()
{
    if (!m_peer)
        return;
    const QList<Candidate> pending = std::exchange(m_pendingIce, {});
    for (const Candidate &c : pending)
        addCandidate(c);
}

void CallSession::toggleMic()
{
    m_micOn = !m_micOn;
    if (m_media)
        m_media->setMicEnabled(m_micOn);
    notify();
}

void CallSession::toggleCam()
{
    m_camOn = !m_camOn;
    if (m_media && m_cfg.video)
        m_media->setCamEnabled(m_camOn);
    QJsonObject msg = message(QStringLiteral("media"));
    msg.insert("cam", m_camOn);
    sendWithoutWaiting(msg);
    notify();
}

void CallSession::switchDevice(DeviceKind kind, const QString &id, const QString &element)
{
    if (m_media && m_phase != CallPhase::ended)
        mw::switchDevice(*m_media, m_cfg.devices, kind, id, element);
    else
        recordChoice(m_cfg.devices, kind, id, element);
    notify();
}

QCoro::Task<void> CallSession::hangUp()
{
    if (m_phase == CallPhase::ended)
        co_return;
    // Until accept arrives, the caller withdraws the invite with cancel; in later phases, and for
    // the callee, it is a hangup.
    if (m_cfg.isCaller && (m_phase == CallPhase::calling || m_phase == CallPhase::ringing))
        co_await end(QStringLiteral("canceled_by_me"), std::nullopt, kCancel);
    else
        co_await end(QStringLiteral("local_hangup"), std::nullopt, kHangup);
}

QCoro::Task<void> CallSession::end(QString reason, std::optional<QString> error, std::optional<QString> tellPeer)
{
    if (m_phase == CallPhase::ended)
        co_return; // every path ends at most once
    QPointer<CallSession> self(this);
    m_phase = CallPhase::ended;
    m_endReason = reason;
    m_error = error;
    m_ringTimer.stop();
    m_connectTimer.stop();
    m_ticker.stop();
    m_dropTimer.stop();
    m_qualityTimer.stop();
    if (tellPeer) {
        try {
            co_await m_send(message(*tellPeer));
        } catch (...) {
        }
        if (!self)
            co_return;
    }
    notify();
    if (onEnded)
        onEnded(this, reason);
    if (!self)
        co_return;
    cleanup();
    notify();
}

// Can run more than once: the first run nulls m_media, so end, shutdown and the destructor may
// each call it.
void CallSession::cleanup()
{
    m_peer = nullptr;
    if (m_media) {
        MediaEngine *media = std::exchange(m_media, nullptr);
        media->stop();
        media->disconnect();
        media->deleteLater(); // a media signal may be on the stack
    }
}

QCoro::Task<void> CallSession::shutdown()
{
    co_await hangUp();
    // hangUp returns at once if another end is still waiting for its send; the media is then
    // released here.
    cleanup();
}

// A connection outweighs the end reason: a call that dropped after 42 ticks is recorded as
// completed with 42, while "timeout" before connecting gives missed with 0.
CallRecord recordFor(const CallSession &session, const QString &endReason)
{
    if (session.wasConnected())
        return {QStringLiteral("completed"), session.seconds()};
    if (endReason == QLatin1String("declined") || endReason == QLatin1String("busy"))
        return {endReason, 0};
    if (endReason == QLatin1String("timeout") || endReason == QLatin1String("canceled")
        || endReason == QLatin1String("canceled_by_me"))
        return {QStringLiteral("missed"), 0};
    return {QStringLiteral("failed"), 0};
}

} // namespace mw
