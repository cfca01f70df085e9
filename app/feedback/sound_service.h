#pragma once

// The program's six sound effects. One player per effect, made on its first
// play and reused, so an effect never overlaps itself while different effects
// play together. A missing file or audio device only prints a console line.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>

namespace mw {

namespace platform {
class AudioPlayer;
}

enum class Sfx { message, notification, presence, callEnd, callIncoming, ringback };

class SoundService : public QObject {
    Q_OBJECT
public:
    using PlayerFactory = std::function<platform::AudioPlayer *(QObject *parent)>;

    static SoundService *instance();
    // A service of its own (tests); the process uses instance().
    explicit SoundService(QObject *parent = nullptr);
    ~SoundService() override;

    // The packaged asset folder; sound files resolve below it ("sounds/...").
    void setAssetDir(const QString &dir) { m_assetDir = dir; }
    const QString &assetDir() const { return m_assetDir; }
    // How players are made (default: the platform's audio player).
    void setPlayerFactory(PlayerFactory factory) { m_factory = std::move(factory); }

    // Restarts the effect from its beginning at volume 0..1 (clamped). Never fails.
    QCoro::Task<> play(Sfx effect, double volume);
    // Stops the effect when it has a player. Never fails.
    QCoro::Task<> stop(Sfx effect);
    // Releases every player.
    QCoro::Task<> dispose();

    bool hasPlayer(Sfx effect) const { return m_players.contains(int(effect)); }
    bool isPlaying(Sfx effect) const;

    // "sounds/message.wav", ...
    static QString fileOf(Sfx effect);
    // "message", "callIncoming", ... as the console line names them.
    static QString nameOf(Sfx effect);
    // callIncoming and ringback loop until stopped.
    static bool loops(Sfx effect);

private:
    platform::AudioPlayer *playerFor(Sfx effect);

    QString m_assetDir;
    PlayerFactory m_factory;
    QHash<int, QPointer<platform::AudioPlayer>> m_players; // by Sfx
};

} // namespace mw
