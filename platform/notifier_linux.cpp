#include "platform/notifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QHash>
#include <QSet>

namespace mw::platform {
namespace {

const char *const kService = "org.freedesktop.Notifications";
const char *const kPath = "/org/freedesktop/Notifications";
const char *const kInterface = "org.freedesktop.Notifications";

// Calls to the notification service never block the user-interface thread:
// a notification gets our own id at once and the service's id when it answers.
class DBusNotifier final : public Notifier {
    Q_OBJECT
public:
    using Notifier::Notifier;

    bool init(const QString &appName) override
    {
        m_appName = appName;
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected() || !bus.interface())
            return false;
        // A service that is only activatable counts as present.
        const auto registered = bus.interface()->isServiceRegistered(kService);
        bool present = registered.isValid() && registered.value();
        if (!present) {
            const auto activatable = bus.interface()->activatableServiceNames();
            present = activatable.isValid() && activatable.value().contains(kService);
        }
        if (!present)
            return false;
        bus.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(onActionInvoked(uint, QString)));
        bus.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(onClosed(uint, uint)));
        m_ready = true;
        return true;
    }

    bool available() const override { return m_ready; }

    quint32 show(const Notification &n) override
    {
        if (!m_ready)
            return 0;
        QStringList actions{QStringLiteral("default"), QString()};
        for (const auto &[key, label] : n.actions)
            actions << key << label;
        QVariantMap hints;
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(n.urgent ? 2 : 1));
        hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("murmelwick"));
        if (!n.iconPath.isEmpty())
            hints.insert(QStringLiteral("image-path"), n.iconPath);
        auto msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
        msg << m_appName << uint(0) << n.iconPath << n.title << n.body << actions << hints
            << int(n.urgent ? 0 : -1);

        const quint32 token = ++m_lastToken;
        m_arguments.insert(token, n.argument);
        auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(msg), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, token](QDBusPendingCallWatcher *w) {
            w->deleteLater();
            const QDBusPendingReply<uint> reply = *w;
            if (reply.isError() || !m_arguments.contains(token)) {
                m_arguments.remove(token);
                return;
            }
            const uint serverId = reply.value();
            m_serverIds.insert(token, serverId);
            m_tokens.insert(serverId, token);
            if (m_closeWanted.remove(token))
                close(token);
        });
        return token;
    }

    void close(quint32 token) override
    {
        if (!m_ready || !token)
            return;
        const auto it = m_serverIds.constFind(token);
        if (it == m_serverIds.cend()) {
            if (m_arguments.contains(token))
                m_closeWanted.insert(token);   // closed before the service answered
            return;
        }
        auto msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
        msg << uint(*it);
        QDBusConnection::sessionBus().asyncCall(msg);
        forget(token);
    }

private slots:
    void onActionInvoked(uint serverId, const QString &action)
    {
        const auto it = m_tokens.constFind(serverId);
        if (it == m_tokens.cend())
            return;   // another program's notification
        emit activated(m_arguments.value(*it), action == QLatin1String("default") ? QString() : action);
    }
    void onClosed(uint serverId, uint)
    {
        const auto it = m_tokens.constFind(serverId);
        if (it != m_tokens.cend())
            forget(*it);
    }

private:
    void forget(quint32 token)
    {
        m_tokens.remove(m_serverIds.value(token));
        m_serverIds.remove(token);
        m_arguments.remove(token);
    }

    QString m_appName;
    bool m_ready = false;
    quint32 m_lastToken = 0;
    QHash<quint32, QString> m_arguments;   // our id -> activation argument
    QHash<quint32, uint> m_serverIds;      // our id -> the service's id
    QHash<uint, quint32> m_tokens;         // the service's id -> our id
    QSet<quint32> m_closeWanted;
};

} // namespace

Notifier *createNotifier(QObject *parent) { return new DBusNotifier(parent); }

} // namespace mw::platform

#include "notifier_linux.moc"
