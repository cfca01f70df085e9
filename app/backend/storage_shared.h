#pragma once

// A result that several coroutines can await at once (the signed-URL cache shares one
// pending request among all callers asking for the same path).

#include <QCoreApplication>
#include <QMetaObject>
#include <QString>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace mw::storage {

template <typename T> class SharedResult {
public:
    SharedResult() : m_state(std::make_shared<State>()) {}

    bool isDone() const { return m_state->value.has_value() || m_state->error; }
    bool failed() const { return bool(m_state->error); }
    bool sameAs(const SharedResult &o) const { return m_state == o.m_state; }

    void setValue(T v) const
    {
        if (isDone())
            return;
        m_state->value = std::move(v);
        wake();
    }
    void setError(std::exception_ptr e) const
    {
        if (isDone())
            return;
        m_state->error = std::move(e);
        wake();
    }

    bool await_ready() const noexcept { return isDone(); }
    void await_suspend(std::coroutine_handle<> h) const { m_state->waiters.push_back(h); }
    T await_resume() const
    {
        if (m_state->error)
            std::rethrow_exception(m_state->error);
        // Each waiter gets its own copy of the value, so T must be copyable.
        return *m_state->value;
    }

private:
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };
    void wake() const
    {
        auto waiters = std::exchange(m_state->waiters, {});
        for (auto h : waiters)
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
    }
    std::shared_ptr<State> m_state;
};

} // namespace mw::storage
