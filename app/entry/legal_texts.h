#pragma once

// The terms of use and the privacy policy, as sections of paragraphs.
// Paragraphs may hold the placeholders {EMPRESA}, {EMAIL_PRIVACIDADE} and
// {EMAIL_SUPORTE}; fillLegalPlaceholders() puts the real values in.
// A paragraph starting with "- " is a bullet item.

#include <QList>
#include <QString>
#include <QStringList>

namespace mw {

enum class LegalKind { terms, privacy };

struct LegalSection {
    QString title;
    QStringList paragraphs;
};

// The legal version that sign-up records and the main screen checks.
inline constexpr const char *legalVersion = "2026-11-beta-8";

QString legalTitle(LegalKind kind); // "Termos de Uso" / "Política de Privacidade"
QString legalVersionLine();
QList<LegalSection> legalDocument(LegalKind kind);

// Replaces every placeholder with the company name and the given addresses.
QString fillLegalPlaceholders(const QString &paragraph, const QString &privacyEmail, const QString &supportEmail);
// The same with the addresses of the build settings.
QString fillLegalPlaceholders(const QString &paragraph);

// How a filled paragraph is shown: a "- " item loses those two characters and
// is drawn as a bullet; anything else is shown as it stands.
QString legalDisplayText(const QString &paragraph, bool *isBullet);

} // namespace mw
