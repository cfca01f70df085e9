#include "core/http.h"

#include <QIODevice>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>

namespace mws {

QByteArray HttpRequest::header(const QByteArray &lowerName) const { return headers.value(lowerName); }

// Keys are compared after decoding and case matters. The first match wins: for a=1&a=2 the value
// of a is "1". An absent key gives a null QString.
QString HttpRequest::queryValue(const QString &key) const
{
    for (const auto &kv : query)
        if (kv.first == key)
            return kv.second;
    return QString();
}

// QJsonDocument takes only an object or an array as its root, hence the three cases.
HttpResponse HttpResponse::json(int status, const QJsonValue &body)
{
    HttpResponse r;
    r.status = status;
    if (body.isObject())
        r.body = QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    else if (body.isArray())
        r.body = QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
    else {
        // Scalars: wrap in an array and strip the brackets.
        QByteArray a = QJsonDocument(QJsonArray{body}).toJson(QJsonDocument::Compact);
        // Compact output has no padding, so exactly one character goes at each end: the string hi
        // is written as ["hi"] and sent as "hi" with its quotes.
        r.body = a.mid(1, a.size() - 2);
    }
    r.setHeader("Content-Type", "application/json; charset=utf-8");
    return r;
}

// An empty contentType leaves the header out instead of sending it blank.
HttpResponse HttpResponse::bytes(int status, QByteArray body, QByteArray contentType)
{
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    if (!contentType.isEmpty())
        r.setHeader("Content-Type", contentType);
    return r;
}

HttpResponse HttpResponse::empty(int status)
{
    HttpResponse r;
    r.status = status;
    return r;
}

// Removes every entry of that name, whatever its case, then appends the new one, so a header set
// here occurs once and moves to the end of the list.
void HttpResponse::setHeader(const QByteArray &name, const QByteArray &value)
{
    for (auto it = headers.begin(); it != headers.end();) {
        if (it->first.compare(name, Qt::CaseInsensitive) == 0)
            it = headers.erase(it);
        else
            ++it;
    }
    headers.append({name, value});
}

QByteArray HttpResponse::headerValue(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes in one pass, so the result of an escape is never decoded again: %2541 becomes %41, not
// A. A % without two hex digits after it is kept as it stands. Callers set plusIsSpace for query
// strings only, since + is an ordinary character in a path.
QByteArray percentDecode(const QByteArray &in, bool plusIsSpace)
{
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%' && i + 2 < in.size()) {
            int h = hexValue(in[i + 1]), l = hexValue(in[i + 2]);
            if (h >= 0 && l >= 0) {
                out.append(char(h * 16 + l));
                i += 2;
                continue;
            }
            out.append(c);
        } else if (c == '+' && plusIsSpace) {
            out.append(' ');
        } else {
            out.append(c);
        }
    }
    return out;
}

bool isTokenChar(char c)
{
    if (c >= 'a' && c <= 'z')
        return true;
    if (c >= 'A' && c <= 'Z')
        return true;
    if (c >= '0' && c <= '9')
        return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
    }
}

bool validUtf8(const QByteArray &b)
{
    // Strict check: QString::fromUtf8 substitutes silently.
    const auto *p = reinterpret_cast<const unsigned char *>(b.constData());
    qsizetype n = b.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        int extra;
        unsigned cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else
            return false;
        if (i + extra >= n)
            return false;
        for (int k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000))
            return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

QByteArray trimOws(const QByteArray &v)
{
    qsizetype s = 0, e = v.size();
    while (s < e && (v[s] == ' ' || v[s] == '\t'))
        ++s;
    while (e > s && (v[e - 1] == ' ' || v[e - 1] == '\t'))
        --e;
    return v.mid(s, e - s);
}

// Starts from a fresh result, so nothing of a half-parsed request leaks out. keepAlive is off
// because after an error it is unknown where the next request would begin.
ParseResult fail(int status, const char *msg)
{
    ParseResult r;
    r.state = ParseResult::Error;
    r.errorStatus = status;
    r.errorMessage = msg;
    r.keepAlive = false;
    return r;
}

bool knownMethod(const QByteArray &m)
{
    static const char *const methods[] = {"GET", "POST", "PATCH", "DELETE", "PUT", "HEAD", "OPTIONS"};
    for (const char *k : methods)
        if (m == k)
            return true;
    return false;
}

} // namespace

// Splits on & and = before decoding, so an escaped %26 or %3D stays part of its key or value. Only
// the first = separates: a=b=c gives a and "b=c". Empty pieces are skipped, a piece without = gets
// an empty value, and order and duplicates are kept. Invalid UTF-8 is substituted here, unlike in
// decodePath.
QList<QPair<QString, QString>> parseQueryString(const QByteArray &raw)
{
    QList<QPair<QString, QString>> out;
    if (raw.isEmpty())
        return out;
    const QList<QByteArray> parts = raw.split('&');
    for (const QByteArray &p : parts) {
        if (p.isEmpty())
            continue;
        const qsizetype eq = p.indexOf('=');
        const QByteArray k = eq < 0 ? p : p.left(eq);
        const QByteArray v = eq < 0 ? QByteArray() : p.mid(eq + 1);
        out.append({QString::fromUtf8(percentDecode(k, true)), QString::fromUtf8(percentDecode(v, true))});
    }
    return out;
}

// Validation runs on the decoded bytes, so %00 and broken UTF-8 hidden in escapes are caught too.
// On failure *out is left untouched. An escaped %2F turns into a plain slash here; rawPath still
// shows the difference.
bool decodePath(const QByteArray &raw, QString *out)
{
    const QByteArray d = percentDecode(raw, false);
    if (d.contains('\0') || !validUtf8(d))
        return false;
    *out = QString::fromUtf8(d);
    return true;
}

ParseResult parseRequest(const QByteArray &buf, const HttpLimits &limits)
{
    ParseResult res;
    const qsizetype maxHead = std::max<qsizetype>(limits.maxHeaderBytes, 64);

    // Reject a bad request line early instead of waiting for the header limit.
    const qsizetype firstEol = buf.indexOf("\r\n");
    const qsizetype lineEnd = firstEol < 0 ? std::min(buf.size(), maxHead + 1) : firstEol;
    {
        qsizetype i = 0;
        for (; i < lineEnd && buf[i] != ' '; ++i)
            if (!isTokenChar(buf[i]))
                return fail(400, "Bad request line");
        if (i > 16)
            return fail(400, "Bad request line");
    }
    const qsizetype headEnd = buf.indexOf("\r\n\r\n");
    if (headEnd < 0 || headEnd + 4 > maxHead) {
        if (headEnd >= 0 || buf.size() > maxHead)
            return fail(431, "Request header fields too large");
        return res; // NeedMore
    }
    const qsizetype bodyStart = headEnd + 4;

    // Request line.
    const QByteArray line = buf.left(firstEol);
    const qsizetype sp1 = line.indexOf(' ');
    const qsizetype sp2 = sp1 < 0 ? -1 : line.indexOf(' ', sp1 + 1);
    if (sp1 <= 0 || sp2 < 0 || line.indexOf(' ', sp2 + 1) >= 0)
        return fail(400, "Bad request line");
    HttpRequest &req = res.request;
    req.method = line.left(sp1);
    QByteArray target = line.mid(sp1 + 1, sp2 - sp1 - 1);
    const QByteArray version = line.mid(sp2 + 1);
    for (char c : req.method)
        if (!isTokenChar(c))
            return fail(400, "Bad request line");
    if (target.isEmpty())
        return fail(400, "Bad request line");
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return fail(400, "Bad request target");
    bool http10 = false;
    if (version == "HTTP/1.1")
        http10 = false;
    else if (version == "HTTP/1.0")
        http10 = true;
    else if (version.startsWith("HTTP/") && version.size() == 8 && version[5] >= '0' && version[5] <= '9'
             && version[6] == '.' && version[7] >= '0' && version[7] <= '9')
        return fail(505, "HTTP version not supported");
    else
        return fail(400, "Bad request line");

    if (target.startsWith("http://") || target.startsWith("https://")) {
        const qsizetype slash = target.indexOf('/', target.indexOf("//") + 2);
        target = slash < 0 ? QByteArray("/") : target.mid(slash);
    }
    if (target == "*") {
        if (req.method != "OPTIONS")
            return fail(400, "Bad request target");
        target = "/";
    }
    if (!target.startsWith('/'))
        return fail(400, "Bad request target");
    const qsizetype hash = target.indexOf('#');
    if (hash >= 0)
        target.truncate(hash);
    const qsizetype q = target.indexOf('?');
    req.rawPath = q < 0 ? target : target.left(q);
    req.rawQuery = q < 0 ? QByteArray() : target.mid(q + 1);
    if (!decodePath(req.rawPath, &req.path))
        return fail(400, "Bad request path");
    req.query = parseQueryString(req.rawQuery);

    // Header fields.
    qsizetype pos = firstEol + 2;
    while (pos < headEnd + 2) {
        const qsizetype eol = buf.indexOf("\r\n", pos);
        if (eol < 0 || eol > headEnd + 2)
            return fail(400, "Bad header");
        if (eol == pos)
            break;
        const char first = buf[pos];
        if (first == ' ' || first == '\t')
            return fail(400, "Obsolete header folding");
        const qsizetype colon = buf.indexOf(':', pos);
        if (colon < 0 || colon >= eol || colon == pos)
            return fail(400, "Bad header");
        QByteArray name = buf.mid(pos, colon - pos);
        for (char c : name)
            if (!isTokenChar(c))
                return fail(400, "Bad header name");
        QByteArray value = trimOws(buf.mid(colon + 1, eol - colon - 1));
        for (char c : value) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7f)
                return fail(400, "Bad header value");
        }
        name = name.toLower();
        auto it = req.headers.find(name);
        if (it == req.headers.end())
            req.headers.insert(name, value);
        else if (name == "content-length") {
            if (it.value() != value)
                return fail(400, "Conflicting Content-Length");
        } else
            it.value() += ", " + value;
        pos = eol + 2;
    }

    if (!knownMethod(req.method))
        return fail(501, "Method not implemented");

    const QByteArray connection = req.header("connection").toLower();
    const auto connectionHas = [&](const char *tok) {
        for (const QByteArray &p : connection.split(','))
            if (trimOws(p) == tok)
                return true;
        return false;
    };
    res.keepAlive = http10 ? connectionHas("keep-alive") : !connectionHas("close");
    res.upgradeWebSocket =
        req.method == "GET" && connectionHas("upgrade") && req.header("upgrade").toLower().contains("websocket");

    // Body framing.
    const bool hasTe = req.headers.contains("transfer-encoding");
    const bool hasCl = req.headers.contains("content-length");
    if (hasTe && hasCl)
        return fail(400, "Both Transfer-Encoding and Content-Length");
    const bool wantsContinue = req.header("expect").toLower() == "100-continue";

    if (hasTe) {
        if (http10 || req.header("transfer-encoding").toLower() != "chunked")
            return fail(501, "Transfer-Encoding not implemented");
        // First pass: walk the chunk sizes without copying, so a partial body costs nothing.
        struct Span {
            qsizetype at, len;
        };
        QList<Span> spans;
        qsizetype p = bodyStart, total = 0;
        for (;;) {
            const qsizetype eol = buf.indexOf("\r\n", p);
            if (eol < 0) {
                if (buf.size() - p > 1024)
                    return fail(400, "Bad chunk size");
                res.expectContinue = wantsContinue;
                return res;
            }
            QByteArray sizeLine = buf.mid(p, eol - p);
            const qsizetype semi = sizeLine.indexOf(';');
            if (semi >= 0)
                sizeLine.truncate(semi);
            sizeLine = trimOws(sizeLine);
            if (sizeLine.isEmpty() || sizeLine.size() > 15)
                return fail(400, "Bad chunk size");
            qint64 size = 0;
            for (char c : sizeLine) {
                const int h = hexValue(c);
                if (h < 0)
                    return fail(400, "Bad chunk size");
                size = size * 16 + h;
            }
            if (total + size > limits.maxBodyBytes)
                return fail(413, "Payload too large");
            p = eol + 2;
            if (size == 0) {
                // Trailer section up to an empty line.
                for (;;) {
                    const qsizetype teol = buf.indexOf("\r\n", p);
                    if (teol < 0) {
                        if (buf.size() - p > maxHead)
                            return fail(431, "Request header fields too large");
                        return res;
                    }
                    if (teol == p) {
                        p = teol + 2;
                        break;
                    }
                    p = teol + 2;
                }
                break;
            }
            if (buf.size() < p + size + 2) {
                res.expectContinue = wantsContinue;
                return res;
            }
            if (buf[p + size] != '\r' || buf[p + size + 1] != '\n')
                return fail(400, "Bad chunk");
            spans.append({p, qsizetype(size)});
            total += size;
            p += size + 2;
        }
        req.body.reserve(total);
        for (const Span &s : spans)
            req.body.append(buf.constData() + s.at, s.len);
        res.consumed = p;
    } else if (hasCl) {
        const QByteArray cl = req.header("content-length");
        if (cl.isEmpty() || cl.size() > 18)
            return fail(cl.size() > 18 ? 413 : 400, cl.size() > 18 ? "Payload too large" : "Bad Content-Length");
        qint64 len = 0;
        for (char c : cl) {
            if (c < '0' || c > '9')
                return fail(400, "Bad Content-Length");
            len = len * 10 + (c - '0');
        }
        if (len > limits.maxBodyBytes)
            return fail(413, "Payload too large");
        if (buf.size() - bodyStart < len) {
            res.expectContinue = wantsContinue;
            return res;
        }
        req.body = buf.mid(bodyStart, len);
        res.consumed = bodyStart + len;
    } else {
        res.consumed = bodyStart;
    }
    res.state = ParseResult::Complete;
    return res;
}

// Codes not listed get the neutral word "Status", so the status line always has a phrase.
static const char *reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
    }
}

QByteArray serializeResponse(const HttpResponse &resp, bool keepAlive, bool headOnly)
{
    QByteArray out;
    out.reserve(256 + resp.body.size());
    out += "HTTP/1.1 " + QByteArray::number(resp.status) + ' ' + reasonPhrase(resp.status) + "\r\n";
    for (const auto &h : resp.headers) {
        if (h.first.compare("content-length", Qt::CaseInsensitive) == 0
            || h.first.compare("connection", Qt::CaseInsensitive) == 0
            || h.first.compare("transfer-encoding", Qt::CaseInsensitive) == 0)
            continue;
        // Header injection guard: values never carry line breaks.
        QByteArray v = h.second;
        v.replace('\r', ' ').replace('\n', ' ');
        out += h.first + ": " + v + "\r\n";
    }
    const bool noBody = resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200);
    if (!noBody)
        out += "Content-Length: " + QByteArray::number(resp.bodyDevice ? resp.bodyDevice->size() : resp.body.size())
               + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    if (!noBody && !headOnly && !resp.bodyDevice)
        out += resp.body;
    return out;
}

} // namespace mws
