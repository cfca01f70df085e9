#include "backend/session_store.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "../support/run_task.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace mw;

namespace {

mode_t modeOf(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 0777;
}

} // namespace

TEST(SessionFile, OnlyTheUserCanReadIt)
{
    QTemporaryDir tmp;
    const QString folder = tmp.path() + QStringLiteral("/Murmelwick");
    FileSessionStore store(folder);
    const QString key = QStringLiteral("sb-127-auth-token");
    ASSERT_TRUE(store.writeNow(key, R"({"refresh_token":"secret"})"));
    EXPECT_EQ(modeOf(store.pathFor(key)), mode_t(0600));
    EXPECT_EQ(modeOf(folder), mode_t(0700));
    // A rewrite replaces the file and keeps its rights, even under a lax umask.
    const mode_t old = ::umask(0);
    ASSERT_TRUE(store.writeNow(key, R"({"refresh_token":"newer"})"));
    ::umask(old);
    EXPECT_EQ(modeOf(store.pathFor(key)), mode_t(0600));
    EXPECT_EQ(store.readNow(key).value_or(QByteArray()), QByteArray(R"({"refresh_token":"newer"})"));
    EXPECT_FALSE(QFile::exists(store.pathFor(key) + QStringLiteral(".tmp")));
    store.removeNow(key);
    EXPECT_FALSE(store.readNow(key));
}

TEST(SessionFile, KeysCannotLeaveTheFolder)
{
    QTemporaryDir tmp;
    FileSessionStore store(tmp.path());
    EXPECT_EQ(QFileInfo(store.pathFor(QStringLiteral("../../etc/passwd"))).dir().path(), tmp.path());
}

TEST(SessionStore, FallsBackToTheFileWithoutACredentialStore)
{
    // The test runs without a session bus (see CMakeLists.txt), like a bare
    // Linux session: the store must still keep the session, in the file.
    QTemporaryDir tmp;
    const QString folder = tmp.path() + QStringLiteral("/Murmelwick");
    KeychainSessionStore store(QStringLiteral("MurmelwickTest"), folder);
    const QString key = QStringLiteral("sb-test-auth-token");
    mwtest::run(store.write(key, "session"));
    if (!store.usingFallback())
        GTEST_SKIP() << "a credential store answered; the fallback is not in use";
    const QString file = FileSessionStore(folder).pathFor(key);
    EXPECT_EQ(modeOf(file), mode_t(0600));
    EXPECT_EQ(mwtest::run(store.read(key)).value_or(QByteArray()), QByteArray("session"));
    mwtest::run(store.remove(key));
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_FALSE(mwtest::run(store.read(key)));
}

TEST(SessionStore, SilentCredentialStoreDoesNotHoldStartUp)
{
    // A secret service that owns its bus name and never answers (run on a private session bus,
    // see CMakeLists.txt). The start's read does not wait for it when the session cannot be
    // there, or when the file holds it; a store that stayed silent is not waited for again.
    const QString bus = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (bus.isEmpty() || bus.contains(QStringLiteral("nonexistent")))
        GTEST_SKIP() << "needs a private session bus";
    QProcess silent;
    silent.start(QStringLiteral("python3"), {QStringLiteral(MW_SILENT_SECRETS_SCRIPT)});
    ASSERT_TRUE(silent.waitForReadyRead(10000)) << "the silent service to own its names";
    ASSERT_EQ(silent.readLine().trimmed(), QByteArray("ready"));

    const QString key = QStringLiteral("sb-test-auth-token");
    struct Case {
        const char *name;
        std::optional<QByteArray> inFile; // kept by an earlier run without the store
        bool noted; // an earlier run put the session in the store
        bool silentBefore; // an earlier run found the store silent
        bool readWaits; // the read may wait out the store's first limit
    };
    const Case cases[] = {
        {"session in the file", QByteArray("stored by an earlier run"), false, false, false},
        {"no session anywhere", std::nullopt, false, false, false},
        {"session in the store", std::nullopt, true, false, true},
        {"store silent before", std::nullopt, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir tmp;
        const QString folder = tmp.path() + QStringLiteral("/Murmelwick");
        FileSessionStore file(folder);
        if (c.inFile)
            ASSERT_TRUE(file.writeNow(key, *c.inFile));
        if (c.noted)
            ASSERT_TRUE(file.writeNow(key + QStringLiteral("-in-keychain"), {}));
        if (c.silentBefore)
            ASSERT_TRUE(file.writeNow(QStringLiteral("keychain-silent"), {}));
        KeychainSessionStore store(QStringLiteral("MurmelwickTest"), folder);
        QElapsedTimer t;
        t.start();
        const auto read = mwtest::run(store.read(key), "the stored session", std::chrono::seconds(8));
        const qint64 ms = t.elapsed();
        EXPECT_EQ(read, c.inFile);
        if (c.readWaits) {
            EXPECT_GE(ms, 1500) << "the session can only be in the store: the read waits for it";
            EXPECT_LT(ms, 3000) << "the read waited " << ms << " ms for the credential store";
        } else {
            EXPECT_LT(ms, 300) << "start-up waited " << ms << " ms for the credential store";
        }
        // A write waits at most for the store's first limit, then goes to the file.
        t.restart();
        mwtest::run(store.write(key, "newer"), "the session to be written", std::chrono::seconds(8));
        EXPECT_LT(t.elapsed(), 3000);
        EXPECT_TRUE(store.usingFallback());
        EXPECT_EQ(file.readNow(key).value_or(QByteArray()), QByteArray("newer"));
        EXPECT_EQ(modeOf(file.pathFor(key)), mode_t(0600));
        EXPECT_TRUE(QFile::exists(store.silentMarkPath())) << "the silence is remembered";
        // Later writes go to the file at once instead of waiting again.
        t.restart();
        mwtest::run(store.write(key, "newest"), "the session to be written");
        EXPECT_LT(t.elapsed(), 500);

        // The next start on this machine neither waits for the store nor loses the session.
        KeychainSessionStore next(QStringLiteral("MurmelwickTest"), folder);
        t.restart();
        EXPECT_EQ(mwtest::run(next.read(key)).value_or(QByteArray()), QByteArray("newest"));
        EXPECT_LT(t.elapsed(), 300);
        EXPECT_TRUE(next.usingFallback());
        t.restart();
        mwtest::run(next.remove(key), "the session to be removed");
        EXPECT_LT(t.elapsed(), 500);
        EXPECT_FALSE(file.readNow(key));
    }
    silent.kill();
    silent.waitForFinished(2000);
}
