#include "calls/media_devices.h"
#include "calls/media_engine.h"

#include <QMetaObject>

#include <gst/gst.h>

#include <mutex>
#include <stdexcept>

namespace mw {

namespace {

const char *classOf(DeviceKind kind)
{
    switch (kind) {
    case DeviceKind::microphone: return "Audio/Source";
    case DeviceKind::speaker: return "Audio/Sink";
    case DeviceKind::camera: return "Video/Source";
    }
    return "";
}

const char *rawCaps(DeviceKind kind) { return kind == DeviceKind::camera ? "video/x-raw" : "audio/x-raw"; }

const char *defaultFactory(DeviceKind kind)
{
#ifdef Q_OS_WIN
    switch (kind) {
    case DeviceKind::microphone: return "wasapi2src";
    case DeviceKind::speaker: return "wasapi2sink";
    case DeviceKind::camera: return "mfvideosrc";
    }
#endif
    switch (kind) {
    case DeviceKind::microphone: return "autoaudiosrc";
    case DeviceKind::speaker: return "autoaudiosink";
    case DeviceKind::camera: return "autovideosrc";
    }
    return "";
}

QString propertyText(GstStructure *props, const char *key)
{
    if (!props)
        return {};
    const char *v = gst_structure_get_string(props, key);
    return v ? QString::fromUtf8(v) : QString();
}

QString idOf(GstDevice *device)
{
    // The value each provider's element takes as its device: the sound server's internal
    // name, the camera's path; the display name as a last resort.
    GObjectClass *klass = G_OBJECT_GET_CLASS(device);
    // The property is looked up first because reading one that a provider's class lacks makes GLib
    // log a warning; an empty value falls through to the next source.
    for (const char *prop : {"internal-name", "device-path"}) {
        if (g_object_class_find_property(klass, prop)) {
            gchar *v = nullptr;
            g_object_get(device, prop, &v, nullptr);
            const QString s = QString::fromUtf8(v ? v : "");
            g_free(v);
            if (!s.isEmpty())
                return s;
        }
    }
    GstStructure *props = gst_device_get_properties(device);
    QString id = propertyText(props, "device.path");
    if (id.isEmpty())
        id = propertyText(props, "device.id");
    if (props)
        gst_structure_free(props);
    if (id.isEmpty()) {
        gchar *name = gst_device_get_display_name(device);
        id = QString::fromUtf8(name ? name : "");
        g_free(name);
    }
    return id;
}

MediaDevice describe(GstDevice *device, DeviceKind kind)
{
    MediaDevice d;
    d.kind = kind;
    d.id = idOf(device);
    gchar *name = gst_device_get_display_name(device);
    d.label = QString::fromUtf8(name ? name : "");
    g_free(name);
    GstStructure *props = gst_device_get_properties(device);
    gboolean def = FALSE;
    // isDefault keeps its false when the provider gives no such field.
    if (props && gst_structure_get_boolean(props, "is-default", &def))
        d.isDefault = def;
    if (props)
        gst_structure_free(props);
    return d;
}

// Writes *out only on a match; reload() relies on the result before it reads its uninitialised
// kind.
bool kindOf(GstDevice *device, DeviceKind *out)
{
    for (DeviceKind k : {DeviceKind::microphone, DeviceKind::speaker, DeviceKind::camera}) {
        if (gst_device_has_classes(device, classOf(k))) {
            *out = k;
            return true;
        }
    }
    return false;
}

GstDeviceMonitor *newMonitor(std::initializer_list<DeviceKind> kinds)
{
    ensureGstreamer();
    GstDeviceMonitor *m = gst_device_monitor_new();
    for (DeviceKind k : kinds) {
        GstCaps *caps = gst_caps_from_string(rawCaps(k));
        gst_device_monitor_add_filter(m, classOf(k), caps);
        gst_caps_unref(caps);
    }
    return m;
}

template <typename F> void forEachDevice(GstDeviceMonitor *m, F f)
{
    GList *list = gst_device_monitor_get_devices(m);
    for (GList *l = list; l; l = l->next)
        f(GST_DEVICE(l->data));
    g_list_free_full(list, gst_object_unref);
}

} // namespace

QList<MediaDevice> listDevices(DeviceKind kind)
{
    GstDeviceMonitor *m = newMonitor({kind});
    QList<MediaDevice> out;
    // A monitor that does not start leaves the list empty rather than raising an error.
    if (gst_device_monitor_start(m)) {
        forEachDevice(m, [&](GstDevice *d) { out.append(describe(d, kind)); });
        gst_device_monitor_stop(m);
    }
    gst_object_unref(m);
    return out;
}

GstElement *deviceElement(DeviceKind kind, const QString &id)
{
    ensureGstreamer();
    // An empty id skips the search and lets the platform's default element choose the device.
    if (id.isEmpty()) {
        GstElement *e = gst_element_factory_make(defaultFactory(kind), nullptr);
        if (!e)
            throw std::runtime_error("default device not found");
        return e;
    }
    GstDeviceMonitor *m = newMonitor({kind});
    GstElement *element = nullptr;
    if (gst_device_monitor_start(m)) {
        forEachDevice(m, [&](GstDevice *d) {
            // The first match wins; making an element for a later one too would overwrite the
            // pointer and leak the first.
            if (!element && idOf(d) == id)
                element = gst_device_create_element(d, nullptr);
        });
        gst_device_monitor_stop(m);
    }
    gst_object_unref(m);
    if (!element)
        throw std::runtime_error("device not found");
    return element;
}

struct MediaDevices::Impl {
    GstDeviceMonitor *monitor = nullptr;
    struct Relay {
        std::mutex mutex;
        MediaDevices *target = nullptr;
    };
    // The bus handler owns a second share, so the mutex it locks exists even if a message comes
    // while the object is being destroyed.
    std::shared_ptr<Relay> relay = std::make_shared<Relay>();
};

MediaDevices::MediaDevices(QObject *parent) : QObject(parent), d(std::make_unique<Impl>())
{
    d->relay->target = this;
    d->monitor = newMonitor({DeviceKind::microphone, DeviceKind::speaker, DeviceKind::camera});
    GstBus *bus = gst_device_monitor_get_bus(d->monitor);
    // Hot-plug messages come from the providers' threads: post a reload to our thread.
    gst_bus_set_sync_handler(
        bus,
        [](GstBus *, GstMessage *msg, gpointer data) -> GstBusSyncReply {
            const auto t = GST_MESSAGE_TYPE(msg);
            if (t == GST_MESSAGE_DEVICE_ADDED || t == GST_MESSAGE_DEVICE_REMOVED || t == GST_MESSAGE_DEVICE_CHANGED) {
                auto &relay = **static_cast<std::shared_ptr<Impl::Relay> *>(data);
                std::lock_guard lock(relay.mutex);
                if (MediaDevices *target = relay.target)
                    QMetaObject::invokeMethod(
                        target, [target] { target->reload(); }, Qt::QueuedConnection);
            }
            gst_message_unref(msg);
            return GST_BUS_DROP;
        },
        new std::shared_ptr<Impl::Relay>(d->relay),
        [](gpointer data) { delete static_cast<std::shared_ptr<Impl::Relay> *>(data); });
    gst_object_unref(bus);
    gst_device_monitor_start(d->monitor);
    reload();
}

MediaDevices::~MediaDevices()
{
    {
        std::lock_guard lock(d->relay->mutex);
        // The braces release the mutex before the monitor stops, since a provider thread may be
        // waiting for it inside the handler.
        d->relay->target = nullptr;
    }
    gst_device_monitor_stop(d->monitor);
    gst_object_unref(d->monitor);
}

void MediaDevices::reload()
{
    QList<MediaDevice> now;
    forEachDevice(d->monitor, [&](GstDevice *dev) {
        DeviceKind k;
        if (kindOf(dev, &k))
            now.append(describe(dev, k));
    });
    const bool differs =
        now.size() != m_devices.size()
        || !std::equal(now.begin(), now.end(), m_devices.begin(), [](const auto &a, const auto &b) {
               return a.id == b.id && a.label == b.label && a.kind == b.kind && a.isDefault == b.isDefault;
           });
    m_devices = now;
    if (differs)
        Q_EMIT changed();
}

QList<MediaDevice> MediaDevices::devices(DeviceKind kind) const
{
    QList<MediaDevice> out;
    for (const MediaDevice &dev : m_devices)
        if (dev.kind == kind)
            out.append(dev);
    return out;
}

} // namespace mw
