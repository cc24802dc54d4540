// The device monitor's half of AudioDevices: it needs GStreamer, so it is
// built with the call engine.
#include "platform/audio_devices.h"

#include <gst/gst.h>

namespace {
QString deviceProperty(GstDevice *device)
{
    // The id that the source or sink element takes back as its "device".
    GstElement *element = gst_device_create_element(device, nullptr);
    if (!element)
        return {};
    QString id;
    // Looked up first because g_object_get warns about an unknown property.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "device")) {
        gchar *value = nullptr;
        g_object_get(element, "device", &value, nullptr);
        id = QString::fromUtf8(value);
        g_free(value);
    }
    // A new element carries a floating reference. ref_sink turns it into an owned one, which the
    // unref then drops, freeing the element.
    gst_object_unref(gst_object_ref_sink(element));
    return id;
}

bool isMonitor(GstDevice *device)
{
    GstStructure *props = gst_device_get_properties(device);
    if (!props)
        return false;
    const gchar *cls = gst_structure_get_string(props, "device.class");
    // The string belongs to the structure, so it is compared before the structure is freed. A
    // device without the property counts as no monitor.
    const bool monitor = cls && g_str_equal(cls, "monitor");
    gst_structure_free(props);
    return monitor;
}
} // namespace

QList<MediaDeviceInfo> AudioDevices::list()
{
    // Initialises GStreamer on demand, since the list may be asked for before any call. A failure
    // gives an empty list, as does a monitor that does not start.
    if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr))
        return {};
    GstDeviceMonitor *monitor = gst_device_monitor_new();
    // Filters must be set before the start. A device passes when it matches either one, so
    // whatever is not a source below is a sink.
    gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
    gst_device_monitor_add_filter(monitor, "Audio/Sink", nullptr);
    QList<MediaDeviceInfo> out;
    if (gst_device_monitor_start(monitor)) {
        GList *devices = gst_device_monitor_get_devices(monitor);
        for (GList *item = devices; item; item = item->next) {
            GstDevice *device = GST_DEVICE(item->data);
            const bool input = gst_device_has_classes(device, "Audio/Source");
            // A monitor source records what an output plays, so it is not offered as a microphone.
            if (input && isMonitor(device))
                continue;
            MediaDeviceInfo info;
            info.kind = input ? MediaDeviceKind::AudioInput : MediaDeviceKind::AudioOutput;
            info.deviceId = deviceProperty(device);
            gchar *name = gst_device_get_display_name(device);
            info.label = QString::fromUtf8(name);
            g_free(name);
            out.append(info);
        }
        // The list and a reference to each device belong to the caller; both are released here.
        g_list_free_full(devices, gst_object_unref);
        gst_device_monitor_stop(monitor);
    }
    gst_object_unref(monitor);
    return out;
}
