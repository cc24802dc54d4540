/*
 * Builds the two starting forms of a call's facts: the caller's from a target and a call id, the
 * callee's from the offer that arrived.
 */
#include "call/call_session.h"

CallSession CallSession::placed(const CallTarget &target, QString callId)
{
    CallSession s;
    s.callId = std::move(callId);
    s.conversationId = target.conversationId;
    s.peerUserId = target.peerUserId;
    s.peerName = target.peerName;
    s.peerAvatarUrl = target.peerAvatarUrl;
    s.isCaller = true;
    s.video = target.video;
    return s;
}

CallSession CallSession::presented(const CallSignal &offer, QString peerName, std::optional<QString> peerAvatarUrl)
{
    CallSession s;
    // Kept whole: its call id and presence are also read while signals are matched.
    s.heldOffer = offer;
    s.callId = offer.callId;
    s.conversationId = offer.conversationId;
    s.peerUserId = offer.fromUserId;
    s.peerName = std::move(peerName);
    s.peerAvatarUrl = std::move(peerAvatarUrl);
    s.isCaller = false;
    s.video = offer.video;
    return s;
}
