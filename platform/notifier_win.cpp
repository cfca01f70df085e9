#include "platform/notifier.h"

#include <QIcon>
#include <QSystemTrayIcon>

namespace mw::platform {
namespace {

// Windows: notifications through the notification area icon. A click on one
// activates its argument.
class WinNotifier final : public Notifier {
public:
    using Notifier::Notifier;

    void init(const QString &appName) override
    {
        m_appName = appName;
        const bool present = QSystemTrayIcon::isSystemTrayAvailable();
        if (present) {
            m_icon = new QSystemTrayIcon(this);
            connect(m_icon, &QSystemTrayIcon::messageClicked, this, [this] {
                emit activated(QString(), m_lastArgument);
            });
        }
        emit availabilityKnown(present, present ? QString() : QStringLiteral("sem área de notificação"));
    }
    bool available() const override { return m_icon != nullptr; }
    void show(const Notification &n) override
    {
        if (!m_icon)
            return;
        m_lastArgument = n.argument;
        m_icon->showMessage(n.title, n.body, QSystemTrayIcon::NoIcon, n.call ? 0 : 6000);
    }
    void close(quint32) override {}

private:
    QString m_appName;
    QSystemTrayIcon *m_icon = nullptr;
    QString m_lastArgument;
};

} // namespace

Notifier *createNotifier(QObject *parent) { return new WinNotifier(parent); }

} // namespace mw::platform
