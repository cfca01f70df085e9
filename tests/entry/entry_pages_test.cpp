// The entry screens without a backend: input rules, the texts each mode shows,
// the legal documents, and pictures of every page for a person to look at.

#include "entry/auth_pages.h"
#include "entry/auth_rules.h"
#include "entry/legal_pages.h"
#include "entry/legal_texts.h"
#include "entry/recovery_dialog.h"
#include "shell/build_settings.h"
#include "ui/theme.h"
#include "entry_test_support.h"

#include <QCheckBox>
#include <QDialog>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTextBrowser>
#include <QToolButton>

using namespace mw;
using namespace entrytest;

namespace {
const QSize kPageSize(1280, 720 - 42 - 26); // the window less title bar and status strip

// Decodes the source's UTF-8 bytes, which the accented Portuguese texts need in order to compare
// equal.
QString u(const char *s) { return QString::fromUtf8(s); }
} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data fills the
// table for the slot of the same name, which then runs once per row; the others run once. A new
// test has to be declared here to be run at all.
class EntryPagesTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test function and every table row, so a test that stops halfway in the
    // dark theme does not pass it on to the next.
    void init() { Theme::apply(false); }

    void validation_data();
    void validation();
    void usernameFilter_data();
    void usernameFilter();
    void mfaFilter_data();
    void mfaFilter();
    void smallDialogs_data();
    void smallDialogs();
    void legalDocuments();
    void legalParagraphs_data();
    void legalParagraphs();

    void signInAndSignUpTexts();
    void validationInTheBanner();
    void enterKeys();
    void usernameFieldFilters();
    void passwordToggle();
    void pendingNoticeOnce();
    void legalPageOnTop();
    void recoveryDialogSteps();
    void mfaPageRules();
    void suspendedPageReason();
    void screenshots();
};

// ---- rules ----

void EntryPagesTest::validation_data()
{
    QTest::addColumn<bool>("signUp");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("repeat");
    QTest::addColumn<bool>("terms");
    QTest::addColumn<QString>("message");

    const QString ok8 = QStringLiteral("segredo12");
    const QString badEmail = u("Digite um e-mail válido.");
    QTest::newRow("in: no at sign") << false << ""
                                    << ""
                                    << "ana.example.com" << ok8 << "" << false << badEmail;
    QTest::newRow("in: no dot") << false << ""
                                << ""
                                << "ana@example" << ok8 << "" << false << badEmail;
    QTest::newRow("in: blanks only") << false << ""
                                     << ""
                                     << "   " << ok8 << "" << false << badEmail;
    QTest::newRow("in: no password") << false << ""
                                     << ""
                                     << " ana@example.com "
                                     << ""
                                     << "" << false << u("Digite a sua senha.");
    QTest::newRow("in: short password is fine") << false << ""
                                                << ""
                                                << "ana@example.com"
                                                << "x"
                                                << "" << false << "";
    QTest::newRow("up: e-mail first") << true << ""
                                      << ""
                                      << "ana"
                                      << ""
                                      << "" << false << badEmail;
    QTest::newRow("up: no name") << true << "   "
                                 << "ana"
                                 << "ana@example.com" << ok8 << ok8 << true << u("Digite o seu nome de exibição.");
    QTest::newRow("up: 41 characters") << true << QString(41, u'a') << "ana"
                                       << "ana@example.com" << ok8 << ok8 << true
                                       << u("O nome de exibição pode ter no máximo 40 caracteres.");
    QTest::newRow("up: 40 characters and blanks") << true << (QString(40, u'a') + "  ") << "ana"
                                                  << "ana@example.com" << ok8 << ok8 << true << "";
    const QString badUser = u("O nome de usuário precisa ter de 3 a 24 caracteres: letras minúsculas, números, "
                              "ponto ou sublinhado.");
    QTest::newRow("up: user too short") << true << "Ana"
                                        << "an"
                                        << "ana@example.com" << ok8 << ok8 << true << badUser;
    QTest::newRow("up: user capitals") << true << "Ana"
                                       << "Ana"
                                       << "ana@example.com" << ok8 << ok8 << true << badUser;
    QTest::newRow("up: user too long") << true << "Ana" << QString(25, u'a') << "ana@example.com" << ok8 << ok8 << true
                                       << badUser;
    QTest::newRow("up: short password") << true << "Ana"
                                        << "ana.b_1"
                                        << "ana@example.com"
                                        << "1234567"
                                        << "1234567" << true << u("A senha precisa ter pelo menos 8 caracteres.");
    QTest::newRow("up: eight blanks count") << true << "Ana"
                                            << "ana"
                                            << "ana@example.com"
                                            << "        "
                                            << "        " << true << "";
    QTest::newRow("up: repeat differs") << true << "Ana"
                                        << "ana"
                                        << "ana@example.com" << ok8 << "segredo13" << true
                                        << u("As senhas não são iguais.");
    QTest::newRow("up: terms") << true << "Ana"
                               << "ana"
                               << "ana@example.com" << ok8 << ok8 << false
                               << u("Para criar a conta, aceite os Termos de Uso e a Política de Privacidade.");
    QTest::newRow("up: all good") << true << "Ana"
                                  << "ana"
                                  << "ana@example.com" << ok8 << ok8 << true << "";
}

void EntryPagesTest::validation()
{
    QFETCH(bool, signUp);
    QFETCH(QString, name);
    QFETCH(QString, user);
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, repeat);
    QFETCH(bool, terms);
    QFETCH(QString, message);
    // The braces fill AuthForm by position. Reordering its members would silently swap the texts,
    // because five of them have the same type.
    AuthForm f{signUp, name, user, email, password, repeat, terms};
    QCOMPARE(validateAuthForm(f), message);
}

void EntryPagesTest::usernameFilter_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("kept");
    QTest::newRow("capitals") << "AnaBeatriz"
                              << "anabeatriz";
    QTest::newRow("blanks and punctuation") << " ana b-c!d@e.f_g "
                                            << "anabcde.f_g";
    QTest::newRow("accents dropped") << u("joão") << "joo";
    QTest::newRow("25th character") << QString(25, u'x') << QString(24, u'x');
    QTest::newRow("cut after filtering") << (QString(10, u' ') + QString(24, u'a') + "b") << QString(24, u'a');
}

void EntryPagesTest::usernameFilter()
{
    QFETCH(QString, typed);
    QFETCH(QString, kept);
    QCOMPARE(filterUsername(typed), kept);
    // The optional second argument carries a caret position through the filter. It starts behind
    // the last typed character and must come out behind the last kept one, for example 25 becomes
    // 24 in the row with the 25th character.
    int pos = int(typed.size());
    QCOMPARE(filterUsername(typed, &pos), kept);
    QCOMPARE(pos, int(kept.size()));
}

void EntryPagesTest::mfaFilter_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("kept");
    QTest::newRow("letters and punctuation") << "12a-3 4.b"
                                             << "1234";
    QTest::newRow("seventh digit") << "1234567"
                                   << "123456";
    QTest::newRow("other scripts' digits") << u("12٣4") << "124";
}

void EntryPagesTest::mfaFilter()
{
    QFETCH(QString, typed);
    QFETCH(QString, kept);
    QCOMPARE(filterMfaCode(typed), kept);
}

void EntryPagesTest::smallDialogs_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<QString>("message");
    QTest::newRow("recovery: no at sign") << "email"
                                          << "ana.example.com"
                                          << "" << u("Digite um e-mail válido.");
    QTest::newRow("recovery: at sign is enough") << "email"
                                                 << "ana@x"
                                                 << ""
                                                 << "";
    QTest::newRow("recovery: no code") << "confirm"
                                       << "   "
                                       << "segredo12" << u("Digite o código que chegou no e-mail.");
    QTest::newRow("recovery: short password") << "confirm"
                                              << "123456"
                                              << "1234567" << u("A nova senha precisa ter pelo menos 8 caracteres.");
    QTest::newRow("recovery: fine") << "confirm"
                                    << " 123456 "
                                    << "12345678"
                                    << "";
    QTest::newRow("mfa: five digits") << "mfa"
                                      << "12345"
                                      << "" << u("Digite os 6 números que aparecem no app autenticador.");
    QTest::newRow("mfa: six digits") << "mfa"
                                     << "123456"
                                     << ""
                                     << "";
}

void EntryPagesTest::smallDialogs()
{
    QFETCH(QString, which);
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(QString, message);
    const QString got = which == "email"     ? recoveryEmailError(a)
                        : which == "confirm" ? recoveryConfirmError(a, b)
                                             : mfaCodeError(a);
    QCOMPARE(got, message);
}

void EntryPagesTest::legalDocuments()
{
    const QStringList termsTitles = {u("1. Aceitação e sobre o serviço"),
                                     u("2. Quem pode usar"),
                                     u("3. A sua conta e a sua segurança"),
                                     u("4. Regras de uso: o que não é permitido"),
                                     u("5. O seu conteúdo"),
                                     u("6. Denúncias, moderação e medidas"),
                                     u("7. Selos de verificação"),
                                     u("8. Planos e pagamentos"),
                                     u("9. Disponibilidade e fase beta"),
                                     u("10. Responsabilidades"),
                                     u("11. Encerramento"),
                                     u("12. Mudanças nestes Termos"),
                                     u("13. Lei aplicável e foro"),
                                     u("14. Contato")};
    const QStringList privacyTitles = {u("1. Quem somos e sobre este documento"),
                                       u("2. Quais dados coletamos"),
                                       u("3. Para que usamos os seus dados"),
                                       u("4. Com quem compartilhamos"),
                                       u("5. Mensagens e criptografia"),
                                       u("6. Por quanto tempo guardamos"),
                                       u("7. Os seus direitos"),
                                       u("8. Segurança"),
                                       u("9. Crianças e adolescentes"),
                                       u("10. Cookies e rastreadores"),
                                       u("11. Mudanças nesta política"),
                                       u("12. Contato")};
    for (auto [kind, titles] : {std::pair{LegalKind::terms, termsTitles}, {LegalKind::privacy, privacyTitles}}) {
        const QList<LegalSection> doc = legalDocument(kind);
        QStringList got;
        for (const LegalSection &s : doc) {
            got << s.title;
            QVERIFY2(!s.paragraphs.isEmpty(), qPrintable(s.title));
            for (const QString &p : s.paragraphs)
                QVERIFY(!p.trimmed().isEmpty());
        }
        QCOMPARE(got, titles);
    }
    QVERIFY(legalDocument(LegalKind::terms)
                .last()
                .paragraphs.contains(u("Suporte e dúvidas sobre estes Termos: {EMAIL_SUPORTE}.")));
    QVERIFY(legalDocument(LegalKind::privacy)
                .last()
                .paragraphs.contains(u("Dúvidas sobre privacidade e pedidos de titulares: {EMAIL_PRIVACIDADE}.")));
    QCOMPARE(legalVersionLine(), u("Versão 2026-11-beta-8  •  novembro de 2026  •  fase beta"));
    QCOMPARE(legalTitle(LegalKind::terms), u("Termos de Uso"));
    QCOMPARE(legalTitle(LegalKind::privacy), u("Política de Privacidade"));
}

void EntryPagesTest::legalParagraphs_data()
{
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("shownText");
    QTest::addColumn<bool>("bullet");
    QTest::newRow("every placeholder, every time")
        << "{EMPRESA} e {EMPRESA}: {EMAIL_SUPORTE}, {EMAIL_PRIVACIDADE}, {EMAIL_SUPORTE}"
        << "Murmelwick.inc e Murmelwick.inc: s@x, p@x, s@x" << false;
    QTest::newRow("bullet") << "- item da {EMPRESA}"
                            << "item da Murmelwick.inc" << true;
    QTest::newRow("hyphen before a letter") << "-item"
                                            << "-item" << false;
    QTest::newRow("hyphen inside") << "a - b"
                                   << "a - b" << false;
}

void EntryPagesTest::legalParagraphs()
{
    QFETCH(QString, raw);
    QFETCH(QString, shownText);
    QFETCH(bool, bullet);
    // Starts with the opposite of the expected value, so the function has to write the flag in
    // both cases. If it left the flag alone for ordinary paragraphs, the last check would fail.
    bool isBullet = !bullet;
    QCOMPARE(legalDisplayText(fillLegalPlaceholders(raw, "p@x", "s@x"), &isBullet), shownText);
    QCOMPARE(isBullet, bullet);
}

// ---- pages ----

void EntryPagesTest::signInAndSignUpTexts()
{
    AuthPage page;
    showPage(page, kPageSize);
    QCOMPARE(shown(&page, "authSubtitle"), u("Entre para continuar a conversa."));
    QCOMPARE(find<QPushButton>(&page, "submitButton")->text(), u("Entrar"));
    QVERIFY(visible(&page, "forgotButton"));
    QVERIFY(!visible(&page, "displayNameEdit"));
    QVERIFY(!visible(&page, "usernameEdit"));
    QVERIFY(!visible(&page, "repeatPasswordEdit"));
    QVERIFY(!visible(&page, "termsRow"));
    QCOMPARE(find<QLineEdit>(&page, "passwordEdit")->accessibleName(), u("Senha"));
    QVERIFY(find<QLineEdit>(&page, "emailEdit")->hasFocus());
    QCOMPARE(shown(&page, "authFooter"), u("Murmelwick • prévia de desenvolvimento"));

    click(&page, "modeSignUp");
    QVERIFY(page.signUpMode());
    QCOMPARE(shown(&page, "authSubtitle"), u("Crie sua conta e comece a conversar."));
    QCOMPARE(find<QPushButton>(&page, "submitButton")->text(), u("Criar conta"));
    QVERIFY(!visible(&page, "forgotButton"));
    QVERIFY(find<QLineEdit>(&page, "displayNameEdit")->hasFocus());
    QCOMPARE(find<QLineEdit>(&page, "passwordEdit")->accessibleName(), u("Senha (mín. 8 caracteres)"));
    QVERIFY(visible(&page, "repeatPasswordEdit"));
    QVERIFY(visible(&page, "termsCheck"));
    const QString terms = find<QLabel>(&page, "termsText")->text();
    QVERIFY(terms.startsWith("Li e aceito os <a href=\"terms\""));
    QVERIFY(terms.contains(u(">Termos de Uso</a> e a <a href=\"privacy\"")));
    QVERIFY(terms.endsWith(u(", e confirmo que tenho 18 anos ou mais.")));
    // Captions and helpers a person reads.
    QStringList labels;
    for (QLabel *l : page.findChildren<QLabel *>())
        if (l->isVisible())
            labels << l->text();
    for (const char *t :
         {"Nome de exibição", "Nome de usuário", "E-mail", "Senha (mín. 8 caracteres)", "Repita a senha",
          "É assim que seus amigos vão te encontrar. Letras minúsculas, números, ponto e "
          "sublinhado.",
          "Seu e-mail nunca aparece para outras pessoas."})
        QVERIFY2(labels.contains(u(t)), t);
}

void EntryPagesTest::validationInTheBanner()
{
    AuthPage page;
    showPage(page, kPageSize);
    click(&page, "submitButton");
    QCOMPARE(shown(&page, "errorBannerText"), u("Digite um e-mail válido."));
    // Service texts reach this banner verbatim; they are never read as markup.
    QCOMPARE(find<QLabel>(&page, "errorBannerText")->textFormat(), Qt::PlainText);
    type(&page, "emailEdit", "ana@example.com");
    click(&page, "submitButton");
    QCOMPARE(shown(&page, "errorBannerText"), u("Digite a sua senha."));
    // An error found in the form itself must not leave the page in its busy state, as no request
    // has been started.
    QVERIFY(!page.isBusy());

    // Changing the mode clears the banner.
    click(&page, "modeSignUp");
    QVERIFY(!visible(&page, "errorBanner"));
    // The e-mail is not typed again. It survives the change of mode, otherwise the next error
    // would be about the address instead of the passwords.
    type(&page, "displayNameEdit", "Ana");
    type(&page, "usernameEdit", "ana_b");
    type(&page, "passwordEdit", "segredo12");
    type(&page, "repeatPasswordEdit", "segredo13");
    click(&page, "submitButton");
    QCOMPARE(shown(&page, "errorBannerText"), u("As senhas não são iguais."));
    // With the passwords now equal, the same form moves on to the next failing rule, the terms.
    // This shows that the repeat check comes before it.
    type(&page, "repeatPasswordEdit", "segredo12");
    click(&page, "submitButton");
    QCOMPARE(shown(&page, "errorBannerText"),
             u("Para criar a conta, aceite os Termos de Uso e a Política de Privacidade."));
    QVERIFY(!page.isBusy());
}

void EntryPagesTest::enterKeys()
{
    AuthPage page;
    showPage(page, kPageSize);
    click(&page, "modeSignUp");
    auto *password = find<QLineEdit>(&page, "passwordEdit");
    password->setFocus();
    QTest::keyClick(password, Qt::Key_Return);
    // Sign-up: Enter in the password field moves on instead of submitting.
    QVERIFY(!visible(&page, "errorBanner"));
    QVERIFY(find<QLineEdit>(&page, "repeatPasswordEdit")->hasFocus());
    // Enter in the last text field does submit. The form is still empty, so the first rule, the
    // e-mail, answers.
    QTest::keyClick(find<QLineEdit>(&page, "repeatPasswordEdit"), Qt::Key_Return);
    QCOMPARE(shown(&page, "errorBannerText"), u("Digite um e-mail válido."));

    // The mode change clears the old banner. The same text appearing again therefore comes from
    // this second Enter, which submits straight from the password field in sign-in mode.
    click(&page, "modeSignIn");
    password->setFocus();
    QTest::keyClick(password, Qt::Key_Return);
    QCOMPARE(shown(&page, "errorBannerText"), u("Digite um e-mail válido."));
}

void EntryPagesTest::usernameFieldFilters()
{
    AuthPage page;
    showPage(page, kPageSize);
    click(&page, "modeSignUp");
    auto *user = find<QLineEdit>(&page, "usernameEdit");
    type(&page, "usernameEdit", "Ana B-c!");
    QCOMPARE(user->text(), "anabc");
    // Typing in the middle keeps the caret after what was typed.
    user->setCursorPosition(3);
    QTest::keyClicks(user, "X y");
    QCOMPARE(user->text(), "anaxybc");
    QCOMPARE(user->cursorPosition(), 5);
    type(&page, "usernameEdit", QString(25, u'z'));
    QCOMPARE(user->text(), QString(24, u'z'));
    // A name that passes the rules counts as being checked as soon as it is typed, so the spinner
    // shows before any answer has come.
    QVERIFY(page.checkingUsername());
    QVERIFY(visible(&page, "usernameSpinner"));
    // Two characters: no check and no mark.
    type(&page, "usernameEdit", "ab");
    // Shortening the name below three characters also has to end the check begun for the long one.
    // The result is then unknown, an empty optional, which differs from a name that is taken.
    QVERIFY(!page.checkingUsername());
    QVERIFY(!page.usernameFree().has_value());
    QVERIFY(!visible(&page, "usernameSpinner"));
    QVERIFY(!visible(&page, "usernameMark"));
}

void EntryPagesTest::passwordToggle()
{
    AuthPage page;
    showPage(page, kPageSize);
    click(&page, "modeSignUp");
    auto *eye = find<QToolButton>(&page, "passwordToggle");
    auto *password = find<QLineEdit>(&page, "passwordEdit");
    auto *repeat = find<QLineEdit>(&page, "repeatPasswordEdit");
    QCOMPARE(eye->toolTip(), u("Mostrar senha"));
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    // One button controls both password fields, so the repeated password is never hidden while the
    // first is readable, or the other way round.
    QTest::mouseClick(eye, Qt::LeftButton);
    QCOMPARE(eye->toolTip(), u("Ocultar senha"));
    QCOMPARE(password->echoMode(), QLineEdit::Normal);
    QCOMPARE(repeat->echoMode(), QLineEdit::Normal);
    QTest::mouseClick(eye, Qt::LeftButton);
    QCOMPARE(repeat->echoMode(), QLineEdit::Password);
}

void EntryPagesTest::pendingNoticeOnce()
{
    const QString farewell = u("Sua conta foi excluída e os seus dados foram apagados.");
    // The notice is handed over through a static function because the page that will show it does
    // not exist yet. The first page to appear uses it up.
    AuthPage::setPendingNotice(farewell);
    {
        AuthPage first;
        showPage(first, kPageSize);
        QCOMPARE(shown(&first, "noticeBannerText"), farewell);
        QCOMPARE(first.noticeText(), farewell);
    }
    // The first page is already destroyed here, so an empty banner proves that the stored text was
    // cleared and not just shown elsewhere.
    AuthPage second;
    showPage(second, kPageSize);
    QVERIFY(!visible(&second, "noticeBanner"));
}

void EntryPagesTest::legalPageOnTop()
{
    AuthPage page;
    showPage(page, kPageSize);
    click(&page, "modeSignUp");
    type(&page, "displayNameEdit", "Ana");
    auto *terms = find<QLabel>(&page, "termsText");
    emit terms->linkActivated("privacy");
    auto *legal = page.findChild<LegalPage *>();
    QVERIFY(legal);
    QVERIFY(legal->isVisible());
    QCOMPARE(shown(legal, "legalBarTitle"), u("Política de Privacidade"));
    const QString body = legal->plainText();
    QVERIFY(body.startsWith(u("Política de Privacidade\nVersão 2026-11-beta-8  •  novembro de 2026  •  fase beta")));
    QVERIFY(body.contains(u("Dúvidas sobre privacidade e pedidos de titulares: ")
                          + QString::fromUtf8(build::privacyEmail) + "."));
    QVERIFY(body.contains(u("\n•  dados da conta: ")));
    QVERIFY(!body.contains("{"));
    QVERIFY(!body.contains("\n- "));
    click(legal, "legalBack");
    QTRY_VERIFY(!page.findChild<LegalPage *>());
    QVERIFY(visible(&page, "displayNameEdit"));
    QCOMPARE(find<QLineEdit>(&page, "displayNameEdit")->text(), "Ana");

    emit terms->linkActivated("terms");
    legal = page.findChild<LegalPage *>();
    QVERIFY(legal);
    QVERIFY(legal->plainText().contains(u("Suporte e dúvidas sobre estes Termos: ")
                                        + QString::fromUtf8(build::supportEmail) + "."));
    QTest::keyClick(legal, Qt::Key_Escape);
    QTRY_VERIFY(!page.findChild<LegalPage *>());
}

void EntryPagesTest::recoveryDialogSteps()
{
    AuthPage page;
    showPage(page, kPageSize);
    type(&page, "emailEdit", "  ana@example.com ");
    click(&page, "forgotButton");
    auto *dialog = page.findChild<RecoveryDialog *>();
    QVERIFY(dialog);
    // The dialog may become visible only after some events have run, hence the waiting check.
    QTRY_VERIFY(dialog->isVisible());
    QCOMPARE(dialog->windowTitle(), u("Recuperar senha"));
    QCOMPARE(dialog->width(), 380);
    // The address typed on the page is carried over without its surrounding blanks.
    QCOMPARE(find<QLineEdit>(dialog, "recoveryEmail")->text(), "ana@example.com");
    QCOMPARE(shown(dialog, "recoveryIntro"),
             u("Digite o e-mail da sua conta. Vamos enviar um código para você criar uma senha nova."));
    QCOMPARE(find<QPushButton>(dialog, "recoveryPrimary")->text(), u("Enviar código"));
    QCOMPARE(find<QPushButton>(dialog, "recoveryCancel")->text(), u("Cancelar"));
    type(dialog, "recoveryEmail", "ana.example.com");
    // Enter in the address field acts like the main button. The bad address is refused locally and
    // the dialog stays at step 1.
    QTest::keyClick(find<QLineEdit>(dialog, "recoveryEmail"), Qt::Key_Return);
    QCOMPARE(shown(dialog, "recoveryError"), u("Digite um e-mail válido."));
    QCOMPARE(dialog->step(), 1);
    click(dialog, "recoveryCancel");
    QVERIFY(!dialog->isVisible());
    // The dialog and its fields go away shortly after it closed.
    QPointer<RecoveryDialog> gone(dialog);
    QTRY_VERIFY_WITH_TIMEOUT(!gone, 2000);
}

void EntryPagesTest::mfaPageRules()
{
    MfaChallengePage page;
    showPage(page, kPageSize);
    QCOMPARE(shown(&page, "mfaTitle"), u("Verificação em duas etapas"));
    QCOMPARE(shown(&page, "mfaText"),
             u("Abra o app autenticador no seu celular e digite o código de 6 números do Murmelwick."));
    auto *code = find<QLineEdit>(&page, "mfaCode");
    QCOMPARE(code->placeholderText(), "000000");
    QVERIFY(code->hasFocus());
    QCOMPARE(find<QPushButton>(&page, "mfaVerify")->text(), u("Verificar"));
    QCOMPARE(find<QPushButton>(&page, "mfaLeave")->text(), u("Sair e usar outra conta"));
    // The field filters while typing: of nine characters only the five digits stay, which is one
    // short of a complete code.
    QTest::keyClicks(code, "12a-3.4 5");
    QCOMPARE(code->text(), "12345");
    // Enter submits, but an incomplete code is refused before the page becomes busy.
    QTest::keyClick(code, Qt::Key_Return);
    QCOMPARE(shown(&page, "mfaError"), u("Digite os 6 números que aparecem no app autenticador."));
    QVERIFY(!page.isBusy());
    // The 6 completes the code and the 7 is dropped, because the field holds six digits at most.
    QTest::keyClicks(code, "67");
    QCOMPARE(code->text(), "123456");
}

void EntryPagesTest::suspendedPageReason()
{
    {
        SuspendedPage page(QString{});
        showPage(page, kPageSize);
        QCOMPARE(shown(&page, "suspendedTitle"), u("Conta suspensa"));
        QCOMPARE(shown(&page, "suspendedText"),
                 u("Sua conta foi suspensa por violar os Termos de Uso, e por isso você não consegue usar o "
                   "Murmelwick agora."));
        QVERIFY(!page.findChild<QLabel *>("suspendedReason"));
        QCOMPARE(shown(&page, "suspendedContact"),
                 u("Se você acredita que foi um engano, escreva para ") + QString::fromUtf8(build::supportEmail) + ".");
        QCOMPARE(find<QPushButton>(&page, "suspendedLeave")->text(), u("Sair da conta"));
    }
    SuspendedPage page(u("Spam em <b>grupos</b>"));
    showPage(page, kPageSize);
    QCOMPARE(shown(&page, "suspendedReason"), u("Motivo: Spam em <b>grupos</b>"));
    QCOMPARE(find<QLabel>(&page, "suspendedReason")->textFormat(), Qt::PlainText);
}

void EntryPagesTest::screenshots()
{
    // Goes through the sign-in and sign-up pages once per theme. The theme is applied before the
    // page is built, so these pictures show pages created in it; the switch on an open page is
    // covered further down.
    for (bool dark : {false, true}) {
        Theme::apply(dark);
        AuthPage page;
        showPage(page, kPageSize);
        shoot(&page, QStringLiteral("/tmp/murmelwick-entry-signin-%1.png").arg(dark ? "dark" : "light"));
        click(&page, "modeSignUp");
        type(&page, "displayNameEdit", "Ana Beatriz");
        type(&page, "usernameEdit", "ana.b");
        QTest::keyClick(find<QLineEdit>(&page, "usernameEdit"), Qt::Key_Return);
        shoot(&page, QStringLiteral("/tmp/murmelwick-entry-signup-%1.png").arg(dark ? "dark" : "light"));
        // Submitting the incomplete form puts the error banner into the next picture.
        click(&page, "submitButton");
        // The sign-up form does not have to fit the page height, so its end is photographed after
        // scrolling. The maximum is read after the submit, when the banner may have changed the
        // length of the content.
        auto *bar = page.findChild<QScrollArea *>()->verticalScrollBar();
        bar->setValue(bar->maximum());
        shoot(&page, QStringLiteral("/tmp/murmelwick-entry-signup-end-%1.png").arg(dark ? "dark" : "light"));
        emit find<QLabel>(&page, "termsText")->linkActivated("terms");
        shoot(page.findChild<LegalPage *>(),
              QStringLiteral("/tmp/murmelwick-entry-terms-%1.png").arg(dark ? "dark" : "light"));
    }
    Theme::apply(false);
    {
        AuthPage page;
        showPage(page, kPageSize);
        type(&page, "emailEdit", "ana@example.com");
        click(&page, "forgotButton");
        auto *dialog = page.findChild<RecoveryDialog *>();
        // The pointer is tested first, so a missing dialog makes the check fail instead of
        // crashing it.
        QTRY_VERIFY(dialog && dialog->isVisible());
        shoot(dialog, "/tmp/murmelwick-entry-recovery.png");
    }
    {
        MfaChallengePage page;
        showPage(page, kPageSize);
        // Five digits are one too few, so the picture includes the error text.
        QTest::keyClicks(find<QLineEdit>(&page, "mfaCode"), "12345");
        QTest::keyClick(find<QLineEdit>(&page, "mfaCode"), Qt::Key_Return);
        shoot(&page, "/tmp/murmelwick-entry-mfa-light.png");
    }
    {
        SuspendedPage page(u("Envio repetido de spam em grupos."));
        showPage(page, kPageSize);
        shoot(&page, "/tmp/murmelwick-entry-suspended-light.png");
    }
    {
        // A theme switch while a page is open restyles it in place.
        SuspendedPage page(u("Envio repetido de spam em grupos."));
        showPage(page, kPageSize);
        Theme::apply(true);
        shoot(&page, "/tmp/murmelwick-entry-suspended-switched.png");
        // The page was built in the light theme, so finding the dark theme's error colour in the
        // icon's style proves that the open page was restyled.
        QVERIFY(find<QLabel>(&page, "suspendedIcon")->styleSheet().contains(Theme::css(Theme::dark().error)));
    }
    Theme::apply(true);
    {
        MfaChallengePage page;
        showPage(page, kPageSize);
        shoot(&page, "/tmp/murmelwick-entry-mfa-dark.png");
        SuspendedPage s(u("Envio repetido de spam em grupos."));
        showPage(s, kPageSize);
        shoot(&s, "/tmp/murmelwick-entry-suspended-dark.png");
    }
    // Returns to the light theme, the state that init() also sets before each test.
    Theme::apply(false);
}

int main(int argc, char **argv)
{
    // The platform plugin is chosen when QApplication is constructed, so the variable has to be
    // set before that. A value that is already set is kept, which allows the pages to be watched
    // on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Theme::apply(false);
    EntryPagesTest t;
    // The return value is the exit code: zero when everything passed. Passing on the arguments
    // allows single tests to be chosen by name on the command line.
    return QTest::qExec(&t, argc, argv);
}

#include "entry_pages_test.moc"
