#pragma once

// The entry screens the auth gate shows: sign-in/sign-up, the two-step
// challenge and the suspension notice.
//
// None of them navigates on success. A sign-in, sign-up with a session,
// recovery, passed challenge or sign-out changes the backend session; the
// gate hears Backend::authChanges() and replaces the page. The signals below
// are for callers that want to react sooner; the gate needs none of them.
//
//   AuthPage          new AuthPage(parent)
//   MfaChallengePage  new MfaChallengePage(parent); optionally
//                     page->setCompletion([gate] { return gate->refresh(); });
//                     the page awaits it after a passed code before it clears
//                     its busy state (so no second code is sent meanwhile).
//   SuspendedPage     new SuspendedPage(reason, parent)   ("" = no reason given)
//
// Every page cancels its pending work when destroyed; answers that arrive
// later are dropped.
//
// Object names for tests: AuthPage "modeSignIn", "modeSignUp", "displayNameEdit",
// "usernameEdit", "usernameSpinner", "usernameMark", "emailEdit", "passwordEdit",
// "passwordToggle", "repeatPasswordEdit", "termsCheck", "termsText" (links "terms"
// and "privacy"), "submitButton", "submitSpinner", "forgotButton", "authSubtitle",
// "noticeBanner"/"noticeBannerText", "errorBanner"/"errorBannerText", "authFooter";
// the recovery dialog (a child of the window) "recoveryDialog", "recoveryEmail",
// "recoveryCode", "recoveryPassword", "recoveryInfo", "recoveryError",
// "recoveryCancel", "recoveryPrimary". MfaChallengePage "mfaTitle", "mfaText",
// "mfaError", "mfaCode", "mfaVerify", "mfaLeave". SuspendedPage "suspendedTitle",
// "suspendedText", "suspendedReason" (only with a reason), "suspendedContact",
// "suspendedLeave".

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedLayout;
class QTimer;
class QToolButton;

namespace mw {

class BusySpinner;
class EntryBackdrop;
class EntryBanner;
class EntryField;
class RecoveryDialog;
enum class LegalKind;

class AuthPage : public QWidget {
    Q_OBJECT
public:
    explicit AuthPage(QWidget *parent = nullptr);
    ~AuthPage() override;

    // A message for the next sign-in page (for example after the account was
    // removed). The next AuthPage shows it as its green notice and empties it.
    static void setPendingNotice(const QString &text);
    static QString pendingNotice();

    bool signUpMode() const { return m_signUpMode; }
    void setSignUpMode(bool signUp);
    bool isBusy() const { return m_busy; }
    QString errorText() const { return m_error; }
    QString noticeText() const { return m_notice; }
    // true/false after an availability answer; nullopt while undecided.
    std::optional<bool> usernameFree() const { return m_usernameFree; }
    bool checkingUsername() const { return m_checkingUsername; }

public slots:
    void submit();
    void openRecovery();
    void openLegal(LegalKind kind);

signals:
    // A sign-up that needs the e-mail confirmed first has finished.
    void confirmationSent(const QString &email);

protected:
    void showEvent(QShowEvent *e) override;

private:
    QWidget *buildForm();
    void applyMode();
    void applyBusy();
    void setError(const QString &text);
    void setNotice(const QString &text);
    void restyle();
    void onUsernameEdited();
    void updateUsernameMark();
    void togglePassword();
    void closeLegal();
    void refocusAfterError(QWidget *before);

    QCoro::Task<> submitTask();
    QCoro::Task<> checkUsername(QString name);

    // state
    bool m_signUpMode = false;
    bool m_busy = false;
    bool m_shown = false;
    bool m_showPassword = false;
    bool m_checkingUsername = false;
    bool m_acceptedTerms = false;
    std::optional<bool> m_usernameFree;
    QString m_error;
    QString m_notice;

    // widgets
    QStackedLayout *m_stack = nullptr;
    EntryBackdrop *m_backdrop = nullptr;
    QWidget *m_legal = nullptr;
    QLabel *m_subtitle = nullptr;
    QPushButton *m_modeSignIn = nullptr;
    QPushButton *m_modeSignUp = nullptr;
    QButtonGroup *m_modeGroup = nullptr;
    EntryBanner *m_noticeBanner = nullptr;
    EntryBanner *m_errorBanner = nullptr;
    EntryField *m_displayName = nullptr;
    EntryField *m_username = nullptr;
    EntryField *m_email = nullptr;
    EntryField *m_password = nullptr;
    EntryField *m_repeat = nullptr;
    QWidget *m_usernameMarkBox = nullptr;
    QLabel *m_usernameMark = nullptr;
    BusySpinner *m_usernameSpinner = nullptr;
    QToolButton *m_eye = nullptr;
    QToolButton *m_repeatEye = nullptr;
    QWidget *m_termsRow = nullptr;
    QCheckBox *m_terms = nullptr;
    QLabel *m_termsText = nullptr;
    QPushButton *m_submit = nullptr;
    BusySpinner *m_submitSpinner = nullptr;
    QPushButton *m_forgot = nullptr;
    QLabel *m_footer = nullptr;
    QTimer *m_checkTimer = nullptr;
    QPointer<RecoveryDialog> m_recovery;
    QPointer<QWidget> m_described; // the control whose description carries the error
};

class MfaChallengePage : public QWidget {
    Q_OBJECT
public:
    explicit MfaChallengePage(QWidget *parent = nullptr);
    ~MfaChallengePage() override;

    // Run and awaited after a passed code (the gate's re-evaluation).
    void setCompletion(std::function<QCoro::Task<>()> completion);

    bool isBusy() const { return m_busy; }
    QString errorText() const { return m_error; }

public slots:
    void verify();
    void signOut();

signals:
    void passed();

protected:
    void showEvent(QShowEvent *e) override;

private:
    void applyBusy();
    void setError(const QString &text);
    QCoro::Task<> verifyTask();
    QCoro::Task<> signOutTask();

    bool m_busy = false;
    bool m_signingOut = false;
    bool m_shown = false;
    QString m_error;
    std::function<QCoro::Task<>()> m_completion;
    QLabel *m_errorLabel = nullptr;
    QLineEdit *m_code = nullptr;
    QPushButton *m_verify = nullptr;
    BusySpinner *m_spinner = nullptr;
    QPushButton *m_leave = nullptr;
};

class SuspendedPage : public QWidget {
    Q_OBJECT
public:
    explicit SuspendedPage(const QString &reason, QWidget *parent = nullptr);
    ~SuspendedPage() override;

    QString reason() const { return m_reason; }

public slots:
    void signOut();

private:
    QCoro::Task<> signOutTask();

    QString m_reason;
    bool m_signingOut = false;
    QPushButton *m_leave = nullptr;
};

} // namespace mw
