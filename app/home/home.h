#pragma once

// The main screen for one signed-in user. For now it shows the program's frame
// with the account and a way to sign out.

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

class QLabel;
class QPushButton;

namespace mw {

class Home : public QWidget {
    Q_OBJECT
public:
    Home(const QString &userId, bool dark, std::function<void(bool)> onDarkChanged,
         QWidget *parent = nullptr);
    ~Home() override;

    const QString &userId() const { return m_userId; }
    bool dark() const { return m_dark; }

public slots:
    void setDark(bool dark);
    void signOut();

private:
    QCoro::Task<> signOutTask();
    QCoro::Task<> toggleDarkTask();

    QString m_userId;
    bool m_dark;
    std::function<void(bool)> m_onDarkChanged;
    bool m_signingOut = false;
    QLabel *m_error = nullptr;
    QPushButton *m_signOut = nullptr;
    QPushButton *m_theme = nullptr;
};

} // namespace mw
