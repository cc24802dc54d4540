/*
 * Picks sound devices by the words in their labels and keeps the chosen ids for the whole process.
 * Outputs are scored and the highest wins; inputs are taken at the first matching label. The
 * choosing functions only return a device, and a caller stores its id through the select
 * functions. One mutex guards both stored ids.
 */
#include "platform/audio_devices.h"

#include <QMutex>
#include <QStringList>

#include <array>
#include <utility>

namespace {
QMutex g_lock;
QString g_output;
QString g_input;
} // namespace

// Words match anywhere in the label, whatever the case, and the first matching row decides:
// "Bluetooth Speaker" gets 90, not 40.
int AudioDevices::outputScore(const QString &label)
{
    // Rows are tried in order: "Realtek Speakers" is a speaker, not a chip.
    static const std::array<std::pair<QStringList, int>, 5> kRows{{
        {{QStringLiteral("default")}, 100},
        {{QStringLiteral("speaker"), QStringLiteral("speakers")}, 90},
        {{QStringLiteral("built-in"), QStringLiteral("macbook"), QStringLiteral("imac"), QStringLiteral("realtek")},
         80},
        {{QStringLiteral("headphone"), QStringLiteral("headset"), QStringLiteral("airpods"),
          QStringLiteral("bluetooth")},
         40},
        {{QStringLiteral("virtual"), QStringLiteral("cable"), QStringLiteral("vb-audio"), QStringLiteral("zoom"),
          QStringLiteral("teams")},
         10},
    }};
    const QString lower = label.toLower();
    for (const auto &[words, score] : kRows)
        for (const QString &word : words)
            if (lower.contains(word))
                return score;
    // An unknown label ranks between built-in devices and headphones, so "HDMI" at 50 is preferred
    // to "USB Headset" at 40.
    return 50;
}

std::optional<MediaDeviceInfo> AudioDevices::preferLoudOutput(const QList<MediaDeviceInfo> &outputs)
{
    std::optional<MediaDeviceInfo> best;
    // Below every score, so the first device with an id is always taken; the strict comparison
    // then keeps the earlier of two equals.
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
    // These words have no order of preference: the first listed device matching any of them wins,
    // even if a later one is called "default".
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
