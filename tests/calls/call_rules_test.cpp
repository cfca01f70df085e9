// The one-to-one session's rules with a fake room: what it sends, how it ends, what it
// ignores. Media runs on test sources; no network is needed.
#include "calls_support.h"

#include <gtest/gtest.h>

using namespace callstest;
using mw::CallConfig;
using mw::CallPhase;
using mw::CallSession;

namespace {

// Stands in for the channel to the peer: it logs each signal and reports delivers as the outcome.
// The send function keeps a plain pointer to the room, so a room must outlive its session; the
// tests declare it first for that reason.
struct FakeRoom {
    bool delivers = true;
    QList<QJsonObject> sent;
    CallSession::SendFn sender()
    {
        // The lambda only forwards to a static coroutine. Parameters are copied into the
        // coroutine's frame, while captures would stay in the lambda object and could be gone by
        // the time a suspended body resumes.
        return [this](QJsonObject m) -> QCoro::Task<bool> { return record(this, m); };
    }
    static QCoro::Task<bool> record(FakeRoom *room, QJsonObject m)
    {
        room->sent.append(m);
        co_return room->delivers;
    }
    QStringList types() const
    {
        QStringList t;
        for (const QJsonObject &m : sent)
            t.append(m.value("type").toString());
        return t;
    }
};

std::unique_ptr<CallSession> session(FakeRoom &room, bool caller, mw::CallTimings timings = {})
{
    CallConfig cfg;
    cfg.callId = QStringLiteral("6f1c2a52-7c1e-4e43-9b59-0d3c5b1f8a01");
    cfg.peerName = QStringLiteral("Ana");
    cfg.isCaller = caller;
    cfg.timings = timings;
    useTestMedia(cfg, 440);
    return std::make_unique<CallSession>(cfg, room.sender());
}

// Carries the session's own callId, so the signal passes the check on the call it belongs to.
QJsonObject signal(const CallSession &s, const char *type) { return {{"type", type}, {"callId", s.callId()}}; }

} // namespace

TEST(CallRules, AnInviteThatCannotBeDeliveredEndsWithTheCouldNotNotifyText)
{
    FakeRoom room;
    // Set before the start, so the invite itself is what fails.
    room.delivers = false;
    auto s = session(room, true);
    gwtest::run(s->startAsCaller());
    EXPECT_EQ(s->phase(), CallPhase::ended);
    EXPECT_EQ(s->endReason().value_or(QString()), QStringLiteral("error"));
    EXPECT_EQ(s->error().value_or(QString()),
              QStringLiteral("Não consegui avisar Ana. Verifique sua internet e tente de novo."));
    // A single entry shows that no cancel or hangup follows an invite the peer never got.
    EXPECT_EQ(room.types(), QStringList{QStringLiteral("invite")}) << "nothing told to the peer after";
    EXPECT_EQ(mw::recordFor(*s, *s->endReason()).reason, QStringLiteral("failed"));
}

TEST(CallRules, CallerHangingUpWhileRingingCancelsAndIsRecordedAsMissed)
{
    FakeRoom room;
    auto s = session(room, true);
    gwtest::run(s->startAsCaller());
    gwtest::run(s->handleSignal(signal(*s, "ringing")));
    EXPECT_EQ(s->phase(), CallPhase::ringing);
    QString endedWith;
    int ends = 0;
    s->onEnded = [&](CallSession *, const QString &r) {
        endedWith = r;
        ++ends;
    };
    gwtest::run(s->hangUp());
    gwtest::run(s->handleSignal(signal(*s, "hangup"))); // a late hang-up changes nothing
    // A second local hang-up must be as harmless as the late remote one: ends stays at 1 and only
    // one cancel is sent.
    gwtest::run(s->hangUp());
    EXPECT_EQ(endedWith, QStringLiteral("canceled_by_me"));
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(room.types(), (QStringList{QStringLiteral("invite"), QStringLiteral("cancel")}));
    // The session's own reason and the recorded one differ: canceled_by_me becomes missed, with 0
    // seconds because the call never connected.
    EXPECT_EQ(mw::recordFor(*s, endedWith).reason, QStringLiteral("missed"));
    EXPECT_EQ(mw::recordFor(*s, endedWith).seconds, 0);
}

TEST(CallRules, SignalsOfOtherCallsAndOfTheWrongRoleAreIgnored)
{
    FakeRoom room;
    auto s = session(room, true);
    gwtest::run(s->startAsCaller());
    QJsonObject other = signal(*s, "reject");
    // Only the id differs from a valid reject, which does end the call at the bottom of this test,
    // so the id alone must get this one dropped.
    other["callId"] = QStringLiteral("00000000-0000-4000-8000-000000000000");
    gwtest::run(s->handleSignal(other));
    gwtest::run(s->handleSignal(signal(*s, "offer"))); // only a callee takes offers
    EXPECT_EQ(s->phase(), CallPhase::calling);
    // Candidates before the answer wait for it.
    QJsonObject ice = signal(*s, "ice");
    ice["candidate"] = QStringLiteral("candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host");
    ice["sdpMLineIndex"] = 0;
    gwtest::run(s->handleSignal(ice));
    // The accept makes the caller send its offer and move to connecting, with the early candidate
    // still held.
    gwtest::run(s->handleSignal(signal(*s, "accept")));
    EXPECT_EQ(s->phase(), CallPhase::connecting);
    EXPECT_TRUE(room.types().contains(QStringLiteral("offer")));
    gwtest::run(s->handleSignal(signal(*s, "ringing"))); // after the accept: no effect
    EXPECT_EQ(s->phase(), CallPhase::connecting);
    QJsonObject media = signal(*s, "media");
    media["cam"] = false;
    gwtest::run(s->handleSignal(media));
    EXPECT_FALSE(s->remoteCamOn());
    // A reject still ends the call after an accept, while it is connecting.
    gwtest::run(s->handleSignal(signal(*s, "reject")));
    EXPECT_EQ(s->endReason().value_or(QString()), QStringLiteral("declined"));
    EXPECT_EQ(mw::recordFor(*s, *s->endReason()).reason, QStringLiteral("declined"));
}

TEST(CallRules, TimersEndUnansweredAndUnconnectedCalls)
{
    mw::CallTimings quick;
    quick.ring = std::chrono::milliseconds(150);
    quick.connect = std::chrono::milliseconds(150);
    {
        FakeRoom room;
        auto s = session(room, true, quick);
        gwtest::run(s->startAsCaller());
        ASSERT_TRUE(waitUntil([&] { return s->phase() == CallPhase::ended; }, 3000, "the ring time-out"));
        EXPECT_EQ(s->endReason().value_or(QString()), QStringLiteral("timeout"));
        EXPECT_EQ(room.types().last(), QStringLiteral("cancel"));
        EXPECT_EQ(mw::recordFor(*s, *s->endReason()).reason, QStringLiteral("missed"));
    }
    {
        // A callee whose caller never offers.
        FakeRoom room;
        auto s = session(room, false, quick);
        gwtest::run(s->startAsCallee());
        EXPECT_EQ(room.types().first(), QStringLiteral("accept"));
        ASSERT_TRUE(waitUntil([&] { return s->phase() == CallPhase::ended; }, 3000, "the connect time-out"));
        EXPECT_EQ(s->endReason().value_or(QString()), QStringLiteral("failed"));
        EXPECT_EQ(
            s->error().value_or(QString()),
            QStringLiteral("Não consegui conectar. Pode ser a rede de uma das pessoas (veja o arquivo ice_config)."));
        EXPECT_EQ(room.types().last(), QStringLiteral("hangup"));
    }
}

TEST(CallRules, AMissingMicrophoneEndsWithTheNotFoundText)
{
    FakeRoom room;
    CallConfig cfg;
    cfg.callId = QStringLiteral("6f1c2a52-7c1e-4e43-9b59-0d3c5b1f8a02");
    cfg.isCaller = true;
    useTestMedia(cfg, 440);
    // useTestMedia has filled in a test source, so it is removed to leave the unknown device id as
    // the microphone choice.
    cfg.devices.micElement.clear();
    cfg.devices.micId = QStringLiteral("no-such-microphone");
    CallSession s(cfg, room.sender());
    gwtest::run(s.startAsCaller());
    EXPECT_EQ(s.endReason().value_or(QString()), QStringLiteral("error"));
    // Only the start of the text is compared, so what follows it may vary.
    EXPECT_TRUE(s.error().value_or(QString()).startsWith(QStringLiteral("Não encontrei o microfone/câmera escolhido.")))
        << s.error().value_or(QString()).toStdString();
    // The microphone fails before the invite goes out, so the peer is never called.
    EXPECT_TRUE(room.sent.isEmpty());
}
