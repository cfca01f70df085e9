// Attachments and receiving in the main screen, each figure beside a floor measured in the
// same process:
//   upload   a 15 MB file sent from the open chat (the real screen): the upload step's
//            throughput, the whole send (ticket, bytes, check, message), and the event
//            loop's longest stall meanwhile; the gateway's uploadFile of the same file alone
//            floor: a raw HTTP PUT of the same bytes over a bare blocking socket to the
//            same service; for the stall, the same timer over an idle loop as long
//   receive  her sendMessage to the first flushed frame of this screen that shows the
//            bubble, over 200 messages
//            floor: the same rows reaching a bare feed (a second session of this person)
// One line of JSON per run; run.sh repeats and prints min / median / max.

#include "../../tests/backend_media/media_test_support.h"

#include "backend/backend.h"
#include "backend/realtime/realtime_channel.h"
#include "backend/realtime/realtime_client.h"
#include "home/chat_pane.h"
#include "home/contact.h"
#include "home/home.h"
#include "home/home_state.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

using namespace mw;
using namespace mwtest;

namespace {

constexpr qint64 kFileBytes = 15 * 1024 * 1024;
constexpr int kMessages = 200, kWarmup = 10;

double ms(qint64 ns) { return double(ns) / 1e6; }

double quantile(QList<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v.at(std::min<qsizetype>(v.size() - 1, qsizetype(q * double(v.size() - 1) + 0.5)));
}

// Waits without sleeping between turns, so handlers run as soon as their events come.
bool waitFor(const std::function<bool()> &done, int timeoutMs = 30000)
{
    QDeadlineTimer deadline(timeoutMs);
    QTimer wake;
    wake.start(20);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The main screen, noting when a frame it painted was flushed.
class PaintedHome : public Home {
public:
    using Home::Home;
    std::function<bool()> shows;
    qint64 shownAt = -1;
    QElapsedTimer *clock = nullptr;

protected:
public:
    double longestPaintMs = 0;
    qint64 longestPaintAt = 0;

protected:
    bool event(QEvent *e) override
    {
        const qint64 b = clock ? clock->nsecsElapsed() : 0;
        const bool r = Home::event(e);
        if (clock && e->type() == QEvent::UpdateRequest && ms(clock->nsecsElapsed() - b) > longestPaintMs) {
            longestPaintMs = ms(clock->nsecsElapsed() - b);
            longestPaintAt = clock->nsecsElapsed();
        }
        if (e->type() == QEvent::UpdateRequest && shows && shownAt < 0 && shows())
            shownAt = clock->nsecsElapsed();
        return r;
    }
};

// The event loop's longest gap between two 1 ms ticks while it runs.
class StallMeter {
public:
    StallMeter()
    {
        m_tick.setTimerType(Qt::PreciseTimer);
        m_tick.setInterval(1);
        QObject::connect(&m_tick, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            if (now - m_last > m_longest) {
                m_longest = now - m_last;
                m_longestAt = now;
            }
            m_last = now;
        });
    }
    void start()
    {
        m_clock.start();
        m_last = 0;
        m_longest = 0;
        m_tick.start();
    }
    double longestEndedAtMs() const { return ms(m_longestAt); }
    double stop()
    {
        m_tick.stop();
        return ms(std::max(m_longest, m_clock.nsecsElapsed() - m_last));
    }

private:
    QTimer m_tick;
    QElapsedTimer m_clock;
    qint64 m_last = 0, m_longest = 0, m_longestAt = 0;
};

// A bare HTTP PUT of `body` over a blocking socket: connect, send, read the whole answer.
// Returns the seconds it took, or -1 when the service did not answer 200.
double rawPut(const QUrl &api, const QByteArray &path, const QList<QByteArray> &headers, const QByteArray &body)
{
    QElapsedTimer t;
    t.start();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(api.host().toUtf8().constData(), QByteArray::number(api.port(80)).constData(), &hints, &res) != 0)
        return -1;
    const int fd = ::socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    const bool connected = fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) == 0;
    freeaddrinfo(res);
    if (!connected)
        return -1;
    QByteArray head = "PUT " + path + " HTTP/1.1\r\nHost: " + api.authority().toUtf8() + "\r\n";
    for (const QByteArray &h : headers)
        head += h + "\r\n";
    head += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    auto sendAll = [fd](const char *p, qsizetype n) {
        while (n > 0) {
            const ssize_t w = ::send(fd, p, size_t(n), MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            p += w;
            n -= w;
        }
        return true;
    };
    QByteArray answer;
    if (sendAll(head.constData(), head.size()) && sendAll(body.constData(), body.size())) {
        char buf[16384];
        for (;;) {
            const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r <= 0)
                break;
            answer.append(buf, r);
        }
    }
    ::close(fd);
    const double secs = double(t.nsecsElapsed()) / 1e9;
    return answer.startsWith("HTTP/1.1 200") ? secs : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    Theme::apply(false);
    if (!haveStack())
        qFatal("attach_bench: needs the stack's environment (MW_API_URL, MW_ANON_KEY, MW_PG_CONNINFO)");
    const QUrl api(env("MW_API_URL"));
    run(Backend::init(env("MW_API_URL"), env("MW_ANON_KEY")));

    // This person on the program's own gateway, Bia on a second client, contacts.
    const QString tag = randomTag();
    const QString myEmail = QStringLiteral("benchat") + tag + QStringLiteral("@example.test");
    const QString myPassword = QStringLiteral("Senha-forte-") + tag;
    run(Backend::client().signUp(QStringLiteral("Ana ") + tag, myEmail, myPassword, QStringLiteral("benchat") + tag));
    const QString me = Backend::userId().value_or(QString());
    Person bia = signUp(QStringLiteral("bench_bia"));
    run(Backend::client().sendRequest(bia.username));
    for (const ContactEntry &c : run(bia->myContacts()))
        if (c.userId == me)
            run(bia->acceptRequest(c.contactId));
    const QString conv = run(bia->openDirect(me));
    run(bia->sendMessage({}, QStringLiteral("oi"), conv, false, Backend::newId()));

    QElapsedTimer clock;
    clock.start();
    PaintedHome home(me, false, nullptr);
    home.clock = &clock;
    home.resize(1280, 800);
    home.show();
    if (!QTest::qWaitForWindowExposed(&home))
        qFatal("attach_bench: the window never showed");
    HomeState *state = home.state();
    ChatPane *chat = state->chat;
    ContactPtr entry;
    if (!waitFor([&] {
            for (const ContactPtr &c : state->people)
                if (c->id == bia.id && c->conversationId)
                    entry = c;
            return bool(entry);
        }))
        qFatal("attach_bench: Bia never reached the sidebar");
    state->openEntry(entry);
    auto feedJoined = [](BackendClient &c) {
        for (rt::RealtimeChannel *ch : c.realtime()->channels())
            if (ch->topic().contains(QStringLiteral("realtime:user:")) && ch->isJoined())
                return true;
        return false;
    };
    if (!waitFor([&] { return chat->historyLoaded.contains(bia.id) && feedJoined(Backend::client()); }))
        qFatal("attach_bench: the chat or its feed never came");
    waitFor([&] { return !chat->timeline()->scrolling(); });
    QJsonObject out;

    // --- upload ---
    QTemporaryDir dir;
    QByteArray bytes(kFileBytes, Qt::Uninitialized);
    quint32 x = 2463534242u ^ quint32(clock.nsecsElapsed());
    for (char &c : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = char(x);
    }
    const QString local = dir.filePath(QStringLiteral("relatorio.pdf"));
    {
        QFile f(local);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            qFatal("attach_bench: cannot write the file");
    }
    const double mb = double(kFileBytes) / 1e6;

    // Three rounds of the same three sends; the figures of a run are the rounds' medians,
    // the stall the longest of all rounds (and apart: the process's first file, the later ones).
    QList<double> rawAll, gwAll, paneAll, sendAll, stallAll, idleAll;
    auto *model = chat->timeline()->timelineModel();
    for (int round = 0; round < 3; ++round) {
        // Floor: the same bytes as one raw request, to a ticket of its own.
        const UploadTicket rawTicket = run(
            Backend::requestUpload(conv, QStringLiteral("application/pdf"), QStringLiteral("bruto.pdf"), kFileBytes));
        const QList<QByteArray> headers{"apikey: " + env("MW_ANON_KEY").toUtf8(),
                                        "Authorization: Bearer " + Backend::client().accessToken().toUtf8(),
                                        "Content-Type: application/pdf", "cache-control: max-age=3600",
                                        "x-upsert: true"};
        const double rawSecs = rawPut(
            api, "/storage/v1/object/attachments/" + QUrl::toPercentEncoding(rawTicket.path, "/"), headers, bytes);
        if (rawSecs <= 0)
            qFatal("attach_bench: the raw request was refused");
        rawAll << rawSecs;
        // The gateway's upload of the same file, alone.
        const UploadTicket gwTicket = run(
            Backend::requestUpload(conv, QStringLiteral("application/pdf"), QStringLiteral("direto.pdf"), kFileBytes));
        qint64 t0 = clock.nsecsElapsed();
        run(Backend::uploadFile(gwTicket.path, local, QStringLiteral("application/pdf")));
        gwAll << double(clock.nsecsElapsed() - t0) / 1e9;
        run(Backend::removeFiles(QStringList{rawTicket.path, gwTicket.path}));

        // The idle loop's own jitter over as long as the screen's send will take.
        StallMeter stall;
        stall.start();
        QDeadlineTimer idle(std::max<qint64>(200, qint64(gwAll.last() * 2000)));
        waitFor([&] { return idle.hasExpired(); });
        idleAll << stall.stop();

        // From the chat, as a pick would: one message, its bar painted as it goes.
        Attachment file;
        file.localPath = local;
        file.name = QStringLiteral("relatorio-%1.pdf").arg(round + 1);
        file.size = kFileBytes;
        file.kind = AttachKind::file;
        qint64 upStart = -1, upEnd = -1;
        QString sentId;
        // The bar appears just before the first byte and goes once the service has answered
        // (its 100 % comes earlier, when the last byte was handed to the socket).
        const auto watch = QObject::connect(model, &QAbstractItemModel::dataChanged, &home, [&] {
            if (upStart < 0 && chat->uploadProgress.value(sentId, -1) == 0)
                upStart = clock.nsecsElapsed();
        });
        QTimer gone;
        gone.setTimerType(Qt::PreciseTimer);
        gone.setInterval(1);
        QObject::connect(&gone, &QTimer::timeout, [&] {
            if (upStart >= 0 && upEnd < 0 && !chat->uploadProgress.contains(sentId))
                upEnd = clock.nsecsElapsed();
        });
        gone.start();
        stall.start();
        t0 = clock.nsecsElapsed();
        home.longestPaintMs = 0;
        chat->sendAttachments({file}, QString());
        sentId = chat->messages.value(bia.id).last().id;
        if (!waitFor(
                [&] {
                    const Message &m = chat->messages.value(bia.id).last();
                    return m.id == sentId && !m.pending;
                },
                60000))
            qFatal("attach_bench: the file was never sent");
        sendAll << ms(clock.nsecsElapsed() - t0);
        stallAll << stall.stop();
        gone.stop();
        QObject::disconnect(watch);
        if (chat->messages.value(bia.id).last().failed || upStart < 0 || upEnd < 0)
            qFatal("attach_bench: the file's send failed");
        paneAll << double(upEnd - upStart) / 1e9;
        fprintf(stderr,
                "attach_bench: round %d: stall %.1f ms, ended %.1f ms in; longest paint %.1f ms, ended %.1f ms in; "
                "bytes %.1f..%.1f ms\n",
                round, stallAll.last(), stall.longestEndedAtMs(), home.longestPaintMs, ms(home.longestPaintAt - t0),
                ms(upStart - t0), ms(upEnd - t0));
        waitFor([&] { return !chat->timeline()->scrolling(); });
    }
    const double rawSecs = quantile(rawAll, 0.5);
    out.insert(QStringLiteral("raw_put_ms"), rawSecs * 1000);
    out.insert(QStringLiteral("raw_put_mbps"), mb / rawSecs);
    out.insert(QStringLiteral("gateway_upload_mbps"), mb / quantile(gwAll, 0.5));
    out.insert(QStringLiteral("gateway_upload_ratio"), rawSecs / quantile(gwAll, 0.5));
    out.insert(QStringLiteral("pane_upload_mbps"), mb / quantile(paneAll, 0.5));
    out.insert(QStringLiteral("pane_upload_ratio"), rawSecs / quantile(paneAll, 0.5));
    out.insert(QStringLiteral("pane_send_ms"), quantile(sendAll, 0.5));
    out.insert(QStringLiteral("upload_stall_ms"), quantile(stallAll, 1.0));
    out.insert(QStringLiteral("upload_stall_first_ms"), stallAll.first());
    out.insert(QStringLiteral("upload_stall_later_ms"), std::max(stallAll.at(1), stallAll.at(2)));
    out.insert(QStringLiteral("idle_stall_ms"), quantile(idleAll, 1.0));

    // --- receive ---
    // Floor: a second session of this person with a bare feed.
    auto mine = newClient();
    run(mine->signIn(myEmail, myPassword));
    QHash<QString, qint64> fed;
    QObject feedOwner;
    const CancelFn cancel =
        mine->watchMessages(&feedOwner, [&](const ChatMessage &m) { fed.insert(m.id, clock.nsecsElapsed()); }, {});
    if (!waitFor([&] { return feedJoined(*mine); }))
        qFatal("attach_bench: the bare feed never joined");

    QList<double> painted, floor;
    auto *timeline = chat->timeline();
    for (int i = 0; i < kMessages + kWarmup; ++i) {
        if (i % 25 == 0)
            clearRateLimits(bia.id); // outside the measured part
        const QString id = Backend::newId();
        home.shownAt = -1;
        home.shows = [&] {
            const QRect r = timeline->bubbleRect(id);
            return timeline->timelineModel()->rowOf(id) >= 0 && r.isValid()
                   && timeline->viewport()->rect().intersects(r);
        };
        const qint64 t0 = clock.nsecsElapsed();
        run(bia->sendMessage({}, QStringLiteral("Mensagem recebida número %1").arg(i), conv, false, id));
        if (!waitFor([&] { return home.shownAt >= 0 && fed.contains(id); }, 10000))
            qFatal("attach_bench: message %d was never painted", i);
        home.shows = nullptr;
        if (i >= kWarmup) {
            painted << ms(home.shownAt - t0);
            floor << ms(fed.value(id) - t0);
        }
        waitFor([&] { return !timeline->scrolling(); });
    }
    cancel();
    out.insert(QStringLiteral("receive_p50_ms"), quantile(painted, 0.5));
    out.insert(QStringLiteral("receive_p99_ms"), quantile(painted, 0.99));
    out.insert(QStringLiteral("feed_p50_ms"), quantile(floor, 0.5));
    out.insert(QStringLiteral("feed_p99_ms"), quantile(floor, 0.99));

    printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    fflush(stdout);
    mine.reset();
    Backend::shutdown();
    return 0;
}
