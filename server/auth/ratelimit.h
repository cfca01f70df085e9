#pragma once
// Sliding-window counters kept in memory: enough for one service process.
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

namespace mws {

class RateLimiter {
public:
    // Records one event for key; false when more than `limit` fell into the last `windowSecs`.
    bool hit(const QString &key, int limit, int windowSecs)
    {
        if (limit <= 0)
            return true;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        prune(now);
        auto &list = events_[key];
        const qint64 from = now - qint64(windowSecs) * 1000;
        while (!list.isEmpty() && list.first() < from)
            list.removeFirst();
        if (list.size() >= limit)
            return false;
        list.append(now);
        windows_[key] = windowSecs;
        return true;
    }
    // Number of events of key in the window, without recording one.
    int count(const QString &key, int windowSecs) const
    {
        const qint64 from = QDateTime::currentMSecsSinceEpoch() - qint64(windowSecs) * 1000;
        int n = 0;
        for (qint64 t : events_.value(key))
            if (t >= from)
                ++n;
        return n;
    }
    void clear(const QString &key) { events_.remove(key); }

private:
    void prune(qint64 now)
    {
        if (now - lastPrune_ < 60000)
            return;
        lastPrune_ = now;
        for (auto it = events_.begin(); it != events_.end();) {
            const qint64 from = now - qint64(windows_.value(it.key(), 3600)) * 1000;
            if (it->isEmpty() || it->last() < from) {
                windows_.remove(it.key());
                it = events_.erase(it);
            } else
                ++it;
        }
    }
    QHash<QString, QList<qint64>> events_;
    QHash<QString, int> windows_;
    qint64 lastPrune_ = 0;
};

} // namespace mws
