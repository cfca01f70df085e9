#pragma once

// Runs a task to its end in a nested event loop and hands back its value or rethrows its
// failure (QCoro's own waitFor never returns when the task throws). Every run has a hard
// time-out: a task that does not settle in time fails the test with what it waited for and
// where, instead of hanging until the test driver kills the whole program. Shared by the
// test folders of the client and the service.

#include <QEventLoop>
#include <QTimer>
#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace mwtest {

using namespace std::chrono_literals;

// Long enough for a round of requests to the local stack on a loaded 2-core machine.
inline constexpr std::chrono::milliseconds kTaskTimeout = 30s;

// Thrown by run() when the task did not settle in time. Derives from std::runtime_error so
// that test frameworks print its text.
struct TimedOut : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace detail {
// Lives on the heap, shared with the capturing coroutine: after a time-out the task may
// still resume later and must find its slots alive.
template <typename T> struct RunState {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    bool done = false;
    QEventLoop *loop = nullptr;

    void finish()
    {
        done = true;
        if (loop)
            loop->quit();
    }
};

template <typename T> QCoro::Task<void> capture(QCoro::Task<T> task, std::shared_ptr<RunState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            state->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->finish();
}

inline std::string describe(const char *what, std::chrono::milliseconds limit, const std::source_location &where)
{
    std::string text = "timed out after " + std::to_string(limit.count()) + " ms waiting for ";
    text += (what && *what) ? what : "a task";
    text += " (";
    text += where.file_name();
    text += ":" + std::to_string(where.line()) + ")";
    return text;
}
} // namespace detail

// Runs the task to its end in a nested event loop and hands back its value or rethrows its
// failure. `what` names what the test waits for, in the failure text of a time-out.
template <typename T>
T run(QCoro::Task<T> &&task, const char *what = nullptr, std::chrono::milliseconds limit = kTaskTimeout,
      std::source_location where = std::source_location::current())
{
    auto state = std::make_shared<detail::RunState<T>>();
    QEventLoop loop;
    state->loop = &loop;
    detail::capture<T>(std::move(task), state);
    if (!state->done) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(limit);
        loop.exec();
    }
    state->loop = nullptr;
    if (!state->done) {
        const std::string text = detail::describe(what, limit, where);
        std::fprintf(stderr, "%s\n", text.c_str());
        throw TimedOut(text);
    }
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->value);
}

// The same for a task the test keeps in a variable.
template <typename T>
T run(QCoro::Task<T> &task, const char *what = nullptr, std::chrono::milliseconds limit = kTaskTimeout,
      std::source_location where = std::source_location::current())
{
    return run(std::move(task), what, limit, where);
}

} // namespace mwtest
