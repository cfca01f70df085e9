// The frame decoder and the row filters, as tables of cases.
#include "realtime/filter.h"
#include "realtime/phoenix.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace mws;

namespace {

struct TextCase {
    const char *name;
    phx::Vsn vsn;
    QByteArray frame;
    bool ok;
    const char *topic; // expected topic (also on failure when salvageable), or nullptr
    const char *event;
    const char *ref; // nullptr = null
    const char *joinRef;
};

const TextCase kText[] = {
    {"v2 heartbeat", phx::Vsn::V2, R"([null,"7","phoenix","heartbeat",{}])", true, "phoenix", "heartbeat", "7",
     nullptr},
    {"v2 join", phx::Vsn::V2, R"(["1","1","realtime:room","phx_join",{"config":{}}])", true, "realtime:room",
     "phx_join", "1", "1"},
    {"v2 numeric refs", phx::Vsn::V2, R"([3,4,"realtime:a","phx_leave",{}])", true, "realtime:a", "phx_leave", "4",
     "3"},
    {"v2 null payload", phx::Vsn::V2, R"(["1","2","realtime:a","broadcast",null])", true, "realtime:a", "broadcast",
     "2", "1"},
    {"v1 join", phx::Vsn::V1, R"({"topic":"realtime:x","event":"phx_join","payload":{},"ref":"5","join_ref":"5"})",
     true, "realtime:x", "phx_join", "5", "5"},
    {"v1 without join_ref", phx::Vsn::V1, R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"9"})", true,
     "phoenix", "heartbeat", "9", nullptr},
    {"v2 object refused", phx::Vsn::V2, R"({"topic":"phoenix","event":"heartbeat","payload":{},"ref":"9"})", false,
     nullptr, nullptr, nullptr, nullptr},
    {"v1 array refused", phx::Vsn::V1, R"([null,"7","phoenix","heartbeat",{}])", false, nullptr, nullptr, nullptr,
     nullptr},
    {"v2 four elements", phx::Vsn::V2, R"([null,"7","phoenix","heartbeat"])", false, nullptr, nullptr, nullptr,
     nullptr},
    {"v2 six elements", phx::Vsn::V2, R"([null,"7","phoenix","heartbeat",{},1])", false, nullptr, nullptr, nullptr,
     nullptr},
    {"v2 topic not a string", phx::Vsn::V2, R"([null,"7",42,"heartbeat",{}])", false, nullptr, nullptr, "7", nullptr},
    {"v2 empty topic", phx::Vsn::V2, R"([null,"7","","heartbeat",{}])", false, "", nullptr, "7", nullptr},
    {"v2 event missing", phx::Vsn::V2, R"([null,"7","realtime:a",null,{}])", false, "realtime:a", nullptr, "7",
     nullptr},
    {"v2 ref an object", phx::Vsn::V2, R"([null,{"a":1},"realtime:a","x",{}])", false, "realtime:a", nullptr, nullptr,
     nullptr},
    {"v2 fractional ref", phx::Vsn::V2, R"([null,1.5,"realtime:a","x",{}])", false, "realtime:a", nullptr, nullptr,
     nullptr},
    {"truncated JSON", phx::Vsn::V2, R"([null,"7","phoenix","heart)", false, nullptr, nullptr, nullptr, nullptr},
    {"not JSON", phx::Vsn::V1, "hello", false, nullptr, nullptr, nullptr, nullptr},
    {"empty", phx::Vsn::V2, "", false, nullptr, nullptr, nullptr, nullptr},
    {"bare string", phx::Vsn::V2, R"("phoenix")", false, nullptr, nullptr, nullptr, nullptr},
    {"deep nesting", phx::Vsn::V2, QByteArray(5000, '[') + QByteArray(5000, ']'), false, nullptr, nullptr, nullptr,
     nullptr},
    {"raw NUL in the topic", phx::Vsn::V2, QByteArray("[null,\"1\",\"a\0b\",\"x\",{}]", 23), false, nullptr, nullptr,
     "1", nullptr},
    {"escaped NUL in the event", phx::Vsn::V2, R"([null,"1","realtime:a","x\u0000y",{}])", false, "realtime:a", nullptr,
     "1", nullptr},
};

// Builds a kind 3 frame: the kind, five one-byte lengths, the encoding, then the fields back to
// back. The payload has no length and runs to the end of the frame. For "6", "7",
// "realtime:room:1", "typing" and encoding 1 the head is 03 01 01 0f 06 00 01. A field must stay
// within 255 bytes, or its length byte no longer describes it.
QByteArray kind3(const QByteArray &jr, const QByteArray &r, const QByteArray &topic, const QByteArray &event,
                 quint8 enc, const QByteArray &payload, const QByteArray &meta = {})
{
    QByteArray b;
    b += char(3);
    b += char(jr.size());
    b += char(r.size());
    b += char(topic.size());
    b += char(event.size());
    b += char(meta.size());
    b += char(enc);
    b += jr + r + topic + event + meta + payload;
    return b;
}

// One binary frame and whether decodeBinary must accept it; the decoded fields are checked apart
// from the table, on a single frame.
struct BinCase {
    const char *name;
    QByteArray frame;
    bool ok;
};

const BinCase kBinary[] = {
    {"json broadcast", kind3("6", "7", "realtime:room:1", "typing", 1, R"({"u":"x"})"), true},
    {"binary payload", kind3("6", "7", "realtime:room:1", "blob", 0, QByteArray("\x00\x01\xff", 3)), true},
    {"no refs", kind3("", "", "realtime:a", "e", 1, "{}"), true},
    {"empty", QByteArray(), false},
    {"header only", QByteArray("\x03\x00\x00\x00\x00\x00\x01", 7), false},
    {"kind 4 from a client", QByteArray("\x04\x01\x01\x00\x01", 5) + "ae{}", false},
    {"kind 0",
     QByteArray("\x00\x01\x01\x01\x01\x00\x01", 7)
         + "1"
           "1"
           "t"
           "e"
           "{}",
     false},
    {"lengths past the end", QByteArray("\x03\xff\xff\xff\xff\xff\x01", 7) + "abc", false},
    {"bad encoding", kind3("1", "2", "realtime:a", "e", 7, "{}"), false},
    {"json encoding, not json", kind3("1", "2", "realtime:a", "e", 1, "{nope"), false},
    {"empty event", kind3("1", "2", "realtime:a", "", 1, "{}"), false},
    {"control character in the topic", kind3("1", "2", QByteArray("realtime:\x01", 10), "e", 1, "{}"), false},
};

} // namespace

// Runs each row through decodeText with its own version. SCOPED_TRACE puts the row's name into a
// failure message, as the checks are the same for all rows.
TEST(PhoenixFrames, TextFramesBothVersions)
{
    for (const TextCase &c : kText) {
        SCOPED_TRACE(c.name);
        const phx::Decoded d = phx::decodeText(c.frame, c.vsn);
        EXPECT_EQ(d.message.has_value(), c.ok) << d.error.toStdString();
        if (!c.ok)
            EXPECT_FALSE(d.error.isEmpty());
        // A frame refused for another field must still report the topic it carried. The empty
        // topic is a non-null pointer, so that row also demands a topic that is set, though empty.
        if (c.topic && !c.ok) {
            ASSERT_TRUE(d.topic.has_value());
            EXPECT_EQ(*d.topic, QString::fromUtf8(c.topic));
        }
        // Refused frames have no message, so the checks below must not run for them.
        if (!d.message)
            continue;
        EXPECT_EQ(d.message->topic, QString::fromUtf8(c.topic));
        EXPECT_EQ(d.message->event, QString::fromUtf8(c.event));
        // Presence is checked apart from the value: a null or absent ref must stay unset and not
        // turn into an empty string.
        EXPECT_EQ(d.message->ref.has_value(), c.ref != nullptr);
        if (c.ref)
            EXPECT_EQ(*d.message->ref, QString::fromUtf8(c.ref));
        EXPECT_EQ(d.message->joinRef.has_value(), c.joinRef != nullptr);
        if (c.joinRef)
            EXPECT_EQ(*d.message->joinRef, QString::fromUtf8(c.joinRef));
        // Also covers the null payload row, where the decoder has to supply an object.
        EXPECT_TRUE(d.message->payload.isObject());
    }
}

TEST(PhoenixFrames, BinaryUserBroadcasts)
{
    for (const BinCase &c : kBinary) {
        SCOPED_TRACE(c.name);
        const phx::Decoded d = phx::decodeBinary(c.frame);
        EXPECT_EQ(d.message.has_value(), c.ok) << d.error.toStdString();
    }
    // Decodes the first table row again to check where each field lands.
    const phx::Decoded d = phx::decodeBinary(kind3("6", "7", "realtime:room:1", "typing", 1, R"({"u":"x"})"));
    ASSERT_TRUE(d.message);
    EXPECT_TRUE(d.message->binaryBroadcast);
    // The event is the fixed word "broadcast"; the name the sender chose goes to userEvent.
    EXPECT_EQ(d.message->event, "broadcast");
    EXPECT_EQ(d.message->userEvent, "typing");
    EXPECT_EQ(*d.message->joinRef, "6");
    EXPECT_EQ(*d.message->ref, "7");
    EXPECT_EQ(d.message->binaryPayload, R"({"u":"x"})");
}

TEST(PhoenixFrames, EncodingMatchesTheClientsDecoders)
{
    const QJsonObject reply{{"status", "ok"}, {"response", QJsonObject{}}};
    // vsn 1 never carries join_ref; vsn 2 is the five-element array.
    const QJsonObject v1 = QJsonDocument::fromJson(
                               phx::encodeText(phx::Vsn::V1, QString("1"), QString("7"), "phoenix", "phx_reply", reply))
                               .object();
    EXPECT_EQ(v1.value("ref").toString(), "7");
    EXPECT_FALSE(v1.contains("join_ref"));
    EXPECT_EQ(v1.value("payload").toObject(), reply);
    const QJsonArray v2 =
        QJsonDocument::fromJson(phx::encodeText(phx::Vsn::V2, std::nullopt, QString("7"), "t\"\n\x01", "e", reply))
            .array();
    ASSERT_EQ(v2.size(), 5);
    EXPECT_TRUE(v2.at(0).isNull());
    EXPECT_EQ(v2.at(2).toString(), "t\"\n\x01");
    // Kind 4 as realtime-js reads it.
    const QByteArray k4 = phx::encodeUserBroadcast("realtime:a", "typing", {}, 1, "{}");
    EXPECT_EQ(k4, QByteArray("\x04\x0a\x06\x00\x01", 5) + "realtime:atyping{}");
    EXPECT_TRUE(phx::encodeUserBroadcast(QString(300, 'x'), "e", {}, 1, "{}").isEmpty());
}

TEST(RowFilters, TableOfCases)
{
    const QHash<QString, QString> types{{"n", "int8"}, {"s", "text"}, {"b", "bool"}, {"u", "uuid"}};
    const QJsonObject row{{"n", 42}, {"s", "Olá, mundo"}, {"b", true}, {"u", "0b6f-aa"}, {"z", QJsonValue::Null}};
    struct Case {
        const char *filter;
        bool parses;
        bool matches;
    };
    const Case cases[] = {
        {"", true, true},
        {"n=eq.42", true, true},
        {"n=eq.42.0", true, true},
        {"n=neq.42", true, false},
        {"n=gt.9", true, true}, // numbers compare as numbers, not as text
        {"n=lt.100", true, true},
        {"n=gte.42", true, true},
        {"n=lte.41", true, false},
        {"s=eq.Olá, mundo", false, false}, // the comma splits: a second, malformed term
        {"s=eq.\"Olá, mundo\"", true, true},
        {"s=like.Olá*", true, true},
        {"s=ilike.olá%", true, true},
        {"n=in.(1,42,7)", true, true},
        {"n=in.(1,2)", true, false},
        {"u=in.(\"0b6f-aa\",x)", true, true},
        {"z=is.null", true, true},
        {"b=is.true", true, true},
        {"n=not.eq.42", true, false},
        {"z=eq.1", true, false},
        {"z=not.eq.1", true, false}, // NULL is never equal, nor unequal
        {"n=eq.42,b=is.true", true, true},
        {"n=eq.42,b=is.false", true, false},
        {"n=between.1", false, false},
        {"n", false, false},
        {"=eq.1", false, false},
        {"n=in.1,2", false, false},
        {"n=eq", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        QString err;
        const auto f = rt::parseFilter(QString::fromUtf8(c.filter), &err);
        ASSERT_EQ(f.has_value(), c.parses) << err.toStdString();
        if (f)
            EXPECT_EQ(rt::filterMatches(*f, row, types), c.matches);
    }
}

int main(int argc, char **argv)
{
    // Lives until the tests have run. No event loop is started, so the tests call the decoders and
    // filters directly.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
