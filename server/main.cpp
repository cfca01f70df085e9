// murmelwick-server: the local backend service.
#include <QCoreApplication>
#include <QCommandLineParser>

#include "core/context.h"
#include "core/db.h"
#include "core/http.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("murmelwick-server"));
    QCommandLineParser cli;
    cli.addHelpOption();
    cli.addOption({QStringLiteral("config"), QStringLiteral("INI settings file"), QStringLiteral("path")});
    cli.process(app);
    return 0;
}
