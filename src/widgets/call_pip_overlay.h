#pragma once

#include <QPointer>
#include <QWidget>

class CallBubble;
class CallView;
class MediaSource;

// Lays a page over its whole area and the floating call bubble above it.
// The bubble exists only while a live call is minimised; each minimise
// starts it afresh at its start corner.
class CallPipOverlay : public QWidget {
    Q_OBJECT
public:
    CallPipOverlay(CallView *call, QWidget *content, QWidget *parent = nullptr);

    // Where the bubble's picture comes from; not owned, outlives the overlay.
    void setMediaSource(MediaSource *media);
    QWidget *content() const { return m_content; }
    // The bubble while it shows, else null.
    CallBubble *bubble() const;

private:
    void sync();

    QPointer<CallView> m_call;
    QPointer<QWidget> m_content;
    QPointer<CallBubble> m_bubble;
    MediaSource *m_media = nullptr;
};
