// Leaves a stored session behind for the "signed in" start: signs up a fresh
// account against MW_API_URL with the program's own session store.

#include "backend/backend.h"

#include <QCoreApplication>
#include <QUuid>

#include <cstdio>

static QCoro::Task<int> run(QString url, QString key)
{
    co_await mw::Backend::init(url, key);
    const QString tag = QUuid::createUuid().toString(QUuid::Id128).left(12);
    try {
        const bool session = co_await mw::Backend::signUp(QStringLiteral("Bench"), "bench-" + tag + "@example.com",
                                                          QStringLiteral("Senha-forte-123"), "b" + tag);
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
    const int rc = QCoro::waitFor(run(qEnvironmentVariable("MW_API_URL"), qEnvironmentVariable("MW_ANON_KEY")));
    return rc;
}
