// Ana changes her status; how long until Bia's sidebar shows the new colour in
// Ana's presence dot? Measured on the pixels (a grab of the list after each of
// its paints), beside two floors taken in the same run:
//   local  - the same change handed to Bia's screen directly (state, repaint, grab);
//   wire   - a bare broadcast between the two people's realtime connections.
// Prints min / median / p99 / max in milliseconds.
#include "../../tests/backend_media/media_test_support.h"

#include "backend/backend.h"
#include "backend/realtime/realtime_channel.h"
#include "backend/realtime/realtime_client.h"
#include "home/conversation_list_model.h"
#include "home/home.h"
#include "home/home_state.h"
#include "presence/presence_hub.h"
#include "ui/avatar_paint.h"
#include "ui/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace mw;
using namespace mwtest;

namespace {

struct PaintCounter : QObject {
    int paints = 0;
    bool grabbing = false;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint && !grabbing)
            ++paints;
        return false;
    }
};

void report(const char *name, QList<double> ms)
{
    std::sort(ms.begin(), ms.end());
    if (ms.isEmpty()) {
        std::printf("%-34s no samples\n", name);
        return;
    }
    const auto at = [&](double q) { return ms.at(std::min<qsizetype>(ms.size() - 1, qsizetype(q * ms.size()))); };
    std::printf("%-34s n=%lld  min %.2f  median %.2f  p99 %.2f  max %.2f ms\n", name, qlonglong(ms.size()), ms.first(),
                at(0.5), at(0.99), ms.last());
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    QApplication app(argc, argv);
    Theme::apply(false);
    if (!haveStack()) {
        std::fprintf(stderr, "presence bench: MW_API_URL and MW_ANON_KEY are needed\n");
        return 1;
    }
    const int samples = qEnvironmentVariableIntValue("SAMPLES") > 0 ? qEnvironmentVariableIntValue("SAMPLES") : 200;

    run(Backend::init(env("MW_API_URL"), env("MW_ANON_KEY")));
    const QString biaName = ("bia_" + randomTag()).toLower();
    run(Backend::client().signUp("Bia", biaName + "@example.test", "Senha-forte-" + randomTag(), biaName));
    const QString biaId = Backend::userId().value_or(QString());
    Person ana = signUp("ana");
    run(ana->sendRequest(biaName));
    for (const ContactEntry &e : run(Backend::myContacts()))
        if (e.userId == ana.id && e.isPendingReceived())
            run(Backend::acceptRequest(e.contactId));
    const QString conv = run(ana->openDirect(biaId));

    auto *screen = new Home(biaId, false, {});
    screen->resize(1200, 760);
    screen->show();
    HomeState *s = screen->state();
    if (!waitUntil([&] { return s->hub && s->contactById(ana.id) && s->hub->isJoined(conv) && s->view.list; }, 20000)) {
        std::fprintf(stderr, "presence bench: Bia's screen never joined the room\n");
        return 1;
    }
    PresenceHub anaHub(
        *ana, ana.id, [](const QString &, const std::optional<QString> &) {}, [](const QString &) {},
        [](const QString &, const QVariantMap &) {}, [](const QString &, bool) {}, QStringLiteral("Online"));
    anaHub.syncRooms({{conv, biaId}});
    const ContactPtr entry = s->contactById(ana.id);
    waitUntil([&] { return entry->online; }, 10000);

    QListView *list = s->view.list;
    PaintCounter counter;
    list->viewport()->installEventFilter(&counter);

    // Does the list now show the dot of `status` in Ana's row?
    const auto painted = [&](const QString &status) {
        auto *m = s->view.listModel;
        QRect row;
        for (int r = 0; r < m->rowCount(); ++r)
            if (m->data(m->index(r), ConversationListModel::IdRole).toString() == ana.id)
                row = list->visualRect(m->index(r));
        if (row.isEmpty())
            return false;
        const QRect avatar(row.left() + 14, row.top(), 54, row.height());
        counter.grabbing = true;
        const QImage img = list->viewport()->grab(avatar).toImage();
        counter.grabbing = false;
        const QRgb want = presenceColor(status).rgb();
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if ((img.pixel(x, y) & 0xFFFFFF) == (want & 0xFFFFFF))
                    return true;
        return false;
    };
    // Spins the event loop until a paint of the list shows `status`; ms since `clock` started.
    const auto untilPainted = [&](const QString &status, const QElapsedTimer &clock) -> double {
        const int before = counter.paints;
        while (clock.elapsed() < 5000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (counter.paints != before && painted(status))
                return clock.nsecsElapsed() / 1e6;
        }
        return -1;
    };

    const QStringList cycle{QStringLiteral("Ocupado"), QStringLiteral("Ausente"), QStringLiteral("Online")};
    QList<double> remote, local, wire;

    // Ana's change through her hub, the service and Bia's hub, to Bia's pixels.
    for (int i = 0; i < samples + 5; ++i) {
        const QString st = cycle.at(i % cycle.size());
        QElapsedTimer clock;
        clock.start();
        anaHub.setMyStatus(st);
        const double ms = untilPainted(st, clock);
        if (i >= 5 && ms >= 0)
            remote << ms;
        pump(5);
    }

    // Floor: the same change handed to Bia's screen directly.
    for (int i = 0; i < samples + 5; ++i) {
        const QString st = cycle.at(i % cycle.size());
        QElapsedTimer clock;
        clock.start();
        s->onPresenceEvent(ana.id, st);
        const double ms = untilPainted(st, clock);
        if (i >= 5 && ms >= 0)
            local << ms;
    }

    // Floor: a bare broadcast from Ana's connection to Bia's.
    rt::ChannelConfig cfg;
    cfg.isPrivate = true;
    rt::RealtimeChannel *a = ana->realtime()->channel("conv:" + conv, cfg);
    rt::RealtimeChannel *b = Backend::client().realtime()->channel("conv:" + conv, cfg);
    int heard = -1; // the last sample number heard
    b->onBroadcast("bench", [&](const QJsonObject &m) { heard = m.value("payload").toObject().value("i").toInt(); });
    a->subscribe();
    b->subscribe();
    waitUntil([&] { return a->isJoined() && b->isJoined(); }, 10000);
    for (int i = 0; i < samples + 5; ++i) {
        QElapsedTimer clock;
        clock.start();
        a->send("bench", QJsonObject{{"i", i}});
        while (heard != i && clock.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (i >= 5 && heard == i)
            wire << clock.nsecsElapsed() / 1e6;
    }

    std::printf("presence change to painted mark (%s)\n", qPrintable(QGuiApplication::platformName()));
    report("remote: status -> other's pixels", remote);
    report("floor local: state -> pixels", local);
    report("floor wire: broadcast a -> b", wire);
    run(anaHub.dispose());
    delete screen;
    Backend::shutdown();
    return 0;
}
