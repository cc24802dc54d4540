// The audio devices a call uses, and the output volume floor: a choice made
// during a call moves its running streams too.
#include "plugins/gstcall/gst_webrtc_engine.h"
#include "plugins/gstcall/gst_call_internal.h"

#include <cmath>

using namespace gstcall;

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
            // A stream already on that device is not moved: a move is a
            // short gap in what the far end hears.
            gchar *current = nullptr;
            g_object_get(mic, "device", &current, nullptr);
            if (!current || device != current)
                g_object_set(mic, "device", device.constData(), nullptr);
            g_free(current);
            gst_object_unref(mic);
        }
    }
}
