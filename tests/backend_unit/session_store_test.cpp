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
    struct stat st{};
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
    // see CMakeLists.txt). The first read gives up within its short limit and takes the file.
    const QString bus = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (bus.isEmpty() || bus.contains(QStringLiteral("nonexistent")))
        GTEST_SKIP() << "needs a private session bus";
    QProcess silent;
    silent.start(QStringLiteral("python3"), {QStringLiteral(MW_SILENT_SECRETS_SCRIPT)});
    ASSERT_TRUE(silent.waitForReadyRead(10000)) << "the silent service to own its names";
    ASSERT_EQ(silent.readLine().trimmed(), QByteArray("ready"));

    QTemporaryDir tmp;
    const QString folder = tmp.path() + QStringLiteral("/Murmelwick");
    const QString key = QStringLiteral("sb-test-auth-token");
    ASSERT_TRUE(FileSessionStore(folder).writeNow(key, "stored by an earlier run"));
    KeychainSessionStore store(QStringLiteral("MurmelwickTest"), folder);
    QElapsedTimer t;
    t.start();
    const auto read = mwtest::run(store.read(key), "the stored session", std::chrono::seconds(8));
    const qint64 ms = t.elapsed();
    EXPECT_EQ(read.value_or(QByteArray()), QByteArray("stored by an earlier run"));
    EXPECT_TRUE(store.usingFallback());
    EXPECT_LT(ms, 3000) << "start-up waited " << ms << " ms for the credential store";
    // Later writes go to the file at once instead of waiting again.
    t.restart();
    mwtest::run(store.write(key, "newer"), "the session to be written");
    EXPECT_LT(t.elapsed(), 500);
    EXPECT_EQ(FileSessionStore(folder).readNow(key).value_or(QByteArray()), QByteArray("newer"));
    silent.kill();
    silent.waitForFinished(2000);
}
