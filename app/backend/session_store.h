#pragma once

// Where the client keeps its session between runs. The session holds the
// refresh token, a long-lived credential: it goes to the platform's
// credential store; only where none answers, to a file that only the user
// can read, in the program's data folder.

#include <QByteArray>
#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace QKeychain {
class Job;
}

namespace mw {

class SessionStore
{
public:
    virtual ~SessionStore() = default;
    virtual QCoro::Task<std::optional<QByteArray>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QByteArray value) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;
};

// Keeps nothing beyond the process.
class MemorySessionStore : public SessionStore
{
public:
    QCoro::Task<std::optional<QByteArray>> read(QString key) override;
    QCoro::Task<void> write(QString key, QByteArray value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QHash<QString, QByteArray> m_values;
};

// One file per key in a folder only the user may enter (0700), each file
// readable and writable by the user alone (0600), replaced atomically.
class FileSessionStore : public SessionStore
{
public:
    explicit FileSessionStore(QString folder);
    QCoro::Task<std::optional<QByteArray>> read(QString key) override;
    QCoro::Task<void> write(QString key, QByteArray value) override;
    QCoro::Task<void> remove(QString key) override;

    QString pathFor(const QString &key) const;
    // Synchronous forms (the file system does not wait).
    std::optional<QByteArray> readNow(const QString &key) const;
    bool writeNow(const QString &key, const QByteArray &value) const;
    void removeNow(const QString &key) const;

private:
    QString m_folder;
};

// The credential store through QtKeychain, falling back to a FileSessionStore
// when the store does not answer (no secret service, no D-Bus session, or a
// service that stays silent: the first answer gets two seconds, not more).
class KeychainSessionStore : public SessionStore
{
public:
    // `service` names the entries in the credential store; `fallbackFolder`
    // is where the file store lives.
    KeychainSessionStore(QString service, QString fallbackFolder);
    QCoro::Task<std::optional<QByteArray>> read(QString key) override;
    QCoro::Task<void> write(QString key, QByteArray value) override;
    QCoro::Task<void> remove(QString key) override;

    // True once the credential store failed and the file took over.
    bool usingFallback() const { return m_fallback; }
    static QString defaultFallbackFolder();

private:
    // Runs one job of the credential store; false when it did not answer in time.
    QCoro::Task<bool> ask(std::unique_ptr<QKeychain::Job> &job);
    void switchToFallback(const QString &why);

    QString m_service;
    FileSessionStore m_file;
    bool m_fallback = false;
    bool m_answered = false; // the store answered a job once: it is alive

};

} // namespace mw
