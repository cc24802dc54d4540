#pragma once

#include <QDateTime>
#include <QSize>
#include <QString>

#include <optional>

// The stage of a call as its views and the orchestration read it: a view of
// the call's state (call/call_state.h).
enum class CallStage { idle, outgoing, incoming, connecting, connected, ended };
// "idle", "outgoing", ... (not toString: QtTest would pick it over its own)
QString callStageName(CallStage stage);
// From placing or presenting until the hang-up starts.
bool callStageLive(CallStage stage);

// What an ended call says in place of its status; the text is made here.
enum class CallEndLabel { Busy, NoAnswer, ConnectionLost, CouldNotConnect, CallEnded, CallFailed };
QString callEndLabelText(CallEndLabel label);

// What is known of the one call at a moment, as the call views need it.
struct CallFacts {
    CallStage stage = CallStage::idle;
    std::optional<QString> callId;
    bool video = false;
    QString peerName;
    qint64 peerUserId = 0;
    QString peerAvatarUrl;
    bool micMuted = false;
    bool speakerOn = false;
    bool mirrorLocal = true;
    // This side shares its screen; the other side shares, from a desktop.
    bool screenSharing = false;
    bool remoteScreenSharing = false;
    bool remoteShareIsDesktop = false;
    bool reconnecting = false;
    std::optional<CallEndLabel> endLabel;
    std::optional<QString> errorText;
    bool hasRemoteVideo = false;
    bool remoteFirstFrame = false;
    bool localVideoReady = false;
    QSize remoteFrameSize;
    // A new pair of renderers takes a new generation (and new views).
    int rendererGeneration = 0;
    // The start of the call clock: the orchestration's, else the call's own.
    std::optional<QDateTime> connectedAt;
    // "Another call from …" while another caller is turned away.
    std::optional<QString> banner;
    bool minimized = false;
};

// A round button's face.
struct CallButtonFace {
    QString label;
    bool active = false; // drawn in the accent (or brighter) colour
    bool operator==(const CallButtonFace &) const = default;
};

// What the call page, the bubble and the overlay show of the call, computed
// from the facts alone.
struct CallSnapshot {
    CallFacts facts;
    QString status;
    bool remoteVideo = false;
    bool localPreview = false;
    bool peerAvatar = true;
    bool spinner = false;
    bool minimise = false;
    bool clock = false;
    bool incomingRow = false;
    bool audioView = false;
    // The remote view fits screen content whole instead of cropping.
    bool screenContent = false;
    // Shown in red under the status; an empty text still takes its line.
    std::optional<QString> error;
    CallButtonFace screen;
    CallButtonFace mute;
    CallButtonFace speaker;
    // Non-empty while shown.
    QString banner;
    // The window is asked for the screen-share layout.
    bool wantsShareLayout = false;
    // The page stays a moment after these ends, so the label can be read.
    bool pauseBeforeClosing = false;
    // The bubble floats over the pages: minimised, call still alive.
    bool bubble = false;

    // `shareLayoutActive`: the window has the share layout now.
    static CallSnapshot of(const CallFacts &facts, bool shareLayoutActive = false);
};
