// libFuzzer target: the HTTP request parser and the query-string and path decoders.
#include "core/http.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray in = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    mws::HttpLimits limits;
    limits.maxHeaderBytes = 2048;
    limits.maxBodyBytes = 4096;
    const mws::ParseResult r = mws::parseRequest(in, limits);
    if (r.state == mws::ParseResult::Complete) {
        if (r.consumed > in.size() || r.request.body.size() > limits.maxBodyBytes)
            __builtin_trap();
        // What a handler would do next with the request.
        (void)r.request.queryValue(QStringLiteral("select"));
        (void)r.request.header("content-type");
    } else if (r.state == mws::ParseResult::Error && (r.errorStatus < 400 || r.errorStatus > 505)) {
        __builtin_trap();
    }
    (void)mws::parseQueryString(in);
    QString path;
    (void)mws::decodePath(in, &path);
    return 0;
}
