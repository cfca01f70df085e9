// The composer's methods: sending with the client's id, delivery and retry,
// reply and edit, the message menu, forward, delete, clearing and hiding a
// conversation, typing notices and the emoji panel.

#include "home/chat_pane.h"

#include "backend/backend.h"
#include "home/choice_dialog.h"
#include "home/emoji_panel.h"
#include "ui/badge_paint.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include <qcoro/qcorosignal.h>

namespace mw {

namespace {
// Counted in QString::size() units, so an emoji outside the basic plane takes two.
constexpr int kMaxChars = 4000;
constexpr int kSnippet = 140;
// Both windows are in seconds, 900 and 172800, and a message exactly that old still qualifies.
constexpr qint64 kEditWindowSecs = 15 * 60;
constexpr qint64 kDeleteAllWindowSecs = 48 * 3600;
constexpr qint64 kTypingEverySecs = 3;
constexpr char16_t kReplyIcon = 0xE15E, kEditIcon = 0xE3C9, kKeyboardIcon = 0xE312;

// Throws the stored exception again to sort it by type. A database error keeps its code in front
// of the message; something outside std::exception gives an empty text. deliver searches the
// result for a marker, and the user is shown friendlyError instead.
QString errorText(const std::exception_ptr &e)
{
    try {
        std::rethrow_exception(e);
    } catch (const DatabaseError &d) {
        return d.code() + QLatin1Char(' ') + d.message();
    } catch (const BackendError &b) {
        return b.message();
    } catch (const std::exception &x) {
        return QString::fromUtf8(x.what());
    } catch (...) {
    }
    return {};
}

// Choice lists are built outside the coroutines (braced lists inside them do not compile here).
QList<Choice> deleteChoices(bool forAll)
{
    QList<Choice> choices{{QStringLiteral("cancel"), QStringLiteral("Cancelar")},
                          {QStringLiteral("me"), QStringLiteral("Apagar para mim")}};
    if (forAll)
        choices.append({QStringLiteral("all"), QStringLiteral("Apagar para todos"), Choice::danger});
    return choices;
}

// chatMenuTask handles "clear" and "hide" itself and passes the other values to the host, so a new
// entry needs a handler in one of the two.
QList<Choice> chatMenuChoices()
{
    return {{QStringLiteral("info"), QStringLiteral("Detalhes do contato")},
            {QStringLiteral("clear"), QStringLiteral("Limpar conversa")},
            {QStringLiteral("hide"), QStringLiteral("Apagar conversa"), Choice::danger},
            {QString(), QString(), Choice::divider},
            {QStringLiteral("report"), QStringLiteral("Denunciar"), Choice::warning},
            {QStringLiteral("block"), QStringLiteral("Bloquear"), Choice::danger}};
}

QList<Choice> clearChoices(bool hide)
{
    return {{QStringLiteral("cancel"), QStringLiteral("Cancelar")},
            {QStringLiteral("confirm"), hide ? QStringLiteral("Apagar conversa") : QStringLiteral("Limpar"),
             Choice::danger}};
}
} // namespace

// An edit counts only in the conversation where it was begun. With another one open, the text goes
// out as a new message and the edit stays set.
void ChatPane::send()
{
    const QString text = m_composer->toPlainText().trimmed();
    if (text.isEmpty())
        return;
    if (editing && composeFor == m_person.key)
        submitEdit(text);
    else
        sendDirect(text);
}

// Shows the message before the server knows it: it enters the list and the outbox as pending, the
// composer is emptied, and deliver starts last. deliver reads the text from the list, so the
// append has to come first.
void ChatPane::sendDirect(const QString &text)
{
    if (text.size() > kMaxChars) {
        toast(QStringLiteral("A mensagem pode ter no máximo 4000 caracteres."));
        return;
    }
    if (!m_person.valid())
        return;
    const ChatTarget target = m_person;
    const QDateTime now = QDateTime::currentDateTime();
    Message m(text, fmtClock(now), true, Backend::newId(), now);
    m.pending = true;
    m.senderId = m_me;
    if (replyTo && composeFor == target.key) {
        m.replyToId = replyTo->id;
        m.replySenderId = replyTo->mine ? m_me : replyTo->senderId.value_or(target.key);
        m.replySnippet = cutTo(replyTo->text, kSnippet);
    }
    replyTo.reset();
    messages[target.key].append(m);
    outboxPut(target, m);
    // Marks the change as made by code, not typed; the same pair surrounds the other places here
    // that set or empty the composer.
    m_inserting = true;
    m_composer->clear();
    m_inserting = false;
    rebuild();
    composerBanner();
    if (m_host)
        m_host->entrySent(target, text, now);
    scrollToEnd();
    stopTyping();
    deliver(target, m.id);
}

// Takes one message through conversation, upload, send and settling. After a wait, self is checked
// before the pane is touched and the message is found again by id, since either may be gone.
// Errors end here as a failed mark and a notice, so callers can start it without waiting.
QCoro::Task<void> ChatPane::deliver(ChatTarget entry, QString messageId)
{
    QPointer<ChatPane> self(this);
    try {
        QString conv = conversationOf(entry);
        if (conv.isEmpty()) {
            // A first message to a contact has no conversation yet. The new id goes to
            // m_conversations, to the open target and to the host, so that later sends can use it.
            conv = co_await Backend::openDirect(entry.userId);
            if (!self)
                co_return;
            m_conversations.insert(entry.key, conv);
            if (m_person.key == entry.key)
                m_person.conversationId = conv;
            if (m_host)
                m_host->conversationOpened(entry.key, conv);
        }
        // False means the message was removed during the wait, which is no error, so this ends
        // without a notice. A failed upload throws instead and lands in the outer catch.
        if (!co_await uploadAttachment(entry, conv, messageId) || !self)
            co_return; // removed meanwhile
        const Message *m = find(entry.key, messageId);
        if (!m)
            co_return;
        // Copied out before the send, because m may dangle once the coroutine is suspended, and a
        // second attempt needs the same values.
        const QString body = m->text;
        const bool forwarded = m->forwarded;
        const std::optional<QString> reply = m->replyToId;
        QStringList attachmentIds;
        if (m->attachment && m->attachment->id)
            attachmentIds << *m->attachment->id;
        // A handler cannot contain co_await, so it sets this flag and the second attempt runs
        // after it. If that fails too, the outer catch takes over.
        bool again = false;
        try {
            co_await Backend::sendMessage(attachmentIds, body, conv, forwarded, messageId, reply);
        } catch (const DatabaseError &e) {
            // Two sends of one id at the same moment (a resend from the outbox while the
            // first is still on its way): the loser hits the key the winner just wrote.
            // Once more finds the row and settles as the same message.
            if (e.code() != QLatin1String("23505"))
                throw;
            again = true;
        }
        if (again)
            co_await Backend::sendMessage(attachmentIds, body, conv, forwarded, messageId, reply);
        if (!self)
            co_return;
        // Dropped only now that the server has taken the message; the failure path below leaves
        // the outbox entry in place.
        outboxDrop(messageId);
        if (Message *sent = find(entry.key, messageId)) {
            sent->pending = false;
            sent->failed = false;
            if (entry.key == m_person.key)
                messageChanged(messageId);
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (!self)
            co_return;
        if (Message *failed = find(entry.key, messageId)) {
            failed->pending = false;
            failed->failed = true;
            if (entry.key == m_person.key)
                messageChanged(messageId);
        }
        toast(QStringLiteral("Não consegui enviar: ") + Backend::friendlyError(error));
        // An error text with "not_member" means the conversation list no longer matches the
        // server, so the host is asked to load it again.
        if (errorText(error).contains(QStringLiteral("not_member")) && m_host)
            m_host->reloadConversations();
    }
}

// Sends again under the same id, so an attempt that did reach the server settles as the same
// message. failed is cleared at once, which makes a second call do nothing while this one runs.
void ChatPane::retrySend(const ChatTarget &entry, const QString &messageId)
{
    Message *m = find(entry.key, messageId);
    if (!m || !m->failed)
        return;
    m->failed = false;
    m->pending = true;
    messageChanged(messageId);
    deliver(entry, messageId);
}

// Reply and edit exclude each other, so starting one clears the other. composeFor ties the mode to
// this conversation, and the banner stays hidden while another is open.
void ChatPane::startReply(const Message &message)
{
    replyTo = message;
    editing.reset();
    composeFor = m_person.key;
    composerBanner();
    m_composer->setFocus();
}

void ChatPane::startEdit(const Message &message)
{
    editing = message;
    replyTo.reset();
    composeFor = m_person.key;
    m_inserting = true;
    m_composer->setPlainText(message.text);
    m_composer->moveCursor(QTextCursor::End);
    m_inserting = false;
    composerBanner();
    m_composer->setFocus();
}

// Only an edit empties the composer, because its text came from the message. Cancelling a reply
// leaves what the user has typed.
void ChatPane::cancelCompose()
{
    const bool wasEditing = editing.has_value();
    replyTo.reset();
    editing.reset();
    if (wasEditing) {
        m_inserting = true;
        m_composer->clear();
        m_inserting = false;
    }
    composerBanner();
}

// Unchanged text counts as cancelling and saves the server call. Text that is too long is refused
// with the edit still on, so the user can shorten it.
void ChatPane::submitEdit(const QString &text)
{
    if (!editing)
        return;
    if (text == editing->text) {
        cancelCompose();
        return;
    }
    if (text.size() > kMaxChars) {
        toast(QStringLiteral("A mensagem pode ter no máximo 4000 caracteres."));
        return;
    }
    submitEditTask(m_person.key, editing->id, text);
}

// The message changes on screen after the server accepts the edit, not before. On failure the edit
// and the composer are left alone, so the user can try again.
QCoro::Task<void> ChatPane::submitEditTask(QString key, QString messageId, QString text)
{
    QPointer<ChatPane> self(this);
    try {
        co_await Backend::editMessage(messageId, text);
        if (!self)
            co_return;
        if (Message *m = find(key, messageId)) {
            m->text = text;
            m->editedAt = QDateTime::currentDateTime();
            messageChanged(messageId);
        }
        // Another edit may have begun during the wait, and its mode and text must survive, hence
        // the id test. The composer is emptied only if the edited conversation is still open.
        if (editing && editing->id == messageId) {
            editing.reset();
            if (key == m_person.key) {
                m_inserting = true;
                m_composer->clear();
                m_inserting = false;
            }
        }
        composerBanner();
        if (m_host)
            m_host->previewChanged(key);
    } catch (...) {
        const QString why = Backend::friendlyError(std::current_exception());
        if (!self)
            co_return;
        toast(why);
    }
}

// Works from editing, replyTo and composeFor, so it must be called after one of them changes. An
// edit wins over a reply.
void ChatPane::composerBanner()
{
    const bool here = composeFor == m_person.key;
    const std::optional<Message> &subject = editing ? editing : replyTo;
    if (!here || !subject) {
        m_banner->hide();
        return;
    }
    m_bannerIcon->setText(Theme::glyph(editing ? kEditIcon : kReplyIcon));
    m_bannerIcon->setStyleSheet(QStringLiteral("color: %1;").arg(m_look.accent.name()));
    if (editing)
        m_bannerTitle->setText(QStringLiteral("Editando mensagem"));
    else
        m_bannerTitle->setText(QStringLiteral("Respondendo a ")
                               + (replyTo->mine ? QStringLiteral("você mesmo") : m_person.name));
    // Line breaks become spaces to keep one line. A text of 121 characters shows its first 120 and
    // "..."; one of 120 is shown whole.
    QString line = subject->text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (line.size() > 120)
        line = line.left(120) + QStringLiteral("...");
    m_bannerText->setText(line);
    m_banner->show();
}

void ChatPane::showMessageMenu(const QString &messageId, const QPoint &globalPos)
{
    const Message *found = find(m_person.key, messageId);
    if (!found)
        return;
    const Message m = *found;
    const bool settled = m.settled();
    const qint64 age = m.at.secsTo(QDateTime::currentDateTime());
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("messageMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    auto add = [&](const QString &label, const char *value, const QColor &colour = {}) {
        QAction *a = menu->addAction(label);
        a->setData(QString::fromLatin1(value));
        a->setObjectName(QString::fromLatin1(value));
        if (colour.isValid())
            a->setIcon(Theme::icon(0xE061, colour, 10)); // a coloured dot marks the warning entries
    };
    if (settled && !m.deleted && !m.system)
        add(QStringLiteral("Responder"), "reply");
    if (!m.deleted && !m.text.isEmpty())
        add(QStringLiteral("Copiar"), "copy");
    if (settled && !m.deleted && !m.text.isEmpty() && !m.attachment)
        add(QStringLiteral("Encaminhar"), "forward");
    if (settled && m.mine && !m.deleted && !m.attachment && age <= kEditWindowSecs)
        add(QStringLiteral("Editar"), "edit");
    if (settled && !m.mine && !m.deleted)
        add(QStringLiteral("Denunciar"), "report", QColor::fromRgba(0xFFE8871E));
    // A message still on its way cannot be deleted: the send would deliver it anyway.
    if (!m.pending)
        add(QStringLiteral("Apagar"), "delete", QColor::fromRgba(0xFFE53935));
    QPointer<ChatPane> self(this);
    connect(menu, &QMenu::triggered, this, [this, m](QAction *a) {
        const QString v = a->data().toString();
        if (v == QLatin1String("reply")) {
            startReply(m);
        } else if (v == QLatin1String("copy")) {
            const QString sel = m_timeline->selectedText();
            QApplication::clipboard()->setText(
                m_timeline->timelineDelegate()->selectionId == m.id && !sel.isEmpty() ? sel : m.text);
            toast(QStringLiteral("Mensagem copiada."));
        } else if (v == QLatin1String("forward")) {
            forwardFlow(m);
        } else if (v == QLatin1String("edit")) {
            startEdit(m);
        } else if (v == QLatin1String("report")) {
            if (m_host)
                m_host->reportMessage(m_person, m);
        } else if (v == QLatin1String("delete")) {
            deleteFlow(m);
        }
    });
    menu->popup(globalPos);
}

void ChatPane::deleteFlow(const Message &message) { deleteTask(m_person, message); }

QCoro::Task<void> ChatPane::deleteTask(ChatTarget entry, Message message)
{
    QPointer<ChatPane> self(this);
    if (message.pending)
        co_return; // settles first; the menu does not offer it
    if (message.failed) {
        // It may have been stored when only the answer was lost: hide it on the
        // server too (harmless when there is no such row) and drop its late echo.
        removedIds.insert(message.id);
        outboxDrop(message.id);
        messages[entry.key].removeIf([&](const Message &m) { return m.id == message.id; });
        if (entry.key == m_person.key)
            rebuild(true);
        if (m_host)
            m_host->previewChanged(entry.key);
        try {
            co_await Backend::deleteForMe(message.id);
        } catch (...) {
        }
        co_return;
    }
    const bool forAll =
        message.mine && !message.deleted && message.at.secsTo(QDateTime::currentDateTime()) <= kDeleteAllWindowSecs;
    const QList<Choice> choices = deleteChoices(forAll);
    const QString text =
        forAll ? QStringLiteral(
            "Apagar para todos remove o conteúdo para as duas pessoas e deixa o aviso \"mensagem apagada\". "
            "Apagar para mim some só para você.")
               : QStringLiteral("A mensagem some só para você. A outra pessoa continua vendo.");
    const QString choice = co_await askChoice(this, QStringLiteral("Apagar mensagem?"), text, choices);
    if (!self || choice.isEmpty() || choice == QLatin1String("cancel"))
        co_return;
    try {
        if (choice == QLatin1String("all")) {
            const std::optional<QString> path = message.attachment ? message.attachment->path : std::nullopt;
            co_await Backend::deleteForAll(message.id);
            if (path)
                Backend::removeFiles(QStringList(*path)); // not awaited; its failure is not reported
            if (!self)
                co_return;
            if (Message *m = find(entry.key, message.id)) {
                m->text.clear();
                m->deleted = true;
                m->attachment.reset();
            }
            for (Message &other : messages[entry.key])
                if (other.replyToId == message.id && other.replySnippet) {
                    other.replySnippet.reset();
                    messageChanged(other.id);
                }
            if (entry.key == m_person.key)
                messageChanged(message.id);
        } else {
            co_await Backend::deleteForMe(message.id);
            if (!self)
                co_return;
            removedIds.insert(message.id);
            messages[entry.key].removeIf([&](const Message &m) { return m.id == message.id; });
            if (entry.key == m_person.key)
                rebuild(true);
        }
        if (m_host)
            m_host->previewChanged(entry.key);
    } catch (...) {
        const QString why = Backend::friendlyError(std::current_exception());
        if (!self)
            co_return;
        toast(why);
    }
}

namespace {

constexpr int kBadgeRole = Qt::UserRole + 1;

// A row of the forward list: the avatar and the name, followed by its verification badge.
class ForwardRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::paint(painter, option, index);
        const QString kind = index.data(kBadgeRole).toString();
        if (!isBadgeKind(kind))
            return;
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QStyle *style = opt.widget ? opt.widget->style() : QApplication::style();
        const QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, opt.widget);
        const qreal x =
            qMin<qreal>(text.left() + 4 + QFontMetricsF(opt.font).horizontalAdvance(opt.text) + 6, text.right() - 15);
        paintVerifiedBadge(*painter, QRectF(x, text.center().y() - 7.5, 15, 15), kind);
    }
};

} // namespace

void ChatPane::forwardFlow(const Message &message) { forwardTask(message); }

QCoro::Task<void> ChatPane::forwardTask(Message message)
{
    QPointer<ChatPane> self(this);
    QList<ChatTarget> targets;
    if (m_host)
        targets = m_host->forwardTargets();
    bool anyPerson = false;
    for (const ChatTarget &t : targets)
        anyPerson = anyPerson || !t.isGroup;
    if (!anyPerson) {
        toast(QStringLiteral("Você ainda não tem contatos para encaminhar."));
        co_return;
    }
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("forwardDialog"));
    dialog->setWindowTitle(QStringLiteral("Encaminhar para..."));
    dialog->setModal(true);
    auto *col = new QVBoxLayout(dialog);
    auto *title = new QLabel(QStringLiteral("Encaminhar para..."), dialog);
    title->setProperty("mwRole", "subtitle");
    col->addWidget(title);
    auto *list = new QListWidget(dialog);
    list->setObjectName(QStringLiteral("forwardList"));
    list->setIconSize(QSize(36, 36));
    list->setMinimumSize(360, 320);
    list->setItemDelegate(new ForwardRowDelegate(list));
    for (const ChatTarget &t : targets) {
        QPixmap pm(72, 72);
        pm.setDevicePixelRatio(2);
        pm.fill(Qt::transparent);
        {
            QPainter p(&pm);
            p.setRenderHint(QPainter::Antialiasing);
            p.setBrush(m_look.colorFor ? m_look.colorFor(t.key).lighter(170) : QColor(0xB8D4F6));
            p.setPen(QPen(Qt::white, 1.5));
            p.drawEllipse(QRectF(1, 1, 34, 34));
            p.setPen(QColor::fromRgba(0xFF344966));
            p.setFont(Theme::font(14, QFont::Bold));
            p.drawText(QRectF(0, 0, 36, 36), Qt::AlignCenter, t.name.trimmed().left(1).toUpper());
        }
        auto *item = new QListWidgetItem(QIcon(pm), t.name, list);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setData(kBadgeRole, t.verifiedKind.value_or(QString()));
        item->setCheckState(Qt::Unchecked);
    }
    col->addWidget(list, 1);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancelar"), dialog);
    cancel->setObjectName(QStringLiteral("forwardCancel"));
    cancel->setProperty("mwRole", "text");
    auto *go = new QPushButton(QStringLiteral("Encaminhar (0)"), dialog);
    go->setObjectName(QStringLiteral("forwardConfirm"));
    go->setProperty("mwRole", "filled");
    go->setEnabled(false);
    row->addWidget(cancel);
    row->addWidget(go);
    col->addLayout(row);
    connect(list, &QListWidget::itemChanged, go, [list, go] {
        int n = 0;
        for (int i = 0; i < list->count(); ++i)
            n += list->item(i)->checkState() == Qt::Checked;
        go->setText(QStringLiteral("Encaminhar (%1)").arg(n));
        go->setEnabled(n > 0);
    });
    connect(list, &QListWidget::itemClicked, list, [](QListWidgetItem *it) {
        it->setCheckState(it->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    });
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(go, &QPushButton::clicked, dialog, &QDialog::accept);
    QList<ChatTarget> *picked = new QList<ChatTarget>;
    connect(dialog, &QDialog::accepted, dialog, [list, targets, picked] {
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->checkState() == Qt::Checked)
                picked->append(targets.at(i));
    });
    dialog->open();
    co_await qCoro(dialog, &QDialog::finished);
    const QList<ChatTarget> chosen = *picked;
    delete picked;
    dialog->deleteLater();
    if (!self || chosen.isEmpty())
        co_return;
    for (const ChatTarget &t : chosen)
        forwardTo(t, message);
    toast(chosen.size() == 1 ? QStringLiteral("Mensagem encaminhada.")
                             : QStringLiteral("Mensagem encaminhada para %1 contatos.").arg(chosen.size()));
}

// Builds a new message with its own id from the text alone; a reply link of the original is not
// carried over. The rest follows sendDirect: list, outbox, host, then deliver.
void ChatPane::forwardTo(const ChatTarget &entry, const Message &message)
{
    const QDateTime now = QDateTime::currentDateTime();
    Message m(message.text, fmtClock(now), true, Backend::newId(), now);
    m.pending = true;
    m.forwarded = true;
    m.senderId = m_me;
    ChatTarget target = entry;
    // The pane may know a conversation that the given target lacks, so the id is filled in from
    // m_conversations. If it is missing there too, deliver opens one.
    if (target.conversationId.isEmpty())
        target.conversationId = m_conversations.value(entry.key);
    if (!m_targets.contains(entry.key))
        m_targets.insert(entry.key, target);
    messages[entry.key].append(m);
    outboxPut(target, m);
    if (entry.key == m_person.key)
        rebuild();
    if (m_host)
        m_host->entrySent(target, m.text, now);
    deliver(target, m.id);
}

void ChatPane::chatMenu()
{
    if (m_person.valid() && !m_person.isGroup)
        chatMenuTask(m_person);
}

QCoro::Task<void> ChatPane::chatMenuTask(ChatTarget entry)
{
    QPointer<ChatPane> self(this);
    const QList<Choice> choices = chatMenuChoices();
    const QString v = co_await askChoice(this, entry.name, QString(), choices, true);
    if (!self || v.isEmpty())
        co_return;
    if (v == QLatin1String("clear") || v == QLatin1String("hide"))
        clearChatFlow(entry, v == QLatin1String("hide"));
    else if (m_host)
        m_host->chatMenuChoice(entry, v);
}

void ChatPane::clearChatFlow(const ChatTarget &entry, bool hide) { clearChatTask(entry, hide); }

QCoro::Task<void> ChatPane::clearChatTask(ChatTarget entry, bool hide)
{
    QPointer<ChatPane> self(this);
    const QString conv = conversationOf(entry);
    if (conv.isEmpty()) {
        toast(QStringLiteral("Ainda não há mensagens nesta conversa."));
        co_return;
    }
    const QString text =
        hide ? QStringLiteral("A conversa sai da sua lista e as mensagens são apagadas só para você. ") + entry.name
                   + QStringLiteral(" continua nos seus contatos, e uma mensagem nova traz a conversa de volta.")
             : QStringLiteral("Todas as mensagens desta conversa serão apagadas só para você. ")
                   + (entry.isGroup ? QStringLiteral("Os outros membros continuam")
                                    : entry.name + QStringLiteral(" continua"))
                   + QStringLiteral(" vendo tudo.");
    const QList<Choice> choices = clearChoices(hide);
    const QString title = hide ? QStringLiteral("Apagar conversa?") : QStringLiteral("Limpar conversa?");
    const QString v = co_await askChoice(this, title, text, choices);
    if (!self || v != QLatin1String("confirm"))
        co_return;
    try {
        if (hide)
            co_await Backend::hideConversation(conv);
        else
            co_await Backend::clearConversation(conv);
        if (!self)
            co_return;
        for (const Message &m : messages.value(entry.key))
            removedIds.insert(m.id);
        messages[entry.key].clear();
        hasMore.insert(entry.key, false);
        historyLoaded.insert(entry.key);
        if (composeFor == entry.key) {
            replyTo.reset();
            editing.reset();
        }
        if (entry.key == m_person.key) {
            rebuild();
            composerBanner();
        }
        if (m_host)
            m_host->conversationCleared(entry.key, hide);
        toast(hide ? QStringLiteral("Conversa apagada.") : QStringLiteral("Conversa limpa."));
    } catch (...) {
        const QString why = Backend::friendlyError(std::current_exception());
        if (!self)
            co_return;
        toast(why);
    }
}

// The difference is in whole seconds and must exceed 3, so after a notice at 10:00:00 the next can
// go at 10:00:04. Empty text withdraws the notice at once.
void ChatPane::onComposerChanged(const QString &text)
{
    const QString conv = conversationOf(m_person);
    if (m_person.isGroup || conv.isEmpty())
        return;
    if (text.trimmed().isEmpty()) {
        stopTyping();
        return;
    }
    const QDateTime now = QDateTime::currentDateTime();
    if (lastTypingSent.secsTo(now) > kTypingEverySecs) {
        lastTypingSent = now;
        if (m_typing)
            m_typing->sendTyping(conv, true);
    }
}

// Setting the time back to 1970 makes the next keystroke announce typing at once instead of
// waiting out the interval.
void ChatPane::stopTyping()
{
    const QString conv = conversationOf(m_person);
    if (m_typing && !m_person.isGroup && !conv.isEmpty())
        m_typing->sendTyping(conv, false);
    lastTypingSent = QDateTime::fromSecsSinceEpoch(0);
}

// The button shows what a click leads to: a keyboard while the panel is open, a face while it is
// closed.
void ChatPane::emojiPanel()
{
    emojiOpen = !emojiOpen;
    m_emoji->setCategory(emojiCategory);
    m_emoji->setVisible(emojiOpen);
    m_emojiButton->setText(Theme::glyph(emojiOpen ? kKeyboardIcon : icons::moodEmoji));
    m_emojiButton->setStyleSheet(emojiOpen ? QStringLiteral("color: %1;").arg(m_look.accent.name()) : QString());
}

// Inserts at the cursor and replaces a selection, as insertText does. Setting the cursor back
// leaves it behind the emoji, so several can be added in a row.
void ChatPane::insertEmoji(const QString &emoji)
{
    m_inserting = true;
    QTextCursor c = m_composer->textCursor();
    if (c.isNull())
        c.movePosition(QTextCursor::End);
    c.insertText(emoji);
    m_composer->setTextCursor(c);
    m_inserting = false;
    m_composer->setFocus();
}

} // namespace mw
