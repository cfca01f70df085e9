/*
 * Builds the root window: the stored preference sets the theme first, then the gate is created
 * with a callback that makes the main screen for a user id. A dark-mode switch made on that screen
 * runs through setDark, which updates the theme and then reports back to the screen by
 * darkChanged.
 */
#include "shell/murmelwick_app.h"

#include "home/home.h"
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
    m_gate = new AuthGate(source ? source : backendAuthSource(this),
                          [this](const QString &userId) { return buildHome(userId); },
                          GatePages::standard(), this);
    col->addWidget(m_gate);
}

MurmelwickApp::~MurmelwickApp() = default;

QWidget *MurmelwickApp::buildHome(const QString &userId)
{
    auto *home = new Home(userId, m_dark, [this](bool dark) { setDark(dark); });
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
