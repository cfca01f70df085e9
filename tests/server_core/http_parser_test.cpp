// The request parser as a table of cases, garbage included.
#include "core/http.h"

#include <gtest/gtest.h>
#include <random>

using namespace mws;

namespace {

struct Case {
    const char *name;
    QByteArray input;
    ParseResult::State state;
    int status = 0; // for errors
    const char *path = nullptr; // for complete requests
    QByteArray body = {};
};

// Small enough for short inputs to cross: a length of 65 is one over the body limit, and a header
// value of 600 bytes is over the head limit.
HttpLimits smallLimits()
{
    HttpLimits l;
    l.maxHeaderBytes = 512;
    l.maxBodyBytes = 64;
    return l;
}

} // namespace

TEST(HttpParser, TableOfCases)
{
    const Case cases[] = {
        {"simple get", "GET /rest/v1/messages?select=id HTTP/1.1\r\nHost: x\r\n\r\n", ParseResult::Complete, 0,
         "/rest/v1/messages"},
        {"percent-decoded path", "GET /storage/v1/object/a%20b/c%C3%A9 HTTP/1.1\r\n\r\n", ParseResult::Complete, 0,
         "/storage/v1/object/a b/c\u00e9"},
        {"absolute form", "GET http://h:1/auth/v1/health HTTP/1.1\r\n\r\n", ParseResult::Complete, 0,
         "/auth/v1/health"},
        {"content-length body", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", ParseResult::Complete, 0, "/a",
         "hello"},
        {"partial body", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", ParseResult::NeedMore},
        {"partial head", "GET /a HTTP/1.1\r\nHost: x\r\n", ParseResult::NeedMore},
        {"chunked with extension and trailer",
         "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n",
         ParseResult::Complete, 0, "/a", "abcde"},
        {"chunked partial", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", ParseResult::NeedMore},
        {"chunk size not hex", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
         ParseResult::Error, 400},
        {"chunk without its CRLF", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY0\r\n\r\n",
         ParseResult::Error, 400},
        {"chunked over the body limit", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n",
         ParseResult::Error, 413},
        {"content-length over the limit", "POST /a HTTP/1.1\r\nContent-Length: 65\r\n\r\n", ParseResult::Error, 413},
        {"huge content-length", "POST /a HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
         ParseResult::Error, 413},
        {"negative content-length", "POST /a HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ParseResult::Error, 400},
        {"conflicting content-length", "POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         ParseResult::Error, 400},
        {"te and cl together", "POST /a HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         ParseResult::Error, 400},
        {"unknown transfer coding", "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", ParseResult::Error, 501},
        {"header too large", "GET /a HTTP/1.1\r\nX: " + QByteArray(600, 'a') + "\r\n\r\n", ParseResult::Error, 431},
        {"endless header line", "GET /a HTTP/1.1\r\nX: " + QByteArray(600, 'a'), ParseResult::Error, 431},
        {"unknown method", "BREW /pot HTTP/1.1\r\n\r\n", ParseResult::Error, 501},
        {"http/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", ParseResult::Error, 505},
        {"no version", "GET /\r\n\r\n", ParseResult::Error, 400},
        {"lower-case method bytes", "get / HTTP/1.1\r\n\r\n", ParseResult::Error, 501},
        {"binary garbage", QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), ParseResult::Error, 400},
        {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", ParseResult::Error, 400},
        {"obsolete folding", "GET / HTTP/1.1\r\nX: a\r\n  b\r\n\r\n", ParseResult::Error, 400},
        {"control char in value",
         QByteArray("GET / HTTP/1.1\r\nX: a\x01"
                    "b\r\n\r\n"),
         ParseResult::Error, 400},
        {"nul in path", "GET /a%00b HTTP/1.1\r\n\r\n", ParseResult::Error, 400},
        {"invalid utf-8 path", "GET /a%C3%28 HTTP/1.1\r\n\r\n", ParseResult::Error, 400},
        {"relative target", "GET a/b HTTP/1.1\r\n\r\n", ParseResult::Error, 400},
        {"empty line first", "\r\n\r\n", ParseResult::Error, 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const ParseResult r = parseRequest(c.input, smallLimits());
        ASSERT_EQ(r.state, c.state);
        if (c.state == ParseResult::Error)
            EXPECT_EQ(r.errorStatus, c.status);
        if (c.state == ParseResult::Complete) {
            EXPECT_EQ(r.request.path, QString::fromUtf8(c.path));
            EXPECT_EQ(r.request.body, c.body);
            EXPECT_EQ(r.consumed, c.input.size());
        }
    }
}

TEST(HttpParser, HeadersQueryAndConnectionSemantics)
{
    const QByteArray in =
        "GET /rest/v1/t?select=a,b&name=eq.Jo%C3%A3o+Silva&id=in.(1,2)&id=neq.3&flag HTTP/1.1\r\n"
        "Host: x\r\nAccept: a\r\naccept: b\r\nX-Empty:\r\nConnection: Upgrade, keep-alive\r\nUpgrade: websocket\r\n\r\n"
        "GET /next HTTP/1.1\r\n\r\n";
    const ParseResult r = parseRequest(in);
    ASSERT_EQ(r.state, ParseResult::Complete);
    EXPECT_LT(r.consumed, in.size()) << "a pipelined request stays in the buffer";
    EXPECT_EQ(r.request.rawQuery, "select=a,b&name=eq.Jo%C3%A3o+Silva&id=in.(1,2)&id=neq.3&flag");
    ASSERT_EQ(r.request.query.size(), 5);
    EXPECT_EQ(r.request.queryValue("name"), QString::fromUtf8("eq.Jo\u00e3o Silva"));
    EXPECT_EQ(r.request.query[2].second, "in.(1,2)");
    EXPECT_EQ(r.request.query[3].second, "neq.3");
    EXPECT_TRUE(r.request.queryValue("flag").isEmpty());
    EXPECT_FALSE(r.request.queryValue("flag").isNull());
    EXPECT_TRUE(r.request.queryValue("absent").isNull());
    EXPECT_EQ(r.request.header("accept"), "a, b");
    EXPECT_TRUE(r.request.headers.contains("x-empty"));
    EXPECT_TRUE(r.upgradeWebSocket);
    EXPECT_TRUE(r.keepAlive);

    EXPECT_FALSE(parseRequest("GET / HTTP/1.0\r\n\r\n").keepAlive);
    EXPECT_TRUE(parseRequest("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").keepAlive);
    EXPECT_FALSE(parseRequest("GET / HTTP/1.1\r\nConnection: close\r\n\r\n").keepAlive);
    EXPECT_TRUE(parseRequest("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n").expectContinue);
    EXPECT_EQ(parseRequest("OPTIONS * HTTP/1.1\r\n\r\n").state, ParseResult::Complete);
}

TEST(HttpParser, QueryStringDecoding)
{
    const auto q = parseQueryString("a=1&&b=x%2By+z&c=%zz&=v&d=%E2%82%AC");
    // Five pairs out of six pieces: the empty piece between the two "&" is dropped, while "=v"
    // stays with an empty name.
    ASSERT_EQ(q.size(), 5);
    // "+" has to be turned into a space before %2B is decoded. The other way round, the decoded
    // plus would become a space too and give "x y z".
    EXPECT_EQ(q[1], qMakePair(QStringLiteral("b"), QStringLiteral("x+y z")));
    EXPECT_EQ(q[2].second, "%zz") << "a broken escape stays as it came";
    EXPECT_EQ(q[3].first, "");
    EXPECT_EQ(q[4].second, QString::fromUtf8("\u20ac"));
}

TEST(HttpParser, RandomGarbageNeverBreaksIt)
{
    std::mt19937 rng(1234);
    const QByteArray seeds[] = {"GET / HTTP/1.1\r\n",
                                "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                                "POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\n",
                                "\r\n",
                                ":",
                                "%",
                                "?",
                                "HTTP/"};
    for (int i = 0; i < 20000; ++i) {
        QByteArray buf;
        const int parts = int(rng() % 6);
        for (int p = 0; p < parts; ++p) {
            if (rng() % 2)
                buf += seeds[rng() % std::size(seeds)];
            const int n = int(rng() % 24);
            for (int k = 0; k < n; ++k)
                buf += char(rng() % 256);
        }
        const ParseResult r = parseRequest(buf, smallLimits());
        if (r.state == ParseResult::Complete)
            ASSERT_LE(r.consumed, buf.size());
        if (r.state == ParseResult::Error)
            ASSERT_TRUE(r.errorStatus >= 400 && r.errorStatus < 600);
    }
}

TEST(HttpResponseWriter, FramingAndHeaderInjection)
{
    HttpResponse r = HttpResponse::json(200, QJsonValue(true));
    EXPECT_EQ(r.body, "true");
    // The line break in the value would start a header of its own if it were written out as it is.
    r.setHeader("X-Evil", "a\r\nSet-Cookie: x=1");
    const QByteArray out = serializeResponse(r, true, false);
    EXPECT_FALSE(out.contains("\r\nSet-Cookie")) << out.constData();
    EXPECT_TRUE(out.contains("Content-Length: 4\r\n"));
    EXPECT_TRUE(out.endsWith("\r\n\r\ntrue"));
    // The last argument marks an answer to HEAD: the head is written and the output ends at the
    // blank line.
    EXPECT_TRUE(serializeResponse(r, true, true).endsWith("\r\n\r\n")) << "HEAD carries no body";
    // A 204 has no body and must not state a length. The second argument, false here, makes the
    // writer announce that the connection closes.
    const QByteArray noContent = serializeResponse(HttpResponse::empty(204), false, false);
    EXPECT_FALSE(noContent.contains("Content-Length"));
    EXPECT_TRUE(noContent.contains("Connection: close"));
}
