/*
 * Stores the signaling pointer and passes the parent to QObject.
 */
#include "services/webrtc_call_controller.h"

WebRtcCallController::WebRtcCallController(CallSignalingService *signaling, QObject *parent)
    : QObject(parent), m_signaling(signaling)
{
}
