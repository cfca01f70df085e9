#include "platform/notifier.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusReply>
#include <QHash>

namespace mw::platform {
namespace {

const char *const kService = "org.freedesktop.Notifications";
const char *const kPath = "/org/freedesktop/Notifications";
const char *const kInterface = "org.freedesktop.Notifications";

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
        const auto activatable = bus.interface()->activatableServiceNames();
        if (!(registered.isValid() && registered.value())
            && !(activatable.isValid() && activatable.value().contains(kService)))
            return false;
        bus.connect(kService, kPath, kInterface, "ActionInvoked", this,
                    SLOT(onActionInvoked(uint, QString)));
        bus.connect(kService, kPath, kInterface, "NotificationClosed", this,
                    SLOT(onClosed(uint, uint)));
        m_ready = true;
        return true;
    }

    bool available() const override { return m_ready; }

    quint32 show(const Notification &n) override
    {
        if (!m_ready)
            return 0;
        QDBusInterface iface(kService, kPath, kInterface, QDBusConnection::sessionBus());
        QStringList actions{QStringLiteral("default"), QString()};
        for (const auto &[key, label] : n.actions)
            actions << key << label;
        QVariantMap hints;
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(n.urgent ? 2 : 1));
        if (!n.iconPath.isEmpty())
            hints.insert(QStringLiteral("image-path"), n.iconPath);
        const QDBusReply<uint> reply = iface.call(QStringLiteral("Notify"), m_appName, uint(0),
                                                  n.iconPath, n.title, n.body, actions, hints,
                                                  int(n.urgent ? 0 : -1));
        if (!reply.isValid())
            return 0;
        m_arguments.insert(reply.value(), n.argument);
        return reply.value();
    }

    void close(quint32 id) override
    {
        if (!m_ready || !id)
            return;
        QDBusInterface iface(kService, kPath, kInterface, QDBusConnection::sessionBus());
        iface.asyncCall(QStringLiteral("CloseNotification"), uint(id));
        m_arguments.remove(id);
    }

private slots:
    void onActionInvoked(uint id, const QString &action)
    {
        const auto it = m_arguments.constFind(id);
        if (it == m_arguments.cend())
            return;   // another program's notification
        emit activated(*it, action == QLatin1String("default") ? QString() : action);
    }
    void onClosed(uint id, uint) { m_arguments.remove(id); }

private:
    QString m_appName;
    bool m_ready = false;
    QHash<uint, QString> m_arguments;
};

} // namespace

Notifier *createNotifier(QObject *parent) { return new DBusNotifier(parent); }

} // namespace mw::platform

#include "notifier_linux.moc"
