/*
 * Reads call signals and poll replies from JSON, writes signals back, and answers questions about
 * their kind, end reason and age. The ids and the type must be readable, while the other fields
 * fall back to a default. A poll reply goes through headOf for the cursor and the held offer, then
 * item by item through take, which shares one count of "ice" items across the loop. fromText
 * reaches the same result from the raw text with less parsing; when it gives none, its caller has
 * to go on to fromJson.
 */
#include "models/call_signal.h"

#include "utils/json_extent.h"
#include "utils/json_read.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace {
// Throws instead of giving 0, since an id of 0 would look like a real one. The callers that must
// survive a bad signal, headOf and take, catch the FormatError around fromJson.
qint64 requiredNumber(const QJsonObject &json, const char *key)
{
    const QJsonValue v = json.value(QLatin1String(key));
    const std::optional<qint64> n = JsonRead::isPresent(v) ? JsonRead::integerOf(v) : std::nullopt;
    if (!n)
        throw JsonRead::FormatError(std::string("Call signal: \"") + key + "\" is missing or not a number");
    return *n;
}

// An object as is, the JSON text of an object decoded; anything else empty.
QJsonObject payloadOf(const QJsonValue &v)
{
    if (v.isObject())
        return v.toObject();
    // A text that doesn't decode to an object becomes an empty payload, not an error. An end
    // signal with a broken payload thus still counts as an end, and endReason reads it as Ended.
    if (v.isString() && !v.toString().isEmpty())
        return JsonRead::parseObject(v.toString()).value_or(QJsonObject());
    return {};
}

// Only the payload itself may arrive as JSON text; an entry inside it that is a text is not
// decoded and gives none.
std::optional<QJsonObject> objectEntry(const QJsonObject &payload, const char *key)
{
    const QJsonValue v = payload.value(QLatin1String(key));
    if (!v.isObject())
        return std::nullopt;
    return v.toObject();
}
} // namespace

CallSignal CallSignal::fromJson(const QJsonObject &json)
{
    using namespace JsonRead;
    CallSignal s;
    s.id = requiredNumber(json, "id");
    s.conversationId = requiredNumber(json, "conversation_id");
    s.fromUserId = requiredNumber(json, "from_user_id");
    s.toUserId = requiredNumber(json, "to_user_id");
    const QJsonValue type = json.value(QStringLiteral("type"));
    if (!type.isString())
        throw FormatError("Call signal: \"type\" is not a text");
    s.type = type.toString();
    // Without a readable call id the field holds the four-letter text "null", the same as its
    // default, so test for that text and not for an empty one.
    s.callId = textOf(json.value(QStringLiteral("call_id"))).value_or(QStringLiteral("null"));
    s.fromUserName = textOf(json.value(QStringLiteral("from_user_name")));
    s.video = strictFlagOf(json.value(QStringLiteral("video")));
    s.payload = payloadOf(json.value(QStringLiteral("payload")));
    // A missing date doesn't fail the signal, but isFreshAt later refuses an offer that has none.
    if (const auto created = textOf(json.value(QStringLiteral("created_at"))))
        s.createdAt = standardDate(*created);
    return s;
}

QJsonObject CallSignal::toJson() const
{
    QJsonObject o{
        {QStringLiteral("id"), id},
        {QStringLiteral("call_id"), callId},
        {QStringLiteral("conversation_id"), conversationId},
        {QStringLiteral("from_user_id"), fromUserId},
        {QStringLiteral("to_user_id"), toUserId},
        {QStringLiteral("type"), type},
        {QStringLiteral("video"), video},
        {QStringLiteral("payload"), payload},
    };
    // Unset optional fields are left out, so reading the object back gives none again.
    if (fromUserName)
        o.insert(QStringLiteral("from_user_name"), *fromUserName);
    if (createdAt && createdAt->isValid())
        o.insert(QStringLiteral("created_at"), JsonRead::writeStandardDate(*createdAt));
    return o;
}

std::optional<QJsonObject> CallSignal::sdp() const
{
    return objectEntry(payload, "sdp");
}

std::optional<QJsonObject> CallSignal::candidate() const
{
    return objectEntry(payload, "candidate");
}

namespace {
struct ReasonName {
    CallEndReason reason;
    const char *text;
};
// Read in both directions, so a new reason needs a row here: without one it is sent as "ended" and
// its text is read as Other. The texts must be lower case, because callEndReasonOf lowers its
// input before comparing. Other has no row on purpose.
constexpr ReasonName kReasonNames[] = {
    {CallEndReason::Ended, "ended"},
    {CallEndReason::Failed, "failed"},
    {CallEndReason::Declined, "declined"},
    {CallEndReason::Busy, "busy"},
    {CallEndReason::Rejected, "rejected"},
    {CallEndReason::NoAnswer, "no_answer"},
    {CallEndReason::Timeout, "timeout"},
    {CallEndReason::Unanswered, "unanswered"},
    {CallEndReason::IceFailed, "ice_failed"},
    {CallEndReason::ConnectionFailed, "connection_failed"},
    {CallEndReason::ConnectFailed, "connect_failed"},
    {CallEndReason::AnsweredElsewhere, "answered_elsewhere"},
    {CallEndReason::DeclinedElsewhere, "declined_elsewhere"},
    {CallEndReason::CallCancelled, "call_cancelled"},
};
} // namespace

CallEndReason callEndReasonOf(const QString &text)
{
    // For example " No_Answer " becomes "no_answer" and matches NoAnswer, while "no answer" with a
    // space matches no row and gives Other.
    const QString key = text.trimmed().toLower();
    if (key.isEmpty())
        return CallEndReason::Ended;
    for (const ReasonName &n : kReasonNames)
        if (key == QLatin1String(n.text))
            return n.reason;
    return CallEndReason::Other;
}

QString callEndReasonText(CallEndReason reason)
{
    for (const ReasonName &n : kReasonNames)
        if (n.reason == reason)
            return QString::fromLatin1(n.text);
    return QStringLiteral("ended");
}

bool callEndedElsewhere(CallEndReason reason)
{
    return reason == CallEndReason::AnsweredElsewhere || reason == CallEndReason::DeclinedElsewhere
           || reason == CallEndReason::CallCancelled;
}

CallEndReason CallSignal::endReason() const
{
    const QJsonValue raw = payload.value(QStringLiteral("reason"));
    if (raw.isString())
        return callEndReasonOf(raw.toString());
    // A missing key reads as undefined and an explicit null as null; both mean a plain end.
    if (raw.isUndefined() || raw.isNull())
        return CallEndReason::Ended;
    // A number or a flag names no reason we know.
    return CallEndReason::Other;
}

CallSignalKind CallSignal::kind() const
{
    // The match is exact, unlike that of the end reasons: "Offer" or " offer" gives Other. The
    // table is built once, on the first call.
    static const QHash<QString, CallSignalKind> kinds{
        {QStringLiteral("offer"), CallSignalKind::Offer}, {QStringLiteral("answer"), CallSignalKind::Answer},
        {QStringLiteral("ice"), CallSignalKind::Ice},     {QStringLiteral("screen"), CallSignalKind::Screen},
        {QStringLiteral("end"), CallSignalKind::End},     {QStringLiteral("ping"), CallSignalKind::Ping}};
    return kinds.value(type, CallSignalKind::Other);
}

CallPollResult CallPollResult::headOf(const QJsonObject &json)
{
    using namespace JsonRead;
    CallPollResult r;
    const QJsonValue lastId = json.value(QStringLiteral("last_id"));
    if (isPresent(lastId)) {
        const std::optional<qint64> n = integerOf(lastId);
        if (!n)
            throw FormatError("Call poll: \"last_id\" is not a number");
        r.lastId = *n;
    }
    const QJsonValue pending = json.value(QStringLiteral("pending_offer"));
    if (pending.isObject()) {
        // A malformed held offer is as good as none; the signals still count.
        try {
            // If this throws, the assignment never happens and pendingOffer stays none.
            r.pendingOffer = CallSignal::fromJson(pending.toObject());
        } catch (const FormatError &) {
        }
    }
    return r;
}

// The cursor only moves forward: with lastId 120, an id of 90 leaves 120 and an id of 130 gives
// 130. An unknown id changes nothing.
void CallPollResult::passOver(std::optional<qint64> id)
{
    if (id)
        lastId = std::max(lastId, *id);
}

void CallPollResult::take(const QJsonObject &item, int &iceRead)
{
    using namespace JsonRead;
    const QJsonValue id = item.value(QStringLiteral("id"));
    // Read before the signal itself, so the id is at hand when fromJson throws. A signal that is
    // read doesn't move lastId; its id is found in the list.
    const std::optional<qint64> knownId = isPresent(id) ? integerOf(id) : std::nullopt;
    if (item.value(QStringLiteral("type")) == QLatin1String("ice")) {
        // With 230 "ice" items, 200 are tried and 30 end up in iceUnread.
        if (iceRead >= kMaxIceSignals) {
            ++iceUnread;
            passOver(knownId);
            return;
        }
        // Counted before parsing, so a malformed "ice" item uses up a place under the cap too.
        ++iceRead;
    }
    try {
        signals.append(CallSignal::fromJson(item));
    } catch (const FormatError &) {
        ++skipped;
        passOver(knownId);
    }
}

CallPollResult CallPollResult::fromJson(const QJsonObject &json)
{
    CallPollResult r = headOf(json);
    const QJsonValue list = json.value(QStringLiteral("signals"));
    if (JsonRead::isPresent(list) && !list.isArray())
        throw JsonRead::FormatError("Call poll: \"signals\" is not a list");
    int iceRead = 0;
    // A missing or null list gives no rounds. Items that aren't objects are dropped without
    // counting as skipped or moving the cursor.
    for (const QJsonValue &item : list.toArray()) {
        if (item.isObject())
            r.take(item.toObject(), iceRead);
    }
    return r;
}

namespace {
// A scalar's text read alone; none where the parser refuses it.
std::optional<QJsonValue> scalarOf(std::string_view raw)
{
    // QJsonDocument takes an object or a list at the top, so the scalar is wrapped: 42 is parsed
    // as [42]. The size test below refuses a text that turns out to hold several values.
    QByteArray text;
    text.reserve(qsizetype(raw.size()) + 2);
    text.append('[').append(raw.data(), qsizetype(raw.size())).append(']');
    const QJsonDocument doc = QJsonDocument::fromJson(text);
    if (!doc.isArray() || doc.array().size() != 1)
        return std::nullopt;
    return doc.array().at(0);
}

// Whether a signal's text is an "ice" signal, from its "type" alone; none
// where its members can't be walked or the type is written with escapes.
std::optional<bool> isIceText(std::string_view raw)
{
    // The type is compared as raw text, quotes included. Escapes could spell "ice" in other bytes,
    // so such a type gives none; fromText then parses the item and take applies the cap to the
    // decoded type.
    const std::optional<std::string_view> type = JsonExtent::memberOf(raw, "type");
    if (!type || type->find('\\') != std::string_view::npos)
        return std::nullopt;
    return *type == "\"ice\"";
}
} // namespace

std::optional<CallPollResult> CallPollResult::fromText(const QByteArray &text)
{
    QByteArray others;
    const std::optional<QList<std::string_view>> items =
        JsonExtent::itemsOf(text.constData(), text.size(), "signals", &others);
    if (!items)
        return std::nullopt;
    // The members outside the list are parsed as an object of their own, which headOf reads just
    // as it reads a whole reply.
    const QJsonDocument rest = QJsonDocument::fromJson(others);
    if (!rest.isObject())
        return std::nullopt;
    CallPollResult r = headOf(rest.object());
    int iceRead = 0;
    for (const std::string_view raw : *items) {
        if (raw.front() != '{')
            continue;
        // The type is looked up only once the cap is reached, so a short reply never pays for the
        // extra walk.
        if (iceRead >= kMaxIceSignals && isIceText(raw).value_or(false)) {
            ++r.iceUnread;
            const std::optional<std::string_view> id = JsonExtent::memberOf(raw, "id");
            const std::optional<QJsonValue> value = id ? scalarOf(*id) : std::nullopt;
            r.passOver(value && JsonRead::isPresent(*value) ? JsonRead::integerOf(*value) : std::nullopt);
            continue;
        }
        // An item the parser refuses is skipped, as the whole reply's
        // reading leaves it out.
        bool refusesReply = false;
        const std::optional<QJsonDocument> item = JsonExtent::parseListItem(raw, refusesReply);
        // Drops all that was read so far, leaving the whole reply to fromJson.
        if (refusesReply)
            return std::nullopt;
        if (item && item->isObject())
            r.take(item->object(), iceRead);
    }
    return r;
}

namespace CallOffer {
bool isRestartPayload(const QJsonObject &payload)
{
    const QJsonValue v = payload.value(QStringLiteral("restart"));
    // Only exactly 1 counts among numbers; 2 or 0.5 is no restart.
    if (v.isDouble())
        return v.toDouble() == 1.0;
    return JsonRead::textOf(v) == QStringLiteral("true");
}

bool isRestart(const CallSignal &offer)
{
    return isRestartPayload(offer.payload);
}

bool isFreshAt(const std::optional<QDateTime> &createdAt, const QDateTime &nowUtc, FreshWindow window)
{
    if (!createdAt || !createdAt->isValid())
        return false;
    // Positive for a date in the past, negative for one ahead. With the default window, 45000 ms
    // is still fresh and 45001 is not.
    const qint64 ageMs = createdAt->toUTC().msecsTo(nowUtc.toUTC());
    if (ageMs > window.maxAgeMs)
        return false;
    // With 30000 allowed ahead, an age of -30000 passes and -30001 fails.
    return !window.maxAheadMs || ageMs >= -*window.maxAheadMs;
}

bool isFresh(const CallSignal &offer, const QDateTime &nowUtc)
{
    return isFreshAt(offer.createdAt, nowUtc);
}

// Needs only "created_at", so it can judge an object that fromJson would refuse.
bool isFreshRaw(const QJsonObject &signal, const QDateTime &nowUtc, FreshWindow window)
{
    const std::optional<QString> text = JsonRead::textOf(signal.value(QStringLiteral("created_at")));
    if (!text || text->trimmed().isEmpty())
        return false;
    return isFreshAt(JsonRead::standardDate(text->trimmed()), nowUtc, window);
}
} // namespace CallOffer
