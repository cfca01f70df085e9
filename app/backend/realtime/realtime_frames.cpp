#include "backend/realtime/realtime_frames.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace mw::rt {

namespace {

// Pairs with refText: empty goes out as null and null comes back as empty, so an absent ref
// survives a round trip.
QJsonValue refValue(const QString &s) { return s.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s); }

// Accepts a ref sent as a number as well, so 7 and "7" both give "7" and compare equal later.
QString refText(const QJsonValue &v)
{
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(v.toInteger());
    return {};
}

} // namespace

QByteArray encodeText(const Frame &f, Vsn vsn)
{
    if (vsn == Vsn::V2) {
        // Position alone gives the elements their meaning; decodeText reads the same five indexes,
        // so the order must match there.
        QJsonArray a{refValue(f.joinRef), refValue(f.ref), f.topic, f.event, f.payload};
        return QJsonDocument(a).toJson(QJsonDocument::Compact);
    }
    QJsonObject o{{"topic", f.topic}, {"event", f.event}, {"payload", f.payload}, {"ref", refValue(f.ref)}};
    // The two refs differ when absent: "ref" stays in the object as null, "join_ref" is left out
    // altogether.
    if (!f.joinRef.isEmpty())
        o.insert("join_ref", f.joinRef);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray encodeBroadcastBinary(const Frame &f)
{
    // Converted before measuring because the header counts UTF-8 bytes, not QChars: "é" is one
    // QChar but two bytes.
    const QByteArray joinRef = f.joinRef.toUtf8();
    const QByteArray ref = f.ref.toUtf8();
    const QByteArray topic = f.topic.toUtf8();
    // The header carries the user's event name from inside the payload. f.event itself is not
    // written, since the frame kind already implies a broadcast.
    const QByteArray event = f.payload.value("event").toString().toUtf8();
    const QByteArray body = QJsonDocument(f.payload.value("payload").toObject()).toJson(QJsonDocument::Compact);
    // Each length has a single byte; 256 would be stored as 0 and shift every field after it. The
    // body needs no such limit, as it runs to the end of the frame.
    if (joinRef.size() > 255 || ref.size() > 255 || topic.size() > 255 || event.size() > 255)
        return {};
    QByteArray out;
    // Seven header bytes: kind, four lengths, metadata length and encoding. With "1", "2", "room"
    // and "hi" the body starts at 7+1+1+4+2 = 15.
    out.reserve(7 + joinRef.size() + ref.size() + topic.size() + event.size() + body.size());
    out.append(char(3));
    out.append(char(joinRef.size()));
    out.append(char(ref.size()));
    out.append(char(topic.size()));
    out.append(char(event.size()));
    out.append(char(0)); // no metadata
    out.append(char(1)); // JSON payload
    out.append(joinRef).append(ref).append(topic).append(event).append(body);
    return out;
}

std::optional<Frame> decodeText(const QByteArray &text, Vsn vsn)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
    if (err.error != QJsonParseError::NoError)
        return std::nullopt;
    Frame f;
    if (doc.isArray()) {
        const QJsonArray a = doc.array();
        // The refs may be null, but topic and event must be strings or the frame is refused. A
        // payload that isn't an object is read as an empty one.
        if (a.size() != 5 || !a.at(2).isString() || !a.at(3).isString())
            return std::nullopt;
        f.joinRef = refText(a.at(0));
        f.ref = refText(a.at(1));
        f.topic = a.at(2).toString();
        f.event = a.at(3).toString();
        f.payload = a.at(4).toObject();
        return f;
    }
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    if (!o.value("topic").isString() || !o.value("event").isString())
        return std::nullopt;
    f.topic = o.value("topic").toString();
    f.event = o.value("event").toString();
    f.payload = o.value("payload").toObject();
    f.ref = refText(o.value("ref"));
    f.joinRef = refText(o.value("join_ref"));
    Q_UNUSED(vsn);
    return f;
}

std::optional<Frame> decodeBinary(const QByteArray &data)
{
    // kind 4: u8 kind | u8 topic len | u8 event len | u8 meta len | u8 encoding | topic | event | meta | payload
    if (data.size() < 5 || quint8(data.at(0)) != 4)
        return std::nullopt;
    const int topicLen = quint8(data.at(1));
    const int eventLen = quint8(data.at(2));
    const int metaLen = quint8(data.at(3));
    const int encoding = quint8(data.at(4));
    int pos = 5;
    if (data.size() < pos + topicLen + eventLen + metaLen)
        return std::nullopt;
    Frame f;
    f.topic = QString::fromUtf8(data.mid(pos, topicLen));
    pos += topicLen;
    const QString userEvent = QString::fromUtf8(data.mid(pos, eventLen));
    pos += eventLen;
    const QByteArray meta = data.mid(pos, metaLen);
    pos += metaLen;
    const QByteArray body = data.mid(pos);
    if (encoding != 1)
        return std::nullopt; // raw binary payloads have no JSON form for our listeners
    QJsonParseError err{};
    const QJsonDocument payloadDoc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError)
        return std::nullopt;
    f.event = "broadcast";
    QJsonObject payload{{"type", "broadcast"}, {"event", userEvent}};
    payload.insert("payload", payloadDoc.isObject() ? QJsonValue(payloadDoc.object()) : QJsonValue(payloadDoc.array()));
    if (!meta.isEmpty()) {
        const QJsonDocument metaDoc = QJsonDocument::fromJson(meta);
        if (metaDoc.isObject())
            payload.insert("meta", metaDoc.object());
    }
    f.payload = payload;
    return f;
}

} // namespace mw::rt
