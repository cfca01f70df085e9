#include "platform/notifier.h"

#include <QIcon>
#include <QSystemTrayIcon>

namespace mw::platform {
namespace {

// Windows: balloon/toast through the notification area icon. Action buttons need
// the WinRT toast API with a registered AppUserModelID; until then a click on
// the notification activates its argument.
class WinNotifier final : public Notifier {
public:
    using Notifier::Notifier;

    bool init(const QString &appName) override
    {
        if (!QSystemTrayIcon::isSystemTrayAvailable())
            return false;
        m_appName = appName;
        m_icon = new QSystemTrayIcon(this);
        connect(m_icon, &QSystemTrayIcon::messageClicked, this, [this] {
            emit activated(m_lastArgument, QString());
        });
        return true;
    }
    bool available() const override { return m_icon != nullptr; }
    quint32 show(const Notification &n) override
    {
        if (!m_icon)
            return 0;
        m_lastArgument = n.argument;
        m_icon->showMessage(n.title, n.body, QSystemTrayIcon::Information, 6000);
        return ++m_lastId;
    }
    void close(quint32) override {}

private:
    QString m_appName;
    QSystemTrayIcon *m_icon = nullptr;
    QString m_lastArgument;
    quint32 m_lastId = 0;
};

} // namespace

Notifier *createNotifier(QObject *parent) { return new WinNotifier(parent); }

} // namespace mw::platform
