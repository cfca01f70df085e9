// Tokens and keys: what the service accepts and what it refuses.
#include "core/context.h"
#include "core/crypto.h"
#include "core/gate.h"
#include "core/http.h"
#include "../support/run_task.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace mws;

namespace {

// Tests, all in this process, how tokens are signed and refused, how request headers become a
// caller role, which requests pass the key gate, and how key files and settings are read. The
// token, caller and gate tests share one context with fixed keys, so none of them may change it.
// Two small helpers turn a thrown ApiError into its code, so accepted and refused input compare as
// plain byte strings. The key and settings tests work in a temporary directory of their own.
ServerContext &testContext()
{
    // Both statics are set up on the first call, in this order, so the lambda fills the keys once
    // and later calls return the same object.
    static ServerContext c;
    static bool init = [] {
        c.keys.jwtSecret = "test-secret-0123456789";
        c.keys.publishable = "sb_publishable_testtesttesttesttesttesttesttest";
        c.keys.service = "sb_secret_testtesttesttesttesttesttesttest00";
        return true;
    }();
    Q_UNUSED(init);
    return c;
}

// Builds a token with any header and secret, which signJwt has no parameters for. The signature
// covers the encoded header and payload joined by a dot, not the raw JSON, so a forged token is
// well formed and only the chosen part is off.
QByteArray forge(const QByteArray &header, const QJsonObject &claims, const QByteArray &secret)
{
    const QByteArray h = crypto::base64Url(header);
    const QByteArray p = crypto::base64Url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    return h + '.' + p + '.' + crypto::base64Url(crypto::hmacSha256(secret, h + '.' + p));
}

// Runs a task to its end on a local loop; exceptions come back as "error:<code>".
QCoro::Task<void> roleOf(QCoro::Task<Caller> t, QByteArray *out)
{
    // Catching inside the coroutine gives the waiting side a value on refusal too. The result is
    // written only after the await, so out must outlive the task.
    try {
        *out = (co_await std::move(t)).role.toUtf8();
    } catch (const ApiError &e) {
        *out = "error:" + e.code;
    }
}

// Returns the code of the ApiError that f throws, or "accepted" if it returns normally. Other
// exception types are not caught and fail the test.
QByteArray codeOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const ApiError &e) {
        return e.code;
    }
    return "accepted";
}

} // namespace

TEST(Jwt, SignedTokensVerifyAndForgedOnesDoNot)
{
    ServerContext &c = testContext();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QJsonObject claims{{"sub", "u1"}, {"role", "authenticated"}, {"exp", double(now + 60)}};
    const QByteArray good = c.signJwt(claims);
    EXPECT_EQ(c.decodeJwt(good).value("sub").toString(), "u1");

    const QByteArray hs = R"({"alg":"HS256","typ":"JWT"})";
    QByteArray tampered = good;
    const QList<QByteArray> parts = good.split('.');
    QJsonObject elevated = claims;
    elevated["role"] = "service_role";
    tampered =
        parts[0] + '.' + crypto::base64Url(QJsonDocument(elevated).toJson(QJsonDocument::Compact)) + '.' + parts[2];

    const struct {
        const char *name;
        QByteArray token;
        QByteArray code;
    } cases[] = {
        {"payload swapped", tampered, "bad_jwt"},
        {"wrong secret", forge(hs, claims, "another-secret"), "bad_jwt"},
        {"alg none", crypto::base64Url(R"({"alg":"none"})") + '.' + parts[1] + '.', "bad_jwt"},
        {"alg none with signature", forge(R"({"alg":"none"})", claims, c.keys.jwtSecret), "bad_jwt"},
        {"expired", c.signJwt(QJsonObject{{"sub", "u1"}, {"role", "authenticated"}, {"exp", double(now - 1)}}),
         "jwt_expired"},
        {"no exp", c.signJwt(QJsonObject{{"sub", "u1"}, {"role", "authenticated"}}), "bad_jwt"},
        {"exp as text", c.signJwt(QJsonObject{{"sub", "u1"}, {"exp", "9999999999"}}), "bad_jwt"},
        {"two segments", parts[0] + '.' + parts[1], "bad_jwt"},
        {"garbage", "%%%.###.!!!", "bad_jwt"},
        {"payload not json",
         parts[0] + '.' + crypto::base64Url("nope") + '.'
             + crypto::base64Url(crypto::hmacSha256(c.keys.jwtSecret, parts[0] + '.' + crypto::base64Url("nope"))),
         "bad_jwt"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(codeOf([&] { c.decodeJwt(k.token); }), k.code);
    }
}

TEST(Jwt, CallerFromKeysAndUnknownRolesRefused)
{
    ServerContext &c = testContext();
    HttpRequest req;
    req.path = "/rest/v1/x";
    auto resolve = [&](const QByteArray &apikey, const QByteArray &auth) -> QByteArray {
        req.headers.clear();
        if (!apikey.isEmpty())
            req.headers.insert("apikey", apikey);
        if (!auth.isEmpty())
            req.headers.insert("authorization", auth);
        QByteArray out;
        mwtest::run(roleOf(c.resolveCaller(req), &out), "the caller to resolve");
        return out;
    };
    EXPECT_EQ(resolve(c.keys.publishable, {}), "anon");
    EXPECT_EQ(resolve(c.keys.publishable, "Bearer " + c.keys.publishable), "anon");
    EXPECT_EQ(resolve(c.keys.publishable, "Bearer " + c.keys.service), "service_role");
    EXPECT_EQ(resolve(c.keys.service, {}), "service_role");
    EXPECT_EQ(resolve({}, {}), "error:no_api_key");
    EXPECT_EQ(resolve("sb_publishable_wrong", {}), "error:invalid_api_key");
    EXPECT_EQ(resolve(c.keys.publishable.chopped(1), {}), "error:invalid_api_key");
    EXPECT_EQ(resolve(c.keys.publishable, "Basic abc"), "error:no_authorization");
    const double exp = double(QDateTime::currentSecsSinceEpoch() + 60);
    EXPECT_EQ(resolve(c.keys.publishable, "Bearer " + c.signJwt(QJsonObject{{"role", "postgres"}, {"exp", exp}})),
              "error:bad_jwt");
    EXPECT_EQ(resolve(c.keys.publishable, "Bearer " + c.signJwt(QJsonObject{{"role", "anon"}, {"exp", exp}})), "anon");

    Caller caller;
    caller.role = "authenticated";
    caller.claims = QJsonObject{{"sub", "u"}, {"role", "service_role"}};
    EXPECT_EQ(QJsonDocument::fromJson(caller.claimsJson()).object().value("role").toString(), "authenticated");
}

// The gate returns a response to refuse and an empty optional to let through. One request is
// altered from step to step, so what an earlier step set must be cleared before the next.
TEST(Gate, ApiKeyChecksAndExemptPaths)
{
    ServerContext &c = testContext();
    HttpRequest req;
    req.path = "/rest/v1/profiles";
    auto r = apiKeyGate(c, req);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 401);
    EXPECT_TRUE(r->body.contains("No API key found in request"));
    req.headers.insert("apikey", "nope");
    r = apiKeyGate(c, req);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->body.contains("Invalid API key"));
    req.headers.insert("apikey", c.keys.publishable);
    EXPECT_FALSE(apiKeyGate(c, req).has_value());
    // Drops the header key so that the query key alone is tested.
    req.headers.clear();
    req.query = {{"apikey", QString::fromLatin1(c.keys.service)}};
    EXPECT_FALSE(apiKeyGate(c, req).has_value()) << "the WebSocket carries the key in the query";
    // A key left in the query would let the open paths below pass for the wrong reason.
    req.query.clear();
    for (const char *open : {"/auth/v1/health", "/storage/v1/object/sign/b/p", "/storage/v1/object/public/b/p"}) {
        req.path = QString::fromLatin1(open);
        EXPECT_FALSE(apiKeyGate(c, req).has_value()) << open;
    }
    req.path = "/auth/v1/verify";
    req.method = "GET";
    EXPECT_FALSE(apiKeyGate(c, req).has_value()) << "the link in a mail carries no key";
    // The exemption depends on the method too: the same path without a key passes as GET and is
    // refused as POST.
    req.method = "POST";
    EXPECT_TRUE(apiKeyGate(c, req).has_value());
}

TEST(Keys, CreatedOnceOwnerOnly)
{
    QTemporaryDir dir;
    const Keys a = Keys::loadOrCreate(dir.path());
    EXPECT_TRUE(a.publishable.startsWith("sb_publishable_"));
    EXPECT_EQ(a.publishable.size(), int(qstrlen("sb_publishable_")) + 32);
    EXPECT_TRUE(a.service.startsWith("sb_secret_"));
    EXPECT_GE(a.jwtSecret.size(), 32);
    EXPECT_NE(a.turnSecret, a.signedUrlSecret);
    const Keys b = Keys::loadOrCreate(dir.path());
    EXPECT_EQ(a.jwtSecret, b.jwtSecret);
    EXPECT_EQ(a.turnSecret, b.turnSecret);
    for (const char *f : {"jwt", "publishable", "service", "signed_url", "turn"}) {
        const QFileInfo fi(dir.path() + "/keys/" + f);
        EXPECT_EQ(fi.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther), 0)
            << f;
    }
    const QFileInfo d(dir.path() + "/keys");
    EXPECT_EQ(d.permissions() & (QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup), 0);
}

TEST(Config, IniKeysTheDevScriptWrites)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/s.conf";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[server]\naddress=127.0.0.1\nport=5555\ndata_dir=/tmp/d\npublic_url=http://127.0.0.1:5555/\n"
            "[database]\nconninfo=host=127.0.0.1 port=1 dbname=postgres user=postgres password=abc\n"
            "[turn]\nurls=turn:127.0.0.1:3478?transport=udp,turn:127.0.0.1:3478?transport=tcp\nstun_urls=stun:127.0.0."
            "1:3478\n");
    f.close();
    Config c;
    ASSERT_TRUE(c.load(path));
    EXPECT_EQ(c.publicUrl(), "http://127.0.0.1:5555");
    EXPECT_EQ(c.dataDir(), "/tmp/d");
    EXPECT_EQ(c.value("database/conninfo").toString(),
              "host=127.0.0.1 port=1 dbname=postgres user=postgres password=abc");
    EXPECT_EQ(c.list("turn/urls"),
              QStringList({"turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp"}));
    EXPECT_EQ(c.list("turn/stun_urls"), QStringList({"stun:127.0.0.1:3478"}));
    EXPECT_TRUE(c.list("turn/none").isEmpty());
}
