#pragma once

// Asking for a badge: the request's state in a dialog, the request form, and
// cancelling a pending request. HomeState::loadVerification (verification.cpp)
// reloads the state and announces a decision once per installation.

#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>

#include <qcoro/qcorotask.h>

namespace mw {

class HomeState;

// The dialog "Verificação": reloads without announcing, then shows the state.
QCoro::Task<> verificationFlow(QPointer<HomeState> state);
// The form "Solicitar verificação"; toasts after a request was sent.
QCoro::Task<> requestVerificationFlow(QPointer<HomeState> state);

// A Brazilian company number (CNPJ), numeric or alphanumeric; punctuation is ignored.
bool isValidCnpj(const QString &text);

// What the form sends, checked in the form's order.
struct VerificationForm {
    QString kind = QStringLiteral("person"); // or "company"
    QString name;
    QString companyId;
    QString description;
    QStringList links; // as typed, empty ones included
    bool declared = false;
};
// The first failing check's sentence, or none when the form may be sent.
std::optional<QString> verificationFormError(const VerificationForm &form);

// The marker of a decision kept as "verifSeen": "" without a request, else "<id>:<status>".
QString verificationMarker(const std::optional<QString> &requestId, const std::optional<QString> &status);

} // namespace mw
