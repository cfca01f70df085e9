#pragma once

// Desktop notifications: freedesktop notifications over D-Bus on Linux,
// toasts on Windows.

#include <QObject>
#include <QStringList>

namespace mw::platform {

struct Notification {
    QString title;
    QString body;
    QString iconPath;           // local image file, may be empty
    QString argument;           // handed back on activation ("chat:<id>", ...)
    // Buttons as (action key, label); the key is handed back on activation.
    QList<QPair<QString, QString>> actions;
    bool urgent = false;        // incoming calls
};

class Notifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Notifier() override = default;

    // Connects to the notification service; false when there is none.
    virtual bool init(const QString &appName) = 0;
    virtual bool available() const = 0;
    // Shows a notification without waiting for the service and returns this
    // program's id for it (0 when there is no service).
    virtual quint32 show(const Notification &n) = 0;
    virtual void close(quint32 id) = 0;

signals:
    // The user clicked the notification (action empty) or one of its buttons.
    void activated(const QString &argument, const QString &action);
};

Notifier *createNotifier(QObject *parent = nullptr);

} // namespace mw::platform
