// Bad input through the service's real port: the key gate on every route, and
// framing a client should never send (oversized heads, cut-off or ambiguous
// bodies). Each is refused with a clear answer, nothing is written, and the
// service keeps serving. Skipped without MW_API_URL.
#include "stack.h"
#include "wire.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>

#include <gtest/gtest.h>

using stack::env;

namespace {

// Keeps no state between tests: each one makes its own accounts and addresses, so they can run in
// either order.
class BadInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip raised in SetUp also keeps the test body from running, so no request goes out
        // without a stack.
        if (!stack::available())
            GTEST_SKIP() << "MW_API_URL is not set";
    }
};

QByteArray signupBody(const QByteArray &email)
{
    return "{\"email\":\"" + email + "\",\"password\":\"Senha-forte-123\",\"data\":{\"username\":\"u"
           + email.left(email.indexOf('@')).replace('-', '_') + "\"}}";
}

// The count comes back as text, which is why callers compare it with "0" and "1".
QByteArray usersWith(const QByteArray &email)
{
    return stack::sqlOne("select count(*) from auth.users where email = $1", email);
}

QByteArray uniqueEmail(const char *prefix)
{
    static int n = 0;
    return prefix + QByteArray::number(QCoreApplication::applicationPid()) + "-" + QByteArray::number(n++)
           + QByteArray::number(QDateTime::currentMSecsSinceEpoch() % 100000000) + "@example.com";
}

} // namespace

TEST_F(BadInput, EveryRouteRefusesAMissingOrWrongKey)
{
    const stack::User u = stack::signUp("kg");
    ASSERT_FALSE(u.token.isEmpty()) << "sign-up failed";
    const QByteArray real = env("MW_ANON_KEY");
    QByteArray flipped = real;
    flipped[flipped.size() - 1] = flipped.back() == 'a' ? 'b' : 'a';
    const QByteArray email = uniqueEmail("kg");

    struct Route {
        QByteArray method, path, body;
        wire::Headers headers = {};
    };
    const wire::Headers upgrade{{"Upgrade", "websocket"},
                                {"Connection", "Upgrade"},
                                {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                {"Sec-WebSocket-Version", "13"}};
    const QList<Route> routes = {
        {"GET", "/auth/v1/user", {}},
        {"GET", "/auth/v1/settings", {}},
        {"POST", "/auth/v1/signup", signupBody(email)},
        {"POST", "/auth/v1/token?grant_type=password",
         "{\"email\":\"" + u.email + "\",\"password\":\"Senha-forte-123\"}"},
        {"POST", "/auth/v1/recover", "{\"email\":\"" + u.email + "\"}"},
        {"POST", "/auth/v1/logout?scope=global", {}},
        {"GET", "/rest/v1/profiles?select=id", {}},
        {"PATCH", "/rest/v1/profiles?id=eq." + u.id, "{\"personal_message\":\"sem chave\"}"},
        {"POST", "/rest/v1/rpc/my_contacts", "{}"},
        {"GET", "/storage/v1/bucket", {}},
        {"POST", "/storage/v1/object/list/avatars", "{\"prefix\":\"\"}"},
        {"POST", "/storage/v1/object/avatars/" + u.id + "/sem-chave.png", "png"},
        {"POST", "/functions/v1/turn-credentials", "{}"},
        {"GET", "/realtime/v1/websocket?vsn=2.0.0", {}, upgrade},
        {"POST", "/realtime/v1/api/broadcast", "{\"messages\":[{\"topic\":\"t\",\"event\":\"e\",\"payload\":{}}]}"},
    };
    struct Key {
        const char *what;
        QByteArray header, query, message;
    };
    const QList<Key> keys = {
        {"no key", {}, {}, "No API key found in request"},
        {"unknown key", "sb_publishable_0000000000000000000000000000000x", {}, "Invalid API key"},
        {"one character off", flipped, {}, "Invalid API key"},
        {"cut short", real.left(real.size() - 4), {}, "Invalid API key"},
        {"wrong key in the query", {}, "apikey=" + flipped, "Invalid API key"},
        {"user token as key", u.token, {}, "Invalid API key"},
    };
    for (const Route &r : routes) {
        for (const Key &k : keys) {
            SCOPED_TRACE((r.method + " " + r.path + " with " + k.what).constData());
            QByteArray path = r.path;
            if (!k.query.isEmpty())
                path += (path.contains('?') ? "&" : "?") + k.query;
            // A valid user token does not stand in for the key.
            const wire::Reply got = wire::request(r.method, path, r.body, k.header, u.token, r.headers);
            EXPECT_EQ(got.status, 401) << got.body.left(200).constData();
            EXPECT_EQ(got.json().value("message").toString().toUtf8(), k.message) << got.body.left(200).constData();
        }
    }
    // Nothing got through: no account, no profile change, no object, the session still works.
    EXPECT_EQ(usersWith(email), "0");
    EXPECT_EQ(stack::sqlOne(
                  "select count(*) from public.profiles where id = $1::uuid and personal_message = 'sem chave'", u.id),
              "0");
    EXPECT_EQ(stack::sqlOne("select count(*) from storage.objects where name like '%sem-chave.png'"), "0");
    EXPECT_EQ(wire::request("GET", "/auth/v1/user", {}, real, u.token).status, 200);
}

TEST_F(BadInput, BrokenFramingIsRefusedAndWritesNothing)
{
    const wire::Target t = wire::target();
    const QByteArray host = "Host: " + t.host + ":" + QByteArray::number(t.port) + "\r\n";
    const QByteArray key = "apikey: " + env("MW_ANON_KEY") + "\r\nContent-Type: application/json\r\n";
    const QByteArray head = "POST /auth/v1/signup HTTP/1.1\r\n" + host + key;

    struct Case {
        const char *what;
        QByteArray email; // the sign-up the bytes carry, which must not happen
        QByteArray raw;
        bool shutWrite; // the client gives up sending
        int status; // 0: no reply at all is right too, as long as the connection ends
    };
    QList<Case> cases;
    auto add = [&](const char *what, auto build, bool shutWrite, int status) {
        const QByteArray email = uniqueEmail("fr");
        cases.append({what, email, build(signupBody(email)), shutWrite, status});
    };
    add(
        "body cut short, then the client closes",
        [&](const QByteArray &b) {
            return head + "Content-Length: " + QByteArray::number(b.size() + 40) + "\r\n\r\n" + b;
        },
        true, 400);
    add(
        "chunk cut short, then the client closes",
        [&](const QByteArray &b) {
            return head + "Transfer-Encoding: chunked\r\n\r\n" + QByteArray::number(b.size() + 40, 16) + "\r\n" + b;
        },
        true, 400);
    add(
        "chunked body without its last chunk",
        [&](const QByteArray &b) {
            return head + "Transfer-Encoding: chunked\r\n\r\n" + QByteArray::number(b.size(), 16) + "\r\n" + b + "\r\n";
        },
        true, 400);
    add(
        "length shorter than the JSON",
        [&](const QByteArray &b) {
            return head + "Content-Length: " + QByteArray::number(b.size() - 3) + "\r\n\r\n" + b;
        },
        false, 400);
    add(
        "two different lengths",
        [&](const QByteArray &b) {
            return head + "Content-Length: " + QByteArray::number(b.size())
                   + "\r\nContent-Length: " + QByteArray::number(b.size() + 1) + "\r\n\r\n" + b + " ";
        },
        false, 400);
    add(
        "length and chunked together",
        [&](const QByteArray &b) {
            return head + "Content-Length: " + QByteArray::number(b.size()) + "\r\nTransfer-Encoding: chunked\r\n\r\n"
                   + b;
        },
        false, 400);
    add(
        "a transfer coding other than chunked",
        [&](const QByteArray &b) { return head + "Transfer-Encoding: gzip\r\n\r\n" + b; }, false, 501);
    add(
        "negative length", [&](const QByteArray &b) { return head + "Content-Length: -5\r\n\r\n" + b; }, false, 400);
    add(
        "length with trailing junk",
        [&](const QByteArray &b) { return head + "Content-Length: " + QByteArray::number(b.size()) + "x\r\n\r\n" + b; },
        false, 400);
    add(
        "NUL in a header value",
        [&](const QByteArray &b) {
            return head + QByteArray("X-Odd: a\0b\r\n", 12) + "Content-Length: " + QByteArray::number(b.size())
                   + "\r\n\r\n" + b;
        },
        false, 400);
    add(
        "head over the limit",
        [&](const QByteArray &b) {
            return head + "X-Filler: " + QByteArray(40 * 1024, 'a')
                   + "\r\nContent-Length: " + QByteArray::number(b.size()) + "\r\n\r\n" + b;
        },
        false, 431);
    add(
        "thousands of small headers",
        [&](const QByteArray &b) {
            QByteArray many;
            for (int i = 0; i < 4000; ++i)
                many += "X-H" + QByteArray::number(i) + ": v\r\n";
            return head + many + "Content-Length: " + QByteArray::number(b.size()) + "\r\n\r\n" + b;
        },
        false, 431);
    add(
        "target over the limit",
        [&](const QByteArray &b) {
            return "POST /auth/v1/signup?x=" + QByteArray(40 * 1024, 'q') + " HTTP/1.1\r\n" + host + key
                   + "Content-Length: " + QByteArray::number(b.size()) + "\r\n\r\n" + b;
        },
        false, 431);
    add(
        "bytes that are not UTF-8 in the JSON",
        [&](const QByteArray &b) {
            const QByteArray bad = QByteArray(b).replace("Senha", "Se\xff\xfeha");
            return head + "Content-Length: " + QByteArray::number(bad.size()) + "\r\n\r\n" + bad;
        },
        false, 400);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const wire::Reply r = wire::exchange(c.raw, 5000, c.shutWrite);
        EXPECT_FALSE(r.timedOut) << "the service neither answered nor closed";
        if (c.status == 0 || (c.shutWrite && r.status == 0)) {
            EXPECT_TRUE(r.closed);
        } else {
            EXPECT_EQ(r.status, c.status) << r.head.left(200).constData();
            EXPECT_TRUE(r.isJsonObject()) << r.body.left(200).constData();
        }
        EXPECT_FALSE(r.status >= 200 && r.status < 300) << r.body.left(200).constData();
        EXPECT_EQ(usersWith(c.email), "0") << "a refused request created the account";
    }
    // Still serving, on a fresh connection and for a well-formed sign-up.
    EXPECT_EQ(wire::request("GET", "/auth/v1/health").status, 200);
    const QByteArray email = uniqueEmail("fr");
    EXPECT_EQ(wire::request("POST", "/auth/v1/signup", signupBody(email), env("MW_ANON_KEY"), {}, {}, 15000).status,
              200);
    EXPECT_EQ(usersWith(email), "1");
}
