// Devices as GStreamer's device monitor sees them. Machines without a sound server or
// camera (CI) list nothing; the rules for ids still hold.
#include "calls/media_devices.h"
#include "calls/media_engine.h"

#include <gst/gst.h>

#include <gtest/gtest.h>

using namespace mw;

TEST(MediaDevices, ListsAreWellFormedAndUnknownIdsAreNotFound)
{
    for (DeviceKind kind : {DeviceKind::microphone, DeviceKind::speaker, DeviceKind::camera}) {
        for (const MediaDevice &d : listDevices(kind)) {
            EXPECT_FALSE(d.id.isEmpty()) << "a listed device always has an id";
            EXPECT_EQ(d.kind, kind);
            // The id resolves back to an element of that device.
            GstElement *e = deviceElement(kind, d.id);
            ASSERT_TRUE(e);
            gst_object_unref(gst_object_ref_sink(e));
        }
        try {
            deviceElement(kind, QStringLiteral("no-such-device-%1").arg(int(kind)));
            ADD_FAILURE() << "an unknown id gave an element";
        } catch (const std::exception &e) {
            EXPECT_NE(QString::fromUtf8(e.what()).toLower().indexOf(QLatin1String("not found")), -1)
                << "the call sessions turn this into their not-found sentence";
        }
    }
    MediaDevices live;
    for (DeviceKind kind : {DeviceKind::microphone, DeviceKind::speaker, DeviceKind::camera})
        EXPECT_EQ(live.devices(kind).size(), listDevices(kind).size());
}

TEST(IceUris, BrowserStyleServersBecomeWebrtcbinUris)
{
    IceServer stun{
        {QStringLiteral("stun:stun.example.net:19302"), QStringLiteral("stun:second.example.net:3478")}, {}, {}};
    IceServer relay{{QStringLiteral("turn:turn.example.net:3478?transport=udp"),
                     QStringLiteral("turns:turn.example.net:5349"),
                     QStringLiteral("turn:turn.example.net:3478?transport=tls")},
                    QStringLiteral("1700000000:6f1c2a52"),
                    QStringLiteral("c2VjcmV0Kz0=")};
    IceServer noCredential{{QStringLiteral("turn:open.example.net:3478")}, {}, {}};
    const IceUris u = iceUris({stun, relay, noCredential});
    EXPECT_EQ(u.stun, QStringLiteral("stun://stun.example.net:19302"));
    EXPECT_EQ(
        u.turn,
        (QStringList{QStringLiteral("turn://1700000000%3A6f1c2a52:c2VjcmV0Kz0%3D@turn.example.net:3478?transport=udp"),
                     QStringLiteral("turns://1700000000%3A6f1c2a52:c2VjcmV0Kz0%3D@turn.example.net:5349")}))
        << "time-limited names are encoded; tls is not a transport webrtcbin takes; no relay without credentials";
}
