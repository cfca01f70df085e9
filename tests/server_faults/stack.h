// What the fault tests share: the stack's settings, a signed-up user, a superuser query.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace stack {

QByteArray env(const char *name);
bool available(); // MW_API_URL is set

struct User {
    QByteArray id, token, email;
};
User signUp(const char *prefix); // empty token when sign-up failed

// First column of the first row, or "<error: ...>".
QByteArray sqlOne(const QByteArray &statement, const QByteArray &param = {});
QByteArray sqlOne(const QByteArray &statement, const QList<QByteArray> &params);

} // namespace stack
