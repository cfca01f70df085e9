#include "shell/murmelwick_app.h"

#include "home/home.h"
#include "home/home_ahead.h"
#include "home/home_state.h"
#include "shell/app_prefs.h"
#include "shell/auth_gate.h"
#include "ui/theme.h"

#include <QLocale>
#include <QVBoxLayout>

namespace mw {

MurmelwickApp::MurmelwickApp(QWidget *parent, AuthSource *source) : QWidget(parent)
{
    setObjectName(QStringLiteral("murmelwickApp"));
    setWindowTitle(QStringLiteral("Murmelwick"));
    // The toolkit's own texts (context menus, pickers) in one fixed language.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    m_dark = AppPrefs::boolOr(QStringLiteral("dark"), false);
    Theme::apply(m_dark);

    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    GatePages pages = GatePages::standard();
    // The lists and the profile load while the gate asks whether the account is suspended
    // (from the gateway only: a given source is not the gateway's session).
    if (!source)
        pages.homeAhead = [this](const QString &userId) { m_ahead = HomeAhead::start(userId); };
    m_gate = new AuthGate(
        source ? source : backendAuthSource(this), [this](const QString &userId) { return buildHome(userId); },
        std::move(pages), this);
    col->addWidget(m_gate);
}

MurmelwickApp::~MurmelwickApp() = default;

QWidget *MurmelwickApp::buildHome(const QString &userId)
{
    auto *home = new Home(userId, m_dark, [this](bool dark) { setDark(dark); });
    if (m_ahead && m_ahead->userId == userId)
        home->state()->ahead = std::move(m_ahead);
    m_ahead.reset();
    connect(this, &MurmelwickApp::darkChanged, home, &Home::setDark);
    return home;
}

void MurmelwickApp::setDark(bool dark)
{
    // An equal value ends here with nothing emitted, so a main screen that answers darkChanged
    // with another call cannot start a loop.
    if (dark == m_dark)
        return;
    m_dark = dark;
    Theme::setDark(dark);
    emit darkChanged(dark);
}

} // namespace mw
