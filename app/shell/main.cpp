// The module's entry: the start-up sequence, each step awaited in turn.

#include "backend/backend.h"
#include "calls/media_engine.h"
#include "shell/accessibility.h"
#include "feedback/native_notifier.h"
#include "feedback/sound_service.h"
#include "shell/app_prefs.h"
#include "shell/console_log.h"
#include "shell/desktop_service.h"
#include "shell/murmelwick_app.h"
#include "ui/theme.h"

#include "platform/host_context.h"
#include "platform/services.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace mw {

namespace {

struct StartContext {
    QPointer<QWidget> window;
    QString assetDir;
    platform::Services services;
    void (*firstFrame)(void *) = nullptr;
    void *hostData = nullptr;
};

// Ends the run with `code` once the event loop turns (start-up may still be
// inside the host's call when it decides).
void endProcess(int code)
{
    QTimer::singleShot(0, QCoreApplication::instance(), [code] { QCoreApplication::exit(code); });
}

// Builds made with the tests let a suite that starts the real program point it
// at the suite's own stack; other builds only know the built-in project.
QCoro::Task<> initBackend()
{
#ifdef MW_TEST_SEAMS
    const QString url = qEnvironmentVariable("MW_TEST_BACKEND_URL");
    if (!url.isEmpty()) {
        co_await Backend::init(url, qEnvironmentVariable("MW_TEST_PUBLISHABLE_KEY"));
        co_return;
    }
#endif
    co_await Backend::init();
}

// Builds made with the tests let a suite run calls on a machine without a sound server or
// camera: MW_TEST_MEDIA=1 puts test sources where the user chose the system default.
void useTestMedia()
{
#ifdef MW_TEST_SEAMS
    if (qEnvironmentVariableIntValue("MW_TEST_MEDIA") != 1)
        return;
    MediaChoice test;
    test.micElement = QStringLiteral("audiotestsrc is-live=true wave=sine volume=0.3 freq=660");
    test.camElement = QStringLiteral("videotestsrc is-live=true pattern=ball");
    test.speakerElement = QStringLiteral("fakesink sync=true");
    setDefaultMediaElements(test);
#endif
}

QCoro::Task<> startUp(StartContext ctx)
{
    // The platform services and the theme are ready before any screen exists.
    a11y::install();
    useTestMedia();
    DesktopService::instance()->attach(ctx.services.window);
    DesktopService::instance()->setAssetDir(ctx.assetDir);
    NativeNotifier::instance()->attach(ctx.services.notifier);
    SoundService::instance()->setAssetDir(ctx.assetDir);
    Theme::loadFonts(QDir(ctx.assetDir).filePath(QStringLiteral("fonts")));

    // The saved preferences load before anything reads them.
    co_await AppPrefs::load();

    // A second instance asks the first to come forward and ends.
    if (!co_await DesktopService::instance()->claimSingleInstance()) {
        endProcess(0);
        co_return;
    }

    // Tray and notifications: neither fails; each logs its own line and stays off.
    co_await DesktopService::instance()->init();
    co_await NativeNotifier::instance()->init();

    // Without a backend there is nothing to show: the run ends.
    try {
        co_await initBackend();
    } catch (const std::exception &e) {
        qCWarning(lcConsole).noquote() << "servidor indisponível:" << e.what();
    }
    if (!ctx.window)
        co_return;
    if (!Backend::initialized()) {
        endProcess(1);
        co_return;
    }

    // The screens; the host shows the window on their first frame.
    auto *layout = new QVBoxLayout(ctx.window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new MurmelwickApp(ctx.window));
    if (ctx.firstFrame)
        ctx.firstFrame(ctx.hostData);
}

} // namespace

} // namespace mw

extern "C" Q_DECL_EXPORT int murmelwick_app_main(const MwHostContext *host)
{
    if (!host || host->version != kMwHostContextVersion || !host->window || !host->services)
        return 1;
    mw::StartContext ctx;
    ctx.window = host->window;
    ctx.assetDir = QString::fromUtf8(host->assetDir ? host->assetDir : "");
    ctx.services = *host->services;
    ctx.firstFrame = host->firstFrame;
    ctx.hostData = host->hostData;
    mw::startUp(std::move(ctx));
    return 0;
}
