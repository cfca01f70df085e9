#include "auth/password.h"

#include <QFuture>
#include <QPromise>
#include <QThread>
#include <QThreadPool>

#include <algorithm>

#include <qcorofuture.h>
#include <sodium.h>

#include <memory>

namespace mws::password {

namespace {

// Each hash takes tens of MiB for its moment: a few threads of their own bound the memory
// a burst of sign-ins can take, and keep the global pool free for others.
QThreadPool *hashPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        // Half the ideal thread count, kept within 1 to 4: one core gives 1, six give 3, sixteen
        // give 4.
        p->setMaxThreadCount(std::clamp(QThread::idealThreadCount() / 2, 1, 4));
        return p;
    }();
    return pool;
}

template <class R, class F> QFuture<R> runOffLoop(F f)
{
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    hashPool()->start([promise, f = std::move(f)]() mutable {
        promise->addResult(f());
        promise->finish();
    });
    return future;
}

void ensurePool()
{
    static bool init = [] { return sodium_init() >= 0; }();
    Q_UNUSED(init);
}

} // namespace

QCoro::Task<QByteArray> hash(QByteArray pw, unsigned long long opslimit, size_t memlimit)
{
    ensurePool();
    QFuture<QByteArray> f = runOffLoop<QByteArray>([pw, opslimit, memlimit]() {
        char out[crypto_pwhash_STRBYTES];
        // Failure, such as too little memory, crosses the thread as an empty array, which the
        // coroutine turns into an exception.
        if (crypto_pwhash_str(out, pw.constData(), size_t(pw.size()), opslimit, memlimit) != 0)
            return QByteArray();
        return QByteArray(out);
    });
    const QByteArray r = co_await f;
    if (r.isEmpty())
        throw std::runtime_error("password hashing failed");
    co_return r;
}

QCoro::Task<bool> verify(QByteArray pw, QByteArray stored)
{
    ensurePool();
    // Any other format, or an empty string, counts as a mismatch and costs no hashing.
    if (!stored.startsWith("$argon2"))
        co_return false;
    QFuture<bool> f = runOffLoop<bool>([pw, stored]() {
        return crypto_pwhash_str_verify(stored.constData(), pw.constData(), size_t(pw.size())) == 0;
    });
    co_return co_await f;
}

// Does the work of a real check and drops the result, so a caller without a stored hash can take
// similar time.
QCoro::Task<void> dummyVerify(QByteArray pw)
{
    static QByteArray dummy;
    if (dummy.isEmpty())
        dummy = co_await hash(QByteArray("not-a-password"), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE);
    co_await verify(pw, dummy);
}

Strength check(const QByteArray &pw, int minLength, const QString &requiredSets)
{
    Strength s;
    if (pw.size() > 72) {
        s.ok = false;
        s.tooLong = true;
        s.message = QStringLiteral("Password cannot be longer than 72 characters");
        return s;
    }
    QStringList sentences;
    const int chars = QString::fromUtf8(pw).size();
    if (chars < minLength) {
        sentences << QStringLiteral("Password should be at least %1 characters.").arg(minLength);
        s.reasons << QStringLiteral("length");
    }
    // Required character sets, e.g. "abcdefghijklmnopqrstuvwxyz:ABCDEFGHIJKLMNOPQRSTUVWXYZ:0123456789".
    if (!requiredSets.isEmpty()) {
        const QStringList sets = requiredSets.split(QLatin1Char(':'), Qt::SkipEmptyParts);
        const QString text = QString::fromUtf8(pw);
        bool missing = false;
        for (const QString &set : sets) {
            bool has = false;
            for (QChar ch : text)
                if (set.contains(ch)) {
                    has = true;
                    break;
                }
            missing = missing || !has;
        }
        if (missing) {
            sentences << QStringLiteral("Password should contain at least one character of each: %1.")
                             .arg(sets.join(QStringLiteral(", ")));
            s.reasons << QStringLiteral("characters");
        }
    }
    if (!sentences.isEmpty()) {
        s.ok = false;
        s.message = sentences.join(QLatin1Char(' '));
    }
    return s;
}

} // namespace mws::password
