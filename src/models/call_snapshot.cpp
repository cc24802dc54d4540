/*
 * Works out what the call views show from the fields of one CallSnapshot, changing and caching
 * nothing, so the questions can be asked in any order. Most answers combine the stage with the
 * media flags, and media() holds the shared test for the connecting and connected stages. Some
 * build on others: the spinner depends on remoteVideoShown, so a change there moves both.
 */
#include "models/call_snapshot.h"

QString callStageName(CallStage stage)
{
    switch (stage) {
    case CallStage::idle: return QStringLiteral("idle");
    case CallStage::outgoing: return QStringLiteral("outgoing");
    case CallStage::incoming: return QStringLiteral("incoming");
    case CallStage::connecting: return QStringLiteral("connecting");
    case CallStage::connected: return QStringLiteral("connected");
    case CallStage::ended: return QStringLiteral("ended");
    }
    return {};
}

QString callEndLabelText(CallEndLabel label)
{
    switch (label) {
    case CallEndLabel::Busy: return QStringLiteral("Busy");
    case CallEndLabel::NoAnswer: return QStringLiteral("No answer");
    case CallEndLabel::ConnectionLost: return QStringLiteral("Connection lost");
    case CallEndLabel::CouldNotConnect: return QStringLiteral("Could not connect");
    case CallEndLabel::CallEnded: return QStringLiteral("Call ended");
    case CallEndLabel::CallFailed: return QStringLiteral("Call failed");
    }
    return {};
}

namespace {
bool media(CallStage s)
{
    return s == CallStage::connecting || s == CallStage::connected;
}
} // namespace

bool callStageLive(CallStage s)
{
    return s == CallStage::outgoing || s == CallStage::incoming || media(s);
}

QString CallSnapshot::status() const
{
    // Limited to the media stages, so a reconnecting flag still set after the end can't hide the
    // end label.
    if (reconnecting && media(stage))
        return QStringLiteral("Reconnecting\u2026");
    switch (stage) {
    case CallStage::idle: return QString();
    case CallStage::outgoing: return QStringLiteral("Calling\u2026");
    case CallStage::incoming:
        return video ? QStringLiteral("Incoming video call") : QStringLiteral("Incoming voice call");
    case CallStage::connecting: return QStringLiteral("Connecting\u2026");
    case CallStage::connected: return QStringLiteral("Call connected");
    case CallStage::ended:
        // The label wins over the error text. An error text that is set but empty gives an empty
        // status, not "Call ended".
        if (endLabel)
            return callEndLabelText(*endLabel);
        if (errorText)
            return *errorText;
        return QStringLiteral("Call ended");
    }
    return QString();
}

bool CallSnapshot::remoteVideoShown() const
{
    return video && hasRemoteVideo && remoteFirstFrame && media(stage);
}

bool CallSnapshot::localPreviewShown() const
{
    // Outgoing is included, so the user sees the own camera while it still rings. A voice call
    // shows no preview, even while sharing.
    return video && (screenSharing || localVideoReady) && (stage == CallStage::outgoing || media(stage));
}

bool CallSnapshot::spinnerShown() const
{
    return video && !remoteVideoShown() && media(stage);
}

bool CallSnapshot::minimiseShown() const
{
    return stage == CallStage::outgoing || media(stage);
}

bool CallSnapshot::audioViewShown() const
{
    return !video && media(stage);
}

bool CallSnapshot::screenContent(bool shareLayoutActive) const
{
    return screenSharing || remoteScreenSharing || shareLayoutActive;
}

CallButtonFace CallSnapshot::screenButton() const
{
    return screenSharing ? CallButtonFace{QStringLiteral("Video"), true}
                         : CallButtonFace{QStringLiteral("Screen"), false};
}

CallButtonFace CallSnapshot::muteButton() const
{
    return micMuted ? CallButtonFace{QStringLiteral("Unmute"), true} : CallButtonFace{QStringLiteral("Mute"), false};
}

CallButtonFace CallSnapshot::speakerButton() const
{
    return speakerOn ? CallButtonFace{QStringLiteral("Loud"), true} : CallButtonFace{QStringLiteral("Speaker"), false};
}

bool CallSnapshot::wantsShareLayout() const
{
    if (screenSharing)
        return true;
    // A remote share is decided by its source alone: one not from a desktop gives false however
    // wide its frames are.
    if (remoteScreenSharing)
        return remoteShareIsDesktop;
    if (!video || !hasRemoteVideo || !remoteFirstFrame)
        return false;
    // A default QSize is -1 by -1, so this holds until a real frame size is known.
    if (remoteFrameSize.width() < 1 || remoteFrameSize.height() < 1)
        return false;
    // Only a wide frame asks for the layout: 1280x720 does, 720x1280 and 640x640 don't.
    return remoteFrameSize.width() > remoteFrameSize.height();
}

bool CallSnapshot::pauseBeforeClosing() const
{
    return endLabel && (*endLabel == CallEndLabel::Busy || *endLabel == CallEndLabel::NoAnswer);
}
