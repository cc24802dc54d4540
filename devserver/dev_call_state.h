#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

class DevService;

// One call between the two members of a one-to-one conversation.
struct DevCall {
    QString id;
    qint64 conversationId = 0;
    qint64 callerId = 0;
    qint64 calleeId = 0;
    bool video = false;
    bool answered = false;
    bool ended = false;
    QString endReason;
    QDateTime startedAt;

    bool isParty(qint64 userId) const { return userId == callerId || userId == calleeId; }
    qint64 otherParty(qint64 userId) const { return userId == callerId ? calleeId : callerId; }
};

// One stored signal, addressed to one party of its call. `json` is what the
// poll hands out; a planted item may be anything.
struct DevCallSignal {
    qint64 id = 0;
    QString callId;
    qint64 conversationId = 0;
    qint64 toUserId = 0;
    QString type;
    QJsonObject json;
};

// The call side of the devserver: calls, their signals in id order (ids come
// from DevService::nextId, so they strictly increase) and the ICE servers the
// service hands out.
struct DevCallState {
    explicit DevCallState(DevService &service) : service(service) {}

    // Which signals a poll without "conversation_id" hands out: the service
    // may give every signal for the user, or only offers and ends (a poll
    // with a conversation gives all of that conversation's in either case).
    enum class UnscopedPoll { Everything, OffersAndEnds };

    DevService &service;
    UnscopedPoll unscopedPoll = UnscopedPoll::Everything;
    QHash<QString, DevCall> calls;
    QList<DevCallSignal> signalLog;
    // Loopback only: nothing in a test or the demo ever asks a public host.
    QJsonArray iceServers{QJsonObject{{QStringLiteral("urls"), QStringLiteral("stun:127.0.0.1:3478")}}};

    // Stores a signal from `fromUserId` to the other party of the call and
    // returns its JSON form.
    QJsonObject addSignal(const DevCall &call, qint64 fromUserId, const QString &type, const QJsonObject &payload);
    // Tests: a raw item delivered as is to `toUserId` in the conversation,
    // under a fresh id that the poll's "last_id" covers. `withId` puts that id
    // into the item too.
    qint64 plantRaw(qint64 toUserId, qint64 conversationId, QJsonObject raw, bool withId = false);
    // The newest offer to this user whose call is neither answered nor ended.
    std::optional<QJsonObject> pendingOfferFor(qint64 userId) const;
    QList<DevCallSignal> signalsOf(const QString &callId) const;
    const DevCall *findCall(const QString &callId) const;
};
