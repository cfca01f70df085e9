// The auth gate against a fake session: which page each outcome shows, what is
// asked in which order, and when the page is (not) rebuilt.

#include "shell/auth_gate.h"
#include "shell/desktop_window_frame.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorotimer.h>

// Runs an AuthGate against a scripted session source and compares the page on show with the one
// the answers call for. A test sets the fields of the fake session, then builds the gate or fires
// the change signal, and lets the event loop run before it looks. The order matters because the
// fake captures its answers when the gate asks, not when they are delivered. The pages are plain
// labels whose object names carry the outcome, so one string tells both the page and its argument.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }
// GoogleTest finds PrintTo by argument lookup in the namespace of the printed type. For Qt types
// that is the global one, so this overload must stay outside the anonymous namespace below.
inline void PrintTo(const QStringList &l, std::ostream *os) { *os << l.join(", ").toStdString(); }

using mw::AuthGate;
using Screen = mw::AuthGate::Screen;

namespace {

class FakeAuth final : public mw::AuthSource {
public:
    std::optional<QString> user;
    bool mfa = false;
    std::optional<QString> reason;
    int delayMs = 0; // how long each answer takes
    QStringList calls; // what was asked, in order

    std::optional<QString> userId() override
    {
        calls << "userId";
        return user;
    }
    // The fields are passed as arguments so that the coroutine frame holds copies. Reading them
    // after the wait would pick up what the test has set in the meantime.
    QCoro::Task<bool> mfaNeeded() override { return answerMfa(mfa, delayMs); }
    QCoro::Task<std::optional<QString>> suspensionReason() override { return answerReason(reason, delayMs); }
    void fire() { emit changed(); }

private:
    // Values are taken when asked, answered after the delay.
    QCoro::Task<bool> answerMfa(bool value, int delay)
    {
        calls << "mfaNeeded";
        co_await wait(delay);
        co_return value;
    }
    QCoro::Task<std::optional<QString>> answerReason(std::optional<QString> value, int delay)
    {
        calls << "suspensionReason";
        co_await wait(delay);
        co_return value;
    }
    static QCoro::Task<> wait(int ms)
    {
        // QCoro tasks start at once, so without a delay the answer is ready before it is awaited
        // and no turn of the event loop is needed.
        if (ms <= 0)
            co_return;
        QTimer t;
        t.setSingleShot(true);
        t.start(ms);
        co_await t;
    }
};

QWidget *labelled(const QString &name)
{
    auto *l = new QLabel(name);
    l->setObjectName(name);
    return l;
}

struct GateFixture : ::testing::Test {
    FakeAuth auth;
    QStringList homesBuilt;
    // Declared last so that it is destroyed first: the gate was given a pointer to auth, and its
    // home builder writes to homesBuilt.
    std::unique_ptr<AuthGate> gate;

    void make()
    {
        mw::GatePages pages;
        pages.loading = [] { return labelled("loading"); };
        pages.signIn = [] { return labelled("signIn"); };
        pages.mfa = [](AuthGate *) { return labelled("mfa"); };
        pages.suspended = [](const QString &reason) { return labelled("suspended:" + reason); };
        pages.homeAhead = [this](const QString &id) { auth.calls << "ahead:" + id; };
        gate = std::make_unique<AuthGate>(
            &auth,
            [this](const QString &id) {
                homesBuilt << id;
                return labelled("home:" + id);
            },
            pages);
        gate->resize(800, 600);
        gate->show();
    }
    // The page the gate shows, looking through the frame.
    QString shown() const
    {
        QWidget *p = gate->page();
        if (auto *frame = qobject_cast<mw::DesktopWindowFrame *>(p))
            p = frame->child();
        return p ? p->objectName() : QString();
    }
    bool framed() const { return qobject_cast<mw::DesktopWindowFrame *>(gate->page()) != nullptr; }
    void settle(int ms = 30) { QTest::qWait(ms); }
};

struct OutcomeCase {
    const char *name;
    std::optional<QString> user;
    bool mfa;
    std::optional<QString> reason;
    Screen screen;
    QString page;
    // Compared as a whole list, so one question too many fails just as one too few does.
    QStringList calls;
};

class GateOutcome : public GateFixture, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(GateOutcome, showsThePageOfTheOutcome)
{
    const auto &c = GetParam();
    auth.user = c.user;
    auth.mfa = c.mfa;
    auth.reason = c.reason;
    make();
    settle();
    EXPECT_TRUE(gate->loaded());
    EXPECT_EQ(gate->screen(), c.screen);
    EXPECT_EQ(shown(), c.page);
    EXPECT_EQ(framed(), c.screen != Screen::home);
    EXPECT_EQ(auth.calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GateOutcome,
    ::testing::Values(
        OutcomeCase{"signedOut", std::nullopt, false, std::nullopt, Screen::signIn, "signIn", {"userId"}},
        OutcomeCase{"codeOwed", QString("u1"), true, QString("ignored"), Screen::mfa, "mfa", {"userId", "mfaNeeded"}},
        // The main screen's loads start beside the suspension check; a suspended account's
        // are dropped with the screen that is never built.
        OutcomeCase{"suspendedWithoutReason",
                    QString("u1"),
                    false,
                    QString(""),
                    Screen::suspended,
                    "suspended:",
                    {"userId", "mfaNeeded", "ahead:u1", "suspensionReason"}},
        OutcomeCase{"suspendedWithReason",
                    QString("u1"),
                    false,
                    QString("spam"),
                    Screen::suspended,
                    "suspended:spam",
                    {"userId", "mfaNeeded", "ahead:u1", "suspensionReason"}},
        OutcomeCase{"signedIn",
                    QString("u1"),
                    false,
                    std::nullopt,
                    Screen::home,
                    "home:u1",
                    {"userId", "mfaNeeded", "ahead:u1", "suspensionReason"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GateFixture, spinnerOnlyWhileTheFirstChecksAreAwaited)
{
    auth.user = "u1";
    auth.delayMs = 150;
    make();
    EXPECT_FALSE(gate->loaded());
    EXPECT_EQ(shown(), "loading");
    EXPECT_TRUE(framed());
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->loaded(); }, 2000));
    EXPECT_EQ(shown(), "home:u1"); // a stored session goes straight to the main screen
}

TEST_F(GateFixture, unchangedOutcomeDoesNotRebuild)
{
    auth.user = "u1";
    make();
    settle();
    QWidget *home = gate->page();
    const int rebuilds = gate->rebuildCount();
    for (int i = 0; i < 3; ++i)
        auth.fire(); // token refreshes
    settle();
    EXPECT_EQ(gate->rebuildCount(), rebuilds);
    EXPECT_EQ(gate->page(), home);
    EXPECT_EQ(homesBuilt, QStringList{"u1"});
    EXPECT_EQ(auth.calls.count("ahead:u1"), 1); // the shown screen loads for itself
}

TEST_F(GateFixture, followsSignInAndOutWithFreshMainScreens)
{
    make();
    settle();
    EXPECT_EQ(shown(), "signIn");

    auth.user = "u1";
    auth.mfa = true;
    auth.fire();
    settle();
    EXPECT_EQ(shown(), "mfa");

    auth.mfa = false; // the challenge passed
    auth.fire();
    settle();
    EXPECT_EQ(shown(), "home:u1");

    auth.user.reset();
    auth.fire();
    settle();
    EXPECT_EQ(shown(), "signIn");

    auth.user = "u2";
    auth.fire();
    settle();
    EXPECT_EQ(shown(), "home:u2");
    EXPECT_EQ(homesBuilt, (QStringList{"u1", "u2"}));
    // Nothing loads ahead while a two-step code is owed.
    EXPECT_EQ(auth.calls.filter("ahead:"), (QStringList{"ahead:u1", "ahead:u2"}));
}

TEST_F(GateFixture, olderEvaluationFinishingLastDoesNotWin)
{
    auth.user = "u1";
    make();
    settle();
    ASSERT_EQ(shown(), "home:u1");

    // A slow evaluation sees the old session...
    auth.delayMs = 200;
    auth.fire();
    // ...then the user signs out, which is answered at once.
    auth.delayMs = 0;
    auth.user.reset();
    auth.fire();
    settle();
    EXPECT_EQ(shown(), "signIn");
    // If the older evaluation went on, its first answer would come 200 ms after the signal and the
    // next one at once, as delayMs is 0 by then. The 30 ms already spent and these 300 ms outlast
    // that.
    QTest::qWait(300);
    EXPECT_EQ(shown(), "signIn");
}

TEST_F(GateFixture, gateGoneBeforeTheAnswerIsHarmless)
{
    auth.user = "u1";
    auth.delayMs = 100;
    make();
    gate.reset();
    // Outlasts the 100 ms answer, which then arrives with no gate left. Touching the destroyed
    // gate could show here as a crash, not as a failed expectation.
    QTest::qWait(200);
    SUCCEED();
}

} // namespace

int main(int argc, char **argv)
{
    // QApplication loads the platform plugin in its constructor, so the choice has to be made
    // before it. A platform given in the environment wins.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
