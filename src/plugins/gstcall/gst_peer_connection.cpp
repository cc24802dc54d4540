// A call's pipeline and webrtcbin: set-up, the transceivers, the
// GStreamer-thread halves of webrtcbin's signals, and the close. The rest of
// the peer: negotiation, capture branches, remote playback, ICE restart,
// transport watch and device choice, each in a gst_*.cpp of its own.
#include "plugins/gstcall/gst_webrtc_engine.h"
#include "plugins/gstcall/gst_call_internal.h"

#include "platform/call_output_volume.h"
#include "plugins/gstcall/inbound_rtp_watchdog.h"

#include <QTimer>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>

namespace gstcall {
GstWebRTCRTPTransceiver *requestSender(GstElement *webrtc, MediaKind kind, GstWebRTCRTPTransceiverDirection direction,
                                       const QByteArray &codec, GstPad **padOut)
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
    GstCaps *caps = gst_caps_from_string(codec.isEmpty() ? codecCaps(kind).constData() : codec.constData());
    g_object_set(trans, "direction", direction, "codec-preferences", caps, nullptr);
    if (kind == MediaKind::Video && hasProperty(trans, "do-nack"))
        g_object_set(trans, "do-nack", TRUE, nullptr);
    gst_caps_unref(caps);
    *padOut = pad;
    return trans;
}
} // namespace gstcall

using namespace gstcall;

namespace {
std::atomic<quint64> g_nextGeneration{0};
std::atomic<int> g_livePipelines{0};

// Names the webrtcbin a GStreamer callback came from: a call replaces its
// webrtcbin on an ICE restart, and what the old one still posts is dropped.
struct SessionTag {
    quint64 generation;
    quint64 session;
};

void freeSessionTag(gpointer data, GClosure *)
{
    delete static_cast<SessionTag *>(data);
}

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

// Digital silence reads as -inf; callers get a number.
constexpr double kSilenceDb = -200.0;

struct Unref {
    void operator()(GstPad *pad) const { gst_object_unref(pad); }
};

GstPadProbeReturn holdPad(GstPad *, GstPadProbeInfo *, gpointer)
{
    return GST_PAD_PROBE_OK;
}
} // namespace

void GstPeerCallbacks::post(gpointer data, std::function<void(GstPeerConnection &)> fn)
{
    const SessionTag tag = *static_cast<SessionTag *>(data);
    GstWebRtcEngine::postToCall(tag.generation, [session = tag.session, fn = std::move(fn)](GstPeerConnection &peer) {
        if (peer.m_session == session)
            fn(peer);
    });
}

void GstPeerCallbacks::onIceCandidate(GstElement *, guint mline, gchar *candidate, gpointer tag)
{
    const QString text = QString::fromUtf8(candidate);
    post(tag, [mline, text](GstPeerConnection &peer) { peer.onLocalCandidate(mline, text); });
}

void GstPeerCallbacks::onConnectionState(GObject *webrtc, GParamSpec *, gpointer tag)
{
    GstWebRTCPeerConnectionState state;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    const int value = int(state);
    post(tag, [value](GstPeerConnection &peer) { peer.onConnectionState(value); });
}

void GstPeerCallbacks::onIceConnectionState(GObject *webrtc, GParamSpec *, gpointer tag)
{
    GstWebRTCICEConnectionState state;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    const int value = int(state);
    post(tag, [value](GstPeerConnection &peer) { peer.onIceConnectionState(value); });
}

// Data must not reach an unlinked pad, and the branch is built on the Qt
// thread: hold the pad until then.
void GstPeerCallbacks::onPadAdded(GstElement *, GstPad *pad, gpointer tag)
{
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    const gulong probe = gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, holdPad, nullptr, nullptr);
    std::shared_ptr<GstPad> held(GST_PAD(gst_object_ref(pad)), Unref{});
    post(tag, [held, probe](GstPeerConnection &peer) { peer.onRemotePad(held.get(), probe); });
}

void GstPeerCallbacks::storeLevel(const GstStructure *structure, Counters *counters)
{
    const GValue *rms = gst_structure_get_value(structure, "rms");
    if (!rms)
        return;
    double loudest = kSilenceDb;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (G_VALUE_HOLDS(rms, g_value_array_get_type())) {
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

GstBusSyncReply GstPeerCallbacks::onBusMessage(GstBus *, GstMessage *message, gpointer data)
{
    const GstStructure *structure = gst_message_get_structure(message);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ELEMENT && structure && data
        && gst_structure_has_name(structure, "level")) {
        storeLevel(structure, static_cast<Counters *>(data));
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
        GError *error = nullptr;
        gchar *debug = nullptr;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
            gst_message_parse_error(message, &error, &debug);
        else
            gst_message_parse_warning(message, &error, &debug);
        qCWarning(lcWebRtc) << "call pipeline:" << GST_OBJECT_NAME(GST_MESSAGE_SRC(message))
                            << (error ? error->message : "");
        if (error)
            g_error_free(error);
        g_free(debug);
    }
    // A dropped message is the handler's to free.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

int GstWebRtcEngine::livePipelines()
{
    return g_livePipelines.load();
}

GstPeerConnection::GstPeerConnection(const PeerConfig &config)
    : m_generation(++g_nextGeneration)
    , m_config(config)
    , m_counters(std::make_unique<Counters>())
    , m_receivedKinds(std::make_shared<ReceivedKinds>())
    , m_audioOutput(config.audioOutput)
{
    registry().insert(m_generation, this);
    m_pipeline = gst_pipeline_new(QStringLiteral("call-%1").arg(m_generation).toUtf8().constData());
    g_livePipelines.fetch_add(1);
    g_object_weak_ref(
        G_OBJECT(m_pipeline), [](gpointer, GObject *) { g_livePipelines.fetch_sub(1); }, nullptr);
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

    watchInbound();
    watchNetCutFile();
}

// One webrtcbin, one ICE session: a restart makes the next one in the same pipeline.
GstElement *GstPeerConnection::makeWebrtc()
{
    ++m_session;
    GstElement *webrtc =
        gst_element_factory_make("webrtcbin", QStringLiteral("webrtc%1").arg(m_session).toUtf8().constData());
    if (!webrtc)
        return nullptr;
    gst_bin_add(GST_BIN(m_pipeline), webrtc);
    // After a session that carried media the far end is to handshake anew,
    // which it does only for another fingerprint. One that never got its
    // keys (a restart behind a cut) left the far end in the middle of its
    // handshake for that fingerprint, which it goes on with: the next
    // session takes the same certificate and completes it.
    const quint64 media = m_counters->audioReceived.load() + m_counters->videoReceived.load();
    if (m_identity.pem.isEmpty() || media > m_mediaAtSessionStart)
        m_identity = freshDtlsIdentity();
    m_mediaAtSessionStart = media;
    if (m_identity.pem.isEmpty())
        qCWarning(lcWebRtc) << "no DTLS certificate of the session's own: a restart keeps the last one";
    else
        presentIdentity(webrtc, m_identity);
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
        g_signal_connect_data(webrtc, signal, callback, new SessionTag{m_generation, m_session}, freeSessionTag,
                              GConnectFlags(0));
    };
    connectTagged("on-ice-candidate", G_CALLBACK(GstPeerCallbacks::onIceCandidate));
    connectTagged("notify::connection-state", G_CALLBACK(GstPeerCallbacks::onConnectionState));
    connectTagged("notify::ice-connection-state", G_CALLBACK(GstPeerCallbacks::onIceConnectionState));
    connectTagged("pad-added", G_CALLBACK(GstPeerCallbacks::onPadAdded));
    // After webrtcbin's own handler, which it corrects.
    if (GstElement *rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin")) {
        g_signal_connect_data(
            rtpbin, "new-jitterbuffer", G_CALLBACK(ReceivedKinds::onNewJitterbuffer),
            new std::shared_ptr<ReceivedKinds>(m_receivedKinds),
            [](gpointer data, GClosure *) { delete static_cast<std::shared_ptr<ReceivedKinds> *>(data); },
            GConnectFlags(0));
        g_signal_connect(rtpbin, "new-jitterbuffer", G_CALLBACK(stampArrivals), m_counters.get());
        gst_object_unref(rtpbin);
    }
    return webrtc;
}

GstPeerConnection::~GstPeerConnection()
{
    close();
}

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
    // libnice maps ports through the router by default, which sends SSDP
    // discovery to the local network on every gathering. Calls use host
    // candidates and the service's ICE servers only.
    if (agent && hasProperty(agent, "upnp"))
        g_object_set(agent, "upnp", FALSE, nullptr);
    if (!config.localAddresses.isEmpty()) {
        m_addressesApplied = agent && restrictLocalAddresses(agent, config.localAddresses);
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
int GstPeerConnection::addTransceiver(MediaKind kind, TransceiverDirection direction)
{
    if (m_closed)
        return -1;
    // The sink pad comes first: its transceiver gets the codec now and a
    // source may be linked later without a new negotiation (the voice
    // offer goes out before the microphone is open).
    GstPad *pad = nullptr;
    const quint32 ssrc = freshSsrc();
    GstWebRTCRTPTransceiver *trans =
        requestSender(m_webrtc, kind, gstDirection(direction), codecCaps(kind, -1, {}, ssrc), &pad);
    if (!trans)
        return -1;
    Transceiver t;
    t.id = int(m_transceivers.size());
    t.kind = kind;
    t.ssrc = ssrc;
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
        t.ssrc = freshSsrc();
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

void GstPeerConnection::ensureTransceivers(const OfferOptions &options)
{
    auto has = [this](MediaKind kind) {
        return std::any_of(m_transceivers.begin(), m_transceivers.end(),
                           [kind](const Transceiver &t) { return t.kind == kind; });
    };
    if (options.offerToReceiveAudio && !has(MediaKind::Audio))
        addTransceiver(MediaKind::Audio, TransceiverDirection::RecvOnly);
    // A voice call offers no video: a share later renegotiates.
    if (options.offerToReceiveVideo && !has(MediaKind::Video))
        addTransceiver(MediaKind::Video, TransceiverDirection::SendRecv);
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
            dispatcher(),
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
