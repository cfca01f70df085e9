// The chat pane under the conversation header, and what this state does for
// it: previews, order and unread marks of the sidebar, the messages feed.

#include "home/home_state.h"

#include "feedback/sound_service.h"
#include "home/avatar.h"

#include <QVBoxLayout>

namespace mw {

namespace {

bool sameTarget(const ChatTarget &a, const ChatTarget &b)
{
    return a.key == b.key && a.conversationId == b.conversationId && a.userId == b.userId && a.name == b.name
           && a.isGroup == b.isGroup && a.unread == b.unread;
}

bool sameLook(const TimelineLook &a, const TimelineLook &b)
{
    return a.dark == b.dark && a.outgoingBubble == b.outgoingBubble && a.incomingBubble == b.incomingBubble
           && a.accent == b.accent;
}

} // namespace

void HomeState::buildChatBody()
{
    chat->setParent(view.chatBody);
    view.chatBody->layout()->addWidget(chat);
}

ChatTarget HomeState::targetOf(const Contact &entry) const
{
    ChatTarget t;
    t.key = entry.id;
    t.conversationId = entry.conversationId.value_or(QString());
    t.userId = entry.isGroup ? QString() : entry.id;
    t.name = entry.name;
    t.isGroup = entry.isGroup;
    t.unread = entry.unread;
    t.verifiedKind = entry.verifiedKind;
    return t;
}

// Searches people before groups and returns null for an unknown key, so callers have to test the
// result.
ContactPtr HomeState::entryByKey(const QString &key) const
{
    for (const auto &list : {&people, &groups})
        for (const auto &c : *list)
            if (c->id == key)
                return c;
    return nullptr;
}

void HomeState::refreshChatBody()
{
    TimelineLook look;
    look.dark = m_dark;
    look.outgoingBubble = outgoingBubble;
    look.incomingBubble = incomingBubble;
    look.accent = accent;
    look.colorFor = [](const QString &id) { return colorFor(id); };
    // Static, so it survives between calls and the look is set again only after a change. For a
    // new target the look is set before open(), so the conversation is built with the right
    // colours.
    static TimelineLook lastLook;
    const ChatTarget target = targetOf(*person());
    if (!sameTarget(target, chat->current())) {
        chat->setLook(look);
        chat->open(target);
    } else if (!sameLook(look, lastLook)) {
        chat->setLook(look);
    }
    lastLook = look;
}

void HomeState::afterChatPaneBuilt()
{
    const ChatTarget target = targetOf(*person());
    chat->ensureHistory(target);
    if (person()->unread > 0)
        chat->markRead(target);
}

QList<ChatTarget> HomeState::forwardTargets()
{
    QList<ChatTarget> out;
    for (const auto &c : all())
        out.append(targetOf(*c));
    return out;
}

// A hidden conversation comes back into view when something is sent to it. The list is sorted
// last, after lastAt has its new value.
void HomeState::entrySent(const ChatTarget &entry, const QString &preview, const QDateTime &lastAt)
{
    if (ContactPtr c = entryByKey(entry.key)) {
        c->hidden = false;
        c->preview = QStringLiteral("Você: ") + preview;
        c->lastAt = lastAt;
        c->stamp = fmtStamp(lastAt);
        sortPeople();
    }
}

void HomeState::previewChanged(const QString &key)
{
    if (ContactPtr c = entryByKey(key)) {
        refreshPreviewFor(*c);
        rebuild();
    }
}

void HomeState::conversationOpened(const QString &key, const QString &conversationId)
{
    if (ContactPtr c = entryByKey(key)) {
        c->conversationId = conversationId;
        rebuild();
    }
}

void HomeState::conversationCleared(const QString &key, bool hidden)
{
    if (ContactPtr c = entryByKey(key)) {
        c->hidden = hidden;
        c->unread = 0;
        refreshPreviewFor(*c);
        rebuild();
    }
}

// A conversation already at zero is skipped, which avoids rebuilding the list for nothing.
void HomeState::markedRead(const QString &key)
{
    if (ContactPtr c = entryByKey(key); c && c->unread != 0) {
        c->unread = 0;
        rebuild();
    }
}

// Tries the group members first and then the contacts, and gives the first word of the name: "Ana
// Souza" becomes "Ana". An unknown id gives "Alguém".
QString HomeState::memberName(const QString &userId)
{
    if (userId.isEmpty())
        return QStringLiteral("Alguém");
    if (userId == m_userId)
        return QStringLiteral("Você");
    for (const auto &list : std::as_const(members))
        for (const GroupMember &m : list)
            if (m.userId == userId)
                return m.displayName.section(u' ', 0, 0);
    if (ContactPtr c = contactById(userId))
        return c->name.section(u' ', 0, 0);
    return QStringLiteral("Alguém");
}

void HomeState::reloadConversations() { reloadContacts(); }

void HomeState::onMessageInsert(const ChatMessage &row)
{
    ContactPtr entry;
    for (const auto &list : {&people, &groups})
        for (const auto &c : *list)
            if (c->conversationId && *c->conversationId == row.conversationId)
                entry = c;
    if (!entry) {
        // A conversation the list does not know yet (a new group, a first message).
        reloadContacts();
        return;
    }
    // The pane takes the row first, because the preview below is worked out after it. When it
    // returns false nothing else happens: no count, no sound and no new place in the list.
    if (!chat->receiveInsert(entry->id, row))
        return;
    const bool open = mainPaneChoice() == QLatin1String("chat") && person() == entry;
    const bool mine = row.senderId == m_userId;
    entry->hidden = false;
    refreshPreviewFor(*entry);
    entry->lastAt = row.createdAt;
    entry->stamp = fmtStamp(row.createdAt);
    // Counts messages from others while their conversation is not on screen. With it open the
    // message is marked read instead, and no notification is raised.
    if (!mine && !open)
        ++entry->unread;
    if (!mine) {
        if (open) {
            chat->markRead(targetOf(*entry));
            chat->scrollToEnd();
            playSfx(Sfx::message);
        } else {
            playSfx(Sfx::notification);
            // With previews turned off, the notification says that a message came but not what it
            // says.
            const QString text = preview ? entry->preview : QStringLiteral("Nova mensagem");
            QPointer<HomeState> self(this);
            notifyAnywhere(entry->color, entry->initial, text, QStringLiteral("chat:") + row.conversationId,
                           entry->name, std::nullopt, std::nullopt, [self, entry] {
                               if (self && self->shown())
                                   self->openEntry(entry);
                           });
        }
    }
    sortPeople();
}

// The pane is updated before the preview is refreshed. A row from a conversation not in the lists
// is ignored, unlike an insert, which reloads the contacts.
void HomeState::onMessageUpdate(const ChatMessage &row)
{
    for (const auto &list : {&people, &groups})
        for (const auto &c : *list)
            if (c->conversationId && *c->conversationId == row.conversationId) {
                chat->receiveUpdate(c->id, row);
                refreshPreviewFor(*c);
                rebuild();
                return;
            }
}

} // namespace mw
