#include "auth/totp.h"

#include "core/crypto.h"

#include <qrencode.h>
#include <sodium.h>

namespace mws::totp {

QByteArray code(const QByteArray &secret, qint64 unixTime)
{
    // The counter goes into the message as 8 big-endian bytes: time 59 gives 59 / 30 = 1, so seven
    // zero bytes and a 1.
    const quint64 counter = quint64(unixTime / 30);
    QByteArray msg(8, '\0');
    for (int i = 7, c = 0; i >= 0; --i, ++c)
        msg[i] = char((counter >> (8 * c)) & 0xff);
    const QByteArray h = crypto::hmacSha1(secret, msg);
    // The low four bits give an offset of 0 to 15, so off + 3 is at most 18 and stays inside the
    // 20-byte SHA-1 digest.
    const int off = h[h.size() - 1] & 0x0f;
    const quint32 bin = (quint32(quint8(h[off]) & 0x7f) << 24) | (quint32(quint8(h[off + 1])) << 16)
                        | (quint32(quint8(h[off + 2])) << 8) | quint32(quint8(h[off + 3]));
    // Leading zeros count: a bin of 1000042 gives 42 and thus 000042.
    return QByteArray::number(bin % 1000000).rightJustified(6, '0');
}

bool check(const QByteArray &secret, const QByteArray &given, qint64 unixTime)
{
    if (given.size() != 6)
        return false;
    bool match = false;
    // At time 95 the counters 2, 3 and 4 are tried, without stopping at a match.
    for (int step = -1; step <= 1; ++step)
        match |= crypto::constantTimeEqual(code(secret, unixTime + step * 30), given);
    return match;
}

QByteArray qrSvg(const QByteArray &text)
{
    QRcode *qr = QRcode_encodeString(text.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!qr)
        return {};
    const int w = qr->width, margin = 4, size = w + 2 * margin;
    QByteArray path;
    for (int y = 0; y < w; ++y)
        for (int x = 0; x < w; ++x)
            if (qr->data[y * w + x] & 1)
                path += 'M' + QByteArray::number(x + margin) + ',' + QByteArray::number(y + margin) + "h1v1h-1z";
    QRcode_free(qr);
    const QByteArray s = QByteArray::number(size);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + s
           + ' ' + s + "\" width=\"" + QByteArray::number(size * 4) + "\" height=\"" + QByteArray::number(size * 4)
           + "\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/><path "
             "fill=\"#000000\" d=\""
           + path + "\"/></svg>";
}

QByteArray seal(const QByteArray &key, const QByteArray &plain)
{
    // open must use the same label, or stored secrets become unreadable.
    const QByteArray k = crypto::hmacSha256(key, "totp-factor-secret").left(crypto_secretbox_KEYBYTES);
    const QByteArray nonce = crypto::randomBytes(crypto_secretbox_NONCEBYTES);
    QByteArray out(int(crypto_secretbox_MACBYTES) + plain.size(), Qt::Uninitialized);
    crypto_secretbox_easy(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(plain.constData()), size_t(plain.size()),
                          reinterpret_cast<const unsigned char *>(nonce.constData()),
                          reinterpret_cast<const unsigned char *>(k.constData()));
    return "sealed:" + (nonce + out).toBase64();
}

QByteArray open(const QByteArray &key, const QByteArray &stored, bool *ok)
{
    *ok = false;
    if (!stored.startsWith("sealed:")) {
        // A factor written by another tool in the hosted plain form.
        *ok = !stored.isEmpty();
        return stored;
    }
    const QByteArray raw = QByteArray::fromBase64(stored.mid(7));
    if (raw.size() < int(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES))
        return {};
    const QByteArray k = crypto::hmacSha256(key, "totp-factor-secret").left(crypto_secretbox_KEYBYTES);
    const QByteArray nonce = raw.left(crypto_secretbox_NONCEBYTES);
    const QByteArray box = raw.mid(crypto_secretbox_NONCEBYTES);
    QByteArray out(box.size() - int(crypto_secretbox_MACBYTES), Qt::Uninitialized);
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(out.data()),
                                   reinterpret_cast<const unsigned char *>(box.constData()), size_t(box.size()),
                                   reinterpret_cast<const unsigned char *>(nonce.constData()),
                                   reinterpret_cast<const unsigned char *>(k.constData()))
        != 0)
        return {};
    *ok = true;
    return out;
}

} // namespace mws::totp
