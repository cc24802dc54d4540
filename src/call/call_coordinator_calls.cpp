// The busy rule, outgoing, minimised and restored calls, and call actions.
#include "call/call_coordinator.h"
#include "call/call_coordinator_rules.h"

#include "call/call_effects.h"
#include "call/call_signal_pump.h"
#include "call/webrtc_call_controller.h"
#include "platform/errors.h"
#include "services/calls/call_signaling_service.h"
#include "services/notifications/notification_service.h"
#include "utils/logging.h"

#include <QGuiApplication>
#include <QTimer>

#include <QCoroTimer>

#include <exception>

using namespace CallCoordinatorRules;

// ---- busy rule ----

QCoro::Task<void> CallCoordinator::checkWhileBusy()
{
    if (m_pollRunning)
        co_return;
    m_pollRunning = true;
    QPointer<CallCoordinator> self(this);
    try {
        std::optional<CallPollResult> polled = co_await m_pump->fetch();
        if (self && polled)
            co_await busyRule(std::move(*polled));
        if (self)
            pollWorked();
    } catch (const std::exception &e) {
        if (self)
            pollFailed("busy rule failed:", QString::fromUtf8(e.what()));
    } catch (...) {
    }
    if (self)
        m_pollRunning = false;
}

QCoro::Task<void> CallCoordinator::busyRule(CallPollResult result)
{
    QPointer<CallCoordinator> self(this);
    const std::optional<QString> current = currentCallId();
    if (m_webrtc->stage() == CallStage::incoming && current) {
        for (const CallSignal &s : result.signals) {
            if (s.kind() != CallSignalKind::End || s.callId != *current)
                continue;
            const CallEndReason reason = s.endReason();
            if (!callEndedElsewhere(reason))
                continue;
            m_handled.add(*current);
            // Its end silences it and takes its notice down.
            {
                auto step = hangUpCall(m_webrtc->call(), false, reason);
                co_await quietly(step);
            }
            if (!self)
                co_return;
            if (m_pages.close)
                m_pages.close();
            break;
        }
    }

    for (const CallSignal &s : result.signals) {
        if (s.kind() != CallSignalKind::Offer || isRestartOffer(s) || (current && s.callId == *current))
            continue;
        co_await rejectOfferAsBusy(s);
        if (!self)
            co_return;
    }
    if (result.pendingOffer) {
        const CallSignal p = *result.pendingOffer;
        if (!isRestartOffer(p) && (!current || p.callId != *current))
            co_await rejectOfferAsBusy(p);
        if (!self)
            co_return;
    }
}

QCoro::Task<void> CallCoordinator::rejectOfferAsBusy(CallSignal offer)
{
    const std::optional<QString> current = currentCallId();
    if (isRestartOffer(offer) || offer.callId.isEmpty() || offer.callId == QLatin1String("null")
        || m_busyRejected.contains(offer.callId) || (current && *current == offer.callId)
        || m_handled.contains(offer.callId) || !isFreshOffer(offer))
        co_return;
    // Remembered before the service hears of it: a failed end is not repeated.
    m_busyRejected.add(offer.callId);
    m_handled.add(offer.callId);
    showAnotherCallBanner(callerName(offer, QStringLiteral("Someone")));
    CallSignalingService *signaling = m_signaling;
    {
        auto step =
            signaling->endCall(m_requests, offer.callId, offer.conversationId, callEndReasonText(CallEndReason::Busy));
        co_await quietly(step);
    }
}

void CallCoordinator::showAnotherCallBanner(const QString &name)
{
    m_anotherCallBanner = QLatin1String(kBannerPrefix) + name;
    Q_EMIT changed();
    if (!m_bannerTimer) {
        m_bannerTimer = new QTimer(this);
        m_bannerTimer->setSingleShot(true);
        connect(m_bannerTimer, &QTimer::timeout, this, [this] {
            m_anotherCallBanner.reset();
            Q_EMIT changed();
        });
    }
    m_bannerTimer->start(m_timings.banner);
}

// ---- outgoing, minimised and restored calls ----

QCoro::Task<bool> CallCoordinator::ensureCallPermission(bool video)
{
    Q_UNUSED(video)
    co_return true;
}

void CallCoordinator::showMicDeniedHelp(bool video)
{
    if (m_pages.message)
        m_pages.message(video ? QStringLiteral("Microphone and camera permission required")
                              : QStringLiteral("Microphone permission is required for calls"));
}

QCoro::Task<void> CallCoordinator::placeCall(CallTarget target)
{
    const bool video = target.video;
    if (m_presenting || !idleOrEnded())
        co_return;
    // The start of the way to the callee's ringing page (bench/ring_two_clients).
    qCDebug(lcCall) << "call placed:" << (video ? "video" : "voice");
    // Taken before the first wait, so an offer presented meanwhile cannot
    // overwrite the call being placed.
    m_presenting = true;
    // An offer left unpresented stays stored; this call is no presented one.
    m_incomingOfferId.reset();
    Q_EMIT changed();
    warmEngine();
    QPointer<CallCoordinator> self(this);
    try {
        {
            auto step = m_webrtc->reset();
            co_await quietly(step);
        }
        if (!self)
            co_return;
        const bool granted = co_await ensureCallPermission(video);
        if (!self)
            co_return;
        if (!granted) {
            showMicDeniedHelp(video);
            m_presenting = false;
            Q_EMIT changed();
            co_return;
        }
        // The call's facts are in hand at once, for the page; its media
        // start a frame later, once the page is drawn.
        QCoro::Task<void> placing = m_webrtc->startOutgoing(target);
        watch(m_webrtc->call());
        std::optional<QCoro::Task<void>> page;
        if (m_pages.show) {
            CallPageRequest request;
            page.emplace(m_pages.show(request));
        }
        try {
            co_await std::move(placing);
            if (!self)
                co_return;
            if (const std::optional<QString> id = callInHandId())
                m_handled.add(*id);
        } catch (const std::exception &e) {
            if (!self)
                co_return;
            if (m_pages.message)
                m_pages.message(errorText(e));
            if (m_pages.close)
                m_pages.close();
        }
        if (page)
            co_await std::move(*page);
    } catch (...) {
    }
    if (!self)
        co_return;
    co_await afterCallUiClosed();
}

void CallCoordinator::minimizeCall()
{
    const CallStage phase = m_webrtc->stage();
    if (phase != CallStage::outgoing && phase != CallStage::connecting && phase != CallStage::connected)
        return;
    m_minimized = true;
    Q_EMIT changed();
}

QCoro::Task<void> CallCoordinator::restoreCall()
{
    if (!m_minimized || !callStageLive(m_webrtc->stage()) || m_presenting || !m_pages.show || !m_pages.available
        || !m_pages.available())
        co_return;
    QPointer<CallCoordinator> self(this);
    m_minimized = false;
    Q_EMIT changed();
    m_presenting = true;
    try {
        CallPageRequest request;
        request.incoming = m_webrtc->stage() == CallStage::incoming;
        autoAnswerWhileShown(false);
        co_await m_pages.show(request);
    } catch (...) {
    }
    if (!self)
        co_return;
    co_await afterCallUiClosed();
}

QCoro::Task<void> CallCoordinator::endCallFromBubble()
{
    QPointer<CallCoordinator> self(this);
    QPointer<Call> call = m_webrtc->call();
    if (m_webrtc->stage() == CallStage::incoming) {
        auto step = declineCall(call);
        co_await quietly(step);
    } else {
        auto step = hangUpCall(call);
        co_await quietly(step);
    }
    if (!self)
        co_return;
    // No page shows its end: it goes with the bubble, now.
    forgetEnded(call);
    setMinimized(false);
}

QCoro::Task<void> CallCoordinator::endForSignOut()
{
    QPointer<CallCoordinator> self(this);
    stopPolling();
    clearAutoAnswerPending();
    const CallStage phase = m_webrtc->stage();
    if (phase == CallStage::incoming) {
        auto step = declineCall(m_webrtc->call());
        co_await quietly(step);
    } else if (callStageLive(phase)) {
        auto step = hangUpCall(m_webrtc->call());
        co_await quietly(step);
    }
    if (!self)
        co_return;
    if (m_pages.close)
        m_pages.close();
    if (m_minimized) {
        // No page shows its end: it goes with the bubble, now.
        forgetEnded(m_webrtc->call());
        setMinimized(false);
    }
    clearCachedOffer();
}

void CallCoordinator::onWebrtcChanged()
{
    retimePoll();
    // A minimised call gone without an end of its own takes the bubble along.
    if (m_minimized && !m_webrtc->call())
        m_minimized = false;
    if (m_minimized)
        Q_EMIT changed();
}

// ---- call actions ----

QCoro::Task<void> CallCoordinator::consumeStoredCallAction()
{
    NotificationService &notes = m_effects.notices();
    const bool flag = notes.consumeAutoAnswerFlag();
    const CallActionKind action = callActionOf(notes.consumePendingCallAction());
    if (flag || action == CallActionKind::Answer) {
        armAutoAnswer(offerInHand());
        co_await handleAnswerFromNotification();
    } else if (action == CallActionKind::Incoming || action == CallActionKind::Open) {
        co_await wakePresentIncoming();
    } else if (action == CallActionKind::Decline) {
        co_await declineFromNotification();
    }
}

void CallCoordinator::onNativeCallAction(const QString &word)
{
    switch (callActionOf(word)) {
    case CallActionKind::Answer:
        armAutoAnswer(offerInHand());
        m_effects.notices().markAutoAnswer();
        handleAnswerFromNotification();
        break;
    case CallActionKind::Open:
    case CallActionKind::Incoming: wakePresentIncoming(); break;
    case CallActionKind::Decline: declineFromNotification(); break;
    case CallActionKind::None: break;
    }
}

// A ringing call whose page is up answers by itself when that was asked
// for (the page was opened to answer, or a stored "answer" is pending),
// within about 3 s of the page showing.
QCoro::Task<void> CallCoordinator::autoAnswerWhileShown(bool autoAccept)
{
    QPointer<CallCoordinator> self(this);
    // The page is pushed first.
    co_await pause(std::chrono::milliseconds(0));
    for (int pass = 0; self && pass < m_timings.autoAnswerTries; ++pass) {
        if (!m_presenting)
            co_return;
        const CallStage phase = m_webrtc->stage();
        if (phase == CallStage::connecting || phase == CallStage::connected)
            co_return;
        if (phase == CallStage::incoming && (autoAccept || autoAnswerPending())) {
            try {
                co_await answerRinging(true);
            } catch (...) {
                // The call shows what went wrong; Accept stays.
            }
            co_return;
        }
        co_await pause(m_timings.autoAnswerPause);
    }
}

// Answers the ringing call from outside its page: the answer (which
// silences it and takes its notice down), the pending auto-answer spent.
// False when it did not answer (no permission, the call moved on, gone).
QCoro::Task<bool> CallCoordinator::answerRinging(bool askPermission)
{
    QPointer<CallCoordinator> self(this);
    if (askPermission) {
        const bool granted = co_await ensureCallPermission((m_webrtc->call() && m_webrtc->call()->facts().video));
        if (!self || !granted || m_webrtc->stage() != CallStage::incoming)
            co_return false;
    }
    co_await acceptCall(m_webrtc->call());
    if (!self)
        co_return false;
    clearAutoAnswerPending();
    co_return true;
}

QCoro::Task<void> CallCoordinator::handleAnswerFromNotification()
{
    QPointer<CallCoordinator> self(this);
    co_await noticeHandled();
    if (!self)
        co_return;
    const CallStage phase = m_webrtc->stage();
    if (phase == CallStage::outgoing || phase == CallStage::connecting || phase == CallStage::connected) {
        clearAutoAnswerPending();
        co_return;
    }
    if (phase == CallStage::incoming && autoAnswerPending()) {
        try {
            const bool answered = co_await answerRinging(false);
            if (!self || answered)
                co_return;
        } catch (...) {
            if (!self)
                co_return;
        }
    }
    co_await wakePresentIncoming();
}

QCoro::Task<void> CallCoordinator::declineFromNotification()
{
    QPointer<CallCoordinator> self(this);
    try {
        if (heldOfferInHand() && m_webrtc->stage() == CallStage::incoming) {
            // Its end silences it, takes its notice down and clears the
            // active call.
            const std::optional<CallSignal> declined = heldOfferInHand();
            co_await declineCall(m_webrtc->call());
            if (!self)
                co_return;
            forgetOffer(declined);
            // Only the ringing page just declined; never a call in progress.
            if (m_pages.close)
                m_pages.close();
            co_return;
        }
        // No call rings here: what rang for the notice stops all the same.
        {
            QCoro::Task<void> step = m_effects.runWithoutCall(CallEvent::HangUp);
            co_await std::move(step);
        }
        if (!self)
            co_return;
        std::optional<CallSignal> declined;
        if (const std::optional<CallSignal> cached = readCachedOffer();
            cached && !m_handled.contains(cached->callId) && isFreshOffer(*cached)) {
            // Declined before its page showed: the caller still hears of it,
            // and the offer is never presented afterwards.
            declined = cached;
            m_handled.add(cached->callId);
            CallSignalingService *signaling = m_signaling;
            {
                auto step = signaling->endCall(m_requests, cached->callId, cached->conversationId,
                                               callEndReasonText(CallEndReason::Declined));
                co_await quietly(step);
            }
            if (!self)
                co_return;
        }
        forgetOffer(declined);
    } catch (...) {
    }
}

QCoro::Task<void> CallCoordinator::wakePresentIncoming()
{
    QPointer<CallCoordinator> self(this);
    co_await waitUntilResumed(m_timings.resumeTries);
    if (!self || m_presenting)
        co_return;
    co_await tryPresentCachedOffer();
    if (!self)
        co_return;
    if (!m_presenting && !m_minimized && idleOrEnded())
        checkIncoming();
}

QCoro::Task<bool> CallCoordinator::waitUntilResumed(int tries)
{
    QPointer<CallCoordinator> self(this);
    const auto resumed = [this]() {
        if (m_resumed)
            return m_resumed();
        auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
        return !app || QGuiApplication::applicationState() == Qt::ApplicationActive;
    };
    for (int i = 0; i < tries; ++i) {
        if (resumed())
            co_return true;
        co_await pause(m_timings.resumePause);
        if (!self)
            co_return false;
    }
    co_return false;
}
