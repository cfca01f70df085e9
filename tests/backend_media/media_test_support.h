#pragma once

// Small helpers shared by the media and realtime tests: run coroutines to completion,
// wait for conditions while the event loop runs, and read the stack's environment.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QString>
#include <QThread>

#include <qcoro/qcorotask.h>

#include <functional>

namespace mwtest {

template<typename T>
T run(QCoro::Task<T> &&task)
{
    return QCoro::waitFor(std::move(task));
}

inline bool waitUntil(const std::function<bool()> &done, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

inline void pump(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

inline QString env(const char *name) { return qEnvironmentVariable(name); }
inline bool haveStack() { return !env("MW_API_URL").isEmpty() && !env("MW_ANON_KEY").isEmpty(); }

} // namespace mwtest
