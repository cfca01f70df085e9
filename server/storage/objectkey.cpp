#include "storage/objectkey.h"

#include "core/crypto.h"

#include <QDir>
#include <QJsonDocument>
#include <QRegularExpression>

namespace mws::storage {

bool validBucketId(const QString &id)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_.-]{1,100}$"));
    return re.match(id).hasMatch() && id != u"." && id != u"..";
}

bool validObjectKey(const QString &key)
{
    static const QRegularExpression charset(QStringLiteral("^[A-Za-z0-9_/!.*'() &$=@;:+,?-]+$"));
    if (key.isEmpty() || key.toUtf8().size() > 1024 || !charset.match(key).hasMatch())
        return false;
    if (key.startsWith(u'/') || key.endsWith(u'/'))
        return false;
    for (const QString &seg : key.split(u'/'))
        if (seg.isEmpty() || seg == u"." || seg == u"..")
            return false;
    return true;
}

QString objectFile(const QString &root, const QString &bucket, const QString &key, const QString &version)
{
    static const QRegularExpression ver(QStringLiteral("^[A-Za-z0-9-]{1,64}$"));
    if (!validBucketId(bucket) || !validObjectKey(key) || !ver.match(version).hasMatch())
        return {};
    const QString base = QDir::cleanPath(root);
    const QString path = QDir::cleanPath(base + u'/' + bucket + u'/' + key + u'#' + version);
    if (!path.startsWith(base + u'/' + bucket + u'/'))
        return {};
    return path;
}

namespace {
QByteArray paramOf(const QByteArray &header, const QByteArray &name)
{
    for (const QByteArray &raw : header.split(';')) {
        const QByteArray p = raw.trimmed();
        const int eq = p.indexOf('=');
        if (eq <= 0 || p.left(eq).trimmed().toLower() != name)
            continue;
        QByteArray v = p.mid(eq + 1).trimmed();
        if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"'))
            v = v.mid(1, v.size() - 2);
        return v;
    }
    return {};
}
} // namespace

bool parseMultipart(const QByteArray &body, const QByteArray &contentType, QList<Part> *parts)
{
    const QByteArray boundary = paramOf(contentType, "boundary");
    if (boundary.isEmpty() || boundary.size() > 200)
        return false;
    const QByteArray delim = "--" + boundary;
    qsizetype pos = body.indexOf(delim);
    if (pos < 0)
        return false;
    while (true) {
        pos += delim.size();
        if (body.mid(pos, 2) == "--")
            return true; // closing delimiter
        if (body.mid(pos, 2) != "\r\n")
            return false;
        pos += 2;
        const qsizetype headEnd = body.indexOf("\r\n\r\n", pos);
        if (headEnd < 0)
            return false;
        Part part;
        for (const QByteArray &line : body.mid(pos, headEnd - pos).split('\n')) {
            const QByteArray l = line.trimmed();
            const int colon = l.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = l.left(colon).trimmed().toLower();
            const QByteArray value = l.mid(colon + 1).trimmed();
            if (name == "content-disposition") {
                part.name = paramOf(value, "name");
                part.isFile = value.contains("filename=") || value.contains("filename*=");
                part.filename = paramOf(value, "filename");
            } else if (name == "content-type") {
                part.contentType = value;
            }
        }
        const qsizetype dataStart = headEnd + 4;
        const qsizetype next = body.indexOf("\r\n" + delim, dataStart);
        if (next < 0)
            return false;
        part.data = body.mid(dataStart, next - dataStart);
        parts->append(part);
        pos = next + 2;
    }
}

bool mimeAllowed(const QString &mime, const QStringList &allowed)
{
    if (allowed.isEmpty())
        return true;
    const QString m = mime.section(u';', 0, 0).trimmed().toLower();
    for (const QString &a : allowed) {
        const QString x = a.trimmed().toLower();
        if (x == m || x == u"*/*")
            return true;
        if (x.endsWith(QStringLiteral("/*")) && m.startsWith(x.left(x.size() - 1)))
            return true;
    }
    return false;
}

QByteArray signToken(const QByteArray &secret, const QString &url, qint64 iat, qint64 exp)
{
    const QByteArray header = crypto::base64Url(R"({"alg":"HS256","typ":"JWT"})");
    const QJsonObject claims{{QStringLiteral("url"), url}, {QStringLiteral("iat"), iat}, {QStringLiteral("exp"), exp}};
    const QByteArray payload = crypto::base64Url(QJsonDocument(claims).toJson(QJsonDocument::Compact));
    const QByteArray input = header + '.' + payload;
    return input + '.' + crypto::base64Url(crypto::hmacSha256(secret, input));
}

std::optional<QJsonObject> verifyToken(const QByteArray &secret, const QByteArray &token, qint64 now, QString *why)
{
    const QList<QByteArray> parts = token.split('.');
    if (parts.size() != 3) {
        *why = QStringLiteral("jwt malformed");
        return std::nullopt;
    }
    bool ok = false;
    const QJsonDocument head = QJsonDocument::fromJson(crypto::fromBase64Url(parts[0], &ok));
    if (!ok || head.object().value(QLatin1String("alg")).toString() != u"HS256") {
        *why = QStringLiteral("invalid algorithm");
        return std::nullopt;
    }
    const QByteArray expected = crypto::hmacSha256(secret, parts[0] + '.' + parts[1]);
    if (!crypto::constantTimeEqual(crypto::fromBase64Url(parts[2], &ok), expected) || !ok) {
        *why = QStringLiteral("invalid signature");
        return std::nullopt;
    }
    const QJsonDocument body = QJsonDocument::fromJson(crypto::fromBase64Url(parts[1], &ok));
    if (!ok || !body.isObject()) {
        *why = QStringLiteral("jwt malformed");
        return std::nullopt;
    }
    const QJsonObject claims = body.object();
    if (!claims.value(QLatin1String("exp")).isDouble()
        || qint64(claims.value(QLatin1String("exp")).toDouble()) <= now) {
        *why = QStringLiteral("jwt expired");
        return std::nullopt;
    }
    return claims;
}

bool parseByteRange(const QByteArray &header, qint64 size, qint64 *from, qint64 *to)
{
    static const QRegularExpression re(QStringLiteral("^bytes=([0-9]{0,18})-([0-9]{0,18})$"));
    const auto m = re.match(QString::fromLatin1(header.trimmed()));
    if (!m.hasMatch() || size <= 0)
        return false;
    const QString a = m.captured(1), b = m.captured(2);
    if (a.isEmpty() && b.isEmpty())
        return false;
    if (a.isEmpty()) { // the last b bytes
        const qint64 n = qMin(b.toLongLong(), size);
        if (n <= 0)
            return false;
        *from = size - n;
        *to = size - 1;
        return true;
    }
    *from = a.toLongLong();
    *to = b.isEmpty() ? size - 1 : qMin(b.toLongLong(), size - 1);
    return *from < size && *from <= *to;
}

} // namespace mws::storage
