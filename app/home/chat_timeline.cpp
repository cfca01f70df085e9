// The timeline's methods: first history, older pages, the list items, read
// marks, scrolling, and rows arriving from the feed.

#include "home/chat_pane.h"

#include "backend/backend.h"

namespace mw {

namespace {
constexpr int kPage = 50;
}

Message ChatPane::shared(Message m)
{
    // Each row brings its own copy of the same few ids; the timeline keeps one of each.
    auto intern = [this](std::optional<QString> &id) {
        if (!id)
            return;
        const auto found = m_ids.constFind(*id);
        if (found != m_ids.constEnd())
            id = *found;
        else
            m_ids.insert(*id);
    };
    intern(m.senderId);
    intern(m.replySenderId);
    return m;
}

void ChatPane::prependPage(const QString &key, const QList<ChatMessage> &page)
{
    // Messages that arrived or were sent while the page loaded stay; the page's copies go.
    QList<Message> &list = messages[key];
    QSet<QString> have;
    for (const Message &m : list)
        have.insert(m.id);
    // Prepended in place, newest of the page first: no copy of the whole list per page.
    for (auto row = page.crbegin(); row != page.crend(); ++row)
        if (!have.contains(row->id) && !removedIds.contains(row->id))
            list.prepend(shared(toMessage(*row, m_me)));
    hasMore.insert(key, page.size() >= kPage);
}

void ChatPane::ensureHistory(const ChatTarget &entry)
{
    const QString conv = conversationOf(entry);
    if (conv.isEmpty() || historyLoaded.contains(entry.key) || historyFailed.contains(entry.key))
        return;
    historyLoaded.insert(entry.key);
    refreshPlaceholder();
    ensureHistoryTask(entry);
}

QCoro::Task<void> ChatPane::ensureHistoryTask(ChatTarget entry)
{
    QPointer<ChatPane> self(this);
    const QString conv = conversationOf(entry);
    try {
        const QList<ChatMessage> page = co_await Backend::loadMessages(conv);
        if (!self)
            co_return;
        prependPage(entry.key, page);
        if (entry.key == m_person.key) {
            rebuild();
            scrollToEnd();
        }
    } catch (...) {
        const QString why = Backend::friendlyError(std::current_exception());
        if (!self)
            co_return;
        historyLoaded.remove(entry.key);
        historyFailed.insert(entry.key);
        if (entry.key == m_person.key)
            rebuild();
        toast(QStringLiteral("Não consegui carregar o histórico: ") + why);
    }
}

void ChatPane::loadOlder(const ChatTarget &entry)
{
    const auto it = messages.constFind(entry.key);
    if (conversationOf(entry).isEmpty() || it == messages.constEnd() || it->isEmpty()
        || loadingOlder.contains(entry.key))
        return;
    loadingOlder.insert(entry.key);
    if (entry.key == m_person.key) {
        m_timeline->timelineModel()->look.loadingOlder = true;
        rebuild(true);
    }
    loadOlderTask(entry);
}

QCoro::Task<void> ChatPane::loadOlderTask(ChatTarget entry)
{
    QPointer<ChatPane> self(this);
    const QString conv = conversationOf(entry);
    // The oldest loaded message that came from the server (own sends not yet
    // loaded back have no server time of their own).
    ChatMessage oldest;
    for (const Message &m : messages.value(entry.key)) {
        oldest.id = m.id;
        oldest.createdAt = m.at;
        oldest.createdAtText = m.atText;
        break;
    }
    try {
        QList<ChatMessage> page;
        if (!oldest.createdAtText.isEmpty())
            page = co_await Backend::loadMessagesBefore(conv, oldest);
        else
            page = co_await Backend::loadMessages(conv, oldest.createdAt);
        if (!self)
            co_return;
        prependPage(entry.key, page);
        loadingOlder.remove(entry.key);
        if (entry.key == m_person.key)
            rebuild(true);
    } catch (...) {
        const QString why = Backend::friendlyError(std::current_exception());
        if (!self)
            co_return;
        loadingOlder.remove(entry.key);
        if (entry.key == m_person.key)
            rebuild(true);
        toast(why);
    }
}

QVector<TimelineItem> ChatPane::chatItems(const QList<Message> &list) const
{
    QVector<TimelineItem> items;
    items.reserve(list.size() + 8);
    if (hasMore.value(m_person.key))
        items.append({TimelineItem::olderButton, -1, {}});
    const QDateTime now = QDateTime::currentDateTime();
    QString day;
    for (int i = 0; i < list.size(); ++i) {
        const Message &m = list.at(i);
        const QString label = dayLabel(m.at, now);
        if (i == 0 || label != day)
            items.append({TimelineItem::dayChip, i, label});
        day = label;
        if (m.system)
            items.append({TimelineItem::systemChip, i, {}});
        else if (m_person.isGroup && !m.mine && m.senderId && blockedIds.contains(*m.senderId)
                 && !revealedBlocked.contains(m.id))
            items.append({TimelineItem::blockedRow, i, {}});
        else
            items.append({TimelineItem::bubble, i, {}});
    }
    return items;
}

void ChatPane::markRead(const ChatTarget &entry)
{
    const QString conv = conversationOf(entry);
    if (conv.isEmpty())
        return;
    if (entry.unread != 0) {
        if (entry.key == m_person.key)
            m_person.unread = 0;
        if (m_host)
            m_host->markedRead(entry.key);
    }
    Backend::markRead(conv); // not awaited; a failure leaves the server's count for the next reload
}

void ChatPane::scrollToEnd() { m_timeline->scrollToEnd(); }

bool ChatPane::receiveInsert(const QString &key, const ChatMessage &row)
{
    if (removedIds.contains(row.id))
        return false;
    QList<Message> &list = messages[key];
    for (const Message &m : list)
        if (m.id == row.id)
            return false; // own echo, or already loaded
    list.append(shared(toMessage(row, m_me)));
    if (key == m_person.key)
        rebuild();
    return true;
}

void ChatPane::reloadLatest(const ChatTarget &entry)
{
    if (entry.valid() && historyLoaded.contains(entry.key) && !conversationOf(entry).isEmpty())
        reloadLatestTask(entry);
}

QCoro::Task<void> ChatPane::reloadLatestTask(ChatTarget entry)
{
    QPointer<ChatPane> self(this);
    QList<ChatMessage> page;
    try {
        page = co_await Backend::loadMessages(conversationOf(entry));
    } catch (...) {
        co_return; // the next message or opening reads it again
    }
    if (!self)
        co_return;
    // Oldest first, so that what was missed lands in its order after what is shown.
    std::sort(page.begin(), page.end(),
              [](const ChatMessage &a, const ChatMessage &b) { return a.createdAt < b.createdAt; });
    bool added = false;
    for (const ChatMessage &row : page) {
        Message *known = find(entry.key, row.id);
        if (known)
            receiveUpdate(entry.key, row);
        else
            added = receiveInsert(entry.key, row) || added;
    }
    if (added && entry.key == m_person.key)
        scrollToEnd();
}

void ChatPane::receiveUpdate(const QString &key, const ChatMessage &row)
{
    if (removedIds.contains(row.id))
        return;
    Message *m = find(key, row.id);
    if (!m)
        return;
    Message fresh = toMessage(row, m_me);
    fresh.pending = m->pending;
    fresh.failed = m->failed;
    *m = fresh;
    // Quotes of a message deleted for everyone lose their snippet.
    if (fresh.deleted)
        for (Message &other : messages[key])
            if (other.replyToId == fresh.id && other.replySnippet) {
                other.replySnippet.reset();
                messageChanged(other.id);
            }
    if (key == m_person.key)
        messageChanged(row.id);
    if (m_host)
        m_host->previewChanged(key);
}

void ChatPane::dropConversation(const QString &key)
{
    messages.remove(key);
    historyLoaded.remove(key);
    hasMore.remove(key);
    if (key == m_person.key)
        rebuild();
}

} // namespace mw
