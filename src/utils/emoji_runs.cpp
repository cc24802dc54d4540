/*
 * Finds the stretches of emoji in a text and tells where a budget of emoji length runs out.
 * emojiRuns walks the string with a Cursor, lets elementEnd measure one emoji at a time, chains
 * elements across joiners and merges neighbours into one run. endOfEmojiBudget then adds up those
 * runs. Positions and lengths are UTF-16 units, so a character above U+FFFF counts as 2.
 */
#include "utils/emoji_runs.h"

#include <algorithm>
#include <iterator>

namespace {

constexpr char32_t kVs15 = 0xFE0E;
constexpr char32_t kVs16 = 0xFE0F;
constexpr char32_t kZwj = 0x200D;
constexpr char32_t kKeycap = 0x20E3;

struct Range {
    char32_t first;
    char32_t last;
};

// Below U+1F000, the characters drawn as emoji even without U+FE0F
// (Emoji_Presentation=Yes in Unicode's emoji data).
constexpr Range kBmpEmojiPresentation[] = {
    {0x231A, 0x231B}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0}, {0x23F3, 0x23F3}, {0x25FD, 0x25FE}, {0x2614, 0x2615},
    {0x2648, 0x2653}, {0x267F, 0x267F}, {0x2693, 0x2693}, {0x26A1, 0x26A1}, {0x26AA, 0x26AB}, {0x26BD, 0x26BE},
    {0x26C4, 0x26C5}, {0x26CE, 0x26CE}, {0x26D4, 0x26D4}, {0x26EA, 0x26EA}, {0x26F2, 0x26F3}, {0x26F5, 0x26F5},
    {0x26FA, 0x26FA}, {0x26FD, 0x26FD}, {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728}, {0x274C, 0x274C},
    {0x274E, 0x274E}, {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797}, {0x27B0, 0x27B0}, {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55},
};

// Binary search for the first range that does not end below c, so the table must stay sorted and
// free of overlaps. U+23EA lands in 23E9..23EC and matches; U+2600 lands on 2614..2615, which
// starts after it, and does not.
bool inTable(char32_t c)
{
    const auto *end = std::end(kBmpEmojiPresentation);
    const auto *it = std::lower_bound(std::begin(kBmpEmojiPresentation), end, c,
                                      [](const Range &r, char32_t v) { return r.last < v; });
    return it != end && it->first <= c;
}

bool isRegionalIndicator(char32_t c)
{
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}
bool isSkinTone(char32_t c)
{
    return c >= 0x1F3FB && c <= 0x1F3FF;
}
bool isTag(char32_t c)
{
    return c >= 0xE0020 && c <= 0xE007F;
}
bool isKeycapBase(char32_t c)
{
    return (c >= '0' && c <= '9') || c == '#' || c == '*';
}

// Emoji by default: the pictograph planes and the table above.
bool isEmojiPresentation(char32_t c)
{
    return (c >= 0x1F000 && c <= 0x1FAFF) || inTable(c);
}

// Symbols that become emoji when a selector or a modifier follows.
bool isTextDefaultBase(char32_t c)
{
    return c == 0x00A9 || c == 0x00AE || (c >= 0x2000 && c <= 0x2BFF) || c == 0x3030 || c == 0x303D || c == 0x3297
           || c == 0x3299;
}

// Reads whole code points at UTF-16 positions. Past the end it yields 0, which belongs to no emoji
// class, so elementEnd can look ahead without checking bounds. A lone surrogate comes back as
// itself with width 1. It keeps a reference, so the string must outlive it.
class Cursor {
public:
    explicit Cursor(const QString &s) : m_s(s) {}
    bool atEnd(int i) const { return i >= m_s.size(); }
    char32_t at(int i) const
    {
        if (atEnd(i))
            return 0;
        const QChar c = m_s.at(i);
        if (c.isHighSurrogate() && i + 1 < m_s.size() && m_s.at(i + 1).isLowSurrogate())
            return QChar::surrogateToUcs4(c, m_s.at(i + 1));
        return c.unicode();
    }
    static int width(char32_t c) { return c > 0xFFFF ? 2 : 1; }

private:
    const QString &m_s;
};

// The end of one emoji element starting at i (its base plus what modifies
// it), or i when there is none. Behind a joiner a symbol is taken as emoji
// even without its selector ("🏴‍☠").
int elementEnd(const Cursor &s, int i, bool afterJoiner = false)
{
    const char32_t c = s.at(i);
    if (s.atEnd(i))
        return i;
    int j = i + Cursor::width(c);
    // Two indicators form one flag, so four of them in a row are two elements. A single one still
    // counts as an element.
    if (isRegionalIndicator(c)) {
        if (isRegionalIndicator(s.at(j)))
            j += 2;
        return j;
    }
    if (isKeycapBase(c)) {
        int k = j;
        if (s.at(k) == kVs16)
            ++k;
        // A digit, # or * is an emoji only with the keycap mark: "1" alone returns i, while "1",
        // U+FE0F, U+20E3 returns i + 3.
        return s.at(k) == kKeycap ? k + 1 : i;
    }
    const bool textDefault = !isEmojiPresentation(c);
    if (textDefault && !isTextDefaultBase(c))
        return i;
    bool emoji = !textDefault || afterJoiner;
    // U+FE0E asks for the text form and overrules even a character that is an emoji by default.
    if (s.at(j) == kVs15)
        return i;
    // U+2764 alone stays text; with U+FE0F behind it, it becomes an emoji two units long.
    if (s.at(j) == kVs16) {
        ++j;
        emoji = true;
    }
    // A tone also turns a text symbol such as U+261D into an emoji. A tone after another tone is
    // left to start its own element.
    if (isSkinTone(s.at(j)) && !isSkinTone(c)) {
        j += 2;
        emoji = true;
    }
    if (s.at(j) == kKeycap)
        ++j;
    while (isTag(s.at(j)))
        j += 2;
    return emoji ? j : i;
}

} // namespace

QList<EmojiRun> emojiRuns(const QString &text)
{
    QList<EmojiRun> out;
    const Cursor s(text);
    int i = 0;
    while (!s.atEnd(i)) {
        int end = elementEnd(s, i);
        if (end == i) {
            i += Cursor::width(s.at(i));
            continue;
        }
        // A zero-width joiner binds the next element into the same sequence.
        while (s.at(end) == kZwj) {
            const int next = elementEnd(s, end + 1, true);
            // With no element behind it, the joiner stays outside the run.
            if (next == end + 1)
                break;
            end = next;
        }
        // Touching elements extend the last run: two U+1F600 at the start give one run of start 0
        // and length 4, so separate runs always have other text between them.
        if (!out.isEmpty() && out.last().start + out.last().length == i)
            out.last().length = end - out.last().start;
        else
            out.append({i, end - i});
        i = end;
    }
    return out;
}

// Only emoji units are charged, and the result is an index into the whole text. With 6 units and
// runs of 4 and 4, the second does not fit and its start is returned. If the very first run is too
// long, the index lies that many units into it: a run of 6 starting at 2 with 4 units gives 6. A
// negative budget counts as 0 there.
qsizetype endOfEmojiBudget(const QString &text, qsizetype units)
{
    qsizetype used = 0;
    for (const EmojiRun &run : emojiRuns(text)) {
        if (used + run.length > units)
            return used > 0 ? run.start : run.start + std::max<qsizetype>(units, 0);
        used += run.length;
    }
    return text.size();
}
