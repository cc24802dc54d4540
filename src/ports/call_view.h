#pragma once

#include "models/call_snapshot.h"
#include "platform/webrtc_engine.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

// The one call as its views see it: its snapshot, its video, and what a tap
// asks of it. The call page, the bubble and the overlay work through this
// alone; CallProvider implements it over the call's owners.
class CallView : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual CallSnapshot snapshot() const = 0;
    virtual VideoFrameSource *remoteVideo() const = 0;
    virtual VideoFrameSource *localVideo() const = 0;

    // True when the microphone (and for video the camera) may be used.
    virtual QCoro::Task<bool> ensurePermission(bool video) = 0;
    virtual void showPermissionHelp(bool video) = 0;
    // Failures of answering are reported in the snapshot's error; one raised
    // here is for the page to show.
    virtual QCoro::Task<void> accept() = 0;
    virtual QCoro::Task<void> decline() = 0;
    virtual QCoro::Task<void> hangUp() = 0;
    virtual void toggleMute() = 0;
    virtual void toggleSpeaker() = 0;
    virtual QCoro::Task<void> startScreenShare(QString sourceId) = 0;
    virtual QCoro::Task<void> stopScreenShare() = 0;
    // The page goes, the call stays under the bubble (a live call only).
    virtual void minimize() = 0;
    // The bubble's tap and end button.
    virtual void restore() = 0;
    virtual void endFromBubble() = 0;
    // The page told the user of the snapshot's shareUnseen.
    virtual void shareUnseenShown() {}

Q_SIGNALS:
    // The snapshot may have changed.
    void changed();
};
