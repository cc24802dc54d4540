/*
 * Builds a link preview from message text alone: the first web address is cut out and checked,
 * then its host and last path segment supply the site name, title and description.
 */
#include "dev_link_preview.h"

#include <QRegularExpression>
#include <QUrl>

namespace {
// Turns the last path segment into capitalised words: "/blog/my-first_post.html" gives "My First
// Post". The result is empty without a usable segment, and the caller then uses the site name as
// title.
QString titleFromPath(const QUrl &url)
{
    const QStringList segments = url.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.isEmpty())
        return {};
    QString last = segments.last();
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    if (dot > 0)
        last.truncate(dot);
    QStringList words = last.split(QRegularExpression(QStringLiteral("[-_+]+")), Qt::SkipEmptyParts);
    // Empty parts were skipped in the split, so each word has a first character.
    for (QString &w : words)
        w[0] = w[0].toUpper();
    return words.join(QLatin1Char(' '));
}
} // namespace

QJsonObject devLinkPreviewFor(const QString &body)
{
    static const QRegularExpression link(QStringLiteral("https?://[^\\s<>\\x27\"\\]\\)]+"),
                                         QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression trail(QStringLiteral("[.,;:!?)\u3011\u300D\u300F\u300B>]+$"));
    const QRegularExpressionMatch m = link.match(body);
    if (!m.hasMatch())
        return {};
    QString address = m.captured(0);
    // Punctuation that ends the sentence is not part of the address. If this first address fails
    // the check below, no later one is tried.
    address.remove(trail);
    const QUrl url(address);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return {};

    QString site = url.host();
    if (site.startsWith(QLatin1String("www.")))
        site = site.mid(4);
    const QString fromPath = titleFromPath(url);
    QJsonObject preview{
        {QStringLiteral("url"), address},
        {QStringLiteral("site_name"), site},
        {QStringLiteral("title"), fromPath.isEmpty() ? site : fromPath},
        {QStringLiteral("description"), QString(QStringLiteral("A page on ") + site)},
    };
    return preview;
}
