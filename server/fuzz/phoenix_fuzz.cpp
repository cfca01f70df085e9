// libFuzzer target: the Phoenix frame decoder (both versions, binary broadcasts) and the
// row-filter parser, fed arbitrary bytes. Whatever decodes must encode and decode again.
#include "realtime/filter.h"
#include "realtime/phoenix.h"

#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

using namespace mws;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray in(reinterpret_cast<const char *>(data), qsizetype(size));
    for (phx::Vsn vsn : {phx::Vsn::V1, phx::Vsn::V2}) {
        const phx::Decoded d = phx::decodeText(in, vsn);
        if (d.message.has_value() == !d.error.isEmpty())
            abort(); // exactly one of message and error
        if (!d.message)
            continue;
        const phx::Message &m = *d.message;
        const QByteArray again = phx::encodeText(vsn, m.joinRef, m.ref, m.topic, m.event, m.payload);
        const phx::Decoded d2 = phx::decodeText(again, vsn);
        if (!d2.message || d2.message->topic != m.topic || d2.message->event != m.event || d2.message->ref != m.ref)
            abort();
    }
    const phx::Decoded b = phx::decodeBinary(in);
    if (b.message) {
        const phx::Message &m = *b.message;
        const QByteArray out = phx::encodeUserBroadcast(m.topic, m.userEvent, {}, m.encoding, m.binaryPayload);
        if (out.isEmpty() && m.topic.toUtf8().size() <= 255 && m.userEvent.toUtf8().size() <= 255)
            abort();
    }
    QString err;
    if (const auto f = rt::parseFilter(QString::fromUtf8(in), &err)) {
        const QJsonObject row{{"id", 1}, {"s", "x"}, {"b", true}};
        rt::filterMatches(*f, row, {{"id", "int8"}, {"s", "text"}, {"b", "bool"}});
    }
    return 0;
}
