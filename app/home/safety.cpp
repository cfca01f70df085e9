// Blocking and reporting: the block question and its effects on the lists, the
// report dialog with its reasons and the optional block after it, and the
// dialog of blocked people.

#include "home/avatar.h"
#include "home/choice_dialog.h"
#include "home/home.h"
#include "home/home_state.h"
#include "home/contacts_page.h"

#include "backend/backend.h"
#include "ui/avatar_paint.h"
#include "ui/theme.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

namespace mw {

namespace {

struct Reason {
    const char *value;
    const char *title;
    const char *line;
};

// The dialog lists the reasons in this order. The code "menores" is also compared in ReportDialog
// to show the emergency note, so renaming it here means renaming it there.
const Reason kReasons[] = {
    {"spam", "Spam", "Mensagens em massa, propaganda ou links indesejados"},
    {"assedio", "Assédio ou ameaça", "Perseguição, intimidação ou xingamentos"},
    {"golpe", "Golpe ou fraude", "Tentativa de enganar ou de roubar dinheiro ou dados"},
    {"conteudo_sexual", "Conteúdo sexual indesejado", "Nudez ou conteúdo sexual enviado sem consentimento"},
    {"menores", "Risco para crianças ou adolescentes", "Conteúdo sexual envolvendo menores ou menor em perigo"},
    {"identidade_falsa", "Falsa identidade", "Finge ser outra pessoa ou empresa"},
    {"violencia", "Violência ou ódio", "Incitação à violência, ódio ou discriminação"},
    {"outro", "Outro motivo", "Explique no campo abaixo"},
};

// Counted in UTF-16 code units, as QString::size() does, so an emoji outside the basic plane takes
// two.
constexpr int kDetailsMax = 500;

// Closed only by its buttons.
class ReportDialog : public QDialog {
public:
    ReportDialog(QWidget *parent, QString name, std::optional<Message> msg, QString userId, std::optional<QString> conv)
        : QDialog(parent), m_userId(std::move(userId)), m_conv(std::move(conv))
    {
        setObjectName(QStringLiteral("reportDialog"));
        setModal(true);
        if (msg)
            m_messageId = msg->id;
        const QString title = msg ? QStringLiteral("Denunciar mensagem") : QStringLiteral("Denunciar ") + name;
        setWindowTitle(title);
        auto *outer = new QVBoxLayout(this);
        outer->setContentsMargins(24, 20, 24, 18);
        auto *t = new QLabel(title, this);
        t->setObjectName(QStringLiteral("reportTitle"));
        t->setProperty("mwRole", "subtitle");
        outer->addWidget(t);
        auto *scroll = new QScrollArea(this);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setFixedWidth(470);
        auto *content = new QWidget;
        auto *col = new QVBoxLayout(content);
        col->setContentsMargins(0, 0, 8, 0);
        if (msg) {
            const QString text = msg->text.size() > 160 ? msg->text.left(160) + QStringLiteral("...") : msg->text;
            auto *quote = new QLabel(text, content);
            quote->setObjectName(QStringLiteral("reportQuote"));
            quote->setWordWrap(true);
            QFont f = quote->font();
            f.setItalic(true);
            quote->setFont(f);
            Theme::setRole(quote, "card");
            quote->setMargin(8);
            col->addWidget(quote);
        }
        col->addWidget(new QLabel(QStringLiteral("Por que você está denunciando?"), content));
        m_group = new QButtonGroup(this);
        for (const Reason &r : kReasons) {
            auto *option = new QRadioButton(QString::fromUtf8(r.title), content);
            option->setObjectName(QStringLiteral("reason_") + QLatin1String(r.value));
            option->setProperty("reason", QLatin1String(r.value));
            m_group->addButton(option);
            col->addWidget(option);
            auto *line = new QLabel(QString::fromUtf8(r.line), content);
            line->setProperty("mwRole", "muted");
            line->setContentsMargins(24, 0, 0, 4);
            col->addWidget(line);
            m_options << option;
        }
        m_emergency =
            new QLabel(QStringLiteral("Se alguém corre perigo imediato, ligue 190. Você também pode denunciar "
                                      "abuso infantil ao Disque 100."),
                       content);
        m_emergency->setObjectName(QStringLiteral("reportEmergency"));
        m_emergency->setWordWrap(true);
        m_emergency->setMargin(8);
        m_emergency->setStyleSheet(
            QStringLiteral("background: rgba(229, 57, 53, 40); color: #C62828; border-radius: 8px;"));
        m_emergency->hide();
        col->addWidget(m_emergency);
        col->addWidget(new QLabel(QStringLiteral("Detalhes (opcional)"), content));
        m_details = new QPlainTextEdit(content);
        m_details->setObjectName(QStringLiteral("reportDetails"));
        m_details->setFixedHeight(m_details->fontMetrics().lineSpacing() * 3 + 16);
        col->addWidget(m_details);
        m_counter = new QLabel(QStringLiteral("0/%1").arg(kDetailsMax), content);
        m_counter->setObjectName(QStringLiteral("reportCounter"));
        m_counter->setProperty("mwRole", "muted");
        col->addWidget(m_counter, 0, Qt::AlignRight);
        m_block = new QCheckBox(QStringLiteral("Bloquear ") + name + QStringLiteral(" também"), content);
        m_block->setObjectName(QStringLiteral("reportAlsoBlock"));
        col->addWidget(m_block);
        auto *note =
            new QLabel(QStringLiteral("Ao enviar, guardamos uma cópia das últimas mensagens desta conversa para "
                                      "análise, mesmo que sejam apagadas depois. A pessoa denunciada não é avisada."),
                       content);
        note->setWordWrap(true);
        note->setProperty("mwRole", "muted");
        col->addWidget(note);
        m_error = new QLabel(content);
        m_error->setObjectName(QStringLiteral("reportError"));
        m_error->setWordWrap(true);
        m_error->setStyleSheet(QStringLiteral("color: #E53935;"));
        m_error->hide();
        col->addWidget(m_error);
        scroll->setWidget(content);
        scroll->setMinimumHeight(std::min(content->sizeHint().height() + 4, 520));
        outer->addWidget(scroll, 1);
        auto *buttons = new QHBoxLayout;
        buttons->addStretch(1);
        m_cancel = new QPushButton(QStringLiteral("Cancelar"), this);
        m_cancel->setObjectName(QStringLiteral("reportCancel"));
        m_cancel->setProperty("mwRole", "text");
        m_send = new QPushButton(QStringLiteral("Enviar denúncia"), this);
        m_send->setObjectName(QStringLiteral("reportSend"));
        m_send->setProperty("mwRole", "filled");
        buttons->addWidget(m_cancel);
        buttons->addWidget(m_send);
        outer->addLayout(buttons);

        connect(m_group, &QButtonGroup::buttonToggled, this,
                [this] { m_emergency->setVisible(reason() == QLatin1String("menores")); });
        connect(m_details, &QPlainTextEdit::textChanged, this, [this] {
            QString text = m_details->toPlainText();
            if (text.size() > kDetailsMax) {
                text.truncate(kDetailsMax);
                const QSignalBlocker quiet(m_details);
                m_details->setPlainText(text);
                m_details->moveCursor(QTextCursor::End);
            }
            m_counter->setText(QStringLiteral("%1/%2").arg(text.size()).arg(kDetailsMax));
        });
        connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
        connect(m_send, &QPushButton::clicked, this, [this] { submit(); });
    }

    // Set only after the backend took the report, so it stays false when the dialog is cancelled.
    bool sent = false;
    bool alsoBlock() const { return m_block->isChecked(); }

protected:
    // QDialog would turn Escape into reject(). Other keys keep their usual handling.
    void keyPressEvent(QKeyEvent *e) override
    {
        if (e->key() == Qt::Key_Escape)
            return; // only the buttons close it
        QDialog::keyPressEvent(e);
    }

private:
    // The code of the checked reason, or an empty string while none is checked; submit() relies on
    // that to detect a missing choice.
    QString reason() const
    {
        QAbstractButton *b = m_group->checkedButton();
        return b ? b->property("reason").toString() : QString();
    }

    // Locks or unlocks every input together with m_sending. Cancel is locked too, so the button
    // cannot dismiss the dialog while a report is on its way. After a success it is never
    // unlocked, since the dialog closes.
    void setSending(bool on)
    {
        m_sending = on;
        for (QRadioButton *o : m_options)
            o->setEnabled(!on);
        m_details->setEnabled(!on);
        m_block->setEnabled(!on);
        m_cancel->setEnabled(!on);
        m_send->setEnabled(!on);
        m_send->setText(on ? QStringLiteral("…") : QStringLiteral("Enviar denúncia"));
    }

    // Checks the choice, locks the inputs, sends, then either closes the dialog or shows the error
    // and unlocks it for another try. The chosen reason and the details survive a failure.
    QCoro::Task<void> submit()
    {
        // A second call during the request would send the same report twice.
        if (m_sending)
            co_return;
        const QString chosen = reason();
        if (chosen.isEmpty()) {
            m_error->setText(QStringLiteral("Escolha o motivo da denúncia."));
            m_error->show();
            co_return;
        }
        // Clears the message of an earlier attempt before the new one starts.
        m_error->hide();
        setSending(true);
        // The dialog is a child of the screen and may be destroyed during the wait. Members may be
        // touched afterwards only while this pointer is set.
        QPointer<ReportDialog> self(this);
        QStringList ids;
        if (!m_messageId.isEmpty())
            ids << m_messageId;
        try {
            // Details are optional: blank text is trimmed to an empty string and sent like that.
            co_await Backend::reportUser(m_conv, m_details->toPlainText().trimmed(), ids, chosen, m_userId);
            if (!self)
                co_return;
            // Must come before accept(): finishing the dialog wakes reportFlow, which reads this
            // flag.
            sent = true;
            accept();
        } catch (...) {
            // The handler takes any exception type, so the error is passed on as a pointer for
            // friendlyError to word.
            const std::exception_ptr error = std::current_exception();
            if (!self)
                co_return;
            m_error->setText(Backend::friendlyError(error));
            m_error->show();
            setSending(false);
        }
    }

    QString m_userId, m_messageId;
    std::optional<QString> m_conv;
    bool m_sending = false;
    QButtonGroup *m_group = nullptr;
    QList<QRadioButton *> m_options;
    QLabel *m_emergency = nullptr, *m_counter = nullptr, *m_error = nullptr;
    QPlainTextEdit *m_details = nullptr;
    QCheckBox *m_block = nullptr;
    QPushButton *m_cancel = nullptr, *m_send = nullptr;
};

// "Contatos bloqueados": one row per blocked person with "Desbloquear".
class BlockedListDialog : public QDialog {
public:
    BlockedListDialog(QWidget *parent, std::function<void(const QString &)> toast,
                      std::function<void(const QList<BlockedUser> &)> replaced)
        : QDialog(parent), m_toast(std::move(toast)), m_replaced(std::move(replaced))
    {
        setObjectName(QStringLiteral("blockedDialog"));
        setWindowTitle(QStringLiteral("Contatos bloqueados"));
        setModal(true);
        auto *outer = new QVBoxLayout(this);
        outer->setContentsMargins(24, 20, 24, 18);
        auto *t = new QLabel(QStringLiteral("Contatos bloqueados"), this);
        t->setProperty("mwRole", "subtitle");
        outer->addWidget(t);
        auto *scroll = new QScrollArea(this);
        // Its rows' buttons take the focus; the area itself would be an empty tab stop.
        scroll->setFocusPolicy(Qt::NoFocus);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setFixedWidth(460);
        scroll->setMinimumHeight(220);
        m_content = new QWidget;
        m_rows = new QVBoxLayout(m_content);
        m_rows->setContentsMargins(0, 0, 0, 0);
        scroll->setWidget(m_content);
        outer->addWidget(scroll, 1);
        auto *close = new QPushButton(QStringLiteral("Fechar"), this);
        close->setObjectName(QStringLiteral("blockedClose"));
        close->setProperty("mwRole", "text");
        outer->addWidget(close, 0, Qt::AlignRight);
        connect(close, &QPushButton::clicked, this, &QDialog::accept);
    }

    // Rebuilds all rows from the list. It serves both the first display and the refresh after each
    // unblock, so it starts by emptying the layout.
    void fill(const QList<BlockedUser> &list)
    {
        // takeAt() hands the layout item over, so it is deleted here, while its widget still
        // belongs to m_content and needs its own deletion. The stretch at the end is an item
        // without a widget, hence the test.
        while (QLayoutItem *item = m_rows->takeAt(0)) {
            if (QWidget *w = item->widget())
                w->deleteLater();
            delete item;
        }
        if (list.isEmpty()) {
            auto *none = new QLabel(QStringLiteral("Você não bloqueou ninguém."), m_content);
            none->setObjectName(QStringLiteral("blockedNone"));
            none->setProperty("mwRole", "muted");
            m_rows->addWidget(none);
        }
        for (const BlockedUser &b : list) {
            auto *row = new QWidget(m_content);
            row->setObjectName(QStringLiteral("blockedRow"));
            auto *lay = new QHBoxLayout(row);
            lay->setContentsMargins(0, 4, 0, 4);
            lay->addWidget(avatar(initialOf(b.displayName), colorFor(b.userId), Picture::remote(b.avatarUrl), 38, false,
                                  false, QColor(0xFF32C887), row));
            auto *col = new QVBoxLayout;
            col->setSpacing(0);
            auto *name = new QLabel(b.displayName, row);
            name->setObjectName(QStringLiteral("blockedName"));
            name->setFont(Theme::font(metrics::fontBody, QFont::DemiBold));
            // A company account shows a fixed label in place of its user name; anyone else shows
            // it with an @, so "ana" reads "@ana".
            auto *handle = new QLabel(b.verifiedKind && *b.verifiedKind == QLatin1String("company")
                                          ? QStringLiteral("Conta institucional")
                                          : u'@' + b.username,
                                      row);
            handle->setProperty("mwRole", "muted");
            col->addWidget(name);
            col->addWidget(handle);
            lay->addLayout(col, 1);
            auto *unblock = new QPushButton(QStringLiteral("Desbloquear"), row);
            // unblockTask finds the button again by this name, so both must build it the same way.
            unblock->setObjectName(QStringLiteral("unblock_") + b.userId);
            lay->addWidget(unblock);
            // The click comes long after `list` and `b` are gone, so the handler keeps its own
            // copy.
            const BlockedUser who = b;
            connect(unblock, &QPushButton::clicked, this, [this, who] { unblockTask(who); });
            m_rows->addWidget(row);
        }
        // Takes up the spare height so that a few rows stay at the top.
        m_rows->addStretch(1);
    }

private:
    QCoro::Task<void> unblockTask(BlockedUser who)
    {
        QPointer<BlockedListDialog> self(this);
        QPointer<QPushButton> button = findChild<QPushButton *>(QStringLiteral("unblock_") + who.userId);
        if (button)
            button->setEnabled(false);
        try {
            co_await Backend::unblockUser(who.userId);
            const QList<BlockedUser> list = co_await Backend::myBlocks();
            if (!self)
                co_return;
            fill(list);
            m_replaced(list);
            m_toast(who.displayName
                    + QStringLiteral(" foi desbloqueado(a). Para voltar a conversar, envie um novo convite."));
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            if (self)
                m_toast(Backend::friendlyError(error));
        }
        if (button)
            button->setEnabled(true);
    }

    std::function<void(const QString &)> m_toast;
    std::function<void(const QList<BlockedUser> &)> m_replaced;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_rows = nullptr;
};

} // namespace

// Loads the list before creating the dialog, so a failure shows only a toast and no empty dialog.
QCoro::Task<> HomeState::blockedListFlow()
{
    QPointer<HomeState> self(this);
    QList<BlockedUser> list;
    try {
        list = co_await Backend::myBlocks();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (self && shown())
            toast(Backend::friendlyError(error));
        co_return;
    }
    if (!self || !shown())
        co_return;
    // Both callbacks check a weak pointer and shown(), because the dialog calls them after its own
    // waits, when the main screen may have gone.
    auto *dialog = new BlockedListDialog(
        screen(),
        [self](const QString &text) {
            if (self && self->shown())
                self->toast(text);
        },
        [self](const QList<BlockedUser> &now) {
            if (!self || !self->shown())
                return;
            // The new list replaces the known ids as a whole, so an unblocked person drops out;
            // rebuild() then redraws with the new set.
            self->blockedIds.clear();
            for (const BlockedUser &b : now)
                self->blockedIds.insert(b.userId);
            self->rebuild();
        });
    // open() returns at once and this coroutine ends while the dialog is still on screen, so the
    // dialog has to delete itself when closed.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->fill(list);
    dialog->open();
}

// Starts the flow for the chosen menu value and does not wait for it. An unknown value, or "info"
// on a group, does nothing.
void HomeState::chatMenuChoice(const ChatTarget &entry, const QString &value)
{
    if (value == QLatin1String("block"))
        blockFlow(entry, true);
    else if (value == QLatin1String("report"))
        reportFlow(entry, std::nullopt);
    else if (value == QLatin1String("info") && !entry.isGroup)
        profileDetails(QPointer<HomeState>(this), entryByKey(entry.key));
}

void HomeState::reportMessage(const ChatTarget &entry, const Message &message) { reportFlow(entry, message); }

QCoro::Task<> HomeState::blockFlow(ChatTarget entry, bool askFirst)
{
    QPointer<HomeState> self(this);
    if (entry.userId.isEmpty())
        co_return;
    const QString name = entry.name;
    if (askFirst) {
        QList<Choice> buttons;
        buttons << Choice{QStringLiteral("cancel"), QStringLiteral("Cancelar")}
                << Choice{QStringLiteral("block"), QStringLiteral("Bloquear"), Choice::danger};
        const QString choice = co_await askChoice(
            screen(), QStringLiteral("Bloquear ") + name + u'?',
            QStringLiteral("Vocês não poderão trocar mensagens nem chamadas, e ") + name
                + QStringLiteral(
                    " sai da sua lista de contatos. A pessoa não é avisada de que foi bloqueada. Para voltar "
                    "a conversar, você precisa desbloquear em Configurações > Privacidade e segurança e "
                    "enviar um novo convite."),
            buttons);
        if (!self || !shown() || choice != QLatin1String("block"))
            co_return;
    }
    try {
        co_await Backend::blockUser(entry.userId);
        if (!self || !shown())
            co_return;
        loadBlocks();
        chat->dropConversation(entry.key);
        co_await reloadContacts();
        if (!self || !shown())
            co_return;
        toast(name + QStringLiteral(" foi bloqueado(a)."));
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (self && shown())
            toast(Backend::friendlyError(error));
    }
}

// Works out whom to report, runs the dialog to its end, and then blocks the person if that was
// ticked.
QCoro::Task<> HomeState::reportFlow(ChatTarget entry, std::optional<Message> msg)
{
    QPointer<HomeState> self(this);
    QString userId, name;
    // In a direct chat the person is the contact, with the entry's key standing in for a missing
    // user id. In a group it is the sender of the message, named through memberName.
    if (!entry.isGroup) {
        userId = entry.userId.isEmpty() ? entry.key : entry.userId;
        name = entry.name;
    } else if (msg && msg->senderId && !msg->senderId->isEmpty()) {
        userId = *msg->senderId;
        name = memberName(userId);
    }
    // A group without a message, or a message without a sender, names nobody, so no dialog opens.
    if (userId.isEmpty())
        co_return;
    // Left unset when the entry has no conversation yet, rather than passing an empty id.
    std::optional<QString> conv;
    if (!entry.conversationId.isEmpty())
        conv = entry.conversationId;
    QPointer<ReportDialog> dialog = new ReportDialog(screen(), name, msg, userId, conv);
    dialog->open();
    // finished comes for both accept() and reject(), so sending and cancelling continue at the
    // same place.
    co_await qCoro(dialog.data(), &QDialog::finished);
    // Both answers are copied out before the dialog is scheduled for deletion. If it was destroyed
    // in the meantime the pointer is null and both are false.
    const bool sent = dialog && dialog->sent;
    const bool block = dialog && dialog->alsoBlock();
    if (dialog)
        QTimer::singleShot(400, dialog.data(), &QObject::deleteLater);
    if (!self || !shown())
        co_return;
    if (sent)
        toast(QStringLiteral("Denúncia enviada. Obrigado por ajudar a manter o Murmelwick seguro."));
    // The block needs a sent report: ticking the box and then cancelling blocks nobody.
    if (!sent || !block)
        co_return;
    // In a direct chat the ordinary block flow does the rest, without asking again.
    if (!entry.isGroup) {
        co_await blockFlow(entry, false);
        co_return;
    }
    // blockFlow works on the entry, which here is the group, so the sender is blocked directly by
    // id. The group's conversation is not dropped, and the block list is awaited before the
    // contacts are reloaded.
    try {
        co_await Backend::blockUser(userId);
        if (!self || !shown())
            co_return;
        co_await loadBlocks();
        if (!self || !shown())
            co_return;
        co_await reloadContacts();
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (self && shown())
            toast(Backend::friendlyError(error));
    }
}

} // namespace mw
