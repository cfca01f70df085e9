// One-to-one calls between two people of the local stack, each with its own webrtcbin.
#include "calls_support.h"

#include "backend/backend.h"
#include "calls/media_devices.h"

#include <gst/gst.h>

#include <QElapsedTimer>
#include <QJsonArray>

#include <gtest/gtest.h>

using namespace callstest;
using mw::CallConfig;
using mw::CallPhase;
using mw::CallSession;

namespace {

// Runs without being awaited, from onEnded. The strings are taken by value so they live in the
// coroutine's frame after the callback returns; the client is a plain pointer and must stay alive
// until the call finishes. Errors are swallowed here, so a failed record shows up only as a
// time-out when a test waits for the history.
QCoro::Task<void> recordEnd(mw::BackendClient *client, QString callId, QString reason, int seconds)
{
    try {
        co_await client->callEndDirect(callId, reason, seconds);
    } catch (...) {
    }
}

// Builds the text for a failed wait: first the session descriptions sent by both sides, then a
// line for each with phase number, error and the signal types sent and heard. It reads both
// sessions, so call it only once both have been made.
std::string describe(Pair &p)
{
    std::string out;
    for (Side *s : {&p.a, &p.b})
        for (const QJsonObject &m : s->sent)
            if (m.contains("sdp"))
                out += m.value("type").toString().toStdString() + ":\n" + m.value("sdp").toString().toStdString();
    for (Side *s : {&p.a, &p.b}) {
        out += s == &p.a ? "caller" : "callee";
        out += " phase " + std::to_string(int(s->session->phase())) + " error "
               + s->session->error().value_or(QString()).toStdString() + " sent:";
        for (const QJsonObject &m : s->sent)
            out += " " + m.value("type").toString().toStdString();
        out += " heard:";
        for (const QJsonObject &m : s->heard)
            out += " " + m.value("type").toString().toStdString();
        out += "\n";
    }
    return out;
}

// Both sides must be given the same callId, as a session ignores signals that carry another. The
// role and the tone are what tell the two configurations apart.
CallConfig configFor(Side &side, const QString &callId, bool video, bool caller, int hz)
{
    CallConfig cfg;
    cfg.callId = callId;
    cfg.peerName = QStringLiteral("Outra pessoa");
    cfg.video = video;
    cfg.isCaller = caller;
    useTestMedia(cfg, hz);
    return cfg;
}

void makeSession(Side &side, CallConfig cfg)
{
    side.session = std::make_unique<CallSession>(std::move(cfg), side.sender());
    // The callback holds a plain pointer to the side, which must not move while its session lives;
    // makePair keeps both sides on the heap.
    Side *s = &side;
    side.session->onEnded = [s](CallSession *session, const QString &reason) {
        s->endedWith = reason;
        // Reason and seconds are worked out here, while the session is at hand, so the task that
        // follows needs nothing from it but copies.
        const auto rec = mw::recordFor(*session, reason);
        recordEnd(s->person.client.get(), session->callId(), rec.reason, rec.seconds);
    };
}

// The caller places the call; the callee's side announces it and answers, as the main
// screen does on an invite.
void placeAndAnswer(Pair &p, bool video, int callerHz, int calleeHz, const QList<mw::IceServer> &ice = {},
                    bool hideIp = false)
{
    const QString callId = mw::Backend::newId();
    CallConfig caller = configFor(p.a, callId, video, true, callerHz);
    caller.iceServers = ice;
    caller.hideIp = hideIp;
    makeSession(p.a, caller);
    gwtest::run(p.a.person->callStartDirect(callId, p.a.conversationId, video));
    p.a.session->startAsCaller();
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const QJsonObject &m : p.b.heard)
                if (m.value("type") == QLatin1String("invite"))
                    return true;
            return false;
        },
        10000, "the invite"));
    CallConfig callee = configFor(p.b, callId, video, false, calleeHz);
    callee.iceServers = ice;
    callee.hideIp = hideIp;
    makeSession(p.b, callee);
    gwtest::run(p.b.hub->sendSignal(p.b.conversationId, QVariantMap{{"type", "ringing"}, {"callId", callId}}));
    ASSERT_TRUE(waitUntil([&] { return p.a.session->phase() == CallPhase::ringing; }, 10000, "ringing at the caller"));
    p.b.session->startAsCallee();
    ASSERT_TRUE(waitUntil(
        [&] { return p.a.session->phase() == CallPhase::connected && p.b.session->phase() == CallPhase::connected; },
        20000, "both sides connected"))
        << describe(p);
}

int countType(const QList<QJsonObject> &msgs, const char *type)
{
    int n = 0;
    for (const QJsonObject &m : msgs)
        n += m.value("type") == QLatin1String(type);
    return n;
}

} // namespace

TEST(CallSessionIt, VoiceCallCarriesEachSidesToneAndHangUpEndsBothAndIsRecorded)
{
    GW_NEED_STACK();
    auto p = makePair();
    placeAndAnswer(*p, false, 440, 880);
    ASSERT_FALSE(HasFailure());

    // Each side hears the other's tone in the decoded sound, not its own.
    ASSERT_TRUE(hearsTone(p->b.session->media(), 440, 880, 5000));
    ASSERT_TRUE(hearsTone(p->a.session->media(), 880, 440, 5000));
    const QList<qint16> atCallee = listen(p->b.session->media(), 1000);
    const QList<qint16> atCaller = listen(p->a.session->media(), 1000);
    EXPECT_GT(tonePower(atCallee, 440), 50 * tonePower(atCallee, 880));
    EXPECT_GT(tonePower(atCaller, 880), 50 * tonePower(atCaller, 440));
    EXPECT_GT(tonePower(atCallee, 440), 1e-4) << "the tone should be loud, not a trace";
    EXPECT_FALSE(p->a.session->remoteVideo());

    // Muting silences what the other side hears while the call goes on.
    p->a.session->toggleMic();
    EXPECT_FALSE(p->a.session->micOn());
    listen(p->b.session->media(), 300); // what was on its way before the mute
    const QList<qint16> muted = listen(p->b.session->media(), 500);
    EXPECT_LT(tonePower(muted, 440), tonePower(atCallee, 440) / 1000);
    p->a.session->toggleMic();

    ASSERT_TRUE(waitUntil([&] { return p->a.session->seconds() >= 1; }, 5000, "the talk time to count"));
    gwtest::run(p->a.session->hangUp(), "the caller's hang-up");
    EXPECT_EQ(p->a.session->phase(), CallPhase::ended);
    EXPECT_EQ(p->a.session->endReason().value_or(QString()), QStringLiteral("local_hangup"));
    ASSERT_TRUE(waitUntil([&] { return p->b.session->phase() == CallPhase::ended; }, 10000, "the callee to end"))
        << describe(*p);
    EXPECT_EQ(p->b.session->endReason().value_or(QString()), QStringLiteral("remote_hangup"));
    EXPECT_EQ(p->a.session->media(), nullptr) << "media released after the end";
    EXPECT_EQ(countType(p->a.sent, "hangup"), 1);
    EXPECT_EQ(countType(p->b.sent, "hangup"), 0);

    // Both sides recorded a completed call.
    for (Side *s : {&p->a, &p->b}) {
        ASSERT_TRUE(waitUntil(
            [&] {
                for (const auto &h : gwtest::run(s->person->myCallHistory()))
                    if (h.conversationId == s->conversationId && h.endedAt.has_value())
                        return true;
                return false;
            },
            10000, "the call in the history"));
        const auto history = gwtest::run(s->person->myCallHistory());
        ASSERT_FALSE(history.isEmpty());
        EXPECT_EQ(history.first().endReason.value_or(QString()), QStringLiteral("completed"));
        EXPECT_FALSE(history.first().isGroup());
    }
}

TEST(CallSessionIt, VideoCallDeliversFramesAndTheCameraToggleStopsAndRestartsThemWithoutRenegotiating)
{
    GW_NEED_STACK();
    auto p = makePair();
    placeAndAnswer(*p, true, 440, 880);
    ASSERT_FALSE(HasFailure());
    CallSession &a = *p->a.session;
    CallSession &b = *p->b.session;

    ASSERT_TRUE(waitUntil(
        [&] {
            return b.remoteRenderer() && b.remoteRenderer()->frameCount() >= 10
                   && a.remoteRenderer()->frameCount() >= 10;
        },
        10000, "decoded frames on both sides"))
        << describe(*p) << "callee got " << (b.remoteRenderer() ? b.remoteRenderer()->frameCount() : -1)
        << ", caller got " << (a.remoteRenderer() ? a.remoteRenderer()->frameCount() : -1);
    EXPECT_TRUE(b.remoteVideo());
    EXPECT_EQ(b.remoteRenderer()->frame().size(), QSize(640, 360));
    ASSERT_TRUE(a.localRenderer());
    EXPECT_TRUE(waitUntil([&] { return a.localRenderer()->frameCount() > 0; }, 5000, "the local preview"));
    const int offersBefore = countType(p->a.sent, "offer") + countType(p->b.sent, "offer");

    // Camera off: the other side is told and its frames stop.
    a.toggleCam();
    EXPECT_FALSE(a.camOn());
    ASSERT_TRUE(waitUntil([&] { return !b.remoteCamOn(); }, 5000, "the camera-off notice"));
    qint64 last = b.remoteRenderer()->frameCount();
    QElapsedTimer still;
    still.start();
    ASSERT_TRUE(waitUntil(
        [&] {
            const qint64 now = b.remoteRenderer()->frameCount();
            if (now != last) {
                last = now;
                still.restart();
            }
            return still.elapsed() >= 700;
        },
        5000, "frames to stop for 700 ms"));

    // Camera on again: frames come back on the same connection.
    a.toggleCam();
    ASSERT_TRUE(waitUntil([&] { return b.remoteCamOn(); }, 5000, "the camera-on notice"));
    const qint64 stopped = b.remoteRenderer()->frameCount();
    EXPECT_TRUE(waitUntil([&] { return b.remoteRenderer()->frameCount() >= stopped + 10; }, 5000, "frames again"));
    EXPECT_EQ(countType(p->a.sent, "offer") + countType(p->b.sent, "offer"), offersBefore) << "no renegotiation";
    EXPECT_EQ(a.phase(), CallPhase::connected);

    gwtest::run(b.hangUp(), "the callee's hang-up");
    EXPECT_TRUE(waitUntil([&] { return a.phase() == CallPhase::ended; }, 10000, "the caller to end")) << describe(*p);
    EXPECT_EQ(a.endReason().value_or(QString()), QStringLiteral("remote_hangup"));
}

TEST(CallSessionIt, HiddenAddressesConnectThroughTheRelay)
{
    GW_NEED_STACK();
    if (qEnvironmentVariable("MW_TURN_PORT").isEmpty())
        GTEST_SKIP() << "no TURN relay in this stack";
    auto p = makePair();
    const QList<mw::IceServer> ice = gwtest::run(p->a.person->iceServers());
    int relays = 0;
    for (const mw::IceServer &e : ice)
        for (const QString &u : e.urls)
            relays += u.startsWith(QLatin1String("turn"));
    ASSERT_GT(relays, 0) << "the local service should hand out the stack's relay";

    // Both sides get the same servers and both hide their addresses.
    placeAndAnswer(*p, false, 440, 880, ice, true);
    ASSERT_FALSE(HasFailure());
    // Neither side revealed an address of its own: every candidate is a relayed one.
    int candidates = 0;
    for (Side *s : {&p->a, &p->b})
        for (const QJsonObject &m : s->sent)
            if (m.value("type") == QLatin1String("ice") && !m.value("candidate").toString().isEmpty()) {
                ++candidates;
                EXPECT_TRUE(m.value("candidate").toString().contains(QLatin1String(" typ relay")))
                    << m.value("candidate").toString().toStdString();
            }
    // Without this the loop would also pass if no candidate had been sent at all.
    EXPECT_GT(candidates, 0);
    // The relay needs its permissions in place before the first sound passes.
    EXPECT_TRUE(hearsTone(p->b.session->media(), 440, 880, 5000))
        << "caller got " << p->a.session->peer()->packetsIn() << " packets";
    gwtest::run(p->a.session->hangUp());
}

TEST(CallSessionIt, SwitchingMicrophoneCameraAndSpeakerKeepsTheCallGoing)
{
    GW_NEED_STACK();
    auto p = makePair();
    placeAndAnswer(*p, true, 440, 880);
    ASSERT_FALSE(HasFailure());
    CallSession &a = *p->a.session;
    CallSession &b = *p->b.session;
    ASSERT_TRUE(hearsTone(b.media(), 440, 660, 5000));
    mw::PeerLink *link = a.peer();
    const int offersBefore = countType(p->a.sent, "offer") + countType(p->b.sent, "offer");

    // Another microphone: the other side hears the new one.
    a.switchDevice(mw::DeviceKind::microphone, QString(),
                   QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.3 freq=660"));
    EXPECT_TRUE(hearsTone(b.media(), 660, 440, 5000)) << "the new microphone";

    // Another camera: a plain red picture replaces the moving ball.
    auto centre = [&] {
        const QImage f = b.remoteRenderer()->frame();
        return f.isNull() ? QColor() : f.pixelColor(f.width() / 2, f.height() / 2);
    };
    a.switchDevice(mw::DeviceKind::camera, QString(), QStringLiteral("videotestsrc is-live=true pattern=red"));
    EXPECT_TRUE(
        waitUntil([&] { return centre().red() > 200 && centre().green() < 60; }, 5000, "the new camera's picture"));

    // Another speaker: the sound goes on into the new one.
    b.switchDevice(mw::DeviceKind::speaker, QString(),
                   QStringLiteral("fakesink name=spare sync=true enable-last-sample=true"));
    EXPECT_TRUE(waitUntil(
        [&] {
            GstElement *spare = b.media()->findElement("spare");
            GstSample *sample = nullptr;
            if (spare)
                g_object_get(spare, "last-sample", &sample, nullptr);
            if (sample)
                gst_sample_unref(sample);
            return sample != nullptr;
        },
        5000, "sound in the new speaker"));
    EXPECT_TRUE(hearsTone(b.media(), 660, 440, 5000));

    // A device that cannot start leaves the running one and says why.
    EXPECT_ANY_THROW(a.switchDevice(mw::DeviceKind::microphone, QStringLiteral("no-such-microphone")));
    EXPECT_TRUE(hearsTone(b.media(), 660, 440, 5000)) << "the old microphone stays";
    EXPECT_EQ(a.devices().micElement, QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.3 freq=660"));

    EXPECT_EQ(a.phase(), CallPhase::connected);
    EXPECT_EQ(b.phase(), CallPhase::connected);
    EXPECT_EQ(a.peer(), link) << "the same connection";
    EXPECT_EQ(countType(p->a.sent, "offer") + countType(p->b.sent, "offer"), offersBefore) << "no renegotiation";
    gwtest::run(a.hangUp(), "the hang-up after the device switches");
}
