#include "app/call_pages.h"

#include "platform/webrtc_engine.h"
#include "widgets/navigator.h"
#include "platform/window_host.h"
#include "providers/call_provider.h"
#include "call/webrtc_call_controller.h"
#include "widgets/snack_bar.h"

namespace {
CallStage stageOf(CallPhase phase)
{
    switch (phase) {
    case CallPhase::idle:
        return CallStage::idle;
    case CallPhase::outgoing:
        return CallStage::outgoing;
    case CallPhase::incoming:
        return CallStage::incoming;
    case CallPhase::connecting:
        return CallStage::connecting;
    case CallPhase::connected:
        return CallStage::connected;
    case CallPhase::ended:
        return CallStage::ended;
    }
    return CallStage::idle;
}
} // namespace

ProviderCallView::ProviderCallView(CallProvider *calls, QObject *parent) : CallView(parent), m_calls(calls)
{
    if (!calls)
        return;
    connect(calls, &CallProvider::changed, this, &CallView::changed);
    if (calls->webrtc())
        connect(calls->webrtc(), &WebRtcCallController::changed, this, &CallView::changed);
}

CallFacts ProviderCallView::facts() const
{
    CallFacts f;
    if (!m_calls || !m_calls->webrtc())
        return f;
    const WebRtcCallController *c = m_calls->webrtc();
    f.stage = stageOf(c->phase());
    f.callId = c->callId();
    f.video = c->video();
    f.peerName = c->peerName();
    f.peerUserId = c->peerUserId().value_or(0);
    f.peerAvatarUrl = c->peerAvatarUrl().value_or(QString());
    f.micMuted = c->micMuted();
    f.speakerOn = c->speakerOn();
    f.mirrorLocal = c->mirrorLocal();
    f.screenSharing = c->screenSharing();
    f.remoteScreenSharing = c->remoteScreenSharing();
    f.remoteShareIsDesktop = c->remoteShareIsDesktop();
    f.reconnecting = c->reconnecting();
    f.endLabel = c->endLabel();
    f.errorText = c->errorText();
    f.hasRemoteVideo = c->hasRemoteVideo();
    f.remoteFirstFrame = c->remoteFirstFrame();
    f.localVideoReady = c->localVideoReady();
    if (c->remoteRenderer())
        f.remoteFrameSize = c->remoteRenderer()->latest().size;
    f.rendererGeneration = c->rendererGeneration();
    f.connectedAt = m_calls->connectedAt();
    if (!f.connectedAt)
        f.connectedAt = c->connectedAt();
    f.banner = m_calls->anotherCallBanner();
    f.minimized = m_calls->minimized();
    return f;
}

VideoFrameSource *ProviderCallView::remoteVideo() const
{
    return m_calls && m_calls->webrtc() ? m_calls->webrtc()->remoteRenderer() : nullptr;
}

VideoFrameSource *ProviderCallView::localVideo() const
{
    return m_calls && m_calls->webrtc() ? m_calls->webrtc()->localRenderer() : nullptr;
}

QCoro::Task<bool> ProviderCallView::ensurePermission(bool video)
{
    QPointer<CallProvider> calls = m_calls;
    if (!calls)
        co_return false;
    const bool granted = co_await calls->ensureCallPermission(video);
    co_return granted;
}

void ProviderCallView::showPermissionHelp(bool video)
{
    if (m_calls)
        m_calls->showMicDeniedHelp(video);
}

QCoro::Task<void> ProviderCallView::accept()
{
    QPointer<WebRtcCallController> c = m_calls ? m_calls->webrtc() : nullptr;
    if (c)
        co_await c->acceptIncoming();
}

QCoro::Task<void> ProviderCallView::decline()
{
    QPointer<WebRtcCallController> c = m_calls ? m_calls->webrtc() : nullptr;
    if (c)
        co_await c->rejectIncoming();
}

QCoro::Task<void> ProviderCallView::hangUp()
{
    QPointer<WebRtcCallController> c = m_calls ? m_calls->webrtc() : nullptr;
    if (c)
        co_await c->hangUp();
}

void ProviderCallView::toggleMute()
{
    if (m_calls && m_calls->webrtc())
        m_calls->webrtc()->toggleMute();
}

void ProviderCallView::toggleSpeaker()
{
    if (m_calls && m_calls->webrtc())
        m_calls->webrtc()->toggleSpeaker();
}

QCoro::Task<void> ProviderCallView::startScreenShare(QString sourceId)
{
    QPointer<WebRtcCallController> c = m_calls ? m_calls->webrtc() : nullptr;
    if (c)
        co_await c->startScreenShare(sourceId);
}

QCoro::Task<void> ProviderCallView::stopScreenShare()
{
    QPointer<WebRtcCallController> c = m_calls ? m_calls->webrtc() : nullptr;
    if (c)
        co_await c->stopScreenShare();
}

void ProviderCallView::minimize()
{
    if (m_calls)
        m_calls->minimizeCall();
}

void ProviderCallView::restore()
{
    // Not awaited: the orchestration absorbs what fails.
    if (m_calls)
        m_calls->restoreCall();
}

void ProviderCallView::endFromBubble()
{
    if (m_calls)
        m_calls->endCallFromBubble();
}

namespace {
// Lives with the navigator; remembers the one call page it opened.
class CallPagesHost : public QObject {
public:
    CallPagesHost(CallProvider *calls, Navigator *navigator, WindowHost *window, CallScreen::Timings timings)
        : QObject(navigator), navigator(navigator), window(window), timings(timings), view(calls)
    {
        setObjectName(QStringLiteral("callPagesHost"));
    }
    QPointer<Navigator> navigator;
    WindowHost *window;
    CallScreen::Timings timings;
    ProviderCallView view;
    QPointer<CallScreen> page;
};

void followLayouts(CallPagesHost *host, CallScreen *page)
{
    WindowHost *window = host->window;
    if (!window)
        return;
    QObject::connect(page, &CallScreen::layoutWanted, host, [window](CallScreen::WindowLayout layout) {
        if (layout == CallScreen::WindowLayout::share)
            window->enterShareLayout();
        else
            window->enterCallLayout();
    });
    QObject::connect(page, &QObject::destroyed, host, [window] { window->exitCallLayout(); });
}

QCoro::Task<void> showCallPage(QPointer<CallPagesHost> host, CallPageRequest request)
{
    if (!host || !host->navigator)
        co_return;
    auto *page = new CallScreen(&host->view, request.incoming, host->timings);
    host->page = page;
    followLayouts(host.data(), page);
    QPointer<Navigator> navigator = host->navigator;
    const QVariant closed = co_await navigator->push(page);
    Q_UNUSED(closed)
}
} // namespace

CallView *installCallPages(CallProvider *calls, Navigator *navigator, WindowHost *window, CallScreen::Timings timings)
{
    if (!calls)
        return nullptr;
    if (!navigator) {
        calls->setPages({});
        return nullptr;
    }
    QPointer<CallPagesHost> host(new CallPagesHost(calls, navigator, window, timings));
    CallPages pages;
    pages.available = [host] { return host && host->navigator; };
    pages.show = [host](CallPageRequest request) { return showCallPage(host, request); };
    pages.close = [host] {
        if (host && host->navigator && host->page)
            host->navigator->removePage(host->page);
    };
    pages.message = [host](QString text) {
        if (host && host->navigator)
            SnackBar::show(host->navigator->window(), text);
    };
    calls->setPages(pages);
    return &host->view;
}
