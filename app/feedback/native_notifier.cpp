#include "feedback/native_notifier.h"

#include "platform/notifier.h"

#include <QCoreApplication>

#include <cstdio>

namespace mw {

NativeNotifier::NativeNotifier(QObject *parent) : QObject(parent) {}

NativeNotifier *NativeNotifier::instance()
{
    static NativeNotifier *n = new NativeNotifier(QCoreApplication::instance());
    return n;
}

void NativeNotifier::attach(platform::Notifier *notifier) { m_notifier = notifier; }

QCoro::Task<> NativeNotifier::init()
{
    if (m_notifier && m_notifier->init(QStringLiteral("Murmelwick"))) {
        m_ready = true;
        co_return;
    }
#ifdef Q_OS_WIN
    std::fputs("Murmelwick: avisos do Windows indisponíveis: sem serviço de notificações\n", stderr);
#else
    std::fputs("Murmelwick: avisos do sistema indisponíveis: sem serviço de notificações\n", stderr);
#endif
    std::fflush(stderr);
}

} // namespace mw
