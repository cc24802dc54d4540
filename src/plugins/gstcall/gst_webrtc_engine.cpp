#include "plugins/gstcall/gst_webrtc_engine.h"

#include "platform/call_output_volume.h"
#include "platform/capture_sources.h"
#include "plugins/gstcall/inbound_rtp_watchdog.h"
#include "platform/one_shot_waiter.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <dlfcn.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <cmath>
#include <mutex>

namespace {
Q_LOGGING_CATEGORY(lcWebRtc, "yurntesk.call")

// Caps that give each transceiver its codec: without codec preferences
// webrtcbin makes an offer with no media and reports no error.
constexpr const char *kOpusCaps =
    "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,encoding-params=(string)2,payload=111";
constexpr const char *kVp8Caps = "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000,payload=96";

// webrtcbin 1.22 cannot set sender encoding parameters, so the encoders
// carry the caps a sender would: Opus 48 kbit/s, VP8 900 kbit/s at 24 fps.
constexpr int kOpusBitrate = 48000;
constexpr int kVp8Bitrate = 900000;
constexpr int kVideoFps = 24;
constexpr int kShareFps = 15;

std::atomic<quint64> g_nextGeneration{0};
std::atomic<int> g_livePipelines{0};
QObject *g_dispatcher = nullptr; // Qt thread; lives for the process

QHash<quint64, GstPeerConnection *> &registry()
{
    static QHash<quint64, GstPeerConnection *> peers;
    return peers;
}

void ensureGst()
{
    static std::once_flag once;
    std::call_once(once, [] {
        gst_init(nullptr, nullptr);
        // Posted callbacks need a receiver that outlives every call.
        g_dispatcher = new QObject;
        if (QCoreApplication::instance())
            g_dispatcher->moveToThread(QCoreApplication::instance()->thread());
    });
}

// Runs plain GStreamer work (no QObject) on a worker and resumes on the UI
// thread once it is done. GStreamer's start and the first load of each
// plugin take hundreds of milliseconds in a process's first call, and wait
// on the warm-up's loads: the UI thread draws the call page meanwhile.
QCoro::Task<void> offUiThread(std::function<void()> work)
{
    auto state = std::make_shared<OneShotState>();
    QThreadPool::globalInstance()->start([state, work = std::move(work)] {
        work();
        QMetaObject::invokeMethod(QCoreApplication::instance(), [state] { state->settle(); }, Qt::QueuedConnection);
    });
    OneShotAwaiter done{state};
    co_await done;
}

// Names the webrtcbin a GStreamer callback came from: a call replaces its
// webrtcbin on an ICE restart, and what the old one still posts is dropped.
struct SessionTag {
    quint64 generation;
    quint64 session;
};

void freeSessionTag(gpointer data, GClosure *) { delete static_cast<SessionTag *>(data); }

GstWebRTCRTPTransceiverDirection gstDirection(TransceiverDirection d)
{
    switch (d) {
    case TransceiverDirection::SendRecv: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    case TransceiverDirection::SendOnly: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
    case TransceiverDirection::RecvOnly: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
    case TransceiverDirection::Inactive: return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
    }
    return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
}

TransceiverDirection ourDirection(GstWebRTCRTPTransceiverDirection d)
{
    switch (d) {
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY: return TransceiverDirection::SendOnly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY: return TransceiverDirection::RecvOnly;
    case GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE: return TransceiverDirection::Inactive;
    default: return TransceiverDirection::SendRecv;
    }
}

bool hasProperty(gpointer object, const char *name)
{
    return object && g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
}

QString hostPortOf(const QString &url, int schemeLength, QString *query)
{
    QString rest = url.mid(schemeLength);
    if (rest.startsWith(QLatin1String("//")))
        rest = rest.mid(2);
    const int q = rest.indexOf(QLatin1Char('?'));
    if (q >= 0) {
        if (query)
            *query = rest.mid(q);
        rest = rest.left(q);
    }
    const bool hasPort = rest.startsWith(QLatin1Char('['))
                             ? rest.indexOf(QLatin1String("]:")) > 0
                             : rest.contains(QLatin1Char(':'));
    if (!hasPort && !rest.isEmpty())
        rest += url.startsWith(QLatin1String("turns:")) || url.startsWith(QLatin1String("stuns:")) ? QStringLiteral(":5349")
                                                                                                   : QStringLiteral(":3478");
    return rest;
}

// libnice picks host candidates from every interface and skips loopback
// unless told which addresses to use; webrtcbin only hands out its agent.
// The symbols are taken from the copy of libnice the plugin already loaded.
bool restrictLocalAddresses(GObject *niceAgent, const QStringList &addresses)
{
    void *lib = dlopen("libnice.so.10", RTLD_NOW | RTLD_NOLOAD);
    if (!lib)
        lib = dlopen("libnice.so.10", RTLD_NOW);
    if (!lib)
        return false;
    using AddressNew = void *(*)();
    using AddressSet = int (*)(void *, const char *);
    using AddressFree = void (*)(void *);
    using AddLocal = int (*)(GObject *, const void *);
    auto addressNew = reinterpret_cast<AddressNew>(dlsym(lib, "nice_address_new"));
    auto addressSet = reinterpret_cast<AddressSet>(dlsym(lib, "nice_address_set_from_string"));
    auto addressFree = reinterpret_cast<AddressFree>(dlsym(lib, "nice_address_free"));
    auto addLocal = reinterpret_cast<AddLocal>(dlsym(lib, "nice_agent_add_local_address"));
    bool ok = addressNew && addressSet && addressFree && addLocal;
    for (const QString &text : addresses) {
        if (!ok)
            break;
        void *address = addressNew();
        ok = addressSet(address, text.toUtf8().constData()) && addLocal(niceAgent, address);
        addressFree(address);
    }
    dlclose(lib);
    return ok;
}

QString errorOfReply(GstPromise *promise, GstPromiseResult result)
{
    if (result != GST_PROMISE_RESULT_REPLIED)
        return QStringLiteral("the engine dropped the request");
    const GstStructure *reply = gst_promise_get_reply(promise);
    if (!reply || !gst_structure_has_field(reply, "error"))
        return {};
    GError *error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    QString text = error ? QString::fromUtf8(error->message) : QStringLiteral("refused");
    if (error)
        g_error_free(error);
    return text;
}

struct PromiseTag {
    quint64 generation;
    quint64 op;
    const char *field; // "offer", "answer" or nullptr
};

void onPromiseChanged(GstPromise *promise, gpointer data)
{
    const auto *tag = static_cast<PromiseTag *>(data);
    // A GStreamer thread, and the promise is settled: this returns at once.
    const GstPromiseResult result = gst_promise_wait(promise);
    QString error = errorOfReply(promise, result);
    SessionDescription description;
    if (error.isEmpty() && tag->field) {
        const GstStructure *reply = gst_promise_get_reply(promise);
        GstWebRTCSessionDescription *desc = nullptr;
        if (reply)
            gst_structure_get(reply, tag->field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
        if (desc) {
            gchar *text = gst_sdp_message_as_text(desc->sdp);
            description.type = QString::fromUtf8(gst_webrtc_sdp_type_to_string(desc->type));
            description.sdp = QString::fromUtf8(text);
            g_free(text);
            gst_webrtc_session_description_free(desc);
        } else {
            error = QStringLiteral("no session description in the reply");
        }
    }
    const quint64 op = tag->op;
    GstWebRtcEngine::postToCall(tag->generation, [op, error, description](GstPeerConnection &peer) mutable {
        peer.finishOp(op, std::move(error), std::move(description));
    });
}

void freePromiseTag(gpointer data) { delete static_cast<PromiseTag *>(data); }

// Digital silence reads as -inf; callers get a number.
constexpr double kSilenceDb = -200.0;

struct OpAwaiter {
    GstPeerConnection::PendingOp *op;
    bool await_ready() const noexcept { return op->done; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { op->waiter = handle; }
    void await_resume() const noexcept {}
};

struct Unref {
    void operator()(GstPad *pad) const { gst_object_unref(pad); }
};
} // namespace

struct GstPeerConnection::Counters {
    std::atomic<quint64> audioSent{0};
    std::atomic<quint64> audioReceived{0};
    std::atomic<quint64> videoSent{0};
    std::atomic<quint64> videoReceived{0};
    // Everything the transport hands up: media, RTCP and DTLS (libnice
    // keeps STUN to itself).
    std::atomic<quint64> wireReceived{0};
    // Drop every packet of the transport (see setTransportCut).
    std::atomic<bool> cut{false};
    // dBFS of the last level message of the remote voice.
    std::atomic<double> audioLevel{0.0};
    std::atomic<bool> hasAudioLevel{false};
};

// Frames leave the streaming thread one at a time: a new frame is copied
// only once the Qt thread has taken the previous one.
struct GstPeerConnection::VideoSink {
    quint64 generation = 0;
    int trackIndex = 0;
    // A sender's preview (trackIndex unused) when not -1.
    int transceiverId = -1;
    std::atomic<bool> busy{false};
};

namespace {
GstPadProbeReturn countPacket(GstPad *, GstPadProbeInfo *, gpointer counter)
{
    static_cast<std::atomic<quint64> *>(counter)->fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn holdPad(GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_OK; }

// While the transport is cut (a test seam) nothing passes the ICE
// transport's own elements in either direction.
GstPadProbeReturn passInbound(GstPad *, GstPadProbeInfo *, gpointer data)
{
    auto *counters = static_cast<GstPeerConnection::Counters *>(data);
    if (counters->cut.load(std::memory_order_relaxed))
        return GST_PAD_PROBE_DROP;
    counters->wireReceived.fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn passOutbound(GstPad *, GstPadProbeInfo *, gpointer data)
{
    auto *counters = static_cast<GstPeerConnection::Counters *>(data);
    return counters->cut.load(std::memory_order_relaxed) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// Probes every transport element (nicesrc, nicesink) inside webrtcbin not
// probed yet; they appear once descriptions are set. Returns the ones
// probed now.
QList<GstElement *> probeTransports(GstElement *webrtc, const QList<GstElement *> &done, GstPeerConnection::Counters *counters)
{
    QList<GstElement *> added;
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(webrtc));
    GValue item = G_VALUE_INIT;
    bool more = true;
    while (more) {
        switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK: {
            auto *element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory *factory = gst_element_get_factory(element);
            const char *name = factory ? GST_OBJECT_NAME(factory) : "";
            const bool source = qstrcmp(name, "nicesrc") == 0;
            const bool sink = qstrcmp(name, "nicesink") == 0;
            if ((source || sink) && !done.contains(element)) {
                if (GstPad *pad = gst_element_get_static_pad(element, source ? "src" : "sink")) {
                    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                      source ? passInbound : passOutbound, counters, nullptr);
                    gst_object_unref(pad);
                    added.append(element);
                }
            }
            g_value_reset(&item);
            break;
        }
        case GST_ITERATOR_RESYNC:
            gst_iterator_resync(it);
            break;
        default:
            more = false;
            break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return added;
}

GstFlowReturn onNewSample(GstAppSink *sink, gpointer data)
{
    auto *state = static_cast<GstPeerConnection::VideoSink *>(data);
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    if (state->busy.exchange(true)) {
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
    VideoFrame frame;
    GstVideoInfo info;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        frame.size = QSize(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info));
        frame.stride = frame.size.width() * 4;
        frame.pixels.resize(qsizetype(frame.stride) * frame.size.height());
        const int srcStride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
        for (int y = 0; y < frame.size.height(); ++y)
            memcpy(frame.pixels.data() + qsizetype(y) * frame.stride, map.data + qsizetype(y) * srcStride, frame.stride);
        frame.timestampUs = GST_BUFFER_PTS_IS_VALID(buffer) ? qint64(GST_BUFFER_PTS(buffer) / 1000) : 0;
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    const int index = state->trackIndex;
    const int transceiver = state->transceiverId;
    GstWebRtcEngine::postToCall(state->generation,
                                [index, transceiver, frame = std::move(frame)](GstPeerConnection &peer) mutable {
                                    if (transceiver >= 0)
                                        peer.onPreviewFrame(transceiver, std::move(frame));
                                    else
                                        peer.onVideoFrame(index, std::move(frame));
                                });
    return GST_FLOW_OK;
}

// Writes the monotonic time into the top left of an I420 frame (see
// frameStampMs): white or black luma blocks on neutral chroma.
GstPadProbeReturn stampFrame(GstPad *pad, GstPadProbeInfo *info, gpointer)
{
    GstBuffer *buffer = gst_pad_probe_info_get_buffer(info);
    if (!buffer)
        return GST_PAD_PROBE_OK;
    GstCaps *caps = gst_pad_get_current_caps(pad);
    GstVideoInfo vinfo;
    const bool known = caps && gst_video_info_from_caps(&vinfo, caps);
    if (caps)
        gst_caps_unref(caps);
    if (!known || GST_VIDEO_INFO_FORMAT(&vinfo) != GST_VIDEO_FORMAT_I420
        || GST_VIDEO_INFO_WIDTH(&vinfo) < kFrameStampBits * kFrameStampBlock
        || GST_VIDEO_INFO_HEIGHT(&vinfo) < kFrameStampBlock)
        return GST_PAD_PROBE_OK;
    buffer = gst_buffer_make_writable(buffer);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &vinfo, buffer, GST_MAP_WRITE))
        return GST_PAD_PROBE_OK;
    const quint32 stamp = monotonicStampMs();
    auto *luma = static_cast<guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const int lumaStride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    for (int y = 0; y < kFrameStampBlock; ++y)
        for (int bit = 0; bit < kFrameStampBits; ++bit)
            memset(luma + y * lumaStride + bit * kFrameStampBlock, (stamp >> bit) & 1u ? 235 : 16, kFrameStampBlock);
    for (int plane = 1; plane <= 2; ++plane) {
        auto *chroma = static_cast<guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
        const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
        for (int y = 0; y < kFrameStampBlock / 2; ++y)
            memset(chroma + y * stride, 128, kFrameStampBits * kFrameStampBlock / 2);
    }
    gst_video_frame_unmap(&frame);
    return GST_PAD_PROBE_OK;
}
} // namespace

// GStreamer-thread halves: copy, tag with the generation, post.
struct GstPeerCallbacks {
    static void post(gpointer data, std::function<void(GstPeerConnection &)> fn)
    {
        const SessionTag tag = *static_cast<SessionTag *>(data);
        GstWebRtcEngine::postToCall(tag.generation, [session = tag.session, fn = std::move(fn)](GstPeerConnection &peer) {
            if (peer.m_session == session)
                fn(peer);
        });
    }
    static void onIceCandidate(GstElement *, guint mline, gchar *candidate, gpointer tag)
    {
        const QString text = QString::fromUtf8(candidate);
        post(tag, [mline, text](GstPeerConnection &peer) { peer.onLocalCandidate(mline, text); });
    }
    static void onConnectionState(GObject *webrtc, GParamSpec *, gpointer tag)
    {
        GstWebRTCPeerConnectionState state;
        g_object_get(webrtc, "connection-state", &state, nullptr);
        const int value = int(state);
        post(tag, [value](GstPeerConnection &peer) { peer.onConnectionState(value); });
    }
    static void onIceConnectionState(GObject *webrtc, GParamSpec *, gpointer tag)
    {
        GstWebRTCICEConnectionState state;
        g_object_get(webrtc, "ice-connection-state", &state, nullptr);
        const int value = int(state);
        post(tag, [value](GstPeerConnection &peer) { peer.onIceConnectionState(value); });
    }
    // Data must not reach an unlinked pad, and the branch is built on the Qt
    // thread: hold the pad until then.
    static void onPadAdded(GstElement *, GstPad *pad, gpointer tag)
    {
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
            return;
        const gulong probe = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, holdPad, nullptr, nullptr);
        std::shared_ptr<GstPad> held(GST_PAD(gst_object_ref(pad)), Unref{});
        post(tag, [held, probe](GstPeerConnection &peer) { peer.onRemotePad(held.get(), probe); });
    }
    static void storeLevel(const GstStructure *structure, GstPeerConnection::Counters *counters)
    {
        const GValue *rms = gst_structure_get_value(structure, "rms");
        if (!rms)
            return;
        double loudest = kSilenceDb;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (G_VALUE_HOLDS(rms, G_TYPE_VALUE_ARRAY)) {
            auto *channels = static_cast<GValueArray *>(g_value_get_boxed(rms));
            for (guint i = 0; channels && i < channels->n_values; ++i) {
                const double db = g_value_get_double(g_value_array_get_nth(channels, i));
                if (std::isfinite(db))
                    loudest = std::max(loudest, db);
            }
        }
        G_GNUC_END_IGNORE_DEPRECATIONS
        counters->audioLevel.store(loudest, std::memory_order_relaxed);
        counters->hasAudioLevel.store(true, std::memory_order_release);
    }
    static GstBusSyncReply onBusMessage(GstBus *, GstMessage *message, gpointer data)
    {
        const GstStructure *structure = gst_message_get_structure(message);
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT && structure && data
            && gst_structure_has_name(structure, "level")) {
            storeLevel(structure, static_cast<GstPeerConnection::Counters *>(data));
        } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
            GError *error = nullptr;
            gchar *debug = nullptr;
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
                gst_message_parse_error(message, &error, &debug);
            else
                gst_message_parse_warning(message, &error, &debug);
            qCWarning(lcWebRtc) << "call pipeline:" << GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) << (error ? error->message : "");
            if (error)
                g_error_free(error);
            g_free(debug);
        }
        // A dropped message is the handler's to free.
        gst_message_unref(message);
        return GST_BUS_DROP;
    }
};

// ---- engine ----------------------------------------------------------------

void GstWebRtcEngine::postToCall(quint64 generation, std::function<void(GstPeerConnection &)> fn)
{
    QMetaObject::invokeMethod(
        g_dispatcher,
        [generation, fn = std::move(fn)] {
            if (GstPeerConnection *peer = registry().value(generation))
                fn(*peer);
        },
        Qt::QueuedConnection);
}

int GstWebRtcEngine::livePipelines() { return g_livePipelines.load(); }

namespace {
std::atomic<bool> g_warmUpStarted{false};
std::atomic<bool> g_warmedUp{false};
} // namespace

void GstWebRtcEngine::warmUp()
{
    if (g_warmUpStarted.exchange(true))
        return;
    // The global pool is waited for when the application ends, so no
    // GStreamer work outlives it.
    QThreadPool::globalInstance()->start([] {
        ensureGst();
        // Creating one of each loads its plugin; the DTLS decoder makes the
        // process's certificate (an RSA key: the slowest step of a first
        // offer), which every later call reuses.
        for (const char *name : {"webrtcbin", "dtlsdec", "nicesrc", "rtpbin", "opusenc", "opusdec", "rtpopuspay",
                                 "rtpopusdepay", "pulsesrc", "audioconvert", "audioresample", "volume"}) {
            if (GstElement *element = gst_element_factory_make(name, nullptr)) {
                gst_object_ref_sink(element);
                gst_object_unref(element);
            }
        }
        g_warmedUp.store(true);
    });
}

bool GstWebRtcEngine::warmedUp() { return g_warmedUp.load(); }

QStringList GstWebRtcEngine::missingElements(CaptureSpec::Origin origin)
{
    ensureGst();
    QStringList needed{QStringLiteral("webrtcbin"), QStringLiteral("nicesrc"), QStringLiteral("dtlssrtpenc"),
                       QStringLiteral("srtpenc"), QStringLiteral("rtpbin"), QStringLiteral("opusenc"),
                       QStringLiteral("opusdec"), QStringLiteral("rtpopuspay"), QStringLiteral("rtpopusdepay"),
                       QStringLiteral("vp8enc"), QStringLiteral("vp8dec"), QStringLiteral("rtpvp8pay"),
                       QStringLiteral("rtpvp8depay"), QStringLiteral("audioconvert"), QStringLiteral("audioresample"),
                       QStringLiteral("volume"), QStringLiteral("level"), QStringLiteral("videoconvert"), QStringLiteral("videoscale"),
                       QStringLiteral("videorate"), QStringLiteral("valve"), QStringLiteral("appsink"),
                       QStringLiteral("fakesink"), QStringLiteral("queue"), QStringLiteral("input-selector")};
    if (origin == CaptureSpec::Origin::Screen)
        needed << QStringLiteral("ximagesrc");
    else if (origin == CaptureSpec::Origin::Test)
        needed << QStringLiteral("audiotestsrc") << QStringLiteral("videotestsrc");
    else
        needed << QStringLiteral("pulsesrc") << QStringLiteral("v4l2src") << QStringLiteral("autoaudiosink");
    QStringList missing;
    for (const QString &name : needed) {
        GstElementFactory *factory = gst_element_factory_find(name.toUtf8().constData());
        if (!factory)
            missing.append(name);
        else
            gst_object_unref(factory);
    }
    return missing;
}

bool GstWebRtcEngine::hasEchoCanceller()
{
    ensureGst();
    static const bool present = [] {
        bool all = true;
        for (const char *name : {"webrtcdsp", "webrtcechoprobe"}) {
            GstElementFactory *factory = gst_element_factory_find(name);
            all = all && factory;
            if (factory)
                gst_object_unref(factory);
        }
        if (!all)
            qCWarning(lcWebRtc) << "webrtcdsp is missing: microphones go out without echo cancellation";
        return all;
    }();
    return present;
}

QList<MediaDeviceInfo> GstWebRtcEngine::enumerateDevices()
{
    ensureGst();
    return AudioDevices::list();
}

// A choice made during a call moves its running streams too.
bool GstWebRtcEngine::selectAudioOutput(const QString &deviceId)
{
    AudioDevices::selectOutput(deviceId);
    for (GstPeerConnection *peer : std::as_const(registry()))
        peer->followAudioOutput(deviceId);
    return true;
}

bool GstWebRtcEngine::selectAudioInput(const QString &deviceId)
{
    AudioDevices::selectInput(deviceId);
    for (GstPeerConnection *peer : std::as_const(registry()))
        peer->followAudioInput(deviceId);
    return true;
}

QString GstWebRtcEngine::stunServerUri(const QList<IceServer> &servers)
{
    for (const IceServer &server : servers)
        for (const QString &url : server.urls)
            if (url.startsWith(QLatin1String("stun:")))
                return QStringLiteral("stun://") + hostPortOf(url, 5, nullptr);
    return {};
}

QStringList GstWebRtcEngine::turnServerUris(const QList<IceServer> &servers)
{
    QStringList out;
    for (const IceServer &server : servers) {
        if (server.username.isEmpty() || server.credential.isEmpty())
            continue; // webrtcbin cannot use a TURN server without credentials
        for (const QString &url : server.urls) {
            const bool secure = url.startsWith(QLatin1String("turns:"));
            if (!secure && !url.startsWith(QLatin1String("turn:")))
                continue;
            QString query;
            const QString hostPort = hostPortOf(url, secure ? 6 : 5, &query);
            out.append((secure ? QStringLiteral("turns://") : QStringLiteral("turn://"))
                       + QString::fromLatin1(QUrl::toPercentEncoding(server.username)) + QLatin1Char(':')
                       + QString::fromLatin1(QUrl::toPercentEncoding(server.credential)) + QLatin1Char('@') + hostPort + query);
        }
    }
    return out;
}

bool GstWebRtcEngine::testCameraEnabled()
{
    return qEnvironmentVariableIntValue("YURNTESK_TEST_CAMERA") == 1;
}

std::unique_ptr<PeerConnection> GstWebRtcEngine::createPeerConnection(const PeerConfig &config)
{
    ensureGst();
    const QStringList missing = missingElements();
    if (missing.contains(QLatin1String("webrtcbin")) || missing.contains(QLatin1String("nicesrc")))
        throw WebRtcError(QStringLiteral("GStreamer WebRTC elements missing: ") + missing.join(QLatin1String(", ")));
    return std::make_unique<GstPeerConnection>(config);
}

QCoro::Task<LocalMediaStream> GstWebRtcEngine::openCapture(CaptureRequest request)
{
    LocalMediaStream stream;
    static std::atomic<int> serial{0};
    // A machine without a camera can still show video: the test pattern
    // stands in for the camera, at the size asked for.
    if (request.video && request.video->origin == CaptureSpec::Origin::Device && testCameraEnabled()) {
        request.video->origin = CaptureSpec::Origin::Test;
        request.video->bars = true;
    }
    for (const std::optional<CaptureSpec> &spec : {request.audio, request.video}) {
        if (!spec)
            continue;
        const bool audio = spec->kind == MediaKind::Audio;
        const bool test = spec->origin == CaptureSpec::Origin::Test;
        const bool screen = spec->origin == CaptureSpec::Origin::Screen;
        if (screen && (audio || (!spec->shareSource.isEmpty() && !CaptureSources::parseId(spec->shareSource)))) {
            stream.stop();
            throw WebRtcError(QStringLiteral("Screen could not be captured"));
        }
        const char *factory = screen ? "ximagesrc"
                              : test ? (audio ? "audiotestsrc" : "videotestsrc")
                                     : (audio ? "pulsesrc" : "v4l2src");
        const QByteArray device = spec->deviceId.toUtf8();
        // Found, and opened: the probe's outcome, written by the worker.
        auto outcome = std::make_shared<std::pair<bool, bool>>(false, false);
        // Named first: a temporary argument of a co_awaited call is
        // destroyed twice by this compiler.
        std::function<void()> probe = [factory, device, screen, test, outcome] {
            ensureGst();
            GstElement *source = gst_element_factory_make(factory, nullptr);
            if (!source)
                return;
            bool opened = true;
            if (screen) {
                // The display is opened when the source starts, not before.
                opened = gst_element_set_state(source, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE;
                gst_element_set_state(source, GST_STATE_NULL);
            } else if (!test) {
                // Opening the device once tells a missing or refused device from a working one.
                if (!device.isEmpty())
                    g_object_set(source, "device", device.constData(), nullptr);
                opened = gst_element_set_state(source, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE;
                gst_element_set_state(source, GST_STATE_NULL);
            }
            gst_object_unref(source);
            *outcome = {true, opened};
        };
        co_await offUiThread(probe);
        if (!outcome->first) {
            stream.stop();
            throw WebRtcError(QStringLiteral("capture element missing: %1").arg(QLatin1String(factory)));
        }
        const bool opened = outcome->second;
        if (!opened) {
            stream.stop();
            throw WebRtcError(screen ? QStringLiteral("Screen could not be captured")
                                     : QStringLiteral("%1 could not be opened")
                                           .arg(audio ? QStringLiteral("Microphone") : QStringLiteral("Camera")));
        }
        const QString label = screen ? QStringLiteral("Screen")
                              : test ? (audio ? QStringLiteral("Test tone") : QStringLiteral("Test pattern"))
                                     : (spec->deviceId.isEmpty() ? QStringLiteral("Default") : spec->deviceId);
        stream.tracks.append(std::make_shared<LocalTrack>(*spec, QStringLiteral("gst-%1").arg(++serial), label));
    }
    co_return stream;
}

// ---- peer ------------------------------------------------------------------

GstPeerConnection::GstPeerConnection(const PeerConfig &config)
    : m_generation(++g_nextGeneration), m_config(config), m_counters(std::make_unique<Counters>()),
      m_audioOutput(config.audioOutput)
{
    registry().insert(m_generation, this);
    m_pipeline = gst_pipeline_new(QStringLiteral("call-%1").arg(m_generation).toUtf8().constData());
    g_livePipelines.fetch_add(1);
    g_object_weak_ref(G_OBJECT(m_pipeline), [](gpointer, GObject *) { g_livePipelines.fetch_sub(1); }, nullptr);
    m_webrtc = makeWebrtc();
    GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(m_pipeline));
    gst_bus_set_sync_handler(bus, GstPeerCallbacks::onBusMessage, m_counters.get(), nullptr);
    gst_object_unref(bus);

    if (m_audioOutput.kind == AudioOutputSpec::Kind::Device && GstWebRtcEngine::hasEchoCanceller()) {
        const QByteArray name = QStringLiteral("yt-echo-probe-%1").arg(m_generation).toUtf8();
        m_echoProbe = gst_element_factory_make("webrtcechoprobe", name.constData());
        if (m_echoProbe)
            gst_object_ref_sink(m_echoProbe);
    }
    m_floorListener = CallOutputVolume::addListener([this](double floor) { assertOutputFloor(floor); });

    if (gst_element_set_state(m_pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        close();
        throw WebRtcError(QStringLiteral("the call pipeline did not start"));
    }

    if (config.inboundSilenceLimit.count() > 0) {
        // Counted where the transport hands packets up, so RTCP keeps a
        // peer whose microphone stalls alive; only a peer that sends
        // nothing at all goes silent.
        m_watchdog = new InboundRtpWatchdog(
            [this] {
                probeNewTransports();
                // The decoded RTP counts too: a transport probe can miss the
                // source that carries the bundle (seen on loopback runs).
                return m_counters->wireReceived.load() + m_counters->audioReceived.load()
                    + m_counters->videoReceived.load();
            },
            config.inboundSilenceLimit, this);
        connect(m_watchdog, &InboundRtpWatchdog::wentSilent, this, [this] {
            qCInfo(lcWebRtc) << "no media from the other side: reported as disconnected";
            reportStates();
        });
        connect(m_watchdog, &InboundRtpWatchdog::resumed, this, &GstPeerConnection::reportStates);
        m_watchdog->start(std::chrono::milliseconds(500));
    }
    watchNetCutFile();
}

// One webrtcbin, one ICE session: a restart makes the next one in the same pipeline.
GstElement *GstPeerConnection::makeWebrtc()
{
    ++m_session;
    GstElement *webrtc = gst_element_factory_make("webrtcbin", QStringLiteral("webrtc%1").arg(m_session).toUtf8().constData());
    if (!webrtc)
        return nullptr;
    gst_bin_add(GST_BIN(m_pipeline), webrtc);
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (m_config.relayOnly)
        g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    const QString stun = GstWebRtcEngine::stunServerUri(m_config.iceServers);
    if (!stun.isEmpty())
        g_object_set(webrtc, "stun-server", stun.toUtf8().constData(), nullptr);
    for (const QString &turn : GstWebRtcEngine::turnServerUris(m_config.iceServers)) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn.toUtf8().constData(), &added);
        if (!added)
            qCWarning(lcWebRtc) << "a TURN server was refused";
    }
    configureIce(webrtc);

    auto connectTagged = [this, webrtc](const char *signal, GCallback callback) {
        g_signal_connect_data(webrtc, signal, callback, new SessionTag{m_generation, m_session}, freeSessionTag, GConnectFlags(0));
    };
    connectTagged("on-ice-candidate", G_CALLBACK(GstPeerCallbacks::onIceCandidate));
    connectTagged("notify::connection-state", G_CALLBACK(GstPeerCallbacks::onConnectionState));
    connectTagged("notify::ice-connection-state", G_CALLBACK(GstPeerCallbacks::onIceConnectionState));
    connectTagged("pad-added", G_CALLBACK(GstPeerCallbacks::onPadAdded));
    return webrtc;
}

GstPeerConnection::~GstPeerConnection() { close(); }

void GstPeerConnection::configureIce(GstElement *webrtc)
{
    const PeerConfig &config = m_config;
    GObject *ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice)
        return;
    if (!config.iceTcp && hasProperty(ice, "ice-tcp"))
        g_object_set(ice, "ice-tcp", FALSE, nullptr);
    GObject *agent = nullptr;
    if (hasProperty(ice, "agent"))
        g_object_get(ice, "agent", &agent, nullptr);
    // What webrtcbin 1.22 with libnice 0.1.21 does with a peer that vanished
    // (checked on this system): libnice keeps a pair alive with binding
    // indications, which need no reply, so the pair never fails and
    // webrtcbin stays "connected". With "keepalive-conncheck" (off by
    // default, writable) the keep-alives are binding requests and an
    // unanswered one fails the pair, but keep-alives are tens of seconds
    // apart. "consent-freshness" is construct-only and webrtcbin makes the
    // agent. So the inbound watchdog reports the drop first; restartIce
    // says how a dropped call comes back.
    if (agent) {
        GParamSpec *keepAlive = g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck");
        if (keepAlive && (keepAlive->flags & G_PARAM_WRITABLE) && !(keepAlive->flags & G_PARAM_CONSTRUCT_ONLY))
            g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
        else
            qCInfo(lcWebRtc) << "ICE keep-alive checks not available";
    }
    if (!config.localAddresses.isEmpty()) {
        m_addressesApplied = agent && restrictLocalAddresses(agent, config.localAddresses);
        if (agent && hasProperty(agent, "upnp"))
            g_object_set(agent, "upnp", FALSE, nullptr);
        if (!m_addressesApplied)
            qCWarning(lcWebRtc) << "ICE host addresses could not be restricted";
    }
    if (agent)
        g_object_unref(agent);
    g_object_unref(ice);
}

void GstPeerConnection::checkOpen(const char *what) const
{
    if (m_closed)
        throw WebRtcError(QStringLiteral("%1: peer connection is closed").arg(QLatin1String(what)));
}

namespace {
// A sink pad of webrtcbin and its new transceiver with the kind's codec;
// nullptr (and no pad) when webrtcbin refuses.
GstWebRTCRTPTransceiver *requestSender(GstElement *webrtc, MediaKind kind, GstWebRTCRTPTransceiverDirection direction,
                                       GstPad **padOut)
{
    *padOut = nullptr;
    GstPad *pad = webrtc ? gst_element_request_pad_simple(webrtc, "sink_%u") : nullptr;
    if (!pad)
        return nullptr;
    GstWebRTCRTPTransceiver *trans = nullptr;
    g_object_get(pad, "transceiver", &trans, nullptr);
    if (!trans) {
        gst_element_release_request_pad(webrtc, pad);
        gst_object_unref(pad);
        return nullptr;
    }
    GstCaps *caps = gst_caps_from_string(kind == MediaKind::Audio ? kOpusCaps : kVp8Caps);
    g_object_set(trans, "direction", direction, "codec-preferences", caps, nullptr);
    if (kind == MediaKind::Video && hasProperty(trans, "do-nack"))
        g_object_set(trans, "do-nack", TRUE, nullptr);
    gst_caps_unref(caps);
    *padOut = pad;
    return trans;
}
} // namespace

int GstPeerConnection::addTransceiver(MediaKind kind, TransceiverDirection direction)
{
    if (m_closed)
        return -1;
    // The sink pad comes first: its transceiver gets the codec now and a
    // source may be linked later without a new negotiation (the voice
    // offer goes out before the microphone is open).
    GstPad *pad = nullptr;
    GstWebRTCRTPTransceiver *trans = requestSender(m_webrtc, kind, gstDirection(direction), &pad);
    if (!trans)
        return -1;
    Transceiver t;
    t.id = int(m_transceivers.size());
    t.kind = kind;
    t.trans = trans;
    t.sinkPad = pad;
    m_transceivers.append(t);
    return t.id;
}

// Transceivers webrtcbin made itself for m-lines of a remote offer.
void GstPeerConnection::adoptNewTransceivers()
{
    GArray *list = nullptr;
    g_signal_emit_by_name(m_webrtc, "get-transceivers", &list);
    if (!list)
        return;
    for (guint i = 0; i < list->len; ++i) {
        auto *trans = g_array_index(list, GstWebRTCRTPTransceiver *, i);
        const bool known = std::any_of(m_transceivers.begin(), m_transceivers.end(),
                                       [trans](const Transceiver &t) { return t.trans == trans; });
        if (known)
            continue;
        GstWebRTCKind kind = GST_WEBRTC_KIND_UNKNOWN;
        g_object_get(trans, "kind", &kind, nullptr);
        Transceiver t;
        t.id = int(m_transceivers.size());
        t.kind = kind == GST_WEBRTC_KIND_VIDEO ? MediaKind::Video : MediaKind::Audio;
        t.trans = GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(trans));
        m_transceivers.append(t);
    }
    g_array_unref(list);
}

QList<TransceiverInfo> GstPeerConnection::transceivers() const
{
    QList<TransceiverInfo> out;
    for (const Transceiver &t : m_transceivers) {
        TransceiverInfo info;
        info.id = t.id;
        info.kind = t.kind;
        info.hasTrack = bool(t.track);
        if (!t.trans) {
            out.append(info);
            continue;
        }
        GstWebRTCRTPTransceiverDirection direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE;
        gchar *mid = nullptr;
        guint mline = G_MAXUINT;
        g_object_get(t.trans, "direction", &direction, "mid", &mid, "mlineindex", &mline, nullptr);
        info.direction = ourDirection(direction);
        info.mid = QString::fromUtf8(mid);
        info.mlineIndex = mline == G_MAXUINT ? -1 : int(mline);
        g_free(mid);
        out.append(info);
    }
    return out;
}

bool GstPeerConnection::setDirection(int transceiverId, TransceiverDirection direction)
{
    if (m_closed || transceiverId < 0 || transceiverId >= m_transceivers.size() || !m_transceivers[transceiverId].trans)
        return false;
    g_object_set(m_transceivers[transceiverId].trans, "direction", gstDirection(direction), nullptr);
    return true;
}

bool GstPeerConnection::linkTrack(Transceiver &t, const LocalTrackPtr &track)
{
    if (!t.sinkPad) {
        // A transceiver from a remote offer: its pad is asked for by m-line.
        guint mline = G_MAXUINT;
        g_object_get(t.trans, "mlineindex", &mline, nullptr);
        if (mline == G_MAXUINT)
            return false;
        GstPad *pad = gst_element_request_pad_simple(m_webrtc, QStringLiteral("sink_%1").arg(mline).toUtf8().constData());
        GstWebRTCRTPTransceiver *owner = nullptr;
        if (pad)
            g_object_get(pad, "transceiver", &owner, nullptr);
        const bool same = owner == t.trans;
        if (owner)
            gst_object_unref(owner);
        if (!same) {
            if (pad) {
                gst_element_release_request_pad(m_webrtc, pad);
                gst_object_unref(pad);
            }
            return false;
        }
        GstCaps *caps = gst_caps_from_string(t.kind == MediaKind::Audio ? kOpusCaps : kVp8Caps);
        g_object_set(t.trans, "codec-preferences", caps, nullptr);
        gst_caps_unref(caps);
        t.sinkPad = pad;
    }
    const CaptureSpec &spec = track->spec();
    const bool test = spec.origin == CaptureSpec::Origin::Test;
    QString source;
    QString description;
    if (t.kind == MediaKind::Audio) {
        source = test ? QStringLiteral("audiotestsrc is-live=true wave=sine freq=440 volume=0.2 samplesperbuffer=960")
                      : QStringLiteral("pulsesrc name=mic");
        // A microphone goes through the echo canceller (noise suppression,
        // gain control and high-pass too); its probe sits before our
        // playback sink. A test tone does not: noise suppression eats a
        // steady sine. The mute gate comes after it, before the encoder, so
        // a muted call sends silence and its sender keeps its place.
        QString dsp;
        if (!test && m_echoProbe) {
            dsp = QStringLiteral("! audioconvert ! capsfilter caps=\"audio/x-raw,format=S16LE\" "
                                 "! webrtcdsp probe=%1 echo-cancel=true noise-suppression=true gain-control=true "
                                 "high-pass-filter=true ! audioconvert ")
                      .arg(QString::fromUtf8(GST_OBJECT_NAME(m_echoProbe)));
        }
        description = QStringLiteral("%1 ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 %2"
                                     "! volume name=gate ! opusenc bitrate=%3 frame-size=20 inband-fec=true audio-type=voice "
                                     "! rtpopuspay pt=111 name=pay ! capsfilter caps=\"%4\"")
                          .arg(source, dsp)
                          .arg(kOpusBitrate)
                          .arg(QLatin1String(kOpusCaps));
    } else {
        // The source is added by switchVideoSource, in front of the selector.
        // The tee's second leg is the sender's preview: what goes out, once
        // converted, for the local tile; it drops frames rather than wait.
        description = QStringLiteral("input-selector name=pick sync-streams=false ! valve name=gate ! tee name=split "
                                     "! queue max-size-buffers=2 leaky=downstream ! videoconvert "
                                     "! vp8enc deadline=1 cpu-used=8 target-bitrate=%1 keyframe-max-dist=48 error-resilient=1 "
                                     "! rtpvp8pay pt=96 name=pay ! capsfilter caps=\"%2\" "
                                     "split. ! queue max-size-buffers=1 leaky=downstream ! videoconvert "
                                     "! video/x-raw,format=RGBx "
                                     "! appsink name=preview sync=false async=false max-buffers=1 drop=true")
                          .arg(kVp8Bitrate)
                          .arg(QLatin1String(kVp8Caps));
    }
    GError *error = nullptr;
    GstElement *branch = gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &error);
    if (!branch) {
        qCWarning(lcWebRtc) << "capture branch not built:" << (error ? error->message : "");
        if (error)
            g_error_free(error);
        return false;
    }
    if (error)
        g_error_free(error);
    if (t.kind == MediaKind::Audio && !test) {
        const QString device = spec.deviceId.isEmpty() ? AudioDevices::selectedInput() : spec.deviceId;
        GstElement *mic = gst_bin_get_by_name(GST_BIN(branch), "mic");
        if (mic && !device.isEmpty())
            g_object_set(mic, "device", device.toUtf8().constData(), nullptr);
        if (mic)
            gst_object_unref(mic);
    }
    GstElement *pay = gst_bin_get_by_name(GST_BIN(branch), "pay");
    if (pay) {
        GstPad *out = gst_element_get_static_pad(pay, "src");
        gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, countPacket,
                          t.kind == MediaKind::Audio ? &m_counters->audioSent : &m_counters->videoSent, nullptr);
        gst_object_unref(out);
        gst_object_unref(pay);
    }
    gst_bin_add(GST_BIN(m_pipeline), branch);
    GstPad *src = gst_element_get_static_pad(branch, "src");
    const bool linked = src && gst_pad_link(src, t.sinkPad) == GST_PAD_LINK_OK;
    if (src)
        gst_object_unref(src);
    if (!linked) {
        qCWarning(lcWebRtc) << "capture branch not linked";
        gst_bin_remove(GST_BIN(m_pipeline), branch);
        return false;
    }
    t.branch = branch;
    if (GstElement *preview = gst_bin_get_by_name(GST_BIN(branch), "preview")) {
        auto state = std::make_shared<VideoSink>();
        state->generation = m_generation;
        state->transceiverId = t.id;
        m_videoSinks.append(state);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = onNewSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(preview), &callbacks, state.get(), nullptr);
        gst_object_unref(preview);
    }
    if (t.kind == MediaKind::Video) {
        t.selector = gst_bin_get_by_name(GST_BIN(branch), "pick");
        gst_object_unref(t.selector); // owned by the branch
        if (!switchVideoSource(t, spec)) {
            gst_element_set_state(branch, GST_STATE_NULL);
            gst_bin_remove(GST_BIN(m_pipeline), branch);
            t.branch = nullptr;
            t.selector = nullptr;
            return false;
        }
    }
    gst_element_sync_state_with_parent(branch);
    return true;
}

namespace {
// A screen area larger than this is scaled down (keeping its shape) before encoding.
constexpr QSize kShareMaxSize{1920, 1080};

QSize shareEncodeSize(QSize area)
{
    if (area.width() <= kShareMaxSize.width() && area.height() <= kShareMaxSize.height())
        return area;
    const QSize fitted = area.scaled(kShareMaxSize, Qt::KeepAspectRatio);
    return QSize(std::max(2, fitted.width() & ~1), std::max(2, fitted.height() & ~1));
}
} // namespace

bool GstPeerConnection::switchVideoSource(Transceiver &t, const CaptureSpec &spec)
{
    if (!t.selector)
        return false;
    const int fps = std::min(spec.fps, spec.origin == CaptureSpec::Origin::Screen ? kShareFps : kVideoFps);
    QString head;
    QString caps = QStringLiteral("video/x-raw,framerate=%1/1").arg(fps);
    std::optional<CaptureSources::Target> target;
    switch (spec.origin) {
    case CaptureSpec::Origin::Test:
        head = spec.bars ? QStringLiteral("videotestsrc name=src is-live=true pattern=smpte horizontal-speed=3")
                         : QStringLiteral("videotestsrc name=src is-live=true pattern=ball");
        break;
    case CaptureSpec::Origin::Device:
        head = QStringLiteral("v4l2src name=src");
        break;
    case CaptureSpec::Origin::Screen:
        head = QStringLiteral("ximagesrc name=src use-damage=false show-pointer=true");
        if (!spec.shareSource.isEmpty()) {
            target = CaptureSources::parseId(spec.shareSource);
            if (!target)
                return false;
        }
        break;
    }
    if (spec.origin == CaptureSpec::Origin::Device && spec.anySize) {
        // The camera's own size, whatever it is.
    } else if (spec.origin != CaptureSpec::Origin::Screen) {
        caps += QStringLiteral(",width=%1,height=%2").arg(spec.size.width()).arg(spec.size.height());
    } else if (target && target->kind == CaptureSource::Kind::screen) {
        const QSize size = shareEncodeSize(target->area.size());
        caps += QStringLiteral(",width=%1,height=%2").arg(size.width()).arg(size.height());
    }
    const bool stamp = spec.origin == CaptureSpec::Origin::Test && spec.stampFrames;
    const QString description = QStringLiteral("%1 ! videoconvert ! videoscale ! videorate ! %2 %3"
                                               "! queue max-size-buffers=2 leaky=downstream")
                                    .arg(head, caps,
                                         stamp ? QStringLiteral("! videoconvert ! video/x-raw,format=I420 ! identity name=stamp ")
                                               : QString());
    GError *error = nullptr;
    GstElement *source = gst_parse_bin_from_description(description.toUtf8().constData(), TRUE, &error);
    if (error) {
        qCWarning(lcWebRtc) << "video source not built:" << error->message;
        g_error_free(error);
    }
    if (!source)
        return false;
    if (GstElement *stamper = stamp ? gst_bin_get_by_name(GST_BIN(source), "stamp") : nullptr) {
        GstPad *out = gst_element_get_static_pad(stamper, "src");
        gst_pad_add_probe(out, GST_PAD_PROBE_TYPE_BUFFER, stampFrame, nullptr, nullptr);
        gst_object_unref(out);
        gst_object_unref(stamper);
    }
    // Device ids and window ids go in as properties, never into the description.
    if (GstElement *src = gst_bin_get_by_name(GST_BIN(source), "src")) {
        if (spec.origin == CaptureSpec::Origin::Device && !spec.deviceId.isEmpty())
            g_object_set(src, "device", spec.deviceId.toUtf8().constData(), nullptr);
        if (target && target->kind == CaptureSource::Kind::window) {
            g_object_set(src, "xid", static_cast<guint64>(target->windowId), nullptr);
        } else if (target) {
            const QRect &a = target->area;
            g_object_set(src, "startx", guint(a.left()), "starty", guint(a.top()), "endx", guint(a.right()), "endy",
                         guint(a.bottom()), nullptr);
        }
        gst_object_unref(src);
    }
    gst_bin_add(GST_BIN(t.branch), source);
    GstPad *pad = gst_element_request_pad_simple(t.selector, "sink_%u");
    GstPad *out = gst_element_get_static_pad(source, "src");
    const bool linked = pad && out && gst_pad_link(out, pad) == GST_PAD_LINK_OK;
    if (out)
        gst_object_unref(out);
    if (!linked) {
        qCWarning(lcWebRtc) << "video source not linked";
        if (pad) {
            gst_element_release_request_pad(t.selector, pad);
            gst_object_unref(pad);
        }
        gst_bin_remove(GST_BIN(t.branch), source);
        return false;
    }
    g_object_set(t.selector, "active-pad", pad, nullptr);
    if (GST_STATE(t.branch) != GST_STATE_NULL && gst_element_sync_state_with_parent(source) == FALSE) {
        qCWarning(lcWebRtc) << "video source did not start";
        g_object_set(t.selector, "active-pad", t.sourcePad, nullptr);
        gst_element_set_state(source, GST_STATE_NULL);
        gst_element_release_request_pad(t.selector, pad);
        gst_object_unref(pad);
        gst_bin_remove(GST_BIN(t.branch), source);
        return false;
    }
    // The old source stops first (a camera's light goes off), then leaves.
    if (t.source) {
        gst_element_set_state(t.source, GST_STATE_NULL);
        gst_element_release_request_pad(t.selector, t.sourcePad);
        gst_object_unref(t.sourcePad);
        gst_bin_remove(GST_BIN(t.branch), t.source);
    }
    t.source = source;
    t.sourcePad = pad;
    t.sourceSpec = spec;
    return true;
}

void GstPeerConnection::applyTrackEnabled(Transceiver &t)
{
    if (!t.branch)
        return;
    const bool on = t.track && t.track->enabled() && !t.track->stopped();
    GstElement *gate = gst_bin_get_by_name(GST_BIN(t.branch), "gate");
    if (!gate)
        return;
    if (t.kind == MediaKind::Audio)
        g_object_set(gate, "mute", !on, nullptr);
    else
        g_object_set(gate, "drop", !on, nullptr);
    gst_object_unref(gate);
}

bool GstPeerConnection::replaceTrack(int transceiverId, LocalTrackPtr track)
{
    if (m_closed || transceiverId < 0 || transceiverId >= m_transceivers.size())
        return false;
    Transceiver &t = m_transceivers[transceiverId];
    if (track && track->kind() != t.kind)
        return false;
    if (t.track)
        disconnect(t.track.get(), nullptr, this, nullptr);
    if (track && !t.branch && !linkTrack(t, track))
        return false;
    // Another source (a share instead of the camera) takes the place of the
    // old one in front of the same encoder; no new negotiation.
    if (track && t.kind == MediaKind::Video && !track->spec().sameSource(t.sourceSpec)
        && !switchVideoSource(t, track->spec()))
        return false;
    // The branch stays linked: a replaced or removed track only gates it.
    t.track = track;
    t.everHadTrack = t.everHadTrack || bool(track);
    if (track) {
        const int id = transceiverId;
        connect(track.get(), &LocalTrack::enabledChanged, this, [this, id] { applyTrackEnabled(m_transceivers[id]); });
        connect(track.get(), &LocalTrack::ended, this, [this, id] { applyTrackEnabled(m_transceivers[id]); });
    }
    applyTrackEnabled(t);
    return true;
}

int GstPeerConnection::addTrack(LocalTrackPtr track)
{
    if (m_closed || !track)
        return -1;
    for (Transceiver &t : m_transceivers) {
        if (!t.trans)
            continue;
        GstWebRTCRTPTransceiverDirection direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_NONE;
        g_object_get(t.trans, "direction", &direction, nullptr);
        if (t.kind != track->kind() || t.everHadTrack || direction == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE)
            continue;
        if (direction == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY)
            g_object_set(t.trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
        return replaceTrack(t.id, track) ? t.id : -1;
    }
    const int id = addTransceiver(track->kind(), TransceiverDirection::SendRecv);
    if (id < 0)
        return -1;
    return replaceTrack(id, track) ? id : -1;
}

void GstPeerConnection::ensureTransceivers(const OfferOptions &options)
{
    auto has = [this](MediaKind kind) {
        return std::any_of(m_transceivers.begin(), m_transceivers.end(), [kind](const Transceiver &t) { return t.kind == kind; });
    };
    if (options.offerToReceiveAudio && !has(MediaKind::Audio))
        addTransceiver(MediaKind::Audio, TransceiverDirection::RecvOnly);
    // Video is always negotiated, so that a camera or a screen share can
    // start later in a voice call without a new offer.
    if (!has(MediaKind::Video))
        addTransceiver(MediaKind::Video, TransceiverDirection::SendRecv);
}

std::shared_ptr<GstPeerConnection::PendingOp> GstPeerConnection::startOp(quint64 *id)
{
    *id = ++m_nextOp;
    auto op = std::make_shared<PendingOp>();
    m_ops.insert(*id, op);
    return op;
}

void GstPeerConnection::finishOp(quint64 id, QString error, SessionDescription description)
{
    const std::shared_ptr<PendingOp> op = m_ops.take(id);
    if (!op)
        return;
    op->error = std::move(error);
    op->description = std::move(description);
    op->done = true;
    // Last: the resumed coroutine may close or delete this peer.
    if (op->waiter)
        std::exchange(op->waiter, nullptr).resume();
}

QCoro::Task<SessionDescription> GstPeerConnection::createOffer(OfferOptions options)
{
    checkOpen("createOffer");
    // webrtcbin 1.22 cannot restart ICE on a negotiated element: its
    // create-offer reads no "ice-restart" option and keeps the old
    // credentials. A fresh webrtcbin's first offer has new ones: that is
    // the restart offer, so a restart not asked for yet happens here.
    if (options.iceRestart && m_sessionNegotiated && !restartIce())
        throw WebRtcError(QStringLiteral("createOffer: ICE could not be restarted"));
    ensureTransceivers(options);
    quint64 id = 0;
    const std::shared_ptr<PendingOp> op = startOp(&id);
    GstPromise *promise = gst_promise_new_with_change_func(onPromiseChanged, new PromiseTag{m_generation, id, "offer"}, freePromiseTag);
    g_signal_emit_by_name(m_webrtc, "create-offer", nullptr, promise);
    gst_promise_unref(promise);
    OpAwaiter waiter{op.get()};
    co_await waiter;
    if (!op->error.isEmpty())
        throw WebRtcError(QStringLiteral("createOffer: ") + op->error);
    if (!op->description.sdp.contains(QLatin1String("m=")))
        throw WebRtcError(QStringLiteral("createOffer: the offer carries no media"));
    SessionDescription out = op->description;
    co_return out;
}

QCoro::Task<SessionDescription> GstPeerConnection::createAnswer(OfferOptions options)
{
    checkOpen("createAnswer");
    if (!m_hasRemote)
        throw WebRtcError(QStringLiteral("createAnswer needs a remote offer"));
    quint64 id = 0;
    const std::shared_ptr<PendingOp> op = startOp(&id);
    GstPromise *promise = gst_promise_new_with_change_func(onPromiseChanged, new PromiseTag{m_generation, id, "answer"}, freePromiseTag);
    g_signal_emit_by_name(m_webrtc, "create-answer", nullptr, promise);
    gst_promise_unref(promise);
    OpAwaiter waiter{op.get()};
    co_await waiter;
    if (!op->error.isEmpty())
        throw WebRtcError(QStringLiteral("createAnswer: ") + op->error);
    SessionDescription out = op->description;
    co_return out;
}

namespace {
QString iceUfragOf(const QString &sdp)
{
    static const QLatin1String key("a=ice-ufrag:");
    const int at = sdp.indexOf(key);
    if (at < 0)
        return {};
    const int end = sdp.indexOf(QLatin1Char('\n'), at);
    return sdp.mid(at + key.size(), end < 0 ? -1 : end - at - key.size()).trimmed();
}

GstWebRTCSessionDescription *parseDescription(const SessionDescription &description, QString *error)
{
    GstWebRTCSDPType type;
    if (description.type == QLatin1String("offer"))
        type = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (description.type == QLatin1String("answer"))
        type = GST_WEBRTC_SDP_TYPE_ANSWER;
    else if (description.type == QLatin1String("pranswer"))
        type = GST_WEBRTC_SDP_TYPE_PRANSWER;
    else {
        *error = QStringLiteral("unknown description type");
        return nullptr;
    }
    GstSDPMessage *sdp = nullptr;
    const QByteArray text = description.sdp.toUtf8();
    if (gst_sdp_message_new_from_text(text.constData(), &sdp) != GST_SDP_OK || !sdp
        || gst_sdp_message_medias_len(sdp) == 0) {
        if (sdp)
            gst_sdp_message_free(sdp);
        *error = QStringLiteral("unreadable session description");
        return nullptr;
    }
    return gst_webrtc_session_description_new(type, sdp);
}
} // namespace

QCoro::Task<void> GstPeerConnection::setLocalDescription(SessionDescription description)
{
    checkOpen("setLocalDescription");
    QString error;
    GstWebRTCSessionDescription *desc = parseDescription(description, &error);
    if (!desc)
        throw WebRtcError(QStringLiteral("setLocalDescription: ") + error);
    // Gathering starts inside this call, before webrtcbin names the
    // transceivers' mids: candidates take their mid from the description.
    m_localMids.clear();
    for (const QString &line : description.sdp.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("m=")))
            m_localMids.append(QString());
        else if (line.startsWith(QLatin1String("a=mid:")) && !m_localMids.isEmpty())
            m_localMids.last() = line.mid(6).trimmed();
    }
    quint64 id = 0;
    const std::shared_ptr<PendingOp> op = startOp(&id);
    GstPromise *promise = gst_promise_new_with_change_func(onPromiseChanged, new PromiseTag{m_generation, id, nullptr}, freePromiseTag);
    g_signal_emit_by_name(m_webrtc, "set-local-description", desc, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
    OpAwaiter waiter{op.get()};
    co_await waiter;
    if (!op->error.isEmpty())
        throw WebRtcError(QStringLiteral("setLocalDescription: ") + op->error);
    m_sessionNegotiated = true;
    probeNewTransports();
}

QCoro::Task<void> GstPeerConnection::setRemoteDescription(SessionDescription description)
{
    checkOpen("setRemoteDescription");
    QString error;
    GstWebRTCSessionDescription *desc = parseDescription(description, &error);
    if (!desc)
        throw WebRtcError(QStringLiteral("setRemoteDescription: ") + error);
    // An offer with new ICE credentials on a negotiated session is the
    // other side's restart: answered on a fresh session, as a browser does,
    // also when this side did not call restartIce().
    const QString ufrag = iceUfragOf(description.sdp);
    if (description.type == QLatin1String("offer") && m_hasRemote && m_sessionNegotiated && !ufrag.isEmpty()
        && ufrag != m_remoteUfrag)
        restartIce();
    if (description.type == QLatin1String("offer"))
        ensureTransceivers(OfferOptions{});
    quint64 id = 0;
    const std::shared_ptr<PendingOp> op = startOp(&id);
    GstPromise *promise = gst_promise_new_with_change_func(onPromiseChanged, new PromiseTag{m_generation, id, nullptr}, freePromiseTag);
    g_signal_emit_by_name(m_webrtc, "set-remote-description", desc, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
    QPointer<GstPeerConnection> self(this);
    OpAwaiter waiter{op.get()};
    co_await waiter;
    if (!op->error.isEmpty())
        throw WebRtcError(QStringLiteral("setRemoteDescription: ") + op->error);
    if (!self)
        co_return;
    m_hasRemote = true;
    m_remoteUfrag = ufrag;
    adoptNewTransceivers();
    probeNewTransports();
}

QCoro::Task<void> GstPeerConnection::addIceCandidate(IceCandidate candidate)
{
    checkOpen("addIceCandidate");
    if (!m_hasRemote)
        throw WebRtcError(QStringLiteral("addIceCandidate before a remote description"));
    QString text = candidate.candidate.trimmed();
    if (text.startsWith(QLatin1String("a=")))
        text = text.mid(2);
    if (!text.startsWith(QLatin1String("candidate:")))
        throw WebRtcError(QStringLiteral("unreadable ICE candidate"));
    int mline = candidate.sdpMLineIndex.value_or(-1);
    if (mline < 0 && !candidate.sdpMid.isEmpty()) {
        for (const TransceiverInfo &info : transceivers())
            if (info.mid == candidate.sdpMid)
                mline = info.mlineIndex;
    }
    if (mline < 0)
        mline = 0; // bundled: every candidate belongs to the first m-line
    // A cut network reaches no candidate: they are tried once it is back.
    if (m_cutActive)
        m_heldCandidates.append({unsigned(mline), text});
    else
        g_signal_emit_by_name(m_webrtc, "add-ice-candidate", guint(mline), text.toUtf8().constData());
    co_return;
}

RtpCounters GstPeerConnection::rtpCounters() const
{
    RtpCounters out;
    out.audioSent = m_counters->audioSent.load();
    out.audioReceived = m_counters->audioReceived.load();
    out.videoSent = m_counters->videoSent.load();
    out.videoReceived = m_counters->videoReceived.load();
    return out;
}

void GstPeerConnection::onLocalCandidate(unsigned mline, const QString &candidate)
{
    if (candidate.isEmpty())
        return;
    IceCandidate out;
    out.candidate = candidate;
    out.sdpMLineIndex = int(mline);
    for (const TransceiverInfo &info : transceivers())
        if (info.mlineIndex == int(mline))
            out.sdpMid = info.mid;
    if (out.sdpMid.isEmpty())
        out.sdpMid = m_localMids.value(int(mline));
    Q_EMIT localCandidate(out);
}

void GstPeerConnection::onConnectionState(int state)
{
    // A restarted session starts from the reconnecting states, not "new".
    if (state == int(PeerConnectionState::New) && m_session > 1)
        return;
    m_engineState = PeerConnectionState(std::clamp(state, 0, int(PeerConnectionState::Closed)));
    reportStates();
}

void GstPeerConnection::onIceConnectionState(int state)
{
    if (state == int(IceConnectionState::New) && m_session > 1)
        return;
    m_engineIceState = IceConnectionState(std::clamp(state, 0, int(IceConnectionState::Closed)));
    reportStates();
}

void GstPeerConnection::reportStates()
{
    if (m_closed)
        return;
    PeerConnectionState state = m_engineState;
    IceConnectionState ice = m_engineIceState;
    if (m_sessionLost) {
        // What an agent reports once consent to send ran out.
        state = PeerConnectionState::Failed;
        ice = IceConnectionState::Failed;
    } else if (m_cutActive && !m_sessionConnected) {
        // The seam drops media, not libnice's own checks: a session begun
        // behind the cut must not read as up.
        if (state == PeerConnectionState::Connected)
            state = PeerConnectionState::Connecting;
        if (ice == IceConnectionState::Connected || ice == IceConnectionState::Completed)
            ice = IceConnectionState::Checking;
    } else if (m_watchdog && m_watchdog->silent()) {
        // A silent peer reads as a dropped one while webrtcbin still calls it up.
        if (state == PeerConnectionState::Connected)
            state = PeerConnectionState::Disconnected;
        if (ice == IceConnectionState::Connected || ice == IceConnectionState::Completed)
            ice = IceConnectionState::Disconnected;
    }
    // Both are set before either is told, so a handler reading the other
    // state sees the new one.
    const bool stateChanged = state != m_state;
    const bool iceChanged = ice != m_iceState;
    m_state = state;
    m_iceState = ice;
    const bool up = state == PeerConnectionState::Connected || ice == IceConnectionState::Connected
                    || ice == IceConnectionState::Completed;
    if (up && !m_sessionConnected) {
        m_sessionConnected = true;
        if (m_session > 1) {
            // The benches time a restored call by this line.
            qCInfo(lcWebRtc) << "restarted ICE session connected";
            requestKeyFrames();
        }
    }
    if (stateChanged)
        Q_EMIT connectionStateChanged(state);
    if (iceChanged && !m_closed)
        Q_EMIT iceConnectionStateChanged(ice);
}

bool GstPeerConnection::finishPlaybackBranch(GstElement *branch)
{
    GstElement *sink = nullptr;
    if (m_audioOutput.kind == AudioOutputSpec::Kind::Discard) {
        sink = gst_element_factory_make("fakesink", nullptr);
        if (sink)
            g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    } else {
        const QString device = m_audioOutput.deviceId.isEmpty() ? AudioDevices::selectedOutput() : m_audioOutput.deviceId;
        if (!device.isEmpty())
            sink = gst_element_factory_make("pulsesink", nullptr);
        if (sink)
            g_object_set(sink, "async", FALSE, "device", device.toUtf8().constData(), nullptr);
        else if ((sink = gst_element_factory_make("autoaudiosink", nullptr)))
            g_object_set(sink, "async-handling", TRUE, nullptr);
    }
    GstElement *gain = gst_bin_get_by_name(GST_BIN(branch), "gain");
    GstElement *in = gst_bin_get_by_name(GST_BIN(branch), "in");
    bool ok = sink && gain && in;
    if (ok) {
        gst_bin_add(GST_BIN(branch), sink);
        GstElement *probe = nullptr;
        if (m_echoProbe && !m_echoProbePlaced) {
            // The echo canceller hears what we play, right before it is played.
            probe = m_echoProbe;
            gst_bin_add(GST_BIN(branch), GST_ELEMENT(gst_object_ref(probe)));
            m_echoProbePlaced = true;
        }
        ok = probe ? gst_element_link_many(gain, probe, sink, nullptr) : gst_element_link(gain, sink);
        GstPad *target = gst_element_get_static_pad(in, "sink");
        ok = ok && target && gst_element_add_pad(branch, gst_ghost_pad_new("sink", target));
        if (target)
            gst_object_unref(target);
    } else if (sink) {
        gst_object_unref(gst_object_ref_sink(sink));
    }
    if (gain)
        gst_object_unref(gain);
    if (in)
        gst_object_unref(in);
    if (ok)
        m_playbackBranches.append(GST_ELEMENT(gst_object_ref(branch)));
    return ok;
}

void GstPeerConnection::forEachPlaybackSink(const std::function<void(GstElement *)> &fn)
{
    for (GstElement *branch : std::as_const(m_playbackBranches)) {
        GstIterator *it = gst_bin_iterate_recurse(GST_BIN(branch));
        GValue item = G_VALUE_INIT;
        while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
            GstElement *element = GST_ELEMENT(g_value_get_object(&item));
            GstElementFactory *factory = gst_element_get_factory(element);
            // Also the one an autoaudiosink picked.
            if (factory && g_str_equal(GST_OBJECT_NAME(factory), "pulsesink"))
                fn(element);
            g_value_reset(&item);
        }
        g_value_unset(&item);
        gst_iterator_free(it);
    }
}

void GstPeerConnection::assertOutputFloor(double floor)
{
    if (m_closed)
        return;
    // Our own stream's volume on the sound server, not the device's.
    forEachPlaybackSink([floor](GstElement *sink) {
        // The floor is a volume slider's position; pulsesink's volume is
        // linear amplitude, the cube of that position.
        gdouble volume = 1.0;
        g_object_get(sink, "volume", &volume, nullptr);
        if (std::cbrt(volume) < floor - 1e-3)
            g_object_set(sink, "volume", floor * floor * floor, nullptr);
    });
}

// pulsesink and pulsesrc move a running stream when their device is set.
void GstPeerConnection::followAudioOutput(const QString &deviceId)
{
    if (m_closed || deviceId.isEmpty() || m_audioOutput.kind != AudioOutputSpec::Kind::Device)
        return;
    const QByteArray device = deviceId.toUtf8();
    forEachPlaybackSink([&device](GstElement *sink) { g_object_set(sink, "device", device.constData(), nullptr); });
}

void GstPeerConnection::followAudioInput(const QString &deviceId)
{
    if (m_closed || deviceId.isEmpty())
        return;
    const QByteArray device = deviceId.toUtf8();
    for (Transceiver &t : m_transceivers) {
        if (t.kind != MediaKind::Audio || !t.branch)
            continue;
        if (GstElement *mic = gst_bin_get_by_name(GST_BIN(t.branch), "mic")) {
            g_object_set(mic, "device", device.constData(), nullptr);
            gst_object_unref(mic);
        }
    }
}

std::optional<double> GstPeerConnection::receivedAudioLevel() const
{
    if (!m_counters->hasAudioLevel.load(std::memory_order_acquire))
        return std::nullopt;
    return m_counters->audioLevel.load(std::memory_order_relaxed);
}

void GstPeerConnection::onRemotePad(GstPad *pad, unsigned long probeId)
{
    MediaKind kind = MediaKind::Audio;
    bool known = false;
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    if (caps && !gst_caps_is_empty(caps)) {
        const gchar *media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
        if (media) {
            kind = g_str_equal(media, "video") ? MediaKind::Video : MediaKind::Audio;
            known = true;
        }
    }
    if (caps)
        gst_caps_unref(caps);
    QString mid;
    if (hasProperty(pad, "transceiver")) {
        GstWebRTCRTPTransceiver *trans = nullptr;
        g_object_get(pad, "transceiver", &trans, nullptr);
        if (trans) {
            GstWebRTCKind tk = GST_WEBRTC_KIND_UNKNOWN;
            gchar *m = nullptr;
            g_object_get(trans, "kind", &tk, "mid", &m, nullptr);
            if (!known && tk != GST_WEBRTC_KIND_UNKNOWN)
                kind = tk == GST_WEBRTC_KIND_VIDEO ? MediaKind::Video : MediaKind::Audio;
            mid = QString::fromUtf8(m);
            g_free(m);
            gst_object_unref(trans);
        }
    }

    if (relinkRemoteBranch(pad, kind, mid)) {
        gst_pad_remove_probe(pad, probeId);
        return;
    }

    const QString description =
        kind == MediaKind::Audio
            // The jitterbuffer already gives audio its own thread; a queue
            // would add a second hand-off per packet. The meter reads the
            // voice as it arrives, before our gain.
            ? QStringLiteral("identity name=in ! rtpopusdepay ! opusdec plc=true ! audioconvert "
                             "! level name=meter interval=100000000 post-messages=true ! audioresample ! volume name=gain")
            : QStringLiteral("queue name=in ! rtpvp8depay ! vp8dec ! videoconvert ! video/x-raw,format=RGBx "
                             "! appsink name=frames sync=false async=false max-buffers=1 drop=true");
    GError *error = nullptr;
    GstElement *branch = gst_parse_bin_from_description(description.toUtf8().constData(), kind == MediaKind::Video, &error);
    if (error) {
        qCWarning(lcWebRtc) << "receive branch:" << error->message;
        g_error_free(error);
    }
    if (branch && kind == MediaKind::Audio && !finishPlaybackBranch(branch)) {
        gst_object_unref(gst_object_ref_sink(branch));
        branch = nullptr;
    }
    if (!branch) {
        gst_pad_remove_probe(pad, probeId);
        return;
    }
    auto *track = new RemoteTrack(kind, mid, this);
    const int index = int(m_remoteTracks.size());
    m_remoteTracks.append(track);
    GstElement *gain = gst_bin_get_by_name(GST_BIN(branch), "gain");
    m_remoteVolumes.append(gain); // owned reference, nullptr for video
    if (gain) {
        connect(track, &RemoteTrack::changed, this, [gain, track] {
            g_object_set(gain, "volume", track->volume(), "mute", !track->enabled(), nullptr);
        });
    }
    if (GstElement *frames = gst_bin_get_by_name(GST_BIN(branch), "frames")) {
        auto state = std::make_shared<VideoSink>();
        state->generation = m_generation;
        state->trackIndex = index;
        m_videoSinks.append(state);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = onNewSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(frames), &callbacks, state.get(), nullptr);
        gst_object_unref(frames);
    }
    if (GstElement *in = gst_bin_get_by_name(GST_BIN(branch), "in")) {
        GstPad *inPad = gst_element_get_static_pad(in, "sink");
        gst_pad_add_probe(inPad, GST_PAD_PROBE_TYPE_BUFFER, countPacket,
                          kind == MediaKind::Audio ? &m_counters->audioReceived : &m_counters->videoReceived, nullptr);
        gst_object_unref(inPad);
        gst_object_unref(in);
    }
    gst_bin_add(GST_BIN(m_pipeline), branch);
    gst_element_sync_state_with_parent(branch);
    m_remoteBranches.append({GST_ELEMENT(gst_object_ref(branch)), kind, mid, false});
    if (kind == MediaKind::Audio)
        assertOutputFloor(CallOutputVolume::floor());
    GstPad *sinkPad = gst_element_get_static_pad(branch, "sink");
    if (gst_pad_link(pad, sinkPad) != GST_PAD_LINK_OK)
        qCWarning(lcWebRtc) << "receive branch not linked";
    gst_object_unref(sinkPad);
    gst_pad_remove_probe(pad, probeId);
    Q_EMIT remoteTrackAdded(track);
}

void GstPeerConnection::onVideoFrame(int trackIndex, VideoFrame frame)
{
    for (const std::shared_ptr<VideoSink> &sink : m_videoSinks)
        if (sink->transceiverId < 0 && sink->trackIndex == trackIndex)
            sink->busy = false;
    if (trackIndex < 0 || trackIndex >= m_remoteTracks.size())
        return;
    if (VideoFrameSource *source = m_remoteTracks[trackIndex]->frames())
        source->push(std::move(frame));
}

void GstPeerConnection::onPreviewFrame(int transceiverId, VideoFrame frame)
{
    for (const std::shared_ptr<VideoSink> &sink : m_videoSinks)
        if (sink->transceiverId == transceiverId)
            sink->busy = false;
    if (transceiverId < 0 || transceiverId >= m_transceivers.size())
        return;
    const LocalTrackPtr &track = m_transceivers[transceiverId].track;
    // A replaced track's last frames are not shown as the new one's.
    if (track && track->frames() && track->spec().sameSource(m_transceivers[transceiverId].sourceSpec))
        track->frames()->push(std::move(frame));
}

void GstPeerConnection::close()
{
    if (m_closed)
        return;
    m_closed = true;
    if (m_watchdog)
        m_watchdog->stop();
    // From here on every callback of this call is dropped.
    registry().remove(m_generation);
    m_state = PeerConnectionState::Closed;
    m_iceState = IceConnectionState::Closed;
    for (Transceiver &t : m_transceivers)
        if (t.track)
            disconnect(t.track.get(), nullptr, this, nullptr);
    if (m_cutTimer)
        m_cutTimer->stop();
    if (m_webrtc)
        disconnectWebrtc(m_webrtc);
    for (const Retiring &r : std::as_const(m_retiring))
        disconnectWebrtc(r.webrtc);
    if (m_pipeline) {
        // On the Qt thread, never from a GStreamer callback.
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
        GstBus *bus = gst_pipeline_get_bus(GST_PIPELINE(m_pipeline));
        gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
        gst_object_unref(bus);
    }
    for (Transceiver &t : m_transceivers) {
        t.track.reset();
        if (t.sinkPad)
            gst_object_unref(t.sinkPad);
        if (t.trans)
            gst_object_unref(t.trans);
        if (t.sourcePad)
            gst_object_unref(t.sourcePad);
        t.sinkPad = nullptr;
        t.trans = nullptr;
        t.branch = nullptr;
        t.selector = nullptr;
        t.source = nullptr;
        t.sourcePad = nullptr;
    }
    for (GstElement *gain : m_remoteVolumes)
        if (gain)
            gst_object_unref(gain);
    m_remoteVolumes.clear();
    for (const RemoteBranch &b : std::as_const(m_remoteBranches))
        gst_object_unref(b.bin);
    m_remoteBranches.clear();
    for (const Retiring &r : std::as_const(m_retiring)) {
        for (GstPad *pad : r.pads)
            gst_object_unref(pad);
        gst_object_unref(r.webrtc);
    }
    m_retiring.clear();
    m_heldCandidates.clear();
    for (GstElement *branch : std::as_const(m_playbackBranches))
        gst_object_unref(branch);
    m_playbackBranches.clear();
    if (m_echoProbe)
        gst_object_unref(m_echoProbe);
    m_echoProbe = nullptr;
    if (m_floorListener)
        CallOutputVolume::removeListener(m_floorListener);
    m_floorListener = 0;
    for (RemoteTrack *track : m_remoteTracks)
        disconnect(track, nullptr, this, nullptr);
    if (m_pipeline)
        gst_object_unref(m_pipeline);
    m_pipeline = nullptr;
    m_webrtc = nullptr;
    failPendingOps(QStringLiteral("peer connection closed"));
}

void GstPeerConnection::failPendingOps(const QString &reason)
{
    // Waiting operations fail on a later turn, so no caller resumes inside
    // the call that failed them.
    const auto ops = std::exchange(m_ops, {});
    for (const std::shared_ptr<PendingOp> &op : ops) {
        op->error = reason;
        op->done = true;
        QMetaObject::invokeMethod(
            g_dispatcher,
            [op] {
                if (op->waiter)
                    std::exchange(op->waiter, nullptr).resume();
            },
            Qt::QueuedConnection);
    }
}

void GstPeerConnection::disconnectWebrtc(GstElement *webrtc)
{
    for (gpointer fn : {reinterpret_cast<gpointer>(GstPeerCallbacks::onIceCandidate),
                        reinterpret_cast<gpointer>(GstPeerCallbacks::onConnectionState),
                        reinterpret_cast<gpointer>(GstPeerCallbacks::onIceConnectionState),
                        reinterpret_cast<gpointer>(GstPeerCallbacks::onPadAdded)})
        g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, fn, nullptr);
}

void GstPeerConnection::probeNewTransports()
{
    if (!m_closed && m_webrtc)
        m_probedTransports += probeTransports(m_webrtc, m_probedTransports, m_counters.get());
}

// ---- ICE restart -----------------------------------------------------------

namespace {
// Moves a capture branch to the next webrtcbin while no buffer is on its
// way: a live source that meets an unlinked or flushing pad stops for good.
struct Relink {
    GstPad *target; // owned
    std::shared_ptr<std::atomic<int>> pending;
    quint64 generation;
    GstElement *old; // compared only
};

void retireWhenLast(const Relink &relink)
{
    if (relink.pending->fetch_sub(1) != 1)
        return;
    GstElement *old = relink.old;
    GstWebRtcEngine::postToCall(relink.generation, [old](GstPeerConnection &peer) { peer.retireWebrtc(old); });
}

GstPadProbeReturn relinkWhenIdle(GstPad *pad, GstPadProbeInfo *, gpointer data)
{
    auto *relink = static_cast<Relink *>(data);
    if (!relink->target)
        return GST_PAD_PROBE_REMOVE;
    if (GstPad *peer = gst_pad_get_peer(pad)) {
        gst_pad_unlink(pad, peer);
        gst_object_unref(peer);
    }
    if (gst_pad_link(pad, relink->target) != GST_PAD_LINK_OK)
        qCWarning(lcWebRtc) << "capture branch not moved to the restarted session";
    gst_object_unref(std::exchange(relink->target, nullptr));
    retireWhenLast(*relink);
    return GST_PAD_PROBE_REMOVE;
}

void freeRelink(gpointer data)
{
    auto *relink = static_cast<Relink *>(data);
    if (relink->target)
        gst_object_unref(relink->target);
    delete relink;
}
} // namespace

bool GstPeerConnection::restartIce()
{
    if (m_closed || !m_pipeline || !m_webrtc)
        return false;
    GstElement *old = m_webrtc;
    GstElement *fresh = makeWebrtc();
    if (!fresh)
        return false;
    // What still waits belonged to the old negotiation.
    failPendingOps(QStringLiteral("ICE restarted"));

    // The same senders in the same m-line order, so the restart offer (or
    // the answer to it) keeps every m-line where it was.
    QList<int> order;
    for (const Transceiver &t : std::as_const(m_transceivers))
        order.append(t.id);
    auto mlineOf = [this](int id) {
        guint mline = G_MAXUINT;
        if (m_transceivers[id].trans)
            g_object_get(m_transceivers[id].trans, "mlineindex", &mline, nullptr);
        return mline;
    };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return mlineOf(a) < mlineOf(b); });
    Retiring retiring{GST_ELEMENT(gst_object_ref(old)), {}};
    QList<std::pair<GstElement *, GstPad *>> moves; // capture branch, its new sink pad
    for (int id : std::as_const(order)) {
        Transceiver &t = m_transceivers[id];
        GstWebRTCRTPTransceiverDirection direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
        if (t.trans)
            g_object_get(t.trans, "direction", &direction, nullptr);
        GstPad *pad = nullptr;
        GstWebRTCRTPTransceiver *trans = requestSender(fresh, t.kind, direction, &pad);
        if (!trans)
            qCWarning(lcWebRtc) << "a transceiver was not made again for the restart";
        if (t.sinkPad)
            retiring.pads.append(t.sinkPad);
        if (t.trans)
            gst_object_unref(t.trans);
        t.trans = trans;
        t.sinkPad = pad;
        if (t.branch && pad)
            moves.append({t.branch, pad});
    }
    gst_element_sync_state_with_parent(fresh);
    m_webrtc = fresh;
    m_retiring.append(retiring);

    // One count for this function, so the old webrtcbin goes only after
    // every branch has moved, here or on its streaming thread.
    auto pending = std::make_shared<std::atomic<int>>(1);
    for (const auto &[branch, pad] : std::as_const(moves)) {
        GstPad *src = gst_element_get_static_pad(branch, "src");
        if (!src)
            continue;
        pending->fetch_add(1);
        gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_IDLE, relinkWhenIdle,
                          new Relink{GST_PAD(gst_object_ref(pad)), pending, m_generation, old}, freeRelink);
        gst_object_unref(src);
    }
    if (pending->fetch_sub(1) == 1)
        retireWebrtc(old);

    // The branches that play what the other side sends wait for the new
    // session's pads; the tracks the app holds stay the same objects.
    for (RemoteBranch &b : m_remoteBranches)
        b.awaitingPad = true;
    m_hasRemote = false;
    m_sessionNegotiated = false;
    m_sessionConnected = false;
    m_sessionLost = false;
    m_heldCandidates.clear();
    m_probedTransports.clear();
    m_localMids.clear();
    m_engineState = PeerConnectionState::Connecting;
    m_engineIceState = IceConnectionState::Checking;
    if (m_watchdog)
        m_watchdog->rearm();
    if (m_cutActive)
        m_cutClock.restart();
    m_counters->cut.store(m_cutActive);
    qCInfo(lcWebRtc) << "ICE restart: session" << m_session;
    // The new states are told on a later turn, not inside the caller's call.
    QMetaObject::invokeMethod(this, &GstPeerConnection::updateCut, Qt::QueuedConnection);
    return true;
}

void GstPeerConnection::retireWebrtc(GstElement *old)
{
    const auto it = std::find_if(m_retiring.begin(), m_retiring.end(), [old](const Retiring &r) { return r.webrtc == old; });
    if (it == m_retiring.end())
        return;
    const Retiring r = *it;
    m_retiring.erase(it);
    disconnectWebrtc(r.webrtc);
    gst_element_set_state(r.webrtc, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(m_pipeline), r.webrtc);
    for (GstPad *pad : r.pads)
        gst_object_unref(pad);
    gst_object_unref(r.webrtc);
}

bool GstPeerConnection::relinkRemoteBranch(GstPad *pad, MediaKind kind, const QString &mid)
{
    // The branch of the same m-line first, else any of the kind.
    auto match = [&](bool sameMid) {
        return std::find_if(m_remoteBranches.begin(), m_remoteBranches.end(), [&](const RemoteBranch &b) {
            return b.awaitingPad && b.kind == kind && (!sameMid || b.mid == mid);
        });
    };
    auto it = match(true);
    if (it == m_remoteBranches.end())
        it = match(false);
    if (it == m_remoteBranches.end())
        return false;
    it->awaitingPad = false;
    GstPad *sinkPad = gst_element_get_static_pad(it->bin, "sink");
    if (!sinkPad)
        return false;
    if (GstPad *peer = gst_pad_get_peer(sinkPad)) {
        gst_pad_unlink(peer, sinkPad);
        gst_object_unref(peer);
    }
    if (gst_pad_link(pad, sinkPad) != GST_PAD_LINK_OK)
        qCWarning(lcWebRtc) << "receive branch not linked to the restarted session";
    gst_object_unref(sinkPad);
    return true;
}

// A decoder that missed packets shows broken pictures until a key frame.
void GstPeerConnection::requestKeyFrames()
{
    for (const Transceiver &t : std::as_const(m_transceivers)) {
        if (t.kind != MediaKind::Video || !t.branch)
            continue;
        if (GstPad *src = gst_element_get_static_pad(t.branch, "src")) {
            gst_pad_send_event(src, gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
            gst_object_unref(src);
        }
    }
}

// ---- transport cut (test seam) ---------------------------------------------

namespace {
std::atomic<bool> g_netCutByFile{false};
// A cut this long loses the ICE session when the silence limit is off.
constexpr qint64 kCutLosesSessionMs = 10000;
} // namespace

void GstPeerConnection::setTransportCut(bool cut)
{
    m_cut = cut;
    updateCut();
}

void GstPeerConnection::updateCut()
{
    if (m_closed)
        return;
    const bool active = m_cut || g_netCutByFile.load();
    if (active && !m_cutActive)
        m_cutClock.start();
    if (!active && m_cutActive && m_webrtc) {
        for (const auto &[mline, text] : std::exchange(m_heldCandidates, {}))
            g_signal_emit_by_name(m_webrtc, "add-ice-candidate", mline, text.toUtf8().constData());
    }
    m_cutActive = active;
    probeNewTransports();
    // As consent to send runs out on a dead network: only a restart brings
    // the call back, even once packets could pass again.
    const qint64 limit = m_config.inboundSilenceLimit.count() > 0 ? qint64(m_config.inboundSilenceLimit.count())
                                                                   : kCutLosesSessionMs;
    if (active && m_sessionConnected && !m_sessionLost && m_cutClock.elapsed() >= limit) {
        qCInfo(lcWebRtc) << "transport cut for" << m_cutClock.elapsed() << "ms: the ICE session is lost";
        m_sessionLost = true;
    }
    m_counters->cut.store(active || m_sessionLost);
    if (active && !m_sessionLost) {
        if (!m_cutTimer) {
            m_cutTimer = new QTimer(this);
            connect(m_cutTimer, &QTimer::timeout, this, &GstPeerConnection::updateCut);
        }
        if (!m_cutTimer->isActive())
            m_cutTimer->start(200);
    } else if (m_cutTimer) {
        m_cutTimer->stop();
    }
    reportStates();
}

void GstPeerConnection::watchNetCutFile()
{
    static const QString path = qEnvironmentVariable("YURNTESK_TEST_NET_CUT_FILE");
    if (path.isEmpty())
        return;
    static QTimer *timer = nullptr;
    if (!timer) {
        timer = new QTimer(g_dispatcher);
        auto poll = [] {
            const bool cut = QFileInfo::exists(path);
            if (cut == g_netCutByFile.load())
                return;
            g_netCutByFile.store(cut);
            qCInfo(lcWebRtc) << (cut ? "network cut: every call packet is dropped" : "network cut ended");
            for (GstPeerConnection *peer : std::as_const(registry()))
                peer->updateCut();
        };
        QObject::connect(timer, &QTimer::timeout, g_dispatcher, poll);
        timer->start(100);
        poll();
    }
    updateCut();
}
