#include "widgets/call_pip_overlay.h"

#include "providers/call_provider.h"
#include "call/webrtc_call_controller.h"
#include "widgets/call_bubble.h"
#include "widgets/video_frame_view.h"

#include <QGridLayout>

CallPipOverlay::CallPipOverlay(CallProvider *calls, QWidget *content, QWidget *parent)
    : QWidget(parent), m_calls(calls), m_content(content)
{
    setObjectName(QStringLiteral("callPipOverlay"));
    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    if (content)
        grid->addWidget(content, 0, 0);

    if (calls) {
        connect(calls, &CallProvider::changed, this, &CallPipOverlay::sync);
        if (calls->webrtc())
            connect(calls->webrtc(), &WebRtcCallController::changed, this, &CallPipOverlay::sync);
    }
    sync();
}

CallBubble *CallPipOverlay::bubble() const
{
    return m_bubble;
}

bool CallPipOverlay::showsBubble(const CallProvider *calls)
{
    if (!calls || !calls->minimized() || !calls->webrtc())
        return false;
    switch (calls->webrtc()->phase()) {
    case CallPhase::outgoing:
    case CallPhase::incoming:
    case CallPhase::connecting:
    case CallPhase::connected:
        return true;
    default:
        return false;
    }
}

void CallPipOverlay::sync()
{
    if (!showsBubble(m_calls)) {
        if (m_bubble)
            m_bubble->deleteLater();
        m_bubble = nullptr;
        return;
    }
    WebRtcCallController *call = m_calls->webrtc();
    if (!m_bubble) {
        m_bubble = new CallBubble(this);
        // Not awaited: the orchestration absorbs what fails.
        connect(m_bubble, &CallBubble::tapped, this, [this] {
            if (m_calls)
                m_calls->restoreCall();
        });
        connect(m_bubble, &CallBubble::endRequested, this, [this] {
            if (m_calls)
                m_calls->endCallFromBubble();
        });
    }
    CallBubbleInfo info;
    info.name = call->peerName();
    info.userId = call->peerUserId().value_or(0);
    info.avatarUrl = call->peerAvatarUrl().value_or(QString());
    info.video = call->video();
    info.sharing = call->screenSharing();
    info.remoteVideoReady = call->remoteFirstFrame();
    info.phase = call->phase();
    info.connectedAt = call->connectedAt();
    info.callId = call->callId().value_or(QString());
    info.rendererGeneration = call->rendererGeneration();
    m_bubble->setInfo(info);
    // The other side's video fills the bubble once its first frame is in.
    auto *view = qobject_cast<VideoFrameView *>(m_bubble->backgroundView());
    if (info.video && info.remoteVideoReady) {
        if (!view || view->source() != call->remoteRenderer()) {
            view = new VideoFrameView;
            view->setFit(VideoFrameView::Fit::cover);
            view->setSource(call->remoteRenderer());
            m_bubble->setBackgroundView(view);
        }
    } else if (view) {
        m_bubble->setBackgroundView(nullptr);
    }
    m_bubble->place();
    m_bubble->show();
}
