/*
 * Turns message JSON into an immutable value, writes it back, and derives what the interface shows
 * from it: media reference, file name, caption and kind. fromJson fills a flat ChatMessageData,
 * which the constructor splits into a shared Held and a block of rarer fields that is allocated
 * only when one of them is set. Readers reach that block through extras(), which stands in an
 * empty one when there is none. copyWith goes back through the flat form, while copyWithUser
 * copies Held alone. The kind tests build on each other, with isImage asked first by isVideo,
 * isVoice and isFile.
 */
#include "models/message.h"

#include "config/api_config.h"
#include "utils/display_text.h"
#include "utils/json_read.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QUrl>

#include <array>

using namespace JsonRead;

namespace {

// The position of a name is the numeric value of its status: both conversions below cast between
// index and enum, so this order must follow the enum's. Index 0 is "pending", index 4 "failed".
const std::array<const char *, 5> kStatusNames = {"pending", "sent", "delivered", "read", "failed"};

bool endsWithAny(const QString &text, std::initializer_list<const char *> suffixes)
{
    for (const char *suffix : suffixes) {
        if (text.endsWith(QLatin1String(suffix)))
            return true;
    }
    return false;
}

// The kinds every message names: one static copy each instead of one per
// message held.
QString sharedType(const QString &type)
{
    static const std::array<QString, 9> known = {
        QStringLiteral("text"),  QStringLiteral("image"),    QStringLiteral("video"),
        QStringLiteral("voice"), QStringLiteral("audio"),    QStringLiteral("file"),
        QStringLiteral("call"),  QStringLiteral("location"), QStringLiteral("system")};
    // A match returns a QString that shares the static buffer, so it costs a reference count and
    // no new text. An unlisted kind is passed through as it came.
    for (const QString &k : known) {
        if (k == type)
            return k;
    }
    return type;
}

QString lower(const std::optional<QString> &text)
{
    // An unset text becomes an empty one, so prefix and suffix tests on it simply fail.
    return text.value_or(QString()).toLower();
}

bool notBlank(const std::optional<QString> &text)
{
    return text && !text->trimmed().isEmpty();
}

bool hasMediaPrefix(const QString &path)
{
    // These paths begin with "/" but name media on the service. isLocalReference relies on this
    // list to tell them from absolute file paths, so a new media route has to be added here too.
    for (const char *prefix : {"/attachments/", "/storage/", "/avatars/", "/group-avatars/"}) {
        if (path.startsWith(QLatin1String(prefix)))
            return true;
    }
    return false;
}

void putOptional(QJsonObject &json, const char *key, const std::optional<QString> &value)
{
    // An unset value leaves its key out instead of writing null; a set but empty string is still
    // written.
    if (value)
        json.insert(QLatin1String(key), *value);
}

void putOptional(QJsonObject &json, const char *key, const std::optional<qint64> &value)
{
    if (value)
        json.insert(QLatin1String(key), *value);
}

} // namespace

QString messageSendStatusName(MessageSendStatus status)
{
    return QLatin1String(kStatusNames.at(static_cast<std::size_t>(status)));
}

std::optional<MessageSendStatus> messageSendStatusFromName(const QString &name)
{
    // The match is exact and case-sensitive. Callers get no value for an unknown name and choose
    // their own default.
    for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
        if (name == QLatin1String(kStatusNames[i]))
            return static_cast<MessageSendStatus>(i);
    }
    return std::nullopt;
}

// ---- MessageReactionGroup

MessageReactionGroup MessageReactionGroup::fromJson(const QJsonObject &json)
{
    const QJsonValue countValue = json.value(QLatin1String("count"));
    qint64 count = 0;
    // An absent count stays 0, but one sent as text, such as "3", fails the isDouble test and
    // throws.
    if (isPresent(countValue)) {
        const std::optional<qint64> n = countValue.isDouble() ? integerOf(countValue) : std::nullopt;
        if (!n)
            throw FormatError("reaction count is not a number");
        count = *n;
    }
    return MessageReactionGroup(text(json, {"emoji"}), count, strictFlagOf(json.value(QLatin1String("mine"))));
}

QJsonObject MessageReactionGroup::toJson() const
{
    return QJsonObject{
        {QLatin1String("emoji"), m_emoji}, {QLatin1String("count"), m_count}, {QLatin1String("mine"), m_mine}};
}

// ---- LinkPreviewData

LinkPreviewData LinkPreviewData::fromJson(const QJsonObject &json)
{
    LinkPreviewFields f;
    f.url = text(json, {"url"});
    f.title = optText(json, {"title"});
    f.description = optText(json, {"description"});
    f.image = optText(json, {"image"});
    f.siteName = optText(json, {"site_name"});
    return LinkPreviewData(std::move(f));
}

QJsonObject LinkPreviewData::toJson() const
{
    QJsonObject json;
    json.insert(QLatin1String("url"), d.url);
    putOptional(json, "title", d.title);
    putOptional(json, "description", d.description);
    putOptional(json, "image", d.image);
    putOptional(json, "site_name", d.siteName);
    return json;
}

QString LinkPreviewData::domain() const
{
    const QUrl url(d.url);
    QString host = url.host();
    // A reference without a host is returned whole, so the preview still has something to show.
    if (!url.isValid() || host.isEmpty())
        return d.url;
    if (host.startsWith(QLatin1String("www.")))
        host.remove(0, 4);
    return host;
}

// ---- ReadReceiptMarker

ReadReceiptMarker ReadReceiptMarker::fromJson(const QJsonObject &json)
{
    ReadReceiptMarker m;
    m.m_userId = integer(json, {"user_id"});
    m.m_lastReadMessageId = integer(json, {"last_read_message_id"});
    m.m_name = optText(json, {"name"});
    m.m_avatarUrl = optText(json, {"avatar_url"});
    return m;
}

User ReadReceiptMarker::toUser() const
{
    UserData u;
    u.id = m_userId;
    // A name made only of spaces is treated like a missing one, and both become "User".
    const QString name = m_name.value_or(QString()).trimmed();
    u.name = name.isEmpty() ? QStringLiteral("User") : name;
    u.avatarUrl = m_avatarUrl;
    return User(std::move(u));
}

// ---- ChatMessage

ChatMessage ChatMessage::fromJson(const QJsonObject &json, const QDateTime &now)
{
    // The order of the steps matters. The body is unpacked before the type is corrected, because
    // the name and MIME type may come from it. The id is read before the fallback URL and the
    // default status that use it, and the sender before the user id that may be taken from it.
    ChatMessageData m;

    const std::optional<QString> url = optText(json, {"attachment_url"});
    // An empty URL counts as missing, which leaves room for the two fallbacks further down.
    if (url && !url->isEmpty())
        m.attachmentUrl = url;
    m.attachmentName = optText(json, {"attachment_name", "file_name", "filename"});
    m.attachmentMime = optText(json, {"attachment_mime", "mime_type"});
    m.attachmentSize = optInteger(json, {"attachment_size"});
    m.durationSeconds = optInteger(json, {"duration_seconds"});
    if (!m.durationSeconds)
        m.durationSeconds = optInteger(json, {"duration"});
    m.body = text(json, {"body"});
    m.type = text(json, {"type"}, QStringLiteral("text"));

    // Some senders put the attachment into the body as JSON. A plain text
    // message keeps its body whatever it looks like.
    if (!m.attachmentUrl && m.type != QLatin1String("text") && m.body.trimmed().startsWith(QLatin1Char('{'))) {
        // Outer name and MIME fields win over the inner ones. For type "file" and body
        // {"url":"/storage/a.png","name":"a.png"}, the URL becomes "/storage/a.png", the body
        // becomes "a.png", and the step below changes the type to "image". A body that does not
        // parse or has no url stays as it is.
        if (const std::optional<QJsonObject> inner = parseObject(m.body)) {
            const QJsonValue innerUrl = inner->value(QLatin1String("url"));
            if (isPresent(innerUrl)) {
                m.attachmentUrl = textOf(innerUrl);
                if (!m.attachmentName)
                    m.attachmentName = optText(*inner, {"name"});
                if (!m.attachmentMime)
                    m.attachmentMime = optText(*inner, {"mime"});
                if (m.attachmentName)
                    m.body = *m.attachmentName;
            }
        }
    }

    m.id = integer(json, {"id"});

    // Pictures sent as plain files are retyped once here, by MIME type or by name, so type()
    // already says "image" for them.
    if (m.type == QLatin1String("file")
        && (lower(m.attachmentMime).startsWith(QLatin1String("image/"))
            || looksLikeImageFilename(m.attachmentName.value_or(QString()))))
        m.type = QStringLiteral("image");

    // The message has an attachment but no usable URL, so one is built from the id: message 42
    // gets "/attachments/42". That prefix is in hasMediaPrefix, so the result is not taken for a
    // local path.
    if ((!m.attachmentUrl || m.attachmentUrl->isEmpty())
        && (hasAny(json, {"attachment_path"}) || notBlank(m.attachmentName) || notBlank(m.attachmentMime)))
        m.attachmentUrl = QStringLiteral("/attachments/") + QString::number(m.id);

    const std::optional<QString> status = optText(json, {"send_status"});
    const std::optional<MessageSendStatus> named = status ? messageSendStatusFromName(*status) : std::nullopt;
    // An unknown status name is handled like a missing one: a negative id then means pending, any
    // other id means sent.
    m.sendStatus = named.value_or(m.id < 0 ? MessageSendStatus::pending : MessageSendStatus::sent);

    const QJsonValue reactions = json.value(QLatin1String("reactions"));
    // A value of another kind fails the whole message instead of being read as no reactions.
    if (isPresent(reactions) && !reactions.isArray())
        throw FormatError("reactions is not a list");
    const QList<MessageReactionGroup> groups =
        objectList<MessageReactionGroup>(reactions, &MessageReactionGroup::fromJson, true);
    for (const MessageReactionGroup &g : groups) {
        // A group without an emoji is dropped, whatever its count.
        if (!g.emoji().isEmpty())
            m.reactions.append(g);
    }

    const QJsonValue preview = json.value(QLatin1String("link_preview"));
    if (preview.isObject()) {
        LinkPreviewData p = LinkPreviewData::fromJson(preview.toObject());
        // A preview without a URL is left out, so a held linkPreview read from JSON has one.
        if (!p.url().isEmpty())
            m.linkPreview = std::move(p);
    }

    QString created = text(json, {"created_at_iso"}).trimmed();
    // The ISO field is preferred; created_at is read only when that one is missing or blank.
    if (created.isEmpty())
        created = text(json, {"created_at"});
    m.createdAt = messageDate(created, now);

    const QJsonValue sender = json.value(QLatin1String("user"));
    if (sender.isObject())
        m.user = User::fromJson(sender.toObject(), now);
    m.conversationId = integer(json, {"conversation_id"});
    // An explicit user_id wins over the id of the embedded sender; with neither, the id is 0.
    m.userId = optInteger(json, {"user_id"}).value_or(m.user ? m.user->id() : 0);
    m.clientKey = optText(json, {"client_key"});
    return ChatMessage(std::move(m));
}

QJsonObject ChatMessage::toJson() const
{
    // Uses the first-choice keys that fromJson reads, and writes the type and body as corrected
    // there. Upload progress is not written, so it is lost in a round trip.
    QJsonObject json;
    json.insert(QLatin1String("id"), d->id);
    json.insert(QLatin1String("conversation_id"), d->conversationId);
    json.insert(QLatin1String("user_id"), d->userId);
    json.insert(QLatin1String("body"), d->body);
    json.insert(QLatin1String("type"), d->type);
    json.insert(QLatin1String("created_at"), writeUtcDate(d->createdAt));
    if (d->user)
        json.insert(QLatin1String("user"), d->user->toJson());
    putOptional(json, "attachment_url", extras().attachmentUrl);
    putOptional(json, "attachment_name", extras().attachmentName);
    putOptional(json, "attachment_mime", extras().attachmentMime);
    putOptional(json, "attachment_size", extras().attachmentSize);
    putOptional(json, "duration_seconds", extras().durationSeconds);
    json.insert(QLatin1String("send_status"), messageSendStatusName(d->sendStatus));
    putOptional(json, "client_key", extras().clientKey);
    QJsonArray reactions;
    for (const MessageReactionGroup &g : extras().reactions)
        reactions.append(g.toJson());
    json.insert(QLatin1String("reactions"), reactions);
    if (extras().linkPreview)
        json.insert(QLatin1String("link_preview"), extras().linkPreview->toJson());
    return json;
}

ChatMessage::ChatMessage() : ChatMessage(ChatMessageData{}) {}

ChatMessage::ChatMessage(ChatMessageData data)
{
    Held h;
    h.id = data.id;
    h.conversationId = data.conversationId;
    h.userId = data.userId;
    h.body = std::move(data.body);
    // Known kinds are replaced by the shared static string, so many messages of one kind hold a
    // single buffer.
    h.type = sharedType(data.type);
    h.createdAt = data.createdAt;
    h.user = std::move(data.user);
    h.sendStatus = data.sendStatus;
    // The initializers are positional, so their order must follow the declaration of
    // ChatMessageExtras.
    ChatMessageExtras x{std::move(data.attachmentUrl),  std::move(data.attachmentName),
                        std::move(data.attachmentMime), data.attachmentSize,
                        data.durationSeconds,           std::move(data.clientKey),
                        std::move(data.reactions),      data.uploadProgress,
                        std::move(data.linkPreview)};
    // A message with none of these fields, such as plain text without a client key, keeps a null
    // pointer and saves the allocation. Whoever reads the block has to go through extras() for
    // that reason.
    if (!(x == ChatMessageExtras{}))
        h.extras = std::make_shared<const ChatMessageExtras>(std::move(x));
    d = std::make_shared<const Held>(std::move(h));
}

bool ChatMessage::Held::operator==(const Held &o) const
{
    const auto sameExtras = [](const std::shared_ptr<const ChatMessageExtras> &a,
                               const std::shared_ptr<const ChatMessageExtras> &b) {
        static const ChatMessageExtras none;
        // The same block, as shared by copyWithUser, is equal without comparing fields. A null
        // pointer compares as an empty block.
        return a == b || (a ? *a : none) == (b ? *b : none);
    };
    return id == o.id && conversationId == o.conversationId && userId == o.userId && body == o.body && type == o.type
           && createdAt == o.createdAt && user == o.user && sendStatus == o.sendStatus && sameExtras(extras, o.extras);
}

const ChatMessageExtras &ChatMessage::extras() const
{
    // The reference points either to this static or into the shared block, so it must not outlive
    // the last message holding that block.
    static const ChatMessageExtras none;
    return d->extras ? *d->extras : none;
}

ChatMessageData ChatMessage::data() const
{
    // Flattens both parts back into the constructor's input. A field added to either part has to
    // be listed here as well, or copyWith would silently reset it.
    const ChatMessageExtras &x = extras();
    return ChatMessageData{.id = d->id,
                           .conversationId = d->conversationId,
                           .userId = d->userId,
                           .body = d->body,
                           .type = d->type,
                           .createdAt = d->createdAt,
                           .user = d->user,
                           .attachmentUrl = x.attachmentUrl,
                           .attachmentName = x.attachmentName,
                           .attachmentMime = x.attachmentMime,
                           .attachmentSize = x.attachmentSize,
                           .durationSeconds = x.durationSeconds,
                           .sendStatus = d->sendStatus,
                           .clientKey = x.clientKey,
                           .reactions = x.reactions,
                           .uploadProgress = x.uploadProgress,
                           .linkPreview = x.linkPreview};
}

ChatMessage ChatMessage::copyWith(const ChatMessageChanges &changes) const
{
    // Starts from a full flat copy and runs the constructor again, so the extras block is rebuilt
    // and disappears when its last set field is cleared. An unset change keeps the old value.
    ChatMessageData next = data();
    if (changes.user)
        next.user = changes.user;
    if (changes.sendStatus)
        next.sendStatus = *changes.sendStatus;
    if (changes.clientKey)
        next.clientKey = changes.clientKey;
    if (changes.reactions)
        next.reactions = *changes.reactions;
    // The clear flag is tested first, so it wins over a progress value given in the same change.
    if (changes.clearUploadProgress)
        next.uploadProgress.reset();
    else if (changes.uploadProgress)
        next.uploadProgress = changes.uploadProgress;
    return ChatMessage(std::move(next));
}

ChatMessage ChatMessage::copyWithUser(const std::optional<User> &user) const
{
    // No user means no change: the result shares everything with this message, and an existing
    // user is not removed.
    if (!user)
        return *this;
    // The interner calls this for every message of a page: the extras stay shared.
    ChatMessage out = *this;
    // Held may be shared with other messages, so the user is set on a private copy before it is
    // stored as const.
    auto next = std::make_shared<Held>(*d);
    next->user = user;
    out.d = std::move(next);
    return out;
}

bool ChatMessage::isClientMade() const
{
    // Either sign is enough: a message with a positive id still counts as made here while its key
    // begins with "tmp-".
    return d->id < 0 || (extras().clientKey && extras().clientKey->startsWith(QLatin1String("tmp-")));
}

QString ChatMessage::listKey() const
{
    // The client key comes first because it does not depend on the id. Without one, message 42
    // gets "m42".
    if (extras().clientKey)
        return *extras().clientKey;
    return QLatin1Char('m') + QString::number(d->id);
}

bool ChatMessage::isLocalReference(const QString &reference)
{
    // Matches a drive letter with either slash, such as "C:\" or "c:/", and requires the slash so
    // that a one-letter scheme alone does not match.
    static const QRegularExpression driveLetter(QStringLiteral(R"(^[A-Za-z]:[\\/])"));
    const QString ref = reference.trimmed();
    if (ref.isEmpty())
        return false;
    if (ref.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)
        || ref.startsWith(QLatin1String("localfile:"), Qt::CaseInsensitive))
        return true;
    // Two leading backslashes mark a Windows network path.
    if (driveLetter.match(ref).hasMatch() || ref.startsWith(QLatin1String("\\\\")))
        return true;
    // "/home/me/a.png" is local, while "/storage/a.png" is a path on the service.
    return ref.startsWith(QLatin1Char('/')) && !hasMediaPrefix(ref);
}

QString ChatMessage::mediaUrl() const
{
    // Three outcomes: a reference that is not local is resolved against the service, a local one
    // in a client-made message is returned as a file reference, and a local one in another message
    // gives an empty string.
    const QString ref = extras().attachmentUrl.value_or(QString()).trimmed();
    if (!isLocalReference(ref))
        return ApiConfig::resolveMediaUrl(ref);
    // The service has no business naming files on this machine.
    if (!isClientMade())
        return {};
    // "localfile:" has 10 characters, and what follows is the path. A "file:" reference is
    // returned with its scheme.
    if (ref.startsWith(QLatin1String("localfile:"), Qt::CaseInsensitive))
        return ref.mid(10);
    return ref;
}

bool ChatMessage::isLocalAttachment() const
{
    return isClientMade() && isLocalReference(extras().attachmentUrl.value_or(QString()));
}

QString ChatMessage::displayFileName() const
{
    // The attachment name is the first choice. If cleaning leaves nothing of it, the answer is
    // "File"; the URL and body are not tried.
    if (extras().attachmentName && !extras().attachmentName->isEmpty()) {
        const QString name = DisplayText::clean(*extras().attachmentName);
        return name.isEmpty() ? QStringLiteral("File") : name;
    }
    const QString url = mediaUrl();
    // Without a media URL the body is the only other text that may hold a name.
    if (url.isEmpty()) {
        const QString body = DisplayText::clean(d->body);
        return body.isEmpty() ? QStringLiteral("File") : body;
    }
    QString path = QUrl(url).path();
    if (path.isEmpty())
        path = url;
    // The later of the two separators counts, which covers both path styles. With neither, cut is
    // -1 and the whole path is taken as the name.
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    const QString last = DisplayText::clean(path.mid(cut + 1));
    return last.isEmpty() ? QStringLiteral("File") : last;
}

QString ChatMessage::imageDisplayCaption() const
{
    static const QRegularExpression generated(
        QStringLiteral(R"(^(screenshot|screen.?shot|paste|img|image|photo)[-_ ].*\.(jpe?g|png|gif|webp|heic|heif)$)"));
    static const QRegularExpression blank(QStringLiteral(R"(\s)"));
    // Returns the body only when it reads like something a person wrote, since picture messages
    // often carry their file name there. "cat.png" is hidden, "My cat.png" is shown.
    const QString caption = d->body.trimmed();
    if (caption.isEmpty())
        return {};
    if (caption.compare(extras().attachmentName.value_or(QString()).trimmed(), Qt::CaseInsensitive) == 0)
        return {};
    // Catches generated names that contain spaces, such as "Screenshot 5.png", which the next test
    // would let through. The text is lowered first because the pattern is in lower case.
    if (generated.match(caption.toLower()).hasMatch())
        return {};
    // A single word ending in an image suffix is taken for a file name; text of 120 characters or
    // more is kept as a caption.
    if (looksLikeImageFilename(caption) && !caption.contains(blank) && caption.size() < 120)
        return {};
    return caption;
}

QString ChatMessage::attachmentCaption() const
{
    const QString caption = d->body.trimmed();
    if (caption.isEmpty())
        return {};
    // The second comparison covers names taken from the URL or the body. With no attachment name
    // and no URL, displayFileName is the cleaned body itself, so the same text is not shown twice.
    if (caption.compare(extras().attachmentName.value_or(QString()).trimmed(), Qt::CaseInsensitive) == 0
        || caption.compare(displayFileName(), Qt::CaseInsensitive) == 0)
        return {};
    return caption;
}

std::optional<std::chrono::seconds> ChatMessage::voiceDuration() const
{
    if (!extras().durationSeconds)
        return std::nullopt;
    return std::chrono::seconds(*extras().durationSeconds);
}

bool ChatMessage::hasDownloadableMedia() const
{
    // mediaUrl is empty for a local path in a message not made here, so such a message offers no
    // download.
    return !mediaUrl().isEmpty() && (isImage() || isFile() || isVoice() || isVideo());
}

std::optional<QJsonObject> ChatMessage::locationData() const
{
    if (d->type != QLatin1String("location"))
        return std::nullopt;
    // The body is parsed on each call, and latitude, longitude and isLiveLocation each call this.
    // A body that is not a JSON object gives no value.
    return parseObject(d->body);
}

std::optional<double> ChatMessage::latitude() const
{
    const auto loc = locationData();
    return loc ? realOf(loc->value(QLatin1String("lat"))) : std::nullopt;
}

std::optional<double> ChatMessage::longitude() const
{
    const auto loc = locationData();
    return loc ? realOf(loc->value(QLatin1String("lng"))) : std::nullopt;
}

bool ChatMessage::isLiveLocation() const
{
    const auto loc = locationData();
    return loc && isTrue(loc->value(QLatin1String("live")));
}

bool ChatMessage::looksLikeImageFilename(const QString &name)
{
    const QString t = name.trimmed().toLower();
    return !t.isEmpty() && endsWithAny(t, {".jpg", ".jpeg", ".png", ".webp", ".gif", ".heic", ".heif", ".bmp"});
}

bool ChatMessage::hasAttachment() const
{
    // A name alone is enough, so a message whose URL is still unset also counts.
    return notBlank(extras().attachmentUrl) || notBlank(extras().attachmentName);
}

bool ChatMessage::isImage() const
{
    if (d->type == QLatin1String("image"))
        return true;
    const bool textOrFile = d->type == QLatin1String("text") || d->type == QLatin1String("file");
    // A typed "see cat.png" is text, not a picture.
    if (textOrFile && !hasAttachment())
        return false;
    // For types other than "text" and "file", apart from "image" itself, the MIME type is the only
    // evidence accepted.
    if (lower(extras().attachmentMime).startsWith(QLatin1String("image/")))
        return true;
    // The body is searched for an image suffix only after an attachment has been found above.
    return textOrFile
           && (looksLikeImageFilename(extras().attachmentName.value_or(QString())) || looksLikeImageFilename(d->body));
}

bool ChatMessage::isVideo() const
{
    if (d->type == QLatin1String("video"))
        return true;
    // Picture evidence wins over a video MIME type or suffix, but not over the declared type
    // "video" tested before it.
    if (isImage())
        return false;
    return lower(extras().attachmentMime).startsWith(QLatin1String("video/"))
           || endsWithAny(lower(extras().attachmentName), {".mp4", ".mov", ".webm", ".mkv", ".avi", ".m4v"});
}

bool ChatMessage::isVoice() const
{
    if (d->type == QLatin1String("voice") || d->type == QLatin1String("audio"))
        return true;
    // WebM is also a video container: a video message is never a voice note.
    if (d->type == QLatin1String("image") || d->type == QLatin1String("call") || d->type == QLatin1String("video")
        || isImage())
        return false;
    // Types such as "file" get here, where the MIME type and the name have to decide.
    const QString mime = lower(extras().attachmentMime);
    return mime.startsWith(QLatin1String("audio/")) || mime.contains(QLatin1String("webm"))
           || endsWithAny(lower(extras().attachmentName),
                          {".m4a", ".mp3", ".aac", ".ogg", ".wav", ".amr", ".3gp", ".webm", ".weba"});
}

bool ChatMessage::isFile() const
{
    // What remains of type "file" once the media kinds are ruled out: "notes.pdf" is a file,
    // "song.mp3" is a voice note.
    return d->type == QLatin1String("file") && !isVoice() && !isImage() && !isVideo();
}

bool ChatMessage::isText() const
{
    // The declared type settles it first, so a text message with a picture attached is both isText
    // and isImage.
    if (d->type == QLatin1String("text"))
        return true;
    return !(isImage() || isFile() || isCall() || isVoice() || isLocation());
}
