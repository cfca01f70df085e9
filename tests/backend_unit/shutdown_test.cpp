// Ending the default client while its operations are still suspended: they fail, and nothing
// resumes inside a deleted client (the sanitizer build checks the latter).

#include "backend/backend.h"
#include "../support/run_task.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <functional>

using namespace mw;
using namespace std::chrono_literals;

namespace {

// Accepts connections and never answers.
struct SilentService {
    QTcpServer server;
    QList<QTcpSocket *> held;
    SilentService()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *s = server.nextPendingConnection())
                held << s;
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }
};

// What became of a task: "done", "transport" for a transport failure, else the failure's text.
template <typename T> QCoro::Task<QString> outcome(QCoro::Task<T> task)
{
    try {
        co_await std::move(task);
        co_return QStringLiteral("done");
    } catch (const TransportError &) {
        co_return QStringLiteral("transport");
    } catch (const std::exception &e) {
        co_return QString::fromUtf8(e.what());
    }
}

// Spins the event loop (deferred deletions included) until `done`, for at most `limit`.
bool spinUntil(const std::function<bool()> &done, std::chrono::milliseconds limit = 5s)
{
    QDeadlineTimer deadline(limit);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

} // namespace

TEST(Shutdown, OperationsInFlightFailAndTheClientGoesAfterThem)
{
    QStandardPaths::setTestModeEnabled(true); // the stored session's fallback file stays out of the real folder
    SilentService service;
    mwtest::run(Backend::init(service.url(), QStringLiteral("anon")), "the gateway to start");
    QPointer<BackendClient> old = &Backend::client();

    // Suspended in the auth service and in the REST interface, neither answering.
    QCoro::Task<QString> signIn = outcome(Backend::signIn(QStringLiteral("a@example.com"), QStringLiteral("x")));
    QCoro::Task<QString> lookup = outcome(Backend::usernameAvailable(QStringLiteral("ana")));
    ASSERT_TRUE(spinUntil([&] { return service.held.size() >= 2; })) << "both requests to reach the service";
    Backend::shutdown();
    EXPECT_FALSE(Backend::initialized());
    ASSERT_TRUE(old) << "deleted while its operations were suspended";

    EXPECT_EQ(mwtest::run(std::move(signIn), "the sign-in to fail", 5s), QStringLiteral("transport"));
    EXPECT_EQ(mwtest::run(std::move(lookup), "the lookup to fail", 5s), QStringLiteral("transport"));
    // Gone once nothing of it is suspended; a new operation on it is never started.
    EXPECT_TRUE(spinUntil([&] { return old.isNull(); })) << "the old client to be deleted";

    // A new default client starts while nothing is left of the old one.
    mwtest::run(Backend::init(service.url(), QStringLiteral("anon")), "the gateway to start again");
    Backend::shutdown();
}
