// What a call receives: one branch per pad webrtcbin adds, playing the
// voice on the chosen output and handing video frames to the Qt thread.
#include "plugins/gstcall/gst_webrtc_engine.h"
#include "plugins/gstcall/gst_call_internal.h"

#include "platform/call_output_volume.h"

#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video.h>

namespace gstcall {
// Notes for each payload type of a description what it carries. "m=video 9 UDP/TLS/RTP/SAVPF 96
// 97", with 96 mapped to VP8 and 97 to rtx, gives 96 as Video and 97 as Other.
void ReceivedKinds::update(const QString &sdp)
{
    // Merged, not replaced: a description the engine refuses leaves the
    // types of the one before in place, and a bundle never gives one type
    // to two kinds.
    QHash<int, Kind> found;
    Kind section = Kind::Other;
    for (QString line : sdp.split(QLatin1Char('\n'))) {
        line = line.trimmed();
        if (line.startsWith(QLatin1String("m="))) {
            // The parts are kind, port, protocol and then the formats, hence mid(3) below. A line
            // with fewer parts yields no formats.
            const QStringList parts = line.mid(2).split(QLatin1Char(' '), Qt::SkipEmptyParts);
            const QString kind = parts.value(0);
            section = kind == QLatin1String("audio")   ? Kind::Voice
                      : kind == QLatin1String("video") ? Kind::Video
                                                       : Kind::Other;
            for (const QString &format : parts.mid(3)) {
                bool ok = false;
                const int pt = format.toInt(&ok);
                if (ok && pt >= 0 && pt <= 127)
                    found.insert(pt, section);
            }
        } else if (line.startsWith(QLatin1String("a=rtpmap:")) && section == Kind::Video) {
            // Retransmissions and repair streams of the video are not asked for again.
            const QString codec = line.section(QLatin1Char(' '), 1, 1).section(QLatin1Char('/'), 0, 0).toLower();
            bool ok = false;
            const int pt = line.mid(9).section(QLatin1Char(' '), 0, 0).toInt(&ok);
            if (ok && codec != QLatin1String("vp8"))
                found.insert(pt, Kind::Other);
        }
    }
    // The text is parsed without the lock, which is then held just for the merge: kindOf() takes
    // it on a streaming thread.
    std::lock_guard guard(lock);
    for (auto it = found.cbegin(); it != found.cend(); ++it)
        byPayload.insert(it.key(), it.value());
}

// A type no description has named counts as Other, which leaves retransmission off for it.
ReceivedKinds::Kind ReceivedKinds::kindOf(int payloadType)
{
    std::lock_guard guard(lock);
    return byPayload.value(payloadType, Kind::Other);
}
} // namespace gstcall

using namespace gstcall;

namespace {
// Key of a value kept on the jitterbuffer itself: 2 for on, 1 for off. Off is not 0, because a
// missing value reads as null and means that no packet has decided yet.
const char *const kWantedRetransmission = "yt-wanted-retransmission";

// The setting this jitterbuffer is to keep, once its first packet said
// what it carries; webrtcbin sets it again at later descriptions.
void keepRetransmission(GstElement *jitterbuffer)
{
    const gpointer wanted = g_object_get_data(G_OBJECT(jitterbuffer), kWantedRetransmission);
    if (!wanted)
        return;
    const gboolean on = GPOINTER_TO_INT(wanted) == 2;
    // Written only when it differs. The write triggers the notify handler, which calls this
    // function again; that second pass finds the value equal and stops.
    gboolean current = FALSE;
    g_object_get(jitterbuffer, "do-retransmission", &current, nullptr);
    if (bool(current) != on)
        g_object_set(jitterbuffer, "do-retransmission", on, nullptr);
}

// Looks at the first RTP packet to reach a jitterbuffer and decides whether lost ones are asked
// for again: yes for video, no for voice and everything else.
GstPadProbeReturn decideRetransmission(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    GstBuffer *buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    // A buffer that cannot be read as RTP decides nothing; the probe stays for the next one.
    if (!buffer || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
        return GST_PAD_PROBE_OK;
    const int pt = gst_rtp_buffer_get_payload_type(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    const bool video = (*static_cast<std::shared_ptr<ReceivedKinds> *>(data))->kindOf(pt) == ReceivedKinds::Kind::Video;
    GstElement *jitterbuffer = gst_pad_get_parent_element(pad);
    if (jitterbuffer) {
        // Stored before it is applied, since keepRetransmission() works from the stored value, now
        // and at later changes.
        g_object_set_data(G_OBJECT(jitterbuffer), kWantedRetransmission, GINT_TO_POINTER(video ? 2 : 1));
        keepRetransmission(jitterbuffer);
        gst_object_unref(jitterbuffer);
    }
    // One decision per jitterbuffer. Removing the probe also runs its destroy function, which
    // deletes the shared_ptr made for it.
    return GST_PAD_PROBE_REMOVE;
}
} // namespace

// Called for each new jitterbuffer. The handler enforces the decision and the probe makes it;
// until a packet has come, the handler finds no stored value and leaves webrtcbin's setting alone.
void ReceivedKinds::onNewJitterbuffer(GstElement *, GstElement *jitterbuffer, guint, guint, gpointer data)
{
    g_signal_connect(
        jitterbuffer, "notify::do-retransmission",
        G_CALLBACK(+[](GObject *object, GParamSpec *, gpointer) { keepRetransmission(GST_ELEMENT(object)); }), nullptr);
    GstPad *pad = gst_element_get_static_pad(jitterbuffer, "sink");
    if (!pad)
        return;
    // The probe gets a shared_ptr of its own, so the table outlives any packet still to be looked
    // at, whatever happens to the one in data.
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, decideRetransmission,
                      new std::shared_ptr<ReceivedKinds>(*static_cast<std::shared_ptr<ReceivedKinds> *>(data)),
                      [](gpointer p) { delete static_cast<std::shared_ptr<ReceivedKinds> *>(p); });
    gst_object_unref(pad);
}

// Runs on a streaming thread and copies the picture into a frame for the call. At most one frame
// per sink is on its way: busy is set here and cleared by onVideoFrame() or onPreviewFrame().
GstFlowReturn GstPeerCallbacks::onNewSample(GstAppSink *sink, gpointer data)
{
    auto *state = static_cast<VideoSink *>(data);
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    // The sample is pulled before this test, so a frame that comes too early is taken out of the
    // appsink and dropped. exchange() tests and sets in a single step.
    if (state->busy.exchange(true)) {
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
    VideoFrame frame;
    GstVideoInfo info;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    // If the buffer cannot be mapped, the frame stays empty but is still posted; without that busy
    // would stay set and the sink would deliver nothing more.
    if (buffer && gst_video_info_from_caps(&info, gst_sample_get_caps(sample))
        && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        frame.size = QSize(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info));
        // Four bytes per pixel: a width of 640 gives rows of 2560 bytes. The source rows may be
        // padded to a longer stride, so they are copied one at a time.
        frame.stride = frame.size.width() * 4;
        frame.pixels.resize(qsizetype(frame.stride) * frame.size.height());
        const int srcStride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
        for (int y = 0; y < frame.size.height(); ++y)
            memcpy(frame.pixels.data() + qsizetype(y) * frame.stride, map.data + qsizetype(y) * srcStride,
                   frame.stride);
        // From nanoseconds to microseconds; a buffer without a timestamp gets 0.
        frame.timestampUs = GST_BUFFER_PTS_IS_VALID(buffer) ? qint64(GST_BUFFER_PTS(buffer) / 1000) : 0;
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    // Copied to locals so that the posted function does not depend on the sink's state still
    // existing. A transceiver id of 0 or more marks a preview of our own video, a negative one a
    // remote track.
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

// Completes an audio branch from its volume element to the speaker and gives it the pad
// onRemotePad() links to. On false nothing has been recorded in m_playbackBranches, and the caller
// discards the branch.
bool GstPeerConnection::finishPlaybackBranch(GstElement *branch)
{
    GstElement *sink = nullptr;
    if (m_audioOutput.kind == AudioOutputSpec::Kind::Discard) {
        sink = gst_element_factory_make("fakesink", nullptr);
        if (sink)
            g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    } else {
        // The call's own device comes first, then the selected one. With neither, or if no
        // pulsesink can be made, autoaudiosink chooses.
        const QString device =
            m_audioOutput.deviceId.isEmpty() ? AudioDevices::selectedOutput() : m_audioOutput.deviceId;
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
    // The call pipeline runs on the clock of the microphone's source (the
    // first element that offers one), which advances only while capture is
    // read: a sink synchronised to it played in bursts and ran dry
    // (underflows a few seconds into most calls) whenever capture stalled.
    // The jitter buffer before this branch already paces the far end's
    // packets, so the speaker plays them as they come.
    if (sink && m_audioOutput.kind != AudioOutputSpec::Kind::Discard)
        g_object_set(sink, "sync", FALSE, nullptr);
    if (ok) {
        gst_bin_add(GST_BIN(branch), sink);
        GstElement *probe = nullptr;
        // There is one probe for the whole call, so the first playback branch gets it and later
        // ones link straight to their sink.
        if (m_echoProbe && !m_echoProbePlaced) {
            // The echo canceller hears what we play, right before it is played.
            probe = m_echoProbe;
            // The bin takes a reference of its own, and m_echoProbe keeps the one it has.
            gst_bin_add(GST_BIN(branch), GST_ELEMENT(gst_object_ref(probe)));
            m_echoProbePlaced = true;
        }
        ok = probe ? gst_element_link_many(gain, probe, sink, nullptr) : gst_element_link(gain, sink);
        GstPad *target = gst_element_get_static_pad(in, "sink");
        // The branch was parsed without ghost pads, so its input is exposed here under the name
        // "sink".
        ok = ok && target && gst_element_add_pad(branch, gst_ghost_pad_new("sink", target));
        if (target)
            gst_object_unref(target);
    } else if (sink) {
        // The sink was not added to a bin and still has its floating reference; sinking that first
        // lets the unref free it properly.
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

// Connects a new webrtcbin pad to a receive branch and announces its track. probeId is a probe
// placed on the pad earlier, and every way out removes it, on success only after the link has been
// tried.
void GstPeerConnection::onRemotePad(GstPad *pad, unsigned long probeId)
{
    MediaKind kind = MediaKind::Audio;
    bool known = false;
    // A pad that has seen no caps event has no current caps; the query then tells what it could
    // carry.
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
            // The transceiver's kind counts only when the caps named no medium. If neither says,
            // the pad is taken for audio.
            if (!known && tk != GST_WEBRTC_KIND_UNKNOWN)
                kind = tk == GST_WEBRTC_KIND_VIDEO ? MediaKind::Video : MediaKind::Audio;
            mid = QString::fromUtf8(m);
            g_free(m);
            gst_object_unref(trans);
        }
    }

    // A branch that already exists may take the pad over; then no second track is made or
    // announced.
    if (relinkRemoteBranch(pad, kind, mid)) {
        gst_pad_remove_probe(pad, probeId);
        return;
    }

    const QString description =
        kind == MediaKind::Audio
            // The jitterbuffer already gives audio its own thread; a queue
            // would add a second hand-off per packet. The meter reads the
            // voice as it arrives, before our gain.
            ? QStringLiteral(
                "identity name=in ! rtpopusdepay ! opusdec plc=true ! audioconvert "
                "! level name=meter interval=100000000 post-messages=true ! audioresample ! volume name=gain")
            : QStringLiteral("queue name=in ! rtpvp8depay ! vp8dec ! videoconvert ! video/x-raw,format=RGBx "
                             "! appsink name=frames sync=false async=false max-buffers=1 drop=true");
    GError *error = nullptr;
    // Loose ends become ghost pads for video only. An audio branch also ends loose at its volume
    // element, where finishPlaybackBranch() still has to attach the sink.
    GstElement *branch =
        gst_parse_bin_from_description(description.toUtf8().constData(), kind == MediaKind::Video, &error);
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
    // Tracks and volumes are appended together, so one index serves both lists; that is why video
    // adds a null volume. Video sinks keep this index to find their track again.
    const int index = int(m_remoteTracks.size());
    m_remoteTracks.append(track);
    GstElement *gain = gst_bin_get_by_name(GST_BIN(branch), "gain");
    m_remoteVolumes.append(gain); // owned reference, nullptr for video
    if (gain) {
        connect(track, &RemoteTrack::changed, this,
                [gain, track] { g_object_set(gain, "volume", track->volume(), "mute", !track->enabled(), nullptr); });
    }
    if (GstElement *frames = gst_bin_get_by_name(GST_BIN(branch), "frames")) {
        auto state = std::make_shared<VideoSink>();
        state->generation = m_generation;
        state->trackIndex = index;
        m_videoSinks.append(state);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = GstPeerCallbacks::onNewSample;
        // The appsink gets a plain pointer without a destroy function; the shared_ptr in
        // m_videoSinks is what keeps the state alive.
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
    // Brought to the pipeline's state before the pad is linked, so that the first packets do not
    // meet an element that is not running.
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

// Ends a remote frame's trip. busy is cleared before anything can return, so the sink may send its
// next frame even when this one is dropped for an unknown track or a missing frame source.
void GstPeerConnection::onVideoFrame(int trackIndex, VideoFrame frame)
{
    // Preview sinks share the list and could hold the same track index, hence the test for a
    // negative transceiver id.
    for (const std::shared_ptr<VideoSink> &sink : m_videoSinks)
        if (sink->transceiverId < 0 && sink->trackIndex == trackIndex)
            sink->busy = false;
    if (trackIndex < 0 || trackIndex >= m_remoteTracks.size())
        return;
    if (VideoFrameSource *source = m_remoteTracks[trackIndex]->frames())
        source->push(std::move(frame));
}

// The same for our own video, found by transceiver id. The frame is dropped if the transceiver has
// no track or the track has nowhere to show it.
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
