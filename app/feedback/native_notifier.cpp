#include "feedback/native_notifier.h"
#include "shell/console_log.h"

#include "platform/notifier.h"

#include <QCoreApplication>

namespace mw {

namespace {

void say(const char *what, const QString &error) { qCWarning(lcConsole).noquote() << QString::fromUtf8(what) + error; }

#ifdef Q_OS_WIN
const char *const kUnavailable = "avisos do Windows indisponíveis: ";
#else
const char *const kUnavailable = "avisos do sistema indisponíveis: ";
#endif

} // namespace

NativeNotifier::NativeNotifier(QObject *parent) : QObject(parent) {}

NativeNotifier *NativeNotifier::instance()
{
    // The application object becomes the parent, so it has to exist before the first call.
    static NativeNotifier *n = new NativeNotifier(QCoreApplication::instance());
    return n;
}

void NativeNotifier::attach(platform::Notifier *notifier)
{
    // Dropping the old connections first keeps a repeated attach() from delivering each activation
    // twice. Passing null only detaches.
    if (m_notifier)
        disconnect(m_notifier, nullptr, this, nullptr);
    m_notifier = notifier;
    if (!notifier)
        return;
    connect(notifier, &platform::Notifier::activated, this, &NativeNotifier::onActivated);
    connect(notifier, &platform::Notifier::availabilityKnown, this, [this](bool available, const QString &why) {
        if (!available)
            say(kUnavailable, why);
        emit availabilityKnown(available);
    });
}

QCoro::Task<> NativeNotifier::init()
{
    if (m_started)
        co_return;
    m_started = true;
    if (!m_notifier) {
        say(kUnavailable, QStringLiteral("sem serviço de notificações"));
        co_return;
    }
    m_notifier->init(QStringLiteral("Murmelwick"));
}

bool NativeNotifier::ready() const { return m_notifier && m_notifier->available(); }

QCoro::Task<> NativeNotifier::show(QString body, quint32 id, QString payload, QString title)
{
    if (!ready())
        co_return;
    platform::Notification n;
    n.id = id;
    n.title = title;
    n.body = body;
    n.argument = payload;
    m_notifier->show(n);
}

QCoro::Task<> NativeNotifier::showCall(QString callId, QString callerName, bool video)
{
    if (!ready())
        co_return;
    platform::Notification n;
    // The fixed id lets cancel() close the call notification without knowing the callId.
    n.id = kCallId;
    n.title = callerName;
    n.body = video ? QStringLiteral("Chamada de vídeo recebida") : QStringLiteral("Chamada de voz recebida");
    n.argument = QStringLiteral("call:") + callId;
    n.actions.append({QStringLiteral("accept:") + callId, QStringLiteral("Atender")});
    n.actions.append({QStringLiteral("decline:") + callId, QStringLiteral("Recusar")});
    n.call = true;
    m_notifier->show(n);
}

QCoro::Task<> NativeNotifier::cancel()
{
    if (ready())
        m_notifier->close(kCallId);
    co_return;
}

void NativeNotifier::onActivated(const QString &action, const QString &payload)
{
    if (handler)
        handler(action, payload); // without a main screen the activation is dropped
}

std::pair<QString, QString> NativeNotifier::route(const QString &action, const QString &payload)
{
    // A button wins over the payload: ("accept:42", "call:42") gives {"accept", "42"}, while ("",
    // "call:42") gives {"call", "42"}. Later colons stay in the second part, and text without a
    // colon comes back whole with an empty second part.
    const QString text = action.isEmpty() ? payload : action;
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return {text, QString()};
    return {text.left(colon), text.mid(colon + 1)};
}

} // namespace mw
