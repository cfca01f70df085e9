// The murmelwick program: makes the main window, loads the application module
// from data/ beside the executable and runs the event loop. Everything the
// messenger does lives in the module.

#include "host_os.h"

#include "platform/host_context.h"
#include "platform/services.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QLibrary>
#include <QLoggingCategory>
#include <QPointer>
#include <QWidget>
#include <QWindow>

namespace {

// Console lines begin "Murmelwick: " (the category name, by Qt's default pattern), as the module's do.
Q_LOGGING_CATEGORY(lcHost, "Murmelwick")

class NativeMessages final : public QAbstractNativeEventFilter {
public:
    explicit NativeMessages(QWidget *w) : m_window(w) {}
    bool nativeEventFilter(const QByteArray &, void *message, qintptr *) override
    {
        if (m_window)
            mw::host::onNativeMessage(reinterpret_cast<void *>(m_window->winId()), message);
        return false;
    }

private:
    QPointer<QWidget> m_window;
};

void showAfterFirstFrame(void *hostData)
{
    if (auto *w = static_cast<QWidget *>(hostData))
        w->show();
}

} // namespace

int main(int argc, char **argv)
{
    mw::host::prepareConsole();
    const bool com = mw::host::initComApartment();

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Murmelwick"));
    QApplication::setApplicationDisplayName(QStringLiteral("Murmelwick"));
    QApplication::setDesktopFileName(QStringLiteral("murmelwick"));
    // Only destroying the window ends the program; hiding it (tray) does not.
    QApplication::setQuitOnLastWindowClosed(false);

    const QString dataDir = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data"));
    const QByteArray assetDir = QDir(dataDir).filePath(QStringLiteral("assets")).toUtf8();

    QPointer<QWidget> window = new QWidget;
    window->setWindowTitle(QStringLiteral("Murmelwick"));
    window->move(10, 10);
    window->resize(1280, 720);
    window->winId(); // the native window exists from here on
    if (!window->windowHandle())
        return 1;
    QObject::connect(window, &QObject::destroyed, &app, [] { QCoreApplication::quit(); });
    mw::host::applyTitleBarTheme(reinterpret_cast<void *>(window->winId()));
    NativeMessages nativeMessages(window);
    app.installNativeEventFilter(&nativeMessages);

    QLibrary module(QDir(dataDir).filePath(QStringLiteral("app")));
    if (!module.load()) {
        qCCritical(lcHost).noquote() << "não consegui carregar o módulo do aplicativo:" << module.errorString();
        return 1;
    }
    const auto entry = reinterpret_cast<MwAppEntry>(module.resolve(kMwAppEntryName));
    if (!entry) {
        qCCritical(lcHost).noquote() << "o módulo do aplicativo não tem ponto de entrada:" << module.errorString();
        return 1;
    }

    const mw::platform::Services services = mw::platform::createServices(window, &app);

    // Arguments without the program name.
    MwHostContext ctx{};
    ctx.version = kMwHostContextVersion;
    ctx.argc = argc > 0 ? argc - 1 : 0;
    ctx.argv = argc > 0 ? argv + 1 : argv;
    ctx.window = window;
    ctx.assetDir = assetDir.constData();
    ctx.services = &services;
    ctx.firstFrame = &showAfterFirstFrame;
    ctx.hostData = window.data();
    if (entry(&ctx) != 0)
        return 1;

    const int code = QApplication::exec();
    app.removeNativeEventFilter(&nativeMessages);
    delete window.data(); // the module's widgets go while the module is loaded
    if (com)
        mw::host::releaseComApartment();
    return code;
}
