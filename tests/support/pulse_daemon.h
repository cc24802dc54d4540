#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A PulseAudio daemon of our own with a null sink ("voice_test_sink", the
// default), a null source ("voice_test_source", the default) and, once
// startTone() is called, a 440 Hz microphone (kToneInput), in a temporary
// runtime folder; killed when the test ends. start() points PULSE_SERVER at
// it. Every test that needs sound devices uses this one.
class PulseDaemon {
public:
    // The monitor of a sink a tone is played into, as a virtual microphone
    // is made: it runs on the sound server's clock like a real one.
    static constexpr const char *kToneInput = "voice_test_tone.monitor";

    ~PulseDaemon() { stop(); }
    bool start(QString *why);
    // "unix:<socket>", for a client given this daemon alone (several
    // daemons at once: start() points PULSE_SERVER at the last one).
    QString server() const { return m_server; }
    // Plays the tone into kToneInput's sink until stop(), once the
    // microphone hears it.
    bool startTone(QString *why);
    void stop();

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QProcess m_tone;
    QString m_server;
};
