/*
 * Turns raw websocket frames into Message values and builds the outgoing frames, keeping no state
 * between calls. Both decoders first pull the fields out of the frame, then copy topic and refs
 * into Decoded as soon as they are readable, and only then validate, so a refusal still carries
 * what was understood. On the way out, encodeText serialises the payload and hands over to
 * encodeTextRaw, which builds the envelope by hand and splices the payload in unparsed. Names and
 * refs pass through jsonString there, while encodeUserBroadcast writes a length-prefixed binary
 * layout.
 */
#include "realtime/phoenix.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace mws::phx {

namespace {

// A ref is a decimal string from the client's counter; tolerate numbers, refuse the rest.
bool readRef(const QJsonValue &v, std::optional<QString> &out)
{
    if (v.isNull() || v.isUndefined()) {
        out.reset();
        return true;
    }
    if (v.isString()) {
        out = v.toString();
        return true;
    }
    if (v.isDouble()) {
        // Only whole numbers pass: 5.0 becomes "5", 5.5 fails the round trip through qint64, and
        // 1e19 fails the range test. The negated range test also refuses NaN.
        const double d = v.toDouble();
        // Outside qint64's range the cast itself is undefined: bound the value first.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            || d != static_cast<double>(static_cast<qint64>(d)))
            return false;
        // Formatting the integer rather than the double keeps all digits; the default double
        // format would turn 1234567 into "1.23457e+06".
        out = QString::number(static_cast<qint64>(d));
        return true;
    }
    return false;
}

// Topics and events become keys, log text and SQL parameters: no control characters (a NUL
// could never reach the database as text).
bool plainName(const QString &s)
{
    for (QChar c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    return true;
}

// Keeps the rule that a Decoded has either a message or an error. Callers pass their partly filled
// d to preserve the salvaged topic and refs; without it those stay unset.
Decoded fail(QString why, Decoded d = {})
{
    d.message.reset();
    d.error = std::move(why);
    return d;
}

void appendRef(QByteArray &out, const std::optional<QString> &r)
{
    if (r)
        out += jsonString(*r);
    else
        out += "null";
}

} // namespace

// Works on UTF-8 bytes, not characters. Every byte that needs escaping is ASCII, and bytes of
// multi-byte sequences are all 0x80 or above, so non-ASCII text is copied through unescaped.
QByteArray jsonString(const QString &s)
{
    const QByteArray u = s.toUtf8();
    QByteArray out;
    out.reserve(u.size() + 2);
    out += '"';
    for (char c : u) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass the "below 0x20"
        // test, so the comparison needs the unsigned value.
        const auto uc = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (uc < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[uc >> 4];
                out += hex[uc & 15];
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

Decoded decodeText(const QByteArray &frame, Vsn vsn)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(frame, &err);
    if (err.error != QJsonParseError::NoError)
        return fail(QStringLiteral("malformed JSON"));

    Decoded d;
    Message m;
    QJsonValue topic, event, payload, ref, joinRef;
    if (vsn == Vsn::V1) {
        if (!doc.isObject())
            return fail(QStringLiteral("frame must be a JSON object"));
        const QJsonObject o = doc.object();
        topic = o.value(QLatin1String("topic"));
        event = o.value(QLatin1String("event"));
        payload = o.value(QLatin1String("payload"));
        ref = o.value(QLatin1String("ref"));
        joinRef = o.value(QLatin1String("join_ref"));
    } else {
        if (!doc.isArray())
            return fail(QStringLiteral("frame must be a JSON array"));
        const QJsonArray a = doc.array();
        if (a.size() != 5)
            return fail(QStringLiteral("frame must have 5 elements"));
        joinRef = a.at(0);
        ref = a.at(1);
        topic = a.at(2);
        event = a.at(3);
        payload = a.at(4);
    }
    // Salvage runs in the order topic, ref, join_ref, and the remaining checks follow it. A frame
    // with topic "a", ref 1 and an empty event is refused, but d still holds "a" and "1" for the
    // reply.
    if (topic.isString())
        d.topic = topic.toString();
    if (!readRef(ref, m.ref))
        return fail(QStringLiteral("ref must be a string or null"), d);
    d.ref = m.ref;
    if (!readRef(joinRef, m.joinRef))
        return fail(QStringLiteral("join_ref must be a string or null"), d);
    d.joinRef = m.joinRef;
    if (!topic.isString() || topic.toString().isEmpty())
        return fail(QStringLiteral("topic must be a non-empty string"), d);
    if (!event.isString() || event.toString().isEmpty())
        return fail(QStringLiteral("event must be a non-empty string"), d);
    if (!plainName(topic.toString()) || !plainName(event.toString()))
        return fail(QStringLiteral("topic and event must not contain control characters"), d);
    // A missing or null payload becomes an empty object, so later code need not tell these cases
    // apart. Other JSON types pass unchanged.
    if (payload.isUndefined() || payload.isNull())
        payload = QJsonObject();
    m.topic = topic.toString();
    m.event = event.toString();
    m.payload = payload;
    d.message = std::move(m);
    return d;
}

// Layout: kind, five one-byte lengths (join ref, ref, topic, event, metadata), encoding, then
// those five fields in the same order, and the payload as whatever remains. No field is read
// before the total length is checked.
Decoded decodeBinary(const QByteArray &frame)
{
    constexpr int header = 7;
    if (frame.size() < header)
        return fail(QStringLiteral("binary frame too short"));
    // Lengths must be read as unsigned bytes: 200 would be negative through a signed char.
    const auto *p = reinterpret_cast<const unsigned char *>(frame.constData());
    if (p[0] != 3)
        return fail(QStringLiteral("unsupported binary frame kind"));
    const int lj = p[1], lr = p[2], lt = p[3], le = p[4], lm = p[5];
    const quint8 enc = p[6];
    // Lengths of 1, 1, 10, 4 and 0 need 7 + 16 = 23 bytes. A longer frame is fine, the excess
    // being the payload; an exact fit means an empty payload.
    const qsizetype need = qsizetype(header) + lj + lr + lt + le + lm;
    if (frame.size() < need)
        return fail(QStringLiteral("binary frame truncated"));
    qsizetype at = header;
    // Each call moves the shared offset, so the calls below must stay in wire order.
    auto take = [&](int n) {
        QByteArray b = frame.mid(at, n);
        at += n;
        return b;
    };
    Decoded d;
    Message m;
    const QByteArray jr = take(lj), r = take(lr), t = take(lt), e = take(le);
    m.metadata = take(lm);
    m.binaryPayload = frame.mid(at);
    // Length zero means no ref, so it stays nullopt and is later written as null, not as an empty
    // string.
    if (lj)
        m.joinRef = QString::fromUtf8(jr);
    if (lr)
        m.ref = QString::fromUtf8(r);
    d.joinRef = m.joinRef;
    d.ref = m.ref;
    if (lt)
        d.topic = QString::fromUtf8(t);
    if (enc > 1)
        return fail(QStringLiteral("unknown payload encoding"), d);
    if (!lt)
        return fail(QStringLiteral("topic must be a non-empty string"), d);
    if (!le)
        return fail(QStringLiteral("broadcast event must be a non-empty string"), d);
    if (!plainName(QString::fromUtf8(t)) || !plainName(QString::fromUtf8(e)))
        return fail(QStringLiteral("topic and event must not contain control characters"), d);
    // JSON payloads are parsed only to prove them valid and are kept as bytes, since a broadcast
    // may later splice them into a text frame. Encoding 0 is opaque and goes unchecked.
    if (enc == 1) {
        QJsonParseError err{};
        QJsonDocument::fromJson(m.binaryPayload, &err);
        if (err.error != QJsonParseError::NoError)
            return fail(QStringLiteral("malformed JSON payload"), d);
    }
    m.topic = QString::fromUtf8(t);
    m.event = QStringLiteral("broadcast");
    m.userEvent = QString::fromUtf8(e);
    m.encoding = enc;
    m.binaryBroadcast = true;
    d.message = std::move(m);
    return d;
}

// payloadJson is copied in verbatim, so it must be exactly one complete JSON value; anything else
// breaks the whole frame. A V2 result looks like [null,"3","realtime:a","broadcast",{}].
QByteArray encodeTextRaw(Vsn vsn, const std::optional<QString> &joinRef, const std::optional<QString> &ref,
                         const QString &topic, const QString &event, const QByteArray &payloadJson)
{
    QByteArray out;
    out.reserve(payloadJson.size() + topic.size() + event.size() + 48);
    if (vsn == Vsn::V1) {
        out += "{\"topic\":";
        out += jsonString(topic);
        out += ",\"event\":";
        out += jsonString(event);
        out += ",\"payload\":";
        out += payloadJson;
        out += ",\"ref\":";
        appendRef(out, ref);
        out += '}';
    } else {
        out += '[';
        appendRef(out, joinRef);
        out += ',';
        appendRef(out, ref);
        out += ',';
        out += jsonString(topic);
        out += ',';
        out += jsonString(event);
        out += ',';
        out += payloadJson;
        out += ']';
    }
    return out;
}

QByteArray encodeText(Vsn vsn, const std::optional<QString> &joinRef, const std::optional<QString> &ref,
                      const QString &topic, const QString &event, const QJsonValue &payload)
{
    QByteArray raw;
    if (payload.isObject())
        raw = QJsonDocument(payload.toObject()).toJson(QJsonDocument::Compact);
    else if (payload.isArray())
        raw = QJsonDocument(payload.toArray()).toJson(QJsonDocument::Compact);
    else {
        // QJsonDocument holds only an object or an array at the top, so a scalar is wrapped and
        // the brackets cut off again: 5 becomes [5], then 5.
        raw = QJsonDocument(QJsonArray{payload}).toJson(QJsonDocument::Compact);
        raw = raw.mid(1, raw.size() - 2);
    }
    return encodeTextRaw(vsn, joinRef, ref, topic, event, raw);
}

QByteArray encodeUserBroadcast(const QString &topic, const QString &userEvent, const QByteArray &metadata,
                               quint8 encoding, const QByteArray &payload)
{
    const QByteArray t = topic.toUtf8(), e = userEvent.toUtf8();
    // The limit counts UTF-8 bytes, not characters: 200 letters "é" take 400 bytes and do not fit.
    // A real frame has at least its 5 header bytes, so an empty result cannot be mistaken for one.
    if (t.size() > 255 || e.size() > 255 || metadata.size() > 255)
        return {};
    QByteArray out;
    out.reserve(5 + t.size() + e.size() + metadata.size() + payload.size());
    // This header differs from the one decodeBinary reads: it has no ref lengths, and the encoding
    // is the fifth byte.
    out += char(4);
    out += char(t.size());
    out += char(e.size());
    out += char(metadata.size());
    out += char(encoding);
    out += t;
    out += e;
    out += metadata;
    out += payload;
    return out;
}

} // namespace mws::phx
