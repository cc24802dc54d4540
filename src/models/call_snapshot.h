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

// A round button's face.
struct CallButtonFace {
    QString label;
    bool active = false; // drawn in the accent (or brighter) colour
    bool operator==(const CallButtonFace &) const = default;
};

// The one call at a moment as the call page, the bubble and the overlay
// read it: a copy of the facts, and what each view shows computed from them
// alone.
struct CallSnapshot {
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
    // Shown in red under the status; an empty text still takes its line.
    std::optional<QString> errorText;
    bool hasRemoteVideo = false;
    bool remoteFirstFrame = false;
    bool localVideoReady = false;
    QSize remoteFrameSize;
    // A new pair of renderers takes a new generation (and new views).
    int rendererGeneration = 0;
    // The start of the call clock: the orchestration's, else the call's own.
    std::optional<QDateTime> connectedAt;
    // "Another call from …" while another caller is turned away; empty: none.
    QString banner;
    bool minimized = false;
    // Our share goes on here only (the other side never took it): the page
    // tells the user once.
    bool shareUnseen = false;

    QString status() const;
    bool remoteVideoShown() const;
    bool localPreviewShown() const;
    bool peerAvatarShown() const { return !remoteVideoShown(); }
    bool spinnerShown() const;
    bool minimiseShown() const;
    bool clockShown() const { return stage == CallStage::connected; }
    bool incomingRowShown() const { return stage == CallStage::incoming; }
    bool audioViewShown() const;
    // The remote view fits screen content whole instead of cropping;
    // `shareLayoutActive`: the window has the share layout now.
    bool screenContent(bool shareLayoutActive) const;
    CallButtonFace screenButton() const;
    CallButtonFace muteButton() const;
    CallButtonFace speakerButton() const;
    // The window is asked for the screen-share layout.
    bool wantsShareLayout() const;
    // The page stays a moment after these ends, so the label can be read.
    bool pauseBeforeClosing() const;
    // The bubble floats over the pages: minimised, call still alive.
    bool bubble() const { return minimized && callStageLive(stage); }
};
