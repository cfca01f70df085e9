#include "probe.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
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

// Asks the X server for one pixel of the window. The server answers requests
// in order, so when the answer is here it has every image the program sent
// before: the frame is on the display server. False without an X connection.
bool pixelRoundTrip(QWidget *window)
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection() || !window)
        return false;
    xcb_connection_t *c = x11->connection();
    const auto id = xcb_window_t(window->winId());
    xcb_get_image_cookie_t cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, id, qint16(window->width() / 2),
                                                  qint16(window->height() / 2), 1, 1, ~0u);
    xcb_get_image_reply_t *reply = xcb_get_image_reply(c, cookie, nullptr);
    const bool ok = reply != nullptr;
    std::free(reply);
    return ok;
}

class Probe final : public QObject {
public:
    explicit Probe(QByteArray target) : m_target(std::move(target))
    {
        m_t0 = qEnvironmentVariable("MW_BENCH_T0").toLongLong();
        m_idleS = qEnvironmentVariableIsSet("MW_BENCH_IDLE_S") ? qEnvironmentVariableIntValue("MW_BENCH_IDLE_S") : 10;
        m_view = qgetenv("MW_BENCH_VIEW");
        m_rows = qEnvironmentVariableIntValue("MW_BENCH_ROWS");
    }

protected:
    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (m_seen || e->type() != QEvent::Paint || !o->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(o);
        if (!ready(widget))
            return false;
        m_seen = true;
        m_paintMs = sinceStart();
        // The paint ends with the backing store's flush; once this event is
        // done, wait for the display server to have the picture.
        QPointer<QWidget> window(widget->window());
        QTimer::singleShot(0, this, [this, window] {
            m_presented = pixelRoundTrip(window);
            m_firstMs = sinceStart();
            // After the frame: settle 1 s, then measure an idle stretch.
            QTimer::singleShot(1000, this, [this] {
                m_cpu0 = cpuSeconds();
                QTimer::singleShot(m_idleS * 1000, this, [this] { report(); });
            });
        });
        return false;
    }

private:
    double sinceStart() const { return double(nowNs() - m_t0) / 1e6; }

    // A paint of the target; with MW_BENCH_VIEW, a paint of that list view's
    // rows once it holds MW_BENCH_ROWS rows.
    bool ready(QWidget *w) const
    {
        if (!m_view.isEmpty()) {
            auto *view = qobject_cast<QAbstractItemView *>(w->parentWidget());
            return view && view->viewport() == w && view->objectName().toUtf8() == m_view && view->model()
                   && view->model()->rowCount() >= m_rows;
        }
        for (; w; w = w->parentWidget())
            if (w->inherits(m_target.constData()))
                return true;
        return false;
    }

private:
    void report()
    {
        const double cpu = (cpuSeconds() - m_cpu0) / double(m_idleS) * 100.0;
        std::printf("{\"first_frame_ms\":%.1f,\"paint_ms\":%.1f,\"presented\":%d,\"rss_kib\":%ld,"
                    "\"idle_cpu_pct\":%.2f}\n",
                    m_firstMs, m_paintMs, m_presented ? 1 : 0, rssKiB(), cpu);
        std::fflush(stdout);
        _exit(0);
    }

    QByteArray m_target;
    QByteArray m_view;
    int m_rows = 0;
    bool m_presented = false;
    double m_paintMs = 0;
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
