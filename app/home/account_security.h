#pragma once

// Account security from the settings page: changing the password and the
// devices where the account is signed in, each disconnectable.

#include <QDateTime>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

namespace mw {

class HomeState;

// How long ago a moment was, in a short label ("ativo agora", "há 5 min", "há 3 h",
// "há 2 dias", or the date after six days).
QString agoText(const QDateTime &moment, const QDateTime &now = QDateTime::currentDateTime());

QCoro::Task<> changePasswordFlow(QPointer<HomeState> state);
QCoro::Task<> devicesFlow(QPointer<HomeState> state);

} // namespace mw
