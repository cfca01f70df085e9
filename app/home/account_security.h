#pragma once

// Account security from the settings page: changing the password, two-step
// sign-in with a one-time code app, and the devices where the account is
// signed in, each disconnectable.

#include <QDateTime>
#include <QImage>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

namespace mw {

class HomeState;

// How long ago a moment was, in a short label ("ativo agora", "há 5 min", "há 3 h",
// "há 2 dias", or the date after six days).
QString agoText(const QDateTime &moment, const QDateTime &now = QDateTime::currentDateTime());

// The QR code of a text: dark modules on white, with a margin of four modules.
QImage qrImage(const QString &text, int moduleSize);

// Two-step sign-in: turns it off when on, else starts the enrolment dialog.
QCoro::Task<> mfaFlow(QPointer<HomeState> state);
QCoro::Task<> enableMfaFlow(QPointer<HomeState> state);
QCoro::Task<> disableMfaFlow(QPointer<HomeState> state);

QCoro::Task<> changePasswordFlow(QPointer<HomeState> state);
QCoro::Task<> devicesFlow(QPointer<HomeState> state);

} // namespace mw
