#include "backend/session_store.h"

#include "shell/console_log.h"

#include <qt6keychain/keychain.h>

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace mw {

// --- memory ---

QCoro::Task<std::optional<QByteArray>> MemorySessionStore::read(QString key)
{
    auto it = m_values.constFind(key);
    if (it == m_values.cend())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<void> MemorySessionStore::write(QString key, QByteArray value)
{
    m_values.insert(key, value);
    co_return;
}

QCoro::Task<void> MemorySessionStore::remove(QString key)
{
    m_values.remove(key);
    co_return;
}

// --- file ---

FileSessionStore::FileSessionStore(QString folder) : m_folder(std::move(folder)) {}

QString FileSessionStore::pathFor(const QString &key) const
{
    // Keys are "sb-<ref>-auth-token..." of letters, digits and hyphens; keep
    // anything else out of the file name.
    QString safe;
    for (QChar c : key)
        safe += (c.isLetterOrNumber() || c == u'-' || c == u'_') ? c : QChar(u'_');
    return m_folder + u'/' + safe;
}

std::optional<QByteArray> FileSessionStore::readNow(const QString &key) const
{
    QFile f(pathFor(key));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}

bool FileSessionStore::writeNow(const QString &key, const QByteArray &value) const
{
    const QByteArray dir = QFile::encodeName(m_folder);
    if (!QDir().mkpath(m_folder))
        return false;
    ::chmod(dir.constData(), 0700);
    const QByteArray target = QFile::encodeName(pathFor(key));
    const QByteArray temp = target + ".tmp";
    // Created with owner-only rights from the start: the secret never sits in
    // a file that others could read, not even for a moment.
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0600);
    qsizetype done = 0;
    while (done < value.size()) {
        const ssize_t n = ::write(fd, value.constData() + done, size_t(value.size() - done));
        if (n <= 0) {
            ::close(fd);
            ::unlink(temp.constData());
            return false;
        }
        done += n;
    }
    ::fsync(fd);
    ::close(fd);
    if (::rename(temp.constData(), target.constData()) != 0) {
        ::unlink(temp.constData());
        return false;
    }
    return true;
}

void FileSessionStore::removeNow(const QString &key) const { QFile::remove(pathFor(key)); }

QCoro::Task<std::optional<QByteArray>> FileSessionStore::read(QString key) { co_return readNow(key); }

QCoro::Task<void> FileSessionStore::write(QString key, QByteArray value)
{
    if (!writeNow(key, value))
        qCWarning(lcSession).noquote() << "não consegui guardar a sessão em" << pathFor(key);
    co_return;
}

QCoro::Task<void> FileSessionStore::remove(QString key)
{
    removeNow(key);
    co_return;
}

// --- credential store ---

namespace {

// Until the store has answered once, it gets a short wait: the first read holds the
// program's start-up, and a secret service that owns its bus name but never answers would
// otherwise stall it. Once it has answered it is alive, and may take its time (an unlock
// prompt, a write).
constexpr std::chrono::milliseconds kFirstAnswerWait{2000};
constexpr std::chrono::seconds kKeychainWait{10};

// Runs a job to its end. The job starts from the event loop, after the wait
// is in place, because a store that is absent answers at once.
QCoro::Task<bool> runJob(QKeychain::Job *job, std::chrono::milliseconds wait)
{
    job->setAutoDelete(false);
    QTimer::singleShot(0, job, &QKeychain::Job::start);
    const auto done = co_await qCoro(job, &QKeychain::Job::finished, wait);
    co_return done.has_value();
}

// The store is there but refused us (locked, or the person said no): the
// session then lives in memory only rather than in a file beside the store.
bool refused(QKeychain::Error e) { return e == QKeychain::AccessDenied || e == QKeychain::AccessDeniedByUser; }

} // namespace

KeychainSessionStore::KeychainSessionStore(QString service, QString fallbackFolder)
    : m_service(std::move(service)), m_file(std::move(fallbackFolder)), m_probe(std::make_unique<KeychainProbe>())
{
}

KeychainSessionStore::~KeychainSessionStore() = default;

QString KeychainSessionStore::defaultFallbackFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Murmelwick");
}

namespace {
const QString kSilentMark = QStringLiteral("keychain-silent");
}

QString KeychainSessionStore::silentMarkPath() const { return m_file.pathFor(kSilentMark); }

QString KeychainSessionStore::notePath(const QString &key) const
{
    return m_file.pathFor(key + QStringLiteral("-in-keychain"));
}

// The folder remembers which keys the store holds (never their values): without that
// note, the start need not wait for the store to learn there is no session.
void KeychainSessionStore::note(const QString &key, bool inStore) const
{
    if (inStore)
        m_file.writeNow(key + QStringLiteral("-in-keychain"), QByteArray());
    else
        m_file.removeNow(key + QStringLiteral("-in-keychain"));
}

// Per machine: a store that owned its name and did not answer is not waited for at the
// next start either (a hung keyring daemon usually stays hung).
void KeychainSessionStore::rememberSilence(bool silent) const
{
    if (silent)
        m_file.writeNow(kSilentMark, QByteArray());
    else
        m_file.removeNow(kSilentMark);
}

QCoro::Task<bool> KeychainSessionStore::ask(std::unique_ptr<QKeychain::Job> &job)
{
    const bool answered =
        co_await runJob(job.get(), m_answered ? std::chrono::milliseconds(kKeychainWait) : kFirstAnswerWait);
    m_answered = m_answered || answered;
    if (answered && m_state == State::unknown)
        m_state = State::alive;
    if (!answered) {
        rememberSilence(true);
        // The store may still answer one day, into this job: it goes only then.
        QKeychain::Job *late = job.release();
        QObject::connect(late, &QKeychain::Job::finished, late, &QObject::deleteLater);
    }
    co_return answered;
}

void KeychainSessionStore::switchToFallback(const QString &why)
{
    if (m_state == State::fallback)
        return;
    m_state = State::fallback;
    qCWarning(lcSession).noquote()
        << QStringLiteral("cofre de senhas do sistema indisponível (%1); a sessão fica em um arquivo só seu em %2")
               .arg(why, m_file.pathFor(QStringLiteral("x")).chopped(2));
}

QCoro::Task<void> KeychainSessionStore::settle()
{
    while (m_state == State::probing)
        co_await qCoro(m_probe.get(), &KeychainProbe::settled);
}

QCoro::Task<void> KeychainSessionStore::probe(QString key, std::optional<QByteArray> fromFile)
{
    QPointer<KeychainProbe> guard(m_probe.get());
    auto *reader = new QKeychain::ReadPasswordJob(m_service);
    std::unique_ptr<QKeychain::Job> job(reader);
    reader->setKey(key);
    const bool recheck = m_state == State::fallback;
    const bool answered =
        co_await runJob(job.get(), recheck ? std::chrono::milliseconds(kKeychainWait) : kFirstAnswerWait);
    if (!answered) {
        QKeychain::Job *late = job.release();
        QObject::connect(late, &QKeychain::Job::finished, late, &QObject::deleteLater);
    }
    if (!guard)
        co_return;
    if (recheck) {
        // This run stays with the file; the next start asks the store again.
        if (answered)
            rememberSilence(false);
        co_return;
    }
    if (!answered) {
        rememberSilence(true);
        switchToFallback(QStringLiteral("sem resposta"));
    } else {
        m_answered = true;
        rememberSilence(false);
        const QKeychain::Error e = job->error();
        if (e == QKeychain::NoError || e == QKeychain::EntryNotFound) {
            if (fromFile) {
                // The file's session moves into the store (and out of the file).
                co_await writeToStore(key, *fromFile);
                if (!guard)
                    co_return;
            } else if (e == QKeychain::NoError) {
                note(key, true);
            }
        } else if (refused(e)) {
            // A store that refuses keeps the session out of files too: this run has it in memory.
            m_file.removeNow(key);
        } else {
            switchToFallback(job->errorString());
        }
        if (m_state == State::probing)
            m_state = State::alive;
    }
    emit m_probe->settled();
}

QCoro::Task<std::optional<QByteArray>> KeychainSessionStore::read(QString key)
{
    co_await settle();
    if (m_state == State::unknown) {
        std::optional<QByteArray> fromFile = m_file.readNow(key);
        if (QFile::exists(silentMarkPath())) {
            switchToFallback(QStringLiteral("não respondeu da última vez"));
            probe(key, std::nullopt);
            co_return fromFile;
        }
        if (fromFile || !QFile::exists(notePath(key))) {
            // Nothing to wait for: the file holds the session, or the store holds none of ours.
            m_state = State::probing;
            probe(key, fromFile);
            co_return fromFile;
        }
    }
    if (m_state != State::fallback) {
        auto *reader = new QKeychain::ReadPasswordJob(m_service);
        std::unique_ptr<QKeychain::Job> job(reader);
        reader->setKey(key);
        if (!co_await ask(job)) {
            switchToFallback(QStringLiteral("sem resposta"));
        } else if (job->error() == QKeychain::NoError) {
            co_return reader->binaryData();
        } else if (job->error() == QKeychain::EntryNotFound) {
            note(key, false);
            // A session written to the file by a run without a credential
            // store moves into the store now.
            if (auto old = m_file.readNow(key)) {
                co_await writeToStore(key, *old);
                co_return old;
            }
            co_return std::nullopt;
        } else if (refused(job->error())) {
            co_return std::nullopt;
        } else {
            switchToFallback(job->errorString());
        }
    }
    co_return m_file.readNow(key);
}

QCoro::Task<bool> KeychainSessionStore::writeToStore(QString key, QByteArray value)
{
    auto *writer = new QKeychain::WritePasswordJob(m_service);
    std::unique_ptr<QKeychain::Job> job(writer);
    writer->setKey(key);
    writer->setBinaryData(value);
    if (!co_await ask(job)) {
        switchToFallback(QStringLiteral("sem resposta"));
        co_return false;
    }
    if (job->error() == QKeychain::NoError) {
        note(key, true);
        m_file.removeNow(key);
        co_return true;
    }
    if (refused(job->error())) {
        qCWarning(lcSession).noquote()
            << QStringLiteral("o cofre de senhas recusou guardar a sessão (%1); ela vale só até fechar o programa")
                   .arg(job->errorString());
        m_file.removeNow(key);
        co_return true;
    }
    switchToFallback(job->errorString());
    co_return false;
}

QCoro::Task<void> KeychainSessionStore::write(QString key, QByteArray value)
{
    co_await settle();
    if (m_state != State::fallback) {
        const bool stored = co_await writeToStore(key, value);
        if (stored)
            co_return;
    }
    if (!m_file.writeNow(key, value))
        qCWarning(lcSession).noquote() << "não consegui guardar a sessão em" << m_file.pathFor(key);
}

QCoro::Task<void> KeychainSessionStore::remove(QString key)
{
    co_await settle();
    if (m_state != State::fallback) {
        auto *remover = new QKeychain::DeletePasswordJob(m_service);
        std::unique_ptr<QKeychain::Job> job(remover);
        remover->setKey(key);
        if (!co_await ask(job))
            switchToFallback(QStringLiteral("sem resposta"));
    }
    note(key, false);
    // Also clear a file left by a run without a credential store.
    m_file.removeNow(key);
}

} // namespace mw
