#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A PulseAudio daemon of our own with a null sink ("voice_test_sink") and a
// null source ("voice_test_source"), in a temporary runtime folder; killed
// when the test ends. start() points PULSE_SERVER at it.
class PulseDaemon {
public:
    ~PulseDaemon() { stop(); }
    bool start(QString *why);
    void stop();

private:
    QTemporaryDir m_dir;
    QProcess m_process;
};
