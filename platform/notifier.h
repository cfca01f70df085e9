#pragma once

// Desktop notifications: freedesktop notifications over D-Bus on Linux,
// toasts on Windows. Nothing here waits for the notification service: init
// only starts looking for it, and its answer arrives as availabilityKnown.

#include <QObject>
#include <QStringList>

namespace mw::platform {

struct Notification {
    quint32 id = 0; // the program's id; showing the same id again replaces it
    QString title;
    QString body;
    QString iconPath; // local image file, may be empty
    QString argument; // handed back on activation ("chat:<id>", ...)
    // Buttons as (argument, label); the argument is handed back when pressed.
    QList<QPair<QString, QString>> actions;
    bool call = false; // an incoming call: urgent, stays until acted on
};

class Notifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Notifier() override = default;

    // Starts looking for the notification service and returns at once.
    virtual void init(const QString &appName) = 0;
    // A service answered that it is there (it may still go away).
    virtual bool available() const = 0;
    // Shows (or replaces, for an id shown before) a silent notification.
    virtual void show(const Notification &n) = 0;
    virtual void close(quint32 id) = 0;

signals:
    // The first answer of init: whether a notification service exists.
    void availabilityKnown(bool available, const QString &why);
    // The user clicked the notification (action empty) or one of its buttons
    // (action = the button's argument); payload is the notification's argument.
    void activated(const QString &action, const QString &payload);
};

Notifier *createNotifier(QObject *parent = nullptr);

} // namespace mw::platform
