#include "core/crypto.h"

#include <QCryptographicHash>
#include <QUuid>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

namespace mws::crypto {

// The static local runs sodium_init once, on the first call, even when several threads arrive
// together.
static void ensureSodium()
{
    static const bool ok = sodium_init() >= 0;
    Q_UNUSED(ok);
}

QByteArray randomBytes(int n)
{
    ensureSodium();
    QByteArray out(n, Qt::Uninitialized);
    randombytes_buf(out.data(), size_t(n));
    return out;
}

QByteArray randomBase62(int n)
{
    ensureSodium();
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    QByteArray out(n, Qt::Uninitialized);
    // randombytes_uniform has no modulo bias; a random byte modulo 62 would favour the first 8
    // characters, since 256 = 4 * 62 + 8.
    for (int i = 0; i < n; ++i)
        out[i] = alphabet[randombytes_uniform(62)];
    return out;
}

QByteArray randomDigits(int n)
{
    ensureSodium();
    QByteArray out(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        out[i] = char('0' + randombytes_uniform(10));
    return out;
}

QByteArray base64Url(const QByteArray &in)
{
    return in.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray fromBase64Url(const QByteArray &in, bool *ok)
{
    auto r =
        QByteArray::fromBase64Encoding(in, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (ok)
        *ok = bool(r);
    return r ? *r : QByteArray();
}

static QByteArray hmac(const EVP_MD *md, const QByteArray &key, const QByteArray &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(md, key.constData(), int(key.size()), reinterpret_cast<const unsigned char *>(data.constData()),
         size_t(data.size()), out, &len);
    // HMAC sets len to the digest size, 32 bytes for SHA-256 and 20 for SHA-1.
    return QByteArray(reinterpret_cast<const char *>(out), int(len));
}

QByteArray hmacSha256(const QByteArray &key, const QByteArray &data) { return hmac(EVP_sha256(), key, data); }
QByteArray hmacSha1(const QByteArray &key, const QByteArray &data) { return hmac(EVP_sha1(), key, data); }

QByteArray sha256Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

bool constantTimeEqual(const QByteArray &a, const QByteArray &b)
{
    // sodium_memcmp reads the same number of bytes from both sides, so unequal lengths are ruled
    // out first.
    if (a.size() != b.size())
        return false;
    ensureSodium();
    return sodium_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

QByteArray base32(const QByteArray &in)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    QByteArray out;
    quint32 buffer = 0;
    int bits = 0;
    for (char ch : in) {
        buffer = (buffer << 8) | quint8(ch);
        bits += 8;
        // At most 4 bits carry over between bytes, so old bits shifted out of the top of buffer
        // don't matter. Byte 0x66 gives 01100 = 'M' and leaves 110.
        while (bits >= 5) {
            out.append(alphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    // The leftover bits are padded with zeros on the right: 110 becomes 11000 = 'Y', so 0x66
    // encodes as "MY".
    if (bits > 0)
        out.append(alphabet[(buffer << (5 - bits)) & 31]);
    return out;
}

QByteArray fromBase32(const QByteArray &in, bool *ok)
{
    QByteArray out;
    quint32 buffer = 0;
    int bits = 0;
    for (char ch : in) {
        int v;
        if (ch >= 'A' && ch <= 'Z')
            v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z')
            v = ch - 'a';
        else if (ch >= '2' && ch <= '7')
            v = ch - '2' + 26;
        else if (ch == '=')
            break;
        else {
            if (ok)
                *ok = false;
            return {};
        }
        buffer = (buffer << 5) | quint32(v);
        bits += 5;
        if (bits >= 8) {
            out.append(char((buffer >> (bits - 8)) & 0xff));
            bits -= 8;
        }
    }
    if (ok)
        *ok = true;
    return out;
}

QByteArray uuidV4()
{
    QByteArray b = randomBytes(16);
    // The version nibble becomes 4 and the variant bits 10, so 0xff turns into 0x4f here and 0xbf
    // in byte 8.
    b[6] = char((quint8(b[6]) & 0x0f) | 0x40);
    b[8] = char((quint8(b[8]) & 0x3f) | 0x80);
    return QUuid::fromRfc4122(b).toByteArray(QUuid::WithoutBraces);
}

} // namespace mws::crypto
