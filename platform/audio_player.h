#pragma once

// Plays short sound files (effects, the microphone test's playback).

#include <QObject>

namespace mw::platform {

class AudioPlayer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~AudioPlayer() override = default;

    // Plays the file from the start at volume 0..1, stopping what was playing.
    virtual void play(const QString &path, double volume, bool loop = false) = 0;
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;
    // The volume of the last play, 0..1.
    virtual double volume() const = 0;
    // Output device id; empty follows the system default.
    virtual void setOutputDevice(const QByteArray &deviceId) = 0;

signals:
    void finished();
    // The file could not be played (missing, undecodable, no audio device).
    void failed(const QString &error);
};

AudioPlayer *createAudioPlayer(QObject *parent = nullptr);

} // namespace mw::platform
