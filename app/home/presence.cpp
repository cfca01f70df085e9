// The main screen's side of the presence hub: who is online and typing, the
// own status, and clicks on desktop notifications.

#include "home/home_state.h"

#include "backend/backend.h"
#include "feedback/native_notifier.h"
#include "presence/presence_hub.h"
#include "shell/desktop_service.h"

#include <QTimer>

namespace mw {

namespace {
constexpr int kPresenceQuietMs = 6000;
// A typing mark clears after this long without a fresh typing event, so a lost stop event cannot
// leave it on.
constexpr int kTypingMarkMs = 6000;
} // namespace

void HomeState::startPresence()
{
    if (hub || m_userId.isEmpty() || !shown())
        return;
    Backend::syncRealtimeAuth();
    // Everyone already online announces themselves at once; that is no news.
    presenceQuietUntil = QDateTime::currentDateTimeUtc().addMSecs(kPresenceQuietMs);
    // The callbacks hold a weak pointer, so an event arriving after this object is gone does
    // nothing.
    const QPointer<HomeState> self(this);
    hub = new PresenceHub(
        Backend::client(), m_userId,
        [self](const QString &peer, const std::optional<QString> &status) {
            if (self)
                self->onPresenceEvent(peer, status);
        },
        [self](const QString &message) {
            if (!self || !self->shown() || self->presenceWarned)
                return;
            self->presenceWarned = true;
            self->toast(message);
        },
        [self](const QString &peer, const QVariantMap &payload) {
            if (self && self->shown())
                emit self->callSignal(peer, payload);
        },
        [self](const QString &peer, bool typing) {
            if (self)
                self->onTypingEvent(peer, typing);
        },
        myStatus, this);
    chat->setTypingSink(this);
    syncPresenceRooms();
}

void HomeState::syncPresenceRooms()
{
    // Without a hub there is nothing to sync; startPresence calls this itself once the hub exists.
    if (!hub)
        return;
    PresenceHub::RoomMap rooms;
    for (const ContactPtr &p : std::as_const(people))
        if (p->conversationId)
            rooms.append({*p->conversationId, p->id});
    hub->syncRooms(rooms);
}

// No status means offline, any value means online. An event that changes neither field returns
// before rebuild().
void HomeState::onPresenceEvent(const QString &userId, const std::optional<QString> &status)
{
    if (!shown())
        return;
    const ContactPtr entry = contactById(userId);
    if (!entry || entry->isGroup)
        return;
    const bool online = status.has_value();
    if (entry->online == online && entry->status == status)
        return;
    // Taken before the fields are overwritten. Going from one online status to another leaves it
    // false, so only offline to online is announced.
    const bool cameOnline = online && !entry->online;
    entry->online = online;
    entry->status = status;
    // The typing mark goes at once with its timer, instead of waiting for the timeout.
    if (!online) {
        entry->typing = false;
        if (QTimer *t = typingTimers.take(userId))
            t->deleteLater();
    }
    rebuild();
    // With the hub started at 12:00:00, a contact appearing at 12:00:04 is silent and one at
    // 12:00:07 is announced. `notifications` decides the toast only, not this call for the sound.
    if (cameOnline && presenceQuietUntil && QDateTime::currentDateTimeUtc() >= *presenceQuietUntil) {
        playSfx(Sfx::presence);
        if (notifications)
            pushToast(entry->color, entry->initial, QStringLiteral("ficou online"), entry->name);
    }
}

void HomeState::onTypingEvent(const QString &userId, bool typing)
{
    if (!shown())
        return;
    const ContactPtr entry = contactById(userId);
    if (!entry || entry->isGroup)
        return;
    // A new typing event replaces the old timer: events at 0 s and 4 s clear the mark at 10 s, not
    // at 6 s.
    if (QTimer *t = typingTimers.take(userId))
        t->deleteLater();
    if (typing) {
        auto *timer = new QTimer(this);
        timer->setSingleShot(true);
        const QPointer<HomeState> self(this);
        // Only the timer still registered for this contact may clear the mark; a replaced one is
        // ignored. The contact is looked up again because the list may have changed meanwhile.
        connect(timer, &QTimer::timeout, this, [self, userId, timer] {
            if (!self || self->typingTimers.value(userId) != timer)
                return;
            self->typingTimers.remove(userId);
            timer->deleteLater();
            if (!self->shown())
                return;
            if (const ContactPtr e = self->contactById(userId)) {
                e->typing = false;
                self->rebuild();
            }
        });
        typingTimers.insert(userId, timer);
        timer->start(kTypingMarkMs);
    }
    if (entry->typing != typing) {
        entry->typing = typing;
        rebuild();
    }
}

void HomeState::sendTyping(const QString &conversationId, bool typing)
{
    if (hub)
        hub->sendTyping(conversationId, typing);
}

QCoro::Task<> HomeState::changeStatus(QString status)
{
    // Nothing to send before the profile is known, or for the status already held.
    if (status == myStatus || myName == QStringLiteral("…"))
        co_return;
    const QPointer<HomeState> self(this);
    try {
        co_await Backend::updateStatus(status);
    } catch (const std::exception &e) {
        if (self && shown())
            toast(Backend::friendlyError(e));
        co_return;
    }
    if (!self || !shown())
        co_return;
    myStatus = status;
    rebuild();
    if (hub)
        hub->setMyStatus(status);
    DesktopService::instance()->setStatus(status);
}

void HomeState::onNativeResponse(const QString &actionId, const QString &payload)
{
    if (!shown())
        return;
    const auto [kind, value] = NativeNotifier::route(actionId, payload);
    // Declining is passed on without showing the window; the other answers show it first.
    if (kind == QLatin1String("decline")) {
        emit callNotificationAnswered(kind, value);
        return;
    }
    DesktopService::instance()->showWindow();
    if (kind == QLatin1String("accept")) {
        emit callNotificationAnswered(kind, value);
    } else if (kind == QLatin1String("chat")) {
        const auto list = all();
        for (int i = 0; i < list.size(); ++i) {
            // The value is compared with contact ids, so groups are passed over. Without a match
            // the tab stays as it was.
            if (!list[i]->isGroup && list[i]->id == value) {
                selectTab(QStringLiteral("Conversas"));
                openEntry(list[i]);
                break;
            }
        }
    } else if (kind == QLatin1String("contacts")) {
        selectTab(QStringLiteral("Contatos"));
    }
}

} // namespace mw
