#include "wire.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QUrl>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wire {

QJsonObject Reply::json() const { return QJsonDocument::fromJson(body).object(); }

bool Reply::isJsonObject() const { return QJsonDocument::fromJson(body).isObject(); }

QByteArray Reply::header(const QByteArray &lowerName) const
{
    // Splitting at the line feed leaves a carriage return, which trimmed() drops. Only the
    // received name is lowered, so lowerName must already be in lower case; the first match wins.
    for (const QByteArray &line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == lowerName)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

Target target()
{
    // The host has to be a numeric IPv4 address, since exchange() passes it to inet_pton, which
    // resolves no names.
    const QUrl u(qEnvironmentVariable("MW_API_URL"));
    return {u.host().toLatin1(), quint16(u.port(80))};
}

namespace {

// Complete when the head is in and the body is as long as it says (or chunked to its end).
bool complete(const QByteArray &buf, Reply &out)
{
    const qsizetype end = buf.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    // Head and status are set even when the body is still short, so a reply cut off midway keeps
    // its status but has an empty body.
    out.head = buf.left(end);
    // In "HTTP/1.1 200 OK" the code starts after nine characters.
    out.status = buf.mid(9, 3).toInt();
    const QByteArray te = out.header("transfer-encoding").toLower();
    const QByteArray cl = out.header("content-length");
    const QByteArray rest = buf.mid(end + 4);
    if (te == "chunked") {
        QByteArray body;
        qsizetype pos = 0;
        for (;;) {
            const qsizetype eol = rest.indexOf("\r\n", pos);
            if (eol < 0)
                return false;
            bool ok = false;
            // Sizes are hexadecimal. For "5\r\nhello\r\n0\r\n\r\n" the first chunk needs 1+2+5+2 =
            // 10 bytes and moves pos to 10; the zero chunk then ends the body at byte 15.
            const qsizetype len = rest.mid(pos, eol - pos).toLongLong(&ok, 16);
            if (!ok || rest.size() < eol + 2 + len + 2)
                return false;
            body += rest.mid(eol + 2, len);
            pos = eol + 2 + len + 2;
            if (len == 0)
                break;
        }
        out.body = body;
        return true;
    }
    // Without a Content-Length the body counts as empty and the reply is complete with its head.
    const qsizetype len = cl.isEmpty() ? 0 : cl.toLongLong();
    if (rest.size() < len)
        return false;
    out.body = rest.left(len);
    return true;
}

} // namespace

Reply exchange(const QByteArray &raw, int timeoutMs, bool shutWrite)
{
    Reply out;
    QElapsedTimer clock;
    clock.start();
    const Target t = target();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(t.port);
    ::inet_pton(AF_INET, t.host.constData(), &a.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            ::close(fd);
        out.closed = true;
        return out;
    }
    qsizetype off = 0;
    while (off < raw.size()) {
        const ssize_t n = ::send(fd, raw.constData() + off, size_t(raw.size() - off), MSG_NOSIGNAL);
        if (n <= 0)
            break; // the service may refuse early; read what it said
        off += n;
    }
    if (shutWrite)
        ::shutdown(fd, SHUT_WR);
    QByteArray buf;
    bool done = false;
    while (!done) {
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0) {
            out.timedOut = true;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0)
            continue;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            out.closed = true;
            break;
        }
        buf.append(chunk, n);
        done = complete(buf, out);
    }
    if (done) {
        // A close right behind the reply counts as closing after it.
        pollfd p{fd, POLLIN, 0};
        char c;
        if (::poll(&p, 1, 300) > 0 && ::recv(fd, &c, 1, MSG_PEEK) <= 0)
            out.closed = true;
    } else if (!out.head.isEmpty() || !buf.isEmpty()) {
        complete(buf, out);
    }
    ::close(fd);
    out.ms = clock.elapsed();
    return out;
}

Reply request(const QByteArray &method, const QByteArray &path, const QByteArray &body, const QByteArray &apikey,
              const QByteArray &bearer, const Headers &extra, int timeoutMs)
{
    const Target t = target();
    QByteArray raw = method + ' ' + path + " HTTP/1.1\r\nHost: " + t.host + ':' + QByteArray::number(t.port) + "\r\n";
    // A Connection header from the caller replaces the default, which allows keep-alive tests.
    bool connection = false;
    for (const auto &h : extra)
        connection = connection || h.first.toLower() == "connection";
    if (!connection)
        raw += "Connection: close\r\n";
    if (!apikey.isEmpty())
        raw += "apikey: " + apikey + "\r\n";
    if (!bearer.isEmpty())
        raw += "Authorization: Bearer " + bearer + "\r\n";
    bool typed = false;
    for (const auto &[k, v] : extra) {
        raw += k + ": " + v + "\r\n";
        typed = typed || k.toLower() == "content-type";
    }
    if (!body.isEmpty() && !typed)
        raw += "Content-Type: application/json\r\n";
    // These methods announce a length of 0 even without a body.
    if (!body.isEmpty() || method == "POST" || method == "PATCH" || method == "PUT")
        raw += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    raw += "\r\n" + body;
    return exchange(raw, timeoutMs);
}

} // namespace wire
