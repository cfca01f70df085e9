#pragma once
// Phoenix channel framing as the realtime service speaks it: vsn 1.0.0 (JSON objects)
// and vsn 2.0.0 (JSON arrays plus binary user-broadcast frames). Pure functions, no I/O,
// so that garbage from a socket can be fed to them directly (tests and the fuzzer do).
#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <optional>

namespace mws::phx {

enum class Vsn { V1, V2 };

struct Message {
    std::optional<QString> joinRef, ref; // nullopt = JSON null
    QString topic, event;
    QJsonValue payload; // text frames (object for every event we know)

    // Binary user broadcast (client kind 3, server kind 4); event is then "broadcast".
    bool binaryBroadcast = false;
    QString userEvent;
    QByteArray metadata;
    quint8 encoding = 1; // 0 binary, 1 JSON
    QByteArray binaryPayload;
};

struct Decoded {
    std::optional<Message> message;
    QString error; // set when message is empty
    // What could be salvaged from a bad frame, so the reply can still name it.
    std::optional<QString> topic, ref, joinRef;
};

Decoded decodeText(const QByteArray &frame, Vsn vsn);
Decoded decodeBinary(const QByteArray &frame);

// Server -> client text frame. V1 never carries join_ref.
QByteArray encodeText(Vsn vsn, const std::optional<QString> &joinRef, const std::optional<QString> &ref,
                      const QString &topic, const QString &event, const QJsonValue &payload);
// Same, with the payload already serialised as compact JSON (fan-out encodes it once).
QByteArray encodeTextRaw(Vsn vsn, const std::optional<QString> &joinRef, const std::optional<QString> &ref,
                         const QString &topic, const QString &event, const QByteArray &payloadJson);
// Server -> client kind 4. Empty when a length does not fit in one byte.
QByteArray encodeUserBroadcast(const QString &topic, const QString &userEvent, const QByteArray &metadata,
                               quint8 encoding, const QByteArray &payload);

QByteArray jsonString(const QString &s); // quoted and escaped JSON string

} // namespace mws::phx
