#pragma once

// Ties the program to the desktop: window set-up and the title-bar buttons,
// what closing means, the active state, the single-instance claim and the
// orderly quit. One instance per process.
//
// Single instance: the first program listens on 127.0.0.1:47653; a later start
// sends "MURMELWICK_SHOW", and ends when the answer is "OK". The port is one per
// machine, so with several users signed in only the first can run the program.
// Test seam: in builds made with the tests (MW_TEST_SEAMS), the environment
// variable MW_TEST_NO_SINGLE_INSTANCE=1 skips the claim, so tests can run
// several programs at once; release builds (-DMW_BUILD_TESTS=OFF) ignore it.

#include <QObject>
#include <QPointer>

#include "platform/window_services.h"

#include <qcoro/qcorotask.h>

#include <functional>

class QMenu;
class QSystemTrayIcon;
class QTcpServer;
class QTcpSocket;

namespace mw {

class DesktopService : public QObject {
    Q_OBJECT
public:
    static DesktopService *instance();

    // The host window's services; set once by start-up before anything else.
    void attach(platform::WindowServices *window);
    platform::WindowServices *window() const { return m_window; }
    // The packaged asset folder (the tray icon is "tray/murmelwick.ico" below it).
    void setAssetDir(const QString &dir) { m_assetDir = dir; }

    // True when this process is to go on running (see the exchange in the .cpp).
    QCoro::Task<bool> claimSingleInstance();
    QCoro::Task<> init();

    QCoro::Task<> showWindow();
    QCoro::Task<bool> isActive();
    QCoro::Task<> setStatus(QString status);
    QCoro::Task<> setCloseToTray(bool value);
    QCoro::Task<> minimize();
    QCoro::Task<> toggleMaximize();
    QCoro::Task<> requestClose();
    QCoro::Task<> startDragging();
    QCoro::Task<> quit();

    bool ready() const { return m_ready; }
    // A tray icon exists and the desktop shows it; only then does closing hide the window.
    bool trayShown() const;
    QSystemTrayIcon *trayIcon() const { return m_tray; }
    QMenu *trayMenu() const { return m_menu; }
    // The tray menu's item with this key ("show", "st_Online", ..., "quit").
    void onTrayMenuItemClick(const QString &key);
    bool closeToTray() const { return m_closeToTray; }
    bool quitting() const { return m_quitting; }
    const QString &status() const { return m_status; }
    bool isMaximized() const;

    // Set by the main screen while it lives.
    std::function<void(QString)> onStatus;
    std::function<QCoro::Task<>()> onPrepareQuit;

    static constexpr quint16 kInstancePort = 47653;

signals:
    void maximizedChanged(bool maximized);

private:
    explicit DesktopService(QObject *parent = nullptr);
    void onWindowClose();
    void serve(QTcpSocket *socket);
    bool eventFilter(QObject *watched, QEvent *event) override;
    void answerShowRequests();
    void makeTray();
    void buildTrayMenu();

    QPointer<platform::WindowServices> m_window;
    QTcpServer *m_listener = nullptr;
    bool m_closeToTray = true;
    bool m_ready = false;
    bool m_quitting = false;
    QString m_status = QStringLiteral("Online");
    QString m_assetDir;
    bool m_shownOnce = false; // start-up has put the window on the screen
    QSystemTrayIcon *m_tray = nullptr;
    QMenu *m_menu = nullptr;
    QList<QPointer<QTcpSocket>> m_waitingForWindow; // show requests before the window was up
};

} // namespace mw
