/*
 * Cuts a reply at its first line break, then cuts the quote line at its first ": "; a blank reply
 * or an empty name gives none.
 */
#include "utils/reply_quote.h"

std::optional<ReplyQuote> parseReplyQuote(const QString &body)
{
    static const QString prefix = QStringLiteral("\u21A9 ");
    static const QString separator = QStringLiteral(": ");
    if (!body.startsWith(prefix))
        return std::nullopt;
    const qsizetype lineEnd = body.indexOf(QLatin1Char('\n'));
    if (lineEnd < 0)
        return std::nullopt;
    const QString text = body.mid(lineEnd + 1);
    if (text.trimmed().isEmpty())
        return std::nullopt;
    const QString quote = body.mid(prefix.size(), lineEnd - prefix.size());
    // "Ann: re: hi" gives the name "Ann" and the snippet "re: hi".
    const qsizetype split = quote.indexOf(separator);
    if (split <= 0)
        return std::nullopt;
    ReplyQuote out;
    out.name = quote.left(split);
    out.snippet = quote.mid(split + separator.size());
    out.text = text;
    return out;
}
