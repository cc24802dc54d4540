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

namespace {

QString statusOf(const CallFacts &f)
{
    if (f.reconnecting && media(f.stage))
        return QStringLiteral("Reconnecting\u2026");
    switch (f.stage) {
    case CallStage::idle: return QString();
    case CallStage::outgoing: return QStringLiteral("Calling\u2026");
    case CallStage::incoming:
        return f.video ? QStringLiteral("Incoming video call") : QStringLiteral("Incoming voice call");
    case CallStage::connecting: return QStringLiteral("Connecting\u2026");
    case CallStage::connected: return QStringLiteral("Call connected");
    case CallStage::ended:
        if (f.endLabel)
            return callEndLabelText(*f.endLabel);
        if (f.errorText)
            return *f.errorText;
        return QStringLiteral("Call ended");
    }
    return QString();
}

bool shareWish(const CallFacts &f)
{
    if (f.screenSharing)
        return true;
    if (f.remoteScreenSharing)
        return f.remoteShareIsDesktop;
    if (!f.video || !f.hasRemoteVideo || !f.remoteFirstFrame)
        return false;
    if (f.remoteFrameSize.width() < 1 || f.remoteFrameSize.height() < 1)
        return false;
    return f.remoteFrameSize.width() > f.remoteFrameSize.height();
}
} // namespace

CallSnapshot CallSnapshot::of(const CallFacts &f, bool shareLayoutActive)
{
    CallSnapshot s;
    s.facts = f;
    s.status = statusOf(f);
    const bool remoteReady = f.hasRemoteVideo && f.remoteFirstFrame;
    s.remoteVideo = f.video && remoteReady && media(f.stage);
    s.localPreview =
        f.video && (f.screenSharing || f.localVideoReady) && (f.stage == CallStage::outgoing || media(f.stage));
    s.peerAvatar = !s.remoteVideo;
    s.spinner = f.video && !s.remoteVideo && media(f.stage);
    s.minimise = f.stage == CallStage::outgoing || media(f.stage);
    s.clock = f.stage == CallStage::connected;
    s.incomingRow = f.stage == CallStage::incoming;
    s.audioView = !f.video && media(f.stage);
    s.screenContent = f.screenSharing || f.remoteScreenSharing || shareLayoutActive;
    s.error = f.errorText;
    s.screen = f.screenSharing ? CallButtonFace{QStringLiteral("Video"), true}
                               : CallButtonFace{QStringLiteral("Screen"), false};
    s.mute =
        f.micMuted ? CallButtonFace{QStringLiteral("Unmute"), true} : CallButtonFace{QStringLiteral("Mute"), false};
    s.speaker =
        f.speakerOn ? CallButtonFace{QStringLiteral("Loud"), true} : CallButtonFace{QStringLiteral("Speaker"), false};
    s.banner = f.banner.value_or(QString());
    s.wantsShareLayout = shareWish(f);
    s.pauseBeforeClosing = f.endLabel && (*f.endLabel == CallEndLabel::Busy || *f.endLabel == CallEndLabel::NoAnswer);
    s.bubble = f.minimized && callStageLive(f.stage);
    return s;
}
