/*
 * Keeps a floating bubble in step with a call's state. The call's change signal leads to sync,
 * which takes a fresh snapshot and creates, updates or drops the bubble to match; taps and end
 * requests travel back from the bubble's signals to the call. The call and the bubble are held in
 * guarded pointers, as either may go away before the overlay does.
 */
#include "widgets/call_pip_overlay.h"

#include "platform/webrtc_engine.h"
#include "ports/call_view.h"
#include "widgets/call_bubble.h"
#include "widgets/video_frame_view.h"

#include <QGridLayout>

CallPipOverlay::CallPipOverlay(CallView *call, QWidget *content, QWidget *parent)
    : QWidget(parent)
    , m_call(call)
    , m_content(content)
{
    setObjectName(QStringLiteral("callPipOverlay"));
    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    if (content)
        grid->addWidget(content, 0, 0);
    if (call)
        connect(call, &CallView::changed, this, &CallPipOverlay::sync);
    sync();
}

CallBubble *CallPipOverlay::bubble() const
{
    return m_bubble;
}

void CallPipOverlay::setMediaSource(MediaSource *media)
{
    m_media = media;
    if (m_bubble)
        m_bubble->setMediaSource(media);
}

void CallPipOverlay::sync()
{
    const CallSnapshot snapshot = m_call ? m_call->snapshot() : CallSnapshot();
    if (!snapshot.bubble()) {
        // sync may run while the bubble is still emitting a signal, for example when ending the
        // call changes its state, so deletion waits for the event loop. Clearing the pointer at
        // once lets the next minimised call get a new bubble.
        if (m_bubble)
            m_bubble->deleteLater();
        m_bubble = nullptr;
        return;
    }
    if (!m_bubble) {
        m_bubble = new CallBubble(this);
        m_bubble->setMediaSource(m_media);
        connect(m_bubble, &CallBubble::tapped, this, [this] {
            if (m_call)
                m_call->restore();
        });
        connect(m_bubble, &CallBubble::endRequested, this, [this] {
            if (m_call)
                m_call->endFromBubble();
        });
    }
    m_bubble->setSnapshot(snapshot);
    // The other side's video fills the bubble once its first frame is in.
    auto *view = qobject_cast<VideoFrameView *>(m_bubble->backgroundView());
    if (snapshot.remoteVideoShown()) {
        // sync runs on every change of the call, so the view is replaced only when it is missing
        // or shows another source.
        if (!view || view->source() != m_call->remoteVideo()) {
            view = new VideoFrameView;
            view->setFit(VideoFrameView::Fit::cover);
            view->setSource(m_call->remoteVideo());
            m_bubble->setBackgroundView(view);
        }
    } else if (view) {
        m_bubble->setBackgroundView(nullptr);
    }
    m_bubble->place();
    m_bubble->show();
}
