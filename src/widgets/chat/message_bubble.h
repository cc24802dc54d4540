#pragma once

#include "ports/media_source.h"

#include "models/message.h"
#include "models/message_links.h"
#include "models/user.h"

#include <QColor>
#include <QImage>
#include <QList>
#include <QRect>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <optional>

class QPainter;

// What the message list hands one bubble. The actions of the bubble are
// flags here: the list view turns a tap on the matching area into a signal.
struct MessageBubbleFields {
    ChatMessage message{}; // with its sender set (the signed-in user for own messages)
    bool isMine = false;
    QString senderName{}; // used when the message's user has no display name
    qint64 senderId = 0;
    std::optional<QString> senderAvatarUrl{};
    bool showSenderName = false;
    bool showAvatar = false;
    bool isRoom = false;
    bool groupedWithPrevious = false;
    bool isLastInRun = true;
    QList<User> seenBy{};  // empty in channels
    bool canRetry = false; // a failed own message
    bool canReact = false; // a message the service knows (id above 0)
    bool canOpenImage = false;
    bool canOpenVideo = false;
    bool canFileTap = false;
    std::optional<QString> translation{};

    bool operator==(const MessageBubbleFields &) const = default;
};

// One row of the list: the bubble plus the list's own parts around it.
struct MessageRowFields {
    MessageBubbleFields bubble{};
    bool showDayLabel = false;
    QString dayLabel{};
    bool selectionMode = false;
    bool selected = false;

    bool operator==(const MessageRowFields &) const = default;
};

// Where a tap landed inside a row.
enum class BubblePart { none, row, content, retry, reaction, link, voicePlay, voiceSeek, location };

struct BubbleHit {
    BubblePart part = BubblePart::none;
    QString emoji{};     // for reaction
    QString url{};       // for link: what openExternalUrl gets
    double fraction = 0; // for voiceSeek: where on the waveform, 0..1
};

// The content view a message gets, in the order the bubble decides it.
enum class BubbleKind { call, voice, image, video, file, location, text };

// A link run inside laid-out text: characters [start, start + length).
struct BubbleLink {
    int start = 0;
    int length = 0;
    QUrl target;
};

// What the painter knows of a picture or video the list loads for it.
struct BubbleMediaState {
    QImage image; // decoded picture; may still be an older source's
    bool loading = false;
    bool failed = false;
    bool ready = false; // video: the file is on disk
    qint64 received = 0;
    std::optional<qint64> total{};
};

// How far a voice message has played (none playing: all zero).
struct BubbleVoiceState {
    bool playing = false;
    double progress = 0;                // 0..1
    std::optional<qint64> durationMs{}; // the player's own length, when known
    qint64 positionMs = 0;
};

// Where the painter gets media from; the list's loader implements it.
class BubbleMediaSource {
public:
    virtual ~BubbleMediaSource() = default;
    // `slot` names the view (a row key, or a row key with a suffix); a slot
    // that gets another URL drops what an older load of it brings.
    // `reach` says where the picture may come from (a link preview's image
    // is on the web, everything else on the service).
    virtual BubbleMediaState picture(const QString &slot, const QString &url, bool allowLocalFile, int cacheWidth,
                                     MediaSource::Reach reach = MediaSource::Reach::service) = 0;
    virtual BubbleMediaState video(const QString &slot, const QString &url, const QString &fileName,
                                   std::optional<qint64> sizeBytes, bool isLocal) = 0;
    virtual BubbleVoiceState voice(qint64 /*messageId*/) { return {}; }
};

// The laid-out parts of one row, in row coordinates (0,0 is the row's top
// left). Cached by the list per row and width.
struct MessageRowLayout {
    int width = 0;
    int height = 0;
    bool callChip = false;
    QRect dayChip{};
    QRect box{};         // the full-width touch box (tinted when selected)
    QRect checkCircle{}; // selection mode only
    QRect avatar{};      // rooms, others' messages with showAvatar
    QRect name{};
    QRect bubble{};
    QRect quote{};         // a reply's quote block above its text
    QRect content{};       // text, the content view or call chip text
    int textWrapWidth = 0; // the width the text was wrapped to
    QRect meta{};          // time and ticks, laid over the bubble's bottom right
    QRect ticks{};         // own messages only
    QRect translation{};
    QList<QPair<QRect, QString>> reactions{}; // chip and its emoji
    QRect seen{};

    BubbleKind kind = BubbleKind::text;
    QList<BubbleLink> links{}; // in the body (text) or the caption (media)
    QRect caption{};           // media caption, wrapped to its width
    QRect media{};             // picture, video tile, map area, file icon
    QRect preview{};           // link preview card
    QRect previewImage{};
    QRect previewLabel{};
    QRect previewTitle{};
    QRect previewDescription{};
    QRect playButton{}; // voice
    QRect waveform{};
    QRect voiceTime{};
    QRect fileName{};
    QRect fileDetail{};
    QRect fileMore{};
    QRect locationLabel{}; // under the map: label and hint
    QRect locationHint{};
};

// Paints one message row: the frame, sender name, the content view of its
// kind (text with links and preview, picture, video tile, file card,
// location card, voice player), time and ticks, the reaction chips, readers
// and the selection visuals. Everything from users and the service is drawn
// as plain text.
class MessageBubble {
public:
    // The width rules, for a row width W offered by the list.
    static int bubbleMaxWidth(int w);
    static int voiceContentWidth(int w);
    static int rowWidth(int w, bool isRoom);

    static QColor bubbleColor(bool isMine);
    static QColor metaColor(bool isMine);

    static BubbleKind kindOf(const ChatMessage &message);
    // What a call's chip reads: the body, after the caller's name when the
    // call is another's, and the time.
    static QString callChipText(const MessageBubbleFields &b);
    // The caption under a picture, a video tile or a file card; empty for
    // the other kinds.
    static QString captionOf(const ChatMessage &message);
    // The media URL of a message: resolved attachment URL, else the raw one.
    static QString mediaUrl(const ChatMessage &message);
    // The picture and tile sizes inside a bubble.
    static constexpr int kImageWidth = 220;
    static constexpr int kImageHeight = 180;
    static constexpr int kImageCacheWidth = 440;
    static constexpr int kVideoWidth = 240;
    static constexpr int kVideoHeight = 180;
    static constexpr int kPreviewMaxWidth = 260;
    static constexpr int kPreviewImageHeight = 120;
    static constexpr int kPreviewCacheWidth = 520;
    static constexpr int kMapWidth = 260;
    static constexpr int kMapHeight = 140;
    static constexpr int kMapCacheWidth = 520;
    // Slot name of a row's link preview picture.
    static QString previewSlot(const QString &rowKey);
    // The label of a location message ("Live location", its name, "Location").
    static QString locationLabel(const ChatMessage &message);
    // The file card's line under the name (size and type label).
    static QString fileDetailText(const ChatMessage &message);

    // A place on earth: both finite, latitude -90..90, longitude -180..180.
    static bool isValidCoordinate(double latitude, double longitude);
    // A coordinate as it stands in map links: plain decimal text, as short
    // as reads back the same ("52.52", "-0.0001").
    static QString coordinateText(double value);
    // The links a location opens, in the order they are tried ("geo:" first).
    static QStringList mapLinks(double latitude, double longitude);
    // Hands mapLinks to the launcher in order until it reports one opened,
    // skipping "geo:" unless the desktop has a handler for it; nothing without
    // both coordinates or for a place off the map. Returns whether one opened.
    static QCoro::Task<bool> openLocation(ChatMessage message, ExternalUrlLauncher launcher = {});
    // The static map picture of a place; empty without the host setting or
    // for a place off the map.
    static QString staticMapUrl(double latitude, double longitude);
    // The static map host in use: the setting (MapHosts).
    static QString staticMapHost();

    static MessageRowLayout layout(const MessageRowFields &row, int width);
    // `rect` is where the row stands in the painter's coordinates. Without a
    // media source pictures and videos show their loading box.
    static void paint(QPainter &p, const QRect &rect, const MessageRowFields &row, const MessageRowLayout &layout,
                      BubbleMediaSource *media = nullptr);
    // The tooltip of a reader's avatar under `posInRow` ("ann saw this"), or empty.
    static QString seenTooltipAt(const MessageRowFields &row, const MessageRowLayout &layout, const QPoint &posInRow);
    static BubbleHit hitTest(const MessageRowFields &row, const MessageRowLayout &layout, const QPoint &posInRow);
};

// The day label chip centred in the list.
class DateSeparatorChip {
public:
    static int height(); // chip plus 10 above and below
    static void paint(QPainter &p, const QRect &rect, const QString &label);
};

// The delivery state glyph beside a message's time.
class DeliveryTickIcon {
public:
    static int size(MessageSendStatus status);
    // Green for delivered and read, light red for failed, else `color`.
    static QColor effectiveColor(MessageSendStatus status, const QColor &color);
    static void paint(QPainter &p, const QRectF &rect, MessageSendStatus status, const QColor &color);
};
