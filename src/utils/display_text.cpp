/*
 * Prepares names and message text for display by dropping direction controls, wrapping a name in
 * an isolate, or joining lines. isolated builds on clean, while oneLine works alone and leaves
 * direction controls in place. clean and oneLine first look for a character they would change and
 * return the text as it is when there is none.
 */
#include "utils/display_text.h"

#include <algorithm>

namespace {
bool isLineBreak(char16_t c)
{
    return c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f' || c == 0x0085 || c == 0x2028 || c == 0x2029;
}

bool isBidiControl(char16_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}
} // namespace

QString DisplayText::clean(const QString &text)
{
    // Most names hold no control at all: hand them back without a copy.
    const auto first = std::find_if(text.cbegin(), text.cend(), [](QChar c) { return isBidiControl(c.unicode()); });
    if (first == text.cend())
        return text;
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (!isBidiControl(c.unicode()))
            out.append(c);
    }
    return out;
}

QString DisplayText::isolated(const QString &text)
{
    // Cleaned first, because a U+2069 inside the name would close the isolate early.
    const QString inner = clean(text);
    if (inner.isEmpty())
        return inner;
    return QChar(0x2068) + inner + QChar(0x2069);
}

QString DisplayText::oneLine(const QString &text)
{
    const auto first = std::find_if(text.cbegin(), text.cend(), [](QChar c) { return isLineBreak(c.unicode()); });
    if (first == text.cend())
        return text;
    QString out;
    out.reserve(text.size());
    bool pendingBreak = false;
    for (const QChar c : text) {
        if (isLineBreak(c.unicode())) {
            // Blanks before the break are already in out, so they are taken back; those after it
            // are skipped below. "Hi \r\n  you" becomes "Hi you".
            while (!out.isEmpty() && out.back().isSpace())
                out.chop(1);
            pendingBreak = true;
            continue;
        }
        if (pendingBreak) {
            if (c.isSpace())
                continue;
            // The blank is added only when more text follows, so breaks at the start or end leave
            // nothing behind.
            if (!out.isEmpty())
                out.append(QLatin1Char(' '));
            pendingBreak = false;
        }
        out.append(c);
    }
    return out;
}
