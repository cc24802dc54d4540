#include "platform/audio_devices.h"

#include <gst/gst.h>

#include <QMutex>
#include <QStringList>

#include <array>
#include <utility>

namespace {
QMutex g_lock;
QString g_output;
QString g_input;

QString deviceProperty(GstDevice *device)
{
    // The id that the source or sink element takes back as its "device".
    GstElement *element = gst_device_create_element(device, nullptr);
    if (!element)
        return {};
    QString id;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "device")) {
        gchar *value = nullptr;
        g_object_get(element, "device", &value, nullptr);
        id = QString::fromUtf8(value);
        g_free(value);
    }
    gst_object_unref(gst_object_ref_sink(element));
    return id;
}

bool isMonitor(GstDevice *device)
{
    GstStructure *props = gst_device_get_properties(device);
    if (!props)
        return false;
    const gchar *cls = gst_structure_get_string(props, "device.class");
    const bool monitor = cls && g_str_equal(cls, "monitor");
    gst_structure_free(props);
    return monitor;
}
} // namespace

QList<MediaDeviceInfo> AudioDevices::list()
{
    if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr))
        return {};
    GstDeviceMonitor *monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
    gst_device_monitor_add_filter(monitor, "Audio/Sink", nullptr);
    QList<MediaDeviceInfo> out;
    if (gst_device_monitor_start(monitor)) {
        GList *devices = gst_device_monitor_get_devices(monitor);
        for (GList *item = devices; item; item = item->next) {
            GstDevice *device = GST_DEVICE(item->data);
            const bool input = gst_device_has_classes(device, "Audio/Source");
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
        g_list_free_full(devices, gst_object_unref);
        gst_device_monitor_stop(monitor);
    }
    gst_object_unref(monitor);
    return out;
}

int AudioDevices::outputScore(const QString &label)
{
    // Rows are tried in order: "Realtek Speakers" is a speaker, not a chip.
    static const std::array<std::pair<QStringList, int>, 5> kRows{{
        {{QStringLiteral("default")}, 100},
        {{QStringLiteral("speaker"), QStringLiteral("speakers")}, 90},
        {{QStringLiteral("built-in"), QStringLiteral("macbook"), QStringLiteral("imac"), QStringLiteral("realtek")}, 80},
        {{QStringLiteral("headphone"), QStringLiteral("headset"), QStringLiteral("airpods"), QStringLiteral("bluetooth")}, 40},
        {{QStringLiteral("virtual"), QStringLiteral("cable"), QStringLiteral("vb-audio"), QStringLiteral("zoom"),
          QStringLiteral("teams")},
         10},
    }};
    const QString lower = label.toLower();
    for (const auto &[words, score] : kRows)
        for (const QString &word : words)
            if (lower.contains(word))
                return score;
    return 50;
}

std::optional<MediaDeviceInfo> AudioDevices::preferLoudOutput(const QList<MediaDeviceInfo> &outputs)
{
    std::optional<MediaDeviceInfo> best;
    int bestScore = -1;
    for (const MediaDeviceInfo &device : outputs) {
        if (device.deviceId.isEmpty())
            continue;
        const int score = outputScore(device.label);
        if (score > bestScore) {
            best = device;
            bestScore = score;
        }
    }
    return best;
}

std::optional<MediaDeviceInfo> AudioDevices::preferInput(const QList<MediaDeviceInfo> &inputs)
{
    static const QStringList kWords{QStringLiteral("default"), QStringLiteral("built-in"), QStringLiteral("macbook"),
                                    QStringLiteral("microphone array")};
    std::optional<MediaDeviceInfo> first;
    for (const MediaDeviceInfo &device : inputs) {
        if (device.deviceId.isEmpty())
            continue;
        if (!first)
            first = device;
        const QString lower = device.label.toLower();
        for (const QString &word : kWords)
            if (lower.contains(word))
                return device;
    }
    return first;
}

QString AudioDevices::selectedOutput()
{
    QMutexLocker lock(&g_lock);
    return g_output;
}

QString AudioDevices::selectedInput()
{
    QMutexLocker lock(&g_lock);
    return g_input;
}

void AudioDevices::selectOutput(const QString &deviceId)
{
    QMutexLocker lock(&g_lock);
    g_output = deviceId;
}

void AudioDevices::selectInput(const QString &deviceId)
{
    QMutexLocker lock(&g_lock);
    g_input = deviceId;
}
