// A client socket: frames in and out, the ordered inbox, and the synchronous events.
#include "realtime/service.h"

#include "realtime/service_util.h"

namespace mws::rt {

Socket::Socket(Service *s, std::unique_ptr<WsPeer> w, phx::Vsn v, Caller b)
    : svc(s), ws(std::move(w)), vsn(v), base(std::move(b))
{
    ws->setMaxMessageBytes(svc->limits.maxFrameBytes);
    address = ws->peer.toString();
    ws->onText = [this](const QByteArray &t) { onText(t); };
    ws->onBinary = [this](const QByteArray &b) { onBinary(b); };
    ws->onClosed = [this] { deleteLater(); };
    svc->sockets.insert(this);
    lastSeen = nowMs();
    seenAt = svc->bySeen.insert(svc->bySeen.end(), this);
}

Socket::~Socket()
{
    svc->sockets.remove(this);
    svc->bySeen.erase(seenAt);
    const auto all = channels;
    channels.clear();
    for (const auto &c : all)
        if (c->joined)
            svc->detach(c.get());
    if (ws) {
        ws->onText = nullptr;
        ws->onBinary = nullptr;
        ws->onClosed = nullptr;
    }
}

void Socket::seen()
{
    lastSeen = nowMs();
    svc->bySeen.splice(svc->bySeen.end(), svc->bySeen, seenAt);
}

void Socket::sendText(const QByteArray &utf8) { send(WsFrame::make(true, utf8)); }

void Socket::send(const WsFrame &f)
{
    if (!ws || !ws->isOpen())
        return;
    if (ws->bytesToWrite() > svc->limits.maxOutboundBytes) {
        // A reader this far behind would grow without bound; it reconnects and rejoins.
        ws->abort();
        return;
    }
    ws->send(f);
}

void Socket::push(const Channel *c, const std::optional<QString> &ref, const QString &event, const QJsonObject &payload)
{
    // Carries the channel's own join ref, so a client that has joined the topic again can tell
    // messages of the earlier join apart.
    sendText(phx::encodeText(vsn, c->joinRef, ref, c->topic, event, payload));
}

void Socket::reply(const std::optional<QString> &joinRef, const std::optional<QString> &ref, const QString &topic,
                   const QString &status, const QJsonObject &response)
{
    sendText(phx::encodeText(vsn, joinRef, ref, topic, QStringLiteral("phx_reply"),
                             QJsonObject{{"status", status}, {"response", response}}));
}

void Socket::systemMessage(const Channel *c, const QString &extension, const QString &status, const QString &message)
{
    push(c, std::nullopt, QStringLiteral("system"),
         QJsonObject{{"extension", extension}, {"status", status}, {"message", message}, {"channel", c->name}});
}

void Socket::closeChannel(const QString &topic, bool sendClose)
{
    // Taking the channel out of the map first makes a second close of the same topic do nothing.
    // The local shared pointer keeps it alive for detach() and for the closing push below.
    const auto c = channels.take(topic);
    if (!c)
        return;
    if (c->joined)
        svc->detach(c.get());
    c->joined = false;
    if (sendClose)
        push(c.get(), c->joinRef, QStringLiteral("phx_close"), {});
}

// A flood is cut off as hosted does it: the channel ends with a system message.
bool Socket::spend()
{
    const qint64 now = nowMs();
    const double cap = svc->limits.maxEventsPerSecond;
    if (eventBudget < 0)
        eventBudget = cap;
    // Refills by elapsed time and never above one second's worth. With a cap of 1000 that is one
    // token per millisecond: a socket that used up its budget and stays quiet for 250 ms may send
    // 250 events. On the first call budgetAt is 0, so the elapsed time is huge and qMin brings the
    // result back to the cap.
    eventBudget = qMin(cap, eventBudget + (now - budgetAt) * cap / 1000.0);
    budgetAt = now;
    if (eventBudget < 1)
        return false;
    eventBudget -= 1;
    return true;
}

void Socket::onText(const QByteArray &utf8)
{
    seen();
    onFrame(phx::decodeText(utf8, vsn));
}

void Socket::onBinary(const QByteArray &bytes)
{
    seen();
    if (vsn == phx::Vsn::V1) {
        phx::Decoded d;
        d.error = QStringLiteral("binary frames need vsn 2.0.0");
        badFrame(d);
        return;
    }
    onFrame(phx::decodeBinary(bytes));
}

void Socket::badFrame(const phx::Decoded &d)
{
    // Answer on the topic when it could be read, else on the socket's own topic.
    reply(d.joinRef, d.ref, d.topic.value_or(QStringLiteral("phoenix")), QStringLiteral("error"),
          QJsonObject{{"reason", QStringLiteral("malformed message: ") + d.error}});
}

void Socket::onFrame(phx::Decoded d)
{
    if (!d.message) {
        badFrame(d);
        return;
    }
    phx::Message &m = *d.message;
    // These messages bypass the inbox, so a heartbeat gets its reply even while a join is waiting
    // for the database.
    if (m.topic == QLatin1String("phoenix")) {
        // Heartbeats are answered at once, whatever else is queued.
        if (m.event == QLatin1String("heartbeat"))
            reply(std::nullopt, m.ref, m.topic, QStringLiteral("ok"), {});
        else
            reply(std::nullopt, m.ref, m.topic, QStringLiteral("error"), {{"reason", "unmatched topic"}});
        return;
    }
    // The inbox only builds up while a join or token change is pending, as pump() otherwise
    // empties it. The message over the limit is refused with a reply; those already queued keep
    // their place.
    if (inbox_.size() > 1000) {
        // A client that floods faster than its joins complete.
        reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"), {{"reason", "too many pending messages"}});
        return;
    }
    inbox_.push_back(std::move(m));
    pump();
}

// Messages of one socket are handled in order, as a channel process would; a join or a
// token change that has to wait for the database holds the ones behind it.
void Socket::pump()
{
    // handleAsync() can finish without ever suspending and then calls pump() from inside the loop
    // below. That inner call returns here, and the outer loop carries on with the next message, so
    // order holds and the stack does not grow with the backlog.
    if (pumping_)
        return;
    pumping_ = true;
    while (!busy_ && !inbox_.empty()) {
        phx::Message m = std::move(inbox_.front());
        inbox_.pop_front();
        if (m.event == QLatin1String("phx_join") || m.event == QLatin1String("access_token")) {
            // Must be set before the call: a task that completes at once clears the flag itself,
            // and setting it afterwards would leave the inbox blocked for good.
            busy_ = true;
            // The returned task is dropped, but the coroutine runs on. It owns the message by
            // value, so it does not depend on this loop's local.
            handleAsync(std::move(m));
        } else {
            handleSync(m);
        }
    }
    pumping_ = false;
}

QCoro::Task<void> Socket::handleAsync(phx::Message m)
{
    // The socket may be deleted while the coroutine is suspended. After the await, members may be
    // touched only once this pointer has been checked.
    QPointer<Socket> self(this);
    try {
        if (m.event == QLatin1String("phx_join"))
            co_await join(std::move(m));
        else
            co_await refreshToken(std::move(m));
    } catch (const std::exception &e) {
        qWarning() << "realtime: unexpected failure:" << e.what();
    }
    if (!self)
        co_return;
    busy_ = false;
    pump();
}

void Socket::handleSync(const phx::Message &m)
{
    const auto c = channels.value(m.topic);
    if (m.event == QLatin1String("phx_leave")) {
        reply(m.joinRef, m.ref, m.topic, QStringLiteral("ok"), {});
        if (c)
            closeChannel(m.topic, true);
        return;
    }
    if (!c || !c->joined) {
        reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"), {{"reason", "unmatched topic"}});
        return;
    }
    if ((m.event == QLatin1String("broadcast") || m.event == QLatin1String("presence")) && !spend()) {
        systemMessage(c.get(), QStringLiteral("system"), QStringLiteral("error"),
                      QStringLiteral("Too many messages per second"));
        closeChannel(m.topic, true);
        return;
    }
    if (m.event == QLatin1String("broadcast")) {
        if (c->priv && !c->writeBroadcast)
            return; // dropped without a word, as hosted
        qint64 size = m.binaryBroadcast ? m.binaryPayload.size() : 0;
        QJsonObject p;
        if (!m.binaryBroadcast) {
            if (!m.payload.isObject()) {
                reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"),
                      {{"reason", "broadcast payload must be a map"}});
                return;
            }
            p = m.payload.toObject();
            if (!p.value(QLatin1String("event")).isString()) {
                reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"), {{"reason", "broadcast needs an event"}});
                return;
            }
            p[QStringLiteral("type")] = QStringLiteral("broadcast");
            size = compact(p).size();
        }
        if (size > svc->limits.maxPayloadBytes) {
            if (c->ack && m.ref)
                reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"), {{"reason", "Payload too large"}});
            return;
        }
        if (m.binaryBroadcast)
            svc->broadcastBinary(c.get(), c->key, m);
        else
            svc->broadcastText(c.get(), c->key, c->topic, p);
        if (c->ack && m.ref)
            reply(m.joinRef, m.ref, m.topic, QStringLiteral("ok"), {});
        return;
    }
    if (m.event == QLatin1String("presence")) {
        const QJsonObject p = m.payload.toObject();
        const QString ev = p.value(QLatin1String("event")).toString();
        if (ev == QLatin1String("track")) {
            const QJsonValue inner = p.value(QLatin1String("payload"));
            if (!inner.isObject()) {
                reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"),
                      {{"reason", "Presence track payload must be a map"}});
                return;
            }
            if (c->priv && !c->writePresence) {
                reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"),
                      {{"reason",
                        "Unauthorized: You do not have permissions to write to this Channel topic: " + c->name}});
                return;
            }
            if (compact(inner.toObject()).size() > svc->limits.maxPresenceBytes) {
                reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"), {{"reason", "Track message size exceeded"}});
                return;
            }
            svc->track(c.get(), inner.toObject());
            reply(m.joinRef, m.ref, m.topic, QStringLiteral("ok"), {});
        } else if (ev == QLatin1String("untrack")) {
            svc->untrack(c.get());
            reply(m.joinRef, m.ref, m.topic, QStringLiteral("ok"), {});
        } else {
            reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"), {{"reason", "unknown presence event"}});
        }
        return;
    }
    reply(m.joinRef, m.ref, m.topic, QStringLiteral("error"), {{"reason", "unknown event: " + m.event}});
}

} // namespace mws::rt
