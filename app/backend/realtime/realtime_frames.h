#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

namespace mw::rt {

// Framing of the Phoenix socket. 1.0.0 speaks JSON objects; 2.0.0 speaks JSON arrays plus
// binary frames for user broadcasts.
enum class Vsn { V1, V2 };

struct Frame {
    QString joinRef; // empty when absent
    QString ref; // empty when absent
    QString topic;
    QString event;
    QJsonObject payload;
};

QByteArray encodeText(const Frame &f, Vsn vsn);
// V2 only: a broadcast push ("type":"broadcast" with a string event) as a kind-3 binary frame.
// Returns an empty array when the frame cannot be sent that way (fields longer than 255 bytes).
QByteArray encodeBroadcastBinary(const Frame &f);
std::optional<Frame> decodeText(const QByteArray &text, Vsn vsn);
// V2 only: the server's kind-4 user broadcast, turned into the same shape as a text broadcast.
std::optional<Frame> decodeBinary(const QByteArray &data);

} // namespace mw::rt
