// Compiled together with the real host's main.cpp: the probe is installed
// the moment the host makes its QApplication, and watches for MW_BENCH_TARGET.

#include "probe.h"

#include <QCoreApplication>

static void installFromEnvironment()
{
    const QByteArray target = qgetenv("MW_BENCH_TARGET");
    bench::installProbe(target.isEmpty() ? "mw::AuthPage" : target.constData());
}

Q_COREAPP_STARTUP_FUNCTION(installFromEnvironment)
