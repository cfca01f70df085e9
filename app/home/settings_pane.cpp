// The "Configurações" pane: the account, the look and signing out.

#include "home/home_state.h"
#include "home/account_security.h"
#include "home/data_rights.h"
#include "home/verification.h"

#include "home/home.h"
#include "ui/theme.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace mw {

namespace {

QCoro::Task<> signOutTask(QPointer<HomeState> self, QPushButton *button, QLabel *error)
{
    QPointer<QPushButton> guard(button);
    button->setEnabled(false);
    error->hide();
    try {
        co_await Backend::signOut();
        // The gate hears the change and replaces this screen.
    } catch (const std::exception &e) {
        if (!self || !guard)
            co_return;
        error->setText(QStringLiteral("Não consegui sair: ") + Backend::friendlyError(e));
        error->show();
    }
    if (guard)
        guard->setEnabled(true);
}

} // namespace

QWidget *HomeState::buildSettingsPane()
{
    auto *pane = new QWidget(view.mainPane);
    pane->setObjectName(QStringLiteral("settingsPage"));
    auto *col = new QVBoxLayout(pane);
    col->setContentsMargins(40, 32, 40, 32);
    col->setSpacing(12);
    auto *title = new QLabel(QStringLiteral("Configurações"), pane);
    title->setObjectName(QStringLiteral("settingsTitle"));
    title->setFont(Theme::font(22, QFont::Bold));
    col->addWidget(title);
    const QString who = Backend::initialized() ? Backend::email().value_or(QString()) : QString();
    auto *account = new QLabel(who.isEmpty() ? m_userId : who, pane);
    account->setObjectName(QStringLiteral("homeAccount"));
    account->setProperty("mwRole", "muted");
    account->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(account);

    auto *theme = new QPushButton(pane);
    theme->setObjectName(QStringLiteral("themeButton"));
    theme->setProperty("mwRole", "outlined");
    theme->setCursor(Qt::PointingHandCursor);
    auto themeText = [this, theme] {
        theme->setText(m_dark ? QStringLiteral("Usar tema claro") : QStringLiteral("Usar tema escuro"));
    };
    themeText();
    connect(this, &HomeState::rebuilt, theme, themeText);
    connect(theme, &QPushButton::clicked, this, [this] {
        if (m_screen)
            m_screen->requestDark(!m_dark);
    });
    col->addWidget(theme, 0, Qt::AlignLeft);

    auto *palette = new QPushButton(QStringLiteral("Paletas de cores"), pane);
    palette->setObjectName(QStringLiteral("paletteButton"));
    palette->setProperty("mwRole", "outlined");
    palette->setCursor(Qt::PointingHandCursor);
    connect(palette, &QPushButton::clicked, this, &HomeState::showPaletteSettings);
    col->addWidget(palette, 0, Qt::AlignLeft);

    auto *password = new QPushButton(QStringLiteral("Alterar senha"), pane);
    password->setObjectName(QStringLiteral("passwordButton"));
    password->setProperty("mwRole", "outlined");
    password->setCursor(Qt::PointingHandCursor);
    connect(password, &QPushButton::clicked, this, [this] { changePasswordFlow(QPointer<HomeState>(this)); });
    col->addWidget(password, 0, Qt::AlignLeft);
    auto *mfa = new QPushButton(pane);
    mfa->setObjectName(QStringLiteral("mfaButton"));
    mfa->setProperty("mwRole", "outlined");
    mfa->setCursor(Qt::PointingHandCursor);
    auto mfaText = [this, mfa] {
        mfa->setText(mfaEnabled ? QStringLiteral("Desativar verificação em duas etapas")
                                : QStringLiteral("Ativar verificação em duas etapas"));
    };
    mfaText();
    connect(this, &HomeState::rebuilt, mfa, mfaText);
    connect(mfa, &QPushButton::clicked, this, [this] { mfaFlow(QPointer<HomeState>(this)); });
    col->addWidget(mfa, 0, Qt::AlignLeft);
    auto *devices = new QPushButton(QStringLiteral("Dispositivos e sessões"), pane);
    devices->setObjectName(QStringLiteral("devicesButton"));
    devices->setProperty("mwRole", "outlined");
    devices->setCursor(Qt::PointingHandCursor);
    connect(devices, &QPushButton::clicked, this, [this] { devicesFlow(QPointer<HomeState>(this)); });
    col->addWidget(devices, 0, Qt::AlignLeft);
    // Data rights and verification (their dialogs live in data_rights.cpp and verification.cpp).
    const std::pair<const char *, QString> rights[] = {
        {"storageButton", QStringLiteral("Espaço de anexos")},
        {"verificationButton", QStringLiteral("Verificação")},
        {"exportButton", QStringLiteral("Baixar meus dados")},
        {"deleteAccountButton", QStringLiteral("Excluir minha conta")}};
    for (const auto &[name, text] : rights) {
        auto *b = new QPushButton(text, pane);
        b->setObjectName(QString::fromLatin1(name));
        b->setProperty("mwRole", qstrcmp(name, "deleteAccountButton") == 0 ? "danger" : "outlined");
        b->setCursor(Qt::PointingHandCursor);
        const QString key = QString::fromLatin1(name);
        connect(b, &QPushButton::clicked, this, [this, key] {
            const QPointer<HomeState> self(this);
            if (key == u"storageButton") storageFlow(self);
            else if (key == u"verificationButton") verificationFlow(self);
            else if (key == u"exportButton") exportDataFlow(self);
            else deleteAccountFlow(self);
        });
        col->addWidget(b, 0, Qt::AlignLeft);
    }

    auto *error = new QLabel(pane);
    error->setObjectName(QStringLiteral("homeError"));
    error->setProperty("mwRole", "error");
    error->setWordWrap(true);
    error->hide();
    col->addWidget(error);
    auto *signOut = new QPushButton(QStringLiteral("Sair"), pane);
    signOut->setObjectName(QStringLiteral("signOutButton"));
    signOut->setProperty("mwRole", "filled");
    signOut->setCursor(Qt::PointingHandCursor);
    connect(signOut, &QPushButton::clicked, this, [this, signOut, error] {
        signOutTask(QPointer<HomeState>(this), signOut, error);
    });
    col->addWidget(signOut, 0, Qt::AlignLeft);
    col->addStretch(1);
    return pane;
}

} // namespace mw
