#include "call/call_coordinator.h"
#include "call/call_coordinator_rules.h"

#include "call/call_effects.h"
#include "call/call_signal_pump.h"
#include "call/webrtc_call_controller.h"
#include "config/pref_keys.h"
#include "platform/preferences.h"
#include "platform/webrtc_engine.h"
#include "platform/window_host.h"
#include "net/api_client.h"
#include "services/calls/call_signaling_service.h"
#include "services/notifications/notification_service.h"
#include "utils/logging.h"

#include <QTimer>

#include <QCoroTimer>

#include <exception>

using namespace CallCoordinatorRules;

CallCoordinatorRules::CallActionKind CallCoordinatorRules::callActionOf(const std::optional<QString> &word)
{
    if (!word)
        return CallActionKind::None;
    if (*word == CallAction::answer)
        return CallActionKind::Answer;
    if (*word == CallAction::decline)
        return CallActionKind::Decline;
    if (*word == CallAction::incoming)
        return CallActionKind::Incoming;
    if (*word == CallAction::open)
        return CallActionKind::Open;
    return CallActionKind::None;
}

void RecentIds::add(const QString &id)
{
    if (m_ids.contains(id))
        return;
    m_ids.append(id);
    while (m_ids.size() > m_limit)
        m_ids.removeFirst();
}

CallCoordinator::CallCoordinator(CallSignalingService *signaling, WebRtcCallController *webrtc, CallEffectSink &effects,
                                 QObject *parent)
    : QObject(parent)
    , m_signaling(signaling)
    , m_webrtc(webrtc)
    , m_effects(effects)
{
    QPointer<CallCoordinator> self(this);
    m_effects.notices().setCallActionHandler([self](const QString &action) {
        if (self)
            self->onNativeCallAction(action);
    });
    installBackgroundCalls();
    connect(m_webrtc, &WebRtcCallController::changed, this, &CallCoordinator::onWebrtcChanged);
    m_pump = new CallSignalPump(signaling, webrtc, this);
}

void CallCoordinator::installBackgroundCalls()
{
    QPointer<CallCoordinator> self(this);
    NotificationService::BackgroundCallHandler handler;
    handler.rang = [self](const QString &callId) {
        if (self)
            self->m_effects.runWithoutCall(CallEvent::Announce, callId);
    };
    handler.ended = [self]() -> QCoro::Task<void> {
        if (!self)
            co_return;
        QCoro::Task<void> step = self->m_effects.runWithoutCall(CallEvent::Withdrawn);
        co_await std::move(step);
    };
    m_effects.notices().setBackgroundCallHandler(std::move(handler));
}

void CallCoordinator::setTimings(const Timings &timings)
{
    m_timings = timings;
    if (m_pollTimer)
        m_pollTimer->setInterval(m_timings.poll);
}

CallCoordinator::~CallCoordinator()
{
    m_effects.notices().setCallActionHandler({});
    m_effects.notices().setBackgroundCallHandler({});
}

QDateTime CallCoordinator::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

bool CallCoordinator::idleOrEnded() const
{
    return !callStageLive(m_webrtc->stage());
}

bool CallCoordinator::busy() const
{
    return m_presenting || m_minimized || callStageLive(m_webrtc->stage());
}

std::optional<QString> CallCoordinator::callInHandId() const
{
    const Call *call = m_webrtc->call();
    return call ? call->facts().callId : std::nullopt;
}

std::optional<CallSignal> CallCoordinator::heldOfferInHand() const
{
    const Call *call = m_webrtc->call();
    return call ? call->facts().heldOffer : std::nullopt;
}

std::optional<QString> CallCoordinator::currentCallId() const
{
    if (callInHandId())
        return callInHandId();
    return m_incomingOfferId;
}

void CallCoordinator::setMinimized(bool minimized)
{
    if (m_minimized == minimized)
        return;
    m_minimized = minimized;
    Q_EMIT changed();
}

bool CallCoordinator::isFreshOffer(const CallSignal &offer) const
{
    return CallOffer::isFresh(offer, now());
}

bool CallCoordinator::isRestartOffer(const CallSignal &offer)
{
    return CallOffer::isRestart(offer);
}

bool CallCoordinator::showCallBubble() const
{
    return m_minimized && callStageLive(m_webrtc->stage());
}

// ---- auto-answer ----

bool CallCoordinator::autoAnswerPending() const
{
    if (!m_autoAnswer || now() > m_autoAnswer->expiresAt)
        return false;
    if (!m_autoAnswer->callId)
        return true;
    const std::optional<QString> current = currentCallId();
    return !current || *current == *m_autoAnswer->callId;
}

void CallCoordinator::clearAutoAnswerPending()
{
    m_autoAnswer.reset();
}

void CallCoordinator::armAutoAnswer(std::optional<CallSignal> forOffer)
{
    // An answer picked for one ringing call: it lives as long as that
    // offer may ring, and never answers anybody else.
    AutoAnswer a;
    QDateTime from = now();
    if (forOffer) {
        a.callId = forOffer->callId;
        if (forOffer->createdAt && forOffer->createdAt->isValid())
            from = forOffer->createdAt->toUTC();
    }
    a.expiresAt = from.addSecs(kFreshness.count());
    m_autoAnswer = a;
}

void CallCoordinator::bindAutoAnswer(const QString &callId)
{
    if (m_autoAnswer && !m_autoAnswer->callId && now() <= m_autoAnswer->expiresAt)
        m_autoAnswer->callId = callId;
}

// ---- polling ----

void CallCoordinator::startTimer()
{
    m_firstPollDone = false;
    m_polling = true;
    retimePoll();
    pollTick();
}

void CallCoordinator::retimePoll()
{
    // Between start and stop (signed in); and the busy rule for as long as
    // a call's signals are live (a session of its own, as in a peer that
    // never signed in through the UI).
    const Call *call = m_webrtc->call();
    const bool wanted = m_polling || (call && call->signalsLive());
    if (!wanted) {
        if (m_pollTimer)
            m_pollTimer->stop();
        return;
    }
    if (!m_pollTimer) {
        m_pollTimer = new QTimer(this);
        connect(m_pollTimer, &QTimer::timeout, this, &CallCoordinator::pollTick);
    }
    if (!m_pollTimer->isActive())
        m_pollTimer->start(m_timings.poll);
}

QCoro::Task<void> CallCoordinator::pollTick()
{
    if (busy())
        co_await checkWhileBusy();
    else if (m_polling)
        co_await checkIncoming();
}

QCoro::Task<void> CallCoordinator::warmStart(ApiClient *api)
{
    QPointer<CallCoordinator> self(this);
    QPointer<ApiClient> client(api);
    {
        auto step = m_effects.prepareTones();
        co_await quietly(step);
    }
    if (!self || !client)
        co_return;
    {
        auto step = client->loadToken();
        co_await quietly(step);
    }
    if (!self || !client)
        co_return;
    if (client->token().isEmpty()) {
        co_await consumeStoredCallAction();
        co_return;
    }
    co_await tryPresentCachedOffer();
    if (!self)
        co_return;
    co_await consumeStoredCallAction();
    if (!self)
        co_return;
    // Signed out while the warm start waited: polling starts at sign-in.
    if (m_signedOut)
        co_return;
    m_signaling->fetchIceServers(m_requests, true);
    if (!polling())
        startTimer();
}

void CallCoordinator::startPolling(std::optional<qint64>)
{
    m_signedOut = false;
    if (!polling())
        startTimer();
    consumeStoredCallAction();
}

void CallCoordinator::stopPolling()
{
    m_signedOut = true;
    m_polling = false;
    retimePoll();
    m_incomingOfferId.reset();
    m_firstPollDone = false;
}

QCoro::Task<void> CallCoordinator::tryPresentCachedOffer()
{
    if (m_signedOut || m_presenting || m_minimized || !idleOrEnded())
        co_return;
    adoptHandledMark();
    const std::optional<QString> text = Preferences::instance().getString(PrefKeys::pendingIncomingOffer);
    if (!text || text->isEmpty())
        co_return;
    // Unreadable text stays where it is: it is not ours to throw away.
    const std::optional<CallSignal> offer = readCachedOffer();
    if (!offer)
        co_return;
    if (m_handled.contains(offer->callId) || !isFreshOffer(*offer) || isRestartOffer(*offer)) {
        forgetOffer(m_handled.contains(offer->callId) ? offer : std::nullopt);
        co_return;
    }
    QPointer<CallCoordinator> self(this);
    if (m_webrtc->stage() == CallStage::ended) {
        {
            auto step = m_webrtc->reset();
            co_await quietly(step);
        }
        if (!self || m_presenting || m_minimized || !idleOrEnded())
            co_return;
    }
    m_incomingOfferId = offer->callId;
    Q_EMIT changed();
    presentIncoming(*offer);
}

// ---- incoming-call check ----

// Before a sign-in (or before the stored token is read) there is nobody to
// ask about: the service would only refuse.
bool CallCoordinator::hasSession() const
{
    return m_signaling && m_signaling->api() && !m_signaling->api()->token().isEmpty();
}

QCoro::Task<void> CallCoordinator::checkIncoming()
{
    if (m_signedOut || !hasSession() || m_pollRunning || m_presenting || m_minimized || !idleOrEnded())
        co_return;
    m_pollRunning = true;
    QPointer<CallCoordinator> self(this);
    bool failed = false;
    try {
        co_await checkBody();
        if (self)
            pollWorked();
    } catch (const std::exception &e) {
        if (self)
            pollFailed("incoming-call check failed:", QString::fromUtf8(e.what()));
        failed = true;
    } catch (...) {
        failed = true;
    }
    if (self) {
        m_pollRunning = false;
        // A reply taken but not read to its end is read again.
        if (failed)
            m_signaling->forgetLastPoll();
    }
}

void CallCoordinator::beginPresentation(const CallSignal &offer, const QList<CallSignal> &batch)
{
    qCDebug(lcCall) << "offer to present:" << offer.id;
    m_pump->raiseCursor(offer.id);
    m_pump->raiseCursor(m_webrtc->bufferRemoteIceCandidates(batch, offer.callId));
    m_incomingOfferId = offer.callId;
    cacheOffer(offer);
    Q_EMIT changed();
    // Not awaited: `presenting` is set at once and keeps presentations
    // apart, and the busy poll must run while this call's page is up.
    presentIncoming(offer);
}

QCoro::Task<void> CallCoordinator::checkBody()
{
    QPointer<CallCoordinator> self(this);
    co_await tryPresentCachedOffer();
    if (!self || m_presenting || m_minimized || !idleOrEnded())
        co_return;
    if (m_webrtc->stage() == CallStage::ended) {
        {
            auto step = m_webrtc->reset();
            co_await quietly(step);
        }
        if (!self)
            co_return;
    }
    CallSignalingService *signaling = m_signaling;
    // A first check reads whatever comes; later ones skip a reply that is
    // the same as the last, which was read in full.
    if (!m_firstPollDone)
        signaling->forgetLastPoll();
    const std::optional<CallPollResult> polled = co_await m_pump->fetch(true);
    if (!self)
        co_return;
    if (!polled || m_signedOut)
        co_return;
    if (m_presenting || m_minimized || !idleOrEnded()) {
        // Dropped unread: the same reply must count as new next time.
        signaling->forgetLastPoll();
        co_return;
    }
    const CallPollResult &result = *polled;

    for (const CallSignal &s : result.signals) {
        if (s.kind() == CallSignalKind::End)
            m_handled.add(s.callId);
    }
    if (!m_firstPollDone) {
        firstPollRule(result);
        co_return;
    }

    for (const CallSignal &s : result.signals) {
        if (s.kind() != CallSignalKind::Offer || isRestartOffer(s) || m_handled.contains(s.callId)
            || !isFreshOffer(s)) {
            m_pump->raiseCursor(s.id);
            continue;
        }
        if (idleOrEnded() && !m_presenting && !m_minimized) {
            // The rest of the batch stays unread for the call's own poll.
            beginPresentation(s, result.signals);
            co_return;
        }
        m_pump->raiseCursor(s.id);
        co_await rejectOfferAsBusy(s);
        if (!self)
            co_return;
    }
    m_pump->raiseCursor(result.lastId);

    if (!m_presenting && !m_minimized && idleOrEnded() && result.pendingOffer) {
        const CallSignal &p = *result.pendingOffer;
        if (p.kind() == CallSignalKind::Offer && !m_handled.contains(p.callId) && isFreshOffer(p)
            && !isRestartOffer(p)) {
            beginPresentation(p, result.signals);
            co_return;
        }
    }
    persistNativeCallCursor();
}

void CallCoordinator::firstPollRule(const CallPollResult &result)
{
    m_firstPollDone = true;
    qint64 highest = m_pump->cursor();
    for (const CallSignal &s : result.signals)
        highest = std::max(highest, s.id);
    std::optional<CallSignal> chosen;
    for (auto it = result.signals.crbegin(); it != result.signals.crend(); ++it) {
        if (it->kind() == CallSignalKind::Offer && !isRestartOffer(*it) && !m_handled.contains(it->callId)
            && isFreshOffer(*it)) {
            chosen = *it;
            break;
        }
    }
    // The service's own pending offer is trusted without the tests;
    // presenting still refuses a handled call.
    if (!chosen && result.pendingOffer)
        chosen = result.pendingOffer;
    if (!chosen) {
        m_pump->raiseCursor(std::max(highest, result.lastId));
        return;
    }
    beginPresentation(*chosen, result.signals);
}

// ---- presentation ----

void CallCoordinator::pollFailed(const char *what, const QString &reason)
{
    if (const std::optional<QString> line = m_pollFailures.failed(QLatin1String(what) + QLatin1Char(' ') + reason))
        qCDebug(lcCall).noquote() << *line;
}

void CallCoordinator::pollWorked()
{
    if (const std::optional<QString> line = m_pollFailures.succeeded())
        qCDebug(lcCall).noquote() << *line;
}

QString CallCoordinator::callerName(const CallSignal &offer, const QString &fallback) const
{
    if (offer.fromUserName && !offer.fromUserName->trimmed().isEmpty())
        return *offer.fromUserName;
    if (m_nameLookup) {
        if (const std::optional<QString> name = m_nameLookup(offer.fromUserId); name && !name->isEmpty())
            return *name;
    }
    return fallback;
}

QCoro::Task<void> CallCoordinator::presentIncoming(CallSignal offer)
{
    if (m_handled.contains(offer.callId) || m_presenting)
        co_return;
    m_presenting = true;
    warmEngine();
    QPointer<CallCoordinator> self(this);
    bool pushed = false;
    try {
        if (m_webrtc->stage() == CallStage::ended) {
            {
                auto step = m_webrtc->reset();
                co_await quietly(step);
            }
            if (!self)
                co_return;
        }
        const QString name = callerName(offer, QStringLiteral("User #%1").arg(offer.fromUserId));
        const bool video = offer.video;
        std::optional<QString> avatar;
        if (m_avatarLookup)
            avatar = m_avatarLookup(offer.fromUserId);

        cacheOffer(offer);
        // Named the active call before its call is made, so the background
        // poll leaves it alone while the page is awaited.
        m_effects.runWithoutCall(CallEvent::Announce, offer.callId);
        // The wake mark for the notification side; the call rings once it
        // is presented, and the page does not wait for the tone.
        m_effects.notices().openIncomingCallUi(name, video);
        if (m_window)
            m_window->activate();

        bool ready = m_pages.available && m_pages.available();
        if (!ready) {
            for (int i = 0; self && !ready && i < m_timings.navigatorTries; ++i) {
                co_await pause(m_timings.navigatorPause);
                ready = self && m_pages.available && m_pages.available();
            }
            if (!self)
                co_return;
        }
        if (!ready || !m_pages.show) {
            // Kept stored: a later check or a wake presents it again.
            cacheOffer(offer);
            m_incomingOfferId.reset();
            m_presenting = false;
            Q_EMIT changed();
            co_return;
        }

        // The call rings from here; it is forgotten once it has ended.
        co_await m_webrtc->prepareIncoming(offer, avatar, name);
        if (!self)
            co_return;
        watch(m_webrtc->call());

        NotificationService &notes = m_effects.notices();
        const bool flag = notes.consumeAutoAnswerFlag();
        const CallActionKind action = callActionOf(notes.consumePendingCallAction());
        if (flag || action == CallActionKind::Answer) {
            armAutoAnswer(offer);
        } else if (action == CallActionKind::Decline) {
            // Declined from the notification before the page came up: the
            // caller hears of it and the call never rings again.
            m_handled.add(offer.callId);
            {
                auto step = declineCall(m_webrtc->call());
                co_await quietly(step);
            }
            if (!self)
                co_return;
            co_await afterCallUiClosed();
            co_return;
        } else {
            bindAutoAnswer(offer.callId);
        }

        pushed = true;
        // The page takes over from the notice.
        noticeHandled();
        CallPageRequest request;
        request.incoming = true;
        request.autoAccept = autoAnswerPending();
        autoAnswerWhileShown(request.autoAccept);
        co_await m_pages.show(request);
    } catch (const std::exception &e) {
        qCDebug(lcCall) << "presenting the incoming call failed:" << e.what();
        if (self && !pushed)
            cacheOffer(offer);
    } catch (...) {
        if (self && !pushed)
            cacheOffer(offer);
    }
    if (!self)
        co_return;
    if (pushed) {
        co_await afterCallUiClosed();
    } else {
        m_incomingOfferId.reset();
        m_presenting = false;
        Q_EMIT changed();
    }
}

QCoro::Task<void> CallCoordinator::afterCallUiClosed()
{
    QPointer<CallCoordinator> self(this);
    QPointer<Call> call = m_webrtc->call();
    const bool live = call && callStageLive(call->stage());
    // A minimised call lives on under the bubble.
    if (m_minimized && live) {
        m_presenting = false;
        Q_EMIT changed();
        co_return;
    }
    if (live) {
        // Its page was taken away from outside: the call does not outlive
        // it, and the other side is not told (its own limits end it there).
        auto step = hangUpCall(call, false);
        co_await quietly(step);
        if (!self)
            co_return;
    } else if (!call && m_incomingOfferId) {
        // Presented without a call made of it: the offer goes, and what was
        // raised for it (its tones, its notice, the active call).
        forgetStoredOffer(m_incomingOfferId);
        m_incomingOfferId.reset();
        QCoro::Task<void> step = m_effects.runWithoutCall(CallEvent::HangUp);
        co_await std::move(step);
        if (!self)
            co_return;
    }
    // Its page has gone: a call that ended (or is hanging up, which it
    // finishes by itself) need not wait for its turn.
    forgetEnded(call);
    m_minimized = false;
    m_presenting = false;
    Q_EMIT changed();
}

void CallCoordinator::watch(Call *call)
{
    if (!call)
        return;
    connect(call, &Call::ended, this, [this, call] { callEnded(call); });
}

void CallCoordinator::callEnded(Call *call)
{
    // Its tones, its notice and the active call went with its end.
    const std::optional<QString> id = call->facts().callId;
    if (id)
        m_handled.add(*id);
    const bool inHand = m_webrtc->call() == call;
    if (m_incomingOfferId && (inHand || (id && *id == *m_incomingOfferId))) {
        forgetStoredOffer(m_incomingOfferId);
        m_incomingOfferId.reset();
    }
    if (inHand) {
        m_minimized = false;
        // Forgotten a turn later: its views hear of the end first.
        QMetaObject::invokeMethod(
            this, [this, c = QPointer<Call>(call)] { forgetEnded(c); }, Qt::QueuedConnection);
    }
    Q_EMIT changed();
}

void CallCoordinator::forgetEnded(QPointer<Call> call)
{
    if (!call || call != m_webrtc->call() || callStageLive(call->stage()))
        return;
    Q_EMIT callOver(call);
    m_webrtc->drop(call);
}

QCoro::Task<void> CallCoordinator::noticeHandled()
{
    QPointer<Call> call = m_webrtc->call();
    if (call && callTransition(call->state(), CallEvent::NoticeHandled).taken) {
        co_await call->handle(CallEvent::NoticeHandled);
        co_return;
    }
    QCoro::Task<void> step = m_effects.runWithoutCall(CallEvent::NoticeHandled);
    co_await std::move(step);
}

void CallCoordinator::prepareCall()
{
    if (m_signedOut || m_presenting || !idleOrEnded())
        return;
    warmEngine();
}

void CallCoordinator::warmEngine()
{
    // Media loads when a call needs it, never at start: from the pointer on
    // a call button, the click or the ringing on, in the background.
    if (WebRtcEngine *engine = m_webrtc->engine())
        engine->warmUp();
}

// ---- cursor and lifecycle ----

QCoro::Task<void> CallCoordinator::persistNativeCallCursor()
{
    const qint64 cursor = m_pump->cursor();
    if (cursor == m_lastPersistedCursor)
        co_return;
    m_lastPersistedCursor = cursor;
    Preferences &prefs = Preferences::instance();
    if (prefs.setInt(PrefKeys::bgCallAfterId, cursor))
        prefs.setBool(PrefKeys::nativeCallSeeded, true);
    co_return;
}

QCoro::Task<void> CallCoordinator::onAppResumed()
{
    if (m_signedOut || !hasSession())
        co_return;
    QPointer<CallCoordinator> self(this);
    co_await tryPresentCachedOffer();
    if (!self)
        co_return;
    if (m_presenting || m_minimized || !idleOrEnded())
        co_return;
    try {
        CallSignalingService *signaling = m_signaling;
        const std::optional<CallSignal> pending = co_await signaling->fetchPending(m_requests);
        if (!self || m_signedOut)
            co_return;
        if (pending && pending->kind() == CallSignalKind::Offer && !m_handled.contains(pending->callId)
            && isFreshOffer(*pending) && !isRestartOffer(*pending) && !m_presenting && !m_minimized && idleOrEnded()) {
            m_incomingOfferId = pending->callId;
            cacheOffer(*pending);
            Q_EMIT changed();
            presentIncoming(*pending);
            co_return;
        }
    } catch (...) {
        if (!self)
            co_return;
    }
    checkIncoming();
}

QCoro::Task<void> CallCoordinator::onAppBackgrounded()
{
    // The background poller reads the cursor from here on.
    co_await persistNativeCallCursor();
}

QCoro::Task<void> CallCoordinator::pause(std::chrono::milliseconds ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await timer;
}
