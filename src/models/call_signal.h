#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

// The signal types the call side acts on; every other text is Other.
enum class CallSignalKind { Offer, Answer, Ice, Screen, End, Ping, Other };

// Why a call ended, as an end signal's "reason" names it; a text we do not
// know is Other (shown as a plain end, never sent).
enum class CallEndReason {
    Ended,
    Failed,
    Declined,
    Busy,
    Rejected,
    NoAnswer,
    Timeout,
    Unanswered,
    IceFailed,
    ConnectionFailed,
    ConnectFailed,
    AnsweredElsewhere,
    DeclinedElsewhere,
    CallCancelled,
    Other,
};
// Trimmed and in any case; none or empty is Ended.
CallEndReason callEndReasonOf(const QString &text);
// The text sent for a reason (Other is sent as "ended").
QString callEndReasonText(CallEndReason reason);
// Another device of this user took the call, or the caller withdrew it:
// nothing is shown and nothing is sent back.
bool callEndedElsewhere(CallEndReason reason);

// One call signal as the service stores it: an offer, answer, ICE candidate,
// ping, screen-share state or end, from one party of a call to the other.
class CallSignal {
public:
    // Throws JsonRead::FormatError when "id", "conversation_id",
    // "from_user_id" or "to_user_id" is missing or not a number, or "type" is
    // not a text. Reads both the service's form and toJson's.
    static CallSignal fromJson(const QJsonObject &json);
    QJsonObject toJson() const;

    // The payload's "sdp" / "candidate" entry when it is an object.
    std::optional<QJsonObject> sdp() const;
    std::optional<QJsonObject> candidate() const;
    CallSignalKind kind() const;
    // The reason of an end signal (Ended when it names none).
    CallEndReason endReason() const;

    qint64 id = 0;
    QString callId = QStringLiteral("null");
    qint64 conversationId = 0;
    qint64 fromUserId = 0;
    qint64 toUserId = 0;
    std::optional<QString> fromUserName;
    QString type;
    bool video = false;
    QJsonObject payload;
    // A zone keeps its instant (held in UTC); a text without one is local time.
    std::optional<QDateTime> createdAt;
};

// The reply of one poll: the signals in the service's order, the cursor for
// the next poll and an offer the service still holds for this user.
class CallPollResult {
public:
    // Candidates read from one reply: a peer gathers a few dozen, and a
    // service that sends thousands would only keep the reader busy.
    static constexpr int kMaxIceSignals = 200;

    // Throws JsonRead::FormatError when "signals" is neither a list nor null
    // or "last_id" is present and not a number. A signal that cannot be read
    // is skipped, and the cursor still moves past it when its id is known:
    // one bad item must not stall every later poll. "ice" signals past the
    // first kMaxIceSignals are passed over the same way, unread.
    static CallPollResult fromJson(const QJsonObject &json);
    // The same reading straight from the reply's text, signal by signal: an
    // "ice" signal past the cap is told by its "type" and passed over with
    // only its id read, its candidate never parsed. None where the text is
    // not of the plain form (an object with a "signals" list, keys without
    // escapes), which fromJson then reads parsed whole. Throws as fromJson.
    static std::optional<CallPollResult> fromText(const QByteArray &text);

    QList<CallSignal> signals;
    qint64 lastId = 0;
    std::optional<CallSignal> pendingOffer;
    // How many items of "signals" were objects that could not be read.
    int skipped = 0;
    // How many "ice" signals past kMaxIceSignals were passed over unread.
    int iceUnread = 0;

private:
    // Everything but the signals.
    static CallPollResult headOf(const QJsonObject &json);
    // Reads one item of "signals"; `iceRead` counts the "ice" ones read.
    void take(const QJsonObject &item, int &iceRead);
    void passOver(std::optional<qint64> id);
};

// Offer tests shared by the call side.
namespace CallOffer {
// The payload's "restart" is true, 1 or has the text form "true".
bool isRestart(const CallSignal &offer);
bool isRestartPayload(const QJsonObject &payload);
// How old (and how far ahead of our clock) an offer may be to still ring.
struct FreshWindow {
    qint64 maxAgeMs = 45000;
    // None: any date ahead is fresh (the caller's clock runs fast).
    std::optional<qint64> maxAheadMs;
};
// The window of the background poller, which also refuses offers far ahead.
inline constexpr FreshWindow kBackgroundWindow{45000, 30000};
// Dated and inside the window at `nowUtc`; both bounds count as fresh.
bool isFreshAt(const std::optional<QDateTime> &createdAt, const QDateTime &nowUtc, FreshWindow window = {});
// Dated and at most 45 s old at `nowUtc` (a future date counts as fresh).
bool isFresh(const CallSignal &offer, const QDateTime &nowUtc);
// The same rule on the service's raw signal object ("created_at").
bool isFreshRaw(const QJsonObject &signal, const QDateTime &nowUtc, FreshWindow window = {});
}
