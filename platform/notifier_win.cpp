#include "platform/notifier.h"

#include "platform/win_toast.h"

#include <QPointer>

namespace mw::platform {
namespace {

const wchar_t kAppUserModelId[] = L"Murmelwick.Desktop.App";
const wchar_t kActivatorClsid[] = L"5e2f6c1a-8b4d-4f3e-9a71-3c0d2b6e9f58";

// Windows: toasts of the WinRT notification API (win_toast_win.cpp), silent,
// replaced by id, calls in the incoming-call scenario with their buttons.
// Activations arrive on a thread of the platform and are handed to this
// object's thread.
class WinNotifier final : public Notifier {
public:
    using Notifier::Notifier;

    void init(const QString &appName) override
    {
        const QPointer<WinNotifier> self(this);
        const std::wstring error = m_center.init(appName.toStdWString(), kAppUserModelId, kActivatorClsid,
                                                 [self](const std::wstring &action, const std::wstring &launch) {
                                                     const QString a = QString::fromStdWString(action);
                                                     const QString l = QString::fromStdWString(launch);
                                                     if (self)
                                                         QMetaObject::invokeMethod(
                                                             self.data(),
                                                             [self, a, l] {
                                                                 if (self)
                                                                     emit self->activated(a, l);
                                                             },
                                                             Qt::QueuedConnection);
                                                 });
        emit availabilityKnown(error.empty(), QString::fromStdWString(error));
    }
    bool available() const override { return m_center.ready(); }
    void show(const Notification &n) override
    {
        win::Toast t;
        t.id = n.id;
        t.title = n.title.toStdWString();
        t.body = n.body.toStdWString();
        t.launch = n.argument.toStdWString();
        for (const auto &[argument, label] : n.actions)
            t.buttons.emplace_back(argument.toStdWString(), label.toStdWString());
        t.call = n.call;
        m_center.show(t);
    }
    void close(quint32 id) override { m_center.remove(id); }

private:
    win::ToastCenter m_center;
};

} // namespace

Notifier *createNotifier(QObject *parent) { return new WinNotifier(parent); }

} // namespace mw::platform
