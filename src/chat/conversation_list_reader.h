#pragma once

#include "models/conversation.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QMutex>
#include <QVarLengthArray>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

// Turns the items of a conversation list reply into conversations: objects
// with a usable id, in the reply's order; items that fail to read are left
// out. Pure work: runs on any thread.
namespace ConversationListReader {

// Past this many entries a list is read on a worker thread: a frame's worth.
constexpr qsizetype kReadAwayItems = 300;
// What a first screen of the list shows, read ahead of the rest.
constexpr qsizetype kHeadItems = 40;

QList<Conversation> read(const QJsonArray &items, const QDateTime &now = QDateTime::currentDateTimeUtc());
// The list of a reply parsed whole: absent or null is an empty list; none
// when it is of another kind (the reply is refused).
std::optional<QJsonArray> listOf(const QJsonObject &reply);
// The first `count` entries alone, read the same way.
QList<Conversation> head(const QJsonArray &items, qsizetype count = kHeadItems);

// Reads list replies ({"conversations": [...]}) straight from their bytes,
// one entry at a time, with no tree and no index of the whole reply: each
// entry's extent is found by following its brackets and strings, and an
// entry whose bytes are the same as in the last reply read gives the very
// conversation it gave then, unread; only changed entries go to the JSON
// parser, alone. Only a reply of the plain form is read here (an object,
// top-level keys without escapes, a list of not too deeply nested entries);
// for any other, or anything the JSON parser would refuse, read() gives
// none and the caller reads it the general way. What it gives is what
// read() gives for the parsed list. One read at a time (the lock); any
// thread.
class ReplyReader {
public:
    // More brackets than this in one entry: read the general way, which
    // knows the parser's nesting limit.
    static constexpr qsizetype kMaxEntryBrackets = 256;

    ReplyReader();
    ~ReplyReader();
    std::optional<QList<Conversation>> read(const QByteArray &body, const QDateTime &now);
    // Entries read anew (not taken as kept) by the last read.
    qsizetype lastFreshEntries() const { return m_fresh; }
    // Entries of the last read that were kept ones with other users put in.
    qsizetype lastRenewedEntries() const { return m_renewed; }
    // Whether the last read gave the list of the read before, entry for
    // entry, each by the same bytes in the same place.
    bool lastUnchanged() const { return m_unchanged; }
    // An entry's bytes apart from its users' objects (the members and the
    // latest message's sender), which are keyed on their own: the signed-in
    // user's presence is in every entry, and one change of it must not make
    // thousands of entries new.
    struct Split;
    QMutex &lock() { return m_lock; }

private:
    struct Key {
        qsizetype size = 0;
        size_t a = 0;
        size_t b = 0;
        bool operator==(const Key &) const = default;
    };
    friend size_t qHash(const Key &k, size_t seed) { return k.a ^ seed; }
    using UserKeys = QVarLengthArray<Key, 3>;
    struct Kept {
        std::optional<Conversation> conversation; // none: the entry is skipped
        // Read again from then on: a member's premium expiry passes.
        std::optional<QDateTime> until;
        // The keys of its users' objects, in text order; `mapped`: they are,
        // in order, the conversation's members and then its sender.
        UserKeys users;
        bool mapped = false;
    };
    // An entry of the last reply read, in its order.
    struct Placed {
        qsizetype size = 0; // of its whole text
        size_t whole = 0;   // the hash of that text
        Key key;            // of its text apart from its users' objects
        Kept kept;
        bool again = false; // read anew each time: it holds the moment of reading
    };
    struct KeptUser {
        User user;
        std::optional<QDateTime> until; // as Kept::until
        quint64 pass = 0;
    };
    static Key keyOf(std::string_view raw);
    static size_t wholeHashOf(const char *text, qsizetype size);
    static bool holds(const Kept &kept, const QDateTime &now);
    static Key skeletonKeyOf(const Split &split);
    void keepUsers(const Conversation &c, const Split &split, const UserKeys &keys, const QDateTime &now);
    std::optional<Conversation> withNewUsers(const Kept &old, const Split &split, const UserKeys &keys,
                                             const QDateTime &now, bool &refused);
    std::optional<User> userOf(const Key &key, std::string_view raw, const QDateTime &now, bool &refused);
    static bool mapsUsers(const Conversation &c, const Split &split);

    QList<Placed> m_order;
    QHash<Key, KeptUser> m_users;
    qsizetype m_fresh = 0;
    qsizetype m_renewed = 0;
    bool m_unchanged = false;
    quint64 m_pass = 0;
    QMutex m_lock;
};

// Finds the first entries of a list reply ({"conversations": [...]}) in its
// first bytes, while the rest is still arriving: fed the body so far (the
// same bytes each time, longer), it goes on where it stopped. Only the
// text's structure is followed here; the entries found are read by the JSON
// parser, and anything it does not take ends the search.
class HeadScan {
public:
    enum class State { More, Found, None };
    // Past this much of the body without a head, it stops looking.
    static constexpr qsizetype kMaxScanBytes = 4 * 1024 * 1024;

    explicit HeadScan(qsizetype count = kHeadItems) : m_count(std::max<qsizetype>(1, count)) {}
    // Found: `count` whole entries and the list goes on after them (a
    // shorter list is read whole anyway). None: this body has no head to
    // show (not this shape, or not found within kMaxScanBytes).
    State feed(const QByteArray &soFar);
    // Once Found: the entries read as read() does; none when the JSON parser
    // refuses their text.
    std::optional<QList<Conversation>> head(const QByteArray &body) const;

private:
    enum class Step { Start, Key, Colon, Value, AfterValue, List, Entry };
    State stop(State s) { return m_state = s; }
    // Follows a value's text; Closed and Comma: at this nesting level.
    enum class Skip { On, Closed, Comma };
    Skip skip(char c, int level);

    qsizetype m_count;
    State m_state = State::More;
    Step m_step = Step::Start;
    qsizetype m_at = 0; // next byte to look at
    int m_depth = 0;    // open objects and arrays, the reply's own included
    bool m_inString = false;
    bool m_escape = false;
    qsizetype m_keyStart = 0; // of the top-level key being read
    bool m_ourKey = false;    // the key just read is "conversations"
    qsizetype m_entryStart = 0;
    QList<QPair<qsizetype, qsizetype>> m_entries; // [start, end) of each whole entry
};

} // namespace ConversationListReader
