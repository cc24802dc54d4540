#pragma once

#include <QList>
#include <QString>

#include <optional>

enum class MediaDeviceKind { AudioInput, AudioOutput, VideoInput };

// One capture or playback device. For audio the id is the PulseAudio name
// that pulsesrc and pulsesink take as their "device".
struct MediaDeviceInfo {
    MediaDeviceKind kind = MediaDeviceKind::AudioInput;
    QString deviceId;
    QString label;
};

// The desktop's sound devices and the ones chosen for calls, kept by id.
class AudioDevices {
public:
    // Microphones and outputs the device monitor lists now; monitors of
    // outputs are left out. Empty when there is no sound server. Built with
    // the GStreamer call engine, which is the one to ask.
    static QList<MediaDeviceInfo> list();

    // How loud an output is likely to be, by its label (higher is better).
    static int outputScore(const QString &label);
    // The best output by score, the first listed among equals; none for
    // none. Devices without an id are never chosen.
    static std::optional<MediaDeviceInfo> preferLoudOutput(const QList<MediaDeviceInfo> &outputs);
    // The first built-in or default looking microphone, else the first one.
    static std::optional<MediaDeviceInfo> preferInput(const QList<MediaDeviceInfo> &inputs);

    // Empty: the sound server's default.
    static QString selectedOutput();
    static QString selectedInput();
    static void selectOutput(const QString &deviceId);
    static void selectInput(const QString &deviceId);
};
