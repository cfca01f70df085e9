// The realtime service on the running stack: real sockets, real PostgreSQL, real policies.
#include "core/context.h"
#include "rt_client.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>
#include <libpq-fe.h>

using rttest::Client;
using rttest::Frame;

namespace {

QString env(const char *n) { return qEnvironmentVariable(n); }

// Shares one database connection, one set of signing keys and one readiness flag among the tests.
// Because they run against a stack that keeps its data, the tests draw random user ids and topics
// instead of relying on empty tables.
class Stack : public ::testing::Test {
protected:
    // Runs once before the first test. The SQL may meet a database that an earlier run has
    // prepared, so the table, policies and publication entry are created only where they do not
    // exist yet.
    static void SetUpTestSuite()
    {
        // Returning here leaves ready_ false, and SetUp then skips each test instead of failing it
        // on a machine without the stack.
        if (env("MW_API_URL").isEmpty() || env("MW_PG_CONNINFO").isEmpty() || env("MW_STACK_DIR").isEmpty())
            return;
        pg_ = PQconnectdb(env("MW_PG_CONNINFO").toUtf8().constData());
        // A failed connection also ends in skipped tests. libpq still hands back a connection
        // object in that case, so pg_ is kept for TearDownTestSuite to release.
        if (PQstatus(pg_) != CONNECTION_OK)
            return;
        // A table of our own with an owner rule, in the publication, and a topic rule for
        // "rtprobe:<user id>" on realtime.messages: what the service must honour, nothing more.
        exec(R"SQL(
            create table if not exists public.rt_probe_items (
              id bigserial primary key, owner uuid not null, body text, tag text);
            alter table public.rt_probe_items enable row level security;
            alter table public.rt_probe_items replica identity full;
            grant select, insert, update, delete on public.rt_probe_items to authenticated;
            do $$ begin
              if not exists (select 1 from pg_policies where tablename = 'rt_probe_items' and policyname = 'rt_probe_owner') then
                create policy rt_probe_owner on public.rt_probe_items for select to authenticated using (owner = auth.uid());
              end if;
              if not exists (select 1 from pg_publication_tables where pubname = 'supabase_realtime' and tablename = 'rt_probe_items') then
                alter publication supabase_realtime add table public.rt_probe_items;
              end if;
              if not exists (select 1 from pg_policies where schemaname = 'realtime' and policyname = 'rt_probe_topic_read') then
                create policy rt_probe_topic_read on realtime.messages for select to authenticated
                  using (realtime.topic() = 'rtprobe:' || auth.uid()::text);
                create policy rt_probe_topic_write on realtime.messages for insert to authenticated
                  with check (realtime.topic() = 'rtprobe:' || auth.uid()::text);
              end if;
            end $$;
        )SQL");
        // The keys come from the stack's own directory, so tokens signed here can pass the
        // service's signature check. ready_ is set after this, as token() needs keys_.
        keys_ = mws::Keys::loadOrCreate(env("MW_STACK_DIR") + "/server");
        ready_ = true;
    }
    static void TearDownTestSuite()
    {
        if (pg_)
            PQfinish(pg_);
        pg_ = nullptr;
    }
    void SetUp() override
    {
        if (!ready_)
            GTEST_SKIP() << "needs the running stack (MW_API_URL, MW_PG_CONNINFO, MW_STACK_DIR)";
        api_ = env("MW_API_URL");
        anon_ = env("MW_ANON_KEY");
    }

    // Counts both a plain command and a statement returning rows as success. A failure is recorded
    // without stopping the test, so a step that later steps depend on wraps the call in
    // ASSERT_TRUE.
    static bool exec(const QByteArray &sql)
    {
        PGresult *r = PQexec(pg_, sql.constData());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        if (!ok)
            ADD_FAILURE() << PQresultErrorMessage(r);
        PQclear(r);
        return ok;
    }
    // Gives the first column of the first row as text. An "insert ... returning" works too, as it
    // yields rows; a statement with no rows records a failure and returns an empty value.
    static QByteArray scalar(const QByteArray &sql)
    {
        PGresult *r = PQexec(pg_, sql.constData());
        QByteArray v;
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0)
            v = PQgetvalue(r, 0, 0);
        else
            ADD_FAILURE() << PQresultErrorMessage(r);
        PQclear(r);
        return v;
    }

    // Signs an access token for the given user that ends ttl seconds from now. A negative ttl
    // gives a token that has already run out: -30 puts exp half a minute in the past. There is no
    // session_id claim, so the session test signs its own.
    static QString token(const QString &user, qint64 ttl = 3600)
    {
        mws::ServerContext c;
        c.keys = keys_;
        return QString::fromUtf8(c.signJwt(QJsonObject{{"sub", user},
                                                       {"role", "authenticated"},
                                                       {"aud", "authenticated"},
                                                       {"aal", "aal1"},
                                                       {"exp", QDateTime::currentSecsSinceEpoch() + ttl}}));
    }
    static QString uid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }
    // The random suffix keeps tests, and repeated runs on the same stack, out of each other's
    // channels. The "realtime:" prefix has nine characters, which the REST test cuts off again.
    static QString topic(const QString &what) { return "realtime:" + what + "-" + uid().left(8); }

    // Builds the config object of a join. Presence is switched on by giving a key: an empty one
    // sends enabled as false, so tests that do not name a key take no part in presence.
    static QJsonObject config(bool self = false, bool ack = false, const QString &key = {}, QJsonArray changes = {},
                              bool priv = false)
    {
        return QJsonObject{{"broadcast", QJsonObject{{"self", self}, {"ack", ack}}},
                           {"presence", QJsonObject{{"key", key}, {"enabled", !key.isEmpty()}}},
                           {"postgres_changes", changes},
                           {"private", priv}};
    }
    // One binding on the probe table. The filter is left out when empty, so the service gets no
    // filter field at all instead of a blank one.
    static QJsonArray itemsBinding(const QString &event = "*", const QString &filter = {})
    {
        QJsonObject b{{"event", event}, {"schema", "public"}, {"table", "rt_probe_items"}};
        if (!filter.isEmpty())
            b.insert("filter", filter);
        return QJsonArray{b};
    }

    QString api_, anon_;
    static inline PGconn *pg_ = nullptr;
    static inline bool ready_ = false;
    static inline mws::Keys keys_;
};

// A service of our own on the same database and keys, with extra settings of its own.
class OwnService {
public:
    // Copies the stack's configuration with a port of its own and appends the extra settings, then
    // starts the service. False means that a requirement is missing or that nothing answered, and
    // the callers skip their test.
    bool start(const QString &extra = {})
    {
        bin_ = env("MW_BUILD_DIR") + "/bin/murmelwick-server";
        QFile confFile(env("MW_STACK_DIR") + "/server.conf");
        if (!QFile::exists(bin_) || !confFile.open(QIODevice::ReadOnly))
            return false;
        QTcpServer probe;
        // Port 0 lets the system pick a free port. The probe has to be closed again before the
        // service can listen on the same number.
        if (!probe.listen(QHostAddress::LocalHost, 0))
            return false;
        const quint16 port = probe.serverPort();
        probe.close();
        QString conf = QString::fromUtf8(confFile.readAll());
        // The (?m) flag lets ^ match at each line start, so a line "port=8000" is replaced while a
        // key that merely ends in "port" is left alone. Extra settings go at the end of the file,
        // so a caller that needs a section must begin with its header.
        conf.replace(QRegularExpression("(?m)^port=\\d+"), "port=" + QString::number(port));
        conf += "\n" + extra + "\n";
        confPath_ = dir_.filePath("server.conf");
        QFile out(confPath_);
        if (!out.open(QIODevice::WriteOnly))
            return false;
        out.write(conf.toUtf8());
        out.close();
        api = "http://127.0.0.1:" + QString::number(port);
        // The service's error output goes straight to the test's own, where it can be read next to
        // a failed expectation.
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        return restart();
    }
    // Starts the process with the configuration written by start(), so start() must have run
    // before. The earlier process must have ended, since a QProcess runs one program at a time.
    bool restart()
    {
        proc.start(bin_, {"--config", confPath_});
        Client c;
        // The service counts as up once a WebSocket opens. With up to 200 ms for an attempt and
        // 100 ms between attempts, 100 rounds give it about 30 seconds.
        for (int i = 0; i < 100; ++i) {
            if (c.open(api, env("MW_ANON_KEY"), 200))
                return true;
            rttest::spin(100);
        }
        return false;
    }
    // Waits up to ten seconds for the process to end. This body runs before the members are
    // destroyed, so the temporary directory with the configuration is still there while the
    // service shuts down.
    ~OwnService()
    {
        proc.terminate();
        proc.waitForFinished(10000);
    }
    QString api;
    QProcess proc;

private:
    QString bin_, confPath_;
    QTemporaryDir dir_;
};

// Anything but "ok" is false, including the "timeout" that Client::join puts in place of a missing
// reply.
bool isOk(const QJsonObject &reply) { return reply.value("status").toString() == "ok"; }
// A reply without a response object or reason gives an empty string, so comparisons with an
// expected reason fail plainly and need no check beforehand.
QString reason(const QJsonObject &reply) { return reply.value("response").toObject().value("reason").toString(); }

TEST_F(Stack, JoinReplyEchoesBindingsWithIdsInBothVersions)
{
    for (bool v2 : {true, false}) {
        SCOPED_TRACE(v2 ? "vsn 2.0.0" : "vsn 1.0.0");
        Client a(v2);
        ASSERT_TRUE(a.open(api_, anon_));
        const QString t = topic("join");
        QJsonArray changes{
            QJsonObject{{"event", "INSERT"}, {"schema", "public"}, {"table", "rt_probe_items"}, {"filter", "tag=eq.x"}},
            QJsonObject{{"event", "UPDATE"}, {"schema", "public"}, {"table", "rt_probe_items"}},
            QJsonObject{{"event", "UPDATE"}, {"schema", "public"}, {"table", "rt_probe_items"}}};
        QString jr;
        const QJsonObject r = a.join(t, config(false, false, {}, changes), {}, &jr);
        ASSERT_TRUE(isOk(r)) << QJsonDocument(r).toJson().toStdString();
        const QJsonArray echoed = r.value("response").toObject().value("postgres_changes").toArray();
        ASSERT_EQ(echoed.size(), 3);
        for (int i = 0; i < 3; ++i) {
            QJsonObject e = echoed[i].toObject();
            EXPECT_TRUE(e.value("id").isDouble());
            e.remove("id");
            EXPECT_EQ(e, changes[i].toObject());
        }
        EXPECT_EQ(echoed[1].toObject().value("id"), echoed[2].toObject().value("id"));
        EXPECT_NE(echoed[0].toObject().value("id"), echoed[1].toObject().value("id"));
        const auto sys = a.waitEvent(t, "system");
        ASSERT_TRUE(sys);
        EXPECT_EQ(sys->payload.value("message").toString(), "Subscribed to PostgreSQL");
        EXPECT_EQ(sys->payload.value("status").toString(), "ok");

        // Heartbeat, a push to an unknown topic, leave.
        const QString h = a.nextRef();
        a.send(QJsonValue::Null, h, "phoenix", "heartbeat", {});
        const auto hb = a.waitReply(h);
        ASSERT_TRUE(hb);
        EXPECT_TRUE(isOk(hb->payload));
        const QString u = a.nextRef();
        a.send("99", u, "realtime:nobody-here", "broadcast",
               {{"type", "broadcast"}, {"event", "x"}, {"payload", QJsonObject{}}});
        const auto um = a.waitReply(u);
        ASSERT_TRUE(um);
        EXPECT_EQ(reason(um->payload), "unmatched topic");
        const QString l = a.nextRef();
        a.send(jr, l, t, "phx_leave", {});
        ASSERT_TRUE(a.waitReply(l));
        const auto closed = a.waitEvent(t, "phx_close");
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->ref.toString(), jr);
    }
}

TEST_F(Stack, BroadcastHonoursSelfAndAckAcrossVersions)
{
    Client a, b, c(false);
    ASSERT_TRUE(a.open(api_, anon_));
    ASSERT_TRUE(b.open(api_, anon_));
    ASSERT_TRUE(c.open(api_, anon_));
    const QString t = topic("bc");
    QString ja, jb;
    ASSERT_TRUE(isOk(a.join(t, config(true, true), {}, &ja)));
    ASSERT_TRUE(isOk(b.join(t, config(false, false), {}, &jb)));
    ASSERT_TRUE(isOk(c.join(t, config())));

    const QString ref = a.nextRef();
    a.sendBroadcast(ja, ref, t, "typing", QJsonObject{{"u", "x"}});
    const auto ack = a.waitReply(ref);
    ASSERT_TRUE(ack);
    EXPECT_TRUE(isOk(ack->payload));
    for (Client *cl : {&a, &b, &c}) {
        const auto f = cl->waitEvent(t, "broadcast");
        ASSERT_TRUE(f);
        EXPECT_EQ(f->payload.value("event").toString(), "typing");
        EXPECT_EQ(f->payload.value("payload").toObject(), QJsonObject({{"u", "x"}}));
    }
    // The vsn 1 subscriber got the JSON form, not a binary frame.
    EXPECT_TRUE(c.frames().isEmpty());

    // Without self the sender hears nothing back; without ack no reply.
    const QString r2 = b.nextRef();
    b.send(jb, r2, t, "broadcast",
           QJsonObject{{"type", "broadcast"}, {"event", "call"}, {"payload", QJsonObject{{"k", 1}}}});
    const auto got = a.waitEvent(t, "broadcast");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload.value("event").toString(), "call");
    EXPECT_FALSE(b.waitFor([](const Frame &f) { return f.event == "broadcast" || f.event == "phx_reply"; }, 300));
}

TEST_F(Stack, BroadcastsFromTheRestApiAndTheDatabaseReachSubscribers)
{
    Client c;
    ASSERT_TRUE(c.open(api_, anon_));
    const QString t = topic("sent");
    ASSERT_TRUE(isOk(c.join(t, config())));
    const QString name = t.mid(9);

    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(api_ + "/realtime/v1/api/broadcast"));
    req.setRawHeader("apikey", anon_.toUtf8());
    req.setRawHeader("Authorization", "Bearer " + anon_.toUtf8());
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    auto post = [&](const QByteArray &body) {
        QNetworkReply *r = nam.post(req, body);
        while (!r->isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        r->deleteLater();
        return status;
    };
    EXPECT_EQ(post(QJsonDocument(QJsonObject{{"messages", QJsonArray{QJsonObject{{"topic", name},
                                                                                 {"event", "rest"},
                                                                                 {"payload", QJsonObject{{"n", 1}}}}}}})
                       .toJson()),
              202);
    const auto viaRest = c.waitEvent(t, "broadcast");
    ASSERT_TRUE(viaRest);
    EXPECT_EQ(viaRest->payload.value("event").toString(), "rest");
    EXPECT_EQ(post("{not json"), 422);
    // One message at /broadcast/<topic>/events/<event>: a vsn 2 subscriber gets the binary form.
    req.setUrl(QUrl(api_ + "/realtime/v1/api/broadcast/" + name + "/events/single"));
    EXPECT_EQ(post(R"({"z":3})"), 202);
    const auto single = c.waitEvent(t, "broadcast");
    ASSERT_TRUE(single);
    EXPECT_TRUE(single->binary);
    EXPECT_EQ(single->payload.value("event").toString(), "single");
    EXPECT_EQ(single->payload.value("payload").toObject().value("z").toInt(), 3);
    req.setUrl(QUrl(api_ + "/realtime/v1/api/broadcast"));
    // A private message from an anonymous caller is dropped, still answered 202.
    EXPECT_EQ(post(QJsonDocument(QJsonObject{{"messages", QJsonArray{QJsonObject{{"topic", name},
                                                                                 {"event", "p"},
                                                                                 {"private", true},
                                                                                 {"payload", QJsonObject{}}}}}})
                       .toJson()),
              202);

    exec("insert into realtime.messages (topic, extension, event, payload, private) values ('" + name.toUtf8()
         + "', 'broadcast', 'db', '{\"k\": 2}', false)");
    const auto viaDb = c.waitEvent(t, "broadcast");
    ASSERT_TRUE(viaDb);
    EXPECT_EQ(viaDb->payload.value("event").toString(), "db");
    EXPECT_EQ(viaDb->payload.value("payload").toObject().value("k").toInt(), 2);
    EXPECT_FALSE(c.waitEvent(t, "broadcast", 200)); // the private one never came

    // A transaction writing more broadcasts than can be announced makes the channel read again.
    exec("insert into realtime.messages (topic, extension, event, payload, private) select '" + name.toUtf8()
         + "', 'broadcast', 'bulk', jsonb_build_object('n', g), false from generate_series(1, 10050) g");
    ASSERT_TRUE(c.waitFor([&](const Frame &f) { return f.topic == t && f.event == "phx_error"; }, rttest::kWaitMs))
        << "the subscriber was not told that it missed broadcasts";
}

// The service passes a database broadcast's payload on as the database printed it: payloads
// whose text looks like the note's own keys reach the reader whole, in both note forms.
TEST_F(Stack, DatabaseBroadcastPayloadsArriveWhole)
{
    Client c;
    ASSERT_TRUE(c.open(api_, anon_));
    const QString t = topic("whole");
    ASSERT_TRUE(isOk(c.join(t, config())));
    const QString name = t.mid(9);
    const QByteArray tricky =
        R"({"private": true, "s": "a, \"payload\": b, \"private\": false}", "n": {"private": false}, "u": "olá"})";
    const QByteArray large = R"({"big": ")" + QByteArray(9000, 'x') + R"(", "private": true})"; // read by id
    for (const QByteArray &payload : {tricky, large}) {
        exec("insert into realtime.messages (topic, extension, event, payload, private) values ('" + name.toUtf8()
             + "', 'broadcast', 'whole', '" + payload + "', false)");
        const auto got = c.waitEvent(t, "broadcast");
        ASSERT_TRUE(got) << "the broadcast arrived";
        EXPECT_EQ(got->payload.value("event").toString(), "whole");
        EXPECT_FALSE(got->payload.value("meta").toObject().value("id").toString().isEmpty()) << "its id";
        EXPECT_EQ(got->payload.value("payload").toObject(), QJsonDocument::fromJson(payload).object())
            << payload.left(80).constData();
    }
}

TEST_F(Stack, PresenceJoinAndLeaveBetweenTwoSockets)
{
    auto a = std::make_unique<Client>();
    Client b;
    ASSERT_TRUE(a->open(api_, anon_));
    ASSERT_TRUE(b.open(api_, anon_));
    const QString t = topic("presence");
    QString ja, jb;
    ASSERT_TRUE(isOk(a->join(t, config(false, false, "alice"), {}, &ja)));
    const auto s0 = a->waitEvent(t, "presence_state");
    ASSERT_TRUE(s0);
    EXPECT_TRUE(s0->payload.isEmpty());

    const QString tr = a->nextRef();
    a->send(ja, tr, t, "presence",
            {{"type", "presence"}, {"event", "track"}, {"payload", QJsonObject{{"status", "online"}}}});
    ASSERT_TRUE(a->waitReply(tr));
    const auto d0 = a->waitEvent(t, "presence_diff"); // the tracker hears its own join
    ASSERT_TRUE(d0);
    const QJsonArray metas = d0->payload.value("joins").toObject().value("alice").toObject().value("metas").toArray();
    ASSERT_EQ(metas.size(), 1);
    EXPECT_EQ(metas[0].toObject().value("status").toString(), "online");
    EXPECT_FALSE(metas[0].toObject().value("phx_ref").toString().isEmpty());

    ASSERT_TRUE(isOk(b.join(t, config(false, false, "bob"), {}, &jb)));
    const auto s1 = b.waitEvent(t, "presence_state");
    ASSERT_TRUE(s1);
    EXPECT_TRUE(s1->payload.contains("alice"));
    const QString tb = b.nextRef();
    b.send(jb, tb, t, "presence",
           {{"type", "presence"}, {"event", "track"}, {"payload", QJsonObject{{"status", "away"}}}});
    const auto d1 = a->waitEvent(t, "presence_diff");
    ASSERT_TRUE(d1);
    EXPECT_TRUE(d1->payload.value("joins").toObject().contains("bob"));

    // Tracking something else replaces the meta: a leave of the old one and a join of the new.
    const QString tr2 = a->nextRef();
    a->send(ja, tr2, t, "presence",
            {{"type", "presence"}, {"event", "track"}, {"payload", QJsonObject{{"status", "busy"}}}});
    const auto upd = b.waitFor([&](const Frame &f) {
        return f.event == "presence_diff" && f.payload.value("joins").toObject().contains("alice");
    });
    ASSERT_TRUE(upd);
    EXPECT_TRUE(upd->payload.value("leaves").toObject().contains("alice"));

    a.reset(); // the socket goes away without a word
    const auto gone = b.waitFor([&](const Frame &f) {
        return f.event == "presence_diff" && f.payload.value("leaves").toObject().contains("alice");
    });
    ASSERT_TRUE(gone);
}

TEST_F(Stack, RowChangesReachOnlyThoseTheRowRulesLetSeeThem)
{
    const QString member = uid(), stranger = uid();
    Client m, s, anon, red;
    for (Client *c : {&m, &s, &anon, &red})
        ASSERT_TRUE(c->open(api_, anon_));
    const QString tm = topic("rows"), ts = topic("rows"), ta = topic("rows"), tr = topic("rows");
    const QJsonObject rm = m.join(tm, config(false, false, {}, itemsBinding()), token(member));
    ASSERT_TRUE(isOk(rm)) << QJsonDocument(rm).toJson().toStdString();
    ASSERT_TRUE(isOk(s.join(ts, config(false, false, {}, itemsBinding()), token(stranger))));
    ASSERT_TRUE(isOk(anon.join(ta, config(false, false, {}, itemsBinding()))));
    ASSERT_TRUE(isOk(red.join(tr, config(false, false, {}, itemsBinding("INSERT", "tag=eq.red")), token(member))));
    for (auto [c, t] : {std::pair{&m, tm}, {&s, ts}, {&anon, ta}, {&red, tr}}) {
        const auto sys = c->waitEvent(t, "system");
        ASSERT_TRUE(sys);
        ASSERT_EQ(sys->payload.value("status").toString(), "ok")
            << sys->payload.value("message").toString().toStdString();
    }
    const qint64 bindingId =
        rm.value("response").toObject().value("postgres_changes").toArray()[0].toObject().value("id").toInteger();

    const QByteArray id = scalar("insert into public.rt_probe_items (owner, body, tag) values ('" + member.toUtf8()
                                 + "', 'oi', 'blue') returning id");
    const auto ins = m.waitEvent(tm, "postgres_changes");
    ASSERT_TRUE(ins);
    EXPECT_EQ(ins->payload.value("ids").toArray(), QJsonArray{bindingId});
    const QJsonObject data = ins->payload.value("data").toObject();
    EXPECT_EQ(data.value("type").toString(), "INSERT");
    EXPECT_EQ(data.value("schema").toString(), "public");
    EXPECT_EQ(data.value("table").toString(), "rt_probe_items");
    EXPECT_EQ(data.value("record").toObject().value("id").toInteger(), id.toLongLong()); // int8 as a JSON number
    EXPECT_EQ(data.value("record").toObject().value("body").toString(), "oi");
    EXPECT_TRUE(data.value("errors").isNull());
    EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)")
                    .match(data.value("commit_timestamp").toString())
                    .hasMatch());
    EXPECT_TRUE(data.value("columns").toArray().contains(QJsonObject{{"name", "id"}, {"type", "int8"}}));

    exec("update public.rt_probe_items set body = 'editado' where id = " + id);
    const auto upd = m.waitEvent(tm, "postgres_changes");
    ASSERT_TRUE(upd);
    EXPECT_EQ(upd->payload.value("data").toObject().value("type").toString(), "UPDATE");
    EXPECT_EQ(upd->payload.value("data").toObject().value("record").toObject().value("body").toString(), "editado");
    EXPECT_EQ(upd->payload.value("data").toObject().value("old_record").toObject().value("id").toInteger(),
              id.toLongLong());

    // The filtered channel hears a red insert only; a row too large for a note still arrives whole.
    const QByteArray big(20000, 'x');
    exec("insert into public.rt_probe_items (owner, body, tag) values ('" + member.toUtf8() + "', '" + big
         + "', 'red')");
    const auto redIns = red.waitEvent(tr, "postgres_changes");
    ASSERT_TRUE(redIns);
    EXPECT_EQ(redIns->payload.value("data").toObject().value("record").toObject().value("body").toString().size(),
              big.size());
    EXPECT_EQ(redIns->payload.value("data").toObject().value("record").toObject().value("tag").toString(), "red");
    ASSERT_TRUE(m.waitEvent(tm, "postgres_changes")); // the member's unfiltered channel too

    // A delete is checked against the rules as the row was, and carries the key only.
    exec("delete from public.rt_probe_items where id = " + id);
    const auto del = m.waitEvent(tm, "postgres_changes");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->payload.value("data").toObject().value("type").toString(), "DELETE");
    EXPECT_EQ(del->payload.value("data").toObject().value("old_record").toObject(),
              QJsonObject({{"id", id.toLongLong()}}));
    EXPECT_FALSE(del->payload.value("data").toObject().contains("record"));

    // Neither the stranger nor an anonymous socket ever heard of the rows, not even their deletion.
    rttest::spin(300);
    for (Client *c : {&s, &anon}) {
        const auto seen = c->waitFor([](const Frame &f) { return f.event == "postgres_changes"; }, 10);
        EXPECT_FALSE(seen) << QJsonDocument(seen ? seen->payload : QJsonObject{}).toJson().toStdString();
    }
    EXPECT_FALSE(red.waitFor([](const Frame &f) { return f.event == "postgres_changes"; }, 10));
}

TEST_F(Stack, PrivateChannelIsRefusedToAStranger)
{
    const QString owner = uid(), stranger = uid();
    const QString t = "realtime:rtprobe:" + owner;
    Client o, s, a, pub;
    for (Client *c : {&o, &s, &a, &pub})
        ASSERT_TRUE(c->open(api_, anon_));
    QString jo;
    const QJsonObject ro = o.join(t, config(true, true, owner, {}, true), token(owner), &jo);
    ASSERT_TRUE(isOk(ro)) << QJsonDocument(ro).toJson().toStdString();
    ASSERT_TRUE(o.waitEvent(t, "presence_state"));

    const QJsonObject rs = s.join(t, config(false, false, stranger, {}, true), token(stranger));
    EXPECT_FALSE(isOk(rs));
    EXPECT_EQ(reason(rs),
              "Unauthorized: You do not have permissions to read from this Channel topic: rtprobe:" + owner);
    const QJsonObject ra = a.join(t, config(false, false, {}, {}, true));
    EXPECT_FALSE(isOk(ra));

    // The public channel of the same name is another room.
    ASSERT_TRUE(isOk(pub.join(t, config())));
    const QString ref = o.nextRef();
    o.sendBroadcast(jo, ref, t, "typing", {{"typing", true}});
    ASSERT_TRUE(o.waitReply(ref));
    ASSERT_TRUE(o.waitEvent(t, "broadcast"));
    EXPECT_FALSE(pub.waitEvent(t, "broadcast", 300));

    // The stranger's refusal left the owner's room untouched, and no probe row was kept.
    EXPECT_EQ(scalar("select count(*) from realtime.messages where topic = 'rtprobe:" + owner.toUtf8() + "'"), "0");
}

TEST_F(Stack, TokensAreCheckedAtJoinAndWhenTheyRunOut)
{
    const QString user = uid();
    Client c;
    ASSERT_TRUE(c.open(api_, anon_));
    // The token is correctly signed but ended 30 seconds ago, so this shows the check of exp on
    // its own.
    const QJsonObject expired = c.join(topic("tok"), config(), token(user, -30));
    EXPECT_TRUE(reason(expired).startsWith("InvalidJWTToken: Token has expired")) << reason(expired).toStdString();
    // Replacing the last three characters damages the signature and leaves the claims as they
    // were. The test pins the start of the reason and leaves the rest open.
    const QJsonObject forged = c.join(topic("tok"), config(), token(user).chopped(3) + "abc");
    EXPECT_TRUE(reason(forged).startsWith("InvalidJWTToken: ")) << reason(forged).toStdString();

    const QString t = topic("tok");
    // Two seconds are enough to join, after which the channel has to be ended by the service while
    // the client sends nothing.
    ASSERT_TRUE(isOk(c.join(t, config(), token(user, 2))));
    const auto sys = c.waitFor([&](const Frame &f) { return f.topic == t && f.event == "system"; }, rttest::kWaitMs);
    ASSERT_TRUE(sys);
    // An ended channel is announced in two steps, a system message that says why and then
    // phx_close. The tests below expect the same pair.
    EXPECT_EQ(sys->payload.value("status").toString(), "error");
    EXPECT_TRUE(sys->payload.value("message").toString().startsWith("Token has expired"));
    ASSERT_TRUE(c.waitEvent(t, "phx_close"));

    // A refreshed token keeps the channel; a forged one ends it.
    const QString t2 = topic("tok");
    QString j2;
    ASSERT_TRUE(isOk(c.join(t2, config(), token(user, 60), &j2)));
    // An access_token push replaces the token of a joined channel without a new join, here 60
    // seconds of life by an hour.
    c.send(j2, c.nextRef(), t2, "access_token", {{"access_token", token(user, 3600)}});
    // Success is silent, so the test listens for 300 ms for a complaint. This check also leaves no
    // system message behind for the next wait to mistake for its own.
    EXPECT_FALSE(c.waitEvent(t2, "system", 300));
    // The third part of this token is a single letter, which cannot be a signature made with the
    // service's key.
    c.send(j2, c.nextRef(), t2, "access_token", {{"access_token", "eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoiYW5vbiJ9.x"}});
    const auto bad = c.waitEvent(t2, "system");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->payload.value("status").toString(), "error");
    ASSERT_TRUE(c.waitEvent(t2, "phx_close"));
}

TEST_F(Stack, AnEndedSessionClosesItsChannelsAtOnce)
{
    const QString user = uid(), session = uid(), name = "rt" + user.left(8);
    ASSERT_TRUE(exec("insert into auth.users (id, email, raw_user_meta_data) values ('" + user.toUtf8() + "', '"
                     + name.toUtf8() + "@example.com', '{\"username\": \"" + name.toUtf8()
                     + "\", \"display_name\": \"RT\"}')"));
    ASSERT_TRUE(exec("insert into auth.sessions (id, user_id, aal) values ('" + session.toUtf8() + "', '"
                     + user.toUtf8() + "', 'aal1')"));
    mws::ServerContext sc;
    sc.keys = keys_;
    const QString tok = QString::fromUtf8(sc.signJwt(QJsonObject{{"sub", user},
                                                                 {"role", "authenticated"},
                                                                 {"aal", "aal1"},
                                                                 {"session_id", session},
                                                                 {"exp", QDateTime::currentSecsSinceEpoch() + 3600}}));
    Client c;
    ASSERT_TRUE(c.open(api_, anon_));
    const QString t = topic("session");
    ASSERT_TRUE(isOk(c.join(t, config(), tok)));
    ASSERT_TRUE(exec("delete from auth.sessions where id = '" + session.toUtf8() + "'"));
    const auto sys = c.waitEvent(t, "system", rttest::kWaitMs);
    ASSERT_TRUE(sys);
    EXPECT_EQ(sys->payload.value("status").toString(), "error");
    ASSERT_TRUE(c.waitEvent(t, "phx_close", rttest::kWaitMs));
    // And the ended session's token is refused from then on.
    EXPECT_TRUE(reason(c.join(topic("session"), config(), tok)).startsWith("InvalidJWTToken: "));
    exec("delete from auth.users where id = '" + user.toUtf8() + "'");
}

// Each reader's private topic carries the rows they read, sent by the database; nobody else's.
TEST_F(Stack, ReaderTopicsCarryTheirRowsAndRefuseEveryoneElse)
{
    QStringList people;
    for (int i = 0; i < 3; ++i) {
        const QString u = uid(), name = "rf" + u.left(8);
        ASSERT_TRUE(exec("insert into auth.users (id, email, raw_user_meta_data) values ('" + u.toUtf8() + "', '"
                         + name.toUtf8() + "@example.com', '{\"username\": \"" + name.toUtf8()
                         + "\", \"display_name\": \"RF\"}')"));
        people << u;
    }
    std::sort(people.begin(), people.begin() + 2);
    const QString a = people[0], b = people[1], outsider = people[2];
    const QByteArray conv = uid().toUtf8();
    ASSERT_TRUE(exec("insert into public.conversations (id, kind, user_low, user_high) values ('" + conv
                     + "', 'direct', '" + a.toUtf8() + "', '" + b.toUtf8() + "')"));
    ASSERT_TRUE(exec("insert into public.conversation_members (conversation_id, user_id) values ('" + conv + "', '"
                     + a.toUtf8() + "'), ('" + conv + "', '" + b.toUtf8() + "')"));

    Client ca, cb, co;
    for (Client *c : {&ca, &cb, &co})
        ASSERT_TRUE(c->open(api_, anon_));
    const QString ta = "realtime:user:" + a, tb = "realtime:user:" + b, to = "realtime:user:" + outsider;
    ASSERT_TRUE(isOk(ca.join(ta, config(false, false, {}, {}, true), token(a))));
    ASSERT_TRUE(isOk(cb.join(tb, config(false, false, {}, {}, true), token(b))));
    ASSERT_TRUE(isOk(co.join(to, config(false, false, {}, {}, true), token(outsider))));
    // Another reader's topic refuses the join, with or without a token.
    const QJsonObject spy = co.join(ta, config(false, false, {}, {}, true), token(outsider));
    EXPECT_EQ(reason(spy), "Unauthorized: You do not have permissions to read from this Channel topic: user:" + a);
    EXPECT_FALSE(isOk(co.join(tb, config(false, false, {}, {}, true))));

    const QByteArray msg = uid().toUtf8();
    ASSERT_TRUE(exec("insert into public.messages (id, conversation_id, sender_id, body, created_at) values ('" + msg
                     + "', '" + conv + "', '" + a.toUtf8() + "', 'oi', now())"));
    for (auto [c, t] : {std::pair{&ca, ta}, {&cb, tb}}) {
        const auto f = c->waitEvent(t, "broadcast");
        ASSERT_TRUE(f) << t.toStdString();
        EXPECT_EQ(f->payload.value("event").toString(), "INSERT");
        const QJsonObject change = f->payload.value("payload").toObject();
        EXPECT_EQ(change.value("type").toString(), "INSERT");
        EXPECT_EQ(change.value("schema").toString(), "public");
        EXPECT_EQ(change.value("table").toString(), "messages");
        EXPECT_TRUE(change.value("errors").isNull());
        EXPECT_EQ(change.value("record").toObject().value("id").toString(), QString::fromUtf8(msg));
        EXPECT_EQ(change.value("record").toObject().value("body").toString(), "oi");
        EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)")
                        .match(change.value("commit_timestamp").toString())
                        .hasMatch());
    }
    // An edit too large for a note still arrives whole, after the rows before it.
    const QByteArray big(20000, 'y');
    ASSERT_TRUE(exec("update public.messages set body = 'editado' where id = '" + msg
                     + "'; update public.messages set body = '" + big + "', edited_at = now() where id = '" + msg
                     + "'"));
    const auto first = cb.waitEvent(tb, "broadcast");
    const auto second = cb.waitEvent(tb, "broadcast");
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->payload.value("payload").toObject().value("record").toObject().value("body").toString(),
              "editado");
    const QJsonObject edit = second->payload.value("payload").toObject();
    EXPECT_EQ(edit.value("type").toString(), "UPDATE");
    EXPECT_EQ(edit.value("record").toObject().value("body").toString().size(), big.size());
    EXPECT_EQ(edit.value("old_record").toObject().value("body").toString(), "editado");

    // Contacts reach both parties; nothing ever reached the outsider.
    ASSERT_TRUE(
        exec("insert into public.contacts (requester, addressee) values ('" + a.toUtf8() + "', '" + b.toUtf8() + "')"));
    for (auto [c, t] : {std::pair{&ca, ta}, {&cb, tb}}) {
        const auto contact = c->waitFor([&](const Frame &f) {
            return f.topic == t && f.event == "broadcast"
                   && f.payload.value("payload").toObject().value("table").toString() == "contacts";
        });
        ASSERT_TRUE(contact) << t.toStdString();
        EXPECT_EQ(contact->payload.value("payload").toObject().value("record").toObject().value("requester").toString(),
                  a);
    }
    EXPECT_FALSE(co.waitEvent(to, "broadcast", 300));
    for (const QString &u : people)
        exec("delete from auth.users where id = '" + u.toUtf8() + "'");
}

// A block takes both people out of their direct room at once: the blocked one no longer
// hears typing or presence there, nor can send a call signal; a removed contact the same.
TEST_F(Stack, ABlockEndsTheChannelsOnTheRoomTheTwoShare)
{
    for (const char *how : {"block", "uncontact"}) {
        QStringList people;
        for (int i = 0; i < 2; ++i) {
            const QString u = uid(), name = "bk" + u.left(8);
            ASSERT_TRUE(exec("insert into auth.users (id, email, raw_user_meta_data) values ('" + u.toUtf8() + "', '"
                             + name.toUtf8() + "@example.com', '{\"username\": \"" + name.toUtf8()
                             + "\", \"display_name\": \"BK\"}')"));
            people << u;
        }
        std::sort(people.begin(), people.end());
        const QByteArray a = people[0].toUtf8(), b = people[1].toUtf8(), conv = uid().toUtf8();
        ASSERT_TRUE(exec("insert into public.contacts (requester, addressee, status, accepted_at) values ('" + a
                         + "', '" + b + "', 'accepted', now())"));
        ASSERT_TRUE(exec("insert into public.conversations (id, kind, user_low, user_high) values ('" + conv
                         + "', 'direct', '" + a + "', '" + b + "')"));
        ASSERT_TRUE(exec("insert into public.conversation_members (conversation_id, user_id) values ('" + conv + "', '"
                         + a + "'), ('" + conv + "', '" + b + "')"));
        const QString room = "realtime:conv:" + QString::fromUtf8(conv);
        Client ca, cb;
        ASSERT_TRUE(ca.open(api_, anon_));
        ASSERT_TRUE(cb.open(api_, anon_));
        QString ja, jb;
        ASSERT_TRUE(isOk(ca.join(room, config(false, false, people[0], {}, true), token(people[0]), &ja)));
        ASSERT_TRUE(isOk(cb.join(room, config(false, false, people[1], {}, true), token(people[1]), &jb)));
        cb.sendBroadcast(jb, {}, room, "typing", {{"typing", true}});
        ASSERT_TRUE(ca.waitEvent(room, "broadcast")) << how;

        if (QByteArray(how) == "block")
            ASSERT_TRUE(exec("insert into public.blocks (blocker, blocked) values ('" + a + "', '" + b + "')"));
        else
            ASSERT_TRUE(exec("delete from public.contacts where requester = '" + a + "' and addressee = '" + b + "'"));
        for (auto [c, name] : {std::pair{&ca, "blocker"}, {&cb, "blocked"}}) {
            const auto sys =
                c->waitFor([&](const Frame &f) { return f.topic == room && f.event == "system"; }, rttest::kWaitMs);
            ASSERT_TRUE(sys) << how << ": the " << name << " kept the room";
            EXPECT_TRUE(sys->payload.value("message").toString().startsWith(
                "You no longer have permission to read from this Channel topic"));
            ASSERT_TRUE(c->waitEvent(room, "phx_close", rttest::kWaitMs));
        }
        // What the blocked person sends no longer reaches anyone, and the room refuses them.
        cb.sendBroadcast(jb, {}, room, "call", {{"kind", "invite"}});
        EXPECT_FALSE(ca.waitEvent(room, "broadcast", 200));
        EXPECT_FALSE(isOk(cb.join(room, config(false, false, people[1], {}, true), token(people[1]))));
        for (const QString &u : people)
            exec("delete from auth.users where id = '" + u.toUtf8() + "'");
    }
}

// A flood of refused private joins from many sockets is answered without database checks
// once each socket has spent its refusals, and honest private joins keep their pace.
TEST_F(Stack, AFloodOfRefusedPrivateJoinsIsCutOffAndHonestJoinsKeepTheirPace)
{
    OwnService own; // its limits per address are its own, not the shared stack's
    if (!own.start())
        GTEST_SKIP() << "needs MW_BUILD_DIR with the service and the stack's server.conf";
    const QString owner = uid(), stranger = uid();
    const QString forbidden = "realtime:rtprobe:" + owner;
    const int sockets = 20, perSocket = 200;
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < sockets; ++i) {
        flood.push_back(std::make_unique<Client>());
        ASSERT_TRUE(flood.back()->open(own.api, anon_));
    }
    Client honest;
    ASSERT_TRUE(honest.open(own.api, anon_));
    const QString mine = "realtime:rtprobe:" + stranger;
    const QJsonObject payload{{"config", config(false, false, {}, {}, true)}, {"access_token", token(stranger)}};
    for (auto &c : flood)
        for (int k = 0; k < perSocket; ++k) {
            const QString r = c->nextRef();
            c->send(r, r, forbidden, "phx_join", payload);
        }
    std::vector<qint64> waits;
    for (int k = 0; k < 20; ++k) {
        QElapsedTimer t;
        t.start();
        const QJsonObject r = honest.join(mine, config(false, false, {}, {}, true), token(stranger));
        waits.push_back(t.elapsed());
        ASSERT_TRUE(isOk(r)) << reason(r).toStdString();
    }
    std::sort(waits.begin(), waits.end());
    std::printf("honest private joins under the flood: median %lld ms, max %lld ms\n", waits[waits.size() / 2],
                waits.back());
    EXPECT_LT(waits.back(), 1000);

    int checked = 0, cut = 0;
    for (auto &c : flood) {
        QElapsedTimer t;
        t.start();
        int answered = 0;
        while (answered < perSocket && t.elapsed() < 20000) {
            rttest::spin(20);
            for (const Frame &f : c->frames()) {
                if (f.event != "phx_reply")
                    continue;
                ++answered;
                EXPECT_FALSE(isOk(f.payload));
                if (reason(f.payload).startsWith("Unauthorized"))
                    ++checked;
                else if (reason(f.payload) == "ClientJoinRateLimitReached: Too many joins per second")
                    ++cut;
            }
            c->clear();
        }
        EXPECT_EQ(answered, perSocket);
    }
    // Each socket had its refusal budget checked against the database, no more.
    EXPECT_LE(checked, sockets * 15);
    EXPECT_EQ(checked + cut, sockets * perSocket);
}

TEST_F(Stack, GarbageGetsErrorRepliesAndNeverTakesTheServiceDown)
{
    Client c;
    ASSERT_TRUE(c.open(api_, anon_));
    const QList<QByteArray> junk = {
        "",
        "not json",
        "[1,2]",
        "{}",
        "null",
        R"([null,"5","realtime:x","phx_join","nope"])",
        QByteArray(20000, '['),
        R"(["1","2",{"topic":1},"x",{}])",
        R"([null,"3","realtime:x","phx_join",{"config":{"postgres_changes":"all","broadcast":7}}])",
        R"([null,"4","realtime:y","phx_join",{"config":{"postgres_changes":[{"event":"INSERT","schema":"public","table":"no_such_table"}]}}])",
        R"([null,"6","realtime:z","phx_join",{"config":{"postgres_changes":[{"event":"*","schema":"public","table":"rt_probe_items","filter":"id=between.1"}]}}])"};
    for (const QByteArray &j : junk)
        c.sendRaw(j);
    for (const QByteArray &b : {QByteArray("\x03"), QByteArray("\x03\xff\xff\xff\xff\xff\x01", 7),
                                QByteArray("\x09garbage"), QByteArray(1000, '\0')})
        c.sendBinary(b);
    rttest::spin(500);
    ASSERT_TRUE(c.connected());
    int errors = 0;
    for (const Frame &f : c.frames())
        if (f.event == "phx_reply" && f.payload.value("status").toString() == "error")
            ++errors;
    EXPECT_GE(errors, 8);
    // Bad bindings do not fail the join; the postgres_changes extension reports them.
    c.clear();
    c.sendRaw(
        R"([null,"40","realtime:y2","phx_join",{"config":{"postgres_changes":[{"event":"INSERT","schema":"public","table":"no_such_table"}]}}])");
    const auto sys = c.waitEvent("realtime:y2", "system");
    ASSERT_TRUE(sys);
    EXPECT_EQ(sys->payload.value("status").toString(), "error");
    EXPECT_EQ(sys->payload.value("extension").toString(), "postgres_changes");

    // A frame over the limit closes that socket only.
    Client big;
    ASSERT_TRUE(big.open(api_, anon_));
    big.sendRaw(R"([null,"1","realtime:big","broadcast",{"x":")" + QByteArray(6'000'000, 'a') + "\"}]");
    QElapsedTimer waited;
    waited.start();
    while (big.connected() && waited.elapsed() < 8000)
        rttest::spin(50);
    EXPECT_FALSE(big.connected());

    const QString h = c.nextRef();
    c.send(QJsonValue::Null, h, "phoenix", "heartbeat", {});
    ASSERT_TRUE(c.waitReply(h));
    Client fresh;
    ASSERT_TRUE(fresh.open(api_, anon_));
    EXPECT_TRUE(isOk(fresh.join(topic("after"), config())));
}

// Checks two limits that protect a socket's neighbours, the number of channels on one connection
// and the rate of broadcasts in one channel.
TEST_F(Stack, ThousandsOfChannelsOnOneSocketAreRefusedBeyondTheLimit)
{
    Client c;
    ASSERT_TRUE(c.open(api_, anon_));
    const QString base = topic("many");
    // The index at the end makes 3000 different topics, so each join asks for a new channel and
    // does not replace an earlier one.
    for (int i = 0; i < 3000; ++i) {
        const QString r = c.nextRef();
        c.send(r, r, base + ":" + QString::number(i), "phx_join", {{"config", config()}});
    }
    int ok = 0, refused = 0;
    QElapsedTimer t;
    t.start();
    // A refusal for another reason raises neither counter. The loop then runs to its 20 seconds,
    // and the exact counts below fail.
    while (ok + refused < 3000 && t.elapsed() < 20000) {
        rttest::spin(20);
        for (const Frame &f : c.frames()) {
            if (f.event != "phx_reply")
                continue;
            if (f.payload.value("status").toString() == "ok")
                ++ok;
            else if (reason(f.payload) == "ChannelRateLimitReached: Too many channels")
                ++refused;
        }
        c.clear();
    }
    // The first 100 channels fit and the other 3000 - 100 = 2900 are refused one by one, while the
    // connection itself stays open.
    EXPECT_EQ(ok, 100);
    EXPECT_EQ(refused, 2900);
    const QString h = c.nextRef();
    c.send(QJsonValue::Null, h, "phoenix", "heartbeat", {});
    EXPECT_TRUE(c.waitReply(h));

    // A broadcast flood ends the channel instead of reaching every subscriber.
    Client f;
    ASSERT_TRUE(f.open(api_, anon_));
    const QString flood = topic("flood");
    QString jr;
    ASSERT_TRUE(isOk(f.join(flood, config(), {}, &jr)));
    // The messages go out without a ref and without a pause. The channel was joined without self
    // or ack, so the client expects nothing back until the limit ends it.
    for (int i = 0; i < 5000; ++i)
        f.sendBroadcast(jr, {}, flood, "spam", {{"i", i}});
    // The system message gives the reason and phx_close follows, the same two steps as for a token
    // that has run out.
    const auto sys = f.waitEvent(flood, "system", rttest::kWaitMs);
    ASSERT_TRUE(sys);
    EXPECT_EQ(sys->payload.value("message").toString(), "Too many messages per second");
    ASSERT_TRUE(f.waitEvent(flood, "phx_close"));
}

TEST_F(Stack, ClientsReconnectAndRejoinAfterTheServiceRestarts)
{
    OwnService own;
    if (!own.start())
        GTEST_SKIP() << "needs MW_BUILD_DIR with the service and the stack's server.conf";
    const QString api = own.api;
    QProcess &server = own.proc;
    auto startServer = [&] { return own.restart(); };

    const QString t = topic("restart");
    struct Peer {
        std::unique_ptr<Client> c;
        QString joinRef;
    };
    Peer a{std::make_unique<Client>(), {}}, b{std::make_unique<Client>(), {}};
    auto connectAndJoin = [&](Peer &p) {
        for (int i = 0; i < 100; ++i) {
            p.c = std::make_unique<Client>();
            if (p.c->open(api, anon_, 500) && isOk(p.c->join(t, config(), {}, &p.joinRef)))
                return true;
            rttest::spin(100); // a client's back-off
        }
        return false;
    };
    ASSERT_TRUE(connectAndJoin(a));
    ASSERT_TRUE(connectAndJoin(b));
    a.c->sendBroadcast(a.joinRef, a.c->nextRef(), t, "hello", {{"n", 1}});
    ASSERT_TRUE(b.c->waitEvent(t, "broadcast"));

    server.terminate();
    ASSERT_TRUE(server.waitForFinished(10000));
    rttest::spin(200);
    EXPECT_FALSE(a.c->connected());
    EXPECT_FALSE(b.c->connected());
    ASSERT_TRUE(startServer());
    ASSERT_TRUE(connectAndJoin(a));
    ASSERT_TRUE(connectAndJoin(b));
    a.c->sendBroadcast(a.joinRef, a.c->nextRef(), t, "hello", {{"n", 2}});
    const auto again = b.c->waitEvent(t, "broadcast");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->payload.value("payload").toObject().value("n").toInt(), 2);
}

// Visibility checks split into small queries still deliver every row to its reader only; a
// backlog past its bound is never dropped quietly: the subscribers' channels fail, so their
// clients rejoin and read again, and the service keeps delivering after that.
TEST_F(Stack, RowChangesAreCheckedInBoundedQueriesAndABacklogMakesSubscribersReadAgain)
{
    OwnService own;
    if (!own.start("[realtime]\nmax_pending_changes=40\nmax_pairs_per_check=3"))
        GTEST_SKIP() << "needs MW_BUILD_DIR with the service and the stack's server.conf";
    const int n = 5;
    std::vector<std::unique_ptr<Client>> clients;
    QStringList users, topics;
    QByteArray values;
    for (int i = 0; i < n; ++i) {
        users << uid();
        topics << topic("bounded");
        clients.push_back(std::make_unique<Client>());
        ASSERT_TRUE(clients.back()->open(own.api, anon_));
        ASSERT_TRUE(
            isOk(clients.back()->join(topics[i], config(false, false, {}, itemsBinding("INSERT")), token(users[i]))));
        const auto sys = clients.back()->waitEvent(topics[i], "system");
        ASSERT_TRUE(sys && sys->payload.value("status").toString() == "ok");
        values += QByteArray(i ? "," : "") + "('" + users[i].toUtf8() + "', 'row " + QByteArray::number(i) + "')";
    }
    exec("insert into public.rt_probe_items (owner, body) values " + values);
    for (int i = 0; i < n; ++i) {
        const auto f = clients[i]->waitEvent(topics[i], "postgres_changes");
        ASSERT_TRUE(f) << "row " << i;
        EXPECT_EQ(f->payload.value("data").toObject().value("record").toObject().value("body").toString(),
                  "row " + QString::number(i));
        EXPECT_FALSE(clients[i]->waitEvent(topics[i], "postgres_changes", 100)); // nobody else's row
    }

    // 400 rows at once overflow a queue bound of 40.
    exec("insert into public.rt_probe_items (owner, body) select '" + users[0].toUtf8()
         + "', 'flood ' || g from generate_series(1, 400) g");
    const auto err = clients[0]->waitFor([&](const Frame &f) { return f.topic == topics[0] && f.event == "phx_error"; },
                                         rttest::kWaitMs);
    ASSERT_TRUE(err) << "the subscriber was not told that it missed changes";
    // The flood's tail may overflow the queue once more after the rejoin; then the channel is
    // told again and rejoins again. What must never happen is a row missed without a word.
    bool delivered = false;
    for (int attempt = 0; attempt < 5 && !delivered; ++attempt) {
        ASSERT_TRUE(
            isOk(clients[0]->join(topics[0], config(false, false, {}, itemsBinding("INSERT")), token(users[0]))));
        ASSERT_TRUE(clients[0]->waitFor(
            [&](const Frame &f) {
                return f.topic == topics[0] && f.event == "system" && f.payload.value("status").toString() == "ok";
            },
            rttest::kWaitMs));
        const QString body = "after " + QString::number(attempt);
        exec("insert into public.rt_probe_items (owner, body) values ('" + users[0].toUtf8() + "', '" + body.toUtf8()
             + "')");
        const auto next = clients[0]->waitFor(
            [&](const Frame &f) {
                return f.topic == topics[0]
                       && (f.event == "phx_error"
                           || (f.event == "postgres_changes"
                               && f.payload.value("data").toObject().value("record").toObject().value("body").toString()
                                      == body));
            },
            rttest::kWaitMs);
        ASSERT_TRUE(next) << "neither the row nor word of missing it";
        delivered = next->event == "postgres_changes";
    }
    EXPECT_TRUE(delivered) << "the row after the flood";
}

} // namespace
