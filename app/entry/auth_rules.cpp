#include "entry/auth_rules.h"

#include <QRegularExpression>

namespace mw {

namespace {

bool usernameChar(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' || u == '_';
}

bool digitChar(QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; }

// Keeps the characters that pass, cut to maxLength; pos follows its character.
template <typename Keep> QString filterText(const QString &text, int *pos, int maxLength, Keep keep)
{
    QString out;
    out.reserve(text.size());
    int newPos = 0;
    const int oldPos = pos ? *pos : 0;
    for (int i = 0; i < text.size(); ++i) {
        if (keep(text.at(i))) {
            out.append(text.at(i));
            if (i < oldPos)
                ++newPos;
        }
    }
    out.truncate(maxLength);
    if (pos)
        *pos = qMin(newPos, int(out.size()));
    return out;
}

} // namespace

QString filterUsername(const QString &text, int *pos)
{
    if (!pos)
        return filterText(text.toLower(), nullptr, usernameMaxLength, usernameChar);
    // Lower-casing may change the length ("İ" becomes two code units): lower the
    // part before the caret on its own so the caret keeps its place.
    const QString before = text.left(*pos).toLower();
    int p = int(before.size());
    const QString out = filterText(before + text.mid(*pos).toLower(), &p, usernameMaxLength, usernameChar);
    *pos = p;
    return out;
}

bool isValidUsername(const QString &name)
{
    // Static, so the pattern is compiled on the first call and reused.
    static const QRegularExpression pattern(QStringLiteral("^[a-z0-9._]{3,24}$"));
    return pattern.match(name).hasMatch();
}

QString filterMfaCode(const QString &text, int *pos) { return filterText(text, pos, mfaCodeLength, digitChar); }

QString validateAuthForm(const AuthForm &f)
{
    const QString email = f.email.trimmed();
    if (!email.contains(u'@') || !email.contains(u'.'))
        return QString::fromUtf8("Digite um e-mail válido.");
    if (f.signUp) {
        const QString name = f.displayName.trimmed();
        if (name.isEmpty())
            return QString::fromUtf8("Digite o seu nome de exibição.");
        if (name.size() > displayNameMaxLength)
            return QString::fromUtf8("O nome de exibição pode ter no máximo 40 caracteres.");
        if (!isValidUsername(f.username))
            return QString::fromUtf8("O nome de usuário precisa ter de 3 a 24 caracteres: letras "
                                     "minúsculas, números, ponto ou sublinhado.");
        if (f.password.size() < passwordMinLength)
            return QString::fromUtf8("A senha precisa ter pelo menos 8 caracteres.");
        if (f.repeatPassword != f.password)
            return QString::fromUtf8("As senhas não são iguais.");
        if (!f.acceptedTerms)
            return QString::fromUtf8("Para criar a conta, aceite os Termos de Uso e a Política de Privacidade.");
        return {};
    }
    if (f.password.isEmpty())
        return QString::fromUtf8("Digite a sua senha.");
    return {};
}

QString recoveryEmailError(const QString &email)
{
    if (!email.contains(u'@'))
        return QString::fromUtf8("Digite um e-mail válido.");
    return {};
}

QString recoveryConfirmError(const QString &code, const QString &newPassword)
{
    if (code.trimmed().isEmpty())
        return QString::fromUtf8("Digite o código que chegou no e-mail.");
    if (newPassword.size() < passwordMinLength)
        return QString::fromUtf8("A nova senha precisa ter pelo menos 8 caracteres.");
    return {};
}

QString mfaCodeError(const QString &code)
{
    // Tests the length alone; that the characters are digits comes from filterMfaCode on the input
    // field.
    if (code.trimmed().size() < mfaCodeLength)
        return QString::fromUtf8("Digite os 6 números que aparecem no app autenticador.");
    return {};
}

} // namespace mw
