// The relay test's sentences against the real services: the stack's, which has a relay, and a
// second service process without one, which answers 503 turn_not_configured.
#include "calls_support.h"

#include "backend/backend.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace callstest;

TEST(RelayTest, TheStacksRelayIsReportedWorkingWithItsAddressCount)
{
    GW_NEED_STACK();
    if (qEnvironmentVariable("MW_TURN_PORT").isEmpty())
        GTEST_SKIP() << "no TURN relay in this stack";
    Person p = gwtest::makePerson(QStringLiteral("rt"));
    const QString text = gwtest::run(p->turnDiagnostic());
    EXPECT_EQ(text, QStringLiteral(
                        "O servidor de chamadas (TURN) está funcionando.\n\nRecebi 2 endereços de retransmissão. As "
                        "chamadas agora conseguem conectar mesmo entre redes difíceis (4G, redes de empresa, "
                        "roteadores restritos)."));
}

TEST(RelayTest, AServiceWithoutARelayAnswers503AndTheTestSaysTheSecretsAreMissing)
{
    GW_NEED_STACK();
    const QByteArray conninfo = qgetenv("MW_PG_CONNINFO");
    const QString bin = qEnvironmentVariable("MW_BUILD_DIR") + QStringLiteral("/bin/murmelwick-server");
    if (conninfo.isEmpty() || !QFile::exists(bin))
        GTEST_SKIP() << "needs MW_PG_CONNINFO and MW_BUILD_DIR";
    QTemporaryDir dir;
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    QFile ini(dir.path() + QStringLiteral("/s.conf"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[server]\naddress=127.0.0.1\nport=" + QByteArray::number(port) + "\ndata_dir=" + dir.path().toUtf8()
              + "/data\n[database]\nconninfo=" + conninfo + "\npool_size=2\n");
    ini.close();
    QProcess service;
    service.setProcessChannelMode(QProcess::ForwardedChannels);
    service.start(bin, {QStringLiteral("--config"), ini.fileName()});
    ASSERT_TRUE(service.waitForStarted());
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(port);
    QByteArray anon;
    QNetworkAccessManager nam;
    ASSERT_TRUE(waitUntil(
        [&] {
            QFile k(dir.path() + QStringLiteral("/data/keys/publishable"));
            if (k.open(QIODevice::ReadOnly))
                anon = k.readAll().trimmed();
            if (anon.isEmpty())
                return false;
            QNetworkReply *r = nam.get(QNetworkRequest(QUrl(url + QStringLiteral("/auth/v1/health"))));
            waitUntil([&] { return r->isFinished(); }, 5000, "the health answer");
            const bool up = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
            r->deleteLater();
            return up;
        },
        15000, "the second service"));

    mw::BackendClient client(QUrl(url), QString::fromUtf8(anon), mw::BackendClient::Persistence::memory);
    const QString tag = mw::Backend::newId().left(8);
    ASSERT_TRUE(gwtest::run(client.signUp(QStringLiteral("Sem Relay"),
                                          QStringLiteral("nr") + tag + QStringLiteral("@example.test"),
                                          QStringLiteral("Senha-forte-") + tag, QStringLiteral("nr") + tag)));
    // The raw answer: 503 with the code the diagnostic relies on.
    QNetworkRequest req(QUrl(url + QStringLiteral("/functions/v1/turn-credentials")));
    req.setRawHeader("apikey", anon);
    req.setRawHeader("Authorization", "Bearer " + client.accessToken().toUtf8());
    QNetworkReply *raw = nam.post(req, QByteArray());
    ASSERT_TRUE(waitUntil([&] { return raw->isFinished(); }, 10000, "the function's answer"));
    EXPECT_EQ(raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 503);
    EXPECT_TRUE(raw->readAll().contains("turn_not_configured"));
    raw->deleteLater();

    EXPECT_EQ(gwtest::run(client.turnDiagnostic()),
              QStringLiteral("A função existe, mas faltam os Secrets TURN_KEY_ID e TURN_KEY_API_TOKEN no Supabase."));
    // Calls still get the public STUN fallback.
    const QList<mw::IceServer> ice = gwtest::run(client.iceServers());
    ASSERT_EQ(ice.size(), 1);
    for (const QString &u : ice.first().urls)
        EXPECT_TRUE(u.startsWith(QLatin1String("stun:")));
    gwtest::run(client.signOutLocal());
    service.terminate();
    service.waitForFinished(5000);
}
