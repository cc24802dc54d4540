#pragma once

#include "call/call_session.h"
#include "call/call_state.h"

#include <QDateTime>

#include <QCoroTask>

class CallSignalingService;
class CallSupervisor;
class QObject;
class RequestScope;

// What a call's effect sink and its supervisor reach of the call: its
// facts, its clock, its table and the few steps they take on it. The call
// hands itself over as this alone (it is no part of the call's own public
// face), so neither needs the call's header.
class CallLink {
public:
    virtual const CallSession &facts() const = 0;
    CallState state() const { return facts().state; }
    CallStage stage() const { return facts().stage(); }
    virtual QDateTime now() const = 0;
    // The call the controller holds; one it let go only finishes its hang-up.
    virtual bool inHand() const = 0;
    // Gone with the call: a guard across the steps that wait.
    virtual QObject *lifetime() = 0;
    virtual QCoro::Task<void> handle(CallEvent event) = 0;

    // The sink's: the facts its effects set (the clock, the reconnecting
    // notice), then the views hear of them.
    virtual CallSession &changeFacts() = 0;
    virtual void factsChanged() = 0;
    virtual CallSupervisor &supervisor() const = 0;

    // The supervisor's: one look at the connection, the caller's ICE
    // restart offer, and where its pings go.
    virtual void probe() = 0;
    virtual QCoro::Task<void> offerIceRestart() = 0;
    virtual CallSignalingService *signaling() const = 0;
    virtual const RequestScope &requests() const = 0;

protected:
    ~CallLink() = default;
};
