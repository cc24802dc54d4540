#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A PulseAudio daemon of our own with a null sink ("voice_test_sink"), a
// null source ("voice_test_source", the default) and a 440 Hz microphone
// ("voice_test_tone"), in a temporary runtime folder; killed when the test
// ends. start() points PULSE_SERVER at it. Every test that needs sound
// devices uses this one.
class PulseDaemon {
public:
    ~PulseDaemon() { stop(); }
    bool start(QString *why);
    void stop();

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};
