#include "models/message_links.h"

#include <QDesktopServices>
#include <QRegularExpression>

namespace {
// A URL runs over everything but white space, < > ' " ] and ).
const QRegularExpression &urlInTextRe()
{
    static const QRegularExpression re(
        QStringLiteral("(https?:\\/\\/[^\\s<>\\x27\"\\]\\)]+|www\\.[^\\s<>\\x27\"\\]\\)]+)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

const QRegularExpression &firstHttpsRe()
{
    static const QRegularExpression re(QStringLiteral("https://[^\\s<>\\x27\"\\]\\)]+"),
                                       QRegularExpression::CaseInsensitiveOption
                                           | QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

const QRegularExpression &firstHttpRe()
{
    static const QRegularExpression re(QStringLiteral("https?://[^\\s<>\\x27\"\\]\\)]+"),
                                       QRegularExpression::CaseInsensitiveOption
                                           | QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

const QRegularExpression &trailPunctRe()
{
    static const QRegularExpression re(QStringLiteral("[.,;:!?)\u3011\u300D\u300F\u300B>]+$"));
    return re;
}

// The length of the text without its trailing punctuation run.
qsizetype withoutTrailingPunct(const QString &text)
{
    const QRegularExpressionMatch m = trailPunctRe().match(text);
    return m.hasMatch() ? m.capturedStart() : text.size();
}

bool startsWithWww(const QString &text)
{
    return text.startsWith(QLatin1String("www."), Qt::CaseInsensitive);
}

// The address a link text opens, or an invalid URL when it is no web link.
QUrl webTargetOf(const QString &linkText)
{
    const QString trimmed = linkText.trimmed();
    if (trimmed.isEmpty())
        return {};
    if (startsWithWww(trimmed) && trimmed.size() <= 4)
        return {}; // "www." and nothing after it
    const QString full = startsWithWww(trimmed) ? QStringLiteral("https://") + trimmed : trimmed;
    const QUrl url(full, QUrl::TolerantMode);
    return isLaunchableWebUrl(url) ? url : QUrl();
}

std::optional<QString> firstMatch(const QRegularExpression &re, const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QString found = m.captured(0);
    return found.left(withoutTrailingPunct(found));
}

void appendPlain(QList<TextPiece> &pieces, const QString &text)
{
    if (text.isEmpty())
        return;
    if (!pieces.isEmpty() && !pieces.last().isLink)
        pieces.last().text += text;
    else
        pieces.append(TextPiece{text, false, {}});
}
} // namespace

bool isLaunchableWebUrl(const QUrl &url)
{
    if (!url.isValid() || url.isRelative())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return false;
    return !url.host().isEmpty();
}

QList<TextPiece> splitMessageLinks(const QString &text)
{
    QList<TextPiece> pieces;
    qsizetype at = 0;
    auto it = urlInTextRe().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        appendPlain(pieces, text.mid(at, m.capturedStart() - at));
        const QString match = m.captured(0);
        const QString link = match.left(withoutTrailingPunct(match));
        const QUrl target = webTargetOf(link);
        if (!link.isEmpty() && target.isValid()) {
            pieces.append(TextPiece{link, true, target});
            appendPlain(pieces, match.mid(link.size()));
        } else {
            appendPlain(pieces, match);
        }
        // Moves past the whole match, not just the link, because the cut-off punctuation was added
        // above as plain text.
        at = m.capturedEnd();
    }
    appendPlain(pieces, text.mid(at));
    if (pieces.isEmpty())
        pieces.append(TextPiece{text, false, {}});
    return pieces;
}

std::optional<QString> extractFirstHttpsUrl(const QString &text)
{
    return firstMatch(firstHttpsRe(), text);
}

std::optional<QString> extractFirstHttpUrl(const QString &text)
{
    return firstMatch(firstHttpRe(), text);
}

std::optional<LinkPreviewData> effectiveLinkPreview(const ChatMessage &message)
{
    if (message.linkPreview())
        return message.linkPreview();
    // Stricter than messageLinkForClipboard: a body with only an http address gives no preview.
    const auto url = extractFirstHttpsUrl(message.body());
    if (!url || url->isEmpty())
        return std::nullopt;
    LinkPreviewFields fields;
    fields.url = *url;
    return LinkPreviewData(fields);
}

std::optional<QString> messageLinkForClipboard(const ChatMessage &message)
{
    if (message.linkPreview()) {
        const QString url = message.linkPreview()->url().trimmed();
        const QString lower = url.toLower();
        // A preview address without a web scheme is passed over and the body searched instead.
        if (!url.isEmpty()
            && (lower.startsWith(QLatin1String("https://")) || lower.startsWith(QLatin1String("http://"))))
            return url;
    }
    return extractFirstHttpUrl(message.body());
}

bool openExternalUrl(const QString &text, const ExternalUrlLauncher &launcher)
{
    const QUrl target = webTargetOf(text);
    if (!target.isValid())
        return false;
    launchExternalUrl(target, launcher);
    return true;
}

bool launchExternalUrl(const QUrl &url, const ExternalUrlLauncher &launcher)
{
    // The launcher can be the caller's code, so whatever it throws ends here as a failed launch.
    try {
        return launcher ? launcher(url) : QDesktopServices::openUrl(url);
    } catch (...) {
        return false;
    }
}

QString formatAttachmentBytes(std::optional<qint64> bytes)
{
    if (!bytes || *bytes <= 0)
        return {};
    const qint64 n = *bytes;
    // Steps are 1024-based: 1023 stays "1023 B" and 1536 gives "1.5 KB". MB is the largest unit,
    // so 2147483648 shows as "2048.0 MB".
    if (n < 1024)
        return QString::number(n) + QStringLiteral(" B");
    if (n >= 1048576)
        return QString::number(double(n) / 1048576.0, 'f', 1) + QStringLiteral(" MB");
    return QString::number(double(n) / 1024.0, 'f', 1) + QStringLiteral(" KB");
}

QString attachmentTypeLabel(const QString &fileName, const std::optional<QString> &mime)
{
    const QString name = fileName.toLower();
    const QString type = mime.value_or(QString()).toLower();
    const auto endsIn = [&name](std::initializer_list<const char *> exts) {
        for (const char *ext : exts) {
            if (name.endsWith(QLatin1String(ext)))
                return true;
        }
        return false;
    };
    // The first hit wins and name and type are tested together, so "a.zip" with a PDF type is
    // labelled "PDF".
    if (endsIn({".apk"}) || type.contains(QLatin1String("android.package")))
        return QStringLiteral("APK");
    if (endsIn({".pdf"}) || type.contains(QLatin1String("pdf")))
        return QStringLiteral("PDF");
    if (endsIn({".zip", ".rar", ".7z"}))
        return QStringLiteral("Archive");
    if (endsIn({".doc", ".docx"}) || type.contains(QLatin1String("word")))
        return QStringLiteral("DOC");
    if (endsIn({".xls", ".xlsx"}))
        return QStringLiteral("XLS");
    if (endsIn({".ppt", ".pptx"}))
        return QStringLiteral("PPT");
    if (endsIn({".txt"}))
        return QStringLiteral("TXT");
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0) {
        // Counts the characters after the last dot: "photo.jpeg" gives 4 and "JPEG", while
        // "notes." gives 0 and "a.backup" 6, so both end as "File".
        const qsizetype length = name.size() - dot - 1;
        if (length >= 1 && length <= 5)
            return name.mid(dot + 1).toUpper();
    }
    return QStringLiteral("File");
}
