#pragma once

#include "models/message.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

// One piece of a message text: plain text, or a link with the address it
// opens ("www." links open over https).
struct TextPiece {
    QString text;
    bool isLink = false;
    QUrl target; // set for links only

    bool operator==(const TextPiece &) const = default;
};

// The text cut into plain pieces and links. Trailing punctuation is never
// part of a link; a match that leaves no host is plain text. An empty text
// gives one empty plain piece.
QList<TextPiece> splitMessageLinks(const QString &text);

// An absolute http or https URL with a host: the only kind handed to the
// system, and the only kind fetched for pictures from the service. Anything else (file:, smb:, javascript:, our own
// scheme) could run or open local things on a click in someone else's message.
bool isLaunchableWebUrl(const QUrl &url);

// The first https (or http or https) address of a text, trailing
// punctuation removed; none when there is none.
std::optional<QString> extractFirstHttpsUrl(const QString &text);
std::optional<QString> extractFirstHttpUrl(const QString &text);

// The message's own preview, else one holding only the first https address
// of its body.
std::optional<LinkPreviewData> effectiveLinkPreview(const ChatMessage &message);
// What "Copy Link" copies, or none.
std::optional<QString> messageLinkForClipboard(const ChatMessage &message);

// Hands a URL to a program outside the client and says whether it took it.
// Whoever shows links holds one; an empty one is the desktop's opener.
using ExternalUrlLauncher = std::function<bool(const QUrl &)>;
// Opens a link outside the client when it is a web address ("www." gets
// https in front). Returns whether it was handed to the launcher; a failed
// launch is not reported to the user.
bool openExternalUrl(const QString &text, const ExternalUrlLauncher &launcher = {});
// Hands a URL to the launcher as it stands and returns what the launcher
// reports (a throw counts as a failure). The caller has checked the URL:
// this takes any scheme.
bool launchExternalUrl(const QUrl &url, const ExternalUrlLauncher &launcher = {});

// "512 B", "1.5 KB", "2.0 MB"; empty for none, zero or less.
QString formatAttachmentBytes(std::optional<qint64> bytes);
// "PDF", "Archive", the extension upper-cased, or "File".
QString attachmentTypeLabel(const QString &fileName, const std::optional<QString> &mime);
