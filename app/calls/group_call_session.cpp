#include "calls/group_call_session.h"
#include "calls/call_texts.h"
#include "calls/media_devices.h"

#include "backend/backend.h"
#include "backend/realtime/realtime_channel.h"
#include "backend/realtime/realtime_client.h"

#include <QDateTime>
#include <QJsonValue>

#include <qcoro/qcorotimer.h>

#include <stdexcept>

namespace mw {

namespace {
constexpr int kMaxPeers = 5; // six people in a call
constexpr int kMaxInbox = 500;

// Waits until the channel reports subscribed; throws with the channel's own sentence otherwise.
QCoro::Task<void> subscribed(rt::RealtimeChannel *channel, std::chrono::milliseconds timeout)
{
    rt::PushCompletion done;
    auto *timer = new QTimer(channel);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, channel, [done] { done.complete({QStringLiteral("timed out"), {}}); });
    timer->start(timeout);
    channel->subscribe([done](rt::ChannelStatus s, const QString &error) {
        if (s == rt::ChannelStatus::Subscribed)
            done.complete({QStringLiteral("ok"), {}});
        else
            done.complete({QStringLiteral("error"), QJsonObject{{"reason", error}}});
    });
    // The channel owns the timer and may be destroyed during the wait, taking the timer with it.
    QPointer<QTimer> guard(timer);
    const rt::PushResult r = co_await done;
    if (guard)
        guard->deleteLater();
    if (r.status == QLatin1String("timed out"))
        throw std::runtime_error("O canal da chamada não respondeu. Verifique a internet e se o script 11 foi "
                                 "executado no Supabase.");
    // A reason "x" gives "Não consegui ligar o canal da chamada (x)."; without one the brackets
    // are left out.
    if (r.status != QLatin1String("ok")) {
        const QString reason = r.response.value("reason").toString();
        throw std::runtime_error((QStringLiteral("Não consegui ligar o canal da chamada")
                                  + (reason.isEmpty() ? QString() : QStringLiteral(" (") + reason + u')') + u'.')
                                     .toStdString());
    }
}
} // namespace

GroupCallSession::GroupCallSession(BackendClient &client, GroupCallConfig config, NameFn nameOf, QObject *parent)
    : QObject(parent), m_client(client), m_cfg(std::move(config)), m_nameOf(std::move(nameOf))
{
    m_ticker.setInterval(m_cfg.timings.tick);
    m_heartbeat.setInterval(m_cfg.timings.heartbeat);
    connect(&m_ticker, &QTimer::timeout, this, [this] {
        ++m_seconds;
        notify();
    });
    connect(&m_heartbeat, &QTimer::timeout, this, [this] { sendHeartbeat(&m_client, m_cfg.callId); });
    m_quality.setInterval(m_cfg.timings.quality);
    connect(&m_quality, &QTimer::timeout, this, [this] {
        if (!m_measuring)
            measureLinks();
    });
}

QCoro::Task<void> GroupCallSession::measureLinks()
{
    QPointer<GroupCallSession> self(this);
    m_measuring = true;
    QStringList ids;
    for (const auto &p : m_peers)
        if (p->connected && p->peer)
            ids.append(p->userId);
    bool changed = false;
    for (const QString &id : std::as_const(ids)) {
        GroupCallPeer *p = find(id);
        if (!p || !p->peer)
            continue;
        QPointer<PeerLink> link = p->peer;
        const LinkCounters now = co_await link->counters();
        if (!self || m_left)
            co_return;
        GroupCallPeer *q = find(id);
        if (!q || q->peer != link.data())
            continue;
        const LinkQuality judged = judgeLink(q->lastCounters, now);
        q->lastCounters = now;
        if (judged.level != 0) {
            changed = changed || judged.level != q->quality.level;
            q->quality = judged;
        }
    }
    m_measuring = false;
    if (changed)
        notify();
}

GroupCallSession::~GroupCallSession()
{
    // The flags go up before anything is torn down, so callbacks and resumed coroutines that test
    // them stop. No "bye" is sent from here; that belongs to leave().
    m_disposed = true;
    m_left = true;
    m_peers.clear();
    if (m_media) {
        m_media->stop();
        delete m_media;
    }
    if (m_channel)
        m_client.realtime()->removeChannel(m_channel);
}

// Works on its arguments alone, so a beat still in flight does not touch the session. A failed
// beat is ignored and the next tick sends another.
QCoro::Task<void> GroupCallSession::sendHeartbeat(BackendClient *client, QString callId)
{
    try {
        co_await client->callHeartbeat(callId);
    } catch (...) {
    }
}

void GroupCallSession::notify()
{
    if (!m_disposed)
        Q_EMIT changed();
}

// Only silences the changed signal. The call itself goes on until leave() or destruction.
void GroupCallSession::dispose()
{
    m_disposed = true;
    disconnect(this, &GroupCallSession::changed, nullptr, nullptr);
}

QList<const GroupCallPeer *> GroupCallSession::peers() const
{
    // The pointers stay owned by m_peers and are valid only until that participant is removed, so
    // callers should not keep them across a wait.
    QList<const GroupCallPeer *> out;
    for (const auto &p : m_peers)
        out.append(p.get());
    return out;
}

const GroupCallPeer *GroupCallSession::peer(const QString &userId) const
{
    for (const auto &p : m_peers)
        if (p->userId == userId)
            return p.get();
    return nullptr;
}

GroupCallPeer *GroupCallSession::find(const QString &userId) { return const_cast<GroupCallPeer *>(peer(userId)); }

QJsonObject GroupCallSession::stateMessage(const QString &kind) const
{
    // A voice call reports the camera as off whatever m_camOn says.
    return QJsonObject{{"t", kind},
                       {"from", m_cfg.myUserId},
                       {"name", m_cfg.myName},
                       {"mic", m_micOn},
                       {"cam", m_cfg.video && m_camOn}};
}

QJsonObject GroupCallSession::description(const QString &kind, const QString &to, const QString &sdp) const
{
    return QJsonObject{{"t", kind}, {"from", m_cfg.myUserId}, {"to", to}, {"sdp", sdp}, {"type", kind}};
}

QJsonObject GroupCallSession::byeMessage() const { return QJsonObject{{"t", "bye"}, {"from", m_cfg.myUserId}}; }

QCoro::Task<void> GroupCallSession::start()
{
    QPointer<GroupCallSession> self(this);
    std::optional<QString> failure;
    try {
        auto *media = new MediaEngine(setupFor(m_cfg.devices, m_cfg.video, m_cfg.noiseCancel), this);
        try {
            media->start();
        } catch (...) {
            delete media;
            throw;
        }
        if (m_left) {
            delete media;
            co_return;
        }
        m_media = media;
        notify();
        co_await openChannel();
        if (!self || m_left)
            co_return;
        m_started = true;
        m_ticker.start();
        m_heartbeat.start();
        m_quality.start();
        co_await send(stateMessage(QStringLiteral("hello")));
        if (!self || m_left)
            co_return;
        secondHello();
        notify();
    } catch (...) {
        failure = groupFailureText(failureText(std::current_exception()));
    }
    if (failure && self) {
        m_error = failure;
        co_await leave();
    }
}

QCoro::Task<void> GroupCallSession::secondHello()
{
    QPointer<GroupCallSession> self(this);
    co_await QCoro::sleepFor(m_cfg.timings.secondHello);
    if (self && !m_left)
        co_await send(stateMessage(QStringLiteral("hello")));
}

QCoro::Task<void> GroupCallSession::openChannel()
{
    rt::ChannelConfig cfg;
    cfg.isPrivate = true;
    cfg.presenceKey = m_cfg.myUserId;
    rt::RealtimeChannel *ch = m_client.realtime()->channel(QStringLiteral("call:") + m_cfg.conversationId, cfg);
    // Stored before the wait, so leave() and the destructor can remove a channel that never got
    // subscribed.
    m_channel = ch;
    QPointer<GroupCallSession> self(this);
    ch->onBroadcast(QStringLiteral("gcall"), [self](const QJsonObject &message) {
        const QJsonValue payload = message.value("payload");
        if (self && !self->m_left && payload.isObject())
            self->enqueue(payload.toObject());
    });
    co_await subscribed(ch, m_cfg.timings.subscribe);
    if (!self)
        co_return;
    // A channel that fails later keeps the call: existing connections carry on.
    connect(ch, &rt::RealtimeChannel::statusChanged, this, [this](rt::ChannelStatus s, const QString &) {
        // Connected only after the subscription succeeded; an earlier failure is reported by the
        // exception from subscribed(). A plain close is not shown as an error.
        if (m_left || s == rt::ChannelStatus::Subscribed || s == rt::ChannelStatus::Closed)
            return;
        m_error = QStringLiteral("A conexão com o servidor da chamada caiu.");
        notify();
    });
}

QCoro::Task<bool> GroupCallSession::send(QJsonObject message)
{
    if (!m_channel)
        co_return false;
    QPointer<rt::RealtimeChannel> ch = m_channel;
    // Exceptions and any status but "ok" both become false, so callers need no handler around a
    // send.
    try {
        const QString status = co_await ch->send(QStringLiteral("gcall"), message);
        co_return status == QLatin1String("ok");
    } catch (...) {
        co_return false;
    }
}

// Takes the message by value, so the coroutine keeps its own copy after the caller has moved on.
QCoro::Task<void> GroupCallSession::sendWithoutWaiting(QJsonObject message) { co_await send(std::move(message)); }

// Messages are judged one after another in arrival order: a sender check may have to ask
// the backend first, and an offer must not overtake the hello before it.
void GroupCallSession::enqueue(QJsonObject message)
{
    // When the queue is full the newest message is dropped, not the oldest.
    if (m_inbox.size() >= kMaxInbox)
        return; // a flood: what is already queued is judged first
    m_inbox.append(std::move(message));
    // One loop at a time keeps the order. If it is suspended in a handler, it finds the new
    // message when it resumes.
    if (!m_draining)
        drainInbox();
}

QCoro::Task<void> GroupCallSession::drainInbox()
{
    QPointer<GroupCallSession> self(this);
    m_draining = true;
    while (self && !m_left && !m_inbox.isEmpty()) {
        const QJsonObject message = m_inbox.takeFirst();
        co_await onSignal(message);
    }
    if (self)
        m_draining = false;
}

QCoro::Task<bool> GroupCallSession::admitted(QString from)
{
    if (!m_cfg.members.isEmpty() && !m_cfg.members.contains(from))
        co_return false;
    if (m_live.contains(from))
        co_return true;
    // Unknown sender: ask who is in the call now, but not more often than the gap allows, so
    // invented ids cannot make us hammer the backend; messages wait in order meanwhile.
    QPointer<GroupCallSession> self(this);
    const qint64 wait = m_lastRefreshMs + m_cfg.timings.refreshGap.count() - QDateTime::currentMSecsSinceEpoch();
    if (wait > 0) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(wait));
        if (!self || m_left)
            co_return false;
        if (m_live.contains(from))
            co_return true;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    m_lastRefreshMs = now;
    try {
        const QList<ActiveCall> calls = co_await m_client.activeCalls();
        if (!self)
            co_return false;
        QSet<QString> live;
        for (const ActiveCall &c : calls)
            if (c.conversationId == m_cfg.conversationId)
                for (const CallPerson &person : c.participants)
                    live.insert(person.userId);
        m_live = live;
    } catch (...) {
        co_return false;
    }
    co_return self &&m_live.contains(from);
}

QCoro::Task<void> GroupCallSession::onSignal(QJsonObject message)
{
    const QJsonValue fromValue = message.value("from");
    if (!fromValue.isString() || fromValue.toString() == m_cfg.myUserId)
        co_return;
    const QString from = fromValue.toString();
    const QString kind = message.value("t").toString();
    // Stops a blocked person before an entry or a connection is made for them. A "bye" may pass
    // because it can only remove.
    if (m_cfg.blocked.contains(from) && kind != QLatin1String("bye"))
        co_return;
    const QJsonValue to = message.value("to");
    // A message without a recipient is meant for everyone; one addressed to somebody else is
    // dropped.
    if (to.isString() && to.toString() != m_cfg.myUserId)
        co_return;
    if (kind == QLatin1String("bye")) {
        // Only a known participant can be removed, and a "bye" never needs the backend.
        if (m_live.contains(from))
            removePeer(from);
        co_return;
    }
    QPointer<GroupCallSession> self(this);
    const bool ok = co_await admitted(from);
    if (!self || m_left || !ok)
        co_return;
    if (kind == QLatin1String("hello"))
        co_await onHello(message, true);
    else if (kind == QLatin1String("ack"))
        co_await onHello(message, false);
    else if (kind == QLatin1String("offer"))
        co_await onOffer(message);
    else if (kind == QLatin1String("answer"))
        co_await onAnswer(message);
    else if (kind == QLatin1String("ice"))
        onIce(message);
    else if (kind == QLatin1String("state")) {
        if (GroupCallPeer *p = peerFor(from, message.value("name").toString()))
            applyState(p, message);
    }
}

// Finds the participant or creates an entry without a connection; createPeer() adds that later. An
// empty name never overwrites a known one.
GroupCallPeer *GroupCallSession::peerFor(const QString &userId, const QString &name)
{
    if (GroupCallPeer *p = find(userId)) {
        if (!name.isEmpty())
            p->name = name;
        return p;
    }
    // The local person is not in m_peers. When the list is full callers get null and drop the
    // message.
    if (int(m_peers.size()) >= kMaxPeers)
        return nullptr;
    auto p = std::make_unique<GroupCallPeer>();
    p->userId = userId;
    p->name = name.isEmpty() && m_nameOf ? m_nameOf(userId) : name;
    p->dropTimer = std::make_unique<QTimer>();
    p->connectTimer = std::make_unique<QTimer>();
    p->dropTimer->setSingleShot(true);
    p->connectTimer->setSingleShot(true);
    // Stays valid when the vector grows, since only the unique_ptr moves and not the object it
    // owns.
    GroupCallPeer *raw = p.get();
    m_peers.push_back(std::move(p));
    notify();
    return raw;
}

void GroupCallSession::applyState(GroupCallPeer *p, const QJsonObject &message)
{
    // A missing or mistyped field leaves the last known state as it is.
    if (message.value("mic").isBool())
        p->mic = message.value("mic").toBool();
    if (message.value("cam").isBool())
        p->cam = message.value("cam").toBool();
    notify();
}

// Handles both greetings, but only a "hello" is answered; answering an "ack" too would never end.
// With ids "a1" and "b2", "a1" makes the offer: if "b2" joins later its hello triggers it, and if
// "a1" joins later the ack from "b2" does.
QCoro::Task<void> GroupCallSession::onHello(QJsonObject message, bool reply)
{
    const QString from = message.value("from").toString();
    GroupCallPeer *p = peerFor(from, message.value("name").toString());
    if (!p)
        co_return;
    applyState(p, message);
    if (reply) {
        QJsonObject ack = stateMessage(QStringLiteral("ack"));
        ack.insert("to", from);
        sendWithoutWaiting(ack);
    }
    // Between two participants the one whose id sorts first offers; the other waits.
    if (m_cfg.myUserId < from && !p->peer)
        co_await initiate(from);
}

void GroupCallSession::createPeer(GroupCallPeer *p)
{
    if (!m_media)
        throw std::runtime_error("Microfone indisponível.");
    IceSettings ice;
    ice.servers = m_cfg.iceServers;
    ice.relayOnly = m_cfg.hideIp;
    ice.localAddresses = m_cfg.localAddresses;
    PeerLink *link = m_media->addPeer(ice, true);
    p->peer = link;
    p->remoteSet = false;
    const QString userId = p->userId;
    // Each listener acts only while the participant still holds this same connection.
    auto holds = [this, userId, link]() -> GroupCallPeer * {
        GroupCallPeer *q = find(userId);
        return q && q->peer == link ? q : nullptr;
    };
    connect(
        link, &PeerLink::localCandidate, this, [this, holds, userId](int mline, const QString &mid, const QString &c) {
            if (c.isEmpty() || m_left || !holds())
                return;
            QJsonObject cand{
                {"candidate", c}, {"sdpMid", mid.isEmpty() ? QJsonValue() : QJsonValue(mid)}, {"sdpMLineIndex", mline}};
            sendWithoutWaiting(
                QJsonObject{{"t", "ice"}, {"from", m_cfg.myUserId}, {"to", userId}, {"candidate", cand}});
        });
    connect(link, &PeerLink::remoteTrack, this, [this, holds] {
        if (holds())
            notify();
    });
    auto onState = [this, holds, userId, link](const QString &state) {
        GroupCallPeer *q = holds();
        if (!q || m_left)
            return;
        if (state == QLatin1String("connected") || state == QLatin1String("completed")) {
            connectedStep(userId, link);
        } else if (state == QLatin1String("disconnected")) {
            q->connected = false;
            q->dropTimer->start();
            notify();
        } else if (state == QLatin1String("failed")) {
            failPeer(userId, link);
        }
    };
    connect(link, &PeerLink::connectionStateChanged, this, onState);
    connect(link, &PeerLink::iceStateChanged, this, [onState](const QString &state) {
        if (state == QLatin1String("connected") || state == QLatin1String("completed"))
            onState(state);
    });
    p->dropTimer->disconnect();
    p->connectTimer->disconnect();
    p->dropTimer->setInterval(m_cfg.timings.drop);
    p->connectTimer->setInterval(m_cfg.timings.connect);
    connect(p->dropTimer.get(), &QTimer::timeout, this, [this, userId, link] { failPeer(userId, link); });
    connect(p->connectTimer.get(), &QTimer::timeout, this, [this, holds, userId, link] {
        GroupCallPeer *q = holds();
        if (q && !q->connected)
            failPeer(userId, link);
    });
    p->connectTimer->start();
}

// Both state signals can lead here for the same connection, so repeating it must do no harm.
// everConnected survives reconnects, so onPeer announces an arrival once per entry, while the
// failure count starts again from 0.
void GroupCallSession::connectedStep(const QString &userId, PeerLink *link)
{
    GroupCallPeer *p = find(userId);
    if (!p || p->peer != link)
        return;
    p->dropTimer->stop();
    p->connectTimer->stop();
    const bool first = !p->everConnected;
    p->connected = p->everConnected = true;
    p->failures = 0;
    if (first && onPeer)
        onPeer(p->name, true);
    notify();
}

QCoro::Task<void> GroupCallSession::initiate(QString userId)
{
    QPointer<GroupCallSession> self(this);
    PeerLink *link = nullptr;
    bool failed = false;
    try {
        GroupCallPeer *p = find(userId);
        if (!p)
            co_return;
        createPeer(p);
        // Stays null if createPeer() threw before this line; failPeer() accepts that.
        link = p->peer;
        const QString sdp = co_await link->createOffer();
        if (!self || m_left)
            co_return;
        // The entry may have been removed or given another connection during the wait, so p is not
        // used again.
        GroupCallPeer *q = find(userId);
        if (!q || q->peer != link)
            co_return;
        // The result is not looked at: an offer that never arrives gets no answer, and the connect
        // timer then fails the connection.
        co_await send(description(QStringLiteral("offer"), userId, sdp));
    } catch (...) {
        failed = true;
    }
    if (failed && self)
        failPeer(userId, link);
}

QCoro::Task<void> GroupCallSession::onOffer(QJsonObject message)
{
    const QString from = message.value("from").toString();
    GroupCallPeer *p = peerFor(from, message.value("name").toString());
    if (!p)
        co_return;
    // With ids "a1" and "b2", "a1" ignores an offer from "b2" while it holds a connection, whereas
    // "b2" gives up its own and answers. Both sides thus settle on the same offer.
    if (m_cfg.myUserId < from && p->peer)
        co_return; // glare: our own offer stands
    QPointer<GroupCallSession> self(this);
    PeerLink *link = nullptr;
    bool failed = false;
    try {
        // The old connection has to go back to the media engine before createPeer() overwrites the
        // pointer to it.
        closePeerConnection(p);
        createPeer(p);
        link = p->peer;
        const QString answer = co_await link->acceptOffer(message.value("sdp").toString());
        if (!self || m_left)
            co_return;
        GroupCallPeer *q = find(from);
        if (!q || q->peer != link)
            co_return;
        // From here on onIce() hands candidates over directly. There is no wait before the flush,
        // so the queued ones still go first.
        q->remoteSet = true;
        flushIce(q);
        co_await send(description(QStringLiteral("answer"), from, answer));
    } catch (...) {
        failed = true;
    }
    if (failed && self)
        failPeer(from, link);
}

QCoro::Task<void> GroupCallSession::onAnswer(QJsonObject message)
{
    const QString from = message.value("from").toString();
    // Uses find() and not peerFor(), because an answer without a connection to apply it to must
    // not create a participant.
    GroupCallPeer *p = find(from);
    if (!p || !p->peer)
        co_return;
    QPointer<GroupCallSession> self(this);
    PeerLink *link = p->peer;
    bool failed = false;
    try {
        co_await link->applyAnswer(message.value("sdp").toString());
        if (!self || m_left)
            co_return;
        GroupCallPeer *q = find(from);
        if (!q || q->peer != link)
            co_return;
        q->remoteSet = true;
        flushIce(q);
    } catch (...) {
        failed = true;
    }
    if (failed && self)
        failPeer(from, link);
}

void GroupCallSession::onIce(const QJsonObject &message)
{
    const QJsonValue c = message.value("candidate");
    if (!c.isObject())
        return;
    GroupCallPeer *p = peerFor(message.value("from").toString(), {});
    if (!p)
        return;
    const QJsonObject cand = c.toObject();
    GroupCallPeer::Candidate candidate{cand.value("candidate").toString(), int(cand.value("sdpMLineIndex").toDouble())};
    if (candidate.candidate.isEmpty())
        return;
    // Candidates are held back until the remote description is set, and flushIce() delivers them
    // then.
    if (!p->peer || !p->remoteSet)
        p->pendingIce.append(candidate);
    else
        p->peer->addCandidate(candidate.mline, candidate.candidate);
}

void GroupCallSession::flushIce(GroupCallPeer *p)
{
    if (!p->peer)
        return;
    // Emptied before the loop, so a candidate is handed over only once.
    const auto pending = std::exchange(p->pendingIce, {});
    for (const auto &c : pending)
        p->peer->addCandidate(c.mline, c.candidate);
}

void GroupCallSession::failPeer(const QString &userId, PeerLink *link)
{
    GroupCallPeer *p = find(userId);
    // A report about a link that has since been replaced is ignored. A null link, or an entry
    // without a connection, still counts as a failure.
    if (m_left || !p || (link && p->peer && p->peer != link))
        return;
    closePeerConnection(p);
    // The first and second failure in a row lead to a new greeting, the third removes the
    // participant. A successful connection resets the count.
    if (++p->failures > 2) {
        removePeer(userId);
        return;
    }
    notify();
    retryHello(userId);
}

QCoro::Task<void> GroupCallSession::retryHello(QString userId)
{
    QPointer<GroupCallSession> self(this);
    co_await QCoro::sleepFor(m_cfg.timings.retry);
    if (!self || m_left)
        co_return;
    // If a new connection came up during the pause, no greeting is needed. Otherwise the hello
    // brings an ack, and the id order again decides who offers.
    GroupCallPeer *p = find(userId);
    if (p && !p->peer)
        co_await send(stateMessage(QStringLiteral("hello")));
}

void GroupCallSession::closePeerConnection(GroupCallPeer *p)
{
    p->dropTimer->stop();
    p->connectTimer->stop();
    PeerLink *link = std::exchange(p->peer, nullptr);
    p->connected = false;
    p->remoteSet = false;
    p->pendingIce.clear();
    p->quality = {};
    p->lastCounters = {};
    if (link && m_media)
        m_media->removePeer(link);
}

void GroupCallSession::removePeer(const QString &userId)
{
    for (auto it = m_peers.begin(); it != m_peers.end(); ++it) {
        if ((*it)->userId != userId)
            continue;
        // Taken out of the list before closing, so find() no longer returns it, yet the object
        // lives on for the onPeer call. The erase invalidates the iterator, hence the return.
        std::unique_ptr<GroupCallPeer> p = std::move(*it);
        m_peers.erase(it);
        closePeerConnection(p.get());
        // A departure is announced only for somebody who had been connected.
        if (p->everConnected && onPeer)
            onPeer(p->name, false);
        notify();
        return;
    }
}

void GroupCallSession::toggleMic()
{
    m_micOn = !m_micOn;
    if (m_media)
        m_media->setMicEnabled(m_micOn);
    sendWithoutWaiting(stateMessage(QStringLiteral("state")));
    notify();
}

void GroupCallSession::toggleCam()
{
    if (!m_cfg.video)
        return;
    m_camOn = !m_camOn;
    if (m_media)
        m_media->setCamEnabled(m_camOn);
    sendWithoutWaiting(stateMessage(QStringLiteral("state")));
    notify();
}

void GroupCallSession::switchDevice(DeviceKind kind, const QString &id, const QString &element)
{
    if (m_media && !m_left)
        mw::switchDevice(*m_media, m_cfg.devices, kind, id, element);
    else
        recordChoice(m_cfg.devices, kind, id, element);
    notify();
}

QCoro::Task<void> GroupCallSession::leave()
{
    if (m_left)
        co_return;
    QPointer<GroupCallSession> self(this);
    m_left = true;
    m_ticker.stop();
    m_heartbeat.stop();
    m_quality.stop();
    co_await send(byeMessage());
    if (!self)
        co_return;
    while (!m_peers.empty()) {
        std::unique_ptr<GroupCallPeer> p = std::move(m_peers.back());
        m_peers.pop_back();
        closePeerConnection(p.get());
    }
    if (m_media) {
        MediaEngine *media = std::exchange(m_media, nullptr);
        media->stop();
        media->disconnect();
        media->deleteLater();
    }
    if (m_channel) {
        QPointer<rt::RealtimeChannel> ch = std::exchange(m_channel, nullptr);
        try {
            co_await m_client.realtime()->removeChannel(ch);
        } catch (...) {
        }
        if (!self)
            co_return;
    }
    try {
        co_await m_client.callLeaveGroup(m_cfg.callId);
    } catch (...) {
    }
    if (self)
        notify();
}

} // namespace mw
