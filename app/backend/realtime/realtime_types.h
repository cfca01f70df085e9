#pragma once

#include <QCoreApplication>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaObject>
#include <QString>
#include <coroutine>
#include <memory>

namespace mw::rt {

enum class ChannelStatus { Subscribed, ChannelError, TimedOut, Closed };

// "SUBSCRIBED", "CHANNEL_ERROR", "TIMED_OUT", "CLOSED", as the official client names them.
inline QString statusName(ChannelStatus s)
{
    switch (s) {
    case ChannelStatus::Subscribed: return QStringLiteral("SUBSCRIBED");
    case ChannelStatus::ChannelError: return QStringLiteral("CHANNEL_ERROR");
    case ChannelStatus::TimedOut: return QStringLiteral("TIMED_OUT");
    case ChannelStatus::Closed: return QStringLiteral("CLOSED");
    }
    return {};
}

struct ChannelConfig {
    bool broadcastSelf = false;
    bool broadcastAck = false;
    QString presenceKey; // empty: the service picks one per join
    bool presenceEnabled = false; // also on as soon as presence listeners exist
    bool isPrivate = false;
};

struct PostgresChange {
    QString schema;
    QString table;
    QString commitTimestamp;
    QString eventType; // INSERT, UPDATE, DELETE
    QJsonObject newRecord;
    QJsonObject oldRecord;
    QJsonValue errors;
};

// Outcome of a push: "ok", "error" (with the service's response) or "timed out".
struct PushResult {
    QString status;
    QJsonObject response;
};

// One-shot result that a coroutine can await. The state is shared, so neither side has to
// outlive the other; the waiter is resumed from the event loop, never from inside the code
// that completes it.
class PushCompletion {
public:
    PushCompletion() : m_state(std::make_shared<State>()) {}

    bool isDone() const { return m_state->done; }
    void complete(PushResult r) const
    {
        if (m_state->done)
            return;
        m_state->done = true;
        m_state->result = std::move(r);
        if (auto h = std::exchange(m_state->waiter, {}))
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    }

    bool await_ready() const noexcept { return m_state->done; }
    void await_suspend(std::coroutine_handle<> h) const noexcept { m_state->waiter = h; }
    PushResult await_resume() const { return m_state->result; }

private:
    struct State {
        bool done = false;
        PushResult result;
        std::coroutine_handle<> waiter;
    };
    std::shared_ptr<State> m_state;
};

} // namespace mw::rt
