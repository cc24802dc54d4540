#pragma once

#include <QString>

// Texts of megabytes as a hostile service may send them in a name or a
// message: words and emoji, with a line break every few words when
// `lines`, else with no blank at all.
inline QString hugeText(qsizetype chars, bool lines = true)
{
    const QString chunk = lines ? QString::fromUtf8("A line of words with an emoji \xF0\x9F\x98\x80 in it\n")
                                : QString::fromUtf8("wordsWith\xF0\x9F\x98\x80NoBlank");
    QString out;
    out.reserve(chars + chunk.size());
    while (out.size() < chars)
        out += chunk;
    out.truncate(chars);
    // Not half a surrogate pair at the end.
    if (!out.isEmpty() && out.back().isHighSurrogate())
        out.chop(1);
    return out;
}
