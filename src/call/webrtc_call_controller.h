#pragma once

#include "call/call.h"
#include "call/call_session.h"
#include "models/call_signal.h"
#include "platform/webrtc_engine.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class CallEffectSink;
class CallSignalingService;
class WindowHost;

// The calls of one signed-in client over WebRTC: holds the engine and the
// one call in hand, makes a Call when one is placed or presented and lets it
// go when it is forgotten. Everything of a call is the Call's own; what the
// controller keeps between calls is what every call is made with, and the
// candidates read with an offer before it is presented. Emits changed()
// (queued) whenever the call in hand changes or is replaced.
class WebRtcCallController : public QObject {
    Q_OBJECT
public:
    using EngineFactory = std::function<std::unique_ptr<WebRtcEngine>()>;
    using Timings = CallTimings;

    // Without a factory every call fails: the product installs the
    // GStreamer engine, tests the fake. The engine is made on first use.
    // `sink` runs the calls' effects; it must outlive the controller.
    WebRtcCallController(CallSignalingService *signaling, CallEffectSink &sink, EngineFactory engineFactory = {},
                         QObject *parent = nullptr);
    ~WebRtcCallController() override;

    // For the call in hand and those made from now on.
    void setTimings(const Timings &timings);
    void setClock(Call::Clock clock);
    void setSelfUserLookup(Call::SelfUserLookup lookup) { m_context.selfUser = std::move(lookup); }
    void setWindowHost(WindowHost *window) { m_context.window = window; }
    void setCameraReopenPause(std::chrono::milliseconds pause) { m_context.cameraReopenPause = pause; }
    void setCameraReopenLimit(std::chrono::milliseconds limit) { m_context.cameraReopenLimit = limit; }
    // The engine, made now when it was not yet; null without a factory.
    WebRtcEngine *engine();
    CallSignalingService *signaling() const { return m_context.signaling; }

    // The call in hand; null between calls.
    Call *call() const { return m_call; }
    // Its stage; idle between calls.
    CallStage stage() const { return m_call ? m_call->stage() : CallStage::idle; }

    // Places a call. Only with no call in hand (an ended one is forgotten
    // first); raises the failure after ending the call. The call's facts are
    // in hand at once; its media start a frame later, once a page can show it.
    QCoro::Task<void> startOutgoing(CallTarget target);
    // Presents an incoming offer; the call rings.
    QCoro::Task<void> prepareIncoming(CallSignal offer, std::optional<QString> peerAvatarUrl, QString peerName);
    // Forgets the call in hand (one whose hang-up runs finishes it first).
    QCoro::Task<void> reset();
    // Lets `call` go when it is the one in hand (a call that ended); the
    // candidates held for an offer not yet presented stay.
    void drop(Call *call);
    // The poll batch that held an incoming offer: that call's candidates
    // wait for the offer to be presented. Returns the highest signal id
    // taken (0: none).
    qint64 bufferRemoteIceCandidates(const QList<CallSignal> &signals, const QString &callId);

    QString toString() const;

Q_SIGNALS:
    void changed();
    // A call started or changed pace: its signals are wanted now (direct).
    void signalsWanted();

private:
    // Makes `call` the one in hand; the one before is let go.
    void take(Call *call);
    void letGo();

    Call::Context m_context;
    EngineFactory m_engineFactory;
    std::unique_ptr<WebRtcEngine> m_engine;
    QPointer<Call> m_call;
    // Candidates of an offer not presented yet (the offer's call id).
    QString m_offerIceCallId;
    QList<IceCandidate> m_offerIce;
};
