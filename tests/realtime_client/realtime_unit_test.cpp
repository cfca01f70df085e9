// The realtime client's framing, presence bookkeeping and channel state machine. The state
// machine runs against a scripted Phoenix socket in this process, so time-outs, errors and
// lost heartbeats can be produced on demand.
#include "../backend_media/media_test_support.h"

#include "backend/realtime/realtime_channel.h"
#include "backend/realtime/realtime_client.h"
#include "backend/realtime/realtime_frames.h"
#include "backend/realtime/realtime_presence.h"

#include <QGuiApplication>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

using namespace mw::rt;
using namespace std::chrono_literals;
using mwtest::run;
using mwtest::waitUntil;

namespace {

// Malformed JSON gives an empty object, not an error, so a typo in a literal shows up later as a
// failed comparison.
QJsonObject obj(const char *json) { return QJsonDocument::fromJson(json).object(); }

} // namespace

TEST(RealtimeFrames, TextFormsOfBothVersions)
{
    const Frame join{"1", "1", "realtime:conv:42", "phx_join", obj(R"({"config":{}})")};
    const QJsonObject v1 = QJsonDocument::fromJson(encodeText(join, Vsn::V1)).object();
    EXPECT_EQ(v1.value("topic").toString(), "realtime:conv:42");
    EXPECT_EQ(v1.value("join_ref").toString(), "1");
    EXPECT_EQ(v1.value("ref").toString(), "1");

    const Frame heartbeat{{}, "7", "phoenix", "heartbeat", {}};
    EXPECT_EQ(encodeText(heartbeat, Vsn::V2), QByteArray(R"([null,"7","phoenix","heartbeat",{}])"));
    const QJsonObject v1hb = QJsonDocument::fromJson(encodeText(heartbeat, Vsn::V1)).object();
    EXPECT_FALSE(v1hb.contains("join_ref"));

    // Server frames: V1 objects without join_ref, V2 arrays with null refs.
    auto a = decodeText(R"({"topic":"phoenix","event":"phx_reply","payload":{"status":"ok","response":{}},"ref":"7"})",
                        Vsn::V1);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ref, "7");
    EXPECT_TRUE(a->joinRef.isEmpty());
    auto b = decodeText(
        R"([null,null,"realtime:room:42","broadcast",{"type":"broadcast","event":"typing","payload":{"a":1}}])",
        Vsn::V2);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->ref.isEmpty());
    EXPECT_EQ(b->payload.value("event").toString(), "typing");
    EXPECT_FALSE(decodeText("[1,2]", Vsn::V2));
    EXPECT_FALSE(decodeText("not json", Vsn::V1));
}

TEST(RealtimeFrames, BinaryBroadcasts)
{
    const Frame push{"6", "7", "realtime:room:1", "broadcast",
                     obj(R"({"type":"broadcast","event":"typing","payload":{"u":"x"}})")};
    const QByteArray expected = QByteArray("\x03\x01\x01\x0f\x06\x00\x01", 7) + "67realtime:room:1typing{\"u\":\"x\"}";
    EXPECT_EQ(encodeBroadcastBinary(push), expected);

    const QByteArray fromServer = QByteArray("\x04\x0f\x05\x00\x01", 5) + "realtime:room:1hello{\"a\":1}";
    auto f = decodeBinary(fromServer);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->topic, "realtime:room:1");
    EXPECT_EQ(f->event, "broadcast");
    EXPECT_EQ(f->payload, obj(R"({"type":"broadcast","event":"hello","payload":{"a":1}})"));
    EXPECT_FALSE(decodeBinary(QByteArray("\x04\x30\x05\x00\x01", 5) + "short"));
}

TEST(RealtimeFrames, SocketAddressOfAProject)
{
    // The slash at the end of the project address must not double up in the path. https turns into
    // wss and http into ws, and the port 54321 is kept.
    RealtimeClient hosted(QUrl("https://abcd.supabase.co/"), "pk");
    EXPECT_EQ(hosted.endpointUrl().toString(), "wss://abcd.supabase.co/realtime/v1/websocket?apikey=pk&vsn=1.0.0");
    RealtimeClient::Options v2;
    v2.vsn = Vsn::V2;
    RealtimeClient local(QUrl("http://127.0.0.1:54321"), "pk", v2);
    EXPECT_EQ(local.endpointUrl().toString(), "ws://127.0.0.1:54321/realtime/v1/websocket?apikey=pk&vsn=2.0.0");
}

TEST(RealtimePresence, DiffsBeforeTheStateWaitForIt)
{
    RealtimePresence p;
    int syncs = 0;
    QStringList joins, leaves;
    p.onSync = [&] { ++syncs; };
    p.onJoin = [&](const QString &key, const auto &, const auto &) { joins << key; };
    p.onLeave = [&](const QString &key, const auto &, const auto &) { leaves << key; };

    // A diff changes a known state. With none received for join 1, this one is held, and neither
    // list() nor the sync callback may show it.
    p.handleDiff(obj(R"({"joins":{"b":{"metas":[{"phx_ref":"b1","status":"Ausente"}]}},"leaves":{}})"), "1");
    EXPECT_EQ(syncs, 0);
    EXPECT_TRUE(p.list().isEmpty());

    p.handleState(obj(R"({"a":{"metas":[{"phx_ref":"a1","status":"Online"}]}})"), "1");
    // The state and the held diff count as one sync: a comes from the state, then b from the diff,
    // which gives the join order a, b.
    EXPECT_EQ(syncs, 1);
    EXPECT_EQ(joins, (QStringList{"a", "b"}));
    EXPECT_EQ(p.list().keys(), (QStringList{"a", "b"}));
    EXPECT_EQ(p.list().value("a").first().value("presence_ref").toString(), "a1");
    EXPECT_FALSE(p.list().value("a").first().contains("phx_ref"));

    // A diff of an earlier join is held back until the state of the new join arrives.
    p.handleDiff(obj(R"({"joins":{},"leaves":{"a":{"metas":[{"phx_ref":"a1"}]}}})"), "2");
    EXPECT_EQ(p.list().size(), 2);
    p.handleState(obj(R"({"b":{"metas":[{"phx_ref":"b1","status":"Ausente"}]}})"), "2");
    EXPECT_EQ(p.list().keys(), QStringList{"b"});
    EXPECT_EQ(leaves, QStringList{"a"});
}

TEST(RealtimePresence, TwoDevicesUnderOneKey)
{
    RealtimePresence p;
    QList<QJsonObject> leftRemaining;
    p.onLeave = [&](const QString &, const RealtimePresence::Metas &cur, const RealtimePresence::Metas &) {
        leftRemaining = cur;
    };
    p.handleState(obj(R"({"u":{"metas":[{"phx_ref":"d1","status":"Ocupado"}]}})"), "1");
    p.handleDiff(obj(R"({"joins":{"u":{"metas":[{"phx_ref":"d2","status":"Ausente"}]}},"leaves":{}})"), "1");
    const auto metas = p.list().value("u");
    ASSERT_EQ(metas.size(), 2);
    EXPECT_EQ(metas.at(0).value("status").toString(), "Ocupado");
    EXPECT_EQ(metas.at(1).value("status").toString(), "Ausente");

    // An update of device 1 replaces its meta in place of the old one, after device 2.
    p.handleDiff(obj(R"({"joins":{"u":{"metas":[{"phx_ref":"d1b","phx_ref_prev":"d1","status":"Online"}]}},
                         "leaves":{"u":{"metas":[{"phx_ref":"d1"}]}}})"),
                 "1");
    const auto after = p.list().value("u");
    ASSERT_EQ(after.size(), 2);
    EXPECT_EQ(after.at(0).value("status").toString(), "Ausente");
    EXPECT_EQ(after.at(1).value("status").toString(), "Online");
    EXPECT_FALSE(after.at(1).contains("phx_ref_prev"));
    ASSERT_EQ(leftRemaining.size(), 2);

    p.handleDiff(obj(R"({"joins":{},"leaves":{"u":{"metas":[{"phx_ref":"d2"},{"phx_ref":"d1b"}]}}})"), "1");
    EXPECT_TRUE(p.list().isEmpty());
}

// --- the channel state machine against a scripted socket ---

namespace {

class ScriptedPhoenix : public QObject {
public:
    bool answerJoins = true;
    bool answerHeartbeats = true;
    QString joinError; // non-empty: joins are refused with this reason
    bool echoPostgres = true; // false: the reply's bindings differ
    QList<QJsonObject> received; // every frame, V1 objects
    QPointer<QWebSocket> sock;
    int connections = 0;

    ScriptedPhoenix() : server(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode)
    {
        // Port 0 lets the system choose a free one. It is remembered so that url() stays valid
        // after stop() and start() can listen on the same address again.
        server.listen(QHostAddress::LocalHost, 0);
        port = server.serverPort();
        connect(&server, &QWebSocketServer::newConnection, this, [this] {
            while (server.hasPendingConnections()) {
                QWebSocket *s = server.nextPendingConnection();
                ++connections;
                sock = s;
                // s is captured so that a reply goes out on the connection that asked, even if
                // sock has moved on to a newer one.
                connect(s, &QWebSocket::textMessageReceived, this, [this, s](const QString &t) { onText(s, t); });
                connect(s, &QWebSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)); }
    void stop()
    {
        server.close();
        if (sock)
            sock->abort();
    }
    void start() { server.listen(QHostAddress::LocalHost, port); }

    void push(const QString &topic, const QString &event, const QJsonObject &payload, const QJsonValue &ref = {})
    {
        QJsonObject o{{"topic", topic}, {"event", event}, {"payload", payload}, {"ref", ref}};
        if (sock)
            sock->sendTextMessage(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
    }
    QList<QJsonObject> framesOf(const QString &event) const
    {
        QList<QJsonObject> out;
        for (const auto &f : received)
            if (f.value("event").toString() == event)
                out.append(f);
        return out;
    }

private:
    void onText(QWebSocket *s, const QString &text)
    {
        const QJsonObject f = QJsonDocument::fromJson(text.toUtf8()).object();
        received.append(f);
        const QString event = f.value("event").toString();
        const QString topic = f.value("topic").toString();
        const QJsonValue ref = f.value("ref");
        auto reply = [&](const QString &status, const QJsonObject &response) {
            QJsonObject o{{"topic", topic},
                          {"event", "phx_reply"},
                          {"payload", QJsonObject{{"status", status}, {"response", response}}},
                          {"ref", ref}};
            s->sendTextMessage(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
        };
        if (event == "heartbeat" && answerHeartbeats)
            reply("ok", {});
        if (event == "phx_join" && answerJoins) {
            if (!joinError.isEmpty()) {
                reply("error", {{"reason", joinError}});
                return;
            }
            QJsonArray pg;
            int id = 100;
            for (const QJsonValue &b :
                 f.value("payload").toObject().value("config").toObject().value("postgres_changes").toArray()) {
                QJsonObject e = b.toObject();
                e.insert("id", id++);
                if (!echoPostgres)
                    e.insert("table", "other");
                pg.append(e);
            }
            reply("ok", {{"postgres_changes", pg}});
        }
        if (event == "presence" || (event == "broadcast" && f.value("payload").toObject().value("event") == "acked"))
            reply("ok", {});
    }
    QWebSocketServer server;
    quint16 port = 0;
};

RealtimeClient::Options fastOptions()
{
    // Short times let a lost heartbeat, a time-out and several retries happen within one test.
    // Fixed pumps in the tests are measured against these values: 400 ms spans four rejoin
    // intervals of 100 ms, so raising the intervals would weaken such checks.
    RealtimeClient::Options o;
    o.heartbeatInterval = 300ms;
    o.pushTimeout = 600ms;
    o.connectTimeout = 2000ms;
    o.reconnectIntervals = {50ms};
    o.rejoinIntervals = {100ms};
    return o;
}

// Both lists get one entry for each report, so an index found in seen also picks the matching text
// in errors.
struct StatusLog {
    QList<ChannelStatus> seen;
    QStringList errors;
    RealtimeChannel::StatusCallback cb()
    {
        return [this](ChannelStatus s, const QString &e) {
            seen << s;
            errors << e;
        };
    }
    int count(ChannelStatus s) const { return int(seen.count(s)); }
};

} // namespace

TEST(RealtimeChannel, JoinsWithItsConfigurationAndSends)
{
    ScriptedPhoenix srv;
    RealtimeClient client(srv.url(), "anon-key", fastOptions());
    client.setAuth("token-1");
    ChannelConfig cfg;
    cfg.isPrivate = true;
    cfg.presenceKey = "user-1";
    RealtimeChannel *ch = client.channel("conv:42", cfg);
    ch->onPresenceSync([] {});
    StatusLog log;
    ch->subscribe(log.cb());
    ASSERT_TRUE(waitUntil([&] { return log.count(ChannelStatus::Subscribed) == 1; }));

    const QJsonObject join = srv.framesOf("phx_join").first();
    EXPECT_EQ(join.value("topic").toString(), "realtime:conv:42");
    EXPECT_EQ(join.value("ref"), join.value("join_ref"));
    const QJsonObject payload = join.value("payload").toObject();
    EXPECT_EQ(payload.value("access_token").toString(), "token-1");
    const QJsonObject config = payload.value("config").toObject();
    EXPECT_TRUE(config.value("private").toBool());
    EXPECT_EQ(config.value("presence").toObject(), (QJsonObject{{"key", "user-1"}, {"enabled", true}}));
    EXPECT_EQ(config.value("broadcast").toObject(), (QJsonObject{{"ack", false}, {"self", false}}));

    EXPECT_EQ(run(ch->send("typing", {{"typing", true}})), "ok");
    EXPECT_EQ(run(ch->track({{"status", "Online"}})), "ok");
    ASSERT_TRUE(waitUntil([&] { return srv.framesOf("broadcast").size() == 1; }));
    EXPECT_EQ(srv.framesOf("broadcast").first().value("payload").toObject(),
              obj(R"({"type":"broadcast","event":"typing","payload":{"typing":true}})"));

    // A new token goes to the joined channel at once and into later joins.
    client.setAuth("token-2");
    ASSERT_TRUE(waitUntil([&] { return srv.framesOf("access_token").size() == 1; }));
    EXPECT_EQ(srv.framesOf("access_token").first().value("payload").toObject().value("access_token").toString(),
              "token-2");

    // Acknowledged broadcasts wait for the reply; a missing reply times out.
    ChannelConfig acked;
    acked.broadcastAck = true;
    RealtimeChannel *ack = client.channel("room:acks", acked);
    ack->subscribe();
    ASSERT_TRUE(waitUntil([&] { return ack->isJoined(); }));
    EXPECT_EQ(run(ack->send("acked", {})), "ok");
    EXPECT_EQ(run(ack->send("ignored", {})), "timed out");

    EXPECT_EQ(run(client.removeChannel(ch)), "ok");
    EXPECT_EQ(log.seen.last(), ChannelStatus::Closed);
    ASSERT_TRUE(waitUntil([&] { return srv.framesOf("phx_leave").size() == 1; }));
}

TEST(RealtimeChannel, RefusedJoinReportsTheReasonAndRetries)
{
    ScriptedPhoenix srv;
    srv.joinError = "Unauthorized: You do not have permissions to read from this Channel topic: conv:1";
    RealtimeClient client(srv.url(), "anon-key", fastOptions());
    RealtimeChannel *ch = client.channel("conv:1", {});
    StatusLog log;
    ch->subscribe(log.cb());
    // Two errors prove that the client tries again by itself; one could be the first attempt
    // alone.
    ASSERT_TRUE(waitUntil([&] { return log.count(ChannelStatus::ChannelError) >= 2; }));
    EXPECT_EQ(log.errors.first(), srv.joinError);
    srv.joinError.clear();
    ASSERT_TRUE(waitUntil([&] { return log.count(ChannelStatus::Subscribed) == 1; }));
}

TEST(RealtimeChannel, UnansweredJoinTimesOutLeavesAndRejoins)
{
    ScriptedPhoenix srv;
    srv.answerJoins = false;
    RealtimeClient client(srv.url(), "anon-key", fastOptions());
    RealtimeChannel *ch = client.channel("room:slow", {});
    StatusLog log;
    ch->subscribe(log.cb());
    ASSERT_TRUE(waitUntil([&] { return log.count(ChannelStatus::TimedOut) == 1; }));
    // Silence does not tell whether the join got through and just its reply was lost. The leave
    // clears such a half-known join before the next attempt.
    EXPECT_GE(srv.framesOf("phx_leave").size(), 1);
    srv.answerJoins = true;
    ASSERT_TRUE(waitUntil([&] { return log.count(ChannelStatus::Subscribed) == 1; }));
}

TEST(RealtimeChannel, LostHeartbeatReconnectsAndRejoins)
{
    ScriptedPhoenix srv;
    RealtimeClient client(srv.url(), "anon-key", fastOptions());
    RealtimeChannel *ch = client.channel("room:hb", {});
    StatusLog log;
    ch->subscribe(log.cb());
    ASSERT_TRUE(waitUntil([&] { return log.count(ChannelStatus::Subscribed) == 1; }));
    srv.answerHeartbeats = false;
    ASSERT_TRUE(waitUntil([&] { return log.count(ChannelStatus::ChannelError) == 1; }));
    EXPECT_TRUE(log.errors.at(log.seen.indexOf(ChannelStatus::ChannelError)).contains("heartbeat timeout"));
    srv.answerHeartbeats = true;
    ASSERT_TRUE(waitUntil([&] { return log.count(ChannelStatus::Subscribed) == 2; }));
    // A second connection shows that the socket was replaced, not just the channel rejoined on the
    // old one.
    EXPECT_EQ(srv.connections, 2);
}

TEST(RealtimeChannel, ClosedByTheServiceStaysClosed)
{
    ScriptedPhoenix srv;
    RealtimeClient client(srv.url(), "anon-key", fastOptions());
    RealtimeChannel *ch = client.channel("room:closing", {});
    StatusLog log;
    ch->subscribe(log.cb());
    ASSERT_TRUE(waitUntil([&] { return log.count(ChannelStatus::Subscribed) == 1; }));
    const QJsonValue joinRef = srv.framesOf("phx_join").first().value("ref");
    // A close for an earlier join is not ours.
    srv.push("realtime:room:closing", "phx_close", {}, "999");
    mwtest::pump(100);
    EXPECT_TRUE(ch->isJoined());
    srv.push("realtime:room:closing", "system",
             obj(R"({"extension":"system","status":"error","message":"Token has expired 3 seconds ago"})"));
    srv.push("realtime:room:closing", "phx_close", {}, joinRef);
    ASSERT_TRUE(waitUntil([&] { return log.count(ChannelStatus::Closed) == 1; }));
    mwtest::pump(400);
    EXPECT_EQ(srv.framesOf("phx_join").size(), 1);
}

TEST(RealtimeChannel, RowChangesGoToMatchingBindingsAndMismatchFails)
{
    ScriptedPhoenix srv;
    RealtimeClient client(srv.url(), "anon-key", fastOptions());
    RealtimeChannel *ch = client.channel("messages-u1", {});
    QStringList got;
    ch->onPostgresChanges("INSERT", "public", "messages", {},
                          [&](const PostgresChange &c) { got << "insert:" + c.newRecord.value("body").toString(); });
    ch->onPostgresChanges("UPDATE", "public", "messages", {},
                          [&](const PostgresChange &c) { got << "update:" + c.newRecord.value("body").toString(); });
    ch->subscribe();
    ASSERT_TRUE(waitUntil([&] { return ch->isJoined(); }));
    srv.push(
        "realtime:messages-u1", "postgres_changes",
        obj(R"({"ids":[100],"data":{"type":"INSERT","schema":"public","table":"messages","record":{"body":"oi"},"commit_timestamp":"2026-12-18T10:00:00.000Z","errors":null}})"));
    srv.push(
        "realtime:messages-u1", "postgres_changes",
        obj(R"({"ids":[101],"data":{"type":"UPDATE","schema":"public","table":"messages","record":{"body":"oi!"},"old_record":{},"errors":null}})"));
    ASSERT_TRUE(waitUntil([&] { return got.size() == 2; }));
    EXPECT_EQ(got, (QStringList{"insert:oi", "update:oi!"}));

    srv.echoPostgres = false;
    RealtimeChannel *bad = client.channel("contacts-u1", {});
    bad->onPostgresChanges("*", "public", "contacts", {}, [](const PostgresChange &) {});
    StatusLog log;
    bad->subscribe(log.cb());
    ASSERT_TRUE(waitUntil([&] { return log.count(ChannelStatus::ChannelError) == 1; }));
    EXPECT_TRUE(log.errors.first().contains("mismatch"));
    EXPECT_FALSE(bad->isJoined());
}

TEST(RealtimeChannel, KeepsTryingWhileTheServiceIsAway)
{
    ScriptedPhoenix srv;
    srv.stop();
    RealtimeClient client(srv.url(), "anon-key", fastOptions());
    RealtimeChannel *ch = client.channel("room:later", {});
    StatusLog log;
    ch->subscribe(log.cb());
    ASSERT_TRUE(waitUntil([&] { return log.count(ChannelStatus::ChannelError) >= 1; }));
    // Long enough for several reconnect attempts at 50 ms; none may report Subscribed while nobody
    // listens.
    mwtest::pump(300);
    EXPECT_EQ(log.count(ChannelStatus::Subscribed), 0);
    srv.start();
    ASSERT_TRUE(waitUntil([&] { return log.count(ChannelStatus::Subscribed) == 1; }));
}

int main(int argc, char **argv)
{
    // The platform has to be chosen before the application object exists, and the sockets of
    // client and scripted server need that object before the first test.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
