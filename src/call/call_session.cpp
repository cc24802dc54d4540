#include "call/call_session.h"

#include "utils/logging.h"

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

CallSession CallSession::afterReset(const CallSession &previous)
{
    CallSession s;
    s.isCaller = previous.isCaller;
    s.video = previous.video;
    return s;
}

CallEffects CallSession::apply(CallEvent event)
{
    const CallTransition t = callTransition(state, event);
    if (!t.taken) {
        qCDebug(lcCall).noquote()
            << QStringLiteral("call event %1 ignored in %2").arg(callEventName(event), callStateName(state));
        return {};
    }
    state = t.next;
    return t.effects;
}
