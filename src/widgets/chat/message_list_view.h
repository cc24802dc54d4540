#pragma once

#include "models/message.h"
#include "models/user.h"
#include "widgets/chat/message_bubble.h"

#include <QAbstractScrollArea>
#include <QDate>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVector>

#include <memory>
#include <optional>

class BubbleMediaLoader;
class ProgressRing;
class VoicePlayback;
class QLabel;
class QPushButton;
class QPropertyAnimation;
class QTimer;

// Everything besides the messages that decides how the rows look.
struct MessageListContext {
    std::optional<qint64> myUserId{};
    bool isGroup = false;
    bool isChannel = false;
    QList<ReadReceiptMarker> receipts{};
    bool selectionMode = false;
    QSet<QString> selectedKeys{}; // listKeys of the selected messages

    // The signed-in user: sender of own messages and their name fallback.
    std::optional<User> me{};
    // Name fallback for others' messages without a sender.
    QString title{};
    // Avatar of the peer of a one-to-one chat, for messages without one.
    std::optional<QString> peerAvatarUrl{};
    // The members' current pictures by user id; they win over the picture
    // a message's sender had when it was fetched.
    QHash<qint64, QString> memberAvatars{};
    // Translated texts by message id.
    QHash<qint64, QString> translations{};
};

// The message list of the chat screen: oldest at the top, newest at the
// bottom, a day label before each local day's first message, sender runs.
// Rows are painted, not built as widgets, so thousands of messages stay
// cheap; heights are cached per row and recomputed only when a row or the
// width changes.
class MessageListView : public QAbstractScrollArea {
    Q_OBJECT
public:
    // Distance from an end that counts as "near" it, in logical pixels.
    static constexpr int kNearEdge = 96;
    // Scrolling that rests this long reports the rows near the view.
    static constexpr int kNearbyRestMs = 120;

    explicit MessageListView(QWidget *parent = nullptr);
    ~MessageListView() override;

    // Replaces the shown messages (oldest first). An unchanged list costs
    // next to nothing and moves nothing; changed rows are re-measured, and the
    // row at the top of the view keeps its place when rows are added above
    // or below it. At the very bottom the view stays at the bottom.
    void setMessages(const QList<ChatMessage> &messages, const MessageListContext &context);
    // Some shown messages changed in place (an upload's progress, a send's
    // status, reactions): `messages` is the whole list with them, in the
    // same order as shown. Only their rows are built and measured again.
    void updateMessages(const QList<ChatMessage> &messages, const QList<ChatMessage> &changed);
    // How often the rows were built from a whole new list (updateMessages
    // does not count).
    quint64 wholeBuilds() const { return m_wholeBuilds; }

    // Spinner at the top while older history loads.
    void setLoadingOlder(bool loading);
    bool loadingOlder() const { return m_loadingOlder; }

    // The text of the last failed load; shown (with "Retry") only while
    // there are no messages. Empty clears it.
    void setLoadError(const std::optional<QString> &error);

    // Brings the newest message into view now, after the next turn of the
    // event loop, and 80 ms later while still near the bottom.
    void scrollToBottom(bool instant = false);

    bool isNearBottom() const { return m_nearBottom; }
    // Pixels between the bottom of the view and the end of the list.
    int distanceFromBottom() const;

    // Rows as laid out, for the screen and tests.
    int rowCount() const { return int(m_rows.size()); }
    QString rowKey(int row) const;
    const MessageRowFields &rowFields(int row) const;
    // The row's place in viewport coordinates.
    QRect rowRect(int row) const;
    int rowAt(const QPoint &viewportPos) const;
    // The shared voice player: voice rows show its play state. Not owned.
    void setVoicePlayback(VoicePlayback *controller);
    // Where the rows' pictures and videos come from. Not owned.
    void setMediaSource(MediaSource *media);
    // Where links and places of the rows open; empty: the desktop's opener.
    void setUrlLauncher(ExternalUrlLauncher launcher) { m_urlLauncher = std::move(launcher); }
    // Pictures and videos of the rows (for tests).
    BubbleMediaLoader *mediaLoader() const { return m_media; }
    // How often rows were measured so far (a cheap check that nothing was
    // redone).
    quint64 measureCount() const { return m_measureCount; }
    // Rows whose laid-out parts are held (those near the view).
    int heldLayouts() const;
    // Every row measured at the current width. Rows far from the view are
    // measured in short slices after the first frame; until then their
    // height is the one measured last (or an estimate).
    bool layoutSettled() const { return !m_unmeasured && !m_layoutPending; }
    // Ids of the messages on screen and within one view height above and
    // below it (those above 0 only).
    QList<qint64> nearbyMessageIds() const;

    // The whole-list empty and error texts.
    static QString emptyText();

Q_SIGNALS:
    // Scrolled to within kNearEdge of the top; once per approach.
    void nearTop();
    void nearBottomChanged(bool nearBottom);
    // A tap on a message row (the screen toggles selection in selection mode).
    void messageActivated(const QString &listKey);
    // Long press or right click on a message.
    void messageContextMenu(const QString &listKey, const QPoint &globalPos);
    void retryRequested(qint64 localId, const QString &clientKey);
    void reactionTapped(qint64 messageId, const QString &emoji);
    void openImageRequested(const QString &listKey);
    void openVideoRequested(const QString &listKey);
    void fileTapRequested(const QString &listKey);
    // The play button of a voice message.
    void voicePlayRequested(const QString &listKey);
    // A tap on a voice message's waveform, as a fraction of its width.
    void voiceSeekRequested(const QString &listKey, double fraction);
    // "Retry" of the load error view.
    void reloadRequested();
    // The rows near the view changed and scrolling has rested (ids as
    // nearbyMessageIds).
    void nearbyMessagesChanged(const QList<qint64> &messageIds);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    ExternalUrlLauncher m_urlLauncher;
    struct Row {
        QString key;
        ChatMessage message;
        MessageRowFields fields;
        int width = 0;  // measured at; 0: never, -1: changed since (height kept)
        int height = 0; // valid when width is not 0
        // Kept for rows near the view only: far rows keep their height.
        std::shared_ptr<const MessageRowLayout> layout;
    };
    // The row's layout at the current width, measured again when it was
    // dropped (a row far from the view) or is stale.
    const MessageRowLayout &layoutOf(Row &row);
    // Drops the layouts of rows far from the view.
    void dropFarLayouts();

    // Local days of a row and of its neighbours (none at an end).
    struct RowDays {
        std::optional<QDate> previous;
        QDate day;
        std::optional<QDate> next;
    };
    static QHash<qint64, QList<User>> seenBy(const MessageListContext &context);
    QList<MessageRowFields> buildFields(const QList<ChatMessage> &messages, const MessageListContext &context) const;
    MessageRowFields fieldsAt(const QList<ChatMessage> &messages, qsizetype i, const MessageListContext &context,
                              const QHash<qint64, QList<User>> &seen, const RowDays &days) const;
    int contentWidth() const;
    void measure(Row &row);
    // Measures the rows a view whose top row is `focus` shows (-1: a view at
    // the end), then places every row by the heights known.
    void relayout(int focus = -1);
    void placeRows();
    int heightOf(const Row &row) const;
    int rowLeft() const;
    void measureAround(int focus);
    void measureVisible();
    void measureSlice();
    // A relayout that keeps the bottom pinned or the top row in its place.
    void relayoutKeepingPlace();
    QDate localDayOf(const QDateTime &at) const;
    void scheduleNearbyReport();
    void updateScrollRange();
    int contentHeight() const;
    int topPadding() const;
    void onScrolled();
    void setNearBottom(bool nearBottom);
    void moveToBottom(bool instant);
    void updateOverlays();
    void cancelLongPress();
    void repaintRow(const QString &key);

    QVector<Row> m_rows;
    QVector<int> m_tops; // top of each row in content coordinates
    int m_width = -1;
    quint64 m_measureCount = 0;
    quint64 m_wholeBuilds = 0;
    QList<ChatMessage> m_lastMessages;
    MessageListContext m_lastContext;
    QDate m_lastBuildDate;
    // Laying out waits until the view is shown at its real width.
    bool m_layoutPending = false;
    // Local day by time in ms, for the day labels and runs (a local time
    // conversion reads the zone file each time).
    mutable QHash<qint64, QDate> m_dayCache;
    QTimer *m_nearbyTimer = nullptr;
    QTimer *m_measureTimer = nullptr;
    bool m_unmeasured = false;
    QList<qint64> m_lastNearby;

    bool m_loadingOlder = false;
    bool m_nearBottom = true;
    bool m_nearTopArmed = true;
    std::optional<QString> m_loadError;

    BubbleMediaLoader *m_media = nullptr;
    ProgressRing *m_spinner = nullptr;
    QWidget *m_emptyView = nullptr;
    QLabel *m_emptyLabel = nullptr;
    QPushButton *m_retryButton = nullptr;
    QPropertyAnimation *m_scrollAnimation = nullptr;
    quint64 m_scrollGeneration = 0;

    QTimer *m_longPressTimer = nullptr;
    QTimer *m_spinTimer = nullptr; // turns the rings of loads without a length
    QPoint m_pressPos;
    QString m_pressKey;
    bool m_pressActive = false;
    bool m_longPressFired = false;
};
