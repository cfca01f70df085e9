#pragma once
// Small cryptographic helpers shared by the service's modules.
#include <QByteArray>

namespace mws::crypto {

QByteArray randomBytes(int n);
QByteArray randomBase62(int n); // n characters from [0-9A-Za-z]
QByteArray randomDigits(int n); // n decimal digits, uniform
QByteArray base64Url(const QByteArray &in); // no padding
QByteArray fromBase64Url(const QByteArray &in, bool *ok = nullptr);
QByteArray hmacSha256(const QByteArray &key, const QByteArray &data);
QByteArray hmacSha1(const QByteArray &key, const QByteArray &data);
QByteArray sha256Hex(const QByteArray &data);
bool constantTimeEqual(const QByteArray &a, const QByteArray &b);
QByteArray base32(const QByteArray &in); // RFC 4648, upper case, no padding
QByteArray fromBase32(const QByteArray &in, bool *ok = nullptr);
QByteArray uuidV4(); // lower-case text

} // namespace mws::crypto
