#pragma once

#include "call/call_state.h"
#include "models/call_signal.h"

#include <QDateTime>
#include <QString>

#include <optional>

// Who a call is placed to: the one value placing a call takes.
struct CallTarget {
    qint64 conversationId = 0;
    qint64 peerUserId = 0;
    QString peerName;
    std::optional<QString> peerAvatarUrl;
    bool video = false;
};

// The facts of one call, held once: made when the call is placed or
// presented, replaced by the next call, and moved only by its state rule.
struct CallSession {
    static CallSession placed(const CallTarget &target, QString callId);
    static CallSession presented(const CallSignal &offer, QString peerName, std::optional<QString> peerAvatarUrl);
    // What stays of a call once it is forgotten: only its role and kind.
    static CallSession afterReset(const CallSession &previous);

    // Moves the state by the rule; the effects to run (none when refused).
    CallEffects apply(CallEvent event);
    CallPhase phase() const { return callPhaseOf(state); }

    CallState state = CallState::Idle;
    std::optional<QString> callId;
    std::optional<qint64> conversationId;
    std::optional<qint64> peerUserId;
    QString peerName;
    std::optional<QString> peerAvatarUrl;
    bool isCaller = false;
    bool video = false;
    // The offer being presented or answered (the callee's side).
    std::optional<CallSignal> heldOffer;
    std::optional<QDateTime> connectedAt;
    std::optional<QDateTime> answeredAt;
    std::optional<QString> endLabel;
    std::optional<QString> errorText;
};
