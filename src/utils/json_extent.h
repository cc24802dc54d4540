#pragma once

#include <QtGlobal>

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

} // namespace JsonExtent
