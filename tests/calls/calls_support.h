#pragma once

// Two (or more) people of the local stack calling each other in one process, each with
// their own webrtcbins, test tones as microphones and test patterns as cameras.

#include "calls/call_session.h"
#include "presence/presence_hub.h"
#include "it_support.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace callstest {

using gwtest::Person;

// Pumps the event loop until the condition holds; fails the test with `what` otherwise.
bool waitUntil(const std::function<bool()> &cond, int ms, const char *what);

// Relative strength of a frequency in 48 kHz mono samples (Goertzel).
double tonePower(const QList<qint16> &samples, double hz);
// Collects at least `ms` of the mixed remote sound of a media engine.
QList<qint16> listen(mw::MediaEngine *media, int ms);

// Listens in short windows until the tone `hz` clearly beats `other` (false after `ms`).
bool hearsTone(mw::MediaEngine *media, double hz, double other, int ms);

// A sine of `hz` as a microphone, a moving pattern as a camera, a paced fake speaker.
void useTestMedia(mw::CallConfig &cfg, int hz);

// One person's side of one-to-one calls: the room of the conversation, the session, and
// what it sent.
struct Side {
    Person person;
    QString conversationId;
    std::unique_ptr<mw::PresenceHub> hub;
    std::unique_ptr<mw::CallSession> session;
    QList<QJsonObject> sent;
    QList<QJsonObject> heard;
    QString endedWith;
    mw::CallSession::SendFn sender();
};

// Two contacts with their direct conversation, both presence rooms joined.
struct Pair {
    Side a, b;
};
std::unique_ptr<Pair> makePair();

} // namespace callstest
