#include "probe.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace bench {
namespace {

qint64 nowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double cpuSeconds()
{
    QFile f(QStringLiteral("/proc/self/stat"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray s = f.readAll();
    const auto fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
    // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    return ticks / double(sysconf(_SC_CLK_TCK));
}

long rssKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return 0;
}

class Probe final : public QObject {
public:
    explicit Probe(QByteArray target) : m_target(std::move(target))
    {
        m_t0 = qEnvironmentVariable("MW_BENCH_T0").toLongLong();
        m_idleS = qEnvironmentVariableIsSet("MW_BENCH_IDLE_S") ? qEnvironmentVariableIntValue("MW_BENCH_IDLE_S") : 10;
    }

protected:
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (m_seen || e->type() != QEvent::Paint || !o->isWidgetType())
            return false;
        for (auto *w = static_cast<QWidget *>(o); w; w = w->parentWidget()) {
            if (w->inherits(m_target.constData())) {
                m_seen = true;
                m_firstMs = double(nowNs() - m_t0) / 1e6;
                // After the frame: settle 1 s, then measure an idle stretch.
                QTimer::singleShot(1000, this, [this] {
                    m_cpu0 = cpuSeconds();
                    QTimer::singleShot(m_idleS * 1000, this, [this] { report(); });
                });
                break;
            }
        }
        return false;
    }

private:
    void report()
    {
        const double cpu = (cpuSeconds() - m_cpu0) / double(m_idleS) * 100.0;
        std::printf("{\"first_frame_ms\":%.1f,\"rss_kib\":%ld,\"idle_cpu_pct\":%.2f}\n", m_firstMs, rssKiB(), cpu);
        std::fflush(stdout);
        _exit(0);
    }

    QByteArray m_target;
    qint64 m_t0 = 0;
    int m_idleS = 10;
    bool m_seen = false;
    double m_firstMs = 0;
    double m_cpu0 = 0;
};

} // namespace

void installProbe(const char *targetClass)
{
    auto *p = new Probe(targetClass);
    QCoreApplication::instance()->installEventFilter(p);
}

} // namespace bench
