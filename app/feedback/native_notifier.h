#pragma once

// The program's desktop notifications (messages, requests, incoming calls),
// always silent: the program plays its own sounds. Start-up never waits for
// the notification service; until it answered, and when there is none,
// ready() is false and the main screen shows in-app toasts instead.

#include <QObject>
#include <QPointer>
#include <QString>

#include "platform/notifier.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <utility>

namespace mw {

class NativeNotifier : public QObject {
    Q_OBJECT
public:
    static NativeNotifier *instance();
    // A notifier of its own (tests); the process uses instance().
    explicit NativeNotifier(QObject *parent = nullptr);

    void attach(platform::Notifier *notifier);
    platform::Notifier *notifier() const { return m_notifier; }

    // Starts looking for the notification service; never fails, never waits.
    QCoro::Task<> init();
    bool ready() const;

    // A message or request notification; the same id replaces the earlier one.
    QCoro::Task<> show(QString body, quint32 id, QString payload, QString title);
    // The incoming-call notification with "Atender" and "Recusar".
    QCoro::Task<> showCall(QString callId, QString callerName, bool video);
    // Removes the incoming-call notification.
    QCoro::Task<> cancel();

    // Receives activations: (button argument or empty, payload). Set by the main screen.
    std::function<void(QString action, QString payload)> handler;

    // What an activation asks for: the button argument when there is one, else
    // the payload, split at its first colon ("accept:<id>" -> {"accept", "<id>"}).
    static std::pair<QString, QString> route(const QString &action, const QString &payload);

    static constexpr quint32 kCallId = 7001;
    static constexpr quint32 kMissedCallId = 7002;

signals:
    // The notification service answered init (tests and the main screen's fallback).
    void availabilityKnown(bool available);

private:
    void onActivated(const QString &action, const QString &payload);

    QPointer<platform::Notifier> m_notifier;
    bool m_started = false;
};

} // namespace mw
