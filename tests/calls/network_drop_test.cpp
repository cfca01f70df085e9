// A call through a short network outage: both sides in one process, in a network of
// their own (a fresh namespace with only loopback), signalling handed straight across.
// Taking loopback down for a few seconds is the outage; the call must carry on by itself.
#include "calls_support.h"

#include "backend/backend.h"
#include "calls/call_session.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

using namespace callstest;
using mw::CallConfig;
using mw::CallPhase;
using mw::CallSession;

namespace {

bool g_ownNetwork = false;

void setLoopback(bool up)
{
    const int rc = std::system(up ? "ip link set lo up" : "ip link set lo down");
    ASSERT_EQ(rc, 0) << "ip link set lo";
}

// Two sessions whose signals reach each other through the event loop.
struct Direct {
    std::unique_ptr<CallSession> a, b;
    QStringList states; // connection states as they came, for the failure message
    int offers = 0;
};

CallSession::SendFn to(std::unique_ptr<CallSession> *peer, Direct *d)
{
    return [peer, d](QJsonObject msg) -> QCoro::Task<bool> {
        if (msg.value("type") == QLatin1String("offer"))
            ++d->offers;
        QTimer::singleShot(0, [peer, msg] {
            if (*peer)
                (*peer)->handleSignal(msg);
        });
        return [](bool v) -> QCoro::Task<bool> { co_return v; }(true);
    };
}

std::unique_ptr<Direct> connectedPair(bool video)
{
    auto d = std::make_unique<Direct>();
    const QString callId = mw::Backend::newId();
    for (bool caller : {true, false}) {
        CallConfig cfg;
        cfg.callId = callId;
        cfg.peerName = caller ? QStringLiteral("Bia") : QStringLiteral("Ana");
        cfg.isCaller = caller;
        cfg.video = video;
        useTestMedia(cfg, caller ? 440 : 880);
        auto &mine = caller ? d->a : d->b;
        auto &theirs = caller ? d->b : d->a;
        mine = std::make_unique<CallSession>(cfg, to(&theirs, d.get()));
    }
    d->a->startAsCaller();
    waitUntil([&] { return d->a->phase() == CallPhase::calling && d->a->media(); }, 5000, "the caller's media");
    d->b->startAsCallee();
    waitUntil([&] { return d->a->phase() == CallPhase::connected && d->b->phase() == CallPhase::connected; }, 15000,
              "both connected");
    return d;
}

} // namespace

TEST(NetworkDrop, AFewSecondsWithoutNetworkAndTheCallCarriesOn)
{
    if (!g_ownNetwork)
        GTEST_SKIP() << "no network namespace of its own here (unshare -rn refused)";
    auto d = connectedPair(false);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(hearsTone(d->b->media(), 440, 880, 5000));
    QObject::connect(d->a->peer(), &mw::PeerLink::connectionStateChanged,
                     [&](const QString &s) { d->states.append(s); });
    const int offersBefore = d->offers;

    ASSERT_TRUE(waitUntil([&] { return d->a->quality().level == 3; }, 8000, "a good network mark before the outage"));
    setLoopback(false);
    QElapsedTimer outage;
    outage.start();
    const int outageMs =
        qEnvironmentVariableIntValue("MW_OUTAGE_MS") > 0 ? qEnvironmentVariableIntValue("MW_OUTAGE_MS") : 5000;
    // Nothing gets through meanwhile, and the mark says so.
    listen(d->b->media(), 500);
    EXPECT_LT(tonePower(listen(d->b->media(), 500), 440), 1e-6) << "the outage let sound through";
    EXPECT_TRUE(waitUntil([&] { return d->a->quality().level == 1; }, outageMs, "the poor mark during the outage"));
    waitUntil([&] { return outage.elapsed() >= outageMs; }, outageMs + 2000, "the outage");
    setLoopback(true);
    ASSERT_TRUE(hearsTone(d->b->media(), 440, 880, 10000)) << "states: " << d->states.join(u' ').toStdString();
    ASSERT_TRUE(hearsTone(d->a->media(), 880, 440, 10000));
    EXPECT_EQ(d->a->phase(), CallPhase::connected) << d->a->error().value_or(QString()).toStdString();
    EXPECT_EQ(d->b->phase(), CallPhase::connected);
    EXPECT_TRUE(waitUntil([&] { return d->a->quality().level == 3; }, 8000, "the good mark again"));
    EXPECT_EQ(d->offers, offersBefore) << "the same connection carried on";
    std::printf("connection states through the outage: %s; offers after it: %d\n", qPrintable(d->states.join(u' ')),
                d->offers - offersBefore);
    gwtest::run(d->a->hangUp());
}

int main(int argc, char **argv)
{
    // Runs itself again inside a network of its own, where loopback may be taken down.
    if (!qEnvironmentVariableIsSet("MW_OWN_NETWORK") && std::system("unshare -rn true >/dev/null 2>&1") == 0) {
        setenv("MW_OWN_NETWORK", "1", 1);
        std::vector<char *> args{const_cast<char *>("unshare"), const_cast<char *>("-rn")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("unshare", args.data());
        return 1;
    }
    g_ownNetwork = qEnvironmentVariableIsSet("MW_OWN_NETWORK") && std::system("ip link set lo up") == 0;
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
