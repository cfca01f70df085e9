#pragma once

// Where the client keeps its session between runs. The session holds the
// refresh token, a long-lived credential: it goes to the platform's
// credential store; only where none answers, to a file that only the user
// can read, in the program's data folder.

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace QKeychain {
class Job;
}

namespace mw {

class SessionStore {
public:
    virtual ~SessionStore() = default;
    virtual QCoro::Task<std::optional<QByteArray>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QByteArray value) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;
};

// Keeps nothing beyond the process.
class MemorySessionStore : public SessionStore {
public:
    QCoro::Task<std::optional<QByteArray>> read(QString key) override;
    QCoro::Task<void> write(QString key, QByteArray value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QHash<QString, QByteArray> m_values;
};

// One file per key in a folder only the user may enter (0700), each file
// readable and writable by the user alone (0600), replaced atomically.
class FileSessionStore : public SessionStore {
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

// Tells waiting operations that the credential store's first answer (or its silence) is known.
class KeychainProbe : public QObject {
    Q_OBJECT
signals:
    void settled();
};

// The credential store through QtKeychain, falling back to a FileSessionStore
// when the store does not answer (no secret service, no D-Bus session, or a
// service that stays silent: the first answer gets two seconds, not more).
//
// The first read (the program's start) does not wait for the store unless the
// session can only be there: the folder notes which keys the store holds, a
// session in the file (kept by a run without the store) is taken at once, and a
// store that stayed silent once is remembered and not asked at start again. The
// store is then asked in the background; writes and removals wait for that answer.
class KeychainSessionStore : public SessionStore {
public:
    // `service` names the entries in the credential store; `fallbackFolder`
    // is where the file store lives.
    KeychainSessionStore(QString service, QString fallbackFolder);
    ~KeychainSessionStore() override;
    QCoro::Task<std::optional<QByteArray>> read(QString key) override;
    QCoro::Task<void> write(QString key, QByteArray value) override;
    QCoro::Task<void> remove(QString key) override;

    // True once the credential store failed and the file took over.
    bool usingFallback() const { return m_state == State::fallback; }
    // True while the store is being asked in the background.
    bool probing() const { return m_state == State::probing; }
    static QString defaultFallbackFolder();
    // The mark left in the folder by a store that did not answer.
    QString silentMarkPath() const;

private:
    enum class State { unknown, probing, alive, fallback };

    // Runs one job of the credential store; false when it did not answer in time.
    QCoro::Task<bool> ask(std::unique_ptr<QKeychain::Job> &job);
    // Stores in the credential store; false when the file must take the value.
    QCoro::Task<bool> writeToStore(QString key, QByteArray value);
    // The background question of a start that did not wait; `fromFile` is the
    // session the file gave, which moves into the store if it answers.
    QCoro::Task<void> probe(QString key, std::optional<QByteArray> fromFile);
    QCoro::Task<void> settle();
    void switchToFallback(const QString &why);
    void rememberSilence(bool silent) const;
    QString notePath(const QString &key) const;
    void note(const QString &key, bool inStore) const;

    QString m_service;
    FileSessionStore m_file;
    State m_state = State::unknown;
    bool m_answered = false; // the store answered a job once: it is alive
    std::unique_ptr<KeychainProbe> m_probe;
};

} // namespace mw
