#pragma once

// Shared by the call engine's own sources in this folder. Users of the engine
// include gst_webrtc_engine.h only.
#include "platform/webrtc_engine.h"
#include "plugins/gstcall/gst_webrtc_engine.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <gst/rtp/gstrtphdrext.h>

#include <QHash>
#include <QLoggingCategory>

#include <atomic>
#include <coroutine>
#include <functional>
#include <mutex>

class GstPeerConnection;

namespace gstcall {
Q_DECLARE_LOGGING_CATEGORY(lcWebRtc)

// A call's packet counts and level, written on GStreamer threads.
struct Counters {
    std::atomic<quint64> audioSent{0};
    std::atomic<quint64> audioReceived{0};
    std::atomic<quint64> videoSent{0};
    std::atomic<quint64> videoReceived{0};
    // When the last decrypted media packet reached its jitterbuffer
    // (InboundRtpWatchdog's clock); -1 before the first. Not when playback
    // took it: a speaker that stalled leaves seconds of voice queued there,
    // played on long after the network went quiet.
    std::atomic<qint64> lastReceivedMs{-1};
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
struct VideoSink {
    quint64 generation = 0;
    int trackIndex = 0;
    // A sender's preview (trackIndex unused) when not -1.
    int transceiverId = -1;
    std::atomic<bool> busy{false};
};

// The payload types of our own offers. Without codec preferences webrtcbin
// makes an offer with no media and reports no error.
inline constexpr int kOpusPayloadType = 111;
inline constexpr int kVp8PayloadType = 96;

// A sender's payload type: the one the far end's offer named, else ours.
inline int senderPayloadType(MediaKind kind, int negotiated)
{
    if (negotiated >= 0)
        return negotiated;
    return kind == MediaKind::Audio ? kOpusPayloadType : kVp8PayloadType;
}

// The RTP header extension the engine keeps when an offer proposes it.
// GStreamer 1.22 also has the voice's audio level, but its payloader names
// that extension with a "vad=on" attribute in its caps, which then match
// neither the transceiver's nor a browser's plain offer: the microphone's
// branch stops as not negotiated. Transport-wide congestion control is
// left out too: its feedback, asked for with nearly every packet, goes in
// early reports, which carry no receiver report, and rtpsession then sent
// no regular report for the whole call (a browser saw none in 10 s).
// Calls do not use ntp-64 nor the rid pair.
inline constexpr const char *kMidExtension = "urn:ietf:params:rtp-hdrext:sdes:mid";

// One audio or video m-line of a remote offer, as far as fitting our
// transceivers to it goes.
struct OfferedMedia {
    MediaKind kind = MediaKind::Audio;
    QString mid;
    int payloadType = -1;                      // of Opus or VP8; -1 when the m-line offers neither
    QList<std::pair<int, QString>> extensions; // id and URI, supported ones only
};
// The m-lines of an offer in order; none when it has an m-line of another
// kind (its index would shift every later one).
QList<OfferedMedia> offeredMedia(const QString &sdp);
// A transceiver's codec (Opus or VP8) in the given payload type (the
// default one when -1), with the header extensions and the sender's SSRC
// (none when 0).
QByteArray codecCaps(MediaKind kind, int payloadType = -1, const QList<std::pair<int, QString>> &extensions = {},
                     quint32 ssrc = 0);

// What a sender's MID header extension writes. The payloader asks for its
// extensions on its streaming thread when its caps name them, which may be
// before or after the description names the MID: both sides meet here.
struct SenderMid {
    std::mutex lock;
    QByteArray mid;                         // empty until a description names it
    QList<GstRTPHeaderExtension *> written; // owned references
    ~SenderMid();
    void set(const QByteArray &value);
    // The payloader's "request-extension" handler (data: the SenderMid).
    static GstRTPHeaderExtension *request(GstElement *payloader, guint id, const gchar *uri, gpointer data);
};

// What the far end sends in each payload type, from its last description.
// webrtcbin 1.22 gives every jitterbuffer of a bundle the NACK setting of
// the last m-line it lists, so in a call whose offer has video last the
// voice's jitterbuffer asked for every late packet again: each request is
// an early report without receiver reports, and each pushes the next full
// report back, which then never came. A jitterbuffer asks for lost packets
// again when its payload type is video, and never for voice.
struct ReceivedKinds {
    enum class Kind { Voice, Video, Other };
    std::mutex lock;
    QHash<int, Kind> byPayload;
    void update(const QString &sdp);
    Kind kindOf(int payloadType);
    // rtpbin's "new-jitterbuffer" handler (data: a std::shared_ptr<ReceivedKinds>).
    static void onNewJitterbuffer(GstElement *rtpbin, GstElement *jitterbuffer, guint session, guint ssrc,
                                  gpointer data);
};

// A self-signed certificate with its key in PEM, and the SHA-256
// fingerprint of the certificate alone (DtlsIdentity); empty when it could
// not be made.
DtlsIdentity freshDtlsIdentity();
// The DTLS decoders webrtcbin makes for its transports take the identity
// before they start.
void presentIdentity(GstElement *webrtc, const DtlsIdentity &identity);
// Every a=fingerprint line of a description of ours names this one.
QString withFingerprint(const QString &sdp, const QString &fingerprint);

// The receiver of every posted callback, on the Qt thread; made by
// ensureGst() and kept for the process.
QObject *dispatcher();
// The open calls by generation (Qt thread): what a posted callback may reach.
QHash<quint64, GstPeerConnection *> &registry();
// gst_init and the dispatcher, once per process.
void ensureGst();

inline bool hasProperty(gpointer object, const char *name)
{
    return object && g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
}

// A sink pad of webrtcbin and its new transceiver with the kind's codec;
// nullptr (and no pad) when webrtcbin refuses.
GstWebRTCRTPTransceiver *requestSender(GstElement *webrtc, MediaKind kind, GstWebRTCRTPTransceiverDirection direction,
                                       const QByteArray &caps, GstPad **padOut);

// A request to webrtcbin that a coroutine waits on, settled by its promise.
struct PendingOp {
    std::coroutine_handle<> waiter;
    bool done = false;
    QString error;
    SessionDescription description;
};

// Counts every buffer into the std::atomic<quint64> the probe was given.
GstPadProbeReturn countPacket(GstPad *, GstPadProbeInfo *, gpointer counter);
// rtpbin's "new-jitterbuffer" handler that notes when each packet arrives
// (data: the Counters).
void stampArrivals(GstElement *rtpbin, GstElement *jitterbuffer, guint session, guint ssrc, gpointer counters);
} // namespace gstcall

// The GStreamer-thread halves of a call's callbacks: each copies what it
// needs and posts it through GstWebRtcEngine::postToCall, tagged with the
// call's generation (and for webrtcbin's signals, its session).
struct GstPeerCallbacks {
    // webrtcbin's signals and the bus (gst_peer_connection.cpp).
    static void post(gpointer sessionTag, std::function<void(GstPeerConnection &)> fn);
    static void onIceCandidate(GstElement *, guint mline, gchar *candidate, gpointer tag);
    static void onConnectionState(GObject *webrtc, GParamSpec *, gpointer tag);
    static void onIceConnectionState(GObject *webrtc, GParamSpec *, gpointer tag);
    static void onPadAdded(GstElement *, GstPad *pad, gpointer tag);
    static void storeLevel(const GstStructure *structure, gstcall::Counters *counters);
    static GstBusSyncReply onBusMessage(GstBus *, GstMessage *message, gpointer data);
    // A settled promise of a PendingOp (gst_peer_negotiation.cpp).
    static void onPromiseChanged(GstPromise *promise, gpointer data);
    // An appsink's frame (data: its VideoSink), copied and posted once the
    // previous one was taken (gst_remote_playback.cpp).
    static GstFlowReturn onNewSample(GstAppSink *sink, gpointer data);
    // The webrtcbin a restart replaced leaves the pipeline (gst_ice_restart.cpp).
    static void retireLater(quint64 generation, GstElement *old);
};
