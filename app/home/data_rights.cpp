#include "home/data_rights.h"
#include "home/dialog_widgets.h"

#include "backend/backend.h"
#include "backend/storage_files.h"
#include "entry/auth_pages.h"
#include "entry/legal_texts.h"
#include "home/choice_dialog.h"
#include "home/home.h"
#include "home/home_state.h"
#include "home/settings_page.h"
#include "platform/file_opener.h"
#include "ui/theme.h"

#include <QDialog>
#include <QCloseEvent>
#include <QDir>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

#include <algorithm>

namespace mw {

namespace {

using dialog::button;
using dialog::fitHeight;
using dialog::label;

constexpr char16_t kDownload = 0xE2C4; // file_download
const QColor kDanger = QColor::fromRgba(0xFFE5484D);

QLabel *wrapped(const QString &text, const char *name, QWidget *parent, const char *role = nullptr)
{
    auto *l = label(text, name, parent);
    l->setWordWrap(true);
    if (role)
        l->setProperty("mwRole", role);
    return l;
}

QLabel *subtitle(const QString &text, const char *name, QWidget *parent)
{
    auto *t = label(text, name, parent);
    t->setProperty("mwRole", "subtitle");
    return t;
}

// Waits for a dialog opened with open() to finish; true when accepted.
QCoro::Task<bool> finished(QDialog *d)
{
    QPointer<QDialog> guard(d);
    const int result = co_await qCoro(d, &QDialog::finished);
    co_return guard &&result == QDialog::Accepted;
}

class StorageDialog : public QDialog {
public:
    StorageDialog(const AttachmentLimits &limits, QWidget *parent) : QDialog(parent)
    {
        setObjectName(QStringLiteral("storageDialog"));
        setWindowTitle(QStringLiteral("Espaço de anexos"));
        setFixedWidth(420);
        auto *col = new QVBoxLayout(this);
        col->setContentsMargins(24, 20, 24, 18);
        col->setSpacing(10);
        col->addWidget(subtitle(QStringLiteral("Espaço de anexos"), "storageTitle", this));
        auto *used = label(Backend::fmtSize(limits.used) + QStringLiteral(" de ") + Backend::fmtSize(limits.quota)
                               + QStringLiteral(" usados"),
                           "storageUsed", this);
        used->setFont(Theme::font(15, QFont::Bold));
        col->addWidget(used);
        // Per mille, so that a small use still moves the bar; an empty quota is an empty bar.
        const double fraction =
            limits.quota > 0 ? std::clamp(double(limits.used) / double(limits.quota), 0.0, 1.0) : 0.0;
        auto *bar = new QProgressBar(this);
        bar->setObjectName(QStringLiteral("storageBar"));
        bar->setAccessibleName(QStringLiteral("Espaço usado"));
        bar->setRange(0, 1000);
        bar->setValue(int(fraction * 1000 + 0.5));
        bar->setTextVisible(false);
        bar->setFixedHeight(12);
        col->addWidget(bar);
        col->addWidget(
            wrapped(QStringLiteral("Cada arquivo pode ter até ") + Backend::fmtSize(limits.maxFile)
                        + QStringLiteral(". Contam só os arquivos que você enviou. Para liberar espaço, apague "
                                         "mensagens com anexo \"para todos\"."),
                    "storageNote", this, "muted"));
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        auto *close = button(QStringLiteral("Fechar"), "storageClose", "filled", this);
        connect(close, &QPushButton::clicked, this, &QDialog::accept);
        row->addWidget(close);
        col->addLayout(row);
        close->setFocus();
        fitHeight(this);
    }
};

class ExportedDialog : public QDialog {
public:
    ExportedDialog(const QString &path, QWidget *parent) : QDialog(parent)
    {
        setObjectName(QStringLiteral("exportedDialog"));
        setWindowTitle(QStringLiteral("Seus dados foram salvos"));
        setFixedWidth(460);
        auto *col = new QVBoxLayout(this);
        col->setContentsMargins(24, 20, 24, 18);
        col->setSpacing(10);
        col->addWidget(subtitle(QStringLiteral("Seus dados foram salvos"), "exportedTitle", this));
        auto *text =
            wrapped(QStringLiteral("Arquivo: ") + QDir::toNativeSeparators(path)
                        + QStringLiteral("\n\nEle traz o seu perfil, contatos, grupos, as mensagens que VOCÊ "
                                         "enviou, as denúncias que você fez, o histórico de chamadas, os "
                                         "dispositivos e os aceites dos termos. Não inclui mensagens que outras "
                                         "pessoas enviaram a você nem denúncias feitas contra você."),
                    "exportedText", this);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        col->addWidget(text);
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        auto *close = button(QStringLiteral("Fechar"), "exportedClose", "text", this);
        auto *show = button(QStringLiteral("Mostrar na pasta"), "exportedShow", "filled", this);
        connect(close, &QPushButton::clicked, this, &QDialog::reject);
        connect(show, &QPushButton::clicked, this, &QDialog::accept);
        row->addWidget(close);
        row->addWidget(show);
        col->addLayout(row);
        show->setFocus();
        fitHeight(this);
    }
};

class DeleteAccountDialog : public QDialog {
public:
    DeleteAccountDialog(HomeState *state, QWidget *parent) : QDialog(parent), m_state(state)
    {
        setObjectName(QStringLiteral("deleteAccountDialog"));
        setWindowTitle(QStringLiteral("Excluir minha conta"));
        setModal(true);
        // A fixed width lets the wrapped texts take the height they need.
        setFixedWidth(480);
        auto *col = new QVBoxLayout(this);
        col->setContentsMargins(24, 20, 24, 18);
        col->setSpacing(10);
        col->addWidget(subtitle(QStringLiteral("Excluir minha conta"), "deleteTitle", this));

        auto *tint = new QWidget(this);
        tint->setObjectName(QStringLiteral("deleteWarningBox"));
        tint->setAttribute(Qt::WA_StyledBackground);
        tint->setStyleSheet(QStringLiteral("QWidget#deleteWarningBox { background: rgba(229, 72, 77, 0.12); "
                                           "border: 1px solid rgba(229, 72, 77, 0.45); border-radius: 10px; }"));
        auto *tintRow = new QHBoxLayout(tint);
        tintRow->setContentsMargins(12, 10, 12, 10);
        tintRow->addWidget(Theme::iconLabel(icons::warning, 20, kDanger, tint));
        auto *permanent =
            wrapped(QStringLiteral("Isto é permanente e não pode ser desfeito."), "deletePermanent", tint);
        permanent->setFont(Theme::font(14, QFont::Bold));
        permanent->setStyleSheet(
            QStringLiteral("color: %1; background: transparent; border: none;").arg(kDanger.name()));
        tintRow->addWidget(permanent, 1);
        col->addWidget(tint);

        auto *now = label(QStringLiteral("Vamos apagar agora:"), "deleteNow", this);
        now->setFont(Theme::font(14, QFont::Bold));
        col->addWidget(now);
        QStringList bullets{QStringLiteral("o seu perfil e a sua foto;"),
                            QStringLiteral("os seus contatos e bloqueios;"),
                            QStringLiteral("as mensagens e os anexos que você enviou, em conversas e em grupos;"),
                            QStringLiteral("o seu histórico de chamadas e a lista de dispositivos;")};
        const qsizetype groups = state->groups.size();
        if (groups > 0)
            bullets << QStringLiteral("você sairá de %1 %2. Se for a única pessoa administradora, outro membro assume.")
                           .arg(groups)
                           .arg(groups == 1 ? QStringLiteral("grupo") : QStringLiteral("grupos"));
        for (const QString &b : bullets)
            col->addWidget(wrapped(QStringLiteral("•  ") + b, "deleteBullet", this));
        col->addWidget(
            wrapped(QStringLiteral("Mantemos apenas o que a lei exige ou o que protege os usuários: registros "
                                   "de acesso por 6 meses, denúncias e as provas delas, e registros de "
                                   "auditoria. As mensagens que outras pessoas enviaram a você continuam com "
                                   "elas."),
                    "deleteKept", this, "muted"));
        auto *download = button(QStringLiteral("Baixar meus dados antes"), "deleteExport", "text", this);
        download->setIcon(Theme::icon(kDownload, Theme::palette().primary, 18));
        connect(download, &QPushButton::clicked, this, [this] { exportDataFlow(m_state); });
        col->addWidget(download, 0, Qt::AlignLeft);

        col->addWidget(label(QStringLiteral("Digite EXCLUIR para confirmar"), "deleteWordLabel", this));
        m_word = new QLineEdit(this);
        m_word->setObjectName(QStringLiteral("deleteWord"));
        m_word->setAccessibleName(QStringLiteral("Digite EXCLUIR para confirmar"));
        m_word->setPlaceholderText(QStringLiteral("EXCLUIR"));
        col->addWidget(m_word);

        auto *row = new QHBoxLayout;
        row->addStretch(1);
        auto *cancel = button(QStringLiteral("Cancelar"), "deleteCancel", "text", this);
        m_confirm = button(QStringLiteral("Excluir para sempre"), "deleteConfirm", "danger", this);
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        connect(m_confirm, &QPushButton::clicked, this, [this] {
            if (confirmsDeletion(m_word->text()))
                accept();
        });
        connect(m_word, &QLineEdit::textChanged, this,
                [this] { m_confirm->setEnabled(confirmsDeletion(m_word->text())); });
        connect(m_word, &QLineEdit::returnPressed, m_confirm, &QPushButton::click);
        m_confirm->setEnabled(false);
        row->addWidget(cancel);
        row->addWidget(m_confirm);
        col->addLayout(row);
        m_word->setFocus();
        fitHeight(this);
    }

private:
    QPointer<HomeState> m_state;
    QLineEdit *m_word;
    QPushButton *m_confirm;
};

// Over everything, until the removal has an answer: no key, button or close request ends it.
class RemovingDialog : public QDialog {
public:
    explicit RemovingDialog(QWidget *parent)
        : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
    {
        setObjectName(QStringLiteral("removingDialog"));
        setWindowTitle(QStringLiteral("Excluindo a sua conta"));
        setWindowModality(Qt::ApplicationModal);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(24, 20, 24, 20);
        auto *spinner = new QProgressBar(this);
        spinner->setObjectName(QStringLiteral("removingSpinner"));
        spinner->setAccessibleName(QStringLiteral("Excluindo"));
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(48, 8);
        row->addWidget(spinner);
        row->addWidget(label(QStringLiteral("Excluindo a sua conta... não feche o aplicativo."), "removingText", this));
    }
    void finish()
    {
        m_done = true;
        accept();
    }

protected:
    void reject() override
    {
        if (m_done)
            QDialog::reject();
    }
    void closeEvent(QCloseEvent *e) override
    {
        if (!m_done)
            e->ignore();
    }

private:
    bool m_done = false;
};

class TermsDialog : public QDialog {
public:
    TermsDialog(HomeState *state, QWidget *parent) : QDialog(parent), m_state(state)
    {
        setObjectName(QStringLiteral("termsDialog"));
        setWindowTitle(QStringLiteral("Termos de Uso e Política de Privacidade"));
        setModal(true);
        setFixedWidth(460);
        auto *col = new QVBoxLayout(this);
        col->setContentsMargins(24, 20, 24, 18);
        col->setSpacing(10);
        col->addWidget(subtitle(QStringLiteral("Termos de Uso e Política de Privacidade"), "termsTitle", this));
        col->addWidget(wrapped(QStringLiteral("Para continuar usando o Murmelwick, leia e aceite os nossos textos. Ao "
                                              "aceitar, você confirma que tem 18 anos ou mais."),
                               "termsText", this));
        auto *links = new QHBoxLayout;
        auto *terms = button(QStringLiteral("Termos de Uso"), "termsOpenTerms", "text", this);
        auto *privacy = button(QStringLiteral("Política de Privacidade"), "termsOpenPrivacy", "text", this);
        connect(terms, &QPushButton::clicked, this, [this] { read(LegalKind::terms); });
        connect(privacy, &QPushButton::clicked, this, [this] { read(LegalKind::privacy); });
        links->addWidget(terms);
        links->addWidget(privacy);
        links->addStretch(1);
        col->addLayout(links);
        auto *row = new QHBoxLayout;
        row->addStretch(1);
        auto *leave = button(QStringLiteral("Sair da conta"), "termsSignOut", "text", this);
        auto *accept = button(QStringLiteral("Li e aceito"), "termsAccept", "filled", this);
        connect(leave, &QPushButton::clicked, this, &QDialog::reject);
        connect(accept, &QPushButton::clicked, this, &QDialog::accept);
        row->addWidget(leave);
        row->addWidget(accept);
        col->addLayout(row);
        accept->setFocus();
        fitHeight(this);
    }

private:
    // The page covers the main screen; the question steps aside while it is read and comes back after.
    void read(LegalKind kind)
    {
        if (!m_state || !m_state->shown())
            return;
        hide();
        openLegal(m_state, kind);
        QPointer<TermsDialog> self(this);
        QWidget *page =
            m_state->screen()->findChild<QWidget *>(QStringLiteral("legalPage"), Qt::FindDirectChildrenOnly);
        if (!page) {
            show();
            return;
        }
        connect(page, &QObject::destroyed, this, [self] {
            if (self)
                self->show();
        });
    }

    QPointer<HomeState> m_state;
};

// The dialog and its text field go a little after it closes, as the other dialogs' fields do.
void releaseLater(QDialog *d)
{
    if (d)
        QTimer::singleShot(400, d, &QObject::deleteLater);
}

QCoro::Task<bool> askReauthenticate(QPointer<HomeState> state)
{
    QList<Choice> choices;
    choices.append(Choice{QStringLiteral("cancel"), QStringLiteral("Cancelar"), Choice::plain});
    choices.append(Choice{QStringLiteral("signout"), QStringLiteral("Sair e entrar de novo"), Choice::filled});
    const QString chosen = co_await askChoice(
        state->screen(), QStringLiteral("Entre de novo para continuar"),
        QStringLiteral("Por segurança, excluir a conta exige um login feito há poucos minutos (com a senha e, se você "
                       "usa, o código do 2FA). Saia da conta, entre de novo e volte aqui em Configurações > Excluir "
                       "minha conta."),
        choices);
    co_return chosen == QLatin1String("signout");
}

} // namespace

QString exportFileName(const QDateTime &localTime)
{
    return QStringLiteral("murmelwick-meus-dados-") + localTime.toString(QStringLiteral("yyyyMMdd-HHmm"))
           + QStringLiteral(".json");
}

bool confirmsDeletion(const QString &typed) { return typed.trimmed() == QLatin1String("EXCLUIR"); }

QCoro::Task<> storageFlow(QPointer<HomeState> state)
{
    if (!state)
        co_return;
    AttachmentLimits limits;
    try {
        limits = co_await Backend::attachmentLimits();
    } catch (const std::exception &e) {
        if (state)
            state->toast(Backend::friendlyError(e));
        co_return;
    }
    if (!state || !state->shown())
        co_return;
    QPointer<StorageDialog> d = new StorageDialog(limits, state->screen());
    d->open();
    co_await finished(d);
    if (d)
        d->deleteLater();
}

QCoro::Task<> exportDataFlow(QPointer<HomeState> state)
{
    if (!state)
        co_return;
    state->toast(QStringLiteral("Preparando os seus dados..."));
    QString path;
    try {
        const QByteArray data = co_await Backend::exportMyData();
        const QString folder = storage::downloadFolder();
        if (!QDir().mkpath(folder))
            throw std::runtime_error("Não consegui criar a pasta " + QDir::toNativeSeparators(folder).toStdString()
                                     + ".");
        path = QDir(folder).filePath(exportFileName(QDateTime::currentDateTime()));
        // Written whole or not at all: a second export in the same minute replaces the first.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
            throw std::runtime_error("Não consegui gravar o arquivo: " + file.errorString().toStdString());
    } catch (const std::exception &e) {
        if (state && state->shown())
            state->toast(QStringLiteral("Não consegui exportar os dados: ") + Backend::friendlyError(e));
        co_return;
    }
    if (!state || !state->shown())
        co_return;
    QPointer<ExportedDialog> d = new ExportedDialog(path, state->screen());
    d->open();
    const bool show = co_await finished(d);
    if (d)
        d->deleteLater();
    if (!show)
        co_return;
    // Not waited for: the file manager goes its own way.
    auto *opener = platform::createFileOpener(state ? static_cast<QObject *>(state.data()) : nullptr);
    if (!opener->revealFile(path) && state && state->shown())
        state->toast(QStringLiteral("Não consegui exportar os dados: não foi possível abrir a pasta."));
    opener->deleteLater();
}

QCoro::Task<> deleteAccountFlow(QPointer<HomeState> state)
{
    if (!state || !state->shown())
        co_return;
    if (state->call || state->incoming || state->groupCall) {
        state->toast(QStringLiteral("Encerre a chamada antes de excluir a conta."));
        co_return;
    }
    const bool recent = co_await Backend::loginIsRecent();
    if (!state || !state->shown())
        co_return;
    if (!recent) {
        const bool signOut = co_await askReauthenticate(state);
        if (signOut) {
            try {
                co_await Backend::signOut();
            } catch (const std::exception &e) {
                if (state && state->shown())
                    state->toast(QStringLiteral("Não consegui sair: ") + Backend::friendlyError(e));
            }
        }
        co_return;
    }
    QPointer<DeleteAccountDialog> confirm = new DeleteAccountDialog(state, state->screen());
    confirm->open();
    const bool confirmed = co_await finished(confirm);
    releaseLater(confirm);
    if (!confirmed || !state || !state->shown())
        co_return;
    // Just before anything is removed: the window may have passed while the dialog was open.
    const bool stillRecent = co_await Backend::loginIsRecent();
    if (!state || !state->shown())
        co_return;
    if (!stillRecent) {
        state->toast(QStringLiteral("O login ficou antigo. Saia e entre de novo para excluir a conta."));
        co_return;
    }
    QPointer<RemovingDialog> progress = new RemovingDialog(state->screen());
    progress->open();
    std::optional<QString> failure;
    try {
        co_await Backend::deleteAllMyFiles();
        co_await Backend::deleteMyAccount();
    } catch (const std::exception &e) {
        failure = Backend::friendlyError(e);
    }
    if (progress) {
        progress->finish();
        progress->deleteLater();
    }
    if (failure) {
        if (state && state->shown())
            state->toast(*failure);
        co_return;
    }
    AuthPage::setPendingNotice(QStringLiteral("Sua conta foi excluída e os seus dados foram apagados."));
    co_await Backend::signOutLocal();
}

QCoro::Task<> checkLegal(QPointer<HomeState> state)
{
    if (!state)
        co_return;
    const bool accepted = co_await Backend::legalAccepted();
    if (accepted || !state || !state->shown())
        co_return;
    QPointer<TermsDialog> d = new TermsDialog(state, state->screen());
    d->open();
    const bool agreed = co_await finished(d);
    if (d)
        d->deleteLater();
    if (!agreed) {
        try {
            co_await Backend::signOut();
        } catch (const std::exception &e) {
            if (state && state->shown())
                state->toast(QStringLiteral("Não consegui sair: ") + Backend::friendlyError(e));
        }
        co_return;
    }
    try {
        co_await Backend::recordLegal();
    } catch (const std::exception &e) {
        // The question comes back at the next start.
        if (state && state->shown())
            state->toast(Backend::friendlyError(e));
    }
}

} // namespace mw
