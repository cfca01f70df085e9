#include "backend/backend.h"

#include <QRegularExpression>
#include <QSet>

#include "../support/run_task.h"

#include <gtest/gtest.h>

using namespace mw;

TEST(ProvisioningUri, EncodesTheAddressAsOneUriComponent)
{
    EXPECT_EQ(totpProvisioningUri(QStringLiteral("ana+x@example.com"), QStringLiteral("JBSWY3DP")),
              QStringLiteral("otpauth://totp/Murmelwick:ana%2Bx%40example.com?secret=JBSWY3DP&issuer=Murmelwick"));
    EXPECT_EQ(totpProvisioningUri(QString(), QStringLiteral("S")),
              QStringLiteral("otpauth://totp/Murmelwick:conta?secret=S&issuer=Murmelwick"));
    EXPECT_EQ(totpProvisioningUri(QString::fromUtf8("joão é@x.br"), QStringLiteral("S")),
              QStringLiteral("otpauth://totp/Murmelwick:jo%C3%A3o%20%C3%A9%40x.br?secret=S&issuer=Murmelwick"));
}

TEST(NewId, VersionFourLowerCaseAndUnique)
{
    static const QRegularExpression shape(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    QSet<QString> seen;
    for (int i = 0; i < 2000; ++i) {
        const QString id = Backend::newId();
        ASSERT_TRUE(shape.match(id).hasMatch()) << id.toStdString();
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000);
}

TEST(Client, ProjectReferenceAndSessionKey)
{
    const std::pair<const char *, const char *> cases[] = {
        {"https://abcdefghijklmnop.supabase.co", "sb-abcdefghijklmnop-auth-token"},
        // Local stacks on one machine: each its own name.
        {"http://127.0.0.1:54321", "sb-127-0-0-1-54321-auth-token"},
        {"http://127.0.0.1:56391", "sb-127-0-0-1-56391-auth-token"},
        {"http://localhost:54321/", "sb-localhost-54321-auth-token"},
        {"http://[::1]:54321", "sb---1-54321-auth-token"},
    };
    for (const auto &[url, key] : cases) {
        BackendClient c(QUrl(QString::fromLatin1(url)), QStringLiteral("k"), BackendClient::Persistence::memory);
        EXPECT_EQ(c.storageKey().toStdString(), key);
    }
}

TEST(Client, SignedOutOperationsNeedNoService)
{
    // Port 9 is the discard port: nothing listens, nothing may be sent anyway.
    BackendClient c(QUrl(QStringLiteral("http://127.0.0.1:9")), QStringLiteral("k"),
                    BackendClient::Persistence::memory);
    EXPECT_FALSE(c.userId());
    EXPECT_FALSE(mwtest::run(c.myProfile()));
    EXPECT_FALSE(mwtest::run(c.mfaNeeded()));
    try {
        mwtest::run(c.updateProfile(QStringLiteral("A"), QString(), QStringLiteral("Online")));
        FAIL() << "updateProfile without a user";
    } catch (const PlainError &e) {
        EXPECT_EQ(e.message(), QString::fromUtf8("Você não está logado."));
    }
    // Operations that never fail give their stated value on a refused connection.
    EXPECT_TRUE(mwtest::run(c.legalAccepted()));
    EXPECT_FALSE(mwtest::run(c.suspensionReason()));
    EXPECT_FALSE(mwtest::run(c.loginIsRecent()));
    mwtest::run(c.markRead(QStringLiteral("c")));
    // One that throws does so with a socket-level transport error.
    try {
        mwtest::run(c.myContacts());
        FAIL() << "myContacts on a refused connection";
    } catch (const TransportError &e) {
        EXPECT_TRUE(e.socketLevel());
        EXPECT_EQ(Backend::friendlyError(e),
                  QString::fromUtf8("Sem conexão com a internet. Confira sua rede e tente de novo."));
    }
}
