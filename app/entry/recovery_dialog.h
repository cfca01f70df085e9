#pragma once

// "Recuperar senha": asks the service for a one-time code, then sets a new
// password with it. A passed recovery signs the user in, so the gate leaves the
// sign-in page by itself. Opened by AuthPage; modal, not closed by a click outside.

#include <QDialog>

#include <qcoro/qcorotask.h>

class QLabel;
class QLineEdit;
class QPushButton;

namespace mw {

class BusySpinner;
class EntryField;

class RecoveryDialog : public QDialog {
    Q_OBJECT
public:
    explicit RecoveryDialog(const QString &email, QWidget *parent = nullptr);

    int step() const { return m_step; } // 1: ask for the code, 2: set the password
    bool isBusy() const { return m_busy; }
    QString infoText() const { return m_info; }
    QString errorText() const { return m_error; }

public slots:
    void primary(); // "Enviar código" or "Redefinir senha"
    void reject() override;

private:
    void applyState();
    QCoro::Task<> sendTask();
    QCoro::Task<> confirmTask();

    int m_step = 1;
    bool m_busy = false;
    QString m_info;
    QString m_error;

    QLabel *m_intro = nullptr;
    EntryField *m_email = nullptr;
    EntryField *m_code = nullptr;
    EntryField *m_password = nullptr;
    QLabel *m_infoLabel = nullptr;
    QLabel *m_errorLabel = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_primary = nullptr;
    BusySpinner *m_spinner = nullptr;
};

} // namespace mw
