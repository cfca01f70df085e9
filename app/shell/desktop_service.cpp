#include "shell/desktop_service.h"

#include "shell/app_prefs.h"

#include "platform/window_services.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcoroiodevice.h>

#include <cstdio>

namespace mw {

namespace {

const QByteArray kShowRequest = QByteArrayLiteral("MURMELWICK_SHOW");
const QByteArray kShowAnswer = QByteArrayLiteral("OK");

// Tests that run two programs on one machine skip the claim; builds made
// without tests do not know the variable.
bool claimDisabledForTests()
{
#ifdef MW_TEST_SEAMS
    return qEnvironmentVariableIntValue("MW_TEST_NO_SINGLE_INSTANCE") == 1;
#else
    return false;
#endif
}

} // namespace

DesktopService::DesktopService(QObject *parent) : QObject(parent) {}

DesktopService *DesktopService::instance()
{
    static DesktopService *s = new DesktopService(QCoreApplication::instance());
    return s;
}

void DesktopService::attach(platform::WindowServices *window)
{
    m_window = window;
    if (window)
        connect(window, &platform::WindowServices::maximizedChanged, this,
                &DesktopService::maximizedChanged);
}

bool DesktopService::isMaximized() const { return m_window && m_window->isMaximized(); }

// The claim is one loopback TCP port for the whole machine: on a computer with
// several signed-in users only the first of them can run the program.
QCoro::Task<bool> DesktopService::claimSingleInstance()
{
    if (claimDisabledForTests())
        co_return true;
    auto *server = new QTcpServer(this);
    if (server->listen(QHostAddress::LocalHost, kInstancePort)) {
        m_listener = server;
        connect(server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_listener->nextPendingConnection())
                serve(s);
        });
        co_return true;
    }
    delete server;

    platform::allowForegroundHandOff();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, kInstancePort);
    if (!co_await qCoro(socket).waitForConnected(1000))
        co_return true;
    socket.write(kShowRequest);
    if (!co_await qCoro(socket).waitForReadyRead(1000))
        co_return true;
    const QByteArray chunk = socket.readAll();
    socket.close();
    co_return QString::fromUtf8(chunk) != QLatin1String("OK");
}

void DesktopService::serve(QTcpSocket *socket)
{
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        const QString text = QString::fromUtf8(socket->readAll());
        if (text.contains(QLatin1String(kShowRequest))) {
            socket->write(kShowAnswer);
            showWindow();
        }
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::errorOccurred, socket, [socket](QAbstractSocket::SocketError) {
        if (socket->state() == QAbstractSocket::UnconnectedState)
            socket->deleteLater();
    });
}

QCoro::Task<> DesktopService::init()
{
    try {
        if (!m_window)
            throw std::runtime_error("no window");
        m_window->setFrameless(true);
        m_closeToTray = co_await AppPrefs::getBool();
        m_window->setCloseInterception(true);
        m_window->setTitle(QStringLiteral("Murmelwick"));
        m_window->setMinimumSize(QSize(900, 620));
        connect(m_window, &platform::WindowServices::closeRequested, this,
                &DesktopService::onWindowClose, Qt::UniqueConnection);
        // The tray icon and its menu join here when the notification area is built.
        m_ready = true;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Murmelwick: bandeja/janela indisponível: %s\n", e.what());
        std::fflush(stderr);
    }
}

QCoro::Task<> DesktopService::showWindow()
{
    if (m_ready && m_window)
        m_window->showAndFocus();
    co_return;
}

QCoro::Task<bool> DesktopService::isActive()
{
    if (!m_ready || !m_window)
        co_return true;
    co_return m_window->isVisible() && !m_window->isMinimized() && m_window->isFocused();
}

QCoro::Task<> DesktopService::setStatus(QString status)
{
    m_status = status;
    co_return;
}

QCoro::Task<> DesktopService::setCloseToTray(bool value)
{
    m_closeToTray = value;
    co_await AppPrefs::setBool(value);
}

QCoro::Task<> DesktopService::minimize()
{
    if (m_ready && m_window)
        m_window->minimize();
    co_return;
}

QCoro::Task<> DesktopService::toggleMaximize()
{
    if (m_ready && m_window)
        m_window->toggleMaximize();
    co_return;
}

QCoro::Task<> DesktopService::requestClose()
{
    if (m_ready && m_window)
        m_window->requestClose();
    co_return;
}

QCoro::Task<> DesktopService::startDragging()
{
    if (m_ready && m_window)
        m_window->startDragging();
    co_return;
}

void DesktopService::onWindowClose()
{
    // Hiding without a tray icon would leave no way back to the window.
    if (!m_closeToTray || m_quitting || !m_trayVisible) {
        quit();
        return;
    }
    m_window->hide();
}

QCoro::Task<> DesktopService::quit()
{
    if (m_quitting)
        co_return;
    m_quitting = true;
    if (onPrepareQuit) {
        try {
            co_await onPrepareQuit();
        } catch (...) {
        }
    }
    if (!m_window) {
        QCoreApplication::exit(0);
        co_return;
    }
    m_window->setCloseInterception(false);
    m_window->destroyWindow();
}

} // namespace mw
