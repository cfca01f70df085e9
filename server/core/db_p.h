#pragma once
#include <QObject>

#include <coroutine>
#include <vector>

namespace mws {

// Wakes the coroutines waiting on a PostgreSQL connection's socket (or on the pool).
// Resumption is deferred to the event loop and happens once per wait, however many
// wake() calls came in between: a signal-based awaiter can be called again after the
// woken coroutine already destroyed it.
class PgWaker : public QObject {
public:
    using QObject::QObject;

    void wake()
    {
        if (waiters_.empty() || scheduled_)
            return;
        scheduled_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                scheduled_ = false;
                std::vector<std::coroutine_handle<>> ready;
                ready.swap(waiters_);
                for (auto h : ready)
                    h.resume(); // may destroy this object: nothing of it is touched afterwards
            },
            Qt::QueuedConnection);
    }

    auto wait()
    {
        struct Awaiter {
            PgWaker *w;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> h) { w->waiters_.push_back(h); }
            void await_resume() const noexcept {}
        };
        return Awaiter{this};
    }

private:
    std::vector<std::coroutine_handle<>> waiters_;
    bool scheduled_ = false;
};

} // namespace mws
