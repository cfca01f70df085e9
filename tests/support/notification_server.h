#pragma once

// A freedesktop notification server for tests, on its own connection to the
// test's private session bus: it records every Notify and CloseNotification,
// answers a non-zero replaces_id with that same id, as desktop daemons do, and emits
// ActionInvoked and NotificationClosed when told to. The program reaches it
// over the bus like any desktop's notification daemon.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace mwtest {

class NotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    struct Shown {
        QString app;
        uint replaces = 0;
        QString summary, body;
        QStringList actions;
        QVariantMap hints;
        int expire = 0;
        uint id = 0;
    };
    QList<Shown> shown;
    QList<uint> closed;

    explicit NotificationServer(const QString &connectionName)
        : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName))
    {
    }
    bool start()
    {
        return m_bus.registerObject("/org/freedesktop/Notifications", this, QDBusConnection::ExportAllSlots)
               && m_bus.registerService("org.freedesktop.Notifications");
    }
    void stop()
    {
        m_bus.unregisterService("org.freedesktop.Notifications");
        m_bus.unregisterObject("/org/freedesktop/Notifications");
    }
    void press(uint id, const QString &action)
    {
        emitSignal("ActionInvoked", {id, action});
        emitSignal("NotificationClosed", {id, 2u});
    }

public slots:
    uint Notify(const QString &app, uint replaces, const QString &, const QString &summary, const QString &body,
                const QStringList &actions, const QVariantMap &hints, int expire)
    {
        const uint id = replaces ? replaces : ++m_next;
        shown.append({app, replaces, summary, body, actions, hints, expire, id});
        return id;
    }
    void CloseNotification(uint id) { closed << id; }
    QStringList GetCapabilities() { return {"actions", "body"}; }
    QString GetServerInformation(QString &vendor, QString &version, QString &protocolVersion)
    {
        vendor = "test";
        version = "1";
        protocolVersion = "1.2";
        return "recorder";
    }

private:
    void emitSignal(const QString &name, const QVariantList &args)
    {
        auto sig = QDBusMessage::createSignal("/org/freedesktop/Notifications", "org.freedesktop.Notifications", name);
        sig.setArguments(args);
        m_bus.send(sig);
    }
    QDBusConnection m_bus;
    uint m_next = 40;
};

} // namespace mwtest
