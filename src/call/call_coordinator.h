#pragma once

#include "call/call_session.h"
#include "models/call_signal.h"
#include "net/request_scope.h"
#include "utils/repeated_failure_log.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class ApiClient;
class Call;
class CallEffectSink;
class CallSignalPump;
class CallSignalingService;
class QTimer;
class WebRtcCallController;
class WindowHost;

// What the call page is opened with.
struct CallPageRequest {
    bool incoming = false;
    bool autoAccept = false;
};

// How the orchestration reaches the UI, installed by the app: the core
// library knows no widgets. Every member may be empty (nothing happens).
struct CallPages {
    // A page can be shown now (the root navigator exists).
    std::function<bool()> available;
    // Shows the call page; completes when it has left the navigator.
    std::function<QCoro::Task<void>(CallPageRequest)> show;
    // Removes the call page wherever it is in the stack.
    std::function<void()> close;
    // A short message in the window (start failures, missing permission).
    std::function<void(QString)> message;
};

// Insertion-ordered set of call ids that keeps only the newest `limit`.
class RecentIds {
public:
    explicit RecentIds(int limit) : m_limit(limit) {}
    bool contains(const QString &id) const { return m_ids.contains(id); }
    void add(const QString &id);
    int size() const { return int(m_ids.size()); }
    const QList<QString> &ids() const { return m_ids; }
    void clear() { m_ids.clear(); }

private:
    int m_limit;
    QList<QString> m_ids;
};

// Decides about calls for the whole app: presents the offer to ring (through
// the page seam), turns other callers away as busy, places outgoing calls,
// keeps minimised calls and acts on stored call actions. The facts of the
// call in hand are the call's own; this keeps only what it decided (which
// offer it presents, the handled and busy ids, minimised). It runs no effect
// itself: it raises events, to the call in hand, or with no call in hand to
// the effect sink; the background poll's findings come through it too. A
// call it placed or presented is forgotten once it has ended, a turn after
// its views heard of the end. Owns the signal pump and runs the
// orchestration's poll: it asks the pump for a batch and reads it here.
// Emits changed() after every change.
//
// call_coordinator.cpp holds polling and presentation, _calls.cpp the busy
// rule, placed and minimised calls and call actions, _offer.cpp the stored
// offer.
class CallCoordinator : public QObject {
    Q_OBJECT
public:
    using Lookup = std::function<std::optional<QString>(qint64 userId)>;
    using Clock = std::function<QDateTime()>; // UTC
    using ResumedProbe = std::function<bool()>;

    static constexpr int kHandledLimit = 80;
    static constexpr int kBusyLimit = 40;
    static constexpr std::chrono::seconds kFreshness{45};
    static constexpr const char *kBannerPrefix = "Another call from ";

    // The rules' times; tests shorten them.
    struct Timings {
        std::chrono::milliseconds poll{80};
        std::chrono::milliseconds banner{4000};
        std::chrono::milliseconds navigatorPause{50};
        int navigatorTries = 80;
        std::chrono::milliseconds resumePause{100};
        int resumeTries = 80;
        // A page opened to answer tries this often, this far apart.
        std::chrono::milliseconds autoAnswerPause{100};
        int autoAnswerTries = 30;
    };

    // `effects` must outlive the coordinator.
    CallCoordinator(CallSignalingService *signaling, WebRtcCallController *webrtc, CallEffectSink &effects,
                    QObject *parent = nullptr);
    ~CallCoordinator() override;

    WebRtcCallController *webrtc() const { return m_webrtc; }
    CallSignalingService *signaling() const { return m_signaling; }

    void setPages(CallPages pages) { m_pages = std::move(pages); }
    // Brings the window forward for a presented call; null: nothing.
    void setWindowHost(WindowHost *window) { m_window = window; }
    const CallPages &pages() const { return m_pages; }
    const Lookup &nameLookup() const { return m_nameLookup; }
    void setNameLookup(Lookup lookup) { m_nameLookup = std::move(lookup); }
    const Lookup &avatarLookup() const { return m_avatarLookup; }
    void setAvatarLookup(Lookup lookup) { m_avatarLookup = std::move(lookup); }
    void setTimings(const Timings &timings);
    void setClock(Clock clock) { m_clock = std::move(clock); }
    void setResumedProbe(ResumedProbe probe) { m_resumed = std::move(probe); }

    // A call is presented, placed, minimised or live: another caller is busy.
    bool busy() const;
    bool presenting() const { return m_presenting; }
    bool minimized() const { return m_minimized; }
    // Between stopPolling (sign-out) and the next startPolling nothing asks
    // the service about calls: no check, no resume, no warm-start poll.
    bool signedOut() const { return m_signedOut; }
    // Sets the flag alone (the bubble follows it); minimizeCall is the rule.
    void setMinimized(bool minimized);
    bool polling() const { return m_polling; }
    // The owner of the signal cursor and of both polls on it (the call's own and this one's).
    CallSignalPump *signalPump() const { return m_pump; }
    bool pollRunning() const { return m_pollRunning; }
    bool firstPollDone() const { return m_firstPollDone; }
    // The call id of the offer taken in hand to present (the controller
    // holds the offer itself once it rings).
    const std::optional<QString> &incomingOfferId() const { return m_incomingOfferId; }
    std::optional<QString> anotherCallBanner() const { return m_anotherCallBanner; }
    const RecentIds &handledCallIds() const { return m_handled; }
    const RecentIds &busyRejectedIds() const { return m_busyRejected; }
    qint64 lastPersistedCursor() const { return m_lastPersistedCursor; }
    // An auto-answer is waiting for the call in hand (or for the next one
    // presented) and has not expired.
    bool autoAnswerPending() const;
    void clearAutoAnswerPending();
    // Minimised and the call still alive.
    bool showCallBubble() const;

    // Once after the first frame; loads the token on its own.
    QCoro::Task<void> warmStart(ApiClient *api);
    void startPolling(std::optional<qint64> userId = std::nullopt);
    void stopPolling();
    // One incoming-call check; also run by the home screen's reload.
    QCoro::Task<void> checkIncoming();
    QCoro::Task<void> persistNativeCallCursor();
    QCoro::Task<void> onAppResumed();
    QCoro::Task<void> onAppBackgrounded();
    QCoro::Task<void> consumeStoredCallAction();
    // A notification action word ("answer", "decline", "incoming", "open").
    void onNativeCallAction(const QString &action);

    // Places a call; completes when its call page has closed.
    QCoro::Task<void> placeCall(CallTarget target);
    // A call may be placed in a moment (the pointer is on a call button):
    // the engine loads and warms now, off the UI thread, so the first
    // offer does not wait for it. Nothing when signed out or in a call.
    void prepareCall();
    // The desktop grants at once.
    QCoro::Task<bool> ensureCallPermission(bool video);
    void showMicDeniedHelp(bool video);
    void minimizeCall();
    QCoro::Task<void> restoreCall();
    QCoro::Task<void> endCallFromBubble();
    // Sign-out: polling stops, a call in progress is ended (the peer hears
    // of it while the token still counts) and its page or bubble goes.
    QCoro::Task<void> endForSignOut();

    // Offer tests at the coordinator's clock.
    bool isFreshOffer(const CallSignal &offer) const;
    static bool isRestartOffer(const CallSignal &offer);

Q_SIGNALS:
    void changed();
    // A call it placed or presented ended and is let go now: its views keep
    // how it ended.
    void callOver(const Call *call);

private:
    struct AutoAnswer {
        std::optional<QString> callId; // none: the next call presented
        QDateTime expiresAt;
    };

    QDateTime now() const;
    bool idleOrEnded() const;
    std::optional<QString> currentCallId() const;
    // The call in hand's id and held offer; none between calls.
    std::optional<QString> callInHandId() const;
    std::optional<CallSignal> heldOfferInHand() const;
    void startTimer();
    QCoro::Task<void> checkBody();
    bool hasSession() const;
    void firstPollRule(const CallPollResult &result);
    // Takes the offer in hand and starts presenting it (not awaited: the
    // presentation keeps to itself through `presenting`).
    void beginPresentation(const CallSignal &offer, const QList<CallSignal> &batch);
    QCoro::Task<void> presentIncoming(CallSignal offer);
    // The page of a presentation closed: nothing is presented any more. A
    // call still live there (its page went from outside) ends, unheard by
    // the other side; an offer that never became a call is forgotten.
    QCoro::Task<void> afterCallUiClosed();
    // The calls this placed or presented end by themselves: at their end
    // the call counts as handled, a presented offer is forgotten, the bubble
    // goes, and the call is let go a turn later.
    void watch(Call *call);
    void callEnded(Call *call);
    // Lets the call in hand go once it is no longer live (ended, or still
    // hanging up, which it finishes by itself).
    void forgetEnded(QPointer<Call> call);
    // The incoming-call notice has served: the call in hand takes it down,
    // or the row of no call.
    QCoro::Task<void> noticeHandled();
    // What the background poll found: a call it rang, the end of the one it
    // rang or that was named active.
    void installBackgroundCalls();
    QCoro::Task<void> tryPresentCachedOffer();
    void cacheOffer(const CallSignal &offer);
    void clearCachedOffer();
    // A presented call that was answered, declined or ended: its stored
    // offer gives way to a mark that keeps it from ringing again after a
    // restart; nothing is kept of an offer that can no longer ring.
    void forgetOffer(const std::optional<CallSignal> &handled);
    // The same for the offer of `callId` as stored when it was presented.
    void forgetStoredOffer(const std::optional<QString> &callId);
    // The offer in hand: the ringing call's, else the one stored to present.
    std::optional<CallSignal> offerInHand() const;
    // The stored mark's call counts as handled (and a stale mark goes).
    void adoptHandledMark();
    // The stored offer to present; `orMark`: or the mark of a handled one.
    std::optional<CallSignal> readCachedOffer(bool orMark = false) const;
    // The orchestration's poll: the incoming check with no call in hand,
    // else one read for the busy rule; one tick at a time (pollRunning).
    void retimePoll();
    QCoro::Task<void> pollTick();
    QCoro::Task<void> checkWhileBusy();
    // The busy rule on a batch read while a call is in hand.
    QCoro::Task<void> busyRule(CallPollResult result);
    QCoro::Task<void> rejectOfferAsBusy(CallSignal offer);
    void showAnotherCallBanner(const QString &name);
    void onWebrtcChanged();
    void warmEngine();
    void armAutoAnswer(std::optional<CallSignal> forOffer);
    void bindAutoAnswer(const QString &callId);
    QCoro::Task<void> handleAnswerFromNotification();
    QCoro::Task<void> declineFromNotification();
    QCoro::Task<void> wakePresentIncoming();
    QCoro::Task<void> autoAnswerWhileShown(bool autoAccept);
    QCoro::Task<bool> answerRinging(bool askPermission);
    QCoro::Task<bool> waitUntilResumed(int tries);
    QCoro::Task<void> pause(std::chrono::milliseconds ms);
    QString callerName(const CallSignal &offer, const QString &fallback) const;
    // Logs a failed poll once, not at every tick it repeats on.
    void pollFailed(const char *what, const QString &reason);
    void pollWorked();

    CallSignalingService *m_signaling;
    WebRtcCallController *m_webrtc;
    CallEffectSink &m_effects;
    CallPages m_pages;
    WindowHost *m_window = nullptr;
    Lookup m_nameLookup;
    Lookup m_avatarLookup;
    Timings m_timings;
    Clock m_clock;
    ResumedProbe m_resumed;

    CallSignalPump *m_pump;
    QTimer *m_pollTimer = nullptr;
    QTimer *m_bannerTimer = nullptr;
    std::optional<QString> m_incomingOfferId;
    std::optional<QString> m_anotherCallBanner;
    RecentIds m_busyRejected{kBusyLimit};
    RecentIds m_handled{kHandledLimit};
    bool m_presenting = false;
    bool m_polling = false;
    bool m_pollRunning = false;
    bool m_firstPollDone = false;
    bool m_minimized = false;
    bool m_signedOut = false;
    std::optional<AutoAnswer> m_autoAnswer;
    qint64 m_lastPersistedCursor = -1;
    RepeatedFailureLog m_pollFailures;
    // The orchestration's own requests (busy and declined ends, the pending offer).
    RequestScope m_requests;
};
