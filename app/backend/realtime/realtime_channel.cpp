#include "backend/realtime/realtime_channel.h"

#include "backend/realtime/realtime_client.h"
#include "backend/realtime/realtime_frames.h"

#include <QJsonArray>
#include <QPointer>

namespace mw::rt {

namespace {

const QString kJoin = QStringLiteral("phx_join");
const QString kLeave = QStringLiteral("phx_leave");
const QString kReply = QStringLiteral("phx_reply");
const QString kClose = QStringLiteral("phx_close");
const QString kError = QStringLiteral("phx_error");

// null, absent and "" are the same for the binding comparison
QString optText(const QJsonValue &v) { return v.isString() ? v.toString() : QString(); }

// Flattens the top-level strings, numbers and booleans of an error reply into one line, in the
// object's key order; keys, nulls and nested values are left out. {"code": 401, "reason":
// "expired"} gives "401, expired", and an empty object gives "".
QString reasonText(const QJsonObject &response)
{
    QStringList parts;
    for (auto it = response.begin(); it != response.end(); ++it) {
        const QJsonValue v = it.value();
        if (v.isString())
            parts << v.toString();
        else if (v.isDouble())
            parts << QString::number(v.toDouble());
        else if (v.isBool())
            parts << (v.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
    }
    return parts.join(QStringLiteral(", "));
}

} // namespace

RealtimeChannel::RealtimeChannel(RealtimeClient *client, const QString &name, const ChannelConfig &config)
    : QObject(client), m_client(client), m_name(name), m_topic(QStringLiteral("realtime:") + name), m_config(config)
{
    m_joinTimer.setSingleShot(true);
    connect(&m_joinTimer, &QTimer::timeout, this, &RealtimeChannel::joinTimedOut);
    m_rejoinTimer.setSingleShot(true);
    connect(&m_rejoinTimer, &QTimer::timeout, this, [this] {
        if (m_state == State::Errored && m_client->isConnected())
            rejoin();
    });
    m_presence.onSync = [this] {
        const auto cbs = m_presenceSync;
        for (const auto &cb : cbs)
            cb();
    };
    m_presence.onJoin = [this](const QString &key, const RealtimePresence::Metas &cur,
                               const RealtimePresence::Metas &joined) {
        const auto cbs = m_presenceJoin;
        for (const auto &cb : cbs)
            cb(key, RealtimePresence::forListener(cur), RealtimePresence::forListener(joined));
    };
    m_presence.onLeave = [this](const QString &key, const RealtimePresence::Metas &cur,
                                const RealtimePresence::Metas &left) {
        const auto cbs = m_presenceLeave;
        for (const auto &cb : cbs)
            cb(key, RealtimePresence::forListener(cur), RealtimePresence::forListener(left));
    };
}

RealtimeChannel::~RealtimeChannel() { failAllPending(QStringLiteral("error")); }

RealtimeChannel &RealtimeChannel::onBroadcast(const QString &event, BroadcastCallback cb)
{
    m_broadcasts.append({event, std::move(cb)});
    return *this;
}

RealtimeChannel &RealtimeChannel::onPresenceSync(PresenceSyncCallback cb)
{
    m_presenceSync.append(std::move(cb));
    return *this;
}

RealtimeChannel &RealtimeChannel::onPresenceJoin(PresenceChangeCallback cb)
{
    m_presenceJoin.append(std::move(cb));
    return *this;
}

RealtimeChannel &RealtimeChannel::onPresenceLeave(PresenceChangeCallback cb)
{
    m_presenceLeave.append(std::move(cb));
    return *this;
}

RealtimeChannel &RealtimeChannel::onPostgresChanges(const QString &event, const QString &schema, const QString &table,
                                                    const QString &filter, PostgresCallback cb)
{
    // Bindings keep their registration order, because joinReply() pairs them with the server's
    // list by index. The id stays empty until a successful join fills it in, and handlePostgres()
    // skips a binding without one; a binding added after the join therefore gets nothing until the
    // next join.
    m_pg.append({event, schema, table, filter, std::move(cb), std::nullopt});
    return *this;
}

RealtimeChannel &RealtimeChannel::onSystem(SystemCallback cb)
{
    m_system.append(std::move(cb));
    return *this;
}

// A registered presence listener turns presence on even when the config leaves it off. This is
// read while the join payload is built, so a listener added later counts only from the next join.
bool RealtimeChannel::presenceEnabled() const
{
    return m_config.presenceEnabled || !m_presenceSync.isEmpty() || !m_presenceJoin.isEmpty()
           || !m_presenceLeave.isEmpty();
}

bool RealtimeChannel::canPush() const { return m_state == State::Joined && m_client->isConnected(); }

void RealtimeChannel::subscribe(StatusCallback cb, std::chrono::milliseconds timeout)
{
    // m_joinedOnce is not reset anywhere, not even by a close, so a second call neither joins
    // again nor replaces the status callback.
    if (m_joinedOnce)
        return;
    m_joinedOnce = true;
    m_statusCb = std::move(cb);
    m_timeout = timeout.count() > 0 ? timeout : m_client->options().pushTimeout;
    rejoin();
}

// Built afresh for each join, so that a rejoin carries the current token, presence setting and
// bindings. Empty table and filter values are left out rather than sent as ""; optText() makes up
// for that when the server's answer is compared.
QJsonObject RealtimeChannel::joinPayload() const
{
    QJsonArray pg;
    for (const PgBinding &b : m_pg) {
        QJsonObject o{{"event", b.event}, {"schema", b.schema}};
        if (!b.table.isEmpty())
            o.insert("table", b.table);
        if (!b.filter.isEmpty())
            o.insert("filter", b.filter);
        pg.append(o);
    }
    const QJsonObject config{
        {"broadcast", QJsonObject{{"ack", m_config.broadcastAck}, {"self", m_config.broadcastSelf}}},
        {"presence", QJsonObject{{"key", m_config.presenceKey}, {"enabled", presenceEnabled()}}},
        {"postgres_changes", pg},
        {"private", m_config.isPrivate},
    };
    QJsonObject payload{{"config", config}};
    const QString token = m_client->accessToken();
    if (!token.isEmpty()) {
        payload.insert("access_token", token);
        payload.insert("version", QStringLiteral("murmelwick-realtime/1.0"));
    }
    return payload;
}

// Common entry for the first join and all later ones. The join timer starts before the socket is
// known to be open, so time spent connecting counts towards m_timeout. When the socket is down the
// state stays Joining, and socketOpened() sends the join later.
void RealtimeChannel::rejoin()
{
    if (m_state == State::Leaving)
        return;
    m_state = State::Joining;
    m_rejoinTimer.stop();
    m_joinTimer.start(m_timeout);
    if (m_client->isConnected())
        sendJoin();
    else
        m_client->ensureConnected();
}

void RealtimeChannel::sendJoin()
{
    // The join frame uses one number as both joinRef and ref. The reply is thus recognised by ref
    // == m_joinRef, and later frames of this channel carry the same number as their joinRef.
    m_joinRef = m_client->makeRef();
    m_client->send(Frame{m_joinRef, m_joinRef, m_topic, kJoin, joinPayload()});
}

void RealtimeChannel::scheduleRejoin()
{
    if (!m_client->isConnected())
        return; // the socket's reconnect brings us back
    const auto &iv = m_client->options().rejoinIntervals;
    const auto delay =
        iv.empty() ? std::chrono::milliseconds(1000) : iv[std::min<size_t>(size_t(m_rejoinTries), iv.size() - 1)];
    ++m_rejoinTries;
    m_rejoinTimer.start(delay);
}

void RealtimeChannel::report(ChannelStatus status, const QString &error)
{
    // The status callback may delete this channel; the guard keeps the signal from being emitted
    // on a destroyed object.
    QPointer<RealtimeChannel> guard(this);
    if (m_statusCb)
        m_statusCb(status, error);
    if (guard)
        emit statusChanged(status, error);
}

void RealtimeChannel::joinTimedOut()
{
    if (m_state != State::Joining)
        return;
    // The leave still needs the old m_joinRef, so it is sent before the ref is cleared. It tells
    // the service to drop a join that it may yet complete.
    if (m_client->isConnected())
        m_client->send(Frame{m_joinRef, m_client->makeRef(), m_topic, kLeave, {}});
    m_state = State::Errored;
    m_joinRef.clear(); // a late reply to the abandoned join must not count
    scheduleRejoin();
    // Comes last because the callback may delete the channel or unsubscribe; in the latter case
    // the rejoin timer has to be running already so that unsubscribe() can stop it.
    report(ChannelStatus::TimedOut);
}

void RealtimeChannel::joinReply(const QString &status, const QJsonObject &response)
{
    m_joinTimer.stop();
    if (status != QLatin1String("ok")) {
        m_state = State::Errored;
        scheduleRejoin();
        report(ChannelStatus::ChannelError, reasonText(response.value("response").toObject()));
        return;
    }
    const QJsonArray server = response.value("response").toObject().value("postgres_changes").toArray();
    bool match = true;
    for (int i = 0; i < m_pg.size(); ++i) {
        PgBinding &b = m_pg[i];
        const QJsonObject s = i < server.size() ? server.at(i).toObject() : QJsonObject{};
        if (s.isEmpty() || s.value("event").toString() != b.event || optText(s.value("schema")) != b.schema
            || optText(s.value("table")) != b.table || optText(s.value("filter")) != b.filter) {
            match = false;
            break;
        }
        b.id = s.value("id").toInteger();
    }
    if (!match) {
        QPointer<RealtimeChannel> guard(this);
        report(ChannelStatus::ChannelError,
               QStringLiteral("mismatch between server and client bindings for postgres changes"));
        if (guard && m_state == State::Joining)
            unsubscribe();
        return;
    }
    m_state = State::Joined;
    m_rejoinTries = 0;
    const auto buffered = std::exchange(m_buffer, {});
    QPointer<RealtimeChannel> guard(this);
    report(ChannelStatus::Subscribed);
    if (!guard)
        return;
    for (const auto &p : buffered) {
        if (!p->done.isDone() && canPush())
            sendPending(p);
        else if (!p->done.isDone())
            m_buffer.append(p);
    }
}

void RealtimeChannel::socketOpened()
{
    if (!m_joinedOnce)
        return;
    // Joining means rejoin() was waiting for the socket and its timer is already running, so only
    // the frame is sent. Errored starts a full rejoin with the back-off reset. A Closed channel
    // stays closed.
    if (m_state == State::Joining) {
        sendJoin();
    } else if (m_state == State::Errored) {
        m_rejoinTries = 0;
        rejoin();
    }
}

// No rejoin is scheduled, since socketOpened() does that after the reconnect. Pushes in flight are
// kept and end through their own timers. Clearing m_joinRef makes late close frames of the lost
// join fail the check in handle().
void RealtimeChannel::socketClosed(const QString &reason)
{
    if (m_state != State::Joined && m_state != State::Joining)
        return;
    m_joinTimer.stop();
    m_rejoinTimer.stop();
    m_state = State::Errored;
    m_joinRef.clear();
    report(ChannelStatus::ChannelError, reason);
}

void RealtimeChannel::pushAccessToken(const QString &token)
{
    // Channels that are not joined need no push, because their next join payload carries the new
    // token. An empty token is sent as JSON null.
    if (m_joinedOnce && canPush())
        m_client->send(Frame{m_joinRef, m_client->makeRef(), m_topic, QStringLiteral("access_token"),
                             QJsonObject{{"access_token", token.isEmpty() ? QJsonValue() : QJsonValue(token)}}});
}

void RealtimeChannel::closeLocally()
{
    m_joinTimer.stop();
    m_rejoinTimer.stop();
    m_state = State::Closed;
    m_joinRef.clear();
    failAllPending(QStringLiteral("error"));
}

// Does not wait for the service to answer the leave: the channel is Closed when the call returns.
// Calling it on a closed channel returns "ok" without another report.
QCoro::Task<QString> RealtimeChannel::unsubscribe()
{
    const State before = m_state;
    m_joinTimer.stop();
    m_rejoinTimer.stop();
    if (before == State::Closed) {
        co_return QStringLiteral("ok");
    }
    m_state = State::Leaving;
    if (m_client->isConnected() && (before == State::Joined || before == State::Joining))
        m_client->send(Frame{m_joinRef, m_client->makeRef(), m_topic, kLeave, {}});
    closeLocally();
    // No member is used after this report, so the callback may delete the channel.
    if (m_joinedOnce)
        report(ChannelStatus::Closed);
    co_return QStringLiteral("ok");
}

void RealtimeChannel::handle(const Frame &f)
{
    const QString &ev = f.event;
    if (ev == kReply) {
        const QString status = f.payload.value("status").toString();
        // Only a reply to the current join, while it is still pending, is a join reply. All others
        // go to finishPending(), which ignores unknown refs such as those of leave and
        // access_token frames.
        if (m_state == State::Joining && !m_joinRef.isEmpty() && f.ref == m_joinRef) {
            joinReply(status, f.payload);
            return;
        }
        finishPending(f.ref, PushResult{status, f.payload.value("response").toObject()});
        return;
    }
    // Close and error of an earlier join of the same topic are not ours.
    const bool ofThisJoin = (f.joinRef.isEmpty() || f.joinRef == m_joinRef) && (f.ref.isEmpty() || f.ref == m_joinRef);
    if (ev == kClose) {
        // The empty check matters after a lost socket or a timed-out join: with m_joinRef cleared,
        // a frame without refs would otherwise pass as belonging to this join and stop the rejoin.
        if (!ofThisJoin || m_state == State::Leaving || m_joinRef.isEmpty())
            return;
        closeLocally();
        report(ChannelStatus::Closed);
        return;
    }
    if (ev == kError) {
        if (!ofThisJoin || (m_state != State::Joined && m_state != State::Joining))
            return;
        m_joinTimer.stop();
        m_state = State::Errored;
        scheduleRejoin();
        report(ChannelStatus::ChannelError, QStringLiteral("channel error"));
        return;
    }
    if (m_state != State::Joined && m_state != State::Joining)
        return;
    if (ev == QLatin1String("broadcast")) {
        const QString userEvent = f.payload.value("event").toString();
        const auto cbs = m_broadcasts;
        for (const Broadcast &b : cbs)
            if (b.event == QLatin1String("*") || b.event.compare(userEvent, Qt::CaseInsensitive) == 0)
                b.cb(f.payload);
    } else if (ev == QLatin1String("presence_state")) {
        m_presence.handleState(f.payload, m_joinRef);
    } else if (ev == QLatin1String("presence_diff")) {
        m_presence.handleDiff(f.payload, m_joinRef);
    } else if (ev == QLatin1String("postgres_changes")) {
        handlePostgres(f.payload);
    } else if (ev == QLatin1String("system")) {
        const auto cbs = m_system;
        for (const auto &cb : cbs)
            cb(f.payload);
    }
}

void RealtimeChannel::handlePostgres(const QJsonObject &payload)
{
    const QJsonArray ids = payload.value("ids").toArray();
    const QJsonObject data = payload.value("data").toObject();
    PostgresChange c;
    c.schema = data.value("schema").toString();
    c.table = data.value("table").toString();
    c.commitTimestamp = data.value("commit_timestamp").toString();
    c.eventType = data.value("type").toString();
    c.newRecord = data.value("record").toObject();
    c.oldRecord = data.value("old_record").toObject();
    c.errors = data.value("errors");
    const auto bindings = m_pg;
    // A binding is called when the server lists its id and its event fits the change type. With
    // bindings 7 and 9 and ids [7], only the first is considered, and if it asks for "INSERT" an
    // UPDATE is still held back. The flag keeps an id listed twice from calling the binding twice.
    for (const PgBinding &b : bindings) {
        if (!b.id)
            continue;
        bool listed = false;
        for (const QJsonValue &v : ids)
            if (v.toInteger() == *b.id)
                listed = true;
        if (!listed)
            continue;
        if (b.event == QLatin1String("*") || b.event.compare(c.eventType, Qt::CaseInsensitive) == 0)
            b.cb(c);
    }
}

// Sends at once on a joined channel, otherwise queues until joinReply() flushes the buffer. The
// timer starts here, so queueing uses up the same allowance: with the default 10000 ms, a push
// queued for 4 s has 6 s left for its reply.
PushCompletion RealtimeChannel::push(const QString &event, const QJsonObject &payload)
{
    auto p = std::make_shared<Pending>();
    p->event = event;
    p->payload = payload;
    p->timer = new QTimer(this);
    p->timer->setSingleShot(true);
    // The timer's connection holds only a weak pointer, so it does not keep a push alive once that
    // has been finished and dropped from both containers.
    std::weak_ptr<Pending> weak = p;
    connect(p->timer, &QTimer::timeout, this, [this, weak] {
        auto p = weak.lock();
        if (!p)
            return;
        // The push may be in either container: its ref is empty until sendPending() has assigned
        // one, and from then on it is the key in m_inflight.
        m_buffer.removeAll(p);
        if (!p->ref.isEmpty())
            m_inflight.remove(p->ref);
        p->timer->deleteLater();
        p->done.complete(PushResult{QStringLiteral("timed out"), {}});
    });
    p->timer->start(m_client->options().pushTimeout);
    if (canPush())
        sendPending(p);
    else
        m_buffer.append(p);
    return p->done;
}

void RealtimeChannel::sendPending(const std::shared_ptr<Pending> &p)
{
    p->ref = m_client->makeRef();
    // Registered before sending, so that the reply finds its entry.
    m_inflight.insert(p->ref, p);
    m_client->send(Frame{m_joinRef, p->ref, m_topic, p->event, p->payload});
}

void RealtimeChannel::finishPending(const QString &ref, PushResult result)
{
    // take() removes the entry before completion, so a repeated reply with the same ref finds
    // nothing.
    auto p = m_inflight.take(ref);
    if (!p)
        return;
    if (p->timer) {
        p->timer->stop();
        p->timer->deleteLater();
        p->timer = nullptr;
    }
    p->done.complete(std::move(result));
}

void RealtimeChannel::failAllPending(const QString &status)
{
    // Both containers are emptied before anything is completed, so a push started in reaction to a
    // completion is neither failed with these nor able to disturb the loop.
    auto all = m_inflight.values() + m_buffer;
    m_inflight.clear();
    m_buffer.clear();
    for (const auto &p : all) {
        if (p->timer) {
            p->timer->stop();
            p->timer->deleteLater();
            p->timer = nullptr;
        }
        p->done.complete(PushResult{status, {}});
    }
}

QCoro::Task<QString> RealtimeChannel::send(const QString &event, const QJsonObject &payload)
{
    const QJsonObject message{{"type", "broadcast"}, {"event", event}, {"payload", payload}};
    if (!canPush()) {
        // The REST call takes the bare name, not m_topic with its "realtime:" prefix.
        RealtimeClient *client = m_client;
        const QString name = m_name;
        const bool priv = m_config.isPrivate;
        co_return co_await client->restBroadcast(name, event, payload, priv);
    }
    if (!m_config.broadcastAck) {
        // The true flag asks for the binary form, which the client uses only with Vsn::V2 and
        // falls back to text if the frame cannot be encoded. "ok" means handed to the socket, not
        // delivered.
        m_client->send(Frame{m_joinRef, m_client->makeRef(), m_topic, QStringLiteral("broadcast"), message}, true);
        co_return QStringLiteral("ok");
    }
    // An acknowledged broadcast waits for the reply to its ref; the text form carries it.
    const PushCompletion done = push(QStringLiteral("broadcast"), message);
    const PushResult r = co_await done;
    co_return r.status;
}

QCoro::Task<QString> RealtimeChannel::track(const QJsonObject &payload)
{
    const PushCompletion done =
        push(QStringLiteral("presence"), QJsonObject{{"type", "presence"}, {"event", "track"}, {"payload", payload}});
    // Only locals are used once this resumes, so the channel may have been destroyed in the
    // meantime; its destructor completes the push with "error".
    const PushResult r = co_await done;
    co_return r.status;
}

QCoro::Task<QString> RealtimeChannel::untrack()
{
    const PushCompletion done =
        push(QStringLiteral("presence"), QJsonObject{{"type", "presence"}, {"event", "untrack"}});
    const PushResult r = co_await done;
    co_return r.status;
}

} // namespace mw::rt
