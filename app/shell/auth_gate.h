#pragma once

// Chooses what the window shows from the backend session: a spinner until the
// first evaluation, the sign-in page, the two-step challenge, the suspension
// page, or the main screen. It evaluates again on every authentication change
// and replaces the page only when the outcome changed.

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class QVBoxLayout;

namespace mw {

// The three answers the gate needs, and the change signal. The real one asks
// Backend; unit tests give a fake.
class AuthSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual std::optional<QString> userId() = 0;
    virtual QCoro::Task<bool> mfaNeeded() = 0; // never fails
    virtual QCoro::Task<std::optional<QString>> suspensionReason() = 0; // never fails
signals:
    void changed();
};

// AuthSource over the default backend client.
AuthSource *backendAuthSource(QObject *parent);

class AuthGate;

// Makes the pages the gate shows; gate_pages.cpp holds the real ones.
struct GatePages {
    std::function<QWidget *()> loading;
    std::function<QWidget *()> signIn;
    std::function<QWidget *(AuthGate *gate)> mfa;
    std::function<QWidget *(const QString &reason)> suspended;
    // Called when a user without a two-step code owed is about to be checked for suspension
    // and the main screen is not shown for them yet: the main screen's first loads can start.
    std::function<void(const QString &userId)> homeAhead;
    // Pages other than the main screen go inside the program's frame.
    bool framed = true;
    static GatePages standard();
};

using HomeBuilder = std::function<QWidget *(const QString &userId)>;

class AuthGate : public QWidget {
    Q_OBJECT
public:
    enum class Screen { loading, signIn, mfa, suspended, home };
    Q_ENUM(Screen)

    AuthGate(AuthSource *source, HomeBuilder home, GatePages pages, QWidget *parent = nullptr);
    ~AuthGate() override;

    // One evaluation; awaitable (the challenge page awaits it after a passed code).
    QCoro::Task<> refresh();

    bool loaded() const { return m_loaded; }
    const std::optional<QString> &userId() const { return m_userId; }
    bool mfaOwed() const { return m_mfaOwed; }
    const std::optional<QString> &suspension() const { return m_suspension; }
    Screen screen() const { return m_screen; }
    // The page on screen (inside the frame when framed).
    QWidget *page() const { return m_page; }
    int rebuildCount() const { return m_rebuilds; }

signals:
    void rebuilt(mw::AuthGate::Screen screen);

private:
    void rebuild();

    QPointer<AuthSource> m_source;
    HomeBuilder m_home;
    GatePages m_pages;
    QVBoxLayout *m_layout;
    QPointer<QWidget> m_page; // what the layout holds (frame or main screen)

    bool m_loaded = false;
    std::optional<QString> m_userId;
    bool m_mfaOwed = false;
    std::optional<QString> m_suspension;
    Screen m_screen = Screen::loading;
    int m_rebuilds = 0;
    quint64 m_started = 0; // evaluations begun
    quint64 m_applied = 0; // newest evaluation whose result was taken
};

} // namespace mw
