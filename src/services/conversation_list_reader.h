#pragma once

#include "models/conversation.h"

#include <QByteArray>
#include <QJsonArray>
#include <QList>

#include <algorithm>
#include <functional>
#include <optional>

// Turns the items of a conversation list reply into conversations: objects
// with a usable id, in the reply's order; items that fail to read are left
// out. Pure work: runs on any thread.
namespace ConversationListReader {

// Past this many entries a list is read on a worker thread: a frame's worth.
constexpr qsizetype kReadAwayItems = 300;
// What a first screen of the list shows, read ahead of the rest.
constexpr qsizetype kHeadItems = 40;

// `probe` (tests) is called at the start, on whichever thread reads.
QList<Conversation> read(const QJsonArray &items, const std::function<void()> &probe = {});
// The first `count` entries alone, read the same way.
QList<Conversation> head(const QJsonArray &items, qsizetype count = kHeadItems);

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
