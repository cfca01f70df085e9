#include "feedback/sound_service.h"
#include "shell/console_log.h"

#include "platform/audio_player.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace mw {

namespace {

void say(Sfx effect, const QString &error)
{
    qCWarning(lcConsole).noquote()
        << QStringLiteral("não consegui tocar Sfx.%1: %2").arg(SoundService::nameOf(effect), error);
}

} // namespace

SoundService::SoundService(QObject *parent) : QObject(parent) {}

SoundService::~SoundService() = default;

SoundService *SoundService::instance()
{
    static SoundService *s = new SoundService(QCoreApplication::instance());
    return s;
}

QString SoundService::fileOf(Sfx effect)
{
    switch (effect) {
    case Sfx::message: return QStringLiteral("sounds/message.wav");
    case Sfx::notification: return QStringLiteral("sounds/notification.wav");
    case Sfx::presence: return QStringLiteral("sounds/presence.wav");
    case Sfx::callEnd: return QStringLiteral("sounds/call_end.wav");
    case Sfx::callIncoming: return QStringLiteral("sounds/call_incoming.wav");
    case Sfx::ringback: return QStringLiteral("sounds/ringback.wav");
    }
    return {};
}

QString SoundService::nameOf(Sfx effect)
{
    switch (effect) {
    case Sfx::message: return QStringLiteral("message");
    case Sfx::notification: return QStringLiteral("notification");
    case Sfx::presence: return QStringLiteral("presence");
    case Sfx::callEnd: return QStringLiteral("callEnd");
    case Sfx::callIncoming: return QStringLiteral("callIncoming");
    case Sfx::ringback: return QStringLiteral("ringback");
    }
    return {};
}

bool SoundService::loops(Sfx effect) { return effect == Sfx::callIncoming || effect == Sfx::ringback; }

// An entry whose player was deleted elsewhere reads as null through its QPointer and is replaced
// by a new player. A failed creation is not stored, so the next play() tries again.
platform::AudioPlayer *SoundService::playerFor(Sfx effect)
{
    if (platform::AudioPlayer *p = m_players.value(int(effect)))
        return p;
    platform::AudioPlayer *p = m_factory ? m_factory(this) : platform::createAudioPlayer(this);
    if (!p)
        return nullptr;
    // Reports errors the player signals outside play()'s own try block.
    connect(p, &platform::AudioPlayer::failed, this, [effect](const QString &error) { say(effect, error); });
    m_players.insert(int(effect), p);
    return p;
}

QCoro::Task<> SoundService::play(Sfx effect, double volume)
{
    // The exceptions thrown here are caught below, so a missing file and a missing player share
    // one warning path.
    try {
        const QString path = QDir(m_assetDir).filePath(fileOf(effect));
        if (!QFileInfo(path).isFile())
            throw std::runtime_error(("arquivo ausente " + path).toStdString());
        platform::AudioPlayer *p = playerFor(effect);
        if (!p)
            throw std::runtime_error("sem reprodutor de áudio");
        p->stop();
        p->play(path, qBound(0.0, volume, 1.0), loops(effect));
    } catch (const std::exception &e) {
        say(effect, QString::fromUtf8(e.what()));
    }
    co_return;
}

QCoro::Task<> SoundService::stop(Sfx effect)
{
    if (platform::AudioPlayer *p = m_players.value(int(effect)))
        p->stop();
    co_return;
}

QCoro::Task<> SoundService::dispose()
{
    // Emptying the map first makes hasPlayer() false at once, and a later play() builds new
    // players. deleteLater() lets a player finish any call it is still inside.
    const auto players = std::exchange(m_players, {});
    for (const auto &p : players) {
        if (!p)
            continue;
        p->stop();
        p->deleteLater();
    }
    co_return;
}

bool SoundService::isPlaying(Sfx effect) const
{
    const platform::AudioPlayer *p = m_players.value(int(effect));
    return p && p->isPlaying();
}

} // namespace mw
