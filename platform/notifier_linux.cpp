#include "platform/notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QHash>
#include <QSet>

namespace mw::platform {
namespace {

const char *const kService = "org.freedesktop.Notifications";
const char *const kPath = "/org/freedesktop/Notifications";
const char *const kInterface = "org.freedesktop.Notifications";

// Every call to the bus is asynchronous: start-up never waits for a
// notification service, and a slow one never stalls the user interface.
// The program's ids map to the service's; showing an id again passes the
// service's id as replaces_id, so the earlier notification is replaced.
class DBusNotifier final : public Notifier {
    Q_OBJECT
public:
    using Notifier::Notifier;

    void init(const QString &appName) override
    {
        m_appName = appName;
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            answer(false, QStringLiteral("sem barramento de sessão"));
            return;
        }
        // Connected before `m_ready` can become true, and so before the first Notify, so that its
        // signals have somewhere to arrive.
        bus.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(onActionInvoked(uint, QString)));
        bus.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(onClosed(uint, uint)));
        auto *watcher = new QDBusServiceWatcher(kService, bus, QDBusServiceWatcher::WatchForRegistration, this);
        // A service that registers later only opens the way for `show`; no second
        // `availabilityKnown` is emitted.
        connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] { m_ready = true; });

        auto ask = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner");
        ask << QString::fromLatin1(kService);
        // A running service settles the question with this one call; an error reply leads on to
        // the second question, just as "no owner" does.
        onReply(bus.asyncCall(ask), [this](const QDBusMessage &r) {
            if (r.type() == QDBusMessage::ReplyMessage && r.arguments().value(0).toBool()) {
                answer(true, {});
                return;
            }
            // A service that the bus starts on demand counts as present.
            auto list = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                       "org.freedesktop.DBus", "ListActivatableNames");
            onReply(QDBusConnection::sessionBus().asyncCall(list), [this](const QDBusMessage &l) {
                const bool found = l.type() == QDBusMessage::ReplyMessage
                                   && l.arguments().value(0).toStringList().contains(QString::fromLatin1(kService));
                answer(found, found ? QString() : QStringLiteral("sem serviço de notificações"));
            });
        });
    }

    bool available() const override { return m_ready; }

    void show(const Notification &n) override
    {
        if (!m_ready)
            return;
        Entry &e = m_entries[n.id];
        e.argument = n.argument;
        if (e.pending) {
            e.next = n; // sent with the service's id once the first answer is here
            e.hasNext = true;
            return;
        }
        send(n, e.serverId);
    }

    void close(quint32 id) override
    {
        const auto it = m_entries.find(id);
        if (it == m_entries.end())
            return;
        // Without a settled service id CloseNotification has nothing to name, so the wish is noted
        // and the reply handler calls `close` again.
        if (it->pending) {
            it->closeWanted = true;
            it->hasNext = false;
            return;
        }
        auto msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
        msg << it->serverId;
        QDBusConnection::sessionBus().asyncCall(msg);
        // Forgotten at once, so the NotificationClosed signal that follows finds no entry and is
        // ignored.
        forget(id);
    }

private slots:
    void onActionInvoked(uint serverId, const QString &action)
    {
        const auto it = m_byServer.constFind(serverId);
        if (it == m_byServer.cend())
            return; // another program's notification
        const QString payload = m_entries.value(*it).argument;
        emit activated(action == QLatin1String("default") ? QString() : action, payload);
    }
    void onClosed(uint serverId, uint)
    {
        const auto it = m_byServer.constFind(serverId);
        if (it != m_byServer.cend() && !m_entries.value(*it).pending)
            forget(*it);
    }

private:
    struct Entry {
        uint serverId = 0;
        QString argument;
        bool pending = false;
        bool closeWanted = false;
        bool hasNext = false;
        Notification next;
    };

    template <typename F> void onReply(const QDBusPendingCall &call, F then)
    {
        auto *w = new QDBusPendingCallWatcher(call, this);
        connect(w, &QDBusPendingCallWatcher::finished, this, [then](QDBusPendingCallWatcher *w) {
            w->deleteLater();
            then(w->reply());
        });
    }

    void answer(bool present, const QString &why)
    {
        if (present)
            m_ready = true;
        if (m_answered)
            return;
        m_answered = true;
        emit availabilityKnown(present, why);
    }

    void send(const Notification &n, uint replaces)
    {
        QStringList actions{QStringLiteral("default"), QString()};
        for (const auto &[argument, label] : n.actions)
            actions << argument << label;
        QVariantMap hints;
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(n.call ? 2 : 1));
        hints.insert(QStringLiteral("suppress-sound"), true); // the program plays its own sounds
        hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("murmelwick"));
        if (!n.iconPath.isEmpty())
            hints.insert(QStringLiteral("image-path"), n.iconPath);
        auto msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
        // A call stays until the person acts on it; others expire as the service likes.
        msg << m_appName << replaces << n.iconPath << n.title << n.body << actions << hints << int(n.call ? 0 : -1);

        const quint32 id = n.id;
        m_entries[id].pending = true;
        onReply(QDBusConnection::sessionBus().asyncCall(msg), [this, id](const QDBusMessage &r) {
            const auto it = m_entries.find(id);
            if (it == m_entries.end())
                return;
            it->pending = false;
            if (r.type() != QDBusMessage::ReplyMessage) {
                forget(id);
                return;
            }
            m_byServer.remove(it->serverId);
            it->serverId = r.arguments().value(0).toUInt();
            m_byServer.insert(it->serverId, id);
            if (it->closeWanted) {
                close(id);
            } else if (it->hasNext) {
                it->hasNext = false;
                const Notification next = it->next;
                send(next, it->serverId);
            }
        });
    }

    void forget(quint32 id)
    {
        const auto it = m_entries.find(id);
        if (it == m_entries.end())
            return;
        m_byServer.remove(it->serverId);
        m_entries.erase(it);
    }

    QString m_appName;
    bool m_ready = false;
    bool m_answered = false;
    QHash<quint32, Entry> m_entries; // the program's id -> what the service knows
    QHash<uint, quint32> m_byServer; // the service's id -> the program's id
};

} // namespace

Notifier *createNotifier(QObject *parent) { return new DBusNotifier(parent); }

} // namespace mw::platform

#include "notifier_linux.moc"
