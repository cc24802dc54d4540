// What crosses the ICE transport: the packet counters and the received
// level, the inbound watchdog, the states reported from them, and the
// transport cut of the tests.
#include "plugins/gstcall/gst_webrtc_engine.h"
#include "plugins/gstcall/gst_call_internal.h"

#include "plugins/gstcall/inbound_rtp_watchdog.h"

#include <QFileInfo>
#include <QTimer>

#include <algorithm>

namespace gstcall {
GstPadProbeReturn countPacket(GstPad *, GstPadProbeInfo *, gpointer counter)
{
    static_cast<std::atomic<quint64> *>(counter)->fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

namespace {
GstPadProbeReturn stampReceived(GstPad *, GstPadProbeInfo *, gpointer counters)
{
    static_cast<Counters *>(counters)->lastReceivedMs.store(InboundRtpWatchdog::clockMs(), std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}
} // namespace

void stampArrivals(GstElement *, GstElement *jitterbuffer, guint, guint, gpointer counters)
{
    GstPad *pad = gst_element_get_static_pad(jitterbuffer, "sink");
    if (!pad)
        return;
    gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST), stampReceived,
                      counters, nullptr);
    gst_object_unref(pad);
}
} // namespace gstcall

using namespace gstcall;

namespace {
// While the transport is cut (a test seam) nothing passes the ICE
// transport's own elements in either direction.
GstPadProbeReturn passInbound(GstPad *, GstPadProbeInfo *, gpointer data)
{
    auto *counters = static_cast<Counters *>(data);
    if (counters->cut.load(std::memory_order_relaxed))
        return GST_PAD_PROBE_DROP;
    counters->wireReceived.fetch_add(1, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn passOutbound(GstPad *, GstPadProbeInfo *, gpointer data)
{
    auto *counters = static_cast<Counters *>(data);
    return counters->cut.load(std::memory_order_relaxed) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// Probes every transport element (nicesrc, nicesink) inside webrtcbin not
// probed yet; they appear once descriptions are set. Returns the ones
// probed now.
QList<GstElement *> probeTransports(GstElement *webrtc, const QList<GstElement *> &done, Counters *counters)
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
        case GST_ITERATOR_RESYNC: gst_iterator_resync(it); break;
        default: more = false; break;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return added;
}

std::atomic<bool> g_netCutByFile{false};
// The least time between two full reports (with the receiver reports) of
// a session. rtpsession's 5 s, randomised and pushed back by the early
// feedback of a video call, left a browser without any receiver report for
// 8 s and more; a browser sends its own every second.
constexpr quint64 kReportIntervalNs = 1000000000ull;
// A cut this long loses the ICE session when the silence limit is off.
constexpr qint64 kCutLosesSessionMs = 10000;
} // namespace

void GstPeerConnection::watchInbound()
{
    if (m_config.inboundSilenceLimit.count() <= 0)
        return;
    // Media that was decrypted and reached a receive branch: a session
    // whose packets arrive but cannot be decrypted (a far end still on the
    // old DTLS keys) is as dead as one that receives nothing. A muted far
    // end still sends its encoder's frames.
    m_watchdog = new InboundRtpWatchdog(
        [this] { return m_counters->audioReceived.load() + m_counters->videoReceived.load(); },
        m_config.inboundSilenceLimit, this, [this] { return m_counters->lastReceivedMs.load(); });
    connect(m_watchdog, &InboundRtpWatchdog::wentSilent, this, [this] {
        qCInfo(lcWebRtc) << "no media from the other side: reported as disconnected";
        reportStates();
    });
    connect(m_watchdog, &InboundRtpWatchdog::resumed, this, &GstPeerConnection::reportStates);
    m_watchdog->start(std::chrono::milliseconds(500));
}

void GstPeerConnection::probeNewTransports()
{
    if (!m_closed && m_webrtc)
        m_probedTransports += probeTransports(m_webrtc, m_probedTransports, m_counters.get());
}

void GstPeerConnection::shortenReportInterval()
{
    if (m_closed || !m_webrtc)
        return;
    GstElement *rtpbin = gst_bin_get_by_name(GST_BIN(m_webrtc), "rtpbin");
    if (!rtpbin)
        return;
    // The sessions exist once a description made them; bundled calls have one.
    for (guint id = 0; id < 4; ++id) {
        GObject *session = nullptr;
        g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
        if (!session)
            continue;
        if (hasProperty(session, "rtcp-min-interval"))
            g_object_set(session, "rtcp-min-interval", guint64(kReportIntervalNs), nullptr);
        g_object_unref(session);
    }
    gst_object_unref(rtpbin);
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

std::optional<double> GstPeerConnection::receivedAudioLevel() const
{
    if (!m_counters->hasAudioLevel.load(std::memory_order_acquire))
        return std::nullopt;
    return m_counters->audioLevel.load(std::memory_order_relaxed);
}

void GstPeerConnection::onConnectionState(int state)
{
    // A restarted session starts from the reconnecting states, not "new".
    if (state == int(PeerConnectionState::New) && m_session > 1)
        return;
    m_engineState = PeerConnectionState(std::clamp(state, 0, int(PeerConnectionState::Closed)));
    // A restarted session whose DTLS is up carries media from now on. The
    // watchdog, silent since the cut, counts what left the jitterbuffer, a
    // fifth of a second late, on its next look: it waits for the media anew
    // from here instead, and tells the call dropped again if none comes.
    if (m_engineState == PeerConnectionState::Connected && m_session > 1 && !m_sessionConnected && m_watchdog
        && m_watchdog->silent())
        m_watchdog->rearmExpectingMedia();
    updateHolds();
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
    const qint64 limit =
        m_config.inboundSilenceLimit.count() > 0 ? qint64(m_config.inboundSilenceLimit.count()) : kCutLosesSessionMs;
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
        timer = new QTimer(dispatcher());
        auto poll = [] {
            const bool cut = QFileInfo::exists(path);
            if (cut == g_netCutByFile.load())
                return;
            g_netCutByFile.store(cut);
            qCInfo(lcWebRtc) << (cut ? "network cut: every call packet is dropped" : "network cut ended");
            for (GstPeerConnection *peer : std::as_const(registry()))
                peer->updateCut();
        };
        QObject::connect(timer, &QTimer::timeout, dispatcher(), poll);
        timer->start(100);
        poll();
    }
    updateCut();
}
