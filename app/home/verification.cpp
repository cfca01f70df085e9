#include "home/verification.h"
#include "home/dialog_widgets.h"

#include "backend/backend.h"
#include "home/contacts_page.h"
#include "home/home.h"
#include "home/home_state.h"
#include "shell/app_prefs.h"
#include "shell/console_log.h"
#include "ui/theme.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

namespace mw {

namespace {

using dialog::button;
using dialog::fitHeight;
using dialog::label;

constexpr char16_t kHourglass = 0xE88B; // hourglass_empty
constexpr char16_t kVerified = 0xEF76; // verified
const QColor kNotice = QColor::fromRgba(0xFF1E88F0);

QString fmt(const QDateTime &t) { return t.toLocalTime().toString(QStringLiteral("dd/MM/yyyy")); }

QLabel *wrapped(const QString &text, const char *name, QWidget *parent, const char *role = nullptr)
{
    auto *l = label(text, name, parent);
    l->setWordWrap(true);
    if (role)
        l->setProperty("mwRole", role);
    return l;
}

struct CardLook {
    char16_t icon;
    QColor color;
    QString label;
    QString text;
};

std::optional<CardLook> cardFor(const VerificationInfo &v)
{
    if (!v.status)
        return std::nullopt;
    const QString note = v.decisionNote.value_or(QString()).trimmed();
    const QString retry = v.retryAfter ? QStringLiteral("Você poderá pedir de novo em ") + fmt(*v.retryAfter) + u'.'
                                       : QStringLiteral("Você já pode pedir de novo.");
    const QString &s = *v.status;
    if (s == u"pending")
        return CardLook{kHourglass, QColor::fromRgba(0xFFE9B949), QStringLiteral("Pendente"),
                        QStringLiteral("Recebemos o seu pedido")
                            + (v.requestedAt ? QStringLiteral(" em ") + fmt(*v.requestedAt) : QString())
                            + QStringLiteral(". Ele está em análise e você será avisado(a) quando houver resposta.")};
    if (s == u"approved")
        return CardLook{icons::check, QColor::fromRgba(0xFF1F9D6B), QStringLiteral("Aprovado"),
                        note.isEmpty() ? QStringLiteral("O seu pedido foi aprovado.") : note};
    if (s == u"rejected")
        return CardLook{icons::close, QColor::fromRgba(0xFFE5484D), QStringLiteral("Recusado"),
                        (note.isEmpty() ? QStringLiteral("Não conseguimos confirmar as informações.") : note) + u'\n'
                            + retry};
    if (s == u"revoked")
        return CardLook{icons::remove, QColor::fromRgba(0xFF8A97AB), QStringLiteral("Revogado"),
                        (note.isEmpty() ? QStringLiteral("O selo foi retirado.") : note) + u'\n' + retry};
    return std::nullopt;
}

QString rgba(const QColor &c, double alpha)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

QWidget *statusCard(const CardLook &look, QWidget *parent)
{
    auto *card = new QWidget(parent);
    card->setObjectName(QStringLiteral("verificationCard"));
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(
        QStringLiteral("QWidget#verificationCard { background: %1; border: 1px solid %2; border-radius: 12px; }")
            .arg(rgba(look.color, 0.10), rgba(look.color, 0.45)));
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(14, 12, 14, 12);
    row->addWidget(Theme::iconLabel(look.icon, 22, look.color, card), 0, Qt::AlignTop);
    auto *texts = new QVBoxLayout;
    auto *title = label(look.label, "verificationCardLabel", card);
    title->setFont(Theme::font(14, QFont::Bold));
    title->setStyleSheet(QStringLiteral("color: %1; background: transparent; border: none;").arg(look.color.name()));
    texts->addWidget(title);
    auto *text = wrapped(look.text, "verificationCardText", card);
    text->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    texts->addWidget(text);
    row->addLayout(texts, 1);
    return card;
}

class VerificationDialog : public QDialog {
public:
    VerificationDialog(HomeState *state, QWidget *parent) : QDialog(parent), m_state(state)
    {
        setObjectName(QStringLiteral("verificationDialog"));
        setWindowTitle(QStringLiteral("Verificação"));
        // A fixed width lets the wrapped texts take the height they need.
        setFixedWidth(460);
        auto *col = new QVBoxLayout(this);
        col->setContentsMargins(24, 20, 24, 18);
        col->setSpacing(12);
        auto *t = label(QStringLiteral("Verificação"), "verificationTitle", this);
        t->setProperty("mwRole", "subtitle");
        col->addWidget(t);
        m_col = col;
        m_body = new QWidget(this);
        col->addWidget(m_body);
        auto *row = new QHBoxLayout;
        auto *legend = button(QStringLiteral("O que significam os selos"), "verificationLegend", "text", this);
        legend->setIcon(Theme::icon(icons::help, Theme::palette().primary, 18));
        connect(legend, &QPushButton::clicked, this, [this] {
            if (m_state)
                m_state->badgeLegendDialog();
        });
        row->addWidget(legend);
        row->addStretch(1);
        auto *close = button(QStringLiteral("Fechar"), "verificationClose", "filled", this);
        connect(close, &QPushButton::clicked, this, &QDialog::accept);
        row->addWidget(close);
        col->addLayout(row);
        rebuild();
        close->setFocus();
    }

    void rebuild()
    {
        // A new body replaces the old one whole: shown at once, its texts are measured before the height is set.
        auto *body = new QWidget(this);
        m_bodyLayout = new QVBoxLayout(body);
        m_bodyLayout->setContentsMargins(0, 0, 0, 0);
        m_bodyLayout->setSpacing(12);
        m_col->replaceWidget(m_body, body);
        m_body->hide();
        m_body->deleteLater();
        m_body = body;
        fill();
        m_body->show();
        fitHeight(this);
    }

private:
    void fill()
    {
        if (!m_state)
            return;
        if (!m_state->verification) {
            m_bodyLayout->addWidget(
                wrapped(QStringLiteral("Não consegui carregar a situação da verificação. Confira se o "
                                       "script 13 foi executado no Supabase."),
                        "verificationUnavailable", m_body, "muted"));
            return;
        }
        const VerificationInfo &v = *m_state->verification;
        if (!v.badge) {
            m_bodyLayout->addWidget(
                wrapped(QStringLiteral("A sua conta ainda não é verificada. A verificação é gratuita e "
                                       "voluntária."),
                        "verificationBadgeLine", m_body, "muted"));
        } else {
            auto *line = new QWidget(m_body);
            auto *h = new QHBoxLayout(line);
            h->setContentsMargins(0, 0, 0, 0);
            QWidget *badge = m_state->verifiedBadge(v.badge, 28, false);
            badge->setParent(line);
            h->addWidget(badge);
            auto *text = wrapped(*v.badge == u"company"
                                     ? QStringLiteral("A sua conta tem o selo de conta institucional verificada.")
                                     : QStringLiteral("A sua conta tem o selo de conta verificada."),
                                 "verificationBadgeLine", line);
            text->setFont(Theme::font(14, QFont::Bold));
            h->addWidget(text, 1);
            m_bodyLayout->addWidget(line);
        }
        if (const auto look = cardFor(v))
            m_bodyLayout->addWidget(statusCard(*look, m_body));
        if (v.canRequest) {
            auto *ask = button(QStringLiteral("Solicitar verificação"), "verificationRequest", "filled", m_body);
            ask->setIcon(Theme::icon(kVerified, Theme::palette().onPrimary, 18));
            connect(ask, &QPushButton::clicked, this, [this] { request(); });
            m_bodyLayout->addWidget(ask, 0, Qt::AlignLeft);
        }
        if (v.pending()) {
            auto *cancel = button(QStringLiteral("Cancelar pedido"), "verificationCancel", "outlined", m_body);
            cancel->setIcon(Theme::icon(icons::close, Theme::palette().primary, 18));
            connect(cancel, &QPushButton::clicked, this, [this] { cancelRequest(); });
            m_bodyLayout->addWidget(cancel, 0, Qt::AlignLeft);
        }
        m_bodyLayout->addWidget(wrapped(QStringLiteral("Não pedimos documentos pelo app. Se precisarmos de mais "
                                                       "informações, escrevemos para o e-mail da sua conta."),
                                        "verificationNote", m_body, "muted"));
    }

    QCoro::Task<> request()
    {
        QPointer<VerificationDialog> self(this);
        co_await requestVerificationFlow(m_state);
        if (!self || !m_state)
            co_return;
        co_await m_state->loadVerification(false);
        if (self)
            rebuild();
    }

    QCoro::Task<> cancelRequest()
    {
        QPointer<VerificationDialog> self(this);
        const bool ok = co_await confirmAction(this, QStringLiteral("Cancelar o pedido?"),
                                               QStringLiteral("O pedido em análise será apagado. Você poderá enviar "
                                                              "outro depois."),
                                               QStringLiteral("Cancelar pedido"));
        if (!ok || !self || !m_state)
            co_return;
        try {
            co_await Backend::cancelVerificationRequest();
        } catch (const std::exception &e) {
            if (m_state)
                m_state->toast(Backend::friendlyError(e));
        }
        if (!self || !m_state)
            co_return;
        co_await m_state->loadVerification(false);
        if (self)
            rebuild();
    }

    QPointer<HomeState> m_state;
    QVBoxLayout *m_col;
    QWidget *m_body;
    QVBoxLayout *m_bodyLayout = nullptr;
};

class RequestDialog : public QDialog {
public:
    RequestDialog(HomeState *state, QWidget *parent) : QDialog(parent), m_state(state)
    {
        setObjectName(QStringLiteral("verificationRequestDialog"));
        setWindowTitle(QStringLiteral("Solicitar verificação"));
        setModal(true);
        setFixedWidth(520);
        auto *col = new QVBoxLayout(this);
        col->setContentsMargins(24, 20, 24, 18);
        col->setSpacing(8);
        auto *t = label(QStringLiteral("Solicitar verificação"), "requestTitle", this);
        t->setProperty("mwRole", "subtitle");
        col->addWidget(t);
        auto *question = label(QStringLiteral("Que tipo de selo você quer?"), "requestQuestion", this);
        question->setFont(Theme::font(14, QFont::Bold));
        col->addWidget(question);
        m_kinds = new QButtonGroup(this);
        m_person = kindChoice(col, QStringLiteral("person"), QStringLiteral("Pessoa"),
                              QStringLiteral("Para você, como pessoa real."), "requestPerson");
        m_company = kindChoice(col, QStringLiteral("company"), QStringLiteral("Instituição"),
                               QStringLiteral("Empresa, projeto ou organização (pede o CNPJ)."), "requestCompany");
        m_person->setChecked(true);

        m_nameLabel = label(QString(), "requestNameLabel", this);
        col->addWidget(m_nameLabel);
        m_name = field("requestName", 120);
        col->addWidget(m_name);
        m_cnpjLabel = label(QStringLiteral("CNPJ"), "requestCnpjLabel", this);
        col->addWidget(m_cnpjLabel);
        m_cnpj = field("requestCnpj", 20);
        m_cnpj->setAccessibleName(QStringLiteral("CNPJ"));
        m_cnpj->setPlaceholderText(QStringLiteral("00.000.000/0001-91 ou com letras"));
        col->addWidget(m_cnpj);
        m_descriptionLabel = label(QString(), "requestDescriptionLabel", this);
        col->addWidget(m_descriptionLabel);
        m_description = new QPlainTextEdit(this);
        m_description->setObjectName(QStringLiteral("requestDescription"));
        m_description->setTabChangesFocus(true);
        m_description->setFixedHeight(QFontMetrics(m_description->font()).lineSpacing() * 4 + 20);
        // At most 600 characters, however they arrive (typed or pasted).
        connect(m_description, &QPlainTextEdit::textChanged, this, [this] {
            const QString text = m_description->toPlainText();
            if (text.size() > 600) {
                m_description->setPlainText(text.left(600));
                m_description->moveCursor(QTextCursor::End);
            }
        });
        col->addWidget(m_description);
        col->addWidget(wrapped(QStringLiteral("Links que ajudam a confirmar (opcional, até 3): site oficial, redes "
                                              "sociais, perfil profissional."),
                               "requestLinksNote", this, "muted"));
        for (int i = 1; i <= 3; ++i) {
            QLineEdit *link = field("requestLink", 220);
            link->setObjectName(QStringLiteral("requestLink%1").arg(i));
            link->setPlaceholderText(QStringLiteral("Link %1 (https://...)").arg(i));
            link->setAccessibleName(QStringLiteral("Link %1").arg(i));
            m_links << link;
            col->addWidget(link);
        }
        // The box's own text cannot wrap: the sentence stands beside it and a click on it ticks the box.
        const QString declaration =
            QStringLiteral("Declaro que as informações são verdadeiras e autorizo a análise e o "
                           "contato pelo e-mail da minha conta.");
        auto *declaredRow = new QHBoxLayout;
        m_declared = new QCheckBox(this);
        m_declared->setObjectName(QStringLiteral("requestDeclared"));
        m_declared->setAccessibleName(declaration);
        declaredRow->addWidget(m_declared, 0, Qt::AlignTop);
        m_declaredText = wrapped(declaration, "requestDeclaredText", this);
        m_declaredText->installEventFilter(this);
        declaredRow->addWidget(m_declaredText, 1);
        col->addLayout(declaredRow);
        col->addWidget(wrapped(QStringLiteral("Não envie documentos pelo app. Ativar a verificação em duas etapas (em "
                                              "Configurações) ajuda a proteger uma conta verificada."),
                               "requestNote", this, "muted"));
        m_error = wrapped(QString(), "requestError", this, "error");
        m_error->setStyleSheet(QStringLiteral("color: #E5484D;"));
        m_error->hide();
        col->addWidget(m_error);
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        m_cancel = button(QStringLiteral("Cancelar"), "requestCancel", "text", this);
        m_send = button(QStringLiteral("Enviar pedido"), "requestSend", "filled", this);
        connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
        connect(m_send, &QPushButton::clicked, this, [this] { submit(); });
        row->addWidget(m_cancel);
        row->addWidget(m_send);
        col->addLayout(row);
        connect(m_kinds, &QButtonGroup::idToggled, this, [this](int, bool on) {
            if (on)
                kindChanged();
        });
        kindChanged();
        m_name->setFocus();
    }
    bool sent = false;

protected:
    void reject() override
    {
        if (!m_busy)
            QDialog::reject();
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_declaredText && event->type() == QEvent::MouseButtonRelease && m_declared->isEnabled())
            m_declared->toggle();
        return QDialog::eventFilter(watched, event);
    }

private:
    QRadioButton *kindChoice(QVBoxLayout *col, const QString &value, const QString &text, const QString &subtitle,
                             const char *name)
    {
        auto *line = new QWidget(this);
        auto *h = new QHBoxLayout(line);
        h->setContentsMargins(0, 0, 0, 0);
        auto *radio = new QRadioButton(text, line);
        radio->setObjectName(QString::fromLatin1(name));
        radio->setProperty("kind", value);
        radio->setAccessibleDescription(subtitle);
        h->addWidget(radio);
        QWidget *badge = m_state->verifiedBadge(value, 18, false);
        badge->setParent(line);
        h->addWidget(badge);
        auto *sub = label(subtitle, "requestKindSubtitle", line);
        sub->setProperty("mwRole", "muted");
        h->addWidget(sub, 1);
        m_kinds->addButton(radio);
        col->addWidget(line);
        return radio;
    }

    QLineEdit *field(const char *name, int max)
    {
        auto *f = new QLineEdit(this);
        f->setObjectName(QString::fromLatin1(name));
        f->setMaxLength(max);
        connect(f, &QLineEdit::returnPressed, this, [this] { submit(); });
        return f;
    }

    QString kind() const { return m_company->isChecked() ? QStringLiteral("company") : QStringLiteral("person"); }

    // The company field keeps its text while hidden.
    void kindChanged()
    {
        const bool company = kind() == u"company";
        const QString nameText =
            company ? QStringLiteral("Nome da instituição (nome oficial)") : QStringLiteral("Seu nome completo");
        const QString descriptionText = company ? QStringLiteral("O que é a instituição? Por que precisa do selo?")
                                                : QStringLiteral("Quem é você? Por que pede o selo?");
        m_nameLabel->setText(nameText);
        m_name->setAccessibleName(nameText);
        m_descriptionLabel->setText(descriptionText);
        m_description->setAccessibleName(descriptionText);
        m_cnpjLabel->setVisible(company);
        m_cnpj->setVisible(company);
        fitHeight(this);
    }

    void setBusy(bool busy)
    {
        m_busy = busy;
        for (QWidget *w : findChildren<QWidget *>())
            if (qobject_cast<QLineEdit *>(w) || qobject_cast<QPlainTextEdit *>(w) || qobject_cast<QCheckBox *>(w)
                || qobject_cast<QRadioButton *>(w))
                w->setEnabled(!busy);
        m_cancel->setEnabled(!busy);
        m_send->setEnabled(!busy);
        m_send->setText(busy ? QStringLiteral("Enviando…") : QStringLiteral("Enviar pedido"));
    }

    void showError(const QString &text)
    {
        m_error->setText(text);
        m_error->setVisible(!text.isEmpty());
    }

    QCoro::Task<> submit()
    {
        if (m_busy)
            co_return;
        VerificationForm form;
        form.kind = kind();
        form.name = m_name->text();
        form.companyId = m_cnpj->text();
        form.description = m_description->toPlainText();
        for (QLineEdit *l : m_links)
            form.links << l->text();
        form.declared = m_declared->isChecked();
        if (const auto error = verificationFormError(form)) {
            showError(*error);
            co_return;
        }
        QStringList links;
        for (const QString &l : form.links)
            if (!l.trimmed().isEmpty())
                links << l.trimmed();
        std::optional<QString> companyId;
        if (form.kind == u"company")
            companyId = form.companyId; // exactly as typed
        setBusy(true);
        showError(QString());
        QPointer<RequestDialog> self(this);
        try {
            co_await Backend::requestVerification(companyId, form.description.trimmed(), form.kind, form.name.trimmed(),
                                                  links);
            if (!self)
                co_return;
            sent = true;
            m_busy = false;
            accept();
        } catch (const std::exception &e) {
            if (!self)
                co_return;
            setBusy(false);
            showError(Backend::friendlyError(e));
        }
    }

    QPointer<HomeState> m_state;
    QButtonGroup *m_kinds;
    QRadioButton *m_person, *m_company;
    QLabel *m_nameLabel, *m_cnpjLabel, *m_descriptionLabel, *m_error;
    QLineEdit *m_name, *m_cnpj;
    QPlainTextEdit *m_description;
    QList<QLineEdit *> m_links;
    QCheckBox *m_declared;
    QLabel *m_declaredText;
    QPushButton *m_cancel = nullptr, *m_send = nullptr;
    bool m_busy = false;
};

QString announcement(const QString &status)
{
    if (status == u"approved")
        return QStringLiteral("Seu pedido de verificação foi aprovado!");
    if (status == u"rejected")
        return QStringLiteral("Seu pedido de verificação foi recusado. Toque para ver o motivo.");
    if (status == u"revoked")
        return QStringLiteral("O seu selo foi revogado. Toque para ver o motivo.");
    return QString();
}

} // namespace

bool isValidCnpj(const QString &text)
{
    QString v;
    for (const QChar c : text)
        if (c.unicode() < 128 && c.isLetterOrNumber())
            v += c.toUpper();
    static const QRegularExpression shape(QStringLiteral("^[0-9A-Z]{12}[0-9]{2}$"));
    if (!shape.match(v).hasMatch() || v.count(v.at(0)) == 14)
        return false;
    auto digit = [&v](int count, const int *weights) {
        int sum = 0;
        for (int i = 0; i < count; ++i)
            sum += (v.at(i).unicode() - 48) * weights[i];
        const int r = sum % 11;
        return r < 2 ? 0 : 11 - r;
    };
    static const int first[] = {5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
    static const int second[] = {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
    return digit(12, first) == v.at(12).unicode() - 48 && digit(13, second) == v.at(13).unicode() - 48;
}

std::optional<QString> verificationFormError(const VerificationForm &form)
{
    if (form.name.trimmed().size() < 3)
        return QStringLiteral("Informe o nome (mínimo 3 letras).");
    if (form.kind == u"company" && !isValidCnpj(form.companyId))
        return QStringLiteral("CNPJ inválido. Confira os 14 caracteres.");
    if (form.description.trimmed().size() < 20)
        return QStringLiteral("Conte um pouco mais na descrição (mínimo 20 caracteres).");
    static const QRegularExpression link(QStringLiteral("^https://\\S{4,200}$"),
                                         QRegularExpression::CaseInsensitiveOption);
    for (const QString &l : form.links)
        if (!l.trimmed().isEmpty() && !link.match(l.trimmed()).hasMatch())
            return QStringLiteral("Os links precisam começar com https://");
    if (!form.declared)
        return QStringLiteral("Marque a declaração para continuar.");
    return std::nullopt;
}

QString verificationMarker(const std::optional<QString> &requestId, const std::optional<QString> &status)
{
    if (!requestId)
        return QString();
    return *requestId + u':' + status.value_or(QString());
}

QCoro::Task<> HomeState::loadVerification(bool notify)
{
    QPointer<HomeState> self(this);
    const quint64 number = ++m_verificationStarted;
    VerificationInfo v;
    try {
        v = co_await Backend::myVerification();
    } catch (const std::exception &e) {
        qCWarning(lcHome).noquote() << QStringLiteral("verificação indisponível: ") + QString::fromUtf8(e.what());
        co_return;
    }
    // An older load finishing after a newer one has nothing to say any more.
    if (!self || !shown() || number < m_verificationApplied)
        co_return;
    const QString marker = verificationMarker(v.requestId, v.status);
    const std::optional<QString> seen = AppPrefs::stringOrNull(QStringLiteral("verifSeen"));
    // The marker is in the file before the state shows: a quit right after cannot announce it twice.
    if (seen != marker) {
        PrefEntries entries;
        entries.append(std::make_pair(QStringLiteral("verifSeen"), QVariant(marker)));
        co_await AppPrefs::setMany(entries);
        if (!self || !shown() || number < m_verificationApplied)
            co_return;
    }
    m_verificationApplied = number;
    myBadge = v.badge;
    verification = v;
    rebuild();
    const QString message = announcement(v.status.value_or(QString()));
    if (seen == marker || !seen || !notify || message.isEmpty())
        co_return;
    playSfx(Sfx::notification);
    notifyAnywhere(kNotice, QStringLiteral("M"), message, QStringLiteral("verification"), QStringLiteral("Verificação"),
                   std::nullopt, std::nullopt, [self] {
                       if (self && self->shown())
                           verificationFlow(self);
                   });
}

QCoro::Task<> verificationFlow(QPointer<HomeState> state)
{
    if (!state)
        co_return;
    co_await state->loadVerification(false);
    if (!state || !state->shown())
        co_return;
    QPointer<VerificationDialog> d = new VerificationDialog(state, state->screen());
    d->open();
    co_await qCoro(static_cast<QDialog *>(d.data()), &QDialog::finished);
    if (d)
        d->deleteLater();
}

QCoro::Task<> requestVerificationFlow(QPointer<HomeState> state)
{
    if (!state || !state->shown())
        co_return;
    QPointer<RequestDialog> d = new RequestDialog(state, state->screen());
    d->open();
    co_await qCoro(static_cast<QDialog *>(d.data()), &QDialog::finished);
    const bool sent = d && d->sent;
    if (d)
        QTimer::singleShot(400, d, &QObject::deleteLater);
    if (sent && state && state->shown())
        state->toast(QStringLiteral("Pedido enviado! Você será avisado(a) quando houver resposta."));
}

} // namespace mw
