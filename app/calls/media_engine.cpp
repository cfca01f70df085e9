#include "calls/media_engine.h"
#include "calls/media_devices.h"
#include "shell/console_log.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFuture>
#include <QDateTime>
#include <QJsonArray>
#include <QLocale>
#include <QMetaObject>
#include <QPointer>
#include <QPromise>
#include <QUrl>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace mw {

void ensureGstreamer()
{
    static std::once_flag once;
    // A second thread that comes here meanwhile waits until gst_init() has returned, so no caller
    // goes on with a half-initialised library.
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

void warmUpCallMedia()
{
    ensureGstreamer();
    if (!QCoreApplication::instance())
        return;
    static std::once_flag once;
    std::call_once(once, [] {
        GstElement *carrier = gst_element_factory_make("fakesink", nullptr);
        if (!carrier)
            return;
        gst_object_ref_sink(carrier);
        // Kept for the life of the process: the thread may still run while statics go.
        struct Done {
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false;
        };
        static Done *const done = new Done;
        // The DTLS plugin makes the process's certificate (an RSA key) with its first
        // element, about 0.1 s, and each plugin of a connection loads with its first element:
        // time that would otherwise fall into the first call's offer. One of GStreamer's own
        // threads makes them; the call holds the carrier until it has run.
        gst_element_call_async(
            carrier,
            [](GstElement *, gpointer) {
                for (const char *name : {"dtlsdec", "webrtcbin", "dtlssrtpenc", "dtlssrtpdec", "nicesrc", "nicesink",
                                         "rtpbin", "rtpopusdepay", "opusdec", "rtpvp8depay", "vp8dec"})
                    if (GstElement *e = gst_element_factory_make(name, nullptr))
                        gst_object_unref(gst_object_ref_sink(e));
                std::lock_guard lock(done->mutex);
                done->done = true;
                done->cv.notify_all();
            },
            nullptr, nullptr);
        gst_object_unref(carrier);
        // A program that quits at once waits for it: OpenSSL's clean-up at exit under a
        // key being made crashes.
        qAddPostRoutine([] {
            std::unique_lock lock(done->mutex);
            done->cv.wait_for(lock, std::chrono::seconds(3), [] { return done->done; });
        });
    });
}

namespace {

// Hands work from GStreamer's threads to a QObject's thread; once the object detaches
// (in its destructor), late callbacks post nothing.
class Poster {
public:
    explicit Poster(QObject *target) : m_target(target) {}
    template <typename F> void post(F &&f)
    {
        std::lock_guard lock(m_mutex);
        if (m_target)
            QMetaObject::invokeMethod(m_target, std::forward<F>(f), Qt::QueuedConnection);
    }
    void detach()
    {
        std::lock_guard lock(m_mutex);
        m_target = nullptr;
    }

private:
    std::mutex m_mutex;
    QObject *m_target;
};

template <typename T> void deleteShared(gpointer data, GClosure *) { delete static_cast<std::shared_ptr<T> *>(data); }

template <typename T> void deleteSharedNotify(gpointer data) { delete static_cast<std::shared_ptr<T> *>(data); }

template <typename T> T &sharedFrom(gpointer data) { return **static_cast<std::shared_ptr<T> *>(data); }

// Connects a signal whose handler receives the shared context; the connection keeps it alive.
template <typename T>
gulong connectShared(gpointer instance, const char *signal, GCallback cb, const std::shared_ptr<T> &ctx)
{
    return g_signal_connect_data(instance, signal, cb, new std::shared_ptr<T>(ctx), deleteShared<T>, GConnectFlags(0));
}

GstElement *parseBin(const QString &desc)
{
    GError *err = nullptr;
    // TRUE gives the bin ghost pads for its unlinked ends, named sink and src, which later code
    // asks for by name. The bin comes back with a floating reference that gst_bin_add() takes
    // over.
    GstElement *bin = gst_parse_bin_from_description(desc.toUtf8().constData(), TRUE, &err);
    if (!bin) {
        const QString text = err ? QString::fromUtf8(err->message) : QStringLiteral("parse failed");
        g_clear_error(&err);
        throw std::runtime_error(text.toStdString());
    }
    // A bin can come with a recoverable error in err; it is dropped here, whereas start() treats
    // the same case as a failure.
    g_clear_error(&err);
    return bin;
}

GstElement *byName(GstElement *pipeline, const char *name)
{
    // The bin keeps its own reference; callers use the pointer while the pipeline lives.
    GstElement *e = gst_bin_get_by_name(GST_BIN(pipeline), name);
    if (e)
        gst_object_unref(e);
    return e;
}

GstElement *make(const char *factory)
{
    GstElement *e = gst_element_factory_make(factory, nullptr);
    if (!e)
        throw std::runtime_error(std::string("GStreamer element missing: ") + factory);
    return e;
}

QString stateName(GstWebRTCPeerConnectionState s)
{
    switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return QStringLiteral("new");
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return QStringLiteral("connecting");
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return QStringLiteral("connected");
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return QStringLiteral("disconnected");
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return QStringLiteral("failed");
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return QStringLiteral("closed");
    }
    return QStringLiteral("new");
}

QString iceStateName(GstWebRTCICEConnectionState s)
{
    switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return QStringLiteral("new");
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return QStringLiteral("checking");
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return QStringLiteral("connected");
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return QStringLiteral("completed");
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return QStringLiteral("failed");
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return QStringLiteral("disconnected");
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return QStringLiteral("closed");
    }
    return QStringLiteral("new");
}

QStringList midsOf(const GstSDPMessage *sdp)
{
    // One entry per media section, empty when a section has no mid, so that the list index stays
    // equal to the m-line index: three sections where only the middle one lacks a mid give a,
    // empty, c.
    QStringList mids;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
        const char *mid = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "mid");
        mids.append(mid ? QString::fromUtf8(mid) : QString());
    }
    return mids;
}

struct SdpResult {
    // Both fields empty is a success too: applying a remote answer yields no text of its own.
    QString sdp;
    QString error;
};

QString replyError(GstPromise *promise, const GstStructure **replyOut)
{
    // An interrupted or expired promise has no reply, which is reported as an error text; an empty
    // return means success.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
        return QStringLiteral("the media engine gave no reply");
    const GstStructure *reply = gst_promise_get_reply(promise);
    // The reply still belongs to the promise, so the caller may read it only while it holds the
    // promise.
    if (replyOut)
        *replyOut = reply;
    if (reply && gst_structure_has_field(reply, "error")) {
        GError *err = nullptr;
        gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
        const QString text = err ? QString::fromUtf8(err->message) : QStringLiteral("negotiation failed");
        g_clear_error(&err);
        return text;
    }
    return {};
}

} // namespace

namespace {
MediaChoice &defaultElements()
{
    static MediaChoice elements;
    return elements;
}
} // namespace

void setDefaultMediaElements(const MediaChoice &elements) { defaultElements() = elements; }

MediaSetup setupFor(const MediaChoice &choice, bool video, bool noiseCancel)
{
    MediaSetup setup;
    setup.sendVideo = video;
    setup.noiseCancel = noiseCancel;
    setup.micId = choice.micId;
    setup.camId = choice.camId;
    setup.speakerId = choice.speakerId;
    setup.micElement = choice.micElement;
    setup.camElement = choice.camElement;
    setup.speakerElement = choice.speakerElement;
    const MediaChoice &fallback = defaultElements();
    // The fallback applies only if neither a device nor an element was chosen: with micId set and
    // micElement empty the device stays. If both are still empty afterwards, start() opens the
    // system's default device; if both are set, the element description wins.
    if (setup.micId.isEmpty() && setup.micElement.isEmpty())
        setup.micElement = fallback.micElement;
    if (setup.camId.isEmpty() && setup.camElement.isEmpty())
        setup.camElement = fallback.camElement;
    if (setup.speakerId.isEmpty() && setup.speakerElement.isEmpty())
        setup.speakerElement = fallback.speakerElement;
    return setup;
}

// --- ICE server forms ---

IceUris iceUris(const QList<IceServer> &servers)
{
    IceUris out;
    for (const IceServer &entry : servers) {
        const QString user = entry.username.value_or(QString());
        const QString pass = entry.credential.value_or(QString());
        for (const QString &url : entry.urls) {
            const int colon = url.indexOf(u':');
            if (colon < 0)
                continue;
            const QString scheme = url.left(colon).toLower();
            QString rest = url.mid(colon + 1);
            if (rest.startsWith(QLatin1String("//")))
                rest = rest.mid(2);
            QString query;
            if (const int q = rest.indexOf(u'?'); q >= 0) {
                query = rest.mid(q + 1);
                rest = rest.left(q);
            }
            if (rest.isEmpty())
                continue;
            if (scheme == QLatin1String("stun") || scheme == QLatin1String("stuns")) {
                // webrtcbin has one stun-server property, so the first stun: entry wins; stuns:
                // entries are passed over.
                if (out.stun.isEmpty() && scheme == QLatin1String("stun"))
                    out.stun = QStringLiteral("stun://") + rest;
                continue;
            }
            if (scheme != QLatin1String("turn") && scheme != QLatin1String("turns"))
                continue;
            if (user.isEmpty() || pass.isEmpty())
                continue; // webrtcbin refuses relays without credentials
            QString transport;
            // The key is ten characters long, hence mid(10); if it is repeated the last one
            // counts.
            for (const QString &kv : query.split(u'&', Qt::SkipEmptyParts))
                if (kv.startsWith(QLatin1String("transport=")))
                    transport = kv.mid(10).toLower();
            if (!transport.isEmpty() && transport != QLatin1String("udp") && transport != QLatin1String("tcp"))
                continue; // webrtcbin cannot do it (tls is the turns: scheme); never quietly downgrade
            // User and password are percent-encoded because a colon or @ in them would otherwise
            // move the boundary between credentials and host.
            QString uri = scheme + QStringLiteral("://") + QString::fromLatin1(QUrl::toPercentEncoding(user)) + u':'
                          + QString::fromLatin1(QUrl::toPercentEncoding(pass)) + u'@' + rest;
            if (transport == QLatin1String("udp") || transport == QLatin1String("tcp"))
                uri += QStringLiteral("?transport=") + transport;
            out.turn.append(uri);
        }
    }
    return out;
}

// --- video frames ---

struct VideoFrameSink::Slot {
    // Shared by the sink object and the appsink callback, so a frame that comes late finds valid
    // memory. The mutex covers latest, count and pending; owner is only used in work posted to its
    // own thread.
    explicit Slot(VideoFrameSink *owner) : owner(owner), poster(owner) {}
    VideoFrameSink *owner;
    Poster poster;
    mutable std::mutex mutex;
    QImage latest;
    qint64 count = 0;
    bool pending = false;
};

VideoFrameSink::VideoFrameSink(QObject *parent) : QObject(parent), m_slot(std::make_shared<Slot>(this))
{
    ensureGstreamer();
    m_element = make("appsink");
    gst_object_ref_sink(m_element);
    GstCaps *caps = gst_caps_from_string("video/x-raw,format=BGRx");
    // Pictures show as they come: the jitter buffer already paced them, and a sink that waits
    // for the clock would have the decoder skip frames it thinks late.
    g_object_set(m_element, "caps", caps, "max-buffers", 2, "drop", TRUE, "sync", FALSE, "qos", FALSE, "emit-signals",
                 FALSE, nullptr);
    gst_caps_unref(caps);
    GstAppSinkCallbacks cbs{};
    cbs.new_sample = [](GstAppSink *sink, gpointer data) -> GstFlowReturn {
        auto &slot = sharedFrom<Slot>(data);
        GstSample *sample = gst_app_sink_pull_sample(sink);
        if (!sample)
            return GST_FLOW_OK;
        GstVideoInfo info;
        GstBuffer *buf = gst_sample_get_buffer(sample);
        GstCaps *c = gst_sample_get_caps(sample);
        if (buf && c && gst_video_info_from_caps(&info, c)) {
            GstVideoFrame vf;
            if (gst_video_frame_map(&vf, &info, buf, GST_MAP_READ)) {
                QImage view(static_cast<const uchar *>(GST_VIDEO_FRAME_PLANE_DATA(&vf, 0)), GST_VIDEO_FRAME_WIDTH(&vf),
                            GST_VIDEO_FRAME_HEIGHT(&vf), GST_VIDEO_FRAME_PLANE_STRIDE(&vf, 0), QImage::Format_RGB32);
                QImage copy = view.copy();
                gst_video_frame_unmap(&vf);
                std::lock_guard lock(slot.mutex);
                slot.latest = std::move(copy);
                ++slot.count;
                if (!slot.pending) {
                    slot.pending = true;
                    VideoFrameSink *owner = slot.owner;
                    Slot *raw = &slot;
                    slot.poster.post([owner, raw] {
                        {
                            std::lock_guard l(raw->mutex);
                            raw->pending = false;
                        }
                        Q_EMIT owner->frameArrived();
                    });
                }
            }
        }
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(m_element), &cbs, new std::shared_ptr<Slot>(m_slot),
                               deleteSharedNotify<Slot>);
}

VideoFrameSink::~VideoFrameSink()
{
    // The element may stay in a pipeline after this; its callback still has the slot but can no
    // longer post to this object.
    m_slot->poster.detach();
    gst_object_unref(m_element);
}

QImage VideoFrameSink::frame() const
{
    // Returns a null image until the first frame. QImage shares its pixels, so the copy made under
    // the lock is cheap.
    std::lock_guard lock(m_slot->mutex);
    return m_slot->latest;
}

qint64 VideoFrameSink::frameCount() const
{
    std::lock_guard lock(m_slot->mutex);
    return m_slot->count;
}

// --- one peer connection ---

struct PeerLink::Ctx {
    explicit Ctx(PeerLink *owner) : owner(owner), poster(owner) {}
    PeerLink *owner;
    Poster poster;
    GstElement *pipeline = nullptr; // borrowed: the engine's pipeline outlives the link
    GstElement *mixer = nullptr;
    GstElement *webrtc = nullptr;
    GstElement *videoSink = nullptr; // the remote video's appsink (owned by VideoFrameSink)
    std::mutex mutex;
    QList<GstElement *> elements; // in the pipeline, removed with the link
    QList<QPair<GstElement *, GstPad *>> teePads; // requested from the capture tees
    QList<GstPad *> mixerPads;
    QStringList mids;
    bool videoLinked = false;
    std::atomic<bool> closing{false};
    std::atomic<qint64> rtpIn{0}; // media packets out of webrtcbin
    std::atomic<qint64> audioFrames{0}; // decoded sound buffers into the mixer
};

PeerLink::PeerLink(QObject *parent) : QObject(parent), m_ctx(std::make_shared<Ctx>(this))
{
    m_video = new VideoFrameSink(this);
    // Connected first, so the state reads right in every other listener.
    connect(this, &PeerLink::connectionStateChanged, this, [this](const QString &s) { m_connectionState = s; });
}

PeerLink::~PeerLink() { m_ctx->poster.detach(); }

namespace {

using PeerCtx = PeerLink::Ctx;

void addAndSync(PeerCtx &c, GstElement *e)
{
    // Only adds and records; it does not start the element. Callers hold c.mutex and sync the
    // state themselves when the element is ready for data.
    gst_bin_add(GST_BIN(c.pipeline), e);
    c.elements.append(e);
}

// Decoded media of this peer: sound into the mixer, pictures into the frame sink.
void linkDecodedPad(PeerCtx &c, GstPad *pad);

void countBuffers(GstPad *pad, std::atomic<qint64> *counter)
{
    // Runs on the streaming thread for each buffer, which is why the counter is atomic. The probe
    // keeps the bare pointer, so the counter must live as long as the probe does.
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *, gpointer data) -> GstPadProbeReturn {
            ++*static_cast<std::atomic<qint64> *>(data);
            return GST_PAD_PROBE_OK;
        },
        counter, nullptr);
}

void onDecodedPad(GstElement *, GstPad *pad, gpointer data)
{
    auto &c = sharedFrom<PeerCtx>(data);
    if (c.closing)
        return;
    try {
        linkDecodedPad(c, pad);
    } catch (const std::exception &e) {
        qCWarning(lcCalls).noquote() << "mídia remota:" << e.what();
    }
}

void linkDecodedPad(PeerCtx &c, GstPad *pad)
{
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const QString name = QString::fromUtf8(gst_structure_get_name(gst_caps_get_structure(caps, 0)));
    gst_caps_unref(caps);
    std::lock_guard lock(c.mutex);
    QString kind;
    if (name.startsWith(QLatin1String("audio/x-raw"))) {
        GstElement *bin = parseBin(
            QStringLiteral("queue max-size-time=100000000 ! audioconvert ! audioresample ! "
                           "capsfilter caps=audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved"));
        addAndSync(c, bin);
        GstPad *mixPad = gst_element_request_pad_simple(c.mixer, "sink_%u");
        countBuffers(mixPad, &c.audioFrames);
        GstPad *src = gst_element_get_static_pad(bin, "src");
        gst_pad_link(src, mixPad);
        gst_object_unref(src);
        c.mixerPads.append(mixPad);
        // Running before the decoder pushes into it: a push into a stopped element answers
        // "flushing", which stops the upstream thread for good.
        gst_element_sync_state_with_parent(bin);
        GstPad *sink = gst_element_get_static_pad(bin, "sink");
        gst_pad_link(pad, sink);
        gst_object_unref(sink);
        // The mixer must wait for this stream's jitter buffer, or it drops all of it as late:
        // have the pipeline work its latency out again with the new branch in it.
        gst_element_post_message(c.mixer, gst_message_new_latency(GST_OBJECT(c.mixer)));
        kind = QStringLiteral("audio");
    } else if (name.startsWith(QLatin1String("video/x-raw")) && !c.videoLinked) {
        GstElement *bin =
            parseBin(QStringLiteral("queue max-size-buffers=3 leaky=downstream ! videoconvert ! videoscale"));
        addAndSync(c, bin);
        gst_bin_add(GST_BIN(c.pipeline), c.videoSink); // the bin adds its reference to the owner's
        c.elements.append(c.videoSink);
        gst_element_link(bin, c.videoSink);
        gst_element_sync_state_with_parent(c.videoSink);
        gst_element_sync_state_with_parent(bin);
        GstPad *sink = gst_element_get_static_pad(bin, "sink");
        gst_pad_link(pad, sink);
        gst_object_unref(sink);
        c.videoLinked = true;
        kind = QStringLiteral("video");
    }
    if (!kind.isEmpty()) {
        PeerLink *owner = c.owner;
        c.poster.post([owner, kind] { Q_EMIT owner->remoteTrack(kind); });
    }
}

void onDecoderElement(GstBin *, GstElement *element, gpointer)
{
    // Wait for a key frame after loss and ask the sender for one, rather than show garbage.
    GObjectClass *klass = G_OBJECT_GET_CLASS(element);
    // decodebin also adds elements without these properties, such as its type finder, so each
    // property is looked up before it is set.
    if (g_object_class_find_property(klass, "request-keyframe"))
        g_object_set(element, "request-keyframe", TRUE, nullptr);
    if (g_object_class_find_property(klass, "wait-for-keyframe"))
        g_object_set(element, "wait-for-keyframe", TRUE, nullptr);
}

void onIncomingStream(GstElement *, GstPad *pad, gpointer data)
{
    auto &c = sharedFrom<PeerCtx>(data);
    if (c.closing || GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    countBuffers(pad, &c.rtpIn);
    // The two codecs of a call get their decoder straight away. decodebin would do too, but
    // it holds its preroll until it has seen media, and that takes the whole running
    // pipeline (the microphone included) back to paused until this connection's first
    // packets arrive.
    QString encoding;
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    if (caps) {
        if (!gst_caps_is_empty(caps))
            if (const char *e = gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name"))
                encoding = QString::fromLatin1(e).toUpper();
        gst_caps_unref(caps);
    }
    const char *chain = encoding == QLatin1String("OPUS") ? "rtpopusdepay ! opusdec"
                        : encoding == QLatin1String("VP8")
                            ? "rtpvp8depay wait-for-keyframe=true request-keyframe=true ! vp8dec"
                            : nullptr;
    if (chain) {
        try {
            GstElement *bin = parseBin(QString::fromLatin1(chain));
            {
                std::lock_guard lock(c.mutex);
                addAndSync(c, bin);
            }
            GstPad *out = gst_element_get_static_pad(bin, "src");
            linkDecodedPad(c, out); // the way on runs before anything is pushed into it
            gst_object_unref(out);
            gst_element_sync_state_with_parent(bin);
            GstPad *sink = gst_element_get_static_pad(bin, "sink");
            gst_pad_link(pad, sink);
            gst_object_unref(sink);
        } catch (const std::exception &e) {
            g_warning("Murmelwick: remote media: %s", e.what());
        }
        return;
    }
    GstElement *decode = make("decodebin");
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(decode), "force-sw-decoders"))
        g_object_set(decode, "force-sw-decoders", TRUE, nullptr);
    auto shared = *static_cast<std::shared_ptr<PeerCtx> *>(data);
    connectShared(decode, "pad-added", G_CALLBACK(onDecodedPad), shared);
    g_signal_connect(decode, "element-added", G_CALLBACK(onDecoderElement), nullptr);
    {
        std::lock_guard lock(c.mutex);
        addAndSync(c, decode);
    }
    gst_element_sync_state_with_parent(decode);
    GstPad *sink = gst_element_get_static_pad(decode, "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
}

void onLocalCandidate(GstElement *, guint mline, gchar *candidate, gpointer data)
{
    auto &c = sharedFrom<PeerCtx>(data);
    QString mid;
    {
        std::lock_guard lock(c.mutex);
        // applyLocal() fills mids before it sets the local description, so a candidate gathered
        // after that finds its section; for an index beyond the list mid stays empty.
        if (int(mline) < c.mids.size())
            mid = c.mids.at(int(mline));
    }
    const QString cand = QString::fromUtf8(candidate ? candidate : "");
    PeerLink *owner = c.owner;
    const int index = int(mline);
    c.poster.post([owner, index, mid, cand] { Q_EMIT owner->localCandidate(index, mid, cand); });
}

void onConnectionState(GstElement *webrtc, GParamSpec *, gpointer data)
{
    auto &c = sharedFrom<PeerCtx>(data);
    GstWebRTCPeerConnectionState s;
    // Read here on GStreamer's thread and sent on as text; each notice queues its own event, so
    // listeners get the states in the order they were read.
    g_object_get(webrtc, "connection-state", &s, nullptr);
    const QString name = stateName(s);
    PeerLink *owner = c.owner;
    c.poster.post([owner, name] { Q_EMIT owner->connectionStateChanged(name); });
}

void onIceState(GstElement *webrtc, GParamSpec *, gpointer data)
{
    auto &c = sharedFrom<PeerCtx>(data);
    GstWebRTCICEConnectionState s;
    g_object_get(webrtc, "ice-connection-state", &s, nullptr);
    const QString name = iceStateName(s);
    PeerLink *owner = c.owner;
    c.poster.post([owner, name] { Q_EMIT owner->iceStateChanged(name); });
}

// Takes the session description of a reply field, applies it locally and returns its text.
SdpResult applyLocal(PeerCtx &c, GstPromise *promise, const char *field)
{
    const GstStructure *reply = nullptr;
    const QString err = replyError(promise, &reply);
    if (!err.isEmpty())
        return {{}, err};
    GstWebRTCSessionDescription *desc = nullptr;
    if (!reply || !gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr) || !desc)
        return {{}, QStringLiteral("no session description")};
    {
        // Stored first: candidates can come as soon as the local description is set, and
        // onLocalCandidate() looks their mid up here.
        std::lock_guard lock(c.mutex);
        c.mids = midsOf(desc->sdp);
    }
    g_signal_emit_by_name(c.webrtc, "set-local-description", desc, nullptr);
    gchar *text = gst_sdp_message_as_text(desc->sdp);
    SdpResult out{QString::fromUtf8(text), {}};
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return out;
}

struct PromiseCall;
using StepFn = void (*)(PromiseCall *call, GstPromise *promise);

// One negotiation step in flight: webrtcbin replies on its own thread, the step decides
// what follows and finally fills the promise the coroutine waits on.
struct PromiseCall {
    // The share keeps the context alive until the step is over, even if the link is deleted
    // meanwhile.
    std::shared_ptr<PeerCtx> ctx;
    // If the step is dropped without a reply, deleting the call destroys this unfinished promise,
    // which cancels the future; awaitResultOrThrow() reports that as a closed connection.
    QPromise<SdpResult> promise;
    StepFn step;
};

void finish(PromiseCall *call, SdpResult r)
{
    // The result goes in before finish(), since a finished promise accepts none. A step ends here
    // once or passes the promise on, as offerApplied() does.
    call->promise.addResult(std::move(r));
    call->promise.finish();
}

// Emits a webrtcbin action ("create-offer", "set-remote-description", …) with the call's
// promise; `arg` is the description, or none for the options of a create action.
void emitStep(PromiseCall *call, const char *action, GstWebRTCSessionDescription *arg)
{
    // The GstPromise owns the call from here on and deletes it with itself, so steps must not free
    // it.
    GstPromise *p = gst_promise_new_with_change_func(
        [](GstPromise *promise, gpointer data) {
            auto *c = static_cast<PromiseCall *>(data);
            c->step(c, promise);
        },
        call, [](gpointer data) { delete static_cast<PromiseCall *>(data); });
    if (arg)
        g_signal_emit_by_name(call->ctx->webrtc, action, arg, p);
    else
        g_signal_emit_by_name(call->ctx->webrtc, action, nullptr, p);
    gst_promise_unref(p);
}

QFuture<SdpResult> startStep(const std::shared_ptr<PeerCtx> &ctx, const char *action, GstWebRTCSessionDescription *arg,
                             StepFn step)
{
    auto *call = new PromiseCall{ctx, {}, step};
    call->promise.start();
    QFuture<SdpResult> future = call->promise.future();
    emitStep(call, action, arg);
    return future;
}

void offerMade(PromiseCall *call, GstPromise *promise) { finish(call, applyLocal(*call->ctx, promise, "offer")); }
void answerMade(PromiseCall *call, GstPromise *promise) { finish(call, applyLocal(*call->ctx, promise, "answer")); }
void remoteApplied(PromiseCall *call, GstPromise *promise) { finish(call, {{}, replyError(promise, nullptr)}); }
void offerApplied(PromiseCall *call, GstPromise *promise)
{
    const QString err = replyError(promise, nullptr);
    if (!err.isEmpty()) {
        finish(call, {{}, err});
        return;
    }
    // The answer's step takes the promise over and finishes it.
    emitStep(new PromiseCall{call->ctx, std::move(call->promise), answerMade}, "create-answer", nullptr);
}

GstWebRTCSessionDescription *parseDescription(const QString &sdp, GstWebRTCSDPType type)
{
    // The description takes msg over on success; on failure it is freed here. The caller frees the
    // description it gets.
    GstSDPMessage *msg = nullptr;
    gst_sdp_message_new(&msg);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8 *>(sdp.toUtf8().constData()),
                                     guint(sdp.toUtf8().size()), msg)
        != GST_SDP_OK) {
        gst_sdp_message_free(msg);
        throw std::runtime_error("malformed session description");
    }
    return gst_webrtc_session_description_new(type, msg);
}

SdpResult awaitResultOrThrow(const QFuture<SdpResult> &f)
{
    // Called after the future was awaited, so it does not block. A cancelled future has no result
    // to read, hence the check before result().
    if (f.isCanceled() || f.resultCount() < 1)
        throw std::runtime_error("webrtc: the connection closed before it answered");
    SdpResult r = f.result();
    if (!r.error.isEmpty())
        throw std::runtime_error(("webrtc: " + r.error).toStdString());
    return r;
}

} // namespace

bool PeerLink::sendCapsReady() const
{
    // Stays true if webrtcbin has no sink pads, as there is nothing to wait for. One pad without
    // caps is enough to make it false.
    bool ready = true;
    GstIterator *it = gst_element_iterate_sink_pads(m_ctx->webrtc);
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        GstPad *pad = GST_PAD(g_value_get_object(&item));
        if (!gst_pad_has_current_caps(pad))
            ready = false;
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return ready;
}

QCoro::Task<void> PeerLink::waitForSendCaps()
{
    // A connection made first in its pipeline sees the payloaders' caps within a few
    // milliseconds, and its description then carries the stream ids. Later connections of a
    // group call may not see them until their own negotiation is under way, so the wait is
    // short: the branch's caps filter already names the codec, clock rate and payload.
    QPointer<PeerLink> self(this);
    QElapsedTimer waited;
    waited.start();
    while (self && !sendCapsReady() && waited.elapsed() < 250)
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
}

QCoro::Task<QString> PeerLink::createOffer()
{
    co_await waitForSendCaps();
    // offerMade() hands the offer to webrtcbin as the local description before it completes the
    // future, so the caller only has to send the returned text to the peer.
    QFuture<SdpResult> future = startStep(m_ctx, "create-offer", nullptr, offerMade);
    co_await future;
    co_return awaitResultOrThrow(future).sdp;
}

// sdp is taken by value because a reference could dangle once the coroutine suspends. A malformed
// offer throws before any step starts; otherwise one future covers both steps, applying the offer
// and making the answer, and the returned text is the answer.
QCoro::Task<QString> PeerLink::acceptOffer(QString sdp)
{
    co_await waitForSendCaps();
    GstWebRTCSessionDescription *offer = parseDescription(sdp, GST_WEBRTC_SDP_TYPE_OFFER);
    QFuture<SdpResult> future = startStep(m_ctx, "set-remote-description", offer, offerApplied);
    gst_webrtc_session_description_free(offer);
    co_await future;
    co_return awaitResultOrThrow(future).sdp;
}

// No wait for caps here, since createOffer() waited before it made the offer that this answers.
// The result is checked only for its error.
QCoro::Task<void> PeerLink::applyAnswer(QString sdp)
{
    GstWebRTCSessionDescription *answer = parseDescription(sdp, GST_WEBRTC_SDP_TYPE_ANSWER);
    QFuture<SdpResult> future = startStep(m_ctx, "set-remote-description", answer, remoteApplied);
    gst_webrtc_session_description_free(answer);
    co_await future;
    awaitResultOrThrow(future);
}

void PeerLink::addCandidate(int mlineIndex, const QString &candidate)
{
    const QByteArray c = candidate.toUtf8();
    // A negative index becomes 0; cast to unsigned, -1 would turn into 4294967295.
    g_signal_emit_by_name(m_ctx->webrtc, "add-ice-candidate", guint(qMax(0, mlineIndex)), c.constData());
}

namespace {
double numberOf(const GstStructure *st, const char *field)
{
    const GValue *v = gst_structure_get_value(st, field);
    if (!v)
        return -1;
    switch (G_VALUE_TYPE(v)) {
    case G_TYPE_UINT64: return double(g_value_get_uint64(v));
    case G_TYPE_INT64: return double(g_value_get_int64(v));
    case G_TYPE_UINT: return double(g_value_get_uint(v));
    case G_TYPE_INT: return double(g_value_get_int(v));
    case G_TYPE_DOUBLE: return g_value_get_double(v);
    default: return -1;
    }
}

gboolean addStat(GQuark, const GValue *value, gpointer data)
{
    auto &out = *static_cast<LinkCounters *>(data);
    if (G_VALUE_TYPE(value) != GST_TYPE_STRUCTURE)
        return TRUE;
    const GstStructure *st = gst_value_get_structure(value);
    GstWebRTCStatsType type;
    if (!gst_structure_get(st, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr))
        return TRUE;
    switch (type) {
    case GST_WEBRTC_STATS_INBOUND_RTP:
        out.bytesIn += qint64(std::max(0.0, numberOf(st, "bytes-received")));
        out.packetsIn += qint64(std::max(0.0, numberOf(st, "packets-received")));
        out.packetsLost += qint64(std::max(0.0, numberOf(st, "packets-lost")));
        break;
    case GST_WEBRTC_STATS_OUTBOUND_RTP: out.bytesOut += qint64(std::max(0.0, numberOf(st, "bytes-sent"))); break;
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP: {
        const double rtt = numberOf(st, "round-trip-time"); // seconds
        if (rtt > 0)
            out.rttMs = std::max(out.rttMs, rtt * 1000);
        break;
    }
    default: break;
    }
    return TRUE;
}

struct StatsCall {
    QPromise<LinkCounters> promise;
};
} // namespace

QCoro::Task<LinkCounters> PeerLink::counters()
{
    auto *call = new StatsCall;
    call->promise.start();
    QFuture<LinkCounters> future = call->promise.future();
    GstPromise *p = gst_promise_new_with_change_func(
        [](GstPromise *promise, gpointer data) {
            auto *c = static_cast<StatsCall *>(data);
            LinkCounters out;
            if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
                if (const GstStructure *reply = gst_promise_get_reply(promise)) {
                    out.valid = true;
                    gst_structure_foreach(reply, addStat, &out);
                }
            }
            c->promise.addResult(out);
            c->promise.finish();
        },
        call, [](gpointer data) { delete static_cast<StatsCall *>(data); });
    g_signal_emit_by_name(m_ctx->webrtc, "get-stats", nullptr, p);
    gst_promise_unref(p);
    co_await future;
    LinkCounters out;
    if (future.resultCount() > 0)
        out = future.result();
    out.atMs = QDateTime::currentMSecsSinceEpoch();
    co_return out;
}

LinkQuality judgeLink(const LinkCounters &before, const LinkCounters &now)
{
    LinkQuality q;
    if (!before.valid || !now.valid || now.atMs <= before.atMs)
        return q;
    const double seconds = (now.atMs - before.atMs) / 1000.0;
    q.rttMs = now.rttMs;
    q.kbpsIn = std::max<qint64>(0, now.bytesIn - before.bytesIn) * 8 / 1000.0 / seconds;
    q.kbpsOut = std::max<qint64>(0, now.bytesOut - before.bytesOut) * 8 / 1000.0 / seconds;
    const qint64 got = std::max<qint64>(0, now.packetsIn - before.packetsIn);
    const qint64 lost = std::max<qint64>(0, now.packetsLost - before.packetsLost);
    q.lossPercent = got + lost > 0 ? 100.0 * lost / double(got + lost) : 0;
    if (got == 0)
        q.level = 1; // nothing arrives: as bad as it gets while still "connected"
    else if (q.lossPercent < 2 && (q.rttMs < 0 || q.rttMs < 200))
        q.level = 3;
    else if (q.lossPercent < 8 && (q.rttMs < 0 || q.rttMs < 450))
        q.level = 2;
    else
        q.level = 1;
    return q;
}

QString LinkQuality::details() const
{
    if (level == 0)
        return QStringLiteral("Medindo a conexão...");
    const QString verdict = level >= 3   ? QStringLiteral("Conexão boa")
                            : level == 2 ? QStringLiteral("Conexão razoável")
                                         : QStringLiteral("Conexão fraca");
    const QLocale br(QLocale::Portuguese, QLocale::Brazil);
    QString text = verdict;
    text += QStringLiteral("\nIda e volta: ")
            + (rttMs >= 0 ? QString::number(qRound(rttMs)) + QStringLiteral(" ms") : QStringLiteral("medindo..."));
    text += QStringLiteral("\nPerda de pacotes: ") + br.toString(lossPercent, 'f', 1) + QStringLiteral(" %");
    text += QStringLiteral("\nRecebendo: ") + QString::number(qRound(kbpsIn)) + QStringLiteral(" kbit/s");
    text += QStringLiteral("\nEnviando: ") + QString::number(qRound(kbpsOut)) + QStringLiteral(" kbit/s");
    return text;
}

// If this rises while soundBuffersIn() stands still, media arrives but no decoded sound reaches
// the mixer.
qint64 PeerLink::packetsIn() const { return m_ctx->rtpIn; }
qint64 PeerLink::soundBuffersIn() const { return m_ctx->audioFrames; }

QString PeerLink::midOf(int mlineIndex) const
{
    std::lock_guard lock(m_ctx->mutex);
    // Empty for an index out of range and until a local description has been made.
    return mlineIndex >= 0 && mlineIndex < m_ctx->mids.size() ? m_ctx->mids.at(mlineIndex) : QString();
}

// --- the engine ---

struct MediaEngine::Impl {
    std::shared_ptr<Poster> poster;
    GstElement *audioTee = nullptr;
    GstElement *videoTee = nullptr;
    GstElement *mixer = nullptr;
    GstElement *micVolume = nullptr;
    GstElement *camValve = nullptr;
    GstElement *encoder = nullptr;
    GstElement *micSource = nullptr;
    GstElement *camSource = nullptr;
    GstElement *speaker = nullptr;
    struct Tap {
        // The streaming thread appends while the caller switches the tap or takes the samples, so
        // each access to on and samples takes this mutex.
        std::mutex mutex;
        bool on = false;
        QList<qint16> samples;
    };
    std::shared_ptr<Tap> tap = std::make_shared<Tap>();
};

namespace {
// webrtcdsp finds its echo probe by name across the process, so each engine needs a probe name of
// its own.
std::atomic<int> g_probeCounter{0};

GstBusSyncReply onBusMessage(GstBus *, GstMessage *msg, gpointer data)
{
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError *err = nullptr;
        gchar *dbg = nullptr;
        gst_message_parse_error(msg, &err, &dbg);
        const QString source = QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)));
        const QString text = err ? QString::fromUtf8(err->message) : QStringLiteral("media error");
        g_clear_error(&err);
        g_free(dbg);
        auto *owner = static_cast<std::pair<std::shared_ptr<Poster>, MediaEngine *> *>(data);
        MediaEngine *engine = owner->second;
        owner->first->post([engine, text, source] {
            qCWarning(lcCalls).noquote() << "mídia da chamada:" << source << text;
            Q_EMIT engine->failed(text);
        });
    }
    return GST_BUS_PASS;
}
} // namespace

MediaEngine::MediaEngine(MediaSetup setup, QObject *parent)
    : QObject(parent), d(std::make_unique<Impl>()), m_setup(std::move(setup))
{
    ensureGstreamer();
    d->poster = std::make_shared<Poster>(this);
    // No device is opened yet, so listeners can connect to failed before start() does that.
    // m_preview stays null when no video is sent.
    if (m_setup.sendVideo)
        m_preview = new VideoFrameSink(this);
}

MediaEngine::~MediaEngine()
{
    // stop() leaves its links to deleteLater(); as children of the engine they are deleted with it
    // if the event loop has not got to them.
    stop();
    d->poster->detach();
}

void MediaEngine::start()
{
    if (m_pipeline)
        return;
    const QString probe = QStringLiteral("mwecho%1").arg(++g_probeCounter);
    const QString nc = m_setup.noiseCancel ? QStringLiteral("true") : QStringLiteral("false");
    QString desc =
        QStringLiteral(
            "audioconvert name=micin ! audioresample ! audio/x-raw,rate=48000,channels=1 ! "
            "webrtcdsp name=dsp probe=%1 echo-cancel=true delay-agnostic=true noise-suppression=%2 "
            "gain-control=%2 ! volume name=micvol ! audioconvert ! "
            "opusenc audio-type=voice bitrate=48000 frame-size=20 inband-fec=true packet-loss-percentage=5 ! "
            "tee name=atee allow-not-linked=true "
            "audiotestsrc wave=silence is-live=true samplesperbuffer=480 ! audio/x-raw,rate=48000,channels=1 ! "
            "audiomixer name=mix latency=10000000 ! audioconvert ! audioresample ! "
            "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved ! "
            "webrtcechoprobe name=%1 ! identity name=tap ! audioconvert name=spkout ")
            .arg(probe, nc);
    if (m_setup.sendVideo)
        desc += QStringLiteral("videoconvert name=camin ! videoscale ! videorate ! "
                               "video/x-raw,width=%1,height=%2,framerate=%3/1,pixel-aspect-ratio=1/1 ! "
                               "valve name=camvalve drop-mode=forward-sticky-events ! tee name=vraw "
                               "vraw. ! queue max-size-buffers=2 leaky=downstream ! videoconvert ! "
                               "vp8enc name=venc deadline=1 cpu-used=8 error-resilient=default lag-in-frames=0 "
                               "keyframe-max-dist=60 end-usage=cbr target-bitrate=700000 threads=2 ! "
                               "tee name=vtee allow-not-linked=true "
                               "vraw. ! queue max-size-buffers=2 leaky=downstream ! videoscale ! videoconvert ! "
                               "capsfilter name=previewcaps caps=video/x-raw,format=BGRx,width=320,height=180 ")
                    .arg(m_setup.width)
                    .arg(m_setup.height)
                    .arg(m_setup.fps);
    GError *err = nullptr;
    GstElement *pipeline = gst_parse_launch(desc.toUtf8().constData(), &err);
    if (!pipeline || err) {
        const QString text = err ? QString::fromUtf8(err->message) : QStringLiteral("pipeline");
        g_clear_error(&err);
        if (pipeline)
            gst_object_unref(pipeline);
        throw std::runtime_error(("media: " + text).toStdString());
    }
    m_pipeline = pipeline;
    try {
        auto attach = [&](GstElement *src, const char *into) {
            gst_bin_add(GST_BIN(m_pipeline), src);
            if (!gst_element_link(src, byName(m_pipeline, into)))
                throw std::runtime_error(std::string("media: cannot link ") + into);
        };
        d->micSource = m_setup.micElement.isEmpty() ? deviceElement(DeviceKind::microphone, m_setup.micId)
                                                    : parseBin(m_setup.micElement);
        attach(d->micSource, "micin");
        GstElement *speaker = m_setup.speakerElement.isEmpty() ? deviceElement(DeviceKind::speaker, m_setup.speakerId)
                                                               : parseBin(m_setup.speakerElement);
        gst_bin_add(GST_BIN(m_pipeline), speaker);
        d->speaker = speaker;
        if (!gst_element_link(byName(m_pipeline, "spkout"), speaker))
            throw std::runtime_error("media: cannot link the speaker");
        if (m_setup.sendVideo) {
            d->camSource = m_setup.camElement.isEmpty() ? deviceElement(DeviceKind::camera, m_setup.camId)
                                                        : parseBin(m_setup.camElement);
            attach(d->camSource, "camin");
            gst_bin_add(GST_BIN(m_pipeline), m_preview->element());
            gst_element_link(byName(m_pipeline, "previewcaps"), m_preview->element());
        }
    } catch (...) {
        gst_object_unref(m_pipeline);
        m_pipeline = nullptr;
        throw;
    }
    d->audioTee = byName(m_pipeline, "atee");
    d->mixer = byName(m_pipeline, "mix");
    d->micVolume = byName(m_pipeline, "micvol");
    d->videoTee = byName(m_pipeline, "vtee");
    d->camValve = byName(m_pipeline, "camvalve");
    d->encoder = byName(m_pipeline, "venc");

    // Sinks that come later (inside each new connection's webrtcbin, the remote picture's)
    // must not hold the running call for their preroll: one that waits for its first buffer
    // takes the whole pipeline back to paused, and the microphone with it, until that
    // connection's first packet goes out.
    g_signal_connect(m_pipeline, "deep-element-added", G_CALLBACK(+[](GstBin *, GstBin *, GstElement *e, gpointer) {
                         if (GST_IS_BASE_SINK(e))
                             g_object_set(e, "async", FALSE, nullptr);
                     }),
                     nullptr);

    GstBus *bus = gst_element_get_bus(m_pipeline);
    gst_bus_set_sync_handler(
        bus, onBusMessage, new std::pair<std::shared_ptr<Poster>, MediaEngine *>(d->poster, this),
        [](gpointer p) { delete static_cast<std::pair<std::shared_ptr<Poster>, MediaEngine *> *>(p); });
    gst_object_unref(bus);

    // The mixed remote sound, for tests and benches.
    GstPad *tapPad = gst_element_get_static_pad(byName(m_pipeline, "tap"), "src");
    gst_pad_add_probe(
        tapPad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *info, gpointer data) -> GstPadProbeReturn {
            auto &tap = sharedFrom<Impl::Tap>(data);
            std::lock_guard lock(tap.mutex);
            if (!tap.on)
                return GST_PAD_PROBE_OK;
            GstMapInfo map;
            GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
            if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
                const auto *s = reinterpret_cast<const qint16 *>(map.data);
                const qsizetype n = qsizetype(map.size / 2);
                if (tap.samples.size() < 48000 * 30)
                    tap.samples.append(QList<qint16>(s, s + n));
                gst_buffer_unmap(buf, &map);
            }
            return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<Impl::Tap>(d->tap), deleteSharedNotify<Impl::Tap>);
    gst_object_unref(tapPad);

    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        stop();
        throw std::runtime_error("media: the microphone or camera could not start (device not found or busy)");
    }
}

void MediaEngine::stop()
{
    if (!m_pipeline)
        return;
    for (PeerLink *p : std::as_const(m_peers))
        p->m_ctx->closing = true;
    gst_element_set_state(m_pipeline, GST_STATE_NULL);
    GstBus *bus = gst_element_get_bus(m_pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    for (PeerLink *p : std::as_const(m_peers)) {
        for (GstPad *pad : std::as_const(p->m_ctx->mixerPads))
            gst_object_unref(pad);
        for (const auto &[tee, pad] : std::as_const(p->m_ctx->teePads))
            gst_object_unref(pad);
        retire(p);
    }
    m_peers.clear();
    gst_object_unref(m_pipeline);
    m_pipeline = nullptr;
    d->audioTee = d->videoTee = d->mixer = d->micVolume = d->camValve = d->encoder = nullptr;
    d->micSource = d->camSource = d->speaker = nullptr;
}

void MediaEngine::setMicEnabled(bool on)
{
    // Muting comes after the echo canceller, which goes on hearing the microphone, and the encoder
    // keeps sending silence. Before start() there is no element and the call changes nothing.
    if (d->micVolume)
        g_object_set(d->micVolume, "mute", on ? FALSE : TRUE, nullptr);
}

void MediaEngine::setCamEnabled(bool on)
{
    if (d->camValve)
        g_object_set(d->camValve, "drop", on ? FALSE : TRUE, nullptr);
    // No pictures were encoded during the pause, so a key frame gives receivers a clean point to
    // resume from. The event travels upstream, which is why it goes in at the encoder's source
    // pad.
    if (on && d->encoder) {
        GstPad *src = gst_element_get_static_pad(d->encoder, "src");
        gst_pad_send_event(src, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        gst_object_unref(src);
    }
}

namespace {
// A new element for a device (or a description), opened before anything is taken down, so
// a device that cannot start leaves the running one in place.
GstElement *openReplacement(DeviceKind kind, const QString &id, const QString &element)
{
    GstElement *e = element.isEmpty() ? deviceElement(kind, id) : parseBin(element);
    gst_object_ref_sink(e);
    if (gst_element_set_state(e, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(e, GST_STATE_NULL);
        gst_object_unref(e);
        throw std::runtime_error("device not found or busy");
    }
    return e;
}

// A source feeding `into`: the old one stops, the new one takes its place and runs. When the
// new one fails to run after all, the old one comes back.
void swapSource(GstElement *pipeline, GstElement *&current, GstElement *fresh, const char *into)
{
    GstElement *target = byName(pipeline, into);
    GstElement *old = current;
    if (old) {
        gst_object_ref(old);
        gst_element_set_locked_state(old, TRUE);
        gst_element_set_state(old, GST_STATE_NULL);
        gst_element_unlink(old, target);
        gst_bin_remove(GST_BIN(pipeline), old);
    }
    gst_bin_add(GST_BIN(pipeline), fresh);
    gst_object_unref(fresh); // the pipeline holds it now
    if (gst_element_link(fresh, target) && gst_element_sync_state_with_parent(fresh)) {
        current = fresh;
        if (old)
            gst_object_unref(old);
        return;
    }
    gst_element_set_state(fresh, GST_STATE_NULL);
    gst_element_unlink(fresh, target);
    gst_bin_remove(GST_BIN(pipeline), fresh);
    if (old) {
        gst_element_set_locked_state(old, FALSE);
        gst_bin_add(GST_BIN(pipeline), old);
        gst_object_unref(old);
        gst_element_link(old, target);
        gst_element_sync_state_with_parent(old);
    }
    throw std::runtime_error("device not found or busy");
}

struct SinkSwap {
    GstElement *pipeline;
    GstElement *old;
    GstElement *fresh;
};
} // namespace

void MediaEngine::switchMicrophone(const QString &id, const QString &element)
{
    // The system default is what the process was told to use for it, if anything.
    const QString desc = id.isEmpty() && element.isEmpty() ? defaultElements().micElement : element;
    if (!m_pipeline)
        return;
    swapSource(m_pipeline, d->micSource, openReplacement(DeviceKind::microphone, id, desc), "micin");
    m_setup.micId = id;
    m_setup.micElement = element;
}

void MediaEngine::switchCamera(const QString &id, const QString &element)
{
    const QString desc = id.isEmpty() && element.isEmpty() ? defaultElements().camElement : element;
    if (!m_pipeline || !m_setup.sendVideo)
        return;
    swapSource(m_pipeline, d->camSource, openReplacement(DeviceKind::camera, id, desc), "camin");
    m_setup.camId = id;
    m_setup.camElement = element;
    // Receivers need a key frame from the new picture.
    if (d->encoder) {
        GstPad *src = gst_element_get_static_pad(d->encoder, "src");
        gst_pad_send_event(src, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        gst_object_unref(src);
    }
}

void MediaEngine::switchSpeaker(const QString &id, const QString &element)
{
    const QString desc = id.isEmpty() && element.isEmpty() ? defaultElements().speakerElement : element;
    if (!m_pipeline)
        return;
    GstElement *fresh = openReplacement(DeviceKind::speaker, id, desc);
    // The sound keeps flowing into the output: the swap happens on the streaming thread,
    // between two buffers, while the pad is held.
    GstPad *out = gst_element_get_static_pad(byName(m_pipeline, "spkout"), "src");
    auto *swap = new SinkSwap{m_pipeline, d->speaker, fresh};
    d->speaker = fresh;
    gst_pad_add_probe(
        out, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
        [](GstPad *pad, GstPadProbeInfo *, gpointer data) -> GstPadProbeReturn {
            auto *s = static_cast<SinkSwap *>(data);
            if (!s->fresh)
                return GST_PAD_PROBE_REMOVE;
            if (GstPad *peer = gst_pad_get_peer(pad)) {
                gst_pad_unlink(pad, peer);
                gst_object_unref(peer);
            }
            if (s->old) {
                gst_element_set_locked_state(s->old, TRUE);
                gst_element_set_state(s->old, GST_STATE_NULL);
                gst_bin_remove(GST_BIN(s->pipeline), s->old);
            }
            gst_bin_add(GST_BIN(s->pipeline), s->fresh);
            GstPad *sink = gst_element_get_static_pad(s->fresh, "sink");
            gst_pad_link(pad, sink);
            gst_object_unref(sink);
            gst_element_sync_state_with_parent(s->fresh);
            gst_object_unref(s->fresh); // the pipeline holds it now
            s->fresh = nullptr;
            return GST_PAD_PROBE_REMOVE;
        },
        swap,
        [](gpointer data) {
            auto *s = static_cast<SinkSwap *>(data);
            if (s->fresh) { // the pad went away first
                gst_element_set_state(s->fresh, GST_STATE_NULL);
                gst_object_unref(s->fresh);
            }
            delete s;
        });
    gst_object_unref(out);
    m_setup.speakerId = id;
    m_setup.speakerElement = element;
}

void recordChoice(MediaChoice &choice, DeviceKind kind, const QString &id, const QString &element)
{
    switch (kind) {
    case DeviceKind::microphone:
        choice.micId = id;
        choice.micElement = element;
        break;
    case DeviceKind::camera:
        choice.camId = id;
        choice.camElement = element;
        break;
    case DeviceKind::speaker:
        choice.speakerId = id;
        choice.speakerElement = element;
        break;
    }
}

void switchDevice(MediaEngine &media, MediaChoice &choice, DeviceKind kind, const QString &id, const QString &element)
{
    switch (kind) {
    case DeviceKind::microphone: media.switchMicrophone(id, element); break;
    case DeviceKind::camera: media.switchCamera(id, element); break;
    case DeviceKind::speaker: media.switchSpeaker(id, element); break;
    }
    recordChoice(choice, kind, id, element);
}

GstElement *MediaEngine::findElement(const char *name) const { return m_pipeline ? byName(m_pipeline, name) : nullptr; }

void MediaEngine::setRemoteAudioTap(bool on)
{
    std::lock_guard lock(d->tap->mutex);
    d->tap->on = on;
    // Cleared on switching on and off alike, so a new recording holds nothing from an earlier one.
    d->tap->samples.clear();
}

QList<qint16> MediaEngine::takeRemoteAudio()
{
    std::lock_guard lock(d->tap->mutex);
    return std::exchange(d->tap->samples, {});
}

// libnice sends one connectivity check per 20 ms tick, and a direct pair needs three to four
// ticks (check, triggered check, nomination) before media may flow. 15 ms brings a loopback
// call up about 15 ms sooner; faster paces (5 and 10 ms tried) connected sooner still but left
// some calls with 25-40 ms more mouth-to-ear delay for their whole length.
static void paceIceChecks(GstElement *webrtc, guint ms)
{
    GObject *ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice)
        return;
    GObject *agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
        g_object_get(ice, "agent", &agent, nullptr);
    if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "stun-pacing-timer"))
        g_object_set(agent, "stun-pacing-timer", ms, nullptr);
    if (agent)
        g_object_unref(agent);
    g_object_unref(ice);
}

PeerLink *MediaEngine::addPeer(const IceSettings &ice, bool receiveVideo)
{
    if (!m_pipeline)
        throw std::runtime_error("media: not started");
    auto *link = new PeerLink(this);
    auto ctx = link->m_ctx;
    ctx->pipeline = m_pipeline;
    ctx->mixer = d->mixer;
    ctx->videoSink = link->m_video->element();

    GstElement *webrtc = make("webrtcbin");
    ctx->webrtc = webrtc;
    g_object_set(webrtc, "latency", guint(m_setup.jitterMs), nullptr);
    gst_util_set_object_arg(G_OBJECT(webrtc), "bundle-policy", "max-bundle");
    const IceUris uris = iceUris(ice.servers);
    if (!uris.stun.isEmpty() && !ice.relayOnly)
        g_object_set(webrtc, "stun-server", uris.stun.toUtf8().constData(), nullptr);
    for (const QString &t : uris.turn) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", t.toUtf8().constData(), &ok);
    }
    if (ice.relayOnly)
        gst_util_set_object_arg(G_OBJECT(webrtc), "ice-transport-policy", "relay");
    paceIceChecks(webrtc, 15);
    if (!ice.localAddresses.isEmpty()) {
        GObject *agent = nullptr;
        g_object_get(webrtc, "ice-agent", &agent, nullptr);
        if (agent) {
            for (const QString &a : ice.localAddresses) {
                gboolean ok = FALSE;
                g_signal_emit_by_name(agent, "add-local-ip-address", a.toUtf8().constData(), &ok);
            }
            g_object_unref(agent);
        }
    }
    {
        std::lock_guard lock(ctx->mutex);
        addAndSync(*ctx, webrtc);
    }
    // Its transport sinks exist already: the pipeline's watch for later sinks misses them.
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        GstElement *e = GST_ELEMENT(g_value_get_object(&item));
        if (GST_IS_BASE_SINK(e))
            g_object_set(e, "async", FALSE, nullptr);
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    connectShared(webrtc, "on-ice-candidate", G_CALLBACK(onLocalCandidate), ctx);
    connectShared(webrtc, "pad-added", G_CALLBACK(onIncomingStream), ctx);
    connectShared(webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), ctx);
    connectShared(webrtc, "notify::ice-connection-state", G_CALLBACK(onIceState), ctx);

    // Every element runs before anything pushes into it: a push into a stopped element answers
    // "flushing", and the capture thread that got it (through the tee) stops for good.
    gst_element_sync_state_with_parent(webrtc);
    auto sendBranch = [&](GstElement *tee, const QString &chain) {
        GstElement *bin = parseBin(chain);
        {
            std::lock_guard lock(ctx->mutex);
            addAndSync(*ctx, bin);
        }
        GstPad *rtcSink = gst_element_request_pad_simple(webrtc, "sink_%u");
        GstPad *binSrc = gst_element_get_static_pad(bin, "src");
        gst_pad_link(binSrc, rtcSink);
        gst_object_unref(binSrc);
        gst_object_unref(rtcSink); // webrtcbin keeps its pad
        gst_element_sync_state_with_parent(bin);
        GstPad *teePad = gst_element_request_pad_simple(tee, "src_%u");
        GstPad *binSink = gst_element_get_static_pad(bin, "sink");
        gst_pad_link(teePad, binSink);
        // The branch takes the stream's format now, not with the next encoded frame (up to
        // 20 ms later): the first offer waits for it. The tee sends the same events again
        // with that frame, which changes nothing.
        gst_pad_sticky_events_foreach(
            teePad,
            [](GstPad *, GstEvent **event, gpointer sink) {
                gst_pad_send_event(GST_PAD(sink), gst_event_ref(*event));
                return gboolean(TRUE);
            },
            binSink);
        gst_object_unref(binSink);
        ctx->teePads.append({tee, teePad});
    };
    sendBranch(d->audioTee,
               QStringLiteral(
                   "queue max-size-time=100000000 leaky=downstream ! rtpopuspay pt=111 ! "
                   "capsfilter caps=application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000"));
    if (m_setup.sendVideo) {
        sendBranch(d->videoTee,
                   QStringLiteral(
                       "queue max-size-buffers=5 leaky=downstream ! rtpvp8pay pt=96 picture-id-mode=15-bit mtu=1200 ! "
                       "capsfilter caps=application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000"));
    } else if (receiveVideo) {
        GstCaps *caps =
            gst_caps_from_string("application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000");
        GstWebRTCRTPTransceiver *t = nullptr;
        g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &t);
        gst_caps_unref(caps);
        if (t)
            gst_object_unref(t);
    }
    if (m_setup.sendVideo && d->encoder) {
        // A new receiver needs a key frame to start from.
        GstPad *src = gst_element_get_static_pad(d->encoder, "src");
        gst_pad_send_event(src, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
        gst_object_unref(src);
    }
    m_peers.append(link);
    return link;
}

void MediaEngine::removePeer(PeerLink *link)
{
    // A link that is null, already removed or retired by stop() is not in the list and nothing
    // happens, so m_pipeline is valid beyond this point.
    if (!link || !m_peers.removeOne(link))
        return;
    auto ctx = link->m_ctx;
    ctx->closing = true;
    // Detach from the capture tees first, so nothing pushes into elements being stopped.
    for (const auto &[tee, pad] : std::as_const(ctx->teePads)) {
        if (GstPad *peer = gst_pad_get_peer(pad)) {
            gst_pad_unlink(pad, peer);
            gst_object_unref(peer);
        }
        // Gives the pad back to the tee, which keeps running for the other peers; the unref then
        // drops the reference taken in addPeer().
        gst_element_release_request_pad(tee, pad);
        gst_object_unref(pad);
    }
    ctx->teePads.clear();
    QList<GstElement *> elements;
    {
        // The list is copied out and the lock released before anything is stopped: setting NULL
        // waits for streaming threads, and one of them may be waiting for this mutex in
        // linkDecodedPad().
        std::lock_guard lock(ctx->mutex);
        elements = ctx->elements;
        ctx->elements.clear();
    }
    for (GstElement *e : elements) {
        // Locked, so the running pipeline does not start the element again. All of them are
        // stopped before the first is removed.
        gst_element_set_locked_state(e, TRUE);
        gst_element_set_state(e, GST_STATE_NULL);
    }
    // Removal drops the bin's reference; the video sink lives on through its VideoFrameSink.
    for (GstElement *e : elements)
        gst_bin_remove(GST_BIN(m_pipeline), e);
    // The sound branches that fed these pads are gone by now, so the mixer loses its inputs
    // without data still arriving on them.
    for (GstPad *pad : std::as_const(ctx->mixerPads)) {
        gst_element_release_request_pad(ctx->mixer, pad);
        gst_object_unref(pad);
    }
    ctx->mixerPads.clear();
    retire(link);
}

void MediaEngine::retire(PeerLink *link)
{
    // Its signals may be on the stack right now: silence it and delete it from the loop.
    link->m_ctx->poster.detach();
    // Also cuts the connection the link made to itself in its constructor, so its recorded state
    // changes no more. Events queued earlier may still run, but their signals reach no one.
    link->disconnect();
    link->deleteLater();
}

} // namespace mw

namespace mw {

CameraPreview::CameraPreview(const QString &camId, const QString &element, QObject *parent)
    : QObject(parent), m_camId(camId), m_element(element)
{
    ensureGstreamer();
    if (m_camId.isEmpty() && m_element.isEmpty())
        m_element = defaultElements().camElement;
    m_sink = new VideoFrameSink(this);
}

CameraPreview::~CameraPreview()
{
    if (m_pipeline) {
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
        gst_object_unref(m_pipeline);
    }
}

void CameraPreview::start()
{
    if (m_pipeline)
        return;
    GError *err = nullptr;
    GstElement *pipeline = gst_parse_launch(
        "videoconvert name=camin ! videoscale ! video/x-raw,width=640,height=360,pixel-aspect-ratio=1/1 ! "
        "valve name=camvalve drop-mode=forward-sticky-events ! videoconvert name=camout",
        &err);
    if (!pipeline || err) {
        const QString text = err ? QString::fromUtf8(err->message) : QStringLiteral("pipeline");
        g_clear_error(&err);
        if (pipeline)
            gst_object_unref(pipeline);
        throw std::runtime_error(("media: " + text).toStdString());
    }
    try {
        GstElement *cam = m_element.isEmpty() ? deviceElement(DeviceKind::camera, m_camId) : parseBin(m_element);
        gst_bin_add(GST_BIN(pipeline), cam);
        if (!gst_element_link(cam, byName(pipeline, "camin")))
            throw std::runtime_error("media: cannot link the camera");
        gst_bin_add(GST_BIN(pipeline), m_sink->element());
        gst_element_link(byName(pipeline, "camout"), m_sink->element());
    } catch (...) {
        gst_object_unref(pipeline);
        throw;
    }
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        throw std::runtime_error("media: the camera could not start (device not found or busy)");
    }
    m_pipeline = pipeline;
}

void CameraPreview::setEnabled(bool on)
{
    if (m_pipeline)
        g_object_set(byName(m_pipeline, "camvalve"), "drop", on ? FALSE : TRUE, nullptr);
}

} // namespace mw
