// The pages the gate shows, in one place.

#include "shell/auth_gate.h"

#include "backend/backend.h"
#include "entry/auth_pages.h"
#include "ui/busy_spinner.h"
#include "ui/theme.h"

#include <QVBoxLayout>

namespace mw {

namespace {

// Passes the gate's questions on to the static Backend calls and re-emits authChanges() as the
// gate's own change signal; `this` as the context ends that connection with the source.
class BackendAuthSource final : public AuthSource {
public:
    explicit BackendAuthSource(QObject *parent) : AuthSource(parent)
    {
        connect(Backend::authChanges(), &AuthChanges::changed, this, [this] { emit changed(); });
    }
    std::optional<QString> userId() override { return Backend::userId(); }
    QCoro::Task<bool> mfaNeeded() override { return Backend::mfaNeeded(); }
    QCoro::Task<std::optional<QString>> suspensionReason() override { return Backend::suspensionReason(); }
};

// A free function taking the pointer by value: the coroutine's frame keeps its own copy, whereas
// the captures of a lambda coroutine would vanish with the lambda. If the gate is already gone,
// there is nothing to refresh.
QCoro::Task<> refreshGate(QPointer<AuthGate> gate)
{
    if (gate)
        co_await gate->refresh();
}

QWidget *loadingPage()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("loadingPage"));
    Theme::setRole(page, "page");
    auto *col = new QVBoxLayout(page);
    auto *spinner = new BusySpinner(36, page);
    spinner->setObjectName(QStringLiteral("loadingSpinner"));
    // Equal stretches above and below centre the spinner vertically.
    col->addStretch(1);
    col->addWidget(spinner, 0, Qt::AlignCenter);
    col->addStretch(1);
    return page;
}

} // namespace

AuthSource *backendAuthSource(QObject *parent) { return new BackendAuthSource(parent); }

// The pages are made without a parent; the gate's layout or the frame adopts them.
GatePages GatePages::standard()
{
    GatePages p;
    p.loading = &loadingPage;
    p.signIn = [] { return new AuthPage; };
    p.mfa = [](AuthGate *gate) {
        auto *page = new MfaChallengePage;
        page->setCompletion([g = QPointer<AuthGate>(gate)] { return refreshGate(g); });
        return page;
    };
    p.suspended = [](const QString &reason) { return new SuspendedPage(reason); };
    return p;
}

} // namespace mw
