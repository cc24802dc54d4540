#pragma once

#include "models/message.h"
#include "models/user.h"

#include <QColor>
#include <QList>
#include <QRect>
#include <QString>

#include <optional>

class QPainter;

// What the message list hands one bubble. The actions of the bubble are
// flags here: the list view turns a tap on the matching area into a signal.
struct MessageBubbleFields {
    ChatMessage message{}; // with its sender set (the signed-in user for own messages)
    bool isMine = false;
    QString senderName{};  // used when the message's user has no display name
    qint64 senderId = 0;
    std::optional<QString> senderAvatarUrl{};
    bool showSenderName = false;
    bool showAvatar = false;
    bool isRoom = false;
    bool groupedWithPrevious = false;
    bool isLastInRun = true;
    QList<User> seenBy{};       // empty in channels
    bool canRetry = false;      // a failed own message
    bool canReact = false;      // a message the service knows (id above 0)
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
enum class BubblePart { none, row, content, retry, reaction };

struct BubbleHit {
    BubblePart part = BubblePart::none;
    QString emoji{}; // for reaction
};

// The laid-out parts of one row, in row coordinates (0,0 is the row's top
// left). Cached by the list per row and width.
struct MessageRowLayout {
    int width = 0;
    int height = 0;
    bool callChip = false;
    QRect dayChip{};
    QRect box{};          // the full-width touch box (tinted when selected)
    QRect checkCircle{};  // selection mode only
    QRect avatar{};       // rooms, others' messages with showAvatar
    QRect name{};
    QRect bubble{};
    QRect content{};      // text, placeholder line or call chip text
    int textWrapWidth = 0; // the width the text was wrapped to
    QRect meta{};         // time and ticks, laid over the bubble's bottom right
    QRect ticks{};        // own messages only
    QRect translation{};
    QList<QPair<QRect, QString>> reactions{}; // chip and its emoji
    QRect seen{};
};

// Paints one message row: the frame, sender name, time and ticks, the
// reaction chips, readers and the selection visuals. Content kinds other
// than text and call chips get a one-line placeholder for now.
class MessageBubble {
public:
    // The width rules, for a row width W offered by the list.
    static int bubbleMaxWidth(int w);
    static int voiceContentWidth(int w);
    static int rowWidth(int w, bool isRoom);

    static QColor bubbleColor(bool isMine);
    static QColor metaColor(bool isMine);

    // The one line drawn for content kinds without their own view yet.
    static QString placeholderText(const ChatMessage &message);

    static MessageRowLayout layout(const MessageRowFields &row, int width);
    // `rect` is where the row stands in the painter's coordinates.
    static void paint(QPainter &p, const QRect &rect, const MessageRowFields &row, const MessageRowLayout &layout);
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
