// The preferences file: what each reader yields for what the file holds, and
// what the file holds after each kind of write.

#include "shell/app_prefs.h"
#include "../support/run_task.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

using mw::AppPrefs;
using mw::PrefEntries;

namespace {

// The marker is not JSON, so a missing file cannot match an expected content by chance.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The folder has to be made first, because the fixture leaves it out. A failed ASSERT ends just
// this function, not the test that called it.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// AppPrefs is used through static calls, so its state would carry over from test to test; SetUp()
// points it at a fresh path each time.
struct PrefsFixture : ::testing::Test {
    QTemporaryDir dir;
    QString path;
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The Murmelwick folder is not created here, so the first write has to make it along with
        // the file.
        path = dir.filePath("Murmelwick/settings.json");
        AppPrefs::resetForTesting(path);
    }
    // No content means that no file is created, the state of a first start.
    void start(const std::optional<QByteArray> &content)
    {
        if (content)
            writeAll(path, *content);
        mwtest::run(AppPrefs::load(), "the preferences to load");
    }
    // Returns when the write is over, so the file can be read right after it.
    void set(PrefEntries e) { mwtest::run(AppPrefs::setMany(std::move(e)), "the preferences to be written"); }
};

// --- reading ---------------------------------------------------------------

struct ReadCase {
    const char *name;
    std::optional<QByteArray> file;
    // Expected readings with the defaults of the key table.
    bool closeToTray;
    bool dark;
    double speakerVolume;
    std::optional<qint64> outgoingBubble;
    std::optional<QString> micId;
};

class PrefsRead : public PrefsFixture, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(PrefsRead, readersFollowTheKeyTable)
{
    const ReadCase &c = GetParam();
    start(c.file);
    EXPECT_EQ(AppPrefs::boolOr("closeToTray", true), c.closeToTray);
    // getBool() takes no key. It must agree with closeToTray read with the default true.
    EXPECT_EQ(mwtest::run(AppPrefs::getBool(), "the close-to-tray preference"), c.closeToTray);
    EXPECT_EQ(AppPrefs::boolOr("dark", false), c.dark);
    EXPECT_DOUBLE_EQ(AppPrefs::doubleOr("speakerVolume", 75.0), c.speakerVolume);
    EXPECT_EQ(AppPrefs::intOrNull("outgoingBubble"), c.outgoingBubble);
    EXPECT_EQ(AppPrefs::stringOrNull("micId"), c.micId);
    // Reading never writes: a first start leaves no file behind.
    if (!c.file) {
        EXPECT_FALSE(QFile::exists(path));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrefsRead,
    ::testing::Values(
        ReadCase{"noFile", std::nullopt, true, false, 75.0, std::nullopt, std::nullopt},
        ReadCase{"array", QByteArray("[1,2,3]"), true, false, 75.0, std::nullopt, std::nullopt},
        ReadCase{"notJson", QByteArray("dark=true"), true, false, 75.0, std::nullopt, std::nullopt},
        ReadCase{"truncated", QByteArray("{\"dark\":true,\"sounds\":"), true, false, 75.0, std::nullopt, std::nullopt},
        ReadCase{"volumeAsString", QByteArray(R"({"speakerVolume":"80"})"), true, false, 75.0, std::nullopt,
                 std::nullopt},
        ReadCase{"volumeAsInteger", QByteArray(R"({"speakerVolume":80})"), true, false, 80.0, std::nullopt,
                 std::nullopt},
        ReadCase{"colourWithFraction", QByteArray(R"({"outgoingBubble":4280519656.7})"), true, false, 75.0,
                 qint64(0xFF238BE8), std::nullopt},
        ReadCase{"colourAsInteger", QByteArray(R"({"outgoingBubble":4280519656})"), true, false, 75.0,
                 qint64(0xFF238BE8), std::nullopt},
        ReadCase{"wrongTypes", QByteArray(R"({"closeToTray":"no","dark":1,"micId":7,"outgoingBubble":"x"})"), true,
                 false, 75.0, std::nullopt, std::nullopt},
        ReadCase{"values", QByteArray(R"( { "closeToTray" : false, "dark":true, "micId":"hw:1" } )"), false, true, 75.0,
                 std::nullopt, QString("hw:1")}),
    [](const auto &info) { return std::string(info.param.name); });

// --- writing ---------------------------------------------------------------

struct WriteCase {
    const char *name;
    std::optional<QByteArray> file;
    // Applied in this order, with new keys going to the end of the file. A QVariant without a
    // value removes its key.
    PrefEntries change;
    // Compared byte for byte, so the order of keys, the spacing and the form of numbers count.
    QByteArray expected;
};

class PrefsWrite : public PrefsFixture, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(PrefsWrite, fileHoldsTheWholeCopyCompactly)
{
    const WriteCase &c = GetParam();
    start(c.file);
    set(c.change);
    EXPECT_EQ(readAll(path), c.expected);
    // No temporary file stays beside it.
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files), QStringList{"settings.json"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrefsWrite,
    ::testing::Values(
        WriteCase{"firstChangeMakesTheFile", std::nullopt, {{"dark", true}}, R"({"dark":true})"},
        WriteCase{"invalidFileIsReplaced", QByteArray("[1,2]"), {{"sounds", false}}, R"({"sounds":false})"},
        WriteCase{"nullRemovesTheKey",
                  QByteArray(R"({"micId":"hw:1","dark":false})"),
                  {{"micId", QVariant()}},
                  R"({"dark":false})"},
        WriteCase{"unknownKeysSurviveInOrder",
                  QByteArray("{\"zeta\": {\"b\": 1, \"a\": [1, \"x y\"]},\n \"dark\": true, \"alpha\": \"x\"}"),
                  {{"dark", false}, {"sounds", true}},
                  R"({"zeta":{"b":1,"a":[1,"x y"]},"dark":false,"alpha":"x","sounds":true})"},
        WriteCase{"realsKeepAFraction",
                  std::nullopt,
                  {{"speakerVolume", 75.0}, {"wallpaper", 0.42}, {"outgoingBubble", qint64(0xFF238BE8)}},
                  R"({"speakerVolume":75.0,"wallpaper":0.42,"outgoingBubble":4280519656})"},
        WriteCase{"textIsUtf8",
                  std::nullopt,
                  {{"microphone", QString::fromUtf8("Microfone padrão \"USB\"")}},
                  QByteArray("{\"microphone\":\"Microfone padr\xc3\xa3o \\\"USB\\\"\"}")},
        WriteCase{"integersStayIntegers",
                  QByteArray(R"({"custom":12,"ratio":2.50})"),
                  {{"dark", true}},
                  R"({"custom":12,"ratio":2.5,"dark":true})"}),
    [](const auto &info) { return std::string(info.param.name); });

// --- without a file ----------------------------------------------------------

TEST(PrefsNoFile, changesLiveInMemoryOnly)
{
    AppPrefs::resetForTesting(QString());
    mwtest::run(AppPrefs::setMany({{"dark", true}}), "the dark preference to be written");
    EXPECT_TRUE(AppPrefs::boolOr("dark", false));
    mwtest::run(AppPrefs::setBool(false), "the close-to-tray preference to be written");
    EXPECT_FALSE(mwtest::run(AppPrefs::getBool(), "the close-to-tray preference"));
}

TEST(PrefsNoFile, unwritableFolderFailsSilently)
{
    QTemporaryDir dir;
    QFile blocker(dir.filePath("Murmelwick")); // a file where the folder should be
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    AppPrefs::resetForTesting(dir.filePath("Murmelwick/settings.json"));
    mwtest::run(AppPrefs::setMany({{"dark", true}}), "the dark preference to be written");
    EXPECT_TRUE(AppPrefs::boolOr("dark", false));
}

TEST(PrefsPath, followsTheConfigFolder)
{
    // The environment belongs to the whole process, so the value is put back at the end for the
    // tests that follow.
    const QByteArray oldXdg = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", "/tmp/cfg");
    EXPECT_EQ(AppPrefs::defaultPath(), "/tmp/cfg/Murmelwick/settings.json");
    // An empty variable must not produce a path that starts at the root; the fallback is .config
    // under HOME.
    qputenv("XDG_CONFIG_HOME", "");
    EXPECT_EQ(AppPrefs::defaultPath(), qEnvironmentVariable("HOME") + "/.config/Murmelwick/settings.json");
    qputenv("XDG_CONFIG_HOME", oldXdg);
}

// --- overlapping writes ----------------------------------------------------

PrefEntries volume(int i) { return {{"speakerVolume", double(i)}}; }
// The entries are a temporary of the co_await expression, so they live until the write is over.
QCoro::Task<> setVolume(int i) { co_await AppPrefs::setMany(volume(i)); }

TEST_F(PrefsFixture, overlappingWritesEndWithTheLastState)
{
    start(QByteArray(R"({"keep":"me"})"));
    std::vector<QCoro::Task<>> tasks;
    // Tasks start when they are created, so 40 writes are under way before the first is awaited
    // below.
    for (int i = 1; i <= 40; ++i)
        tasks.push_back(setVolume(i));
    for (auto &t : tasks)
        mwtest::run(t, "an overlapping write");
    // The file must hold the last value, 40.0, whichever write finished last, and the untouched
    // key must still be there.
    EXPECT_EQ(readAll(path), R"({"keep":"me","speakerVolume":40.0})");
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files), QStringList{"settings.json"});
    // A later run reads the same.
    AppPrefs::resetForTesting(path);
    // The reset dropped the copy in memory, so the values below come from the file.
    mwtest::run(AppPrefs::load(), "the preferences to load");
    EXPECT_DOUBLE_EQ(AppPrefs::doubleOr("speakerVolume", 75.0), 40.0);
    EXPECT_EQ(AppPrefs::stringOrNull("keep"), QString("me"));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
