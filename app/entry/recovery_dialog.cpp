#include "entry/recovery_dialog.h"

#include "backend/backend.h"
#include "entry/auth_rules.h"
#include "ui/busy_spinner.h"
#include "entry/entry_widgets.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace mw {

namespace {
constexpr int kDialogWidth = 380;
// The wait between closing and deleteLater(). The timer is bound to the dialog, so nothing fires
// if a parent deletes it sooner.
constexpr int kReleaseDelayMs = 400;
} // namespace

RecoveryDialog::RecoveryDialog(const QString &email, QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("recoveryDialog"));
    setWindowTitle(QStringLiteral("Recuperar senha"));
    setModal(true);
    setFixedWidth(kDialogWidth);
    const Palette &p = Theme::palette();
    setStyleSheet(QStringLiteral("QDialog#recoveryDialog { background: %1; }"
                                 "QPushButton#recoveryPrimary[mwBusy=\"true\"]:disabled { background: %2; }")
                      .arg(Theme::css(p.card), Theme::css(p.primary)));

    auto *lay = new QVBoxLayout(this);
    lay->setContentsMargins(metrics::spacingXL, metrics::spacingXL, metrics::spacingXL, metrics::spacingL);
    lay->setSpacing(metrics::spacingM);

    auto *title = new QLabel(QStringLiteral("Recuperar senha"), this);
    title->setObjectName(QStringLiteral("recoveryTitle"));
    title->setProperty("mwRole", "title");
    lay->addWidget(title);

    m_intro = new QLabel(QString::fromUtf8("Digite o e-mail da sua conta. Vamos enviar um código para "
                                           "você criar uma senha nova."),
                         this);
    m_intro->setObjectName(QStringLiteral("recoveryIntro"));
    m_intro->setWordWrap(true);
    m_intro->setProperty("mwRole", "muted");
    lay->addWidget(m_intro);

    m_email = new EntryField(QStringLiteral("E-mail"), this);
    m_email->edit()->setObjectName(QStringLiteral("recoveryEmail"));
    m_email->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    m_email->edit()->setText(email.trimmed());
    lay->addWidget(m_email);

    m_code = new EntryField(QString::fromUtf8("Código recebido por e-mail"), this);
    m_code->edit()->setObjectName(QStringLiteral("recoveryCode"));
    lay->addWidget(m_code);

    m_password = new EntryField(QStringLiteral("Nova senha (mín. 8 caracteres)"), this);
    m_password->edit()->setObjectName(QStringLiteral("recoveryPassword"));
    m_password->edit()->setEchoMode(QLineEdit::Password);
    m_password->edit()->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    lay->addWidget(m_password);

    m_infoLabel = new QLabel(this);
    m_infoLabel->setObjectName(QStringLiteral("recoveryInfo"));
    m_infoLabel->setProperty("mwRole", "success");
    m_infoLabel->setWordWrap(true);
    m_infoLabel->setTextFormat(Qt::PlainText);
    lay->addWidget(m_infoLabel);
    m_errorLabel = new QLabel(this);
    m_errorLabel->setObjectName(QStringLiteral("recoveryError"));
    m_errorLabel->setProperty("mwRole", "error");
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setTextFormat(Qt::PlainText);
    lay->addWidget(m_errorLabel);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(metrics::spacingS);
    buttons->addStretch(1);
    m_cancel = new QPushButton(QStringLiteral("Cancelar"), this);
    m_cancel->setObjectName(QStringLiteral("recoveryCancel"));
    m_cancel->setProperty("mwRole", "text");
    m_cancel->setAutoDefault(false);
    buttons->addWidget(m_cancel);
    m_primary = new QPushButton(this);
    m_primary->setObjectName(QStringLiteral("recoveryPrimary"));
    m_primary->setProperty("mwRole", "filled");
    m_primary->setAutoDefault(false);
    m_primary->setMinimumWidth(150);
    m_spinner = new BusySpinner(18, m_primary);
    m_spinner->setColor(p.onPrimary);
    m_spinner->hide();
    auto *spinLay = new QHBoxLayout(m_primary);
    spinLay->setContentsMargins(0, 0, 0, 0);
    spinLay->addWidget(m_spinner, 0, Qt::AlignCenter);
    buttons->addWidget(m_primary);
    lay->addSpacing(metrics::spacingS);
    lay->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, &RecoveryDialog::reject);
    connect(m_primary, &QPushButton::clicked, this, &RecoveryDialog::primary);
    connect(m_email->edit(), &QLineEdit::returnPressed, this, &RecoveryDialog::primary);
    connect(m_code->edit(), &QLineEdit::returnPressed, this, [this] { m_password->edit()->setFocus(); });
    connect(m_password->edit(), &QLineEdit::returnPressed, this, &RecoveryDialog::primary);
    // The fields (and the typed password) go shortly after the dialog closes.
    connect(this, &QDialog::finished, this,
            [this] { QTimer::singleShot(kReleaseDelayMs, this, &QObject::deleteLater); });

    applyState();
    m_email->edit()->setFocus();
}

void RecoveryDialog::applyState()
{
    const bool first = m_step == 1;
    m_intro->setVisible(first);
    m_email->setVisible(first);
    m_code->setVisible(!first);
    m_password->setVisible(!first);
    m_infoLabel->setText(m_info);
    m_infoLabel->setVisible(!m_info.isEmpty());
    m_errorLabel->setText(m_error);
    m_errorLabel->setVisible(!m_error.isEmpty());
    for (EntryField *f : {m_email, m_code, m_password})
        f->edit()->setEnabled(!m_busy);
    m_cancel->setEnabled(!m_busy);
    m_primary->setEnabled(!m_busy);
    m_primary->setProperty("mwBusy", m_busy);
    m_primary->style()->unpolish(m_primary);
    m_primary->style()->polish(m_primary);
    m_primary->setText(m_busy  ? QString()
                       : first ? QString::fromUtf8("Enviar código")
                               : QStringLiteral("Redefinir senha"));
    m_spinner->setVisible(m_busy);
    adjustSize();
}

void RecoveryDialog::primary()
{
    // Holds for direct calls of this public slot too, so a second request can't start while one is
    // running.
    if (m_busy)
        return;
    // The returned tasks are dropped on purpose: a QCoro task starts at once and runs on without
    // its handle.
    if (m_step == 1)
        sendTask();
    else
        confirmTask();
}

void RecoveryDialog::reject()
{
    // While a request runs the buttons are off; Escape and the window's close follow suit.
    if (m_busy)
        return;
    QDialog::reject();
}

// Runs synchronously up to the co_await. An address that fails the local check never reaches the
// backend and leaves the step at 1.
QCoro::Task<> RecoveryDialog::sendTask()
{
    const QString email = m_email->edit()->text().trimmed();
    const QString invalid = recoveryEmailError(email);
    if (!invalid.isEmpty()) {
        m_error = invalid;
        applyState();
        co_return;
    }
    m_busy = true;
    m_error.clear();
    applyState();
    // The dialog can be destroyed during the wait. After the co_await, on success and on failure
    // alike, no member may be touched until this pointer has been checked.
    QPointer<RecoveryDialog> self(this);
    try {
        co_await Backend::sendRecoveryCode(email);
        if (!self)
            co_return;
        m_step = 2;
        m_info = QString::fromUtf8("Se existir uma conta com esse e-mail, enviamos um código para ele.");
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        m_error = Backend::friendlyError(e);
    }
    m_busy = false;
    applyState();
    // Comes after applyState(), because a disabled field can't take the focus. After a failure the
    // step is still 1 and the error shows beside the address.
    if (m_step == 2)
        m_code->edit()->setFocus();
}

QCoro::Task<> RecoveryDialog::confirmTask()
{
    const QString code = m_code->edit()->text();
    const QString password = m_password->edit()->text();
    const QString invalid = recoveryConfirmError(code, password);
    if (!invalid.isEmpty()) {
        m_error = invalid;
        applyState();
        co_return;
    }
    m_busy = true;
    m_error.clear();
    applyState();
    QPointer<RecoveryDialog> self(this);
    try {
        // The address field is hidden in step 2 but still holds what the code was sent to. Code
        // and address are trimmed; the password goes out exactly as typed, spaces included.
        co_await Backend::confirmRecovery(code.trimmed(), m_email->edit()->text().trimmed(), password);
        if (!self)
            co_return;
        // Cleared before accept(), so whoever handles the closing signals already sees isBusy() as
        // false.
        m_busy = false;
        accept();
        co_return;
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        m_error = Backend::friendlyError(e);
    }
    // After a failure the dialog stays on step 2 with both fields filled, ready for another try.
    m_busy = false;
    applyState();
}

} // namespace mw
