#pragma once

#include "providers/call_view.h"
#include "screens/call_screen.h"

#include <QPointer>

class CallProvider;
class Navigator;
class WindowHost;

// The call as its views see it, over the orchestration and its call
// controller.
class ProviderCallView : public CallView {
    Q_OBJECT
public:
    explicit ProviderCallView(CallProvider *calls, QObject *parent = nullptr);

    CallFacts facts() const override;
    VideoFrameSource *remoteVideo() const override;
    VideoFrameSource *localVideo() const override;
    QCoro::Task<bool> ensurePermission(bool video) override;
    void showPermissionHelp(bool video) override;
    QCoro::Task<void> accept() override;
    QCoro::Task<void> decline() override;
    QCoro::Task<void> hangUp() override;
    void toggleMute() override;
    void toggleSpeaker() override;
    QCoro::Task<void> startScreenShare(QString sourceId) override;
    QCoro::Task<void> stopScreenShare() override;
    void minimize() override;
    void restore() override;
    void endFromBubble() override;

private:
    QPointer<CallProvider> m_calls;
};

// Gives the call orchestration its pages on the root navigator: the call
// page pushed, removed by itself wherever it is, and snack bars over the
// window. The page's layout wishes go to the window, which leaves the call
// layouts when the page is gone. Returns the view of the call that the
// pages (and the bubble) read; null navigator undoes it and returns null.
CallView *installCallPages(CallProvider *calls, Navigator *navigator, WindowHost *window = nullptr,
                           CallScreen::Timings timings = {});
