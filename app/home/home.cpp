#include "home/home.h"

#include "backend/backend.h"
#include "shell/app_prefs.h"
#include "shell/desktop_window_frame.h"
#include "ui/theme.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace mw {

Home::Home(const QString &userId, bool dark, std::function<void(bool)> onDarkChanged, QWidget *parent)
    : QWidget(parent), m_userId(userId), m_dark(dark), m_onDarkChanged(std::move(onDarkChanged))
{
    setObjectName(QStringLiteral("home"));

    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("homePage"));
    Theme::setRole(page, "page");
    auto *col = new QVBoxLayout(page);
    col->setContentsMargins(32, 32, 32, 32);
    col->setSpacing(metrics::spacingM);
    col->addStretch(1);

    auto *card = new QWidget(page);
    card->setObjectName(QStringLiteral("homeCard"));
    Theme::setRole(card, "card");
    card->setFixedWidth(420);
    auto *cardCol = new QVBoxLayout(card);
    cardCol->setContentsMargins(28, 28, 28, 28);
    cardCol->setSpacing(metrics::spacingM);

    auto *title = new QLabel(QStringLiteral("Você entrou no Murmelwick"), card);
    title->setObjectName(QStringLiteral("homeTitle"));
    title->setProperty("mwRole", "subtitle");
    cardCol->addWidget(title);

    const QString who = Backend::initialized() ? Backend::email().value_or(QString()) : QString();
    auto *account = new QLabel(who.isEmpty() ? userId : who, card);
    account->setObjectName(QStringLiteral("homeAccount"));
    account->setProperty("mwRole", "muted");
    account->setTextInteractionFlags(Qt::TextSelectableByMouse);
    cardCol->addWidget(account);

    m_error = new QLabel(card);
    m_error->setObjectName(QStringLiteral("homeError"));
    m_error->setProperty("mwRole", "error");
    m_error->setWordWrap(true);
    m_error->hide();
    cardCol->addWidget(m_error);

    m_theme = new QPushButton(card);
    m_theme->setObjectName(QStringLiteral("themeButton"));
    m_theme->setProperty("mwRole", "outlined");
    m_theme->setCursor(Qt::PointingHandCursor);
    cardCol->addWidget(m_theme);
    connect(m_theme, &QPushButton::clicked, this, [this] { toggleDarkTask(); });

    m_signOut = new QPushButton(QStringLiteral("Sair"), card);
    m_signOut->setObjectName(QStringLiteral("signOutButton"));
    m_signOut->setProperty("mwRole", "filled");
    m_signOut->setCursor(Qt::PointingHandCursor);
    cardCol->addWidget(m_signOut);
    connect(m_signOut, &QPushButton::clicked, this, &Home::signOut);

    col->addWidget(card, 0, Qt::AlignCenter);
    col->addStretch(1);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new DesktopWindowFrame(page, this));
    setDark(dark);
}

Home::~Home() = default;

static PrefEntries darkEntry(bool dark) { return {{QStringLiteral("dark"), dark}}; }
static QString signOutFailed(const std::exception &e)
{
    return QStringLiteral("Não consegui sair: ") + Backend::friendlyError(e);
}

void Home::setDark(bool dark)
{
    m_dark = dark;
    m_theme->setText(dark ? QStringLiteral("Usar tema claro") : QStringLiteral("Usar tema escuro"));
}

QCoro::Task<> Home::toggleDarkTask()
{
    QPointer<Home> self(this);
    const bool next = !m_dark;
    if (m_onDarkChanged)
        m_onDarkChanged(next);
    co_await AppPrefs::setMany(darkEntry(next));
    Q_UNUSED(self);
}

void Home::signOut() { signOutTask(); }

QCoro::Task<> Home::signOutTask()
{
    if (m_signingOut)
        co_return;
    m_signingOut = true;
    m_signOut->setEnabled(false);
    m_error->hide();
    QPointer<Home> self(this);
    try {
        co_await Backend::signOut();
        // The gate hears the change and replaces this screen.
    } catch (const std::exception &e) {
        if (!self)
            co_return;
        m_error->setText(signOutFailed(e));
        m_error->show();
    }
    if (!self)
        co_return;
    m_signingOut = false;
    m_signOut->setEnabled(true);
}

} // namespace mw
