// The entry screens against the local stack: a person signs up, mistypes a
// password, recovers it with the mailed code, passes the two-step challenge and
// meets the suspension notice. Skips when no stack is configured (MW_API_URL).

#include "backend/backend.h"
#include "entry/auth_pages.h"
#include "entry/recovery_dialog.h"
#include "shell/app_prefs.h"
#include "shell/auth_gate.h"
#include "shell/build_settings.h"
#include "shell/desktop_window_frame.h"
#include "shell/murmelwick_app.h"
#include "ui/theme.h"
#include "entry_test_support.h"
#include "../support/run_task.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QFileInfo>
#include <QtEndian>

#include <qcoro/qcorotask.h>

using namespace mw;
using namespace entrytest;

namespace {

// Runs the sign-up, sign-in, recovery, two-step and suspension screens against a live server and
// checks what a person would see. A scenario makes a random account, usually straight through
// Backend, signs out, then works the widgets by object name and waits for the screen the gate
// should show next. Scenarios that cross from one screen to another use App, which holds the whole
// program; two others show a bare AuthPage. Backend is shared by the whole process, so the session
// is dropped between scenarios, and the last one, which points Backend at a second service,
// restores it on the way out.
const QSize kPageSize(1280, 652);
// Ceiling for waits that depend on an answer from the server. They poll and go on as soon as the
// condition holds, so a large value costs time in failing runs, not in passing ones.
constexpr int kNetTimeoutMs = 20000;

QString u(const char *s) { return QString::fromUtf8(s); }
QString env(const char *name) { return qEnvironmentVariable(name); }

// RFC 4648 base32, as the auth service hands out TOTP secrets.
QByteArray base32Decode(const QString &text)
{
    QByteArray out;
    quint32 buffer = 0;
    int bits = 0;
    for (QChar ch : text.toUpper()) {
        const char c = char(ch.unicode());
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= '2' && c <= '7')
            v = c - '2' + 26;
        else
            continue; // padding, blanks
        buffer = (buffer << 5) | quint32(v);
        bits += 5;
        if (bits >= 8) {
            out.append(char((buffer >> (bits - 8)) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

// RFC 6238 with HMAC-SHA1, 30-second steps and six digits.
QString totp(const QString &secret, qint64 step)
{
    QByteArray counter(8, 0);
    qToBigEndian<quint64>(quint64(step), counter.data());
    const QByteArray mac = QMessageAuthenticationCode::hash(counter, base32Decode(secret), QCryptographicHash::Sha1);
    const int offset = mac.at(mac.size() - 1) & 0x0F;
    const quint32 binary = (quint32(uchar(mac[offset]) & 0x7F) << 24) | (quint32(uchar(mac[offset + 1])) << 16)
                           | (quint32(uchar(mac[offset + 2])) << 8) | quint32(uchar(mac[offset + 3]));
    return QStringLiteral("%1").arg(binary % 1000000, 6, 10, QLatin1Char('0'));
}

qint64 currentStep() { return QDateTime::currentSecsSinceEpoch() / 30; }

QString uniqueName(const char *prefix)
{
    return QStringLiteral("%1%2")
        .arg(QLatin1String(prefix))
        .arg(QRandomGenerator::global()->bounded(100000000), 8, 10, QLatin1Char('0'));
}

struct Person {
    QString name, username, email, password;
};

Person newPerson(const char *prefix)
{
    const QString user = uniqueName(prefix);
    return {QStringLiteral("Pessoa %1").arg(user.right(4)), user, user + QStringLiteral("@example.com"),
            QStringLiteral("senha-%1").arg(user)};
}

// A procedure called with the service key, as the operators do.
QJsonValue serviceRpc(const QString &name, const QJsonObject &args, int *status = nullptr)
{
    QNetworkAccessManager nam;
    QNetworkRequest req(QUrl(env("MW_API_URL") + QStringLiteral("/rest/v1/rpc/") + name));
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    req.setRawHeader("apikey", env("MW_SERVICE_KEY").toUtf8());
    req.setRawHeader("Authorization", "Bearer " + env("MW_SERVICE_KEY").toUtf8());
    QNetworkReply *reply = nam.post(req, QJsonDocument(args).toJson(QJsonDocument::Compact));
    // A local event loop turns the asynchronous request into a blocking call. It ends on the reply
    // or on the timer, whichever comes first; the loop is the timer's context object, so a timer
    // still pending when the function returns does not fire into a dead loop.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(kNetTimeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    // After a timeout or a refused connection there is no status attribute and toInt() gives 0,
    // which the callers' 200 to 299 check rejects like any other failure.
    if (status)
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    if (body.isEmpty())
        return {};
    // A procedure may answer with a bare value such as true or null, while QJsonDocument holds
    // just an object or an array at the top. Wrapping the body in brackets makes any of them
    // element 0; a body that is not JSON yields an undefined value.
    return QJsonDocument::fromJson("[" + body + "]").array().at(0);
}

// The code of the newest mail for this address in the service's outbox.
QString newestMailCode(const QString &email)
{
    QDir outbox(env("MW_OUTBOX"));
    // QDir::Time puts the most recently modified file first, so the first mail that matches below
    // is the newest one.
    const QFileInfoList files = outbox.entryInfoList(QDir::Files, QDir::Time);
    for (const QFileInfo &fi : files) {
        QFile f(fi.filePath());
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QString mail = QString::fromUtf8(f.readAll());
        // The blank line ends the headers. The address is looked for before it and the code after
        // it, so digits in a date or message id cannot pass for the code.
        const int split = mail.indexOf(QLatin1String("\r\n\r\n"));
        const QString headers = mail.left(split);
        if (!headers.contains(QStringLiteral("To: ") + email, Qt::CaseInsensitive))
            continue;
        // The lookarounds demand a whole run of 6 to 10 digits. A run of 11 gives no match at all,
        // rather than its first 10.
        static const QRegularExpression code(QStringLiteral("(?<![0-9])([0-9]{6,10})(?![0-9])"));
        const auto m = code.match(mail.mid(split));
        // The search stops at the newest mail for the address even if it holds no code, so an
        // older code is not returned in its place. Callers poll until the result is not empty.
        return m.hasMatch() ? m.captured(1) : QString();
    }
    return {};
}

template <typename T>
T wait(QCoro::Task<T> &&task, const char *what = nullptr, std::source_location where = std::source_location::current())
{
    return mwtest::run(std::move(task), what, mwtest::kTaskTimeout, where);
}

} // namespace

// The whole program's root as start-up shows it, for the scenarios that cross the gate.
class App {
public:
    App()
    {
        m_app.resize(1280, 720);
        showPage(m_app, QSize(1280, 720));
    }
    AuthGate *gate() const { return m_app.gate(); }
    bool waitFor(AuthGate::Screen s, int ms = kNetTimeoutMs)
    {
        return QTest::qWaitFor([&] { return gate()->screen() == s && entryPage(); }, ms);
    }
    // The page inside the frame (or the main screen).
    QWidget *entryPage() const
    {
        QWidget *p = gate()->page();
        if (auto *frame = qobject_cast<DesktopWindowFrame *>(p))
            return frame->child();
        return p;
    }
    template <typename T> T *page() const { return qobject_cast<T *>(entryPage()); }

private:
    MurmelwickApp m_app;
};

// Qt Test runs the private slots in the order they are declared: initTestCase once at the start,
// and cleanup after each scenario, also after one that failed or was skipped.
class EntryStackTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void signUpLeadsToTheMainScreen();
    void takenUserNames();
    void wrongPassword();
    void recoveryWithMailedCode();
    void recoveryPasswordStepFails();
    void twoStepChallenge();
    void suspendedAccount();
    void signUpWithConfirmation();

private:
    void fillSignUp(AuthPage *page, const Person &p);
    void signInOn(AuthPage *page, const QString &email, const QString &password);
    void signOutQuietly();
};

void EntryStackTest::initTestCase()
{
    // Skipping here skips all the scenarios, not just this function.
    if (env("MW_API_URL").isEmpty())
        QSKIP("MW_API_URL is not set: no local stack to talk to");
    wait(Backend::init(env("MW_API_URL"), env("MW_ANON_KEY")));
    signOutQuietly();
}

void EntryStackTest::cleanup() { signOutQuietly(); }

void EntryStackTest::signOutQuietly()
{
    // The initialized() test comes first so that the user id is not asked of a gateway that was
    // not started.
    if (Backend::initialized() && Backend::userId())
        wait(Backend::signOutLocal());
}

void EntryStackTest::fillSignUp(AuthPage *page, const Person &p)
{
    click(page, "modeSignUp");
    type(page, "displayNameEdit", p.name);
    type(page, "usernameEdit", p.username.toUpper()); // typed in capitals, kept in lower case
    QCOMPARE(find<QLineEdit>(page, "usernameEdit")->text(), p.username);
    QTRY_VERIFY_WITH_TIMEOUT(page->usernameFree() == std::optional<bool>(true), kNetTimeoutMs);
    QVERIFY(visible(page, "usernameMark"));
    QVERIFY(!visible(page, "usernameSpinner"));
    type(page, "emailEdit", p.email);
    type(page, "passwordEdit", p.password);
    type(page, "repeatPasswordEdit", p.password);
    click(page, "termsCheck");
}

// Submits with the Return key and comes back without waiting for the outcome; the caller waits for
// a screen or for the page to stop being busy.
void EntryStackTest::signInOn(AuthPage *page, const QString &email, const QString &password)
{
    type(page, "emailEdit", email);
    type(page, "passwordEdit", password);
    QTest::keyClick(find<QLineEdit>(page, "passwordEdit"), Qt::Key_Return);
}

void EntryStackTest::signUpLeadsToTheMainScreen()
{
    App app;
    QVERIFY(app.waitFor(AuthGate::Screen::signIn));
    QPointer<AuthPage> page = app.page<AuthPage>();
    QVERIFY(page);
    shoot(page->window(), "/tmp/murmelwick-entry-app-signin.png");
    const Person p = newPerson("ent_up");
    fillSignUp(page, p);
    if (QTest::currentTestFailed())
        return;
    click(page, "submitButton");
    QVERIFY(page->isBusy());
    QVERIFY(!find<QLineEdit>(page, "emailEdit")->isEnabled());
    QVERIFY(!find<QPushButton>(page, "modeSignIn")->isEnabled());
    QVERIFY(!find<QCheckBox>(page, "termsCheck")->isEnabled());
    QVERIFY(visible(page, "submitSpinner"));
    QCOMPARE(find<QPushButton>(page, "submitButton")->text(), QString());
    shoot(page->window(), "/tmp/murmelwick-entry-app-busy.png");
    // The page never navigates: the gate replaces it once the session exists.
    QVERIFY(app.waitFor(AuthGate::Screen::home));
    QVERIFY(!page);
    QCOMPARE(Backend::email().value_or(QString()), p.email);
    openSettings(app.entryPage());
    QCOMPARE(shown(app.entryPage(), "homeAccount"), p.email);

    signOutFromSettings(app.entryPage());
    QVERIFY(app.waitFor(AuthGate::Screen::signIn));
    QCOMPARE(shown(app.entryPage(), "authSubtitle"), u("Entre para continuar a conversa."));
}

void EntryStackTest::takenUserNames()
{
    const Person first = newPerson("ent_tk");
    QVERIFY(wait(Backend::signUp(first.name, first.email, first.password, first.username)));
    // Signing up through Backend leaves a session open. It must go before the page is tried, and
    // the last check of this scenario expects no user.
    signOutQuietly();

    AuthPage page;
    showPage(page, kPageSize);
    click(&page, "modeSignUp");
    // The live check: red cross and the field's own message.
    type(&page, "usernameEdit", first.username);
    QTRY_VERIFY_WITH_TIMEOUT(page.usernameFree() == std::optional<bool>(false), kNetTimeoutMs);
    QVERIFY(visible(&page, "usernameMark"));
    QCOMPARE(shown(&page, "usernameMark"), Theme::glyph(0xE5C9));
    // The message is looked for by its text among the visible labels, so a hidden label holding
    // the same words does not count.
    bool fieldError = false;
    for (QLabel *l : page.findChildren<QLabel *>())
        fieldError |= l->isVisible() && l->text() == u("Esse nome de usuário já está em uso.");
    QVERIFY(fieldError);

    // A taken name submitted before the live check answered.
    const Person second = newPerson("ent_tk");
    type(&page, "displayNameEdit", second.name);
    type(&page, "emailEdit", second.email);
    type(&page, "passwordEdit", second.password);
    type(&page, "repeatPasswordEdit", second.password);
    click(&page, "termsCheck");
    // The user name is typed last, and type() empties the field first, which starts a new live
    // check. Typed any earlier, the check could be answered before the submit and the next line
    // would fail.
    type(&page, "usernameEdit", first.username);
    QVERIFY(page.checkingUsername());
    click(&page, "submitButton");
    QTRY_VERIFY_WITH_TIMEOUT(!page.isBusy(), kNetTimeoutMs);
    // This wording differs from the live check's message, which shows that the refusal came from
    // the submit itself.
    QCOMPARE(shown(&page, "errorBannerText"),
             u("Esse nome de usuário já está em uso ou não é permitido. Escolha outro."));
    QCOMPARE(page.usernameFree(), std::optional<bool>(false));
    QVERIFY(visible(&page, "usernameMark"));
    QVERIFY(!Backend::userId().has_value());
}

void EntryStackTest::wrongPassword()
{
    const Person p = newPerson("ent_pw");
    QVERIFY(wait(Backend::signUp(p.name, p.email, p.password, p.username)));
    signOutQuietly();

    App app;
    QVERIFY(app.waitFor(AuthGate::Screen::signIn));
    QPointer<AuthPage> page = app.page<AuthPage>();
    type(page, "emailEdit", p.email);
    type(page, "passwordEdit", p.password + "x");
    click(page, "submitButton");
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), kNetTimeoutMs);
    QCOMPARE(shown(page, "errorBannerText"), u("E-mail ou senha incorretos."));
    QVERIFY(!Backend::userId().has_value());
    QCOMPARE(app.gate()->screen(), AuthGate::Screen::signIn);
    // The fields stay as typed, ready for another try.
    QCOMPARE(find<QLineEdit>(page, "emailEdit")->text(), p.email);
    // type() clears the field first, so this replaces the wrong password instead of adding to it.
    type(page, "passwordEdit", p.password);
    click(page, "submitButton");
    QVERIFY(app.waitFor(AuthGate::Screen::home));
}

void EntryStackTest::recoveryWithMailedCode()
{
    if (env("MW_OUTBOX").isEmpty())
        QSKIP("MW_OUTBOX is not set");
    const Person p = newPerson("ent_rc");
    QVERIFY(wait(Backend::signUp(p.name, p.email, p.password, p.username)));
    signOutQuietly();

    App app;
    QVERIFY(app.waitFor(AuthGate::Screen::signIn));
    QPointer<AuthPage> page = app.page<AuthPage>();
    type(page, "emailEdit", p.email);
    click(page, "forgotButton");
    QPointer<RecoveryDialog> dialog = page->window()->findChild<RecoveryDialog *>();
    QVERIFY(dialog);
    QTRY_VERIFY(dialog->isVisible());
    QCOMPARE(find<QLineEdit>(dialog, "recoveryEmail")->text(), p.email);
    click(dialog, "recoveryPrimary");
    QTRY_VERIFY_WITH_TIMEOUT(dialog->step() == 2 && !dialog->isBusy(), kNetTimeoutMs);
    QCOMPARE(shown(dialog, "recoveryInfo"), u("Se existir uma conta com esse e-mail, enviamos um código para ele."));
    QCOMPARE(find<QPushButton>(dialog, "recoveryPrimary")->text(), u("Redefinir senha"));
    QVERIFY(find<QLineEdit>(dialog, "recoveryCode")->hasFocus());

    QString code;
    QTRY_VERIFY_WITH_TIMEOUT(!(code = newestMailCode(p.email)).isEmpty(), 5000);

    // Too short a password is refused before anything is sent.
    type(dialog, "recoveryCode", code);
    type(dialog, "recoveryPassword", "curta");
    QTest::keyClick(find<QLineEdit>(dialog, "recoveryPassword"), Qt::Key_Return);
    QCOMPARE(shown(dialog, "recoveryError"), u("A nova senha precisa ter pelo menos 8 caracteres."));

    const QString newPassword = p.password + QStringLiteral("-nova");
    type(dialog, "recoveryPassword", newPassword);
    click(dialog, "recoveryPrimary");
    // The recovery signs the person in; the gate leaves the sign-in page, and the
    // dialog closes once the new password is set.
    QVERIFY(app.waitFor(AuthGate::Screen::home));
    QTRY_VERIFY_WITH_TIMEOUT(!dialog || !dialog->isVisible(), kNetTimeoutMs);
    QCOMPARE(dialog ? dialog->errorText() : QString(), QString());
    openSettings(app.entryPage());
    signOutFromSettings(app.entryPage());
    QVERIFY(app.waitFor(AuthGate::Screen::signIn));

    // The old password no longer works, the new one does.
    page = app.page<AuthPage>();
    signInOn(page, p.email, p.password);
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), kNetTimeoutMs);
    QCOMPARE(shown(page, "errorBannerText"), u("E-mail ou senha incorretos."));
    signInOn(page, p.email, newPassword);
    QVERIFY(app.waitFor(AuthGate::Screen::home));
}

// The code opens a session (so the gate leaves the sign-in page) but the new
// password is refused: the dialog stays over the main screen and says why.
void EntryStackTest::recoveryPasswordStepFails()
{
    if (env("MW_OUTBOX").isEmpty())
        QSKIP("MW_OUTBOX is not set");
    const Person p = newPerson("ent_rf");
    QVERIFY(wait(Backend::signUp(p.name, p.email, p.password, p.username)));
    signOutQuietly();

    App app;
    QVERIFY(app.waitFor(AuthGate::Screen::signIn));
    QPointer<AuthPage> page = app.page<AuthPage>();
    type(page, "emailEdit", p.email);
    click(page, "forgotButton");
    QPointer<RecoveryDialog> dialog = page->window()->findChild<RecoveryDialog *>();
    QVERIFY(dialog);
    click(dialog, "recoveryPrimary");
    QTRY_VERIFY_WITH_TIMEOUT(dialog->step() == 2 && !dialog->isBusy(), kNetTimeoutMs);
    QString code;
    QTRY_VERIFY_WITH_TIMEOUT(!(code = newestMailCode(p.email)).isEmpty(), 5000);
    type(dialog, "recoveryCode", code);
    type(dialog, "recoveryPassword", p.password); // the same as before
    click(dialog, "recoveryPrimary");
    QVERIFY(app.waitFor(AuthGate::Screen::home));
    QTRY_VERIFY_WITH_TIMEOUT(dialog && !dialog->isBusy(), kNetTimeoutMs);
    QVERIFY(dialog->isVisible());
    QCOMPARE(shown(dialog, "recoveryError"), u("A nova senha precisa ser diferente da atual."));
    click(dialog, "recoveryCancel");
    QTRY_VERIFY(!dialog);
    QCOMPARE(app.gate()->screen(), AuthGate::Screen::home);
}

void EntryStackTest::twoStepChallenge()
{
    const Person p = newPerson("ent_mf");
    QVERIFY(wait(Backend::signUp(p.name, p.email, p.password, p.username)));
    const MfaEnrollment enrolment = wait(Backend::mfaStartEnroll());
    QVERIFY(!enrolment.secret.isEmpty());
    const qint64 enrolStep = currentStep();
    wait(Backend::mfaConfirmEnroll(enrolment.factorId, totp(enrolment.secret, enrolStep)));
    signOutQuietly();

    App app;
    QVERIFY(app.waitFor(AuthGate::Screen::signIn));
    signInOn(app.page<AuthPage>(), p.email, p.password);
    QVERIFY(app.waitFor(AuthGate::Screen::mfa));
    QPointer<MfaChallengePage> page = app.page<MfaChallengePage>();
    QVERIFY(page);
    QCOMPARE(shown(page, "mfaTitle"), u("Verificação em duas etapas"));
    shoot(page->window(), "/tmp/murmelwick-entry-app-mfa.png");
    auto *code = find<QLineEdit>(page, "mfaCode");
    QTRY_VERIFY(code->hasFocus());
    QTest::keyClicks(code, "12345");
    QTest::keyClick(code, Qt::Key_Return);
    QCOMPARE(shown(page, "mfaError"), u("Digite os 6 números que aparecem no app autenticador."));
    QVERIFY(!page->isBusy());

    // A wrong code: the translated error, the typed code kept.
    const QString wrong = totp(enrolment.secret, currentStep()) == "000000" ? "111111" : "000000";
    code->clear();
    QTest::keyClicks(code, wrong);
    click(page, "mfaVerify");
    QVERIFY(page->isBusy());
    QVERIFY(!find<QPushButton>(page, "mfaLeave")->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!page->isBusy(), kNetTimeoutMs);
    QCOMPARE(shown(page, "mfaError"),
             u("Código incorreto ou vencido. Confira o horário do celular e tente com o código novo do app."));
    QCOMPARE(code->text(), wrong);
    QCOMPARE(app.gate()->screen(), AuthGate::Screen::mfa);

    // A code of a step the enrolment did not use, so no replay rule can refuse it.
    QTRY_VERIFY_WITH_TIMEOUT(currentStep() > enrolStep, 31000);
    code->clear();
    QTest::keyClicks(code, totp(enrolment.secret, currentStep()));
    QTest::keyClick(code, Qt::Key_Return);
    QVERIFY(app.waitFor(AuthGate::Screen::home));
    QVERIFY(!page);
    QVERIFY(!wait(Backend::mfaNeeded()));

    // Leaving from the main screen ends the session.
    openSettings(app.entryPage());
    signOutFromSettings(app.entryPage());
    QVERIFY(app.waitFor(AuthGate::Screen::signIn));
    signInOn(app.page<AuthPage>(), p.email, p.password);
    QVERIFY(app.waitFor(AuthGate::Screen::mfa));
    click(app.entryPage(), "mfaLeave");
    QVERIFY(app.waitFor(AuthGate::Screen::signIn));
    QVERIFY(!Backend::userId().has_value());
}

void EntryStackTest::suspendedAccount()
{
    if (env("MW_SERVICE_KEY").isEmpty())
        QSKIP("MW_SERVICE_KEY is not set");
    const Person p = newPerson("ent_su");
    QVERIFY(wait(Backend::signUp(p.name, p.email, p.password, p.username)));
    const QString userId = *Backend::userId();
    signOutQuietly();

    const QString reason = u("Envio repetido de spam em grupos.");
    int status = 0;
    serviceRpc(QStringLiteral("operator_suspend_account"), {{"p_user", userId}, {"p_reason", reason}}, &status);
    QVERIFY2(status >= 200 && status < 300, qPrintable(QStringLiteral("suspend answered %1").arg(status)));

    App app;
    QVERIFY(app.waitFor(AuthGate::Screen::signIn));
    signInOn(app.page<AuthPage>(), p.email, p.password);
    QVERIFY(app.waitFor(AuthGate::Screen::suspended));
    QWidget *page = app.entryPage();
    shoot(page->window(), "/tmp/murmelwick-entry-app-suspended.png");
    QCOMPARE(shown(page, "suspendedTitle"), u("Conta suspensa"));
    QCOMPARE(shown(page, "suspendedText"),
             u("Sua conta foi suspensa por violar os Termos de Uso, e por isso você não consegue usar o "
               "Murmelwick agora."));
    QCOMPARE(shown(page, "suspendedReason"), u("Motivo: ") + reason);
    QCOMPARE(shown(page, "suspendedContact"),
             u("Se você acredita que foi um engano, escreva para ") + QString::fromUtf8(build::supportEmail) + ".");
    click(page, "suspendedLeave");
    QVERIFY(app.waitFor(AuthGate::Screen::signIn));
    QVERIFY(!Backend::userId().has_value());

    // Suspended without a reason: no reason box.
    serviceRpc(QStringLiteral("operator_suspend_account"), {{"p_user", userId}, {"p_reason", QJsonValue()}}, &status);
    QVERIFY(status >= 200 && status < 300);
    signInOn(app.page<AuthPage>(), p.email, p.password);
    QVERIFY(app.waitFor(AuthGate::Screen::suspended));
    QCOMPARE(app.page<SuspendedPage>()->reason(), QString());
    QVERIFY(!app.entryPage()->findChild<QLabel *>("suspendedReason"));
}

// A second service on the same database and keys, but asking new accounts to
// confirm their e-mail first, as a hosted project may be set up.
void EntryStackTest::signUpWithConfirmation()
{
    const QString stackDir = env("MW_STACK_DIR");
    const QString server = env("MW_BUILD_DIR") + QStringLiteral("/bin/murmelwick-server");
    QFile conf(stackDir + QStringLiteral("/server.conf"));
    // The conditions run left to right: an empty stack directory skips before "/server.conf" at
    // the file system root could be opened.
    if (stackDir.isEmpty() || !QFileInfo(server).isExecutable() || !conf.open(QIODevice::ReadOnly))
        QSKIP("the stack's service binary or configuration is not at hand");
    QTcpServer probe;
    // Port 0 lets the system choose a free port. The probe is closed once the number is known so
    // that the service can bind it.
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(port);
    QString text = QString::fromUtf8(conf.readAll());
    // With (?m) the anchors match at each line, so just the line that is wholly "port=" and digits
    // changes. The public address repeats the port and needs its own replacement.
    text.replace(QRegularExpression(QStringLiteral("(?m)^port=\\d+$")), QStringLiteral("port=%1").arg(port));
    text.replace(QRegularExpression(QStringLiteral("(?m)^public_url=.*$")), QStringLiteral("public_url=") + url);
    // Goes at the very end because a section header claims the keys after it; placed higher, it
    // would take over settings of other sections.
    text += QStringLiteral("\n[auth]\nemail_confirm=true\n");
    // Declared before the process and its guard, so the directory with the configuration is
    // removed after the service has stopped.
    QTemporaryDir dir;
    QFile copy(dir.filePath(QStringLiteral("server.conf")));
    QVERIFY(copy.open(QIODevice::WriteOnly));
    // Limited to the owner while the file is still empty, before the copied settings are written.
    copy.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    copy.write(text.toUtf8());
    copy.close();

    QProcess service;
    service.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service.setStandardOutputFile(QProcess::nullDevice());
    service.start(server, {QStringLiteral("--config"), copy.fileName()});
    QVERIFY(service.waitForStarted());
    // Runs on every way out, failed checks included. The service gets 5 seconds to end by itself,
    // then is killed and given 2 more to be gone before the QProcess is destroyed.
    const auto stop = qScopeGuard([&] {
        service.terminate();
        if (!service.waitForFinished(5000))
            service.kill();
        service.waitForFinished(2000);
    });
    // A started process is not yet a listening one, so a connection is tried again and again, up
    // to 200 ms each time, until the port answers.
    const auto listening = [port] {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        return s.waitForConnected(200);
    };
    QTRY_VERIFY_WITH_TIMEOUT(listening(), 10000);

    Backend::shutdown();
    // Guards run in reverse order of declaration: Backend leaves the second service and returns to
    // the main stack first, then the service is stopped. The cleanup() that follows finds the
    // usual gateway.
    const auto back = qScopeGuard([] {
        Backend::shutdown();
        mwtest::run(Backend::init(env("MW_API_URL"), env("MW_ANON_KEY")), "the gateway to start again");
    });
    wait(Backend::init(url, env("MW_ANON_KEY")));

    AuthPage page;
    showPage(page, kPageSize);
    const Person p = newPerson("ent_cf");
    fillSignUp(&page, p);
    if (QTest::currentTestFailed())
        return;
    click(&page, "submitButton");
    QTRY_VERIFY_WITH_TIMEOUT(!page.isBusy(), kNetTimeoutMs);
    // No error and no session together mark the account as created but waiting for confirmation.
    QCOMPARE(page.errorText(), QString());
    QVERIFY(!Backend::userId().has_value());
    // Back to "Entrar", with the notice naming the address and the fields kept.
    QVERIFY(!page.signUpMode());
    QVERIFY(find<QPushButton>(&page, "modeSignIn")->isChecked());
    QCOMPARE(shown(&page, "authSubtitle"), u("Entre para continuar a conversa."));
    QCOMPARE(shown(&page, "noticeBannerText"),
             u("Conta criada! Enviamos um e-mail de confirmação para ") + p.email + ". Confirme e depois entre.");
    QCOMPARE(find<QLineEdit>(&page, "emailEdit")->text(), p.email);
    QCOMPARE(find<QLineEdit>(&page, "passwordEdit")->text(), p.password);
    shoot(&page, "/tmp/murmelwick-entry-confirmation.png");

    // Signing in before confirming says what is missing.
    click(&page, "submitButton");
    QTRY_VERIFY_WITH_TIMEOUT(!page.isBusy(), kNetTimeoutMs);
    QCOMPARE(shown(&page, "errorBannerText"), u("Confirme seu e-mail antes de entrar (veja sua caixa de entrada)."));
    QVERIFY(!visible(&page, "noticeBanner"));
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Keep the stored session and preferences of this run away from the person's own.
    QTemporaryDir home;
    // Set before QApplication exists and before preferences or session are read, so that nothing
    // resolves its paths from the person's real directories. The temporary directory outlives the
    // application object, being declared first.
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    QApplication app(argc, argv);
    AppPrefs::resetForTesting(QString());
    Theme::apply(false);
    EntryStackTest t;
    // qExec returns the number of failed tests, so the exit code is 0 when they all passed or were
    // skipped.
    return QTest::qExec(&t, argc, argv);
}

#include "entry_stack_test.moc"
