#pragma once
#include <QByteArray>
#include <QString>

namespace mws::totp {

// RFC 6238 with SHA-1, 6 digits, 30 s steps; accepts one step of clock skew either way.
QByteArray code(const QByteArray &secret, qint64 unixTime);
bool check(const QByteArray &secret, const QByteArray &code, qint64 unixTime);
// The otpauth:// QR code as SVG markup.
QByteArray qrSvg(const QByteArray &text);
// Factor secrets are kept sealed in the database (XSalsa20-Poly1305 with a key derived from the service secret).
QByteArray seal(const QByteArray &key, const QByteArray &plain);
QByteArray open(const QByteArray &key, const QByteArray &stored, bool *ok);

} // namespace mws::totp
