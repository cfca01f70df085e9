// The static gateway over the default client.

#include "backend/backend.h"
#include "backend/transport.h"
#include "shell/build_settings.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <memory>

namespace mw {

namespace {

std::unique_ptr<BackendClient> &defaultClient()
{
    static std::unique_ptr<BackendClient> client;
    return client;
}

} // namespace

QCoro::Task<void> Backend::init()
{
    co_await init(QString::fromUtf8(build::backendUrl), QString::fromUtf8(build::publishableKey));
}

QCoro::Task<void> Backend::init(QString projectUrl, QString publishableKey)
{
    auto &c = defaultClient();
    if (c)
        co_return;
    c = std::make_unique<BackendClient>(QUrl(projectUrl), publishableKey, BackendClient::Persistence::stored);
    co_await c->start();
}

BackendClient &Backend::client()
{
    auto &c = defaultClient();
    if (!c)
        qFatal("Murmelwick: Backend::client() before Backend::init()");
    return *c;
}

bool Backend::initialized() { return bool(defaultClient()); }

void Backend::shutdown()
{
    // Coroutines of the old client may still be suspended (a request, a keychain job): it
    // stays alive until they have failed out, and the next init makes a new one meanwhile.
    if (BackendClient *c = defaultClient().release())
        c->closeWhenIdle();
}

QString Backend::newId()
{
    quint32 words[4];
    QRandomGenerator::system()->generate(std::begin(words), std::end(words));
    unsigned char b[16];
    for (int i = 0; i < 4; ++i) {
        b[i * 4] = uchar(words[i] >> 24);
        b[i * 4 + 1] = uchar(words[i] >> 16);
        b[i * 4 + 2] = uchar(words[i] >> 8);
        b[i * 4 + 3] = uchar(words[i]);
    }
    b[6] = uchar((b[6] & 0x0f) | 0x40);
    b[8] = uchar((b[8] & 0x3f) | 0x80);
    static const char hex[] = "0123456789abcdef";
    QString out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += u'-';
        out += QLatin1Char(hex[b[i] >> 4]);
        out += QLatin1Char(hex[b[i] & 0xf]);
    }
    return out;
}

} // namespace mw
