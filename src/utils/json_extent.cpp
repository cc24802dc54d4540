#include "utils/json_extent.h"

#include <cstring>

namespace JsonExtent {

qsizetype stringEnd(const char *text, qsizetype at, qsizetype size)
{
    const qsizetype start = at;
    while (at < size) {
        const void *found = std::memchr(text + at, '"', size_t(size - at));
        if (!found)
            return -1;
        const qsizetype quote = static_cast<const char *>(found) - text;
        // Escaped when an odd run of backslashes stands before it.
        qsizetype slashes = 0;
        while (quote - slashes > start && text[quote - slashes - 1] == '\\')
            ++slashes;
        if (slashes % 2 == 0)
            return quote + 1;
        at = quote + 1;
    }
    return -1;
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
    qsizetype depth = 0;
    while (at < size) {
        const char c = text[at];
        if (c == '"') {
            at = stringEnd(text, at + 1, size);
            if (at < 0)
                return -1;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (--depth == 0)
                return at + 1;
        }
        ++at;
    }
    return -1;
}

} // namespace JsonExtent
