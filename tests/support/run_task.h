#pragma once

// Runs a task to its end in a nested event loop and hands back its value or rethrows its
// failure (QCoro's own waitFor never returns when the task throws). Shared by the client's
// test folders.

#include <QEventLoop>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>

namespace mwtest {

namespace detail {
template<typename T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::optional<T> *out, std::exception_ptr *error, bool *done,
                          QEventLoop *loop)
{
    try {
        out->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}
inline QCoro::Task<void> captureVoid(QCoro::Task<void> task, std::exception_ptr *error, bool *done, QEventLoop *loop)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}
} // namespace detail

// Runs the task to its end in a nested event loop and hands back its value or rethrows its
// failure (QCoro's own waitFor never returns when the task throws).
template<typename T>
T run(QCoro::Task<T> &&task)
{
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    if constexpr (std::is_void_v<T>) {
        detail::captureVoid(std::move(task), &error, &done, &loop);
        if (!done)
            loop.exec();
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> out;
        detail::capture<T>(std::move(task), &out, &error, &done, &loop);
        if (!done)
            loop.exec();
        if (error)
            std::rethrow_exception(error);
        return std::move(*out);
    }
}

} // namespace mwtest
