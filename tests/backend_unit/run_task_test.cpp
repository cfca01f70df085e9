// The shared task runner: a task that never settles fails with what it waited for instead of
// hanging, and one that throws hands its failure on.

#include "../support/run_task.h"

#include <qcoro/qcorotimer.h>

#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace std::chrono_literals;

namespace {

QCoro::Task<int> never()
{
    QTimer parked;
    parked.setSingleShot(true);
    parked.start(1h);
    co_await parked;
    co_return 1;
}

QCoro::Task<int> failsLater()
{
    QTimer t;
    t.setSingleShot(true);
    t.start(5ms);
    co_await t;
    throw std::logic_error("refused");
}

QCoro::Task<void> settlesLater(int *out)
{
    QTimer t;
    t.setSingleShot(true);
    t.start(5ms);
    co_await t;
    *out = 7;
}

} // namespace

TEST(TaskRunner, TimesOutWithWhatItWaitedFor)
{
    try {
        mwtest::run(never(), "the parked timer", 50ms);
        FAIL() << "no time-out";
    } catch (const mwtest::TimedOut &e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("50 ms waiting for the parked timer"), std::string::npos) << text;
        EXPECT_NE(text.find("run_task_test.cpp:"), std::string::npos) << text;
    }
}

TEST(TaskRunner, HandsOnFailuresAndValues)
{
    EXPECT_THROW(mwtest::run(failsLater()), std::logic_error);
    int out = 0;
    auto task = settlesLater(&out);
    mwtest::run(task, "the later value");
    EXPECT_EQ(out, 7);
}
