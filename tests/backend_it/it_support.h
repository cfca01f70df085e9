#pragma once

// Helpers for the gateway's integration tests: people made on the real
// stack, contacts between them, waiting for mail, direct SQL for what no
// operation can do (ageing a message).

#include "backend/backend.h"
#include "../support/run_task.h"

#include <QString>

#include <memory>

namespace gwtest {

using mwtest::run;

bool haveStack();
QString apiUrl();
QString anonKey();

struct Person {
    std::unique_ptr<mw::BackendClient> client;
    QString email;
    QString password;
    QString username;
    QString displayName;
    QString id;
    mw::BackendClient &operator*() const { return *client; }
    mw::BackendClient *operator->() const { return client.get(); }
};

// A new client of the stack, in memory only.
std::unique_ptr<mw::BackendClient> newClient();
// Signs up a new person (the stack confirms at once) on a client of its own.
Person makePerson(const QString &prefix = QStringLiteral("gw"));
// Another signed-in client (a second device) of the same person.
std::unique_ptr<mw::BackendClient> secondDevice(const Person &p);
// Makes the two contacts; returns the contact row id.
QString makeContacts(Person &a, Person &b);
// The one-time code of the newest mail sent to the address (waits up to 10 s).
QString mailedCode(const QString &email);
// Runs SQL as the database superuser; returns the first column of the first row.
QString sql(const QString &statement);
// The current TOTP code for a Base32 secret, `stepOffset` periods from now.
QString totpCode(const QString &base32Secret, int stepOffset = 0);
// Runs the event loop for a while.
void pump(int ms);

} // namespace gwtest

#define GW_NEED_STACK()                                                                                                \
    do {                                                                                                               \
        if (!gwtest::haveStack())                                                                                      \
            GTEST_SKIP() << "MW_API_URL / MW_ANON_KEY not set: no local stack";                                        \
    } while (0)
