/*
 * Records call signals in one log and hands them out over HTTP: the POST routes append an entry
 * addressed to the other party of the call, and the poll route reads entries back by id. Ids come
 * from the service's shared sequence, so a client passes the last_id of one poll as the after_id
 * of the next. An offer creates the call record. Answer and end then set flags on it, and those
 * flags decide whether an offer is still pending and whether later signals are stored.
 */
#include "dev_service.h"

#include <QJsonArray>

#include <algorithm>

// Call signalling: offers, answers, candidates, pings, screen-share states
// and ends, each stored for the other party of its call and read back by the
// poll after a cursor.
namespace {

// Takes a JSON number or a decimal string, because query values come in as text. 42 and "42" both
// give 42, and a fraction such as 3.9 is cut to 3. Text that does not parse, null, booleans and
// objects give nullopt.
std::optional<qint64> numberOf(const QJsonValue &v)
{
    if (v.isDouble())
        return qint64(v.toDouble());
    bool ok = false;
    const qint64 n = v.toString().toLongLong(&ok);
    if (ok)
        return n;
    return std::nullopt;
}

// Call ids are text keys, so a client that sends the number 17 means the call "17". Anything but a
// string or a number gives an empty id, which the callers treat as a missing field.
QString callIdOf(const QJsonValue &v)
{
    if (v.isString())
        return v.toString().trimmed();
    if (v.isDouble())
        return QString::number(qint64(v.toDouble()));
    return {};
}

QString isoUtc(const QDateTime &t)
{
    return t.toUTC().toString(Qt::ISODateWithMs);
}

} // namespace

// The recipient is worked out from the sender, so the caller must have checked that fromUserId is
// a party of the call. The returned object is the one the poll later delivers, so both sides see
// the same signal id.
QJsonObject DevCallState::addSignal(const DevCall &call, qint64 fromUserId, const QString &type,
                                    const QJsonObject &payload)
{
    DevCallSignal s;
    s.id = service.nextId();
    s.callId = call.id;
    s.conversationId = call.conversationId;
    s.toUserId = call.otherParty(fromUserId);
    s.type = type;
    // Built once and stored: the sender's name and the video flag stay as they were when the
    // signal was sent, even if the user is renamed before the other side polls.
    s.json = QJsonObject{
        {QStringLiteral("id"), s.id},
        {QStringLiteral("call_id"), call.id},
        {QStringLiteral("conversation_id"), call.conversationId},
        {QStringLiteral("from_user_id"), fromUserId},
        {QStringLiteral("to_user_id"), s.toUserId},
        {QStringLiteral("from_user_name"), service.users.value(fromUserId).name},
        {QStringLiteral("type"), type},
        {QStringLiteral("video"), call.video},
        {QStringLiteral("payload"), payload},
        {QStringLiteral("created_at"), isoUtc(service.now())},
    };
    signalLog.append(s);
    return s.json;
}

// Stores JSON exactly as given, with no check against a call. The entry gets no callId, so
// signalsOf does not return it for a call with an id; it reaches its user through the poll.
qint64 DevCallState::plantRaw(qint64 toUserId, qint64 conversationId, QJsonObject raw, bool withId)
{
    DevCallSignal s;
    s.id = service.nextId();
    s.conversationId = conversationId;
    s.toUserId = toUserId;
    s.type = raw.value(QStringLiteral("type")).toString();
    // The log entry has an id in either case, so the poll's last_id moves past it even when the
    // JSON itself shows none.
    if (withId)
        raw.insert(QStringLiteral("id"), s.id);
    s.json = raw;
    signalLog.append(s);
    return s.id;
}

std::optional<QJsonObject> DevCallState::pendingOfferFor(qint64 userId) const
{
    // Newest first: if the same unanswered call was offered as signals 10 and 14, the sdp of 14 is
    // the one to answer.
    for (auto it = signalLog.crbegin(); it != signalLog.crend(); ++it) {
        if (it->toUserId != userId || it->type != QLatin1String("offer"))
            continue;
        const DevCall *call = findCall(it->callId);
        // An offer of an answered or ended call does not stop the search, so an older call that is
        // still ringing can be found behind it.
        if (call && !call->answered && !call->ended)
            return it->json;
    }
    return std::nullopt;
}

QList<DevCallSignal> DevCallState::signalsOf(const QString &callId) const
{
    QList<DevCallSignal> out;
    for (const DevCallSignal &s : signalLog)
        if (s.callId == callId)
            out << s;
    return out;
}

// The pointer leads into the calls container; use it before calls is changed. An unknown id gives
// null.
const DevCall *DevCallState::findCall(const QString &callId) const
{
    const auto it = calls.constFind(callId);
    return it == calls.constEnd() ? nullptr : &*it;
}

void DevService::registerCallRoutes()
{
    // The call a signal of `req` belongs to: the caller must be one of its
    // parties, and the conversation must be the call's.
    struct Target {
        // Set only when refused is empty, so a handler must test refused before it touches call.
        DevCall *call = nullptr;
        QJsonObject body;
        std::optional<DevResponse> refused;
    };
    // The checks run from body to call to party to conversation, and the first failure decides the
    // reply. The handlers below capture this lambda by copy, since the local is gone once
    // registration returns; it holds only this.
    auto target = [this](DevRequest &req) -> Target {
        Target t;
        const auto body = jsonBody(req);
        if (!body) {
            t.refused = DevResponse::error(400, QStringLiteral("Malformed JSON body"));
            return t;
        }
        t.body = *body;
        const QString callId = callIdOf(body->value(QStringLiteral("call_id")));
        if (callId.isEmpty()) {
            t.refused = validationError(QStringLiteral("call_id"), QStringLiteral("The call id field is required."));
            return t;
        }
        const auto it = calls.calls.find(callId);
        if (it == calls.calls.end()) {
            t.refused = DevResponse::error(404, QStringLiteral("Call not found."));
            return t;
        }
        if (!it->isParty(req.userId)) {
            t.refused = DevResponse::error(403, QStringLiteral("You are not a party of this call."));
            return t;
        }
        // The field is optional here: a call is refused only when the value reads as a number and
        // differs from the call's own conversation.
        const auto conversationId = numberOf(body->value(QStringLiteral("conversation_id")));
        if (conversationId && *conversationId != it->conversationId) {
            t.refused = validationError(QStringLiteral("conversation_id"),
                                        QStringLiteral("The call belongs to another conversation."));
            return t;
        }
        t.call = &*it;
        return t;
    };

    apiAuthed("POST", QStringLiteral("/call/offer"), [this](DevRequest &req) {
        const auto body = jsonBody(req);
        if (!body)
            return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
        const qint64 conversationId = numberOf(body->value(QStringLiteral("conversation_id"))).value_or(0);
        const auto conv = chat.conversations.constFind(conversationId);
        if (conv == chat.conversations.constEnd())
            return DevResponse::error(404, QStringLiteral("Conversation not found."));
        if (!conv->members.contains(req.userId))
            return DevResponse::error(403, QStringLiteral("You are not a member of this conversation."));
        if (conv->type != QLatin1String("private") || conv->members.size() != 2)
            return validationError(QStringLiteral("conversation_id"),
                                   QStringLiteral("Calls are only possible in one-to-one chats."));
        if (!body->value(QStringLiteral("sdp")).isObject())
            return validationError(QStringLiteral("sdp"), QStringLiteral("The sdp field is required."));
        // The check above made sure of exactly two members, so the peer is whichever entry is not
        // the caller.
        const qint64 peer = conv->members.at(0) == req.userId ? conv->members.at(1) : conv->members.at(0);

        // The client may pick the id; otherwise one is made from the shared sequence, for instance
        // "call-57". Sending a known id again makes a further offer within that call.
        QString callId = callIdOf(body->value(QStringLiteral("call_id")));
        if (callId.isEmpty())
            callId = QStringLiteral("call-%1").arg(nextId());
        auto it = calls.calls.find(callId);
        // An unknown id creates the call and its chat message. A known one is reused if the caller
        // is a party, the conversation matches and the call has not ended; the repeated offer then
        // adds no second chat message and leaves the call's answered and video flags alone.
        if (it == calls.calls.end()) {
            DevCall call;
            call.id = callId;
            call.conversationId = conversationId;
            call.callerId = req.userId;
            call.calleeId = peer;
            call.video = body->value(QStringLiteral("video")).toBool();
            call.startedAt = now();
            it = calls.calls.insert(callId, call);
            // The chat keeps a trace of every call placed, answered or not.
            chat.addMessage(conversationId, req.userId,
                            call.video ? QStringLiteral("Started a video call")
                                       : QStringLiteral("Started a voice call"),
                            QStringLiteral("call"));
        } else if (!it->isParty(req.userId) || it->conversationId != conversationId) {
            return DevResponse::error(403, QStringLiteral("You are not a party of this call."));
        } else if (it->ended) {
            return DevResponse::error(409, QStringLiteral("The call has ended."));
        }
        QJsonObject payload{{QStringLiteral("sdp"), body->value(QStringLiteral("sdp"))}};
        // Present only when true, so a payload without the key is an ordinary offer.
        if (body->value(QStringLiteral("restart")).toBool())
            payload.insert(QStringLiteral("restart"), true);
        const QJsonObject signal = calls.addSignal(*it, req.userId, QStringLiteral("offer"), payload);
        return DevResponse::json(QJsonObject{{QStringLiteral("call_id"), callId}, {QStringLiteral("signal"), signal}});
    });

    apiAuthed("POST", QStringLiteral("/call/answer"), [this, target](DevRequest &req) {
        Target t = target(req);
        if (t.refused)
            return *t.refused;
        if (!t.body.value(QStringLiteral("sdp")).isObject())
            return validationError(QStringLiteral("sdp"), QStringLiteral("The sdp field is required."));
        if (t.call->ended)
            return DevResponse::error(409, QStringLiteral("The call has ended."));
        // From here on pendingOfferFor passes over this call, so the callee's polls stop reporting
        // it as ringing.
        t.call->answered = true;
        const QJsonObject payload{{QStringLiteral("sdp"), t.body.value(QStringLiteral("sdp"))}};
        const QJsonObject signal = calls.addSignal(*t.call, req.userId, QStringLiteral("answer"), payload);
        return DevResponse::json(QJsonObject{{QStringLiteral("signal"), signal}});
    });

    // Candidates, pings and screen-share states go to the other party as they came.
    const QList<QPair<QString, QString>> relays{{QStringLiteral("/call/ice"), QStringLiteral("ice")},
                                                {QStringLiteral("/call/ping"), QStringLiteral("ping")},
                                                {QStringLiteral("/call/screen"), QStringLiteral("screen")}};
    for (const auto &[path, type] : relays) {
        // Each handler keeps its own copy of type, because the relays list no longer exists when a
        // request arrives.
        apiAuthed("POST", path, [this, target, type](DevRequest &req) {
            Target t = target(req);
            if (t.refused)
                return *t.refused;
            // A ping is sent with this empty object. An ice candidate must be an object and is
            // passed on untouched, while the two screen flags are forced to booleans, so a missing
            // one reads as false.
            QJsonObject payload;
            if (type == QLatin1String("ice")) {
                if (!t.body.value(QStringLiteral("candidate")).isObject())
                    return validationError(QStringLiteral("candidate"),
                                           QStringLiteral("The candidate field is required."));
                payload.insert(QStringLiteral("candidate"), t.body.value(QStringLiteral("candidate")));
            } else if (type == QLatin1String("screen")) {
                payload.insert(QStringLiteral("active"), t.body.value(QStringLiteral("active")).toBool());
                payload.insert(QStringLiteral("desktop"), t.body.value(QStringLiteral("desktop")).toBool());
            }
            // Candidates and pings may still be on their way when the other side hangs up. They
            // get the same ok but are not stored, so nothing follows the end signal of a call.
            if (!t.call->ended)
                calls.addSignal(*t.call, req.userId, type, payload);
            return DevResponse::json(QJsonObject{{QStringLiteral("ok"), true}});
        });
    }

    apiAuthed("POST", QStringLiteral("/call/end"), [this, target](DevRequest &req) {
        Target t = target(req);
        if (t.refused)
            return *t.refused;
        // Both parties may hang up at about the same time. The first request sets the reason and
        // sends the signal; the second changes nothing and gets the same ok.
        if (!t.call->ended) {
            QString reason = t.body.value(QStringLiteral("reason")).toString().trimmed();
            if (reason.isEmpty())
                reason = QStringLiteral("ended");
            t.call->ended = true;
            t.call->endReason = reason;
            calls.addSignal(*t.call, req.userId, QStringLiteral("end"),
                            QJsonObject{{QStringLiteral("reason"), reason}});
        }
        return DevResponse::json(QJsonObject{{QStringLiteral("ok"), true}});
    });

    apiAuthed("GET", QStringLiteral("/call/poll"), [this](DevRequest &req) {
        // A missing or unreadable cursor counts as 0, which returns the caller's signals from the
        // start of the log.
        const qint64 after = numberOf(req.queryValue(QStringLiteral("after_id"))).value_or(0);
        const QString conversationText = req.queryValue(QStringLiteral("conversation_id"));
        std::optional<qint64> conversationId;
        // An unreadable conversation id is refused like a foreign one, so a bad value cannot widen
        // the poll to all conversations.
        if (!conversationText.isEmpty()) {
            conversationId = numberOf(conversationText);
            if (!conversationId || !chat.isMember(*conversationId, req.userId))
                return DevResponse::error(403, QStringLiteral("You are not a member of this conversation."));
        }
        QJsonArray out;
        // Starts at the given cursor, so an empty poll returns it unchanged.
        qint64 lastId = after;
        for (const DevCallSignal &s : calls.signalLog) {
            if (s.id <= after || s.toUserId != req.userId)
                continue;
            if (conversationId && s.conversationId != *conversationId)
                continue;
            // In this mode a poll without a conversation leaves out the other types, yet its
            // cursor still passes them: with ice 21 and end 22 waiting after 20, it returns 22 and
            // last_id 22. A client that also polls one conversation needs a separate cursor for
            // it.
            if (!conversationId && calls.unscopedPoll == DevCallState::UnscopedPoll::OffersAndEnds
                && s.type != QLatin1String("offer") && s.type != QLatin1String("end"))
                continue;
            out.append(s.json);
            lastId = std::max(lastId, s.id);
        }
        QJsonObject reply{{QStringLiteral("signals"), out}, {QStringLiteral("last_id"), lastId}};
        // Looked up without regard to the cursor or the conversation, so a client that has already
        // read past an offer still learns that the call is ringing.
        if (const auto pending = calls.pendingOfferFor(req.userId))
            reply.insert(QStringLiteral("pending_offer"), *pending);
        return DevResponse::json(reply);
    });

    apiAuthed("GET", QStringLiteral("/call/pending"), [this](DevRequest &req) {
        const auto pending = calls.pendingOfferFor(req.userId);
        // Here the key is present even without an offer, holding null, while the poll leaves it
        // out.
        return DevResponse::json(
            QJsonObject{{QStringLiteral("pending_offer"), pending ? QJsonValue(*pending) : QJsonValue()}});
    });

    apiAuthed("GET", QStringLiteral("/call/ice-servers"), [this](DevRequest &) {
        return DevResponse::json(QJsonObject{{QStringLiteral("iceServers"), calls.iceServers}});
    });
}
