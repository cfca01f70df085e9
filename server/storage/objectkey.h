#pragma once
// Pure helpers of the storage routes: which bucket ids and object names are accepted, where an
// object's bytes live on disk, multipart bodies, and signed-URL tokens.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace mws::storage {

// Bucket ids: letters, digits, '_', '-', '.', not "." or "..", at most 100 characters.
bool validBucketId(const QString &id);
// Object names in the hosted service's key charset, additionally without empty, "." or ".."
// segments, a leading or trailing '/', or more than 1024 bytes.
bool validObjectKey(const QString &key);

// <root>/<bucket>/<key>#<version>: '#' is outside the key charset, so a version file never
// collides with another object's name or folder. Empty when the result would leave root.
QString objectFile(const QString &root, const QString &bucket, const QString &key, const QString &version);

struct Part {
    QByteArray name, filename, contentType, data;
    bool isFile = false;
};
// multipart/form-data body; false when malformed or the boundary is missing.
bool parseMultipart(const QByteArray &body, const QByteArray &contentType, QList<Part> *parts);

// Whether a MIME type passes a bucket's allowed list ("image/png", "image/*", "*/*"); empty list: any.
bool mimeAllowed(const QString &mime, const QStringList &allowed);

// Signed-URL tokens: HS256 JWTs with {url, iat, exp}.
QByteArray signToken(const QByteArray &secret, const QString &url, qint64 iat, qint64 exp);
// The claims when the signature holds and the token is not expired at `now`; else nullopt and why.
std::optional<QJsonObject> verifyToken(const QByteArray &secret, const QByteArray &token, qint64 now, QString *why);

// "bytes=a-b" against a size: the inclusive range, or false when absent/unsatisfiable.
bool parseByteRange(const QByteArray &header, qint64 size, qint64 *from, qint64 *to);

} // namespace mws::storage
