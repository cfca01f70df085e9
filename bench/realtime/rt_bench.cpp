// Load program for the realtime service on the running stack (loopback only, bounded in
// count and time). Modes: fanout, latency, rows, idle; see run.sh for the figures and floors.
#include "core/context.h"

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
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

qint64 nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QString env(const char *n) { return qEnvironmentVariable(n); }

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

void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

template <class F>
bool spinUntil(F pred, int ms)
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
        got.fetch_add(1);
        lastUs.store(n);
    }
    void reset()
    {
        std::lock_guard<std::mutex> l(mu);
        latUs.clear();
        got = 0;
    }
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
            QMetaObject::invokeMethod(ctxs_[i], [c = ctxs_[i]] { delete c; }, Qt::BlockingQueuedConnection);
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
                QObject::connect(ws, &QWebSocket::connected, ws, [ws, join, st] {
                    st->opened.fetch_add(1);
                    if (!join.isEmpty())
                        ws->sendTextMessage(QString::fromUtf8(join));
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
                            fprintf(stderr, "join refused: %s\n", QJsonDocument(p).toJson(QJsonDocument::Compact).constData());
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

PGconn *pg()
{
    PGconn *c = PQconnectdb(env("MW_PG_CONNINFO").toUtf8().constData());
    if (PQstatus(c) != CONNECTION_OK) {
        fprintf(stderr, "cannot reach PostgreSQL: %s\n", PQerrorMessage(c));
        exit(2);
    }
    return c;
}

void exec(PGconn *c, const QByteArray &sql)
{
    PGresult *r = PQexec(c, sql.constData());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
        fprintf(stderr, "SQL failed: %s\n", PQresultErrorMessage(r));
        exit(2);
    }
    PQclear(r);
}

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
    return QString::fromUtf8(sc.signJwt(QJsonObject{{"sub", user}, {"role", "authenticated"}, {"aal", "aal1"},
                                                    {"exp", QDateTime::currentSecsSinceEpoch() + 3600}}));
}

qint64 serverRssKb()
{
    QFile f(env("MW_STACK_DIR") + "/server.pid");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    QFile st("/proc/" + f.readAll().trimmed() + "/status");
    if (!st.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : st.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

double serverCpuSeconds()
{
    QFile f(env("MW_STACK_DIR") + "/server.pid");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    QFile st("/proc/" + f.readAll().trimmed() + "/stat");
    if (!st.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray s = st.readAll();
    const QList<QByteArray> parts = s.mid(s.lastIndexOf(')') + 2).split(' ');
    return (parts.value(11).toDouble() + parts.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

void report(const char *name, double value, const char *unit, const char *floorText, bool pass)
{
    printf("%-44s %12.2f %-10s floor %-22s %s\n", name, value, unit, floorText, pass ? "ok" : "BELOW FLOOR");
    fflush(stdout);
}

int fanout(int sockets, int rate, int seconds, int burst)
{
    Stats st;
    Receivers rx(qEnvironmentVariableIntValue("RT_BENCH_THREADS") > 0 ? qEnvironmentVariableIntValue("RT_BENCH_THREADS") : 8, st);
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
    report(qPrintable(QString("fan-out %1 sockets, %2 msg/s: delivered").arg(sockets).arg(rate)), 100.0 * st.got.load() / expected, "%", "100 %", st.got.load() == expected);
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
    report(qPrintable(QString("fan-out burst %1 msgs x %2 sockets").arg(burst).arg(sockets)), perSec, "deliv/s", ">= 100000 deliv/s", perSec >= 100000 && st.got.load() == long(burst) * sockets);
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
            PGresult *r = PQexecParams(w, "insert into public.rt_bench_rows (owner, t) values ($1, $2)", 2, nullptr, vals,
                                       nullptr, nullptr, 0);
            PQclear(r);
        }
        PQfinish(w);
    });
    spinUntil([&] { return st.got.load() >= total; }, seconds * 1000 + 20000);
    writer.join();
    const double p50 = st.pct(0.5), p99 = st.pct(0.99);
    report(qPrintable(QString("row changes at %1/s (RLS): delivered").arg(rate)), 100.0 * st.got.load() / total, "%", "100 %", st.got.load() == total);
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
        joins.push_back(joinFrame("realtime:bench-feed-" + QString::number(i), plainConfig(changes), memberToken(c, sc)));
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
            exec(w, "insert into public.rt_bench_rows (owner, t) select '" + owner + "', " + t + " from generate_series(1, 50)");
        }
        PQfinish(w);
    });
    const long expected = long(subscribers) * count;
    spinUntil([&] { return st.got.load() >= expected; }, 120000);
    writer.join();
    const double secs = (st.lastUs.load() - t0) / 1e6;
    const double cpu = serverCpuSeconds() - cpu0;
    const double perSec = st.got.load() / std::max(secs, 1e-6);
    report(qPrintable(QString("row-change deliveries with RLS (%1 subs)").arg(subscribers)), perSec, "deliv/s", ">= 4000 deliv/s", perSec >= 4000 && st.got.load() == expected);
    report("  service CPU per 1000 deliveries", cpu * 1000.0 / std::max(1L, st.got.load()), "s", "(service is one thread)", true);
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
    report(qPrintable(QString("memory per idle socket (%1 sockets)").arg(sockets)), perSocket, "KiB", "<= 64 KiB", before > 0 && perSocket <= 64);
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
    fprintf(stderr, "usage: rt_bench fanout [sockets rate seconds burst] | latency [rate seconds] | rows [subscribers rows] | idle [sockets]\n");
    return 2;
}
