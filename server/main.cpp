// murmelwick-server: the local backend service.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "core/context.h"
#include "core/db.h"
#include "core/gate.h"
#include "core/http.h"

#include "auth/auth.h"
#include "rest/rest.h"
#include "storage/storage.h"
#include "realtime/realtime.h"
#include "functions/functions.h"

Q_LOGGING_CATEGORY(lcMain, "mws.main")

// A signal handler may only write to a pipe; the event loop reads it and quits cleanly.
static int g_signalPipe[2] = {-1, -1};
// The byte's value carries nothing; its arrival makes the other end readable. A failed write is
// ignored, as a handler can do nothing about it.
static void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const auto n = ::write(g_signalPipe[1], &c, 1);
}

int main(int argc, char **argv)
{
    // Qt's own event dispatcher wakes faster than the GLib one for many sockets (fan-out to
    // hundreds of realtime clients); a caller's explicit choice still wins.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("murmelwick-server"));
    QCommandLineParser cli;
    cli.setApplicationDescription(QStringLiteral("Murmelwick local backend service"));
    cli.addHelpOption();
    cli.addOption({QStringLiteral("config"), QStringLiteral("INI settings file"), QStringLiteral("path")});
    cli.process(app);

    mws::ServerContext context;
    const QString configPath = cli.value(QStringLiteral("config"));
    if (!configPath.isEmpty() && !context.config.load(configPath)) {
        qCCritical(lcMain).noquote() << "cannot read the settings file" << configPath;
        return 2;
    }
    const QString dataDir = context.config.dataDir();
    try {
        QDir().mkpath(dataDir);
        context.keys = mws::Keys::loadOrCreate(dataDir);
    } catch (const std::exception &e) {
        qCCritical(lcMain) << e.what();
        return 2;
    }

    const QByteArray conninfo = context.config.value(QStringLiteral("database/conninfo")).toString().toUtf8();
    mws::PgPool pool(conninfo, context.config.value(QStringLiteral("database/pool_size"), 16).toInt());
    context.db = &pool;

    mws::HttpServer http;
    context.http = &http;
    mws::HttpLimits limits;
    limits.maxHeaderBytes = context.config.value(QStringLiteral("server/max_header_bytes"), 32 * 1024).toLongLong();
    limits.maxBodyBytes = context.config.value(QStringLiteral("server/max_body_bytes"), 50 * 1024 * 1024).toLongLong();
    limits.headTimeoutMs =
        context.config.value(QStringLiteral("server/request_head_timeout_ms"), limits.headTimeoutMs).toInt();
    limits.maxConnectionsPerAddress =
        context.config.value(QStringLiteral("server/max_connections_per_address"), limits.maxConnectionsPerAddress)
            .toInt();
    limits.maxUnfinishedBodyBytes =
        context.config.value(QStringLiteral("server/max_unfinished_body_bytes"), limits.maxUnfinishedBodyBytes)
            .toLongLong();
    http.setLimits(limits);
    http.gate = [&context](const mws::HttpRequest &req) { return mws::apiKeyGate(context, req); };

    mws::installAuth(context);
    mws::installRest(context);
    mws::installStorage(context);
    mws::installRealtime(context);
    mws::installFunctions(context);

    const QHostAddress address(
        context.config.value(QStringLiteral("server/address"), QStringLiteral("127.0.0.1")).toString());
    const quint16 port = quint16(context.config.value(QStringLiteral("server/port"), 24321).toUInt());
    if (!http.listen(address, port)) {
        qCCritical(lcMain).noquote() << "cannot listen on" << address.toString() << port;
        return 1;
    }
    qCInfo(lcMain).noquote() << "listening on" << context.config.publicUrl();

    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) == 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &app, [] {
            qCInfo(lcMain) << "stopping";
            QCoreApplication::quit();
        });
        std::signal(SIGTERM, onSignal);
        std::signal(SIGINT, onSignal);
    }
    const int rc = app.exec();
    return rc;
}
