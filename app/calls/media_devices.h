#pragma once

// Microphones, speakers and cameras as GStreamer's device monitor sees them, kept current
// as devices come and go.

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

typedef struct _GstElement GstElement;

namespace mw {

enum class DeviceKind { microphone, speaker, camera };

struct MediaDevice {
    DeviceKind kind = DeviceKind::microphone;
    QString id; // stable across runs: the sound server's name, the camera's path
    QString label; // what the user reads
    bool isDefault = false;
};

// The devices of one kind present now (a short-lived monitor; empty without a sound server
// or camera).
QList<MediaDevice> listDevices(DeviceKind kind);

// A new element for the device with that id, or the system default when the id is empty.
// Throws "device not found" for an id that is not present.
GstElement *deviceElement(DeviceKind kind, const QString &id);

// The live lists, updated on hot-plug; the signal arrives on the thread that made it.
class MediaDevices : public QObject {
    Q_OBJECT
public:
    explicit MediaDevices(QObject *parent = nullptr);
    ~MediaDevices() override;

    QList<MediaDevice> devices(DeviceKind kind) const;

Q_SIGNALS:
    void changed();

private:
    void reload();
    struct Impl;
    std::unique_ptr<Impl> d;
    QList<MediaDevice> m_devices;
};

} // namespace mw
