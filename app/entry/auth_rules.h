#pragma once

// The entry screens' input rules, free of widgets so they can be checked alone.

#include <QString>

namespace mw {

struct AuthForm {
    bool signUp = false;
    QString displayName;
    QString username;
    QString email;
    QString password;
    QString repeatPassword;
    bool acceptedTerms = false;
};

inline constexpr int usernameMaxLength = 24;
inline constexpr int displayNameMaxLength = 40;
inline constexpr int passwordMinLength = 8;
inline constexpr int mfaCodeLength = 6;

// Lower-cases, drops everything but a-z 0-9 . _ and cuts to 24 characters.
// When pos is given it is moved to the same place in the filtered text.
QString filterUsername(const QString &text, int *pos = nullptr);
bool isValidUsername(const QString &name); // ^[a-z0-9._]{3,24}$

// Keeps digits only, at most six.
QString filterMfaCode(const QString &text, int *pos = nullptr);

// The first failing rule's message, or an empty string when the form may be sent.
QString validateAuthForm(const AuthForm &form);

// Recovery dialog, first step: empty when the e-mail may be sent.
QString recoveryEmailError(const QString &email);
// Recovery dialog, second step: empty when the code and password may be sent.
QString recoveryConfirmError(const QString &code, const QString &newPassword);
// Two-step challenge: empty when the code may be sent.
QString mfaCodeError(const QString &code);

} // namespace mw
