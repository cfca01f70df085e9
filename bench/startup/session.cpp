// Leaves a stored session behind for the "signed in" starts, with the
// program's own session store, against MW_API_URL:
//   startup_session            signs up a fresh account
//   startup_session --owner U  signs in as the account with user name U,
//                              signing it up first when it does not exist

#include "backend/backend.h"

#include <QCoreApplication>
#include <QUuid>

#include <cstdio>

static QCoro::Task<int> run(QString url, QString key, QString owner)
{
    co_await mw::Backend::init(url, key);
    const QString tag = owner.isEmpty() ? QUuid::createUuid().toString(QUuid::Id128).left(12) : owner;
    const QString email = "bench-" + tag + "@example.com";
    const QString password = QStringLiteral("Senha-forte-123");
    // Not inside the co_await below: a conditional there destroys its temporaries twice.
    const QString username = owner.isEmpty() ? "b" + tag : owner;
    if (!owner.isEmpty()) {
        try {
            co_await mw::Backend::signIn(email, password);
            co_return 0;
        } catch (const std::exception &) {
            // Not there yet: made below.
        }
    }
    try {
        const bool session = co_await mw::Backend::signUp(QStringLiteral("Bench"), email, password, username);
        if (!session) {
            std::fputs("startup_session: the stack sent a confirmation mail; no session\n", stderr);
            co_return 1;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "startup_session: %s\n", e.what());
        co_return 1;
    }
    co_return 0;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int at = int(args.indexOf(QStringLiteral("--owner")));
    const QString owner = at > 0 ? args.value(at + 1) : QString();
    const int rc = QCoro::waitFor(run(qEnvironmentVariable("MW_API_URL"), qEnvironmentVariable("MW_ANON_KEY"), owner));
    return rc;
}
