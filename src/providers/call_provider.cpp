/*
 * Puts the coordinator and the current call behind one CallView for the widgets. Placing a call,
 * permissions, the banner and minimizing go to the coordinator, while answering, hanging up,
 * muting and sharing go to the call that the WebRTC controller holds at that moment. No call is
 * stored here: call() asks the controller afresh each time, and every user of it handles null.
 * Change signals of both sources are passed on as one changed(), after which snapshot() yields the
 * current state.
 */
#include "providers/call_provider.h"

#include "call/call.h"
#include "call/call_media.h"
#include "call/webrtc_call_controller.h"
#include "platform/webrtc_engine.h"

#include <QPointer>

CallProvider::CallProvider(CallSignalingService *signaling, WebRtcCallController *webrtc, CallEffectSink &effects,
                           QObject *parent)
    : CallView(parent)
    , m_webrtc(webrtc)
    , m_coordinator(new CallCoordinator(signaling, webrtc, effects, this))
{
    // Both sources feed the same signal, so one event may emit it twice; listeners should read a
    // snapshot rather than count signals.
    connect(m_coordinator, &CallCoordinator::changed, this, &CallView::changed);
    if (webrtc)
        connect(webrtc, &WebRtcCallController::changed, this, &CallView::changed);
}

CallProvider::~CallProvider() = default;

QCoro::Task<void> CallProvider::startCall(qint64 conversationId, qint64 peerId, QString peerName,
                                          std::optional<QString> peerAvatarUrl, bool video)
{
    // Held locally so that nothing is read through this after the wait.
    QPointer<CallCoordinator> coordinator(m_coordinator);
    const CallTarget target{conversationId, peerId, std::move(peerName), std::move(peerAvatarUrl), video};
    co_await coordinator->placeCall(target);
}

Call *CallProvider::call() const
{
    return m_webrtc ? m_webrtc->call() : nullptr;
}

CallSnapshot CallProvider::snapshot() const
{
    CallSnapshot f;
    // The banner and the minimized flag belong to the coordinator, so they are filled in even when
    // there is no call and the rest keeps its defaults.
    f.banner = m_coordinator->anotherCallBanner().value_or(QString());
    f.minimized = m_coordinator->minimized();
    const Call *c = call();
    if (!c)
        return f;
    const CallSession &s = c->facts();
    const CallMedia &m = c->media();
    f.stage = c->stage();
    f.callId = s.callId;
    f.video = s.video;
    f.peerName = s.peerName;
    // Zero stands for an unknown peer, as a missing avatar becomes an empty string; the snapshot
    // has no optional for either.
    f.peerUserId = s.peerUserId.value_or(0);
    f.peerAvatarUrl = s.peerAvatarUrl.value_or(QString());
    f.micMuted = m.micMuted();
    f.speakerOn = m.speakerOn();
    f.mirrorLocal = m.mirrorLocal();
    f.screenSharing = m.screenSharing();
    f.remoteScreenSharing = m.remoteScreenSharing();
    f.remoteShareIsDesktop = m.remoteShareIsDesktop();
    f.reconnecting = c->reconnecting();
    f.endLabel = s.endLabel;
    f.errorText = s.errorText;
    f.hasRemoteVideo = m.hasRemoteVideo();
    f.remoteFirstFrame = m.remoteFirstFrame();
    // Having a local track is not enough: until its first frame arrives there is no picture to
    // show.
    f.localVideoReady = m.hasLocalVideo() && m.localFirstFrame();
    // There may be a call without a remote renderer; the frame size then keeps its default.
    if (m.remoteRenderer())
        f.remoteFrameSize = m.remoteRenderer()->latest().size;
    f.rendererGeneration = m.rendererGeneration();
    f.connectedAt = s.connectedAt;
    f.shareUnseen = c->shareUnseenNotice();
    return f;
}

void CallProvider::shareUnseenShown()
{
    if (Call *c = call())
        c->shareUnseenNoticeShown();
}

VideoFrameSource *CallProvider::remoteVideo() const
{
    const Call *c = call();
    // Null can mean no call or a call without a remote renderer. The pointer is borrowed from the
    // call's media, so ask again after changed() instead of keeping it.
    return c ? c->media().remoteRenderer() : nullptr;
}

VideoFrameSource *CallProvider::localVideo() const
{
    const Call *c = call();
    return c ? c->media().localRenderer() : nullptr;
}

QCoro::Task<bool> CallProvider::ensurePermission(bool video)
{
    QPointer<CallCoordinator> coordinator(m_coordinator);
    const bool granted = co_await coordinator->ensureCallPermission(video);
    co_return granted;
}

void CallProvider::showPermissionHelp(bool video)
{
    m_coordinator->showMicDeniedHelp(video);
}

QCoro::Task<void> CallProvider::accept()
{
    // Looked up once, so the request goes to the call that was current when the user answered,
    // even if another one takes its place later. Without a call this finishes at once.
    QPointer<Call> c = call();
    if (c)
        co_await c->accept();
}

QCoro::Task<void> CallProvider::decline()
{
    QPointer<Call> c = call();
    if (c)
        co_await c->decline();
}

QCoro::Task<void> CallProvider::hangUp()
{
    QPointer<Call> c = call();
    if (c)
        co_await c->hangUp();
}

void CallProvider::toggleMute()
{
    // Synchronous, so a plain pointer is enough here; the coroutines use QPointer instead.
    if (Call *c = call())
        c->media().toggleMute();
}

void CallProvider::toggleSpeaker()
{
    if (Call *c = call())
        c->media().toggleSpeaker();
}

QCoro::Task<void> CallProvider::startScreenShare(QString sourceId)
{
    QPointer<Call> c = call();
    if (c)
        co_await c->startScreenShare(sourceId);
}

QCoro::Task<void> CallProvider::stopScreenShare()
{
    QPointer<Call> c = call();
    if (c)
        co_await c->stopScreenShare();
}

void CallProvider::minimize()
{
    m_coordinator->minimizeCall();
}

void CallProvider::restore()
{
    // Not awaited: the coordinator absorbs what fails.
    m_coordinator->restoreCall();
}

void CallProvider::endFromBubble()
{
    m_coordinator->endCallFromBubble();
}
