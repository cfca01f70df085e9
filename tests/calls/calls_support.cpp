/*
 * Lets a test wait for a live call, measures the tones in its decoded sound and sets up two people
 * who share a conversation. Waiting turns the Qt event loop on the test's own thread, so signals
 * and timers go on meanwhile. A tone check records short windows through the media engine's tap
 * and compares the power at two frequencies. A signal is logged by its sender, passes through the
 * hub, and is logged again at the other side before that side's session, if there is one, handles
 * it.
 */
#include "calls_support.h"

#include "backend/backend.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>

namespace callstest {

bool waitUntil(const std::function<bool()> &cond, int ms, const char *what)
{
    QDeadlineTimer deadline(ms);
    // The condition is tested before the deadline, so one that already holds succeeds even with ms
    // at 0.
    while (!cond()) {
        if (deadline.hasExpired()) {
            ADD_FAILURE() << "timed out after " << ms << " ms waiting for " << what;
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// A Goertzel filter for one frequency at 48000 samples a second. Dividing by the squared length
// makes windows of different sizes comparable: a sine of amplitude 0.3 gives about 0.3 * 0.3 / 4 =
// 0.0225, whatever the length. No samples give 0.
double tonePower(const QList<qint16> &samples, double hz)
{
    const double w = 2.0 * M_PI * hz / 48000.0;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (qint16 v : samples) {
        const double s = v / 32768.0 + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double n = std::max<qsizetype>(1, samples.size());
    return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (n * n);
}

QList<qint16> listen(mw::MediaEngine *media, int ms)
{
    QList<qint16> all;
    if (!media)
        return all;
    media->setRemoteAudioTap(true);
    waitUntil(
        [&] {
            all += media->takeRemoteAudio();
            // 48 samples make a millisecond, so 300 ms needs 14400. The result may be longer, or
            // shorter after a time-out, which also fails the test.
            return all.size() >= 48 * ms;
        },
        ms + 5000, "remote sound");
    media->setRemoteAudioTap(false);
    return all;
}

bool hearsTone(mw::MediaEngine *media, double hz, double other, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        const QList<qint16> window = listen(media, 300);
        // The floor of 1e-4 matches an amplitude of about 0.02 and rules out near silence, where
        // the ratio alone would mean little.
        if (tonePower(window, hz) > 1e-4 && tonePower(window, hz) > 50 * tonePower(window, other))
            return true;
    }
    ADD_FAILURE() << "the tone of " << hz << " Hz never arrived";
    for (auto *peer : media->findChildren<mw::PeerLink *>())
        ADD_FAILURE() << "peer " << peer->connectionState().toStdString() << " packets in " << peer->packetsIn()
                      << ", sound buffers mixed " << peer->soundBuffersIn();
    return false;
}

void useTestMedia(mw::CallConfig &cfg, int hz)
{
    cfg.devices.micElement = QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.3 freq=%1").arg(hz);
    cfg.devices.camElement = QStringLiteral("videotestsrc is-live=true pattern=ball");
    cfg.devices.speakerElement = QStringLiteral("fakesink sync=true");
    cfg.localAddresses = {QStringLiteral("127.0.0.1")};
}

mw::CallSession::SendFn Side::sender()
{
    return [this](QJsonObject msg) -> QCoro::Task<bool> {
        // Logged before sending, so sent also holds signals whose delivery fails.
        sent.append(msg);
        return hub->sendSignal(conversationId, msg.toVariantMap());
    };
}

std::unique_ptr<Pair> makePair()
{
    auto pair = std::make_unique<Pair>();
    pair->a.person = gwtest::makePerson(QStringLiteral("ca"));
    pair->b.person = gwtest::makePerson(QStringLiteral("cb"));
    gwtest::makeContacts(pair->a.person, pair->b.person);
    const QString conv = gwtest::run(pair->a.person->openDirect(pair->b.person.id));
    for (Side *s : {&pair->a, &pair->b}) {
        Side *other = s == &pair->a ? &pair->b : &pair->a;
        s->conversationId = conv;
        s->hub = std::make_unique<mw::PresenceHub>(
            *s->person.client, s->person.id, [](const QString &, const std::optional<QString> &) {},
            [](const QString &) {},
            [s](const QString &, const QVariantMap &payload) {
                const QJsonObject msg = QJsonObject::fromVariantMap(payload);
                s->heard.append(msg);
                // Signals that come before the session exists are only logged, which is how a test
                // sees the invite.
                if (s->session)
                    s->session->handleSignal(msg);
            },
            [](const QString &, bool) {}, QStringLiteral("Online"));
        s->hub->syncRooms({{conv, other->person.id}});
    }
    for (Side *s : {&pair->a, &pair->b})
        waitUntil([&] { return s->hub->isJoined(conv); }, 12000, "the conversation's room");
    return pair;
}

} // namespace callstest
