// What a call sends: one branch per sender from its capture to webrtcbin's
// sink pad, the video source in front of the encoder (camera or screen,
// swapped in place), and the mute gates.
#include "plugins/gstcall/gst_webrtc_engine.h"
#include "plugins/gstcall/gst_call_internal.h"

#include "platform/capture_sources.h"

#include <gst/video/video.h>

#include <algorithm>

using namespace gstcall;

namespace {
// webrtcbin 1.22 cannot set sender encoding parameters, so the encoders
// carry the caps a sender would: Opus 48 kbit/s, VP8 900 kbit/s at 24 fps.
constexpr int kOpusBitrate = 48000;
constexpr int kVp8Bitrate = 900000;
constexpr int kVideoFps = 24;
constexpr int kShareFps = 15;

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

// A screen area larger than this is scaled down (keeping its shape) before encoding.
constexpr QSize kShareMaxSize{1920, 1080};

QSize shareEncodeSize(QSize area)
{
    if (area.width() <= kShareMaxSize.width() && area.height() <= kShareMaxSize.height())
        return area;
    const QSize fitted = area.scaled(kShareMaxSize, Qt::KeepAspectRatio);
    return QSize(std::max(2, fitted.width() & ~1), std::max(2, fitted.height() & ~1));
}
// Test seam: YURNTESK_TEST_MIC_START_MS holds a microphone's first sound
// that long, as a device that is slow to start (a headset switching
// profile, a busy sound server) gives it.
void delayFirstSound(GstElement *branch)
{
    static const int delayMs = qEnvironmentVariableIntValue("YURNTESK_TEST_MIC_START_MS");
    GstElement *gate = delayMs > 0 ? gst_bin_get_by_name(GST_BIN(branch), "gate") : nullptr;
    if (!gate)
        return;
    GstPad *pad = gst_element_get_static_pad(gate, "sink");
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *, gpointer) {
            g_usleep(gulong(delayMs) * 1000);
            return GST_PAD_PROBE_REMOVE;
        },
        nullptr, nullptr);
    gst_object_unref(pad);
    gst_object_unref(gate);
}
} // namespace

bool GstPeerConnection::linkTrack(Transceiver &t, const LocalTrackPtr &track)
{
    if (!t.sinkPad) {
        // A transceiver from a remote offer: its pad is asked for by m-line.
        guint mline = G_MAXUINT;
        g_object_get(t.trans, "mlineindex", &mline, nullptr);
        if (mline == G_MAXUINT)
            return false;
        GstPad *pad =
            gst_element_request_pad_simple(m_webrtc, QStringLiteral("sink_%1").arg(mline).toUtf8().constData());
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
        GstCaps *caps = gst_caps_from_string(senderCaps(t).constData());
        g_object_set(t.trans, "codec-preferences", caps, nullptr);
        gst_caps_unref(caps);
        t.sinkPad = pad;
    }
    const CaptureSpec &spec = track->spec();
    const bool test = spec.origin == CaptureSpec::Origin::Test;
    const int payloadType = senderPayloadType(t.kind, t.payloadType);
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
        description =
            QStringLiteral("%1 ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 %2"
                           "! volume name=gate ! opusenc bitrate=%3 frame-size=20 inband-fec=true audio-type=voice "
                           "! rtpopuspay pt=%4 name=pay ! capsfilter name=paycaps caps=\"%5\" "
                           "! valve name=hold drop=true drop-mode=forward-sticky-events")
                .arg(source, dsp)
                .arg(kOpusBitrate)
                .arg(payloadType)
                .arg(QString::fromUtf8(codecCaps(t.kind, payloadType, {}, t.ssrc)));
    } else {
        // The source is added by switchVideoSource, in front of the selector.
        // The tee's second leg is the sender's preview: what goes out, once
        // converted, for the local tile; it drops frames rather than wait.
        description =
            QStringLiteral("input-selector name=pick sync-streams=false ! valve name=gate ! tee name=split "
                           "! queue max-size-buffers=2 leaky=downstream ! videoconvert "
                           "! vp8enc deadline=1 cpu-used=8 target-bitrate=%1 keyframe-max-dist=48 error-resilient=1 "
                           "! rtpvp8pay pt=%2 name=pay ! capsfilter name=paycaps caps=\"%3\" "
                           "! valve name=hold drop=true drop-mode=forward-sticky-events "
                           "split. ! queue max-size-buffers=1 leaky=downstream ! videoconvert "
                           "! video/x-raw,format=RGBx "
                           "! appsink name=preview sync=false async=false max-buffers=1 drop=true")
                .arg(kVp8Bitrate)
                .arg(payloadType)
                .arg(QString::fromUtf8(codecCaps(t.kind, payloadType, {}, t.ssrc)));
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
    if (t.kind == MediaKind::Audio)
        delayFirstSound(branch);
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
        g_object_set(pay, "ssrc", guint(t.ssrc), nullptr);
        if (!t.mid)
            t.mid = std::make_shared<SenderMid>();
        g_signal_connect_data(
            pay, "request-extension", G_CALLBACK(SenderMid::request), new std::shared_ptr<SenderMid>(t.mid),
            [](gpointer data, GClosure *) { delete static_cast<std::shared_ptr<SenderMid> *>(data); },
            GConnectFlags(0));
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
    // The header extensions the transceiver was given join the payloader's caps.
    applyPayloadType(t);
    updateSenderMids();
    updateHolds();
    if (GstElement *preview = gst_bin_get_by_name(GST_BIN(branch), "preview")) {
        auto state = std::make_shared<VideoSink>();
        state->generation = m_generation;
        state->transceiverId = t.id;
        m_videoSinks.append(state);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = GstPeerCallbacks::onNewSample;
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
    case CaptureSpec::Origin::Device: head = QStringLiteral("v4l2src name=src"); break;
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
    const QString description =
        QStringLiteral("%1 ! videoconvert ! videoscale ! videorate ! %2 %3"
                       "! queue max-size-buffers=2 leaky=downstream")
            .arg(head, caps,
                 stamp ? QStringLiteral("! videoconvert ! video/x-raw,format=I420 ! identity name=stamp ") : QString());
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

// webrtcbin holds a sender's buffers until its session is negotiated: a
// capture branch that pushed then would stall (the microphone overruns and
// its timestamps jump by the wait) and could not be moved to a restarted
// session. Until then the branch drops what it makes.
void GstPeerConnection::updateHolds()
{
    // webrtcbin holds what reaches it until the session's DTLS has keys,
    // blocking the branch's thread there: a restart could then never move
    // the branch to the next session (it moves between two buffers). So a
    // branch passes only once the session is up, DTLS included.
    const bool negotiated =
        !m_closed && m_hasRemote && m_sessionNegotiated && m_engineState == PeerConnectionState::Connected;
    bool opened = false;
    for (const Transceiver &t : std::as_const(m_transceivers)) {
        if (!t.branch)
            continue;
        // A sender added to a running call waits for its own m-line.
        guint mline = G_MAXUINT;
        if (t.trans)
            g_object_get(t.trans, "mlineindex", &mline, nullptr);
        const bool open = negotiated && mline != G_MAXUINT;
        GstElement *hold = gst_bin_get_by_name(GST_BIN(t.branch), "hold");
        if (!hold)
            continue;
        gboolean dropping = TRUE;
        g_object_get(hold, "drop", &dropping, nullptr);
        if (bool(dropping) == open) {
            g_object_set(hold, "drop", !open, nullptr);
            opened = opened || open;
        }
        gst_object_unref(hold);
    }
    // The key frames went while the branch was held.
    if (opened)
        requestKeyFrames();
}

void GstPeerConnection::applyPayloadType(Transceiver &t)
{
    if (!t.branch)
        return;
    GstElement *pay = gst_bin_get_by_name(GST_BIN(t.branch), "pay");
    GstElement *filter = gst_bin_get_by_name(GST_BIN(t.branch), "paycaps");
    if (pay && filter) {
        // The header extensions too: webrtcbin's pad takes only the caps of
        // its transceiver, and a branch moved to a restarted session that
        // meets other caps stops for good.
        GstCaps *wanted = gst_caps_from_string(senderCaps(t).constData());
        GstCaps *current = nullptr;
        g_object_get(filter, "caps", &current, nullptr);
        if (wanted && (!current || !gst_caps_is_equal(current, wanted))) {
            // The filter first: the payloader takes the type its peer fixes.
            g_object_set(filter, "caps", wanted, nullptr);
            if (t.payloadType >= 0)
                g_object_set(pay, "pt", guint(t.payloadType), nullptr);
            if (GstPad *src = gst_element_get_static_pad(pay, "src")) {
                gst_pad_mark_reconfigure(src);
                gst_object_unref(src);
            }
        }
        if (current)
            gst_caps_unref(current);
        if (wanted)
            gst_caps_unref(wanted);
    }
    if (pay)
        gst_object_unref(pay);
    if (filter)
        gst_object_unref(filter);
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
    if (id < 0 || !replaceTrack(id, track))
        return -1;
    // A voice call's first video (a share) needs an m-line of its own.
    if (m_sessionNegotiated)
        QMetaObject::invokeMethod(this, &PeerConnection::negotiationNeeded, Qt::QueuedConnection);
    return id;
}
