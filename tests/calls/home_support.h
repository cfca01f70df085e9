#pragma once

// Calls in the main screen against the local stack: the signed-in person uses the
// program's own gateway and main screen; the other person is a second gateway client, a
// contact with its own presence room and call session.

#include "calls_support.h"

#include <QList>
#include <QString>

#include <memory>

class QAbstractButton;
class QWidget;

namespace callstest {

// The person signed in on the program's own gateway (made by `homeTestsMain`).
QString signedInId();

// The other person: a contact of the signed-in one, with the conversation's room joined.
struct Caller {
    Side side;
    // Places a call to the signed-in person (the call is recorded as the program does).
    void invite(bool video);
};
std::unique_ptr<Caller> contactWhoCalls(const QString &name);

// Messages of one type among those heard or sent.
int countOf(const QList<QJsonObject> &msgs, const char *type);
// A visible button by its tooltip.
QAbstractButton *buttonNamed(QWidget *root, const QString &tip);
// A screenshot under the build folder's screenshots/calls.
void shoot(QWidget *w, const QString &file);

// Test sources as the program's devices, the signed-in person made on the stack, then the tests.
int homeTestsMain(int argc, char **argv, const QString &name);

} // namespace callstest
