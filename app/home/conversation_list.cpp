// The sidebar's conversation list: rebuilding it from the backend's three
// lists, its order, previews and time labels.

#include "home/home_state.h"

#include "feedback/sound_service.h"
#include "home/avatar.h"

#include <QLineEdit>

#include <algorithm>

namespace mw {

namespace {

// A missing kind is read as an empty string, so it gets the generic file label just as an unknown
// kind does.
QString attachmentLabel(const OptString &kind)
{
    const QString k = kind.value_or(QString());
    if (k == QLatin1String("image"))
        return QStringLiteral("📷 Foto");
    if (k == QLatin1String("video"))
        return QStringLiteral("🎬 Vídeo");
    if (k == QLatin1String("audio"))
        return QStringLiteral("🎵 Áudio");
    return QStringLiteral("📎 Arquivo");
}

template <typename Row> QString messageText(const Row &row)
{
    if (row.lastDeleted)
        return QStringLiteral("Mensagem apagada");
    if (row.lastBody && !row.lastBody->isEmpty())
        return *row.lastBody;
    return attachmentLabel(row.lastAttachmentKind);
}

// Names the sender in front of a group preview. For others only the first word is kept, so "Ana
// Souza" gives "Ana: ".
QString groupSenderPrefix(const GroupSummary &g, const QString &me)
{
    if (g.lastIsSystem)
        return {};
    if (g.lastSenderId && *g.lastSenderId == me)
        return QStringLiteral("Você: ");
    // Trimming comes first because section() on a name with a leading blank would return an empty
    // first word.
    const QString name = g.lastSenderName.value_or(QString()).trimmed();
    if (!name.isEmpty())
        return name.section(u' ', 0, 0) + QStringLiteral(": ");
    return {};
}

ContactPtr findById(const QList<ContactPtr> &list, const QString &id)
{
    for (const auto &c : list)
        if (c->id == id)
            return c;
    return nullptr;
}

} // namespace

QString HomeState::fmtStamp(const QDateTime &time)
{
    const QDateTime local = time.toLocalTime();
    // Counts calendar days, not 24-hour spans: a message from 23:59 read at 00:01 gives 1 and
    // shows "Ontem". A time in the future gives a negative count and falls under the clock label.
    const qint64 days = local.date().daysTo(QDate::currentDate());
    if (days < 1)
        return fmtClock(local);
    if (days == 1)
        return QStringLiteral("Ontem");
    return local.toString(QStringLiteral("dd/MM"));
}

// Entries with a last message come before those without one, newest first; the rest go by name,
// ignoring case. Equal entries return false both ways round, as the sort requires of its
// comparison.
bool HomeState::compareContacts(const Contact &a, const Contact &b)
{
    if (a.lastAt.has_value() != b.lastAt.has_value())
        return a.lastAt.has_value();
    if (a.lastAt)
        return *a.lastAt > *b.lastAt;
    return a.name.toLower() < b.name.toLower();
}

static void sortEntries(QList<ContactPtr> &list)
{
    // A stable sort leaves entries that compare equal in their present order, so they don't swap
    // places between refreshes.
    std::stable_sort(list.begin(), list.end(),
                     [](const ContactPtr &a, const ContactPtr &b) { return HomeState::compareContacts(*a, *b); });
}

ContactPtr HomeState::contactById(const QString &id) const { return findById(people, id); }

void HomeState::sortPeople()
{
    // selectedIndex is a position in all(), which sorting changes. The open entry's id is
    // therefore noted before the sort and looked up again afterwards, so that the same
    // conversation stays open.
    const QString openId = all().isEmpty() ? QString() : person()->id;
    sortEntries(people);
    sortEntries(groups);
    if (!openId.isEmpty()) {
        const auto list = all();
        for (int i = 0; i < list.size(); ++i)
            if (list[i]->id == openId)
                selectedIndex = i;
    }
    rebuild();
}

// Builds the preview from the messages held locally, where reloadContacts uses the backend's
// summaries. The list's last message is taken as the newest.
void HomeState::refreshPreviewFor(Contact &entry)
{
    const auto it = messages.constFind(entry.id);
    if (it == messages.constEnd() || it->isEmpty()) {
        entry.preview = QStringLiteral("Comece uma conversa");
        return;
    }
    const Message &m = it->constLast();
    QString text;
    if (m.deleted)
        text = QStringLiteral("Mensagem apagada");
    else if (!m.text.isEmpty())
        text = m.text;
    else if (m.attachment) {
        // Unlike attachmentLabel, a plain file shows its own name here, because the local message
        // carries it.
        switch (m.attachment->kind) {
        case AttachKind::image: text = QStringLiteral("📷 Foto"); break;
        case AttachKind::video: text = QStringLiteral("🎬 Vídeo"); break;
        case AttachKind::audio: text = QStringLiteral("🎵 Áudio"); break;
        case AttachKind::file: text = QStringLiteral("📄 ") + m.attachment->name; break;
        }
    }
    entry.preview = (m.mine ? QStringLiteral("Você: ") : QString()) + text;
}

QList<ContactPtr> HomeState::visibleEntries() const
{
    // Groups are the source only on the "Grupos" tab; any other tab value lists people.
    const QList<ContactPtr> &source = tab == QLatin1String("Grupos") ? groups : people;
    // Without a search field the needle is empty, which turns the name filter off.
    const QString needle = searchController ? searchController->text().toLower() : QString();
    const bool conversations = tab == QLatin1String("Conversas");
    const ContactPtr open = all().isEmpty() ? nullptr : person();
    QList<ContactPtr> out;
    out.reserve(source.size());
    for (const auto &c : source) {
        if (!needle.isEmpty() && !c->name.toLower().contains(needle))
            continue;
        // Hiding counts only on the "Conversas" tab, and the open conversation stays listed there
        // even when hidden. The search above is applied first and can still remove it.
        if (conversations && c->hidden && c != open)
            continue;
        out.append(c);
    }
    return out;
}

QCoro::Task<> HomeState::reloadContacts(bool first)
{
    QPointer<HomeState> self(this);
    const quint64 seq = ++m_reloadStarted;
    // Copies: the sources may be replaced while this reload waits.
    const ListSources src = listSources(first);

    // The three lists are asked for at once and taken in order.
    QCoro::Task<QList<ContactEntry>> contactsTask = src.contacts();
    QCoro::Task<QList<ChatSummary>> summariesTask = src.summaries();
    QCoro::Task<QList<GroupSummary>> groupsTask = src.groups();
    QList<ContactEntry> rows;
    std::optional<QString> contactsFailed;
    try {
        rows = co_await std::move(contactsTask);
    } catch (const std::exception &e) {
        contactsFailed = Backend::friendlyError(e);
    }
    // A failure of either of these counts as an empty list.
    QList<ChatSummary> summaries;
    try {
        summaries = co_await std::move(summariesTask);
    } catch (const std::exception &) {
    }
    QList<GroupSummary> groupRows;
    try {
        groupRows = co_await std::move(groupsTask);
    } catch (const std::exception &) {
    }
    if (!self || !shown())
        co_return;
    if (contactsFailed) {
        if (first)
            toast(QStringLiteral("Não consegui carregar seus contatos: ") + *contactsFailed);
        co_return;
    }
    // A reload that started earlier but finished later brings older lists.
    if (seq < m_reloadApplied)
        co_return;
    m_reloadApplied = seq;

    const QString openId = all().isEmpty() ? QString() : person()->id;
    QSet<QString> oldRequestIds;
    for (const auto &r : std::as_const(incomingRequests))
        oldRequestIds.insert(r.contactId);

    QList<ContactPtr> newPeople;
    QList<ContactEntry> received, sent;
    for (const ContactEntry &row : std::as_const(rows)) {
        if (row.isAccepted()) {
            ContactPtr e = findById(people, row.userId);
            if (!e) {
                e = std::make_shared<Contact>();
                e->id = row.userId;
                e->name = row.displayName;
                e->color = colorFor(row.userId);
            }
            e->name = row.displayName;
            e->initial = initialOf(row.displayName);
            e->username = row.username;
            e->personalMessage = row.personalMessage.value_or(QString());
            e->avatarUrl = row.avatarUrl;
            e->contactId = row.contactId;
            e->verifiedKind = row.verifiedKind;
            newPeople.append(e);
        } else if (row.isPendingReceived()) {
            received.append(row);
        } else {
            sent.append(row);
        }
    }

    QSet<QString> oldGroupIds;
    for (const auto &g : std::as_const(groups))
        oldGroupIds.insert(g->id);
    QList<ContactPtr> newGroups;
    for (const GroupSummary &g : std::as_const(groupRows)) {
        ContactPtr e = findById(groups, g.conversationId);
        if (!e) {
            e = std::make_shared<Contact>();
            e->id = g.conversationId;
            e->isGroup = true;
            e->color = colorFor(g.conversationId);
        }
        e->name = g.name;
        e->initial = initialOf(g.name);
        e->avatarUrl = g.avatarUrl;
        e->description = g.description;
        e->role = g.myRole.isEmpty() ? QStringLiteral("member") : g.myRole;
        e->memberCount = g.memberCount;
        e->conversationId = g.conversationId;
        e->unread = g.unreadCount;
        e->hidden = g.hidden;
        if (!g.lastAt) {
            e->preview = QStringLiteral("Grupo criado");
            e->lastAt.reset();
        } else {
            e->preview = groupSenderPrefix(g, m_userId) + messageText(g);
            e->stamp = fmtStamp(*g.lastAt);
            e->lastAt = g.lastAt;
        }
        newGroups.append(e);
    }
    sortEntries(newGroups);

    QHash<QString, const ChatSummary *> byUser;
    for (const ChatSummary &s : std::as_const(summaries))
        byUser.insert(s.otherUserId, &s);
    for (const ContactPtr &e : std::as_const(newPeople)) {
        const ChatSummary *s = byUser.value(e->id);
        if (!s)
            continue;
        e->conversationId = s->conversationId;
        e->unread = s->unreadCount;
        e->hidden = s->hidden;
        if (!s->lastAt) {
            e->preview = QStringLiteral("Comece uma conversa");
            e->lastAt.reset();
        } else {
            const bool mine = s->lastSenderId && *s->lastSenderId == m_userId;
            e->preview = (mine ? QStringLiteral("Você: ") : QString()) + messageText(*s);
            e->stamp = fmtStamp(*s->lastAt);
            e->lastAt = s->lastAt;
        }
    }
    sortEntries(newPeople);

    historyFailed.clear();

    people = std::move(newPeople);
    groups = std::move(newGroups);
    incomingRequests = std::move(received);
    outgoingRequests = std::move(sent);
    if (!openId.isEmpty()) {
        selectedIndex = 0;
        const auto list = all();
        for (int i = 0; i < list.size(); ++i)
            if (list[i]->id == openId)
                selectedIndex = i;
    }
    rebuild();
    emit listChanged();
    syncPresenceRooms();

    if (!first)
        announceNew(oldGroupIds, oldRequestIds);
}

void HomeState::announceNew(const QSet<QString> &oldGroupIds, const QSet<QString> &oldRequestIds)
{
    for (const ContactPtr &g : std::as_const(groups)) {
        if (oldGroupIds.contains(g->id))
            continue;
        if (createdGroups.remove(g->id))
            continue;
        playSfx(Sfx::notification);
        QPointer<HomeState> self(this);
        const QString id = g->id;
        notifyAnywhere(g->color, g->initial, QStringLiteral("Você foi adicionado(a) a este grupo"),
                       QStringLiteral("chat:") + g->conversationId.value_or(g->id), g->name, std::nullopt, std::nullopt,
                       [self, id] {
                           if (!self || !self->shown())
                               return;
                           const auto list = self->all();
                           for (int i = 0; i < list.size(); ++i)
                               if (list[i]->id == id)
                                   self->selectedIndex = i;
                           self->tab = QStringLiteral("Grupos");
                           self->rebuild();
                       });
    }
    for (const ContactEntry &r : std::as_const(incomingRequests)) {
        if (oldRequestIds.contains(r.contactId))
            continue;
        playSfx(Sfx::notification);
        QPointer<HomeState> self(this);
        notifyAnywhere(colorFor(r.userId), initialOf(r.displayName),
                       QStringLiteral("quer ser seu contato no Murmelwick"), QStringLiteral("contacts:"), r.displayName,
                       std::nullopt, std::nullopt, [self] {
                           if (self && self->shown())
                               self->selectTab(QStringLiteral("Contatos"));
                       });
    }
}

} // namespace mw
