#include "chat/conversation_list_reader.h"

#include "models/user_interner.h"
#include "utils/json_extent.h"
#include "utils/json_read.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <algorithm>
#include <string_view>

namespace ConversationListReader {

namespace {
QList<Conversation> readRange(const QJsonArray &items, qsizetype end, const QDateTime &now)
{
    QList<Conversation> list;
    list.reserve(end);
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

qsizetype bracketsIn(std::string_view raw)
{
    return std::count_if(raw.begin(), raw.end(), [](char c) { return c == '{' || c == '['; });
}

// Read with an unreadable time, a conversation holds the moment of reading:
// such an entry is read again each time, as a fresh reader would.
bool holdsTheMoment(const Conversation &c, const QDateTime &now)
{
    return (c.updatedAt() && *c.updatedAt() == now) || (c.latestMessage() && c.latestMessage()->createdAt() == now);
}

// When a user's premium expiry, still ahead at reading, passes: the premium
// flag is read against the moment of reading.
void seePremiumTurn(const User &u, const QDateTime &now, std::optional<QDateTime> &turn)
{
    const std::optional<QDateTime> &at = u.premiumExpiresAt();
    if (at && *at > now && (!turn || *at < *turn))
        turn = *at;
}

std::optional<QDateTime> nextPremiumTurn(const Conversation &c, const QDateTime &now)
{
    std::optional<QDateTime> turn;
    for (const User &u : c.users())
        seePremiumTurn(u, now, turn);
    if (c.latestMessage() && c.latestMessage()->user())
        seePremiumTurn(*c.latestMessage()->user(), now, turn);
    return turn;
}

constexpr size_t kSeedA = 0x2545F4914F6CDD1D;
constexpr size_t kSeedB = 0x9E3779B97F4A7C15;
} // namespace

struct ReplyReader::Split {
    std::string_view whole; // the entry's text
    enum class Kind : quint8 { member, sender };
    struct Span {
        std::string_view raw;
        Kind kind;
    };
    // In text order; empty unless `apart`.
    QVarLengthArray<Span, 3> users;
    // The users are keyed apart: every key of the entry and of its latest
    // message is plain, and "users", the latest message and its "user" come
    // once at most (a second one would leave which one counts to the parser).
    bool apart = false;
};

namespace {
using Split = ConversationListReader::ReplyReader::Split;

// The members of an entry's "users" list, an array at `at`: its objects'
// spans are noted. Just past the array, or -1.
qsizetype walkMembers(const char *text, qsizetype at, qsizetype size, Split &out)
{
    bool more = false;
    at = JsonExtent::firstItem(text, at, size, ']', more);
    while (more) {
        const qsizetype end = JsonExtent::valueEnd(text, at, size);
        if (end < 0)
            return -1;
        if (text[at] == '{')
            out.users.append({std::string_view(text + at, size_t(end - at)), Split::Kind::member});
        at = JsonExtent::nextItem(text, end, size, ']', more);
        if (at < 0)
            return -1;
    }
    return at;
}

// Walks an entry object's members from `at` (its opening brace), noting
// where its users' objects lie. Just past the entry, or -1 where its
// brackets or its members' punctuation are broken.
qsizetype splitEntry(const char *text, qsizetype at, qsizetype size, Split &out)
{
    const qsizetype start = at;
    bool plain = true;
    int lists = 0;
    int latests = 0;
    int senders = 0;
    bool more = false;
    at = JsonExtent::firstItem(text, at, size, '}', more);
    while (more) {
        const JsonExtent::KeyText key = JsonExtent::keyAt(text, at, size);
        if (key.end < 0)
            return -1;
        const qsizetype value = JsonExtent::valueAfterKey(text, key.end, size);
        if (value < 0 || value >= size)
            return -1;
        qsizetype end = -1;
        if (!key.plain) {
            plain = false;
            end = JsonExtent::valueEnd(text, value, size);
        } else if (key.name == "users") {
            ++lists;
            end = text[value] == '[' ? walkMembers(text, value, size, out) : JsonExtent::valueEnd(text, value, size);
        } else if ((key.name == "latest_message" || key.name == "latestMessage") && text[value] == '{') {
            ++latests;
            bool inner = false;
            qsizetype part = JsonExtent::firstItem(text, value, size, '}', inner);
            while (inner && part >= 0) {
                const JsonExtent::KeyText name = JsonExtent::keyAt(text, part, size);
                if (name.end < 0)
                    return -1;
                const qsizetype v = JsonExtent::valueAfterKey(text, name.end, size);
                if (v < 0 || v >= size)
                    return -1;
                const qsizetype vEnd = JsonExtent::valueEnd(text, v, size);
                if (vEnd < 0)
                    return -1;
                if (!name.plain) {
                    plain = false;
                } else if (name.name == "user") {
                    ++senders;
                    if (text[v] == '{')
                        out.users.append({std::string_view(text + v, size_t(vEnd - v)), Split::Kind::sender});
                }
                part = JsonExtent::nextItem(text, vEnd, size, '}', inner);
            }
            end = part;
        } else {
            latests += key.name == "latest_message" || key.name == "latestMessage" ? 1 : 0;
            end = JsonExtent::valueEnd(text, value, size);
        }
        if (end < 0)
            return -1;
        at = JsonExtent::nextItem(text, end, size, '}', more);
        if (at < 0)
            return -1;
    }
    out.whole = std::string_view(text + start, size_t(at - start));
    out.apart = plain && lists <= 1 && latests <= 1 && senders <= 1;
    if (!out.apart)
        out.users.clear();
    return at;
}
} // namespace

size_t ReplyReader::wholeHashOf(const char *text, qsizetype size)
{
    // Drawn per process: a service can't make one entry pass for another.
    static const size_t seed = size_t(QRandomGenerator::system()->generate64());
    return qHashBits(text, size_t(size), seed);
}

bool ReplyReader::holds(const Kept &kept, const QDateTime &now)
{
    return !kept.until || now < *kept.until;
}

ReplyReader::Key ReplyReader::keyOf(std::string_view raw)
{
    return Key{qsizetype(raw.size()), qHashBits(raw.data(), raw.size(), kSeedA),
               qHashBits(raw.data(), raw.size(), kSeedB)};
}

// The entry's text without its users' objects; where each one was cut out
// (the lengths around it and its kind) goes into the key too.
ReplyReader::Key ReplyReader::skeletonKeyOf(const Split &split)
{
    if (split.users.isEmpty())
        return keyOf(split.whole);
    struct Chain {
        size_t a = kSeedA;
        size_t b = kSeedB;
        qsizetype size = 0;
        void add(const char *from, const char *to, size_t mark)
        {
            const size_t n = size_t(to - from);
            a = qHashMulti(a, qHashBits(from, n, a), n, mark);
            b = qHashMulti(b, qHashBits(from, n, b), n, mark);
            size += qsizetype(n);
        }
    } chain;
    const char *at = split.whole.data();
    for (const Split::Span &span : split.users) {
        chain.add(at, span.raw.data(), size_t(span.kind) + 1);
        at = span.raw.data() + span.raw.size();
    }
    chain.add(at, split.whole.data() + split.whole.size(), 0);
    return {chain.size, chain.a, chain.b};
}

bool ReplyReader::mapsUsers(const Conversation &c, const Split &split)
{
    if (!split.apart)
        return false;
    qsizetype members = 0;
    qsizetype senders = 0;
    for (const Split::Span &span : split.users)
        (span.kind == Split::Kind::member ? members : senders) += 1;
    const bool hasSender = c.latestMessage() && c.latestMessage()->user();
    return members == c.users().size() && senders == (hasSender ? 1 : 0);
}

std::optional<User> ReplyReader::userOf(const Key &key, std::string_view raw, const QDateTime &now, bool &refused)
{
    const auto kept = m_users.find(key);
    if (kept != m_users.end() && (!kept->until || now < *kept->until)) {
        kept->pass = m_pass;
        return kept->user;
    }
    if (bracketsIn(raw) > kMaxEntryBrackets) {
        refused = true;
        return std::nullopt;
    }
    QJsonParseError err{};
    const QJsonDocument one = QJsonDocument::fromJson(QByteArray::fromRawData(raw.data(), qsizetype(raw.size())), &err);
    if (err.error != QJsonParseError::NoError || !one.isObject()) {
        refused = true;
        return std::nullopt;
    }
    User user = User::fromJson(one.object(), now);
    std::optional<QDateTime> until;
    seePremiumTurn(user, now, until);
    m_users.insert(key, KeptUser{user, until, m_pass});
    return user;
}

// The users of an entry read whole, kept by their bytes for the entries
// that have the same ones.
void ReplyReader::keepUsers(const Conversation &c, const Split &split, const UserKeys &keys, const QDateTime &now)
{
    qsizetype member = 0;
    for (qsizetype i = 0; i < keys.size(); ++i) {
        const User &user =
            split.users[i].kind == Split::Kind::member ? c.users().at(member++) : *c.latestMessage()->user();
        const auto kept = m_users.find(keys[i]);
        if (kept != m_users.end()) {
            kept->pass = m_pass;
            continue;
        }
        std::optional<QDateTime> until;
        seePremiumTurn(user, now, until);
        m_users.insert(keys[i], KeptUser{user, until, m_pass});
    }
}

// The kept entry with the same text but other users: those users, read once
// for every entry they are in, put in its place. None where a changed user
// would change more than itself (another id), or where the old entry's users
// can't be told apart.
std::optional<Conversation> ReplyReader::withNewUsers(const Kept &old, const Split &split, const UserKeys &keys,
                                                      const QDateTime &now, bool &refused)
{
    if (!old.conversation || !old.mapped || old.users.size() != keys.size() || keys.size() != split.users.size())
        return std::nullopt;
    ConversationData d = old.conversation->data();
    qsizetype member = 0;
    for (qsizetype i = 0; i < keys.size(); ++i) {
        const bool isMember = split.users[i].kind == Split::Kind::member;
        if (keys[i] == old.users[i]) {
            member += isMember ? 1 : 0;
            continue;
        }
        const std::optional<User> fresh = userOf(keys[i], split.users[i].raw, now, refused);
        if (!fresh)
            return std::nullopt;
        if (isMember) {
            if (member >= d.users.size() || d.users[member].id() != fresh->id())
                return std::nullopt;
            d.users[member++] = *fresh;
        } else {
            if (!d.latestMessage || !d.latestMessage->user() || d.latestMessage->user()->id() != fresh->id())
                return std::nullopt;
            d.latestMessage = d.latestMessage->copyWithUser(*fresh);
        }
    }
    return Conversation(std::move(d));
}

ReplyReader::ReplyReader() = default;

ReplyReader::~ReplyReader() = default;

std::optional<QList<Conversation>> ReplyReader::read(const QByteArray &body, const QDateTime &now)
{
    m_fresh = 0;
    m_renewed = 0;
    m_unchanged = false;
    const char *text = body.constData();
    const qsizetype size = body.size();
    qsizetype at = JsonExtent::skipSpace(text, 0, size);
    if (at >= size || text[at] != '{')
        return std::nullopt;

    // Users read this time are marked; the others go once it is read.
    const quint64 pass = ++m_pass;
    const qsizetype previous = m_order.size();
    QList<Placed> order;
    order.reserve(previous);
    QList<Conversation> list;
    list.reserve(previous);
    UserInterner users;
    // The signed-in user is in every entry: the new entries share the copy
    // of the kept ones.
    int seeded = 0;
    const auto takeKept = [&](const Kept &kept) {
        if (!kept.conversation)
            return;
        list.append(*kept.conversation);
        if (seeded < 4) {
            ++seeded;
            for (const User &u : kept.conversation->users())
                users.intern(u);
        }
    };
    // The last reply's entry the next one most likely is: mostly the one
    // after the entry just read, in a list that changed by a few entries.
    qsizetype expect = 0;
    qsizetype inPlace = 0;
    std::optional<QHash<Key, qsizetype>> byKey;
    bool sawList = false;
    bool moreKeys = false;
    at = JsonExtent::firstItem(text, at, size, '}', moreKeys);
    while (moreKeys) {
        const JsonExtent::KeyText key = JsonExtent::keyAt(text, at, size);
        if (key.end < 0 || !key.plain)
            return std::nullopt;
        const qsizetype value = JsonExtent::valueAfterKey(text, key.end, size);
        if (value < 0 || value >= size)
            return std::nullopt;
        if (key.name != "conversations") {
            const qsizetype end = JsonExtent::valueEnd(text, value, size);
            // The key with its value, so that its bytes are checked too.
            if (end < 0 || !JsonExtent::memberTakes(std::string_view(text + at, size_t(end - at))))
                return std::nullopt;
            at = JsonExtent::nextItem(text, end, size, '}', moreKeys);
            if (at < 0)
                return std::nullopt;
            continue;
        }
        // Null, another kind or a second list: the general reading decides.
        if (sawList || text[value] != '[')
            return std::nullopt;
        sawList = true;
        bool moreItems = false;
        qsizetype item = JsonExtent::firstItem(text, value, size, ']', moreItems);
        while (moreItems) {
            // The same bytes as the expected entry, told by their hash alone:
            // a value's extent follows from its own bytes, so nothing of it
            // needs walking.
            if (expect < previous) {
                const Placed &likely = m_order.at(expect);
                if (!likely.again && likely.size <= size - item && holds(likely.kept, now)
                    && wholeHashOf(text + item, likely.size) == likely.whole) {
                    bool more = false;
                    const qsizetype next = JsonExtent::nextItem(text, item + likely.size, size, ']', more);
                    if (next >= 0) {
                        takeKept(likely.kept);
                        order.append(likely);
                        ++inPlace;
                        ++expect;
                        item = next;
                        moreItems = more;
                        continue;
                    }
                }
            }
            Split split;
            qsizetype end = -1;
            if (text[item] == '{') {
                end = splitEntry(text, item, size, split);
            } else {
                end = JsonExtent::valueEnd(text, item, size);
                if (end >= 0)
                    split.whole = std::string_view(text + item, size_t(end - item));
            }
            if (end < 0)
                return std::nullopt;
            item = JsonExtent::nextItem(text, end, size, ']', moreItems);
            if (item < 0)
                return std::nullopt;
            const std::string_view raw = split.whole;
            Placed placed;
            placed.size = qsizetype(raw.size());
            placed.whole = wholeHashOf(raw.data(), placed.size);
            placed.key = skeletonKeyOf(split);
            UserKeys userKeys;
            for (const Split::Span &span : split.users)
                userKeys.append(keyOf(span.raw));
            // The same entry with other users is mostly at the expected
            // place too; one moved is found by its key.
            qsizetype oldAt = -1;
            if (expect < previous && m_order.at(expect).key == placed.key) {
                oldAt = expect;
            } else if (previous > 0) {
                if (!byKey) {
                    byKey.emplace();
                    byKey->reserve(previous);
                    for (qsizetype i = 0; i < previous; ++i)
                        byKey->insert(m_order.at(i).key, i);
                }
                oldAt = byKey->value(placed.key, -1);
            }
            if (oldAt >= 0)
                expect = oldAt + 1;
            const Placed *old = oldAt >= 0 ? &m_order.at(oldAt) : nullptr;
            const bool oldHolds = old && !old->again && holds(old->kept, now);
            if (oldHolds && old->kept.users == userKeys) {
                placed.kept = old->kept;
                takeKept(placed.kept);
                order.append(std::move(placed));
                continue;
            }
            if (oldHolds) {
                // Only users changed: the signed-in user's presence, a
                // peer's. They are read once, not each entry they are in.
                bool refused = false;
                std::optional<Conversation> renewed = withNewUsers(old->kept, split, userKeys, now, refused);
                if (refused)
                    return std::nullopt;
                if (renewed) {
                    ++m_renewed;
                    list.append(*renewed);
                    placed.kept = Kept{renewed, nextPremiumTurn(*renewed, now), userKeys, true};
                    order.append(std::move(placed));
                    continue;
                }
            }
            ++m_fresh;
            if (raw.front() != '{') {
                // Not an object: skipped, once the parser takes it.
                if (!JsonExtent::parserTakes(raw))
                    return std::nullopt;
                order.append(std::move(placed));
                continue;
            }
            if (bracketsIn(raw) > kMaxEntryBrackets)
                return std::nullopt;
            // An entry the parser refuses (a number out of range) is skipped,
            // as the whole reply's reading leaves it out; one refused only in
            // an item of its own lists keeps the rest.
            bool refusesReply = false;
            const std::optional<QJsonDocument> one = JsonExtent::parseListItem(raw, refusesReply);
            if (refusesReply)
                return std::nullopt;
            const QJsonObject o = one && one->isObject() ? one->object() : QJsonObject();
            Kept &read = placed.kept;
            read.users = userKeys;
            if (one && JsonRead::hasPositiveId(o)) {
                try {
                    read.conversation = users.intern(Conversation::fromJson(o, now));
                } catch (const std::exception &) {
                }
            }
            if (read.conversation) {
                list.append(*read.conversation);
                if (holdsTheMoment(*read.conversation, now)) {
                    placed.again = true;
                } else {
                    read.until = nextPremiumTurn(*read.conversation, now);
                    read.mapped = mapsUsers(*read.conversation, split);
                    if (read.mapped)
                        keepUsers(*read.conversation, split, userKeys, now);
                }
            }
            order.append(std::move(placed));
        }
        at = JsonExtent::nextItem(text, item, size, '}', moreKeys);
        if (at < 0)
            return std::nullopt;
    }
    // Anything after the reply's object is the parser's to refuse.
    if (!sawList || JsonExtent::skipSpace(text, at, size) != size)
        return std::nullopt;
    m_unchanged = previous > 0 && inPlace == previous && order.size() == previous;
    m_order = std::move(order);
    m_users.removeIf([pass](const QHash<Key, KeptUser>::iterator &it) { return it->pass != pass; });
    return list;
}

QList<Conversation> read(const QJsonArray &items, const QDateTime &now)
{
    return readRange(items, items.size(), now);
}

std::optional<QJsonArray> listOf(const QJsonObject &reply)
{
    const QJsonValue list = reply.value(QLatin1String("conversations"));
    if (!JsonRead::isPresent(list))
        return QJsonArray();
    if (!list.isArray())
        return std::nullopt;
    return list.toArray();
}

QList<Conversation> head(const QJsonArray &items, qsizetype count)
{
    return readRange(items, std::clamp<qsizetype>(count, 0, items.size()), QDateTime::currentDateTimeUtc());
}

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
    if (soFar.size() < m_at)
        return stop(State::None);
    const char *p = soFar.constData();
    const qsizetype end = std::min(soFar.size(), kMaxScanBytes);
    for (; m_at < end; ++m_at) {
        const char c = p[m_at];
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
            if (JsonExtent::isSpace(c))
                continue;
            if (c != '{')
                return stop(State::None);
            m_depth = 1;
            m_step = Step::Key;
            continue;
        case Step::Key:
            if (JsonExtent::isSpace(c))
                continue;
            if (c != '"')
                return stop(State::None); // "}": no list in this reply
            m_inString = true;
            m_keyStart = m_at + 1;
            continue;
        case Step::Colon:
            if (JsonExtent::isSpace(c))
                continue;
            if (c != ':')
                return stop(State::None);
            m_step = Step::Value;
            continue;
        case Step::Value:
            if (JsonExtent::isSpace(c))
                continue;
            if (m_ourKey) {
                if (c != '[')
                    return stop(State::None);
                m_depth = 2;
                m_step = Step::List;
                continue;
            }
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
            if (JsonExtent::isSpace(c))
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
    qsizetype dropped = 0;
    const std::optional<QJsonDocument> doc = JsonExtent::parseSkippingItems(text, &dropped);
    if (!doc || !doc->isArray() || (dropped == 0 && doc->array().size() != m_entries.size()))
        return std::nullopt;
    const QJsonArray items = doc->array();
    return readRange(items, items.size(), QDateTime::currentDateTimeUtc());
}

} // namespace ConversationListReader
