/*
 * Reads conversations out of JSON, either from a parsed array or from the first bytes of a reply
 * still arriving. HeadScan walks the raw bytes as a state machine that keeps its position, nesting
 * depth and string state between calls to feed, and records where each entry starts and ends. Once
 * feed has returned Found, head cuts those byte ranges out of the body, joins them into a small
 * array and has it parsed. Parsed arrays and scanned entries alike end in readRange, which makes
 * the conversations.
 */
#include "services/conversation_list_reader.h"

#include "models/user_interner.h"
#include "utils/json_read.h"

#include <QDateTime>
#include <QJsonDocument>

#include <algorithm>

namespace ConversationListReader {

namespace {
// "end" must lie within 0..items.size(). It counts items, not results: 40 items with 2 unreadable
// ones give 38 conversations.
QList<Conversation> readRange(const QJsonArray &items, qsizetype end)
{
    QList<Conversation> list;
    list.reserve(end);
    // One clock reading serves the whole range, so its items are read against the same time.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    UserInterner users;
    for (qsizetype i = 0; i < end; ++i) {
        const QJsonValue item = items.at(i);
        if (!item.isObject() || !JsonRead::hasPositiveId(item.toObject()))
            continue;
        try {
            list.append(users.intern(Conversation::fromJson(item.toObject(), now)));
        } catch (const std::exception &) {
        }
    }
    return list;
}

bool isJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
} // namespace

QList<Conversation> read(const QJsonArray &items, const std::function<void()> &probe)
{
    if (probe)
        probe();
    return readRange(items, items.size());
}

QList<Conversation> head(const QJsonArray &items, qsizetype count)
{
    // With 120 items, a count of 500 reads 120 and a negative one reads none.
    return readRange(items, std::clamp<qsizetype>(count, 0, items.size()));
}

// "level" is the depth the value sits at: 1 for the reply's own values, 2 for list entries. In
// {"a":[1,2],"b":3} the first comma is met at depth 2 and gives On; the one after ] is back at
// depth 1 and gives Comma.
HeadScan::Skip HeadScan::skip(char c, int level)
{
    if (c == '"') {
        m_inString = true;
    } else if (c == '{' || c == '[') {
        ++m_depth;
    } else if (c == '}' || c == ']') {
        if (m_depth == level)
            return Skip::Closed;
        --m_depth;
    } else if (c == ',' && m_depth == level) {
        return Skip::Comma;
    }
    return Skip::On;
}

HeadScan::State HeadScan::feed(const QByteArray &soFar)
{
    if (m_state != State::More)
        return m_state;
    // A body shorter than what was already scanned is not the same body, so the saved offsets mean
    // nothing.
    if (soFar.size() < m_at)
        return stop(State::None);
    const char *p = soFar.constData();
    const qsizetype end = std::min(soFar.size(), kMaxScanBytes);
    for (; m_at < end; ++m_at) {
        const char c = p[m_at];
        // Inside a string, brackets and commas are plain text, and a backslash shields the next
        // byte. Both flags are members because a string can be cut between two feeds.
        if (m_inString) {
            if (m_escape) {
                m_escape = false;
            } else if (c == '\\') {
                m_escape = true;
            } else if (c == '"') {
                m_inString = false;
                if (m_step == Step::Key) {
                    m_ourKey = QByteArrayView(p + m_keyStart, m_at - m_keyStart) == "conversations";
                    m_step = Step::Colon;
                }
            }
            continue;
        }
        switch (m_step) {
        case Step::Start:
            if (isJsonSpace(c))
                continue;
            if (c != '{')
                return stop(State::None);
            m_depth = 1;
            m_step = Step::Key;
            continue;
        case Step::Key:
            if (isJsonSpace(c))
                continue;
            if (c != '"')
                return stop(State::None); // "}": no list in this reply
            m_inString = true;
            m_keyStart = m_at + 1;
            continue;
        case Step::Colon:
            if (isJsonSpace(c))
                continue;
            if (c != ':')
                return stop(State::None);
            m_step = Step::Value;
            continue;
        case Step::Value:
            if (isJsonSpace(c))
                continue;
            if (m_ourKey) {
                if (c != '[')
                    return stop(State::None);
                m_depth = 2;
                m_step = Step::List;
                continue;
            }
            // The value's first byte goes on to skip, since it may itself open a string, object or
            // array.
            m_step = Step::AfterValue;
            [[fallthrough]];
        case Step::AfterValue:
            // Another key's value, skipped up to the comma after it.
            switch (skip(c, 1)) {
            case Skip::On: continue;
            case Skip::Closed: return stop(State::None);
            case Skip::Comma: m_step = Step::Key; continue;
            }
            continue;
        case Step::List:
            if (isJsonSpace(c))
                continue;
            if (c == ']')
                return stop(State::None);
            m_entryStart = m_at;
            m_step = Step::Entry;
            [[fallthrough]];
        case Step::Entry:
            switch (skip(c, 2)) {
            case Skip::On: continue;
            case Skip::Closed: return stop(State::None); // the list ends: short enough to read whole
            case Skip::Comma:
                // The comma proves the entry whole: with m_count 2, [a,b,c is Found at the second
                // comma.
                m_entries.append({m_entryStart, m_at});
                if (m_entries.size() >= m_count) {
                    ++m_at;
                    return stop(State::Found);
                }
                m_step = Step::List;
                continue;
            }
            continue;
        }
    }
    if (m_at >= kMaxScanBytes)
        return stop(State::None);
    return State::More;
}

std::optional<QList<Conversation>> HeadScan::head(const QByteArray &body) const
{
    if (m_state != State::Found)
        return std::nullopt;
    QByteArray text;
    text.reserve(m_entries.constLast().second + 2);
    text.append('[');
    for (const auto &[start, end] : m_entries) {
        if (text.size() > 1)
            text.append(',');
        text.append(body.constData() + start, end - start);
    }
    text.append(']');
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
    // The size check makes sure the parser split the text into as many entries as the scan did.
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != m_entries.size())
        return std::nullopt;
    const QJsonArray items = doc.array();
    return readRange(items, items.size());
}

} // namespace ConversationListReader
