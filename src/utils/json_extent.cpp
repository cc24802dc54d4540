#include "utils/json_extent.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace JsonExtent {

namespace {
// The first byte at or after `at` that is one of `Stops`, or `size`. Most of
// a long reply is strings and runs between brackets: they are skipped 16
// bytes at a time where the machine can.
template <char... Stops>
qsizetype nextOf(const char *text, qsizetype at, qsizetype size)
{
#if defined(__SSE2__)
    while (at + 16 <= size) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + at));
        __m128i hits = _mm_setzero_si128();
        ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8(Stops)))), ...);
        const int mask = _mm_movemask_epi8(hits);
        if (mask != 0)
            return at + __builtin_ctz(unsigned(mask));
        at += 16;
    }
#endif
    while (at < size && ((text[at] != Stops) && ...))
        ++at;
    return at;
}
// One bit per byte of a 64-byte block: its quotes, backslashes, opening
// and closing brackets.
struct Block {
    uint64_t quotes = 0;
    uint64_t slashes = 0;
    uint64_t opens = 0;
    uint64_t closes = 0;
};

Block classify(const char *at)
{
    Block b;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i open = _mm_set1_epi8('{');
    const __m128i close = _mm_set1_epi8('}');
    const __m128i lower = _mm_set1_epi8(0x20);
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 16 * i));
        const __m128i folded = _mm_or_si128(v, lower); // '[' and ']' fold onto '{' and '}'
        const int shift = 16 * i;
        b.quotes |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)))) << shift;
        b.slashes |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, slash)))) << shift;
        b.opens |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, open)))) << shift;
        b.closes |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, close)))) << shift;
    }
#else
    for (int i = 0; i < 64; ++i) {
        const char c = at[i];
        const uint64_t bit = uint64_t(1) << i;
        b.quotes |= c == '"' ? bit : 0;
        b.slashes |= c == '\\' ? bit : 0;
        b.opens |= c == '{' || c == '[' ? bit : 0;
        b.closes |= c == '}' || c == ']' ? bit : 0;
    }
#endif
    return b;
}

// Bit i set: an odd number of quotes at or before i.
uint64_t prefixXor(uint64_t m)
{
    m ^= m << 1;
    m ^= m << 2;
    m ^= m << 4;
    m ^= m << 8;
    m ^= m << 16;
    m ^= m << 32;
    return m;
}

// An object or array's extent, 64 bytes at a time: the quotes that are not
// escaped give where strings lie, and only the brackets outside them count.
qsizetype containerEnd(const char *text, qsizetype at, qsizetype size)
{
    qsizetype depth = 0;
    bool escapeCarry = false; // the block's first byte is escaped
    uint64_t stringCarry = 0; // all ones: the block starts inside a string
    char tail[64];
    for (qsizetype pos = at; pos < size; pos += 64) {
        const char *block = text + pos;
        if (size - pos < 64) {
            // The rest, filled out with blanks, which change nothing.
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, block, size_t(size - pos));
            block = tail;
        }
        const Block b = classify(block);
        uint64_t escaped = escapeCarry ? 1 : 0;
        escapeCarry = false;
        // Backslashes are few: each one that is not itself escaped escapes
        // the byte after it.
        for (uint64_t s = b.slashes & ~escaped; s != 0; s &= s - 1) {
            const int i = __builtin_ctzll(s);
            if (i == 63) {
                escapeCarry = true;
            } else {
                escaped |= uint64_t(1) << (i + 1);
                s &= ~(uint64_t(1) << (i + 1));
            }
        }
        const uint64_t inString = prefixXor(b.quotes & ~escaped) ^ stringCarry;
        stringCarry = uint64_t(int64_t(inString) >> 63);
        for (uint64_t m = (b.opens | b.closes) & ~inString; m != 0; m &= m - 1) {
            const int i = __builtin_ctzll(m);
            if (b.opens & (uint64_t(1) << i)) {
                ++depth;
            } else if (--depth == 0) {
                const qsizetype end = pos + i + 1;
                return end <= size ? end : -1;
            }
        }
    }
    return -1;
}
} // namespace

qsizetype stringEnd(const char *text, qsizetype at, qsizetype size)
{
    for (;;) {
        at = nextOf<'"', '\\'>(text, at, size);
        if (at >= size)
            return -1;
        if (text[at] == '"')
            return at + 1;
        at += 2; // a backslash and the byte it escapes
    }
}

qsizetype valueEnd(const char *text, qsizetype at, qsizetype size)
{
    if (at >= size)
        return -1;
    const char first = text[at];
    if (first == '"')
        return stringEnd(text, at + 1, size);
    if (first != '{' && first != '[') {
        const qsizetype start = at;
        while (at < size) {
            const char c = text[at];
            if (c == ',' || c == ']' || c == '}' || c == ':' || c == '"' || c == '{' || c == '[' || isSpace(c))
                break;
            ++at;
        }
        // A scalar cut by the text's end may go on in bytes not here yet.
        return at == start || at == size ? -1 : at;
    }
    return containerEnd(text, at, size);
}

namespace {
// Whether the JSON parser takes `raw` put between `open` and `close` ('['
// and ']': as exactly one value; '{' and '}': as exactly one member).
bool parserTakesIn(std::string_view raw, char open, char close)
{
    QByteArray text;
    text.reserve(qsizetype(raw.size()) + 2);
    text.append(open);
    text.append(raw.data(), qsizetype(raw.size()));
    text.append(close);
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
    if (err.error != QJsonParseError::NoError)
        return false;
    return open == '[' ? doc.isArray() && doc.array().size() == 1 : doc.isObject() && doc.object().size() == 1;
}
} // namespace

bool parserTakes(std::string_view raw)
{
    return parserTakesIn(raw, '[', ']');
}

bool memberTakes(std::string_view raw)
{
    return parserTakesIn(raw, '{', '}');
}

KeyText keyAt(const char *text, qsizetype at, qsizetype size)
{
    KeyText key;
    if (at >= size || text[at] != '"')
        return key;
    key.end = stringEnd(text, at + 1, size);
    if (key.end < 0)
        return key;
    key.name = std::string_view(text + at + 1, size_t(key.end - at - 2));
    key.plain = std::none_of(key.name.begin(), key.name.end(), [](char c) { return c == '\\' || uchar(c) < 0x20; });
    return key;
}

qsizetype valueAfterKey(const char *text, qsizetype keyEnd, qsizetype size)
{
    const qsizetype at = skipSpace(text, keyEnd, size);
    if (at >= size || text[at] != ':')
        return -1;
    return skipSpace(text, at + 1, size);
}

qsizetype nextItem(const char *text, qsizetype end, qsizetype size, char close, bool &more)
{
    qsizetype at = skipSpace(text, end, size);
    if (at < size && text[at] == close) {
        more = false;
        return at + 1;
    }
    if (at >= size || text[at] != ',')
        return -1;
    at = skipSpace(text, at + 1, size);
    if (at >= size || text[at] == close)
        return -1;
    more = true;
    return at;
}

qsizetype firstItem(const char *text, qsizetype at, qsizetype size, char close, bool &more)
{
    at = skipSpace(text, at + 1, size);
    more = !(at < size && text[at] == close);
    return more ? at : at + 1;
}

std::optional<QList<std::string_view>> itemsOf(const char *text, qsizetype size, std::string_view key,
                                               QByteArray *others)
{
    if (others)
        *others = "{";
    qsizetype at = skipSpace(text, 0, size);
    if (at >= size || text[at] != '{')
        return std::nullopt;
    std::optional<QList<std::string_view>> items;
    bool moreKeys = false;
    at = firstItem(text, at, size, '}', moreKeys);
    while (moreKeys) {
        const KeyText name = keyAt(text, at, size);
        if (name.end < 0 || !name.plain)
            return std::nullopt;
        const qsizetype value = valueAfterKey(text, name.end, size);
        if (value < 0 || value >= size)
            return std::nullopt;
        qsizetype end = -1;
        if (name.name != key) {
            end = valueEnd(text, value, size);
            // The key with its value, so that a member the parser refuses
            // is not passed over.
            if (end < 0 || !memberTakes(std::string_view(text + at, size_t(end - at))))
                return std::nullopt;
            if (others)
                others->append(others->size() > 1 ? "," : "").append(text + at, end - at);
        } else {
            // A second one: the parser keeps the last, and the general
            // reading decides.
            if (items || text[value] != '[')
                return std::nullopt;
            items.emplace();
            bool moreItems = false;
            end = firstItem(text, value, size, ']', moreItems);
            while (moreItems) {
                const qsizetype itemEnd = valueEnd(text, end, size);
                if (itemEnd < 0)
                    return std::nullopt;
                items->append(std::string_view(text + end, size_t(itemEnd - end)));
                end = nextItem(text, itemEnd, size, ']', moreItems);
                if (end < 0)
                    return std::nullopt;
            }
        }
        at = nextItem(text, end, size, '}', moreKeys);
        if (at < 0)
            return std::nullopt;
    }
    if (!items || skipSpace(text, at, size) != size)
        return std::nullopt;
    if (others)
        others->append('}');
    return items;
}

std::optional<std::string_view> memberOf(std::string_view object, std::string_view key)
{
    const char *text = object.data();
    const qsizetype size = qsizetype(object.size());
    qsizetype at = skipSpace(text, 0, size);
    if (at >= size || text[at] != '{')
        return std::nullopt;
    std::optional<std::string_view> found;
    bool more = false;
    at = firstItem(text, at, size, '}', more);
    while (more) {
        const KeyText name = keyAt(text, at, size);
        if (name.end < 0 || !name.plain)
            return std::nullopt;
        const qsizetype value = valueAfterKey(text, name.end, size);
        if (value < 0 || value >= size)
            return std::nullopt;
        const qsizetype end = valueEnd(text, value, size);
        if (end < 0)
            return std::nullopt;
        if (name.name == key)
            found = std::string_view(text + value, size_t(end - value));
        at = nextItem(text, end, size, '}', more);
        if (at < 0)
            return std::nullopt;
    }
    return found;
}

namespace {
// Nested deeper than this, a refused value is not looked into: it counts
// as refused whole.
constexpr int kMaxCleanDepth = 64;

// Whether the parser takes `raw` as one value lying `depth` containers deep
// in its text: its nesting limit counts the containers around it too.
bool takenAt(std::string_view raw, int depth)
{
    if (depth == 0) {
        QJsonParseError err{};
        QJsonDocument::fromJson(QByteArray::fromRawData(raw.data(), qsizetype(raw.size())), &err);
        return err.error == QJsonParseError::NoError;
    }
    QByteArray text;
    text.reserve(qsizetype(raw.size()) + 2 * depth);
    text.append(QByteArray(depth, '[')).append(raw.data(), qsizetype(raw.size())).append(QByteArray(depth, ']'));
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &err);
    return err.error == QJsonParseError::NoError && doc.isArray() && doc.array().size() == 1;
}

enum class Cut { Kept, Refused };

// Appends to `out` the value at `at` (its extent known to end at `end`,
// `depth` containers deep) without the list items the parser refuses
// inside it; Refused when the value itself is refused and no list item
// holds what is.
Cut clean(const char *text, qsizetype at, qsizetype end, int depth, QByteArray &out, qsizetype &dropped,
          bool knownRefused = false)
{
    const std::string_view raw(text + at, size_t(end - at));
    if (!knownRefused && takenAt(raw, depth)) {
        out.append(raw.data(), qsizetype(raw.size()));
        return Cut::Kept;
    }
    const char open = text[at];
    if ((open != '{' && open != '[') || depth >= kMaxCleanDepth)
        return Cut::Refused;
    const char close = open == '{' ? '}' : ']';
    out.append(open);
    bool more = false;
    qsizetype item = firstItem(text, at, end, close, more);
    bool first = true;
    while (more) {
        const qsizetype mark = out.size();
        if (!first)
            out.append(',');
        qsizetype valueAt = item;
        if (open == '{') {
            const KeyText key = keyAt(text, item, end);
            if (key.end < 0 || !parserTakes(std::string_view(text + item, size_t(key.end - item))))
                return Cut::Refused;
            valueAt = valueAfterKey(text, key.end, end);
            if (valueAt < 0 || valueAt >= end)
                return Cut::Refused;
            out.append(text + item, key.end - item).append(':');
        }
        const qsizetype valueEndAt = valueEnd(text, valueAt, end);
        if (valueEndAt < 0)
            return Cut::Refused;
        if (clean(text, valueAt, valueEndAt, depth + 1, out, dropped) == Cut::Refused) {
            if (open == '{')
                return Cut::Refused;
            out.truncate(mark);
            ++dropped;
        } else {
            first = false;
        }
        item = nextItem(text, valueEndAt, end, close, more);
        if (item < 0)
            return Cut::Refused;
    }
    out.append(close);
    return Cut::Kept;
}
} // namespace

std::optional<QJsonDocument> parseSkippingItems(QByteArrayView text, qsizetype *dropped, int depth)
{
    if (dropped)
        *dropped = 0;
    const char *p = text.data();
    const qsizetype size = text.size();
    const qsizetype at = skipSpace(p, 0, size);
    if (at >= size || (p[at] != '{' && p[at] != '['))
        return std::nullopt;
    QJsonParseError err{};
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(p, size), &err);
    if (err.error == QJsonParseError::NoError) {
        // Far from the nesting limit: nothing more to ask the parser.
        const qsizetype opens =
            depth == 0 ? 0 : std::count_if(p, p + size, [](char c) { return c == '{' || c == '['; });
        if (depth == 0 || opens + depth < 1000 || takenAt(std::string_view(p + at, size_t(size - at)), depth))
            return doc;
    } else if (!text.isValidUtf8()) {
        // Not text in its encoding: refused whole, as a reply is.
        return std::nullopt;
    }
    const qsizetype end = valueEnd(p, at, size);
    if (end < 0 || skipSpace(p, end, size) != size)
        return std::nullopt;
    QByteArray out;
    out.reserve(end - at);
    qsizetype left = 0;
    if (clean(p, at, end, depth, out, left, true) == Cut::Refused || left == 0)
        return std::nullopt;
    doc = QJsonDocument::fromJson(out, &err);
    if (err.error != QJsonParseError::NoError)
        return std::nullopt;
    if (dropped)
        *dropped = left;
    return doc;
}

std::optional<QJsonDocument> parseListItem(std::string_view raw, bool &refusesReply)
{
    const QByteArrayView text(raw.data(), qsizetype(raw.size()));
    std::optional<QJsonDocument> doc = parseSkippingItems(text, nullptr, 2);
    refusesReply = !doc && !text.isValidUtf8();
    return doc;
}

} // namespace JsonExtent
