// Calls between people of the local stack on one machine, each with its own webrtcbins,
// test tones as microphones and test patterns as cameras, beside floors from the same run:
//   answer -> connected            (floor: one signal's round trip through the room)
//   connected -> first sound heard (floor: the first sound of a local encode/decode loop)
//   mouth -> ear                   (unmuting a tone to the first loud buffer the speaker
//                                   renders; floor: the same through a local Opus loop)
//   CPU of a one-to-one video call at 640x360 (floor: both sides capturing and encoding alone)
//   a group of six: CPU and delivery per participant
#include "calls_support.h"

#include "backend/backend.h"
#include "calls/group_call_session.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSet>

#include <gst/gst.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>

using namespace callstest;
using namespace mw;

namespace {

using Clock = std::chrono::steady_clock;

// Converts through double, so fractions survive: 1,500,000 ns gives 1.5, where an integer cast
// would give 1.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller's list keeps its order. With an even count the median is the
// upper of the two middle values: of 10 samples it is index 5, the sixth smallest.
void report(const char *what, QList<double> v)
{
    if (v.isEmpty()) {
        std::printf("%-44s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    std::printf("%-44s n=%-3lld min %7.1f  median %7.1f  max %7.1f ms\n", what, (long long)v.size(), v.first(),
                v.at(v.size() / 2), v.last());
}

// User plus system time of the whole process, all threads together. Both ends of a call live in
// this process, so a difference of two readings covers them both, but not the servers they talk
// to.
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The moment the speaker renders the first loud buffer after arming (fakesink's handoff runs
// after it waited for the buffer's time).
struct Ear {
    std::atomic<bool> armed{false};
    std::atomic<long long> heardAt{0}; // steady clock ns
    static void onHandoff(GstElement *, GstBuffer *buf, GstPad *, gpointer data)
    {
        auto *ear = static_cast<Ear *>(data);
        if (!ear->armed)
            return;
        GstMapInfo map;
        if (!gst_buffer_map(buf, &map, GST_MAP_READ))
            return;
        const auto *s = reinterpret_cast<const qint16 *>(map.data);
        double sum = 0;
        const size_t n = map.size / 2;
        for (size_t i = 0; i < n; ++i)
            sum += double(s[i]) * s[i];
        gst_buffer_unmap(buf, &map);
        if (n && std::sqrt(sum / n) > 1000 && ear->armed.exchange(false))
            ear->heardAt = Clock::now().time_since_epoch().count();
    }
    // The speaker owns its ear: the streaming thread may still call it after the caller is done.
    static Ear *on(GstElement *sink)
    {
        auto *ear = new Ear;
        g_signal_connect_data(
            sink, "handoff", G_CALLBACK(onHandoff), ear, [](gpointer d, GClosure *) { delete static_cast<Ear *>(d); },
            GConnectFlags(0));
        return ear;
    }
    bool waitHeard(int timeoutMs)
    {
        return waitUntil([&] { return heardAt.load() != 0; }, timeoutMs, "a loud buffer at the speaker");
    }
    void arm()
    {
        heardAt = 0;
        armed = true;
    }
};

void benchMedia(CallConfig &cfg, int hz)
{
    useTestMedia(cfg, hz);
    cfg.devices.micElement =
        QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.3 samplesperbuffer=480 freq=%1").arg(hz);
    cfg.devices.speakerElement = QStringLiteral(
        "audioconvert ! audio/x-raw,format=S16LE,channels=1 ! fakesink name=ear sync=true signal-handoffs=true");
}

// What the receiving pipeline reports as its latency (jitter buffer, mixer, codec).
double receiveLatency(MediaEngine *media)
{
    // The mixer serves just as a way to reach the pipeline around it, which answers the latency
    // query. Without media, mixer or an answer the result is 0.
    GstElement *e = media ? media->findElement("mix") : nullptr;
    if (!e)
        return 0;
    GstObject *top = gst_object_get_parent(GST_OBJECT(e)); // the pipeline
    double out = 0;
    GstQuery *q = gst_query_new_latency();
    if (top && gst_element_query(GST_ELEMENT(top), q)) {
        gboolean live = FALSE;
        GstClockTime min = 0, max = 0;
        gst_query_parse_latency(q, &live, &min, &max);
        // The minimum latency comes in nanoseconds; 1e6 of them make a millisecond.
        out = min / 1e6;
    }
    // The query and the parent returned by gst_object_get_parent are both references held here, so
    // both are released.
    gst_query_unref(q);
    if (top)
        gst_object_unref(top);
    return out;
}

// TRACE=1: when each step of the set-up happened, in ms after the answer (first time per step).
struct SetupTrace {
    Clock::time_point t0;
    QList<QPair<QString, double>> marks;
    QHash<QString, QList<double>> all;
    bool on = qEnvironmentVariableIsSet("TRACE");
    void mark(const QString &what)
    {
        for (const auto &m : std::as_const(marks))
            if (m.first == what)
                return;
        marks.append({what, ms(Clock::now() - t0)});
    }
    QSet<PeerLink *> hooked;
    void follow(CallSession *s, const QString &side)
    {
        QObject::connect(s, &CallSession::changed, s, [this, s, side] {
            if (s->media())
                mark(side + " media running");
            if (s->phase() == CallPhase::connecting)
                mark(side + " connecting");
            if (s->phase() == CallPhase::connected)
                mark(side + " connected");
            hook(s, side);
        });
    }
    // The peer is made between two notifications: the waits look for it too.
    void hook(CallSession *s, const QString &side)
    {
        PeerLink *peer = s->peer();
        if (!peer || hooked.contains(peer))
            return;
        hooked.insert(peer);
        mark(side + " peer seen");
        QObject::connect(peer, &PeerLink::iceStateChanged, s,
                         [this, side](const QString &st) { mark(side + " ice " + st); });
        QObject::connect(peer, &PeerLink::connectionStateChanged, s,
                         [this, side](const QString &st) { mark(side + " link " + st); });
        QObject::connect(peer, &PeerLink::localCandidate, s, [this, side] { mark(side + " first own candidate"); });
    }
    CallSession::SendFn sender(Side &side, const QString &name)
    {
        CallSession::SendFn inner = side.sender();
        return [this, inner, name](QJsonObject msg) {
            mark(name + " sends " + msg.value("type").toString());
            return inner(std::move(msg));
        };
    }
    void done()
    {
        std::sort(marks.begin(), marks.end(), [](const auto &a, const auto &b) { return a.second < b.second; });
        for (const auto &m : std::as_const(marks)) {
            all[m.first].append(m.second);
            if (on)
                std::printf("    %7.1f ms  %s\n", m.second, qPrintable(m.first));
        }
        marks.clear();
        hooked.clear(); // the next call's connections may reuse the addresses
    }
    void summary() const
    {
        QList<QPair<double, QString>> rows;
        for (auto it = all.cbegin(); it != all.cend(); ++it) {
            QList<double> v = it.value();
            std::sort(v.begin(), v.end());
            rows.append({v.at(v.size() / 2), it.key()});
        }
        std::sort(rows.begin(), rows.end());
        std::printf("set-up steps, median ms after the answer:\n");
        for (const auto &r : rows)
            std::printf("    %7.1f  %s\n", r.first, qPrintable(r.second));
    }
};
SetupTrace g_trace;

// Figures of one call in milliseconds. A wait that times out leaves connectedToSound at 0 and adds
// nothing to mouthToEar, so that list can be shorter than requested.
struct OneCall {
    double answerToConnected = 0, connectedToSound = 0, latency = 0;
    QList<double> mouthToEar;
};

OneCall oneCall(Pair &p, bool video, int mouthSamples)
{
    OneCall out;
    const QString callId = Backend::newId();
    CallConfig a;
    a.callId = callId;
    a.video = video;
    a.isCaller = true;
    benchMedia(a, 440);
    p.a.session = std::make_unique<CallSession>(a, g_trace.sender(p.a, QStringLiteral("caller")));
    p.a.heard.clear();
    p.b.heard.clear();
    p.a.session->startAsCaller();
    waitUntil([&] { return !p.b.heard.isEmpty(); }, 10000, "the invite");
    CallConfig b = a;
    b.isCaller = false;
    benchMedia(b, 880);
    p.b.session = std::make_unique<CallSession>(b, g_trace.sender(p.b, QStringLiteral("callee")));
    g_trace.follow(p.a.session.get(), QStringLiteral("caller"));
    g_trace.follow(p.b.session.get(), QStringLiteral("callee"));
    // The clock starts as the person presses answer: the callee's media starts then.
    const auto answered = Clock::now();
    g_trace.t0 = answered;
    g_trace.marks.clear(); // the invite and the ringing are before the clock
    p.b.session->startAsCallee();
    g_trace.hook(p.b.session.get(), QStringLiteral("callee"));
    Ear &ear = *Ear::on(p.b.session->media()->findElement("ear"));
    ear.arm(); // the first loud buffer of the call
    waitUntil(
        [&] {
            g_trace.hook(p.a.session.get(), QStringLiteral("caller"));
            return p.a.session->phase() == CallPhase::connected && p.b.session->phase() == CallPhase::connected;
        },
        20000, "connected");
    const auto connected = Clock::now();
    out.answerToConnected = ms(connected - answered);
    g_trace.done();
    if (ear.waitHeard(5000))
        out.connectedToSound = ms(Clock::time_point(Clock::duration(ear.heardAt.load())) - connected);
    if (mouthSamples > 0) {
        // A steady call: the receiver's latency has settled after its streams arrived.
        QElapsedTimer settle;
        settle.start();
        waitUntil([&] { return settle.elapsed() > 1500; }, 3000, "the call to settle");
        out.latency = receiveLatency(p.b.session->media());
    }
    for (int i = 0; i < mouthSamples; ++i) {
        p.a.session->toggleMic(); // mute
        QElapsedTimer quiet;
        quiet.start();
        waitUntil([&] { return quiet.elapsed() > 300; }, 1000, "the mute to reach the speaker");
        ear.arm();
        const auto unmuted = Clock::now();
        p.a.session->toggleMic();
        if (ear.waitHeard(3000))
            out.mouthToEar.append(ms(Clock::time_point(Clock::duration(ear.heardAt.load())) - unmuted));
    }
    return out;
}

// The same tone through Opus and back in one pipeline, to the same kind of speaker.
QList<double> localLoop(int samples, QList<double> *firstSound)
{
    QList<double> out;
    GError *err = nullptr;
    GstElement *pipe =
        gst_parse_launch("audiotestsrc is-live=true wave=sine volume=0.3 samplesperbuffer=480 freq=440 ! "
                         "audio/x-raw,rate=48000,channels=1 "
                         "! volume name=mic ! opusenc audio-type=voice frame-size=20 ! opusdec ! audioconvert "
                         "! audio/x-raw,format=S16LE,channels=1 ! fakesink name=ear sync=true signal-handoffs=true",
                         &err);
    if (!pipe)
        return out;
    GstElement *mic = gst_bin_get_by_name(GST_BIN(pipe), "mic");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipe), "ear");
    Ear &ear = *Ear::on(sink);
    ear.arm();
    const auto started = Clock::now();
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    if (ear.waitHeard(5000) && firstSound)
        firstSound->append(ms(Clock::time_point(Clock::duration(ear.heardAt.load())) - started));
    for (int i = 0; i < samples; ++i) {
        g_object_set(mic, "mute", TRUE, nullptr);
        QElapsedTimer quiet;
        quiet.start();
        waitUntil([&] { return quiet.elapsed() > 300; }, 1000, "quiet");
        ear.arm();
        const auto unmuted = Clock::now();
        g_object_set(mic, "mute", FALSE, nullptr);
        if (ear.waitHeard(3000))
            out.append(ms(Clock::time_point(Clock::duration(ear.heardAt.load())) - unmuted));
    }
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(mic);
    gst_object_unref(sink);
    gst_object_unref(pipe);
    return out;
}

// One signal from one side's room to the other and back.
QList<double> roomRoundTrips(Pair &p, int n)
{
    QList<double> out;
    for (int i = 0; i < n; ++i) {
        // A signal left over from an earlier round would satisfy the waits below at once and
        // shorten the figure.
        p.a.heard.clear();
        p.b.heard.clear();
        const QString id = Backend::newId();
        const auto t0 = Clock::now();
        // The clock is already running, so both send requests count along with both deliveries.
        gwtest::run(p.a.hub->sendSignal(p.a.conversationId, QVariantMap{{"type", "ping"}, {"callId", id}}));
        waitUntil([&] { return !p.b.heard.isEmpty(); }, 5000, "the ping");
        gwtest::run(p.b.hub->sendSignal(p.b.conversationId, QVariantMap{{"type", "pong"}, {"callId", id}}));
        waitUntil([&] { return !p.a.heard.isEmpty(); }, 5000, "the pong");
        out.append(ms(Clock::now() - t0));
    }
    return out;
}

// Percent of one core, so several busy threads can exceed 100: 12 CPU seconds in an 8 s window
// give 150.
double cpuOver(int msWindow)
{
    const double c0 = cpuSeconds();
    QElapsedTimer t;
    t.start();
    waitUntil([&] { return t.elapsed() >= msWindow; }, msWindow + 1000, "the window");
    // Divides by the time that really passed, since the wait can end a little after the window.
    return (cpuSeconds() - c0) / (t.elapsed() / 1000.0) * 100.0;
}

void videoCpu()
{
    auto p = makePair();
    // Floor: both sides' capture, preview and encoder running, no connection.
    {
        CallConfig a;
        a.video = true;
        benchMedia(a, 440);
        // These engines end with the block, so their capture and encoding are gone before the real
        // call is measured.
        MediaEngine one(setupFor(a.devices, true, true)), two(setupFor(a.devices, true, true));
        one.start();
        two.start();
        // Waits for more than 10 frames so that start-up work stays out of the measured window.
        waitUntil([&] { return one.localVideo()->frameCount() > 10; }, 5000, "frames");
        std::printf("%-44s %.1f %% of one core (two sides)\n", "floor: capture+encode 640x360, no call", cpuOver(8000));
    }
    oneCall(*p, true, 0);
    // Counting from here leaves out frames shown before the window; 240 more within the 8 s are
    // reported as 30.0 frames/s.
    const qint64 f0 = p->b.session->remoteRenderer()->frameCount();
    const double cpu = cpuOver(8000);
    const qint64 frames = p->b.session->remoteRenderer()->frameCount() - f0;
    std::printf("%-44s %.1f %% of one core (two sides; %.1f frames/s delivered)\n", "one-to-one video call 640x360",
                cpu, frames / 8.0);
    gwtest::run(p->a.session->hangUp());
}

// One group of six forming its mesh; returns the seconds until all 30 connection ends were up
// (or -1), and prints CPU and delivery when `measure`.
double groupOfSix(bool measure)
{
    std::vector<std::unique_ptr<Person>> people;
    for (int i = 0; i < 6; ++i)
        people.push_back(std::make_unique<Person>(gwtest::makePerson(QStringLiteral("gb%1").arg(i))));
    QStringList ids;
    for (int i = 1; i < 6; ++i) {
        gwtest::makeContacts(*people[0], *people[i]);
        ids.append(people[i]->id);
    }
    const QString group = gwtest::run((*people[0])->createGroup(QStringLiteral("Bench"), ids));
    std::vector<std::unique_ptr<GroupCallSession>> sessions;
    for (int i = 0; i < 6; ++i) {
        const auto joined = gwtest::run((*people[i])->callJoinGroup(group, false));
        GroupCallConfig cfg;
        cfg.callId = joined.callId;
        cfg.conversationId = group;
        cfg.myUserId = people[i]->id;
        cfg.myName = people[i]->displayName;
        for (const auto &q : people)
            cfg.members.insert(q->id);
        CallConfig media;
        benchMedia(media, 300 + 100 * i);
        cfg.devices = media.devices;
        cfg.localAddresses = media.localAddresses;
        sessions.push_back(
            std::make_unique<GroupCallSession>(*people[i]->client, cfg, [](const QString &) { return QString(); }));
        sessions.back()->start();
    }
    QElapsedTimer t;
    t.start();
    qint64 lastPrint = 0;
    const bool all = waitUntil(
        [&] {
            int total = 0;
            for (auto &s : sessions)
                for (const auto *p : s->peers())
                    total += p->connected;
            if (qEnvironmentVariableIsSet("MESH_TRACE") && t.elapsed() - lastPrint >= 1000) {
                lastPrint = t.elapsed();
                std::printf("  %.0f s: %d of 30 connection ends up\n", t.elapsed() / 1000.0, total);
            }
            return total == 30;
        },
        60000, "the full mesh of six");
    const double formed = all ? t.elapsed() / 1000.0 : -1;
    std::printf("%-44s %s in %.1f s\n", "group of six: full mesh", all ? "connected" : "NOT connected",
                t.elapsed() / 1000.0);
    if (!measure) {
        for (auto &s : sessions)
            gwtest::run(s->leave());
        return formed;
    }
    QList<qint64> before;
    for (auto &s : sessions)
        for (const auto *p : s->peers())
            before.append(p->peer ? p->peer->packetsIn() : 0);
    const double cpu = cpuOver(8000);
    QList<double> rates;
    int k = 0;
    for (auto &s : sessions)
        for (const auto *p : s->peers())
            rates.append(((p->peer ? p->peer->packetsIn() : 0) - before.value(k++)) / 8.0);
    std::sort(rates.begin(), rates.end());
    std::printf("%-44s %.1f %% of one core per participant (%.0f %% in all)\n", "group of six, voice", cpu / 6, cpu);
    if (!rates.isEmpty())
        std::printf("%-44s min %.1f  median %.1f  max %.1f packets/s per stream (50 sent)\n", "group of six: delivery",
                    rates.first(), rates.at(rates.size() / 2), rates.last());
    for (auto &s : sessions)
        gwtest::run(s->leave());
    return formed;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!gwtest::haveStack()) {
        std::fprintf(stderr, "calls bench: MW_API_URL / MW_ANON_KEY not set\n");
        return 77;
    }
    warmUpCallMedia(); // as the main screen does once signed in
    const int samples = qEnvironmentVariableIntValue("SAMPLES") > 0 ? qEnvironmentVariableIntValue("SAMPLES") : 10;
    // GROUP_RUNS=n: only the group of six, formed n times (min/median/max of the full mesh).
    if (const int runs = qEnvironmentVariableIntValue("GROUP_RUNS"); runs > 0) {
        QList<double> formed;
        for (int i = 0; i < runs; ++i)
            formed.append(groupOfSix(i == runs - 1) * 1000);
        report("group of six: full mesh formed", formed);
        return 0;
    }
    const bool onlySetup = qEnvironmentVariable("ONLY") == QLatin1String("setup");
    auto pair = makePair();
    QList<double> answer, firstSound, mouth, latency;
    for (int i = 0; i < samples; ++i) {
        const OneCall c = oneCall(*pair, false, onlySetup ? 0 : 3);
        answer.append(c.answerToConnected);
        firstSound.append(c.connectedToSound);
        mouth += c.mouthToEar;
        latency.append(c.latency);
        gwtest::run(pair->a.session->hangUp());
        waitUntil([&] { return pair->b.session->phase() == CallPhase::ended; }, 10000, "the end");
        pair->a.session.reset();
        pair->b.session.reset();
    }
    report("answer -> connected", answer);
    if (g_trace.on)
        g_trace.summary();
    if (onlySetup)
        return 0;
    report("floor: signal round trip through the room", roomRoundTrips(*pair, samples));
    report("connected -> first sound at the other side", firstSound);
    QList<double> loopFirst;
    const QList<double> loop = localLoop(samples * 3, &loopFirst);
    report("floor: first sound of a local Opus loop", loopFirst);
    report("mouth -> ear (tone onset, steady call)", mouth);
    report("floor: mouth -> ear through a local Opus loop", loop);
    report("receiving pipeline's own latency (steady)", latency);
    videoCpu();
    groupOfSix(true);
    return 0;
}
