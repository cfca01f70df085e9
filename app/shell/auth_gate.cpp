#include "shell/auth_gate.h"

#include "shell/desktop_window_frame.h"

#include <QVBoxLayout>

namespace mw {

AuthGate::AuthGate(AuthSource *source, HomeBuilder home, GatePages pages, QWidget *parent)
    : QWidget(parent), m_source(source), m_home(std::move(home)), m_pages(std::move(pages)),
      m_layout(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("authGate"));
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    if (m_source)
        connect(m_source, &AuthSource::changed, this, [this] { refresh(); });
    // The questions go out first: their answers travel while the spinner is drawn.
    refresh();
    if (!m_loaded)
        rebuild(); // the spinner, until the first evaluation completes
}

AuthGate::~AuthGate() = default;

QCoro::Task<> AuthGate::refresh()
{
    QPointer<AuthGate> self(this);
    QPointer<AuthSource> source = m_source;
    if (!source)
        co_return;
    const quint64 ticket = ++m_started;
    const std::optional<QString> user = source->userId();
    bool mfa = false;
    std::optional<QString> reason;
    if (user) {
        mfa = co_await source->mfaNeeded();
        if (self && source && !mfa) {
            if (m_pages.homeAhead && (m_screen != Screen::home || user != m_userId))
                m_pages.homeAhead(*user);
            reason = co_await source->suspensionReason();
        }
    }
    if (!self)
        co_return;
    // An evaluation that began before one already taken carries older news.
    if (ticket < m_applied)
        co_return;
    m_applied = ticket;
    if (m_loaded && user == m_userId && mfa == m_mfaOwed && reason == m_suspension)
        co_return;
    m_userId = user;
    m_mfaOwed = mfa;
    m_suspension = reason;
    m_loaded = true;
    rebuild();
}

void AuthGate::rebuild()
{
    Screen next;
    if (!m_loaded)
        next = Screen::loading;
    else if (!m_userId)
        next = Screen::signIn;
    else if (m_mfaOwed)
        next = Screen::mfa;
    else if (m_suspension)
        next = Screen::suspended;
    else
        next = Screen::home;

    QWidget *inner = nullptr;
    switch (next) {
    case Screen::loading: inner = m_pages.loading ? m_pages.loading() : nullptr; break;
    case Screen::signIn: inner = m_pages.signIn ? m_pages.signIn() : nullptr; break;
    case Screen::mfa: inner = m_pages.mfa ? m_pages.mfa(this) : nullptr; break;
    case Screen::suspended: inner = m_pages.suspended ? m_pages.suspended(*m_suspension) : nullptr; break;
    case Screen::home: inner = m_home ? m_home(*m_userId) : nullptr; break;
    }
    if (!inner)
        inner = new QWidget;
    QWidget *shown = inner;
    if (next != Screen::home && m_pages.framed)
        shown = new DesktopWindowFrame(inner);

    if (m_page) {
        m_layout->removeWidget(m_page);
        m_page->hide();
        // Deleted later, not at once: the challenge page can be awaiting the very refresh() that
        // replaces it, with its code still to resume.
        m_page->deleteLater();
    }
    m_page = shown;
    m_layout->addWidget(shown);
    shown->show();
    m_screen = next;
    ++m_rebuilds;
    emit rebuilt(next);
}

} // namespace mw
