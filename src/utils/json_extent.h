#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonDocument>
#include <QList>
#include <QtGlobal>

#include <optional>
#include <string_view>

// Where JSON values lie in a text, without reading them: brackets and
// strings are followed, nothing else is checked. A range found here is
// JSON only once a parser has taken it.
namespace JsonExtent {

inline bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The first byte at or after `at` that is not JSON white space.
inline qsizetype skipSpace(const char *text, qsizetype at, qsizetype size)
{
    while (at < size && isSpace(text[at]))
        ++at;
    return at;
}

// Just past the string whose opening quote is at `at - 1`; -1 when the
// text ends inside it.
qsizetype stringEnd(const char *text, qsizetype at, qsizetype size);

// Just past the value that starts at `at` (an object or array up to its
// closing bracket, a string to its closing quote, anything else up to the
// next delimiter); -1 when the text ends inside it or nothing starts there.
qsizetype valueEnd(const char *text, qsizetype at, qsizetype size);

// Where a key's text ends (just past its closing quote), and whether it is
// plain: without escapes or control characters, the same bytes as the name.
struct KeyText {
    qsizetype end = -1;
    std::string_view name;
    bool plain = false;
};
KeyText keyAt(const char *text, qsizetype at, qsizetype size);

// Past the colon after a key, at its value; -1 when no colon follows.
qsizetype valueAfterKey(const char *text, qsizetype keyEnd, qsizetype size);

// Just past an object or array's opening bracket at `at`, at its first
// member or item (`more`) or past its closing bracket.
qsizetype firstItem(const char *text, qsizetype at, qsizetype size, char close, bool &more);

// After a member or an item: at the next one (`more`), or just past the
// closing bracket; -1 when neither a comma nor `close` follows, or a comma
// stands before `close`.
qsizetype nextItem(const char *text, qsizetype end, qsizetype size, char close, bool &more);

// Whether the JSON parser takes `raw` as exactly one value (parserTakes),
// or as exactly one member of an object (memberTakes).
bool parserTakes(std::string_view raw);
bool memberTakes(std::string_view raw);

// The texts of the items of the array under the top-level `key` of an object
// text, in order; every other member is checked with memberTakes. None where
// the text is not of that plain form: not an object, a top-level key that
// is not plain, `key` twice or absent, its value not an array, broken
// punctuation or bytes after the object. The items themselves are not
// checked. `others`, when given, gets the other members as an object text.
std::optional<QList<std::string_view>> itemsOf(const char *text, qsizetype size, std::string_view key,
                                               QByteArray *others = nullptr);

// The text of the last top-level member `key` of an object text, walked by
// its extents alone (nothing is parsed); none where the key is absent, or
// where the walk finds a key with escapes or broken punctuation.
std::optional<std::string_view> memberOf(std::string_view object, std::string_view key);

// An object or array text read by the JSON parser, where an item of a list
// that the parser refuses (a number out of its range, say) is left out
// instead of the whole text: the innermost list item around what it refuses
// goes (looked for down to 64 levels), the rest stays as it stands. None
// where the text is not UTF-8, its brackets or strings are cut short, bytes
// follow it, or a refusal lies outside every list. `depth`: how many
// containers of its document stand around the text (an entry of a reply's
// list is 2 deep), so that the parser's nesting limit and the levels looked
// into come out as for the whole document. `dropped` counts the items left
// out.
std::optional<QJsonDocument> parseSkippingItems(QByteArrayView text, qsizetype *dropped = nullptr, int depth = 0);

// An object or array item of a reply's top-level list (two containers
// deep) read alone as parseSkippingItems reads the whole reply: none where
// that reading leaves it out, and `refusesReply` where it refuses the reply
// for it (the item is not UTF-8).
std::optional<QJsonDocument> parseListItem(std::string_view raw, bool &refusesReply);

} // namespace JsonExtent
