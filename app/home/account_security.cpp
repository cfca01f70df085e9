#include "home/account_security.h"

#include "backend/backend.h"
#include "home/home.h"
#include "home/home_state.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

namespace mw {

namespace {

constexpr char16_t kComputer = 0xE30A;
constexpr char16_t kDevices = 0xE1B1;

QLabel *label(const QString &text, const char *name, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

QPushButton *button(const QString &text, const char *name, const char *role, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setProperty("mwRole", role);
    b->setCursor(Qt::PointingHandCursor);
    b->setAutoDefault(false);
    return b;
}

QLineEdit *secret(const QString &placeholder, const char *name, QWidget *parent)
{
    auto *f = new QLineEdit(parent);
    f->setObjectName(QString::fromLatin1(name));
    f->setPlaceholderText(placeholder);
    f->setEchoMode(QLineEdit::Password);
    f->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    return f;
}

class PasswordDialog : public QDialog {
public:
    explicit PasswordDialog(QWidget *parent) : QDialog(parent)
    {
        setObjectName(QStringLiteral("passwordDialog"));
        setWindowTitle(QStringLiteral("Alterar senha"));
        setModal(true);
        setMinimumWidth(400);
        auto *col = new QVBoxLayout(this);
        col->setContentsMargins(24, 20, 24, 18);
        auto *t = label(QStringLiteral("Alterar senha"), "passwordTitle", this);
        t->setProperty("mwRole", "subtitle");
        col->addWidget(t);
        m_current = secret(QStringLiteral("Senha atual"), "currentPassword", this);
        m_current->addAction(Theme::icon(icons::lock, QColor(0x8A94A6), 18), QLineEdit::LeadingPosition);
        m_new = secret(QStringLiteral("Nova senha (mín. 8 caracteres)"), "newPassword", this);
        m_again = secret(QStringLiteral("Repita a nova senha"), "repeatPassword", this);
        connect(m_again, &QLineEdit::returnPressed, this, [this] { save(); });
        col->addWidget(m_current);
        col->addWidget(m_new);
        col->addWidget(m_again);
        m_others = new QCheckBox(QStringLiteral("Sair dos outros dispositivos"), this);
        m_others->setObjectName(QStringLiteral("signOutOthers"));
        m_others->setChecked(true);
        col->addWidget(m_others);
        m_error = label(QString(), "passwordError", this);
        m_error->setWordWrap(true);
        m_error->setStyleSheet(QStringLiteral("color: #E5484D;"));
        m_error->hide();
        col->addWidget(m_error);
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        m_cancel = button(QStringLiteral("Cancelar"), "passwordCancel", "text", this);
        m_save = button(QStringLiteral("Alterar senha"), "passwordSave", "filled", this);
        connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
        connect(m_save, &QPushButton::clicked, this, [this] { save(); });
        row->addWidget(m_cancel);
        row->addWidget(m_save);
        col->addLayout(row);
        m_current->setFocus();
    }
    bool changed = false;

protected:
    void reject() override
    {
        if (!m_busy)
            QDialog::reject();
    }

private:
    void showError(const QString &text)
    {
        m_error->setText(text);
        m_error->setVisible(!text.isEmpty());
    }
    void setBusy(bool busy)
    {
        m_busy = busy;
        for (QWidget *w : {static_cast<QWidget *>(m_current), static_cast<QWidget *>(m_new),
                           static_cast<QWidget *>(m_again), static_cast<QWidget *>(m_others),
                           static_cast<QWidget *>(m_cancel), static_cast<QWidget *>(m_save)})
            w->setEnabled(!busy);
        m_save->setText(busy ? QStringLiteral("…") : QStringLiteral("Alterar senha"));
    }

    QCoro::Task<> save()
    {
        if (m_busy)
            co_return;
        // Passwords are used exactly as typed.
        const QString current = m_current->text();
        const QString next = m_new->text();
        if (current.isEmpty()) {
            showError(QStringLiteral("Digite a sua senha atual."));
            co_return;
        }
        if (next.size() < 8) {
            showError(QStringLiteral("A nova senha precisa ter pelo menos 8 caracteres."));
            co_return;
        }
        if (m_again->text() != next) {
            showError(QStringLiteral("As senhas novas não são iguais."));
            co_return;
        }
        if (next == current) {
            showError(QStringLiteral("A nova senha precisa ser diferente da atual."));
            co_return;
        }
        const bool others = m_others->isChecked();
        setBusy(true);
        showError(QString());
        QPointer<PasswordDialog> self(this);
        try {
            co_await Backend::changePassword(current, next, others);
            if (!self)
                co_return;
            changed = true;
            m_busy = false;
            accept();
        } catch (const std::exception &e) {
            if (!self)
                co_return;
            setBusy(false);
            showError(Backend::friendlyError(e));
        }
    }

    QLineEdit *m_current, *m_new, *m_again;
    QCheckBox *m_others;
    QLabel *m_error;
    QPushButton *m_cancel, *m_save;
    bool m_busy = false;
};

// One card per session, rebuilt when the list changes (a handful of rows).
class DevicesDialog : public QDialog {
public:
    DevicesDialog(HomeState *state, QList<DeviceSession> sessions, QWidget *parent)
        : QDialog(parent), m_state(state), m_sessions(std::move(sessions))
    {
        setObjectName(QStringLiteral("devicesDialog"));
        setWindowTitle(QStringLiteral("Dispositivos e sessões"));
        setMinimumWidth(480);
        auto *col = new QVBoxLayout(this);
        col->setContentsMargins(24, 20, 24, 18);
        auto *t = label(QStringLiteral("Dispositivos e sessões"), "devicesTitle", this);
        t->setProperty("mwRole", "subtitle");
        col->addWidget(t);
        auto *intro = label(QStringLiteral("Estes são os lugares onde a sua conta está conectada. Se algum não for seu, "
                                           "desconecte e troque a sua senha."),
                            "devicesIntro", this);
        intro->setWordWrap(true);
        intro->setProperty("mwRole", "muted");
        col->addWidget(intro);
        m_cards = new QVBoxLayout;
        col->addLayout(m_cards);
        auto *row = new QHBoxLayout;
        m_others = button(QStringLiteral("Sair de todos os outros"), "devicesOthers", "text", this);
        connect(m_others, &QPushButton::clicked, this, [this] { others(); });
        row->addWidget(m_others);
        row->addStretch(1);
        auto *close = button(QStringLiteral("Fechar"), "devicesClose", "filled", this);
        connect(close, &QPushButton::clicked, this, &QDialog::accept);
        row->addWidget(close);
        col->addLayout(row);
        redraw();
    }

private:
    void redraw()
    {
        while (QLayoutItem *item = m_cards->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        bool anyOther = false;
        for (const DeviceSession &d : m_sessions) {
            anyOther = anyOther || !d.isCurrent;
            auto *card = new QWidget(this);
            card->setObjectName(QStringLiteral("deviceCard"));
            Theme::setRole(card, "card");
            if (d.isCurrent)
                card->setStyleSheet(QStringLiteral("QWidget#deviceCard { border: 1px solid %1; border-radius: 12px; }")
                                        .arg(m_state->accent.name()));
            auto *r = new QHBoxLayout(card);
            r->setContentsMargins(14, 10, 14, 10);
            auto *icon = Theme::iconLabel(d.platform.toLower() == QLatin1String("windows") ? kComputer : kDevices, 26,
                                          d.isCurrent ? m_state->accent : m_state->muted(), card);
            r->addWidget(icon);
            auto *texts = new QVBoxLayout;
            auto *name = label(d.deviceName, "deviceName", card);
            name->setFont(Theme::font(14, QFont::Bold));
            texts->addWidget(name);
            QStringList parts;
            if (!d.platform.isEmpty())
                parts << d.platform;
            if (!d.appVersion.isEmpty())
                parts << QStringLiteral("v") + d.appVersion;
            parts << (d.isCurrent ? QStringLiteral("ativo agora") : agoText(d.lastSeen));
            auto *line = label(parts.join(QStringLiteral(" • ")), "deviceLine", card);
            line->setProperty("mwRole", "muted");
            texts->addWidget(line);
            r->addLayout(texts, 1);
            if (d.isCurrent) {
                auto *pill = label(QStringLiteral("Este dispositivo"), "deviceCurrent", card);
                pill->setStyleSheet(QStringLiteral("background: %1; color: white; border-radius: 10px; padding: 3px 10px;")
                                        .arg(m_state->accent.name()));
                r->addWidget(pill);
            } else {
                auto *revokeButton = button(QStringLiteral("Desconectar"), "deviceRevoke", "text", card);
                revokeButton->setEnabled(!m_revoking.contains(d.sessionId));
                const QString id = d.sessionId;
                connect(revokeButton, &QPushButton::clicked, this, [this, id] { revoke(id); });
                r->addWidget(revokeButton);
            }
            m_cards->addWidget(card);
        }
        if (m_sessions.isEmpty())
            m_cards->addWidget(label(QStringLiteral("Nenhum dispositivo encontrado."), "devicesNone", this));
        m_others->setVisible(anyOther);
        m_others->setEnabled(!m_busy);
        adjustSize();
    }

    QCoro::Task<> reload()
    {
        QPointer<DevicesDialog> self(this);
        try {
            QList<DeviceSession> list = co_await Backend::mySessions();
            if (self)
                m_sessions = std::move(list);
        } catch (const std::exception &e) {
            if (self && m_state)
                m_state->toast(Backend::friendlyError(e));
        }
    }

    QCoro::Task<> revoke(QString id)
    {
        QPointer<DevicesDialog> self(this);
        m_revoking.insert(id);
        redraw();
        try {
            co_await Backend::revokeSession(id);
            if (self)
                co_await reload();
        } catch (const std::exception &e) {
            if (self && m_state)
                m_state->toast(Backend::friendlyError(e));
        }
        if (!self)
            co_return;
        m_revoking.remove(id);
        redraw();
    }

    QCoro::Task<> others()
    {
        QPointer<DevicesDialog> self(this);
        m_busy = true;
        redraw();
        try {
            co_await Backend::signOutOthers();
            if (self)
                co_await reload();
            if (self && m_state)
                m_state->toast(QStringLiteral("Os outros dispositivos foram desconectados."));
        } catch (const std::exception &e) {
            if (self && m_state)
                m_state->toast(Backend::friendlyError(e));
        }
        if (!self)
            co_return;
        m_busy = false;
        redraw();
    }

    QPointer<HomeState> m_state;
    QList<DeviceSession> m_sessions;
    QSet<QString> m_revoking;
    bool m_busy = false;
    QVBoxLayout *m_cards;
    QPushButton *m_others;
};

} // namespace

QString agoText(const QDateTime &moment, const QDateTime &now)
{
    const QDateTime t = moment.toLocalTime();
    const qint64 seconds = t.secsTo(now);
    const qint64 minutes = seconds / 60;
    const qint64 hours = minutes / 60;
    const qint64 days = hours / 24;
    if (minutes < 2)
        return QStringLiteral("ativo agora");
    if (minutes < 60)
        return QStringLiteral("há %1 min").arg(minutes);
    if (hours < 24)
        return QStringLiteral("há %1 h").arg(hours);
    if (days > 6)
        return t.date().toString(QStringLiteral("dd/MM/yyyy"));
    return QStringLiteral("há %1 dia%2").arg(days).arg(days == 1 ? QString() : QStringLiteral("s"));
}

QCoro::Task<> changePasswordFlow(QPointer<HomeState> state)
{
    if (!state || !state->shown())
        co_return;
    QPointer<PasswordDialog> d = new PasswordDialog(state->screen());
    d->open();
    co_await qCoro(static_cast<QDialog *>(d.data()), &QDialog::finished);
    if (!d)
        co_return;
    const bool changed = d->changed;
    d->deleteLater();
    if (changed && state && state->shown())
        state->toast(QStringLiteral("Senha alterada com sucesso."));
}

QCoro::Task<> devicesFlow(QPointer<HomeState> state)
{
    if (!state)
        co_return;
    QList<DeviceSession> sessions;
    try {
        sessions = co_await Backend::mySessions();
    } catch (const std::exception &e) {
        if (state)
            state->toast(Backend::friendlyError(e));
        co_return;
    }
    if (!state || !state->shown())
        co_return;
    QPointer<DevicesDialog> d = new DevicesDialog(state, sessions, state->screen());
    d->open();
    co_await qCoro(static_cast<QDialog *>(d.data()), &QDialog::finished);
    if (d)
        d->deleteLater();
}

} // namespace mw
