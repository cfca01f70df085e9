#include "platform/audio_player.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QUrl>

namespace mw::platform {
namespace {

// The media objects are made on first use: start-up pays nothing for sound.
class QtAudioPlayer final : public AudioPlayer {
public:
    using AudioPlayer::AudioPlayer;

    void play(const QString &path, double volume, bool loop) override
    {
        m_volume = qBound(0.0, volume, 1.0);
        // Without an output device there is nothing to play to; say so and stay silent.
        if (QMediaDevices::audioOutputs().isEmpty()) {
            emit failed(QStringLiteral("sem dispositivo de áudio"));
            return;
        }
        ensure();
        m_player->stop();
        m_output->setVolume(float(m_volume));
        m_player->setLoops(loop ? QMediaPlayer::Infinite : 1);
        m_player->setSource(QUrl::fromLocalFile(path));
        m_player->play();
    }
    void stop() override
    {
        if (m_player)
            m_player->stop();
    }
    double volume() const override { return m_volume; }
    bool isPlaying() const override { return m_player && m_player->playbackState() == QMediaPlayer::PlayingState; }
    void setOutputDevice(const QByteArray &deviceId) override
    {
        m_deviceId = deviceId;
        if (m_output)
            m_output->setDevice(resolve());
    }

private:
    QAudioDevice resolve() const
    {
        if (!m_deviceId.isEmpty())
            for (const auto &d : QMediaDevices::audioOutputs())
                if (d.id() == m_deviceId)
                    return d;
        return QMediaDevices::defaultAudioOutput();
    }
    void ensure()
    {
        if (m_player)
            return;
        m_player = new QMediaPlayer(this);
        m_output = new QAudioOutput(resolve(), this);
        m_player->setAudioOutput(m_output);
        connect(m_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus s) {
            if (s == QMediaPlayer::EndOfMedia)
                emit finished();
        });
        connect(m_player, &QMediaPlayer::errorOccurred, this,
                [this](QMediaPlayer::Error, const QString &text) { emit failed(text); });
    }

    QMediaPlayer *m_player = nullptr;
    QAudioOutput *m_output = nullptr;
    QByteArray m_deviceId;
    double m_volume = 1.0;
};

} // namespace

AudioPlayer *createAudioPlayer(QObject *parent) { return new QtAudioPlayer(parent); }

} // namespace mw::platform
