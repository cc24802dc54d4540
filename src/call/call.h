#pragma once

#include "call/call_link.h"
#include "call/call_media.h"
#include "call/call_session.h"
#include "call/call_supervisor.h"
#include "models/call_signal.h"
#include "platform/webrtc_engine.h"
#include "net/request_scope.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class CallEffectSink;
class CallSignalingService;
class QTimer;
class WindowHost;

// One call over WebRTC, from the moment it is placed or presented until it
// is forgotten: its facts, its media, its supervisor, its requests and its
// timers are its own, so nothing of it can reach the next call. Its state
// moves only by handle(event), through the transition table; the effects of
// the row run in the effect sink. The sink and the supervisor reach it
// through CallLink alone. Emits changed() on a later turn of the event loop
// after every change.
//
// call.cpp holds the life cycle (place, present, answer, end), call_signals.cpp
// the call's signals and session descriptions, call_peer.cpp the peer, the
// connection and the two candidate queues.
class Call : public QObject, private CallLink {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>; // UTC
    using SelfUserLookup = std::function<std::optional<qint64>()>;
    using EngineAccess = std::function<WebRtcEngine *()>;

    // What every call of one controller is made with.
    struct Context {
        CallSignalingService *signaling = nullptr;
        // Plays the tones and notices; outlives every call.
        CallEffectSink *sink = nullptr;
        // The process's engine (made on first use); null without one.
        EngineAccess engine;
        CallTimings timings;
        Clock clock;
        SelfUserLookup selfUser;
        WindowHost *window = nullptr;
        std::chrono::milliseconds cameraReopenPause{150};
        std::chrono::milliseconds cameraReopenLimit{8000};
    };

    static constexpr int kLocalIceBatch = 4;
    static constexpr int kLocalIceTries = 2;
    // Remote candidates taken per negotiation (the call's first, and each
    // ICE restart); the rest are passed over. A peer gathers a few dozen;
    // a service that sends thousands would only keep the agent busy.
    static constexpr int kMaxRemoteCandidates = 200;

    // A placed call (the caller), or a presented offer (the callee) with the
    // candidates read with it.
    static Call *placed(const Context &context, const CallTarget &target, QObject *parent = nullptr);
    static Call *presented(const Context &context, const CallSignal &offer, QString peerName,
                           std::optional<QString> peerAvatarUrl, QList<IceCandidate> offerIce,
                           QObject *parent = nullptr);
    ~Call() override;
    // A version 4 UUID in its lower-case 8-4-4-4-12 form.
    static QString newId();

    // The rules' times and the clock, for this call from now on.
    void setTimings(const CallTimings &timings);
    void setClock(Clock clock);

    // ---- the state ----
    // Looks the event up in the table; when its row is taken the state moves
    // and the sink runs the row's effects. The task ends when the effects'
    // own steps (the notice, the tones) have; the state moved at once.
    QCoro::Task<void> handle(CallEvent event) override;
    const CallSession &facts() const override { return m_facts; }
    CallState state() const { return m_facts.state; }
    CallStage stage() const { return m_facts.stage(); }
    // Live and no hang-up running: a step that waited may go on.
    bool alive() const { return m_inHand && callStateLive(m_facts.state); }
    // "Reconnecting…" is shown: set and cleared by the sink.
    bool reconnecting() const { return m_facts.reconnecting; }
    // The call the controller holds; one it let go only finishes its hang-up.
    bool inHand() const override { return m_inHand; }
    // A decline or hang-up of it runs (or ran): let go, it finishes that.
    bool leaving() const { return m_leaving || m_facts.state == CallState::Ending; }
    // Let go while its hang-up runs: that finishes (the other side hears of
    // it), the media go now.
    void letGo();
    // Let go for good: its requests, timers and media end now.
    void forget();

    // Our share goes on here while the other side never took the offer
    // that would carry it; set once per call, until a page told the user.
    bool shareUnseenNotice() const { return m_shareUnseenNotice; }
    void shareUnseenNoticeShown() { m_shareUnseenNotice = false; }

    CallMedia &media() const { return *m_media; }
    CallSupervisor &supervisor() const override { return *m_supervisor; }
    const QList<IceCandidate> &pendingRemoteIce() const { return m_pendingRemoteIce; }

    // ---- what the user asks ----
    // The caller's offer: media a frame after the facts; raises the failure
    // after ending the call.
    QCoro::Task<void> place();
    // The callee's side: rings, and opens the microphone while it does.
    void present();
    // Answers the held offer. Never raises; a failure returns to ringing.
    QCoro::Task<void> accept();
    QCoro::Task<void> decline();
    QCoro::Task<void> hangUp(bool notifyRemote = true, CallEndReason reason = CallEndReason::Ended);
    // Sends a screen or window instead of the camera; see CallMedia.
    QCoro::Task<void> startScreenShare(std::optional<QString> sourceId);
    QCoro::Task<void> stopScreenShare();

    // ---- the call's signals (call_signals.cpp) ----
    // Whether the call takes signals now, whether one belongs to it (its
    // call, its conversation, from its peer), and its handling (raises when
    // an answer or offer cannot be applied yet, so the pump reads it again).
    bool signalsLive() const;
    bool takesSignal(const CallSignal &signal) const;
    QCoro::Task<void> applySignal(CallSignal signal);
    // A candidate as a signal's payload carries it (lenient about types).
    static IceCandidate candidateOf(const QJsonObject &candidate);

    // Media and supervision of the peer go; both candidate queues empty.
    void tearDownMedia();

Q_SIGNALS:
    void changed();
    // The call's signals are wanted now, at its pace (direct).
    void signalsWanted();
    // The hang-up finished (the state is Ended).
    void ended();

private:
    Call(const Context &context, CallSession facts, QObject *parent);

    // ---- what the sink and the supervisor reach (CallLink) ----
    QDateTime now() const override;
    QObject *lifetime() override { return this; }
    CallSession &changeFacts() override { return m_facts; }
    void factsChanged() override { notify(); }
    // A new negotiation, and the caller's ICE restart offer for it.
    QCoro::Task<void> offerIceRestart() override;
    CallSignalingService *signaling() const override { return m_signaling; }
    const RequestScope &requests() const override { return m_requests; }

    void notify();
    std::optional<qint64> selfUserId() const;
    // Ends the call for `cause` (a hang-up here, the far end, the connect
    // limit, the give-up); nothing while a hang-up runs.
    QCoro::Task<void> end(CallEvent cause, bool notifyRemote, CallEndReason reason);
    void backToRinging(const CallSignal &offer, const QString &text);
    static SessionDescription sanitizedSessionDescription(const SessionDescription &description);
    void sendScreenShareNotice(bool active);

    // ---- signals (call_signals.cpp) ----
    bool fromPeer(const CallSignal &signal) const;
    QCoro::Task<void> handleAnswer(CallSignal signal);
    QCoro::Task<void> handleIce(CallSignal signal);
    void handleScreen(const CallSignal &signal);
    QCoro::Task<void> handleEnd(CallSignal signal);
    QCoro::Task<void> handleRestartOffer(CallSignal signal);
    // An offer of the running call that keeps its ICE session (the far end
    // adds a share to a voice call), taken in either role.
    QCoro::Task<void> answerRenegotiation(CallSignal signal);
    void rememberOfferIce(const IceCandidate &candidate);
    // Counts one remote candidate; false once the negotiation had kMaxRemoteCandidates.
    bool takeRemoteCandidate();
    // An ICE restart begins a new negotiation: its candidates count afresh.
    void newNegotiation() { m_remoteIceCount = 0; }

    // ---- peer and connection (call_peer.cpp) ----
    QCoro::Task<void> preparePeer(bool ringtoneAlreadyReleased);
    // Makes an offer, sets it as the local description and returns its
    // sanitised map; throws if the call went meanwhile.
    QCoro::Task<QJsonObject> setLocalOffer(PeerConnection *peer, OfferOptions options);
    // The caller's ICE restart offer (the supervisor decides when).
    QCoro::Task<void> sendRestartOffer();
    // A new offer on the running session, in either role, when a track
    // needs an m-line it has not got (a share in a voice call). The remote
    // description of the session stays applied while it waits: candidates
    // and restarts go on, and a far end that ignores it never holds the
    // call up.
    QCoro::Task<void> sendRenegotiationOffer();
    // Our offer stood unanswered for the lapse time.
    void renegotiationLapsed();
    // Our standing offer is answered, or replaced by a restart.
    void endRenegotiation();
    void installPeerHandlers(PeerConnection *peer);
    // One look at the connection: marked connected when it is up.
    void probe() override;
    void markConnected();
    void applyAnswerClock(std::optional<QDateTime> at);
    QCoro::Task<void> flushLocalIce();
    // One candidate's tries; false when every try failed.
    QCoro::Task<bool> sendLocalIce(QJsonObject candidate);
    QCoro::Task<void> flushPendingIce();

    Context m_context;
    CallSignalingService *m_signaling;
    CallEffectSink &m_sink;
    CallSession m_facts;
    // Every request of this call ends with it.
    RequestScope m_requests;
    // Children, made by the constructor, deleted before the facts.
    CallMedia *m_media;
    CallSupervisor *m_supervisor;
    bool m_inHand = true;
    bool m_leaving = false;

    QList<IceCandidate> m_pendingRemoteIce;
    // Every remote candidate of the offer being answered, so another Accept
    // after a failed one gives the new peer the candidates the old one had.
    QList<IceCandidate> m_offerIce;
    QList<QJsonObject> m_pendingLocalIce;
    int m_remoteIceCount = 0;
    // Our renegotiation offer is the local description and unanswered; one
    // was asked for while the call could not take it yet.
    bool m_reofferStanding = false;
    bool m_renegotiationWanted = false;
    // Runs from making our offer to its lapse: no second offer meanwhile.
    QTimer *m_reofferLapse = nullptr;
    bool m_shareUnseenNotice = false;
    bool m_shareUnseenTold = false;
    // One local candidate flush at a time.
    bool m_flushingLocalIce = false;
    // The caller's candidates wait for the offer's reply, which may rename the call.
    bool m_offerReplyPending = false;
};
