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

// The facts of one call, held once by its Call; its state moves only by
// Call::handle.
struct CallSession {
    static CallSession placed(const CallTarget &target, QString callId);
    static CallSession presented(const CallSignal &offer, QString peerName, std::optional<QString> peerAvatarUrl);

    CallStage stage() const { return callStageOf(state); }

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
    std::optional<CallEndLabel> endLabel;
    std::optional<QString> errorText;
    // "Reconnecting…" is shown: set and cleared by the effect sink.
    bool reconnecting = false;
};
