#pragma once

// Desktop notifications of the program (messages, requests, calls), over the
// platform's notification service.

#include <QObject>
#include <QPointer>

#include "platform/notifier.h"

#include <qcoro/qcorotask.h>

namespace mw {

class NativeNotifier : public QObject {
    Q_OBJECT
public:
    static NativeNotifier *instance();

    void attach(platform::Notifier *notifier);
    platform::Notifier *notifier() const { return m_notifier; }

    // Connects to the notification service; on failure prints a line and stays off.
    QCoro::Task<> init();
    bool ready() const { return m_ready; }

private:
    explicit NativeNotifier(QObject *parent = nullptr);

    QPointer<platform::Notifier> m_notifier;
    bool m_ready = false;
};

} // namespace mw
