#include "shell/desktop_service.h"
#include "shell/console_log.h"

#include "shell/app_prefs.h"

#include "platform/window_services.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTcpServer>
#include <QWidget>
#include <QTcpSocket>
#include <QTimer>

#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcoroiodevice.h>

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
    if (!window)
        return;
    connect(window, &platform::WindowServices::maximizedChanged, this, &DesktopService::maximizedChanged);
    if (QWidget *w = window->window()) {
        w->installEventFilter(this);
        m_shownOnce = w->isVisible();
    }
}

bool DesktopService::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show && m_window && watched == m_window->window()) {
        m_shownOnce = true;
        if (!m_waitingForWindow.isEmpty())
            QTimer::singleShot(0, this, &DesktopService::answerShowRequests);
    }
    return QObject::eventFilter(watched, event);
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

// "OK" only once the window is really on the screen: a start that is told
// "OK" ends, so the person must then see the running program.
void DesktopService::serve(QTcpSocket *socket)
{
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
        const QString text = QString::fromUtf8(socket->readAll());
        if (!text.contains(QLatin1String(kShowRequest)))
            return;
        m_waitingForWindow.append(socket);
        answerShowRequests();
    });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::errorOccurred, socket, [socket](QAbstractSocket::SocketError) {
        if (socket->state() == QAbstractSocket::UnconnectedState)
            socket->deleteLater();
    });
}

void DesktopService::answerShowRequests()
{
    // Before start-up has shown the window for the first time there is nothing
    // to bring forward yet; the requests wait for it.
    if (!m_window || m_quitting || !m_shownOnce)
        return;
    m_window->showAndFocus();
    if (!m_window->isVisible())
        return;
    const auto waiting = std::exchange(m_waitingForWindow, {});
    for (const QPointer<QTcpSocket> &s : waiting)
        if (s && s->state() == QAbstractSocket::ConnectedState)
            s->write(kShowAnswer);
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
        connect(m_window, &platform::WindowServices::closeRequested, this, &DesktopService::onWindowClose,
                Qt::UniqueConnection);
        m_ready = true;
        makeTray();
    } catch (const std::exception &e) {
        qCWarning(lcConsole).noquote() << "bandeja/janela indisponível:" << e.what();
    }
}

// Many Linux desktops have no notification area: then there is no icon, and
// closing the window quits instead of hiding it where nobody could reach it.
void DesktopService::makeTray()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        qCWarning(lcConsole) << "bandeja indisponível: a área de notificação não existe nesta sessão";
        return;
    }
    const QString path = QDir(m_assetDir).filePath(QStringLiteral("tray/murmelwick.ico"));
    const QIcon icon(path);
    if (!QFileInfo(path).isFile() || icon.isNull()) {
        qCWarning(lcConsole).noquote() << "bandeja indisponível: ícone" << path;
        return;
    }
    m_tray = new QSystemTrayIcon(icon, this);
    m_tray->setToolTip(QStringLiteral("Murmelwick"));
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            showWindow();
    });
    m_menu = new QMenu;
    connect(this, &QObject::destroyed, m_menu, &QObject::deleteLater);
    connect(m_menu, &QMenu::triggered, this, [this](QAction *a) { onTrayMenuItemClick(a->data().toString()); });
    buildTrayMenu();
    m_tray->setContextMenu(m_menu);
    m_tray->show();
}

void DesktopService::buildTrayMenu()
{
    if (!m_menu)
        return;
    m_menu->clear();
    auto add = [this](const QString &key, const QString &label) {
        QAction *a = m_menu->addAction(label);
        a->setData(key);
    };
    add(QStringLiteral("show"), QStringLiteral("Abrir o Murmelwick"));
    m_menu->addSeparator();
    for (const QString &status :
         {QStringLiteral("Online"), QStringLiteral("Ausente"), QStringLiteral("Ocupado"), QStringLiteral("Invisível")})
        add(QStringLiteral("st_") + status,
            (status == m_status ? QStringLiteral("●  ") : QStringLiteral("    ")) + status);
    m_menu->addSeparator();
    add(QStringLiteral("quit"), QStringLiteral("Sair do Murmelwick"));
}

bool DesktopService::trayShown() const
{
    return m_tray && m_tray->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void DesktopService::onTrayMenuItemClick(const QString &key)
{
    if (key == QLatin1String("show")) {
        showWindow();
    } else if (key == QLatin1String("quit")) {
        quit();
    } else if (key.startsWith(QLatin1String("st_"))) {
        // Only the main screen knows how to change the status; on the sign-in page nothing happens.
        if (onStatus)
            onStatus(key.mid(3));
    }
}

QCoro::Task<> DesktopService::showWindow()
{
    // Works whenever the window exists, so a hidden window can always come back.
    if (m_window && !m_quitting)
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
    if (m_ready)
        buildTrayMenu();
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
    // Hiding without a tray icon on the screen would leave no way back to the window.
    if (!m_closeToTray || m_quitting || !trayShown()) {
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
    // Later, not at once: the quit may come from inside the tray's own menu call.
    if (m_tray) {
        m_tray->hide();
        m_tray->deleteLater();
        m_tray = nullptr;
    }
    if (!m_window) {
        QCoreApplication::exit(0);
        co_return;
    }
    m_window->setCloseInterception(false);
    m_window->destroyWindow();
}

} // namespace mw
