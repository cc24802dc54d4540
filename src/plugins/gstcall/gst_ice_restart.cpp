// The ICE restart: a fresh webrtcbin in the same pipeline that takes over the
// running capture branches and the playback branches of the old one.
#include "plugins/gstcall/gst_webrtc_engine.h"
#include "plugins/gstcall/gst_call_internal.h"

#include "plugins/gstcall/inbound_rtp_watchdog.h"

#include <gst/video/video.h>

#include <algorithm>

using namespace gstcall;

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
    GstPeerCallbacks::retireLater(relink.generation, relink.old);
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
    // Unchecked: a branch that is taking an offered payload type still
    // holds its old caps until its next buffer.
    if (gst_pad_link_full(pad, relink->target, GST_PAD_LINK_CHECK_NOTHING) != GST_PAD_LINK_OK)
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

void GstPeerCallbacks::retireLater(quint64 generation, GstElement *old)
{
    GstWebRtcEngine::postToCall(generation, [old](GstPeerConnection &peer) { peer.retireWebrtc(old); });
}

bool GstPeerConnection::restartIce()
{
    if (m_closed || !m_pipeline || !m_webrtc)
        return false;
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
    if (!rebuildWebrtc(order))
        return false;
    qCInfo(lcWebRtc) << "ICE restart: session" << m_session;
    return true;
}

bool GstPeerConnection::rebuildWebrtc(const QList<int> &order)
{
    if (m_closed || !m_pipeline || !m_webrtc)
        return false;
    GstElement *old = m_webrtc;
    GstElement *fresh = makeWebrtc();
    if (!fresh)
        return false;
    // What still waits belonged to the old negotiation.
    failPendingOps(QStringLiteral("ICE restarted"));

    Retiring retiring{GST_ELEMENT(gst_object_ref(old)), {}};
    QList<std::pair<GstElement *, GstPad *>> moves; // capture branch, its new sink pad
    for (int id : std::as_const(order)) {
        Transceiver &t = m_transceivers[id];
        GstWebRTCRTPTransceiverDirection direction = GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
        if (t.trans)
            g_object_get(t.trans, "direction", &direction, nullptr);
        GstPad *pad = nullptr;
        GstWebRTCRTPTransceiver *trans = requestSender(fresh, t.kind, direction, senderCaps(t), &pad);
        if (!trans)
            qCWarning(lcWebRtc) << "a transceiver was not made again for the new session";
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

    // The branches stop passing before they move: a buffer that reached
    // the new session's pad before its DTLS has keys would hold the
    // branch's thread inside webrtcbin.
    m_hasRemote = false;
    m_sessionNegotiated = false;
    updateHolds();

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
    m_sessionConnected = false;
    m_sessionLost = false;
    m_heldCandidates.clear();
    m_probedTransports.clear();
    m_localMids.clear();
    m_engineState = PeerConnectionState::Connecting;
    m_engineIceState = IceConnectionState::Checking;
    if (m_watchdog) {
        if (m_counters->audioReceived.load() + m_counters->videoReceived.load() > 0)
            m_watchdog->rearmExpectingMedia();
        else
            m_watchdog->rearm();
    }
    if (m_cutActive)
        m_cutClock.restart();
    m_counters->cut.store(m_cutActive);
    updateHolds();
    // The new states are told on a later turn, not inside the caller's call.
    QMetaObject::invokeMethod(this, &GstPeerConnection::updateCut, Qt::QueuedConnection);
    return true;
}

void GstPeerConnection::retireWebrtc(GstElement *old)
{
    const auto it =
        std::find_if(m_retiring.begin(), m_retiring.end(), [old](const Retiring &r) { return r.webrtc == old; });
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
