// Load program for the realtime service on the running stack (loopback only, bounded in
// count and time). Modes: fanout, latency, rows, idle, feeds; see run.sh for the figures and floors.
#include "core/context.h"
#include "core/http.h"
#include "core/websocket.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>
#include <QUuid>
#include <QWebSocket>

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

qint64 nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString env(const char *n) { return qEnvironmentVariable(n); }

// Keeps the host and port of MW_API_URL and swaps only the scheme for ws. The vsn value selects
// the Phoenix array framing that joinFrame writes and the text handlers read by position.
QUrl socketUrl()
{
    QUrl u(env("MW_API_URL") + "/realtime/v1/websocket");
    u.setScheme("ws");
    QUrlQuery q;
    q.addQueryItem("apikey", env("MW_ANON_KEY"));
    q.addQueryItem("vsn", "2.0.0");
    u.setQuery(q);
    return u;
}

// Waits while still handling the main thread's events. The receiving sockets live on threads of
// their own and do not depend on it.
void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

template <class F> bool spinUntil(F pred, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    return true;
}

// The second element is the message reference, fixed at "1". The receivers recognise the join's
// reply by it, while heartbeats carry "hb" and so are never counted as joins. The token is left
// out when empty.
QByteArray joinFrame(const QString &topic, const QJsonObject &config, const QString &token = {})
{
    QJsonObject p{{"config", config}};
    if (!token.isEmpty())
        p.insert("access_token", token);
    return QJsonDocument(QJsonArray{"1", "1", topic, "phx_join", p}).toJson(QJsonDocument::Compact);
}

QJsonObject plainConfig(const QJsonArray &changes = {})
{
    return QJsonObject{{"broadcast", QJsonObject{{"self", false}, {"ack", false}}},
                       {"presence", QJsonObject{{"key", ""}, {"enabled", false}}},
                       {"postgres_changes", changes},
                       {"private", false}};
}

// Shared by the receiver threads that write and the main thread that polls. The mutex covers only
// latUs; the counters are atomic, so polling them never holds up a receiver.
struct Stats {
    std::mutex mu;
    std::vector<qint64> latUs;
    std::atomic<long> got{0};
    std::atomic<int> joined{0}, subscribed{0}, opened{0};
    std::atomic<qint64> lastUs{0};
    void add(qint64 sentUs)
    {
        const qint64 n = nowUs();
        {
            std::lock_guard<std::mutex> l(mu);
            latUs.push_back(n - sentUs);
        }
        // Counted after the sample is stored, so once got reaches the expected total the matching
        // latencies are already in latUs.
        got.fetch_add(1);
        lastUs.store(n);
    }
    // Call it only when no delivery is still on its way, or a late one counts towards the next
    // phase. The join counters and lastUs keep their values.
    void reset()
    {
        std::lock_guard<std::mutex> l(mu);
        latUs.clear();
        got = 0;
    }
    // Returns milliseconds, or -1 when nothing arrived; the callers require a value of at least 0,
    // so an empty run cannot pass. With 200 samples, p = 0.99 reads index 198. It sorts a copy, so
    // latUs stays in arrival order.
    double pct(double p)
    {
        std::lock_guard<std::mutex> l(mu);
        if (latUs.empty())
            return -1;
        std::vector<qint64> v = latUs;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, size_t(p * double(v.size())))] / 1000.0;
    }
};

// Sockets that join one frame each and time what arrives, spread over a few threads so the
// load program is not what limits the figures.
class Receivers {
public:
    Receivers(int threads, Stats &stats) : stats_(stats)
    {
        for (int i = 0; i < threads; ++i) {
            auto *t = new QThread;
            auto *ctx = new QObject;
            ctx->moveToThread(t);
            t->start();
            threads_.push_back(t);
            ctxs_.push_back(ctx);
        }
    }
    ~Receivers()
    {
        for (size_t i = 0; i < threads_.size(); ++i) {
            QMetaObject::invokeMethod(
                ctxs_[i], [c = ctxs_[i]] { delete c; }, Qt::BlockingQueuedConnection);
            threads_[i]->quit();
            threads_[i]->wait();
            delete threads_[i];
        }
    }
    // joins[i] is the join frame of socket i.
    void open(const std::vector<QByteArray> &joins)
    {
        for (size_t i = 0; i < joins.size(); ++i) {
            QObject *ctx = ctxs_[i % ctxs_.size()];
            const QByteArray join = joins[i];
            Stats *st = &stats_;
            QMetaObject::invokeMethod(ctx, [ctx, join, st] {
                auto *ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, ctx);
                auto opened = std::make_shared<bool>(false);
                QObject::connect(ws, &QWebSocket::connected, ws, [ws, join, st, opened] {
                    *opened = true;
                    st->opened.fetch_add(1);
                    if (!join.isEmpty())
                        ws->sendTextMessage(QString::fromUtf8(join));
                });
                // Turned away while a thousand others from this address are still in their
                // handshake: tries again, as the client's back-off does.
                QObject::connect(ws, &QWebSocket::disconnected, ws, [ws, opened] {
                    if (!*opened)
                        QTimer::singleShot(200, ws, [ws] { ws->open(socketUrl()); });
                });
                QObject::connect(ws, &QWebSocket::binaryMessageReceived, ws, [st](const QByteArray &b) {
                    if (b.size() < 5 || b[0] != 4)
                        return;
                    const int lt = quint8(b[1]), le = quint8(b[2]), lm = quint8(b[3]);
                    // {"t":<us>,...}: read the number without a JSON parse; the receivers must not be the bottleneck.
                    const qsizetype at = b.indexOf("\"t\":", 5 + lt + le + lm);
                    if (at < 0)
                        return;
                    qint64 v = 0;
                    for (qsizetype i = at + 4; i < b.size() && b[i] >= '0' && b[i] <= '9'; ++i)
                        v = v * 10 + (b[i] - '0');
                    st->add(v);
                });
                QObject::connect(ws, &QWebSocket::textMessageReceived, ws, [st](const QString &text) {
                    const QJsonArray a = QJsonDocument::fromJson(text.toUtf8()).array();
                    const QString ev = a.at(3).toString();
                    const QJsonObject p = a.at(4).toObject();
                    if (ev == "phx_reply" && a.at(1).toString() == "1") {
                        if (p.value("status").toString() == "ok")
                            st->joined.fetch_add(1);
                        else
                            fprintf(stderr, "join refused: %s\n",
                                    QJsonDocument(p).toJson(QJsonDocument::Compact).constData());
                    } else if (ev == "system" && p.value("status").toString() == "ok") {
                        st->subscribed.fetch_add(1);
                    } else if (ev == "postgres_changes") {
                        const QJsonObject rec = p.value("data").toObject().value("record").toObject();
                        st->add(rec.value("t").toVariant().toLongLong());
                    } else if (ev == "broadcast") {
                        st->add(qint64(p.value("payload").toObject().value("t").toDouble()));
                    }
                });
                ws->open(socketUrl());
            });
        }
    }
    void heartbeat()
    {
        for (QObject *ctx : ctxs_)
            QMetaObject::invokeMethod(ctx, [ctx] {
                for (QWebSocket *ws : ctx->findChildren<QWebSocket *>())
                    ws->sendTextMessage(QStringLiteral("[null,\"hb\",\"phoenix\",\"heartbeat\",{}]"));
            });
    }

private:
    Stats &stats_;
    std::vector<QThread *> threads_;
    std::vector<QObject *> ctxs_;
};

// The caller owns the connection and closes it with PQfinish. Each writer thread opens its own,
// because one connection cannot be used by two threads at the same time. Failure ends the process
// with 2.
PGconn *pg()
{
    PGconn *c = PQconnectdb(env("MW_PG_CONNINFO").toUtf8().constData());
    if (PQstatus(c) != CONNECTION_OK) {
        fprintf(stderr, "cannot reach PostgreSQL: %s\n", PQerrorMessage(c));
        exit(2);
    }
    return c;
}

// A string with several statements runs as one implicit transaction unless it has its own begin
// and commit, and PQexec stops at the first error. Any failure ends the process, so callers go on
// without checking.
void exec(PGconn *c, const QByteArray &sql)
{
    PGresult *r = PQexec(c, sql.constData());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
        fprintf(stderr, "SQL failed: %s\n", PQresultErrorMessage(r));
        exit(2);
    }
    PQclear(r);
}

// Can be run again: existing tables, policy and publication entry are kept and only the rows are
// emptied. A reader sees rows only if its user id is in rt_bench_members, and the policy runs that
// lookup with the reader's own rights, so the members table needs the select grant too.
void setupTables(PGconn *c)
{
    exec(c, R"SQL(
        set client_min_messages = warning;
        create table if not exists public.rt_bench_rows (id bigserial primary key, owner uuid not null, t bigint, body text);
        create table if not exists public.rt_bench_members (user_id uuid primary key);
        alter table public.rt_bench_rows enable row level security;
        grant select on public.rt_bench_rows, public.rt_bench_members to authenticated;
        do $$ begin
          if not exists (select 1 from pg_policies where tablename = 'rt_bench_rows' and policyname = 'rt_bench_members_read') then
            create policy rt_bench_members_read on public.rt_bench_rows for select to authenticated
              using (exists (select 1 from public.rt_bench_members m where m.user_id = auth.uid()));
          end if;
          if not exists (select 1 from pg_publication_tables where pubname = 'supabase_realtime' and tablename = 'rt_bench_rows') then
            alter publication supabase_realtime add table public.rt_bench_rows;
          end if;
        end $$;
        truncate public.rt_bench_rows;
    )SQL");
}

QString memberToken(PGconn *c, mws::ServerContext &sc)
{
    const QString user = QUuid::createUuid().toString(QUuid::WithoutBraces);
    exec(c, "insert into public.rt_bench_members values ('" + user.toUtf8() + "') on conflict do nothing");
    return QString::fromUtf8(sc.signJwt(QJsonObject{{"sub", user},
                                                    {"role", "authenticated"},
                                                    {"aal", "aal1"},
                                                    {"exp", QDateTime::currentSecsSinceEpoch() + 3600}}));
}

// The service measured: the stack's own, or another one named by MW_BENCH_SERVER_PID.
QByteArray serverPid()
{
    if (!env("MW_BENCH_SERVER_PID").isEmpty())
        return env("MW_BENCH_SERVER_PID").toUtf8();
    QFile f(env("MW_STACK_DIR") + "/server.pid");
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll().trimmed();
}

qint64 serverRssKb()
{
    QFile st("/proc/" + serverPid() + "/status");
    if (!st.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : st.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

double serverCpuSeconds()
{
    QFile st("/proc/" + serverPid() + "/stat");
    if (!st.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray s = st.readAll();
    const QList<QByteArray> parts = s.mid(s.lastIndexOf(')') + 2).split(' ');
    return (parts.value(11).toDouble() + parts.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// The verdict goes only into the printed line; the modes' return values do not depend on it.
// Flushing makes each figure appear at once during a long run, even when the output is piped.
void report(const char *name, double value, const char *unit, const char *floorText, bool pass)
{
    printf("%-44s %12.2f %-10s floor %-22s %s\n", name, value, unit, floorText, pass ? "ok" : "BELOW FLOOR");
    fflush(stdout);
}

int fanout(int sockets, int rate, int seconds, int burst)
{
    Stats st;
    Receivers rx(qEnvironmentVariableIntValue("RT_BENCH_THREADS") > 0 ? qEnvironmentVariableIntValue("RT_BENCH_THREADS")
                                                                      : 8,
                 st);
    const QString topic = "realtime:bench-fanout-" + QUuid::createUuid().toString(QUuid::Id128).left(8);
    rx.open(std::vector<QByteArray>(size_t(sockets), joinFrame(topic, plainConfig())));
    if (!spinUntil([&] { return st.joined.load() == sockets; }, 30000)) {
        fprintf(stderr, "only %d of %d sockets joined\n", st.joined.load(), sockets);
        return 1;
    }
    QWebSocket sender;
    sender.open(socketUrl());
    spinUntil([&] { return sender.state() == QAbstractSocket::ConnectedState; }, 5000);
    sender.sendTextMessage(QString::fromUtf8(joinFrame(topic, plainConfig())));
    spin(300);
    auto send = [&](int i) {
        const QByteArray t = topic.toUtf8(), e = "tick";
        const QByteArray payload = "{\"t\":" + QByteArray::number(nowUs()) + ",\"i\":" + QByteArray::number(i) + "}";
        QByteArray b;
        b += char(3);
        b += char(1);
        b += char(0);
        b += char(t.size());
        b += char(e.size());
        b += char(0);
        b += char(1);
        b += "1" + t + e + payload;
        sender.sendBinaryMessage(b);
        sender.flush();
    };
    // Warm-up second, not counted.
    {
        QElapsedTimer w;
        w.start();
        for (int i = 0; i < rate; ++i) {
            while (w.nsecsElapsed() < qint64(i) * 1'000'000'000 / rate)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            send(i);
        }
        spinUntil([&] { return st.got.load() >= long(rate) * sockets; }, 10000);
        spin(200);
        st.reset();
    }
    // Steady rate: latency of each delivery.
    const int total = rate * seconds;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < total; ++i) {
        while (clock.nsecsElapsed() < qint64(i) * 1'000'000'000 / rate)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        send(i);
    }
    spinUntil([&] { return st.got.load() >= long(total) * sockets; }, 20000);
    const long expected = long(total) * sockets;
    const double p50 = st.pct(0.5), p99 = st.pct(0.99);
    report(qPrintable(QString("fan-out %1 sockets, %2 msg/s: delivered").arg(sockets).arg(rate)),
           100.0 * st.got.load() / expected, "%", "100 %", st.got.load() == expected);
    report("fan-out send-to-delivery p50 (all sockets)", p50, "ms", "<= 10 ms", p50 >= 0 && p50 <= 10);
    report("fan-out send-to-delivery p99 (all sockets)", p99, "ms", "<= 20 ms", p99 >= 0 && p99 <= 20);
    // Burst: how many deliveries per second the service can push.
    st.reset();
    const qint64 t0 = nowUs();
    for (int i = 0; i < burst; ++i)
        send(i);
    spinUntil([&] { return st.got.load() >= long(burst) * sockets; }, 60000);
    const double secs = (st.lastUs.load() - t0) / 1e6;
    const double perSec = st.got.load() / std::max(secs, 1e-6);
    report(qPrintable(QString("fan-out burst %1 msgs x %2 sockets").arg(burst).arg(sockets)), perSec, "deliv/s",
           ">= 100000 deliv/s", perSec >= 100000 && st.got.load() == long(burst) * sockets);
    return 0;
}

int latency(int rate, int seconds)
{
    PGconn *c = pg();
    setupTables(c);
    mws::ServerContext sc;
    sc.keys = mws::Keys::loadOrCreate(env("MW_STACK_DIR") + "/server");
    const QString token = memberToken(c, sc);
    Stats st;
    Receivers rx(1, st);
    const QString topic = "realtime:bench-rows-" + QUuid::createUuid().toString(QUuid::Id128).left(8);
    const QJsonArray changes{QJsonObject{{"event", "INSERT"}, {"schema", "public"}, {"table", "rt_bench_rows"}}};
    rx.open({joinFrame(topic, plainConfig(changes), token)});
    if (!spinUntil([&] { return st.subscribed.load() == 1; }, 10000)) {
        fprintf(stderr, "the subscriber did not subscribe\n");
        return 1;
    }
    const int total = rate * seconds;
    std::thread writer([&] {
        PGconn *w = pg();
        const QByteArray owner = QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < total; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(qint64(i) * 1'000'000 / rate));
            const QByteArray t = QByteArray::number(nowUs());
            const char *vals[2] = {owner.constData(), t.constData()};
            PGresult *r = PQexecParams(w, "insert into public.rt_bench_rows (owner, t) values ($1, $2)", 2, nullptr,
                                       vals, nullptr, nullptr, 0);
            PQclear(r);
        }
        PQfinish(w);
    });
    spinUntil([&] { return st.got.load() >= total; }, seconds * 1000 + 20000);
    writer.join();
    const double p50 = st.pct(0.5), p99 = st.pct(0.99);
    report(qPrintable(QString("row changes at %1/s (RLS): delivered").arg(rate)), 100.0 * st.got.load() / total, "%",
           "100 %", st.got.load() == total);
    report("commit-to-delivery p50", p50, "ms", "<= 2 ms", p50 >= 0 && p50 <= 2);
    report("commit-to-delivery p99", p99, "ms", "<= 20 ms", p99 >= 0 && p99 <= 20);
    PQfinish(c);
    return 0;
}

int rows(int subscribers, int count)
{
    PGconn *c = pg();
    setupTables(c);
    mws::ServerContext sc;
    sc.keys = mws::Keys::loadOrCreate(env("MW_STACK_DIR") + "/server");
    Stats st;
    Receivers rx(4, st);
    const QJsonArray changes{QJsonObject{{"event", "*"}, {"schema", "public"}, {"table", "rt_bench_rows"}}};
    std::vector<QByteArray> joins;
    for (int i = 0; i < subscribers; ++i)
        joins.push_back(
            joinFrame("realtime:bench-feed-" + QString::number(i), plainConfig(changes), memberToken(c, sc)));
    rx.open(joins);
    if (!spinUntil([&] { return st.subscribed.load() == subscribers; }, 30000)) {
        fprintf(stderr, "only %d of %d subscribed\n", st.subscribed.load(), subscribers);
        return 1;
    }
    const double cpu0 = serverCpuSeconds();
    const qint64 t0 = nowUs();
    std::thread writer([&] {
        PGconn *w = pg();
        const QByteArray owner = QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8();
        for (int done = 0; done < count; done += 50) {
            const QByteArray t = QByteArray::number(nowUs());
            exec(w, "insert into public.rt_bench_rows (owner, t) select '" + owner + "', " + t
                        + " from generate_series(1, 50)");
        }
        PQfinish(w);
    });
    const long expected = long(subscribers) * count;
    spinUntil([&] { return st.got.load() >= expected; }, 120000);
    writer.join();
    const double secs = (st.lastUs.load() - t0) / 1e6;
    const double cpu = serverCpuSeconds() - cpu0;
    const double perSec = st.got.load() / std::max(secs, 1e-6);
    report(qPrintable(QString("row-change deliveries with RLS (%1 subs)").arg(subscribers)), perSec, "deliv/s",
           ">= 4000 deliv/s", perSec >= 4000 && st.got.load() == expected);
    report("  service CPU per 1000 deliveries", cpu * 1000.0 / std::max(1L, st.got.load()), "s",
           "(service is one thread)", true);
    PQfinish(c);
    return 0;
}

int idle(int sockets)
{
    Stats st;
    Receivers rx(4, st);
    const qint64 before = serverRssKb();
    rx.open(std::vector<QByteArray>(size_t(sockets), QByteArray()));
    if (!spinUntil([&] { return st.opened.load() == sockets; }, 30000)) {
        fprintf(stderr, "only %d of %d sockets opened\n", st.opened.load(), sockets);
        return 1;
    }
    rx.heartbeat();
    spin(2000);
    const qint64 after = serverRssKb();
    const double perSocket = double(after - before) / sockets;
    report(qPrintable(QString("memory per idle socket (%1 sockets)").arg(sockets)), perSocket, "KiB", "<= 64 KiB",
           before > 0 && perSocket <= 64);
    return 0;
}

// The product's shape: users connected as the client connects (one private reader topic
// each), direct chats in pairs and groups of 50, messages sent through send_message. Every
// delivery is checked against the conversation's members: nothing missing, nothing twice,
// nothing to anyone else.
// What the readers of one run received: (message, user) pairs and send-to-arrival times.
struct Deliveries {
    std::mutex mu;
    std::vector<std::pair<int, int>> seen;
    std::vector<qint64> lat;
    std::atomic<int> joined{0}, refused{0};
    void clear()
    {
        std::lock_guard<std::mutex> l(mu);
        seen.clear();
        lat.clear();
        joined = 0;
        refused = 0;
    }
};

// One socket per user spread over a few threads, as many clients would connect: it joins with
// its own frame, heartbeats every 20 s, retries when turned away, and records each message it
// receives ("b:<index>:<send time>" in the row's body).
class Readers {
public:
    explicit Readers(Deliveries &d) : d_(d)
    {
        for (int t = 0; t < 8; ++t) {
            threads_.push_back(new QThread);
            ctxs_.push_back(new QObject);
            ctxs_.back()->moveToThread(threads_.back());
            threads_.back()->start();
        }
    }
    ~Readers()
    {
        for (size_t i = 0; i < threads_.size(); ++i) {
            QMetaObject::invokeMethod(
                ctxs_[i], [x = ctxs_[i]] { delete x; }, Qt::BlockingQueuedConnection);
            threads_[i]->quit();
            threads_[i]->wait();
            delete threads_[i];
        }
    }
    void open(const QUrl &url, const std::vector<QByteArray> &joins)
    {
        Deliveries *d = &d_;
        for (size_t u = 0; u < joins.size(); ++u) {
            QObject *ctx = ctxs_[u % ctxs_.size()];
            const QByteArray join = joins[u];
            const int user = int(u);
            QMetaObject::invokeMethod(ctx, [ctx, join, user, d, url] {
                auto *ws = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, ctx);
                auto isJoined = std::make_shared<bool>(false);
                QObject::connect(ws, &QWebSocket::connected, ws,
                                 [ws, join] { ws->sendTextMessage(QString::fromUtf8(join)); });
                // A connection turned away while many others are still being set up tries again,
                // as the client's back-off does.
                QObject::connect(ws, &QWebSocket::disconnected, ws, [ws, isJoined, url] {
                    if (!*isJoined)
                        QTimer::singleShot(200, ws, [ws, url] { ws->open(url); });
                });
                auto *beat = new QTimer(ws);
                QObject::connect(beat, &QTimer::timeout, ws, [ws] {
                    if (ws->state() == QAbstractSocket::ConnectedState)
                        ws->sendTextMessage(QStringLiteral("[null,\"hb\",\"phoenix\",\"heartbeat\",{}]"));
                });
                beat->start(20000);
                QObject::connect(ws, &QWebSocket::textMessageReceived, ws, [user, isJoined, d](const QString &text) {
                    const qint64 now = nowUs();
                    const QJsonArray a = QJsonDocument::fromJson(text.toUtf8()).array();
                    const QString ev = a.at(3).toString();
                    const QJsonObject p = a.at(4).toObject();
                    if (ev == "phx_reply" && a.at(1).toString() == "1") {
                        *isJoined = true;
                        (p.value("status").toString() == "ok" ? d->joined : d->refused).fetch_add(1);
                    } else if (ev == "broadcast") {
                        const QJsonObject change = p.value("payload").toObject();
                        if (change.value("table").toString() != "messages"
                            || change.value("type").toString() != "INSERT")
                            return;
                        const QStringList parts = change.value("record").toObject().value("body").toString().split(':');
                        if (parts.size() != 3)
                            return;
                        std::lock_guard<std::mutex> l(d->mu);
                        d->seen.emplace_back(parts[1].toInt(), user);
                        d->lat.push_back(now - parts[2].toLongLong());
                    }
                });
                ws->open(url);
            });
        }
    }

private:
    Deliveries &d_;
    std::vector<QThread *> threads_;
    std::vector<QObject *> ctxs_;
};

struct Conv {
    QByteArray id;
    std::vector<int> members;
};

// The floor: a bare relay in this process on the lean transport, no database and no service
// logic. Each reader says who it is; a send writes the reader-topic frame the service would
// write to every member of the conversation.
class Relay {
public:
    Relay()
    {
        thread_.start();
        ctx_.moveToThread(&thread_);
        QMetaObject::invokeMethod(
            &ctx_,
            [this] {
                server_ = new mws::HttpServer;
                server_->leanWebSocket("/floor", [this](std::unique_ptr<mws::WsPeer> p) {
                    mws::WsPeer *raw = p.get();
                    owned_.push_back(std::move(p));
                    raw->onText = [this, raw](const QByteArray &t) {
                        const QJsonArray a = QJsonDocument::fromJson(t).array();
                        if (a.at(3).toString() != "phx_join")
                            return;
                        const int u = a.at(4).toObject().value("user").toInt();
                        if (size_t(u) >= byUser_.size())
                            byUser_.resize(size_t(u) + 1);
                        byUser_[size_t(u)] = raw;
                        raw->send(mws::WsFrame::make(
                            true,
                            "[\"1\",\"1\",\"realtime:floor\",\"phx_reply\",{\"status\":\"ok\",\"response\":{}}]"));
                    };
                });
                server_->listen(QHostAddress::LocalHost, 0);
                port_ = server_->serverPort();
            },
            Qt::BlockingQueuedConnection);
    }
    ~Relay()
    {
        QMetaObject::invokeMethod(
            &ctx_,
            [this] {
                owned_.clear();
                delete server_;
            },
            Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/floor").arg(port_)); }
    void send(const std::vector<int> &members, const QByteArray &body)
    {
        QMetaObject::invokeMethod(&ctx_, [this, members, body] {
            const mws::WsFrame f = mws::WsFrame::make(
                true,
                "[null,null,\"realtime:user:x\",\"broadcast\",{\"event\":\"INSERT\",\"type\":\"broadcast\",\"payload\":"
                "{\"schema\":\"public\",\"table\":\"messages\",\"type\":\"INSERT\",\"record\":{\"body\":\""
                    + body + "\"}}}]");
            for (int m : members)
                if (size_t(m) < byUser_.size() && byUser_[size_t(m)])
                    byUser_[size_t(m)]->send(f);
        });
    }

private:
    QThread thread_;
    QObject ctx_;
    mws::HttpServer *server_ = nullptr;
    std::vector<std::unique_ptr<mws::WsPeer>> owned_;
    std::vector<mws::WsPeer *> byUser_;
    quint16 port_ = 0;
};

struct Tally {
    long expected = 0, missing = 0, dups = 0, strangers = 0;
    double p50 = -1, p99 = -1;
};

Tally tally(Deliveries &d, const std::vector<Conv> &convs, const std::vector<int> &convOf)
{
    Tally t;
    const int total = int(convOf.size());
    std::lock_guard<std::mutex> l(d.mu);
    std::vector<std::vector<int>> got(static_cast<size_t>(total));
    for (auto [m, u] : d.seen)
        if (m >= 0 && m < total)
            got[size_t(m)].push_back(u);
    for (int i = 0; i < total; ++i) {
        auto &g = got[size_t(i)];
        std::sort(g.begin(), g.end());
        const auto &members = convs[size_t(convOf[size_t(i)])].members;
        t.expected += long(members.size());
        for (size_t k = 0; k < g.size(); ++k) {
            if (k && g[k] == g[k - 1])
                ++t.dups;
            else if (!std::binary_search(members.begin(), members.end(), g[k]))
                ++t.strangers;
        }
        for (int mbr : members)
            if (!std::binary_search(g.begin(), g.end(), mbr))
                ++t.missing;
    }
    std::vector<qint64> lat = d.lat;
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double q) {
        return lat.empty() ? -1.0 : lat[std::min(lat.size() - 1, size_t(q * double(lat.size())))] / 1000.0;
    };
    t.p50 = pct(0.5);
    t.p99 = pct(0.99);
    return t;
}

// Sends at `rate` for `seconds`, direct chats and groups in turn; send(i, conversation index, body).
std::vector<int> sendLoad(int users, int rate, int seconds, const std::vector<Conv> &convs,
                          const std::function<void(int, int, const QByteArray &)> &send)
{
    const int total = rate * seconds;
    std::vector<int> convOf(static_cast<size_t>(total));
    const int groups = users / 50, directs = users / 2;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < total; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(qint64(i) * 1'000'000 / rate));
        const int ci = (i % 2) ? directs + (i / 2) % groups : (i / 2) % directs;
        convOf[size_t(i)] = ci;
        send(i, ci, "b:" + QByteArray::number(i) + ':' + QByteArray::number(nowUs()));
    }
    (void)convs;
    return convOf;
}

int feeds(int users, int rate, int seconds)
{
    users = std::max(100, users - users % 100);
    const QString n = QString::number(users);
    PGconn *c = pg();
    mws::ServerContext sc;
    sc.keys = mws::Keys::loadOrCreate(env("MW_STACK_DIR") + "/server");
    const QByteArray run = QUuid::createUuid().toString(QUuid::Id128).left(8).toUtf8();
    std::vector<QString> ids(static_cast<size_t>(users));
    for (auto &u : ids)
        u = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QByteArray people = "{";
    for (int i = 0; i < users; ++i)
        people += (i ? "," : "") + ids[size_t(i)].toUtf8();
    people += '}';
    // Pairs (2k, 2k+1) are accepted contacts with a direct chat; every 50 form a group.
    exec(c, "set client_min_messages = warning; begin; "
            "insert into auth.users (id, email, raw_user_meta_data) select u, 'rtb' || o || '-"
                + run
                + "@example.com', "
                  "  jsonb_build_object('username', 'rtb"
                + run
                + "_' || o, 'display_name', 'B') "
                  "  from unnest('"
                + people
                + "'::uuid[]) with ordinality x(u, o); "
                  "create temp table rtb_people as select u, o - 1 as n from unnest('"
                + people
                + "'::uuid[]) with ordinality x(u, o); "
                  "insert into public.contacts (requester, addressee, status, accepted_at) "
                  "  select a.u, b.u, 'accepted', now() from rtb_people a join rtb_people b on b.n = a.n + 1 where a.n "
                  "% 2 = 0; "
                  "create temp table rtb_convs as "
                  "  select gen_random_uuid() as id, 'direct' as kind, a.n / 2 as k, least(a.u, b.u) as lo, "
                  "greatest(a.u, b.u) as hi "
                  "    from rtb_people a join rtb_people b on b.n = a.n + 1 where a.n % 2 = 0 "
                  "  union all select gen_random_uuid(), 'group', g, null, null from generate_series(0, "
                + QByteArray::number(users / 50 - 1)
                + ") g; "
                  "insert into public.conversations (id, kind, name, user_low, user_high) "
                  "  select id, kind, case when kind = 'group' then 'bench' end, lo, hi from rtb_convs; "
                  "insert into public.conversation_members (conversation_id, user_id) "
                  "  select c.id, p.u from rtb_convs c join rtb_people p on (c.kind = 'direct' and p.n / 2 = c.k) "
                  "                                                     or (c.kind = 'group' and p.n / 50 = c.k); "
                  "commit;");
    // Conversations with their members, in the order the writer uses them.
    std::vector<Conv> convs;
    {
        PGresult *r = PQexec(
            c, "select c.id::text, array_agg(p.n order by p.n)::text from rtb_convs c "
               "join public.conversation_members m on m.conversation_id = c.id join rtb_people p on p.u = m.user_id "
               "group by c.id, c.kind, c.k order by c.kind, c.k");
        for (int i = 0; i < PQntuples(r); ++i) {
            Conv cv{PQgetvalue(r, i, 0), {}};
            for (const QByteArray &m : QByteArray(PQgetvalue(r, i, 1)).mid(1).chopped(1).split(','))
                cv.members.push_back(m.toInt());
            convs.push_back(std::move(cv));
        }
        PQclear(r);
    }
    Deliveries d;

    // The floor, in the same run: the same readers and sends through a bare loopback relay.
    Tally floor;
    {
        Relay relay;
        Readers readers(d);
        std::vector<QByteArray> joins;
        for (int u = 0; u < users; ++u)
            joins.push_back("[\"1\",\"1\",\"realtime:floor\",\"phx_join\",{\"user\":" + QByteArray::number(u) + "}]");
        readers.open(relay.url(), joins);
        spinUntil([&] { return d.joined.load() == users; }, 60000);
        const std::vector<int> convOf = sendLoad(users, rate, seconds, convs, [&](int, int ci, const QByteArray &body) {
            relay.send(convs[size_t(ci)].members, body);
        });
        long expected = 0;
        for (int ci : convOf)
            expected += long(convs[size_t(ci)].members.size());
        spinUntil(
            [&] {
                std::lock_guard<std::mutex> l(d.mu);
                return long(d.seen.size()) >= expected;
            },
            20000);
        floor = tally(d, convs, convOf);
    }
    d.clear();

    const qint64 rss0 = serverRssKb();
    Readers readers(d);
    std::vector<QByteArray> joins;
    for (int u = 0; u < users; ++u) {
        const QString tok =
            QString::fromUtf8(sc.signJwt(QJsonObject{{"sub", ids[size_t(u)]},
                                                     {"role", "authenticated"},
                                                     {"aal", "aal1"},
                                                     {"exp", QDateTime::currentSecsSinceEpoch() + 3600}}));
        joins.push_back(joinFrame("realtime:user:" + ids[size_t(u)],
                                  QJsonObject{{"broadcast", QJsonObject{{"self", false}}}, {"private", true}}, tok));
    }
    QElapsedTimer connecting;
    connecting.start();
    readers.open(socketUrl(), joins);
    const bool allJoined = spinUntil([&] { return d.joined.load() + d.refused.load() == users; }, 180000);
    const double connectSecs = connecting.elapsed() / 1000.0;
    spin(1000);
    const qint64 rss1 = serverRssKb();
    // Long enough for every reader's heartbeat to fall inside the window.
    const double cpuIdle0 = serverCpuSeconds();
    spin(21000);
    const double idleCpu = (serverCpuSeconds() - cpuIdle0) / 21.0 * 100.0;

    // Sends through send_message, as the sender's role and claims.
    std::atomic<int> failed{0};
    const double cpuSend0 = serverCpuSeconds();
    std::vector<int> convOf;
    std::vector<qint64> callUs; // the sender's own call, commit included
    std::thread writer([&] {
        PGconn *w = pg();
        convOf = sendLoad(users, rate, seconds, convs, [&](int i, int ci, const QByteArray &body) {
            const Conv &cv = convs[size_t(ci)];
            const int sender = cv.members[size_t(i / 7) % cv.members.size()];
            const QByteArray claims =
                "{\"sub\":\"" + ids[size_t(sender)].toUtf8() + "\",\"role\":\"authenticated\",\"aal\":\"aal1\"}";
            const QByteArray msgId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUtf8();
            const char *vals[4] = {claims.constData(), msgId.constData(), cv.id.constData(), body.constData()};
            const qint64 t0 = nowUs();
            PGresult *r = PQexecParams(w,
                                       "with s as (select set_config('request.jwt.claims', $1, true), "
                                       "set_config('role', 'authenticated', true)) "
                                       "select public.send_message($2::uuid, $3::uuid, $4) from s",
                                       4, nullptr, vals, nullptr, nullptr, 0);
            if (PQresultStatus(r) != PGRES_TUPLES_OK && failed.fetch_add(1) == 0)
                fprintf(stderr, "send_message failed: %s\n", PQresultErrorMessage(r));
            callUs.push_back(nowUs() - t0);
            PQclear(r);
            exec(w, "reset role");
        });
        PQfinish(w);
    });
    writer.join();
    long expected = 0;
    for (int ci : convOf)
        expected += long(convs[size_t(ci)].members.size());
    spinUntil(
        [&] {
            std::lock_guard<std::mutex> l(d.mu);
            return long(d.seen.size()) >= expected;
        },
        20000);
    spin(500);
    const double sendCpu = serverCpuSeconds() - cpuSend0;
    const Tally t = tally(d, convs, convOf);

    report(qPrintable("floor: bare loopback relay (" + n + " readers), p50"), floor.p50, "ms", "(floor)",
           floor.missing == 0);
    report("floor: p99", floor.p99, "ms", "(floor)", floor.missing == 0);
    report(qPrintable("reader topics joined (" + n + " users)"), d.joined.load(), "users", "all",
           allJoined && d.joined.load() == users);
    report("  connecting them all", connectSecs, "s", "(recorded)", true);
    report(qPrintable(QString("send_message at %1/s: sends refused").arg(rate)), failed.load(), "sends", "0",
           failed.load() == 0);
    std::sort(callUs.begin(), callUs.end());
    const double callP50 = callUs.empty() ? -1 : callUs[callUs.size() / 2] / 1000.0;
    report("  the send_message call itself, p50", callP50, "ms", "(part of the p50)", true);
    report("  send-to-delivery p50", t.p50, "ms", "<= 5 ms", t.p50 >= 0 && t.p50 <= 5);
    report("  send-to-delivery p99", t.p99, "ms", "<= 25 ms", t.p99 >= 0 && t.p99 <= 25);
    report("  deliveries missing", t.missing, "", "0", t.missing == 0);
    report("  deliveries twice", t.dups, "", "0", t.dups == 0);
    report("  deliveries to non-members", t.strangers, "", "0", t.strangers == 0);
    report("  service memory per connected user", double(rss1 - rss0) / users, "KiB", "<= 40 KiB",
           rss0 > 0 && double(rss1 - rss0) / users <= 40);
    report("  service CPU, all connected and idle (21 s)", idleCpu, "% core", "<= 1 %", idleCpu <= 1);
    report("  service CPU per 1000 deliveries (sends)", t.expected ? sendCpu * 1000.0 / double(t.expected) : -1, "s",
           "(recorded)", true);
    exec(c, "delete from auth.users where id = any('" + people + "'::uuid[])");
    PQfinish(c);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (env("MW_API_URL").isEmpty()) {
        fprintf(stderr, "rt_bench: MW_API_URL is not set (run through ./dev bench)\n");
        return 77;
    }
    const QStringList a = app.arguments();
    const QString mode = a.value(1);
    auto arg = [&](int i, int def) { return a.size() > i ? a[i].toInt() : def; };
    if (mode == "fanout")
        return fanout(arg(2, 500), arg(3, 100), arg(4, 3), arg(5, 400));
    if (mode == "latency")
        return latency(arg(2, 500), arg(3, 5));
    if (mode == "rows")
        return rows(arg(2, 50), arg(3, 2000));
    if (mode == "idle")
        return idle(arg(2, 2000));
    if (mode == "feeds")
        return feeds(arg(2, 1000), arg(3, 500), arg(4, 5));
    fprintf(stderr, "usage: rt_bench fanout [sockets rate seconds burst] | latency [rate seconds] | rows [subscribers "
                    "rows] | idle [sockets] | feeds [users rate seconds]\n");
    return 2;
}
