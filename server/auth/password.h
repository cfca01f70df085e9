#pragma once
#include <QByteArray>
#include <QStringList>
#include <qcorotask.h>

namespace mws::password {

// Argon2id (libsodium crypto_pwhash_str), computed off the event loop.
QCoro::Task<QByteArray> hash(QByteArray password, unsigned long long opslimit, size_t memlimit);
// False for a wrong password or an unusable hash; also off the event loop.
QCoro::Task<bool> verify(QByteArray password, QByteArray stored);
// Burns about the same time as a verify, so unknown accounts answer as slowly as known ones.
QCoro::Task<void> dummyVerify(QByteArray password);

struct Strength {
    bool ok = true;
    bool tooLong = false;
    QString message; // sentences joined by a space
    QStringList reasons; // "length", "characters"
};
Strength check(const QByteArray &password, int minLength, const QString &requiredSets);

} // namespace mws::password
