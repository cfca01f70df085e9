// The sound service: one player per effect, loop modes, volume, stop and
// dispose (with a recording player), the packaged files, and silence where a
// file or the audio device is missing (with the platform's real player).
#include "feedback/sound_service.h"

#include "platform/audio_player.h"

#include "../support/run_task.h"

#include <QApplication>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

using namespace mw;

namespace {

struct Call {
    QString what; // "play" or "stop"
    QString path;
    double volume = 0;
    bool loop = false;
};

// Stays "playing" until stop() is called, since nothing here ends a sound by itself; the tests
// rely on that when they ask which effects still play. The log is borrowed, so tests declare it
// before the service and it outlives the players.
class RecordingPlayer final : public platform::AudioPlayer {
public:
    RecordingPlayer(QList<Call> *log, QObject *parent) : AudioPlayer(parent), m_log(log) {}
    void play(const QString &path, double volume, bool loop) override
    {
        m_log->append({"play", path, volume, loop});
        m_volume = volume;
        m_playing = true;
    }
    void stop() override
    {
        m_log->append({"stop", {}, 0, false});
        m_playing = false;
    }
    bool isPlaying() const override { return m_playing; }
    double volume() const override { return m_volume; }
    void setOutputDevice(const QByteArray &) override {}

private:
    QList<Call> *m_log;
    bool m_playing = false;
    double m_volume = 0;
};

QString assets() { return qEnvironmentVariable("MW_SOUND_ASSETS"); }

const QList<Sfx> kAll{Sfx::message, Sfx::notification, Sfx::presence, Sfx::callEnd, Sfx::callIncoming, Sfx::ringback};

// What the service prints on stderr while `body` runs.
template <typename F> QString stderrOf(F body)
{
    std::fflush(stderr);
    QTemporaryDir dir;
    const QString path = dir.filePath("err.txt");
    const int saved = dup(fileno(stderr));
    FILE *f = std::freopen(qPrintable(path), "w", stderr);
    (void)f;
    body();
    std::fflush(stderr);
    dup2(saved, fileno(stderr));
    close(saved);
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
}

void run(QCoro::Task<> t) { mwtest::run(std::move(t), "a sound operation"); }

} // namespace

TEST(SoundService, OnePlayerPerEffectWithItsLoopModeAndClampedVolume)
{
    QList<Call> log;
    int made = 0;
    SoundService s;
    s.setAssetDir(assets());
    s.setPlayerFactory([&](QObject *parent) {
        ++made;
        return new RecordingPlayer(&log, parent);
    });

    for (Sfx e : kAll) {
        run(s.play(e, 0.5));
        ASSERT_GE(log.size(), 2);
        EXPECT_EQ(log.at(log.size() - 2).what, "stop") << "stopped before it starts again";
        EXPECT_EQ(log.last().path, QDir(assets()).filePath(SoundService::fileOf(e)));
        EXPECT_EQ(log.last().loop, e == Sfx::callIncoming || e == Sfx::ringback)
            << SoundService::nameOf(e).toStdString();
    }
    EXPECT_EQ(made, 6);

    // Played again: the same player, restarted; the volume is clamped to 0..1.
    log.clear();
    run(s.play(Sfx::message, 1.3));
    run(s.play(Sfx::notification, -0.2));
    EXPECT_EQ(made, 6);
    ASSERT_EQ(log.size(), 4);
    EXPECT_DOUBLE_EQ(log.at(1).volume, 1.0);
    EXPECT_DOUBLE_EQ(log.at(3).volume, 0.0);

    // Looping ring over a message sound: both play, each on its own player.
    run(s.play(Sfx::callIncoming, 0.8));
    EXPECT_TRUE(s.isPlaying(Sfx::callIncoming));
    EXPECT_TRUE(s.isPlaying(Sfx::message));
    run(s.stop(Sfx::callIncoming));
    EXPECT_FALSE(s.isPlaying(Sfx::callIncoming));
    EXPECT_TRUE(s.isPlaying(Sfx::message));

    run(s.dispose());
    for (Sfx e : kAll)
        EXPECT_FALSE(s.hasPlayer(e));
}

TEST(SoundService, StopOfAnEffectNeverPlayedDoesNothing)
{
    int made = 0;
    QList<Call> log;
    SoundService s;
    s.setPlayerFactory([&](QObject *parent) {
        ++made;
        return new RecordingPlayer(&log, parent);
    });
    run(s.stop(Sfx::ringback));
    // Players are made on the first play, so a stop alone must not call the factory.
    EXPECT_EQ(made, 0);
    EXPECT_FALSE(s.hasPlayer(Sfx::ringback));
}

TEST(SoundService, MissingFileOrDeviceIsSilentWithALine)
{
    SoundService s; // the platform's real player
    s.setAssetDir(QDir::tempPath() + "/no-such-assets");
    const QString err = stderrOf([&] { run(s.play(Sfx::callEnd, 1.0)); });
    EXPECT_TRUE(err.startsWith("Murmelwick: não consegui tocar Sfx.callEnd: ")) << err.toStdString();

    // With the real files: either it plays, or (no audio device here) it says so; never a dialog.
    s.setAssetDir(assets());
    const QString err2 = stderrOf([&] {
        run(s.play(Sfx::message, 0.2));
        QApplication::processEvents();
    });
    if (!err2.isEmpty()) {
        EXPECT_TRUE(err2.contains("Murmelwick: não consegui tocar Sfx.message: ")) << err2.toStdString();
    }
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty()) << "no dialog for a sound";
    run(s.dispose());
}

TEST(SoundService, PackagedFilesArePlayableWaves)
{
    for (Sfx e : kAll) {
        QFile f(QDir(assets()).filePath(SoundService::fileOf(e)));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
        const QByteArray head = f.read(44);
        ASSERT_EQ(head.size(), 44);
        EXPECT_EQ(head.left(4), "RIFF");
        EXPECT_EQ(head.mid(8, 4), "WAVE");
        QDataStream in(head);
        in.setByteOrder(QDataStream::LittleEndian);
        // In the 44-byte WAVE header the channel count is at offset 22 and the sample rate follows
        // at 24, both little-endian.
        in.skipRawData(22);
        quint16 channels = 0;
        quint32 rate = 0;
        in >> channels >> rate;
        EXPECT_EQ(channels, 1);
        EXPECT_EQ(rate, 22050u);
        // Counts two bytes per mono sample: at 22050 Hz, 44100 bytes after the header are one
        // second.
        const double seconds = double(f.size() - 44) / (rate * 2);
        EXPECT_GT(seconds, 0.1);
        EXPECT_LT(seconds, 6.0) << "short effects";
    }
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
