#pragma once

// Small helpers shared by the media and realtime tests: wait for conditions while the event loop runs, and read the stack's environment.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QString>
#include <QThread>

#include "../support/run_task.h"

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>

namespace mwtest {

// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of 0, and one met during the last round of events still counts.
inline bool waitUntil(const std::function<bool()> &done, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        // processEvents returns at once when nothing is pending, so the short sleep keeps the loop
        // from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

inline void pump(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

inline QString env(const char *name) { return qEnvironmentVariable(name); }
inline bool haveStack() { return !env("MW_API_URL").isEmpty() && !env("MW_ANON_KEY").isEmpty(); }

} // namespace mwtest

// --- people on the local stack ---

#include "backend/backend.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QUrl>
#include <QUuid>

#include <memory>

namespace mwtest {

struct Person {
    std::unique_ptr<mw::BackendClient> client;
    QString id;
    QString username;
    QString email;
    QString password;
    mw::BackendClient &operator*() const { return *client; }
    mw::BackendClient *operator->() const { return client.get(); }
};

inline QString randomTag() { return QString::number(QRandomGenerator::system()->generate64(), 36).left(10); }

inline std::unique_ptr<mw::BackendClient> newClient()
{
    auto c = std::make_unique<mw::BackendClient>(QUrl(env("MW_API_URL")), env("MW_ANON_KEY"),
                                                 mw::BackendClient::Persistence::memory);
    run(c->start());
    return c;
}

inline Person signUp(const QString &prefix)
{
    Person p;
    p.username = (prefix + "_" + randomTag()).toLower();
    p.email = p.username + "@example.test";
    p.password = "Senha-forte-" + randomTag();
    p.client = newClient();
    // A false result leads to a sign-in with the same credentials.
    if (!run(p.client->signUp(prefix, p.email, p.password, p.username)))
        run(p.client->signIn(p.email, p.password));
    p.id = p.client->userId().value_or(QString());
    return p;
}

// A second device of the same person.
inline std::unique_ptr<mw::BackendClient> signInAgain(const Person &p)
{
    auto c = newClient();
    run(c->signIn(p.email, p.password));
    return c;
}

// Makes a and b contacts; returns their direct conversation.
inline QString befriend(Person &a, Person &b)
{
    // Only the pending request from a is accepted; others waiting for b stay untouched.
    run(a->sendRequest(b.username));
    for (const mw::ContactEntry &e : run(b->myContacts()))
        if (e.userId == a.id && e.isPendingReceived())
            run(b->acceptRequest(e.contactId));
    return run(a->openDirect(b.id));
}

// Clears a person's rate-limit record so that long runs are not throttled.
inline void clearRateLimits(const QString &userId)
{
    // The id becomes part of the SQL text, so anything that is not a UUID, including the empty id
    // of a failed sign-up, stops here.
    if (QUuid::fromString(userId).isNull())
        return;
    QProcess psql;
    psql.start("psql", {env("MW_PG_CONNINFO"), "-X", "-q", "-c",
                        QString("delete from public.rate_events where user_id = '%1'").arg(userId)});
    psql.waitForFinished(10000);
}

} // namespace mwtest
