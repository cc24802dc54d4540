/*
 * Declares the call controller, a QObject that exposes a call's phase and its signaling service
 * and offers a signal for observers.
 */
#pragma once

#include <QObject>

class CallSignalingService;

enum class CallPhase { idle, outgoing, incoming, connecting, connected, ended };

// The call in progress. Emits changed() after every change.
class WebRtcCallController : public QObject {
    Q_OBJECT
public:
    explicit WebRtcCallController(CallSignalingService *signaling, QObject *parent = nullptr);

    CallSignalingService *signaling() const { return m_signaling; }
    CallPhase phase() const { return m_phase; }

Q_SIGNALS:
    void changed();

private:
    // Not owned: destroying the controller leaves it alive.
    CallSignalingService *m_signaling;
    CallPhase m_phase = CallPhase::idle;
};
