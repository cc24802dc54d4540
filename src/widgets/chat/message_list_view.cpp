/*
 * Shows a chat's messages as a scrolling list painted by one widget, without a child widget per
 * row. Messages and their context become row fields; each row holds those fields, its height and a
 * droppable layout, and m_tops holds the rows' y positions in content coordinates. Rows near the
 * view are measured first, then placed, then the scroll range is set; a timer measures the others
 * in short slices. Painting, hit testing and scrolling look positions up in m_tops, so it has to
 * be rebuilt whenever rows or heights change. Changes note the view's anchor row beforehand and
 * scroll back to it afterwards.
 */
#include "widgets/chat/message_list_view.h"

#include "widgets/progress_ring.h"
#include "config/api_config.h"
#include "theme/app_theme.h"
#include "theme/chat_colors.h"
#include "theme/style.h"
#include "utils/chat_time_format.h"
#include "utils/frame_marks.h"
#include "models/message_links.h"
#include "widgets/chat/bubble_media.h"

#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QEasingCurve>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QHelpEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int kSidePadding = 4;
constexpr int kTopPadding = 10;
constexpr int kBottomPadding = 8;
constexpr int kLongPressMs = 500;
// Manhattan distance a press may travel before it stops being a tap or a long press: 5 across and
// 3 down still counts, 5 and 4 does not.
constexpr int kTapSlop = 8;
// The height a row never measured takes until it is.
constexpr int kEstimatedRowHeight = 56;
// One slice of measuring rows away from the view, between frames.
constexpr qint64 kMeasureSliceNs = 6'000'000;

// Compares position by position, so the same readers in another order count as a change.
bool sameMarkers(const QList<ReadReceiptMarker> &a, const QList<ReadReceiptMarker> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i].userId() != b[i].userId() || a[i].lastReadMessageId() != b[i].lastReadMessageId()
            || a[i].name() != b[i].name() || a[i].avatarUrl() != b[i].avatarUrl())
            return false;
    }
    return true;
}

// setMessages skips its work when this returns true. A context field that feeds the rows has to be
// compared here, or a change to it alone would not reach the screen.
bool sameContext(const MessageListContext &a, const MessageListContext &b)
{
    return a.myUserId == b.myUserId && a.isGroup == b.isGroup && a.isChannel == b.isChannel
           && a.selectionMode == b.selectionMode && a.selectedKeys == b.selectedKeys && a.me == b.me
           && a.title == b.title && a.peerAvatarUrl == b.peerAvatarUrl && a.memberAvatars == b.memberAvatars
           && a.translations == b.translations && sameMarkers(a.receipts, b.receipts);
}

// The thin, always shown bar of the list: track and thumb drawn here, since a
// style sheet costs a style object and a polish per view.
class ChatScrollBar : public QScrollBar {
public:
    static constexpr int kThickness = 5;
    static constexpr int kSideGap = 2;
    static constexpr int kEndGap = 4;
    static constexpr int kMinThumb = 24;

    explicit ChatScrollBar(QWidget *parent = nullptr) : QScrollBar(Qt::Vertical, parent)
    {
        // The rounded track leaves part of the widget unpainted, so the bar must not claim to
        // cover all its pixels; what lies behind has to be drawn first.
        setAttribute(Qt::WA_OpaquePaintEvent, false);
        setCursor(Qt::ArrowCursor);
    }

    // The track starts at x 0 and is 5 wide, so the 2 extra pixels form a gap on its right.
    QSize sizeHint() const override { return {kThickness + kSideGap, 100}; }
    QSize minimumSizeHint() const override { return {kThickness + kSideGap, 2 * kEndGap + kMinThumb}; }

    QRect track() const { return QRect(0, kEndGap, kThickness, std::max(0, height() - 2 * kEndGap)); }

    // Thumb length is the visible share of the content, and its offset is the scrolled share of
    // the free track. With a height of 400, a page step of 400 and a range of 1600, the track is
    // 392 and the thumb 392 * 400 / 2000 = 78 long; at value 800 it stands 314 * 800 / 1600 = 157
    // below the track's top. The products are taken in 64 bits because a long history could
    // overflow an int.
    QRect thumb() const
    {
        const QRect t = track();
        const int range = maximum() - minimum();
        // Nothing to scroll: the thumb fills the track, and the division by the range below is
        // avoided.
        if (range <= 0)
            return t;
        // The upper bound is raised to kMinThumb as well, since std::clamp needs its low bound not
        // to exceed its high one, which a track shorter than 24 would break.
        const int len = std::clamp(int(qint64(t.height()) * pageStep() / (range + pageStep())), kMinThumb,
                                   std::max(kMinThumb, t.height()));
        const int y = t.top() + int(qint64(t.height() - len) * (value() - minimum()) / range);
        return QRect(t.left(), y, t.width(), len);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(Qt::NoPen);
        p.setBrush(ChatColors::scrollTrack);
        p.drawRoundedRect(QRectF(track()), Style::Radius::mini, Style::Radius::mini);
        QColor thumbColor = AppTheme::primary;
        thumbColor.setAlphaF(0.55);
        p.setBrush(thumbColor);
        p.drawRoundedRect(QRectF(thumb()), Style::Radius::mini, Style::Radius::mini);
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        const int y = int(event->position().y());
        // Only y decides whether the thumb was hit: the test uses the thumb's own middle x, so a
        // press in the gap beside it still grabs it.
        const QRect th = thumb();
        // A press on the track brings the thumb's middle there, then drags.
        m_grab = th.contains(th.center().x(), y) ? y - th.top() : th.height() / 2;
        m_dragging = true;
        dragTo(y);
        event->accept();
    }

    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (m_dragging)
            dragTo(int(event->position().y()));
        event->accept();
    }

    void mouseReleaseEvent(QMouseEvent *event) override
    {
        m_dragging = false;
        event->accept();
    }

private:
    // Turns a pointer position into a value, the reverse of thumb(). With a track of 392, a thumb
    // of 78 and a range of 1600, a thumb top 157 below the track's gives 157 * 1600 / 314 = 800.
    // m_grab keeps the grabbed point of the thumb under the pointer.
    void dragTo(int y)
    {
        const QRect t = track();
        const QRect th = thumb();
        const int span = t.height() - th.height();
        const int range = maximum() - minimum();
        // A thumb that fills the track has no travel to map, and span is the divisor below.
        if (span <= 0 || range <= 0)
            return;
        const int top = std::clamp(y - m_grab - t.top(), 0, span);
        setValue(minimum() + int(qint64(top) * range / span));
    }

    int m_grab = 0;
    bool m_dragging = false;
};

} // namespace

MessageListView::MessageListView(QWidget *parent) : QAbstractScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Installed before m_scrollAnimation is created, because the animation holds on to the bar it
    // is given and replacing a scroll area's bar deletes the old one.
    setVerticalScrollBar(new ChatScrollBar(this));
    verticalScrollBar()->setSingleStep(40);
    // The wallpaper behind shows through.
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setAttribute(Qt::WA_TranslucentBackground, false);
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Window, Qt::transparent);
    setPalette(pal);

    m_media = new BubbleMediaLoader(this);
    connect(m_media, &BubbleMediaLoader::changed, this, &MessageListView::repaintRow);
    connect(m_media, &BubbleMediaLoader::voiceChanged, viewport(), qOverload<>(&QWidget::update));
    m_spinTimer = new QTimer(this);
    m_spinTimer->setInterval(50);
    // paintEvent starts this timer when something is turning, and the timer stops itself once
    // nothing is, so an idle chat causes no repaints.
    connect(m_spinTimer, &QTimer::timeout, this, [this] {
        if (m_media->anyTurning())
            viewport()->update();
        else
            m_spinTimer->stop();
    });

    // The size of 22 is repeated in updateOverlays, which places the ring by hand; change both
    // together.
    m_spinner = new ProgressRing(22, 2, AppTheme::primary, viewport());
    m_spinner->hide();

    m_emptyView = new QWidget(viewport());
    auto *emptyLayout = new QVBoxLayout(m_emptyView);
    emptyLayout->addStretch(1);
    m_emptyLabel = new QLabel(m_emptyView);
    // The label also shows load errors, whose text must not be read as markup.
    m_emptyLabel->setTextFormat(Qt::PlainText);
    m_emptyLabel->setAlignment(Qt::AlignCenter);
    m_emptyLabel->setWordWrap(true);
    m_emptyLabel->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(AppTheme::muted.name()));
    emptyLayout->addWidget(m_emptyLabel);
    m_retryButton = new QPushButton(QStringLiteral("Retry"), m_emptyView);
    m_retryButton->setFlat(true);
    m_retryButton->setCursor(Qt::PointingHandCursor);
    emptyLayout->addWidget(m_retryButton, 0, Qt::AlignHCenter);
    emptyLayout->addStretch(1);
    connect(m_retryButton, &QPushButton::clicked, this, &MessageListView::reloadRequested);

    m_scrollAnimation = new QPropertyAnimation(verticalScrollBar(), "value", this);
    m_scrollAnimation->setDuration(220);
    m_scrollAnimation->setEasingCurve(QEasingCurve::OutCubic);

    m_longPressTimer = new QTimer(this);
    m_longPressTimer->setSingleShot(true);
    m_longPressTimer->setInterval(kLongPressMs);
    // The press stays active after this fires; m_longPressFired is what keeps the later release
    // from also counting as a tap.
    connect(m_longPressTimer, &QTimer::timeout, this, [this] {
        if (!m_pressActive || m_pressKey.isEmpty())
            return;
        m_longPressFired = true;
        Q_EMIT messageContextMenu(m_pressKey, viewport()->mapToGlobal(m_pressPos));
    });

    m_nearbyTimer = new QTimer(this);
    m_nearbyTimer->setSingleShot(true);
    m_nearbyTimer->setInterval(kNearbyRestMs);
    // Runs once scrolling has rested. Far layouts are dropped before the ids are compared, so that
    // happens even when the same messages are still nearby and no signal goes out.
    connect(m_nearbyTimer, &QTimer::timeout, this, [this] {
        dropFarLayouts();
        QList<qint64> ids = nearbyMessageIds();
        if (ids == m_lastNearby)
            return;
        m_lastNearby = ids;
        Q_EMIT nearbyMessagesChanged(ids);
    });

    m_measureTimer = new QTimer(this);
    m_measureTimer->setSingleShot(true);
    // A zero interval lets the event loop handle what is waiting before each slice; measureSlice
    // starts the timer again while rows remain.
    m_measureTimer->setInterval(0);
    connect(m_measureTimer, &QTimer::timeout, this, &MessageListView::measureSlice);

    // There are no rows yet, so this shows the empty view and hides the spinner from the start.
    updateOverlays();
}

MessageListView::~MessageListView() = default;

// An invalid time gives a null date, so neighbouring messages without a time count as the same day
// and get no label between them.
QDate MessageListView::localDayOf(const QDateTime &at) const
{
    if (!at.isValid())
        return {};
    // Keyed by the instant, as the conversion to local time is repeated for the same messages on
    // each build. The results depend on the time zone, which is why setMessages clears the cache
    // when the date changes.
    const qint64 ms = at.toMSecsSinceEpoch();
    const auto hit = m_dayCache.constFind(ms);
    if (hit != m_dayCache.constEnd())
        return *hit;
    // Bounds the memory by starting over; a lost entry only costs one more conversion.
    if (m_dayCache.size() > 50000)
        m_dayCache.clear();
    const QDate day = at.toLocalTime().date();
    m_dayCache.insert(ms, day);
    return day;
}

QString MessageListView::emptyText()
{
    return QStringLiteral("No messages here yet\u2026\nSay hello!");
}

// Groups readers by the last message each has read. Someone who has read up to message 40 is
// listed under 40 and not under 39, so one marker puts a reader in one place.
QHash<qint64, QList<User>> MessageListView::seenBy(const MessageListContext &ctx)
{
    QHash<qint64, QList<User>> seen;
    if (!ctx.isChannel) {
        for (const ReadReceiptMarker &marker : ctx.receipts)
            seen[marker.lastReadMessageId()].append(marker.toUser());
    }
    return seen;
}

QList<MessageRowFields> MessageListView::buildFields(const QList<ChatMessage> &messages,
                                                     const MessageListContext &ctx) const
{
    const QHash<qint64, QList<User>> seen = seenBy(ctx);
    // The days are worked out once up front, because each one can be needed by three rows: its own
    // and both neighbours.
    QVector<QDate> days;
    days.reserve(messages.size());
    for (const ChatMessage &m : messages)
        days.append(localDayOf(m.createdAt()));

    QList<MessageRowFields> out;
    out.reserve(messages.size());
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const std::optional<QDate> prevDay = i > 0 ? std::optional<QDate>(days[i - 1]) : std::nullopt;
        const std::optional<QDate> nextDay = i + 1 < messages.size() ? std::optional<QDate>(days[i + 1]) : std::nullopt;
        out.append(fieldsAt(messages, i, ctx, seen, {prevDay, days[i], nextDay}));
    }
    return out;
}

// Builds one row from its message, its direct neighbours and the context. The whole build and the
// in-place update both go through here, so an unchanged message gives equal fields either way, and
// the comparisons that reuse rows depend on that.
MessageRowFields MessageListView::fieldsAt(const QList<ChatMessage> &messages, qsizetype i,
                                           const MessageListContext &ctx, const QHash<qint64, QList<User>> &seen,
                                           const RowDays &days) const
{
    const bool isRoom = ctx.isGroup || ctx.isChannel;
    const ChatMessage &m = messages[i];
    const bool hasPrev = i > 0;
    const bool hasNext = i + 1 < messages.size();
    MessageRowFields row;
    // A missing previous day also differs from the row's day, so the oldest loaded message gets a
    // label.
    row.showDayLabel = !hasPrev || days.previous != days.day;
    if (row.showDayLabel)
        row.dayLabel = formatDateSeparator(m.createdAt());
    row.selectionMode = ctx.selectionMode;
    // Keys left in the selection do not tint rows once selection mode is off.
    row.selected = ctx.selectionMode && ctx.selectedKeys.contains(m.listKey());

    MessageBubbleFields &b = row.bubble;
    b.isMine = ctx.myUserId.has_value() && m.userId() == *ctx.myUserId;
    b.isRoom = isRoom;
    // A day label breaks a run even when the sender stays the same. For two messages of one sender
    // at 23:50 and 00:10, the second gets the label and is not grouped, and the first becomes the
    // last of its run.
    b.groupedWithPrevious = hasPrev && messages[i - 1].userId() == m.userId() && !row.showDayLabel;
    b.isLastInRun = !hasNext || messages[i + 1].userId() != m.userId() || days.next != days.day;
    b.message = (b.isMine && ctx.me) ? m.copyWithUser(ctx.me) : m;
    // Read from b.message and not from m, because the line above may just have set the signed-in
    // user as the sender.
    const std::optional<User> &sender = b.message.user();
    if (sender)
        b.senderName = sender->displayName();
    else
        b.senderName = ctx.title;
    b.senderId = m.userId();
    if (b.isMine) {
        if (ctx.me) {
            const QString resolved = ctx.me->resolvedAvatarUrl();
            b.senderAvatarUrl = resolved.isEmpty() ? ctx.me->avatarUrl() : std::optional<QString>(resolved);
        }
    } else {
        // The member list wins over the avatar carried by the message. The peer's avatar is a last
        // resort outside rooms only, since in a room it could be shown for the wrong person.
        if (const auto member = ctx.memberAvatars.constFind(m.userId()); member != ctx.memberAvatars.constEnd())
            b.senderAvatarUrl = *member;
        else if (sender)
            b.senderAvatarUrl = sender->avatarUrl();
        if (!b.senderAvatarUrl && !isRoom)
            b.senderAvatarUrl = ctx.peerAvatarUrl;
    }
    // In a run of messages the name stands on the first and the avatar on the last; a single
    // message is both and gets the two of them.
    b.showSenderName = isRoom && !b.groupedWithPrevious && !b.isMine;
    b.showAvatar = isRoom && b.isLastInRun && !b.isMine;
    if (!ctx.isChannel)
        b.seenBy = seen.value(m.id());

    // The service's copy of our own message keeps its "tmp-" client key:
    // only a negative id (or a file on this machine) marks it local.
    const bool local = m.id() < 0 || m.isLocalAttachment();
    const bool pending = m.sendStatus() == MessageSendStatus::pending;
    const bool failed = m.sendStatus() == MessageSendStatus::failed;
    const QString rawUrl = m.attachmentUrl().value_or(QString());
    const QString resolvedUrl = ApiConfig::resolveMediaUrl(rawUrl);
    b.canRetry = b.isMine && failed;
    b.canReact = m.id() > 0;
    b.canOpenImage = m.isImage() && !resolvedUrl.isEmpty() && !local && !pending && !failed;
    b.canOpenVideo = m.isVideo() && (!resolvedUrl.isEmpty() || !rawUrl.isEmpty()) && !local && !pending;
    // Videos are excluded so that a message which is both a file and a video is left to the video
    // action.
    b.canFileTap = m.isFile() && !m.isVideo() && m.hasDownloadableMedia() && !local && !pending;
    const auto t = ctx.translations.constFind(m.id());
    if (t != ctx.translations.constEnd())
        b.translation = *t;
    return row;
}

// Replaces the fields of the rows in `changed` without rebuilding the others. `messages` is the
// whole list and has to pair up with m_rows by index. A neighbour whose grouping or day label
// depends on a changed message gets new fields only if it is in `changed` too.
void MessageListView::updateMessages(const QList<ChatMessage> &messages, const QList<ChatMessage> &changed)
{
    // Not the list shown (a whole update is due): leave it to setMessages.
    if (messages.size() != m_rows.size() || m_layoutPending) {
        setMessages(messages, m_lastContext);
        return;
    }
    m_lastMessages = messages;
    const QHash<qint64, QList<User>> seen = seenBy(m_lastContext);
    bool moved = false;
    for (const ChatMessage &m : changed) {
        const QString key = m.listKey();
        // Changes in place are mostly the newest rows (sends, uploads).
        qsizetype i = messages.size() - 1;
        while (i >= 0 && m_rows[i].key != key)
            --i;
        if (i < 0 || messages[i].listKey() != key) {
            setMessages(messages, m_lastContext);
            return;
        }
        RowDays days;
        days.day = localDayOf(messages[i].createdAt());
        if (i > 0)
            days.previous = localDayOf(messages[i - 1].createdAt());
        if (i + 1 < messages.size())
            days.next = localDayOf(messages[i + 1].createdAt());
        MessageRowFields fields = fieldsAt(messages, i, m_lastContext, seen, days);
        Row &row = m_rows[int(i)];
        if (row.fields == fields)
            continue;
        row.fields = std::move(fields);
        // An unchanged height leaves the tops valid, so repainting this one row is enough;
        // otherwise the list is placed again once, after the loop.
        const int before = row.height;
        // The width doubles as the row's state: above 0 it is the width the row was measured for,
        // 0 means never measured, and -1 means changed since and still carrying its old height.
        const bool measured = row.width > 0;
        // The layout was made from the old fields and must not be painted with the new ones.
        row.layout.reset();
        if (measured) {
            measure(row);
            moved = moved || row.height != before;
        } else {
            moved = true;
        }
        if (!moved)
            repaintRow(key);
    }
    if (moved)
        relayoutKeepingPlace();
}

// Takes over a new list or context: notes where the view stands, carries unchanged rows over with
// their measurements, lays out, then scrolls back to the same message or to the end.
void MessageListView::setMessages(const QList<ChatMessage> &messages, const MessageListContext &context)
{
    const QDate today = QDate::currentDate();
    // The poll hands the same list twice a second: nothing to do then.
    if (messages == m_lastMessages && sameContext(context, m_lastContext) && today == m_lastBuildDate
        && m_width == contentWidth())
        return;

    // A new day (or a zone changed since) may move labels.
    if (today != m_lastBuildDate)
        m_dayCache.clear();
    const QList<MessageRowFields> fields = buildFields(messages, context);
    ++m_wholeBuilds;
    m_lastMessages = messages;
    m_lastContext = context;
    m_lastBuildDate = today;

    // Where the view stands now, to stand there again after the change.
    const bool wasEmpty = m_rows.isEmpty();
    // One pixel of slack still counts as the bottom. A view resting there follows new messages,
    // and a list filled for the first time opens at its end.
    const bool pinnedToBottom = wasEmpty || distanceFromBottom() <= 1;
    // Up to eight rows from the top of the view, each with its distance from the view's top, so
    // one is likely to survive if others are removed. A row at 500 seen from value 520 is kept as
    // -20; when older messages push it to 800, the value becomes 820 and it stays put on screen.
    QList<QPair<QString, int>> anchors;
    if (!pinnedToBottom) {
        const int value = verticalScrollBar()->value();
        // The first top beyond the value, less one, is the row that covers it. With tops 10, 66
        // and 122, value 70 finds index 2 and so row 1. Value 5 lies in the top padding and gives
        // -1, hence the lower bound of 0 where this is used.
        const int first = int(std::upper_bound(m_tops.begin(), m_tops.end(), value) - m_tops.begin()) - 1;
        for (int i = std::max(0, first); i < m_rows.size() && anchors.size() < 8; ++i)
            anchors.append({m_rows[i].key, m_tops[i] - value});
    }

    // Rows are matched by key through a hash, as older messages put in front shift all the
    // indexes.
    QHash<QString, int> oldIndex;
    oldIndex.reserve(m_rows.size());
    for (int i = 0; i < m_rows.size(); ++i)
        oldIndex.insert(m_rows[i].key, i);

    QVector<Row> rows;
    rows.reserve(messages.size());
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const QString key = messages[i].listKey();
        const auto old = oldIndex.constFind(key);
        // Equal fields mean an equal layout, so the row moves over with its height and shared
        // layout. If the width has changed too, its stored width no longer matches m_width and it
        // is measured again.
        if (old != oldIndex.constEnd() && m_rows[*old].fields == fields[i]) {
            rows.append(m_rows[*old]);
            continue;
        }
        Row row;
        row.key = key;
        row.fields = fields[i];
        // A changed row keeps its old height until it is measured again.
        if (old != oldIndex.constEnd() && m_rows[*old].width != 0) {
            row.width = -1;
            row.height = m_rows[*old].height;
        }
        rows.append(std::move(row));
    }
    m_rows = std::move(rows);
    // Measuring has to start at the row the view will return to. This picks the first anchor that
    // still exists, the same one the scroll position is restored from below.
    int focus = -1;
    if (!pinnedToBottom) {
        for (const auto &[key, offset] : anchors) {
            const auto it = std::find_if(m_rows.cbegin(), m_rows.cend(), [&](const Row &r) { return r.key == key; });
            if (it != m_rows.cend()) {
                focus = int(it - m_rows.cbegin());
                break;
            }
        }
    }
    // Has to come before the scroll value is set, since the bar clamps to its range and the
    // anchor's new top is known only after placing.
    relayout(focus);

    if (pinnedToBottom) {
        m_scrollAnimation->stop();
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    } else {
        QHash<QString, int> newIndex;
        for (int i = 0; i < m_rows.size(); ++i)
            newIndex.insert(m_rows[i].key, i);
        for (const auto &[key, offset] : anchors) {
            const auto it = newIndex.constFind(key);
            if (it == newIndex.constEnd())
                continue;
            // A running animation would overwrite the restored position on its next step.
            m_scrollAnimation->stop();
            verticalScrollBar()->setValue(m_tops[*it] - offset);
            break;
        }
    }
    updateOverlays();
    viewport()->update();
    // Called directly because a bar set to the value it already has reports no scroll, while the
    // distance to either end may have changed.
    onScrolled();
}

void MessageListView::setLoadingOlder(bool loading)
{
    if (m_loadingOlder == loading)
        return;
    m_loadingOlder = loading;
    // A finished (or failed) page lets the next scroll into the top area
    // ask again.
    if (!loading)
        m_nearTopArmed = true;
    updateOverlays();
}

// An empty text counts as no error, which brings back the normal empty text without the Retry
// button. The error appears only while the list has no rows.
void MessageListView::setLoadError(const std::optional<QString> &error)
{
    std::optional<QString> e = error;
    if (e && e->isEmpty())
        e.reset();
    if (m_loadError == e)
        return;
    m_loadError = e;
    updateOverlays();
}

// The lower bound keeps the width positive while the viewport has no real size yet. A viewport 400
// wide gives 392, unless the column's maximum is smaller.
int MessageListView::contentWidth() const
{
    return std::clamp(viewport()->width() - 2 * kSidePadding, 1, AppTheme::kChatColumnMaxWidth);
}

// Measures for m_width, which has to be current. The tops of the rows below are not moved here, so
// a caller that may have changed a height has to see that the rows are placed again.
void MessageListView::measure(Row &row)
{
    auto layout = std::make_shared<const MessageRowLayout>(MessageBubble::layout(row.fields, m_width));
    row.width = m_width;
    row.height = layout->height;
    row.layout = std::move(layout);
    ++m_measureCount;
}

// The reference points into the row's layout and ends with it, when the row is measured again or
// its layout is dropped. A row of another width is measured here and may change its height.
const MessageRowLayout &MessageListView::layoutOf(Row &row)
{
    if (row.width != m_width) {
        measure(row);
    } else if (!row.layout) {
        // Dropped while far from the view: the same parts at the same
        // height, so nothing moves and it is no new measure.
        row.layout = std::make_shared<const MessageRowLayout>(MessageBubble::layout(row.fields, m_width));
    }
    return *row.layout;
}

int MessageListView::heldLayouts() const
{
    return int(std::count_if(m_rows.cbegin(), m_rows.cend(), [](const Row &r) { return bool(r.layout); }));
}

void MessageListView::dropFarLayouts()
{
    // Rows this far from the view keep only their height: a long history
    // would otherwise hold every row's parts, wanted again only when it
    // scrolls near (and measured again then, at the same height).
    constexpr int kKeepRows = 120;
    // Lists of up to 240 rows keep all their layouts. The tops must match the rows, as they are
    // used to find the first visible one.
    if (m_rows.size() <= 2 * kKeepRows || m_tops.size() != m_rows.size())
        return;
    const int value = verticalScrollBar()->value() - topPadding();
    const int first = std::max(0, int(std::upper_bound(m_tops.begin(), m_tops.end(), value) - m_tops.begin()) - 1);
    // With row 500 at the top of the view, rows 380 to 620 keep their layouts.
    const int from = first - kKeepRows;
    const int to = first + kKeepRows;
    for (int i = 0; i < m_rows.size(); ++i) {
        if ((i < from || i > to) && m_rows[i].layout)
            m_rows[i].layout.reset();
    }
}

// Reads the last top, so it is right only after placeRows has run for the current rows. Unmeasured
// rows count with their estimated height.
int MessageListView::contentHeight() const
{
    if (m_rows.isEmpty())
        return 0;
    return m_tops.last() + heightOf(m_rows.last()) + kBottomPadding;
}

int MessageListView::topPadding() const
{
    // A short list sits at the bottom, next to the composer.
    return std::max(0, viewport()->height() - contentHeight());
}

// Measures around `focus`, or up from the end when it is -1, then places the rows and updates the
// range. It does not restore the scroll position; callers do that from what they noted before.
void MessageListView::relayout(int focus)
{
    // A hidden view's width is not the one it will be shown at (a chat
    // opened from the memory cache is filled before it is laid out): rows
    // are measured once, when it is shown. Until then the tops follow the
    // heights known so far, so positions stay consistent.
    const bool measureNow = isVisible();
    // showEvent reads this flag and does the postponed measuring.
    m_layoutPending = !measureNow;
    if (measureNow) {
        m_width = contentWidth();
        measureAround(focus);
    }
    // The order matters: tops come from the heights just measured, and the scroll range comes from
    // the tops.
    placeRows();
    updateScrollRange();
    if (measureNow && m_unmeasured)
        m_measureTimer->start();
    scheduleNearbyReport();
}

int MessageListView::rowLeft() const
{
    // The column stands in the middle of a wide view.
    return std::max(kSidePadding, (viewport()->width() - m_width) / 2);
}

// A changed row (-1) still answers with its old height, a closer guess than the estimate, which is
// kept for rows never measured.
int MessageListView::heightOf(const Row &row) const
{
    return row.width != 0 ? row.height : kEstimatedRowHeight;
}

// Stacks the rows from their known or estimated heights. Heights of 40, unmeasured and 70 give
// tops of 10, 50 and 106, and a content height of 106 + 70 + 8 = 184.
void MessageListView::placeRows()
{
    m_tops.resize(m_rows.size());
    int y = kTopPadding;
    bool unmeasured = false;
    for (int i = 0; i < m_rows.size(); ++i) {
        const Row &row = m_rows[i];
        // A row measured for an earlier width counts as unmeasured too, so a resize sends it
        // through the slices again.
        unmeasured = unmeasured || row.width != m_width;
        m_tops[i] = y;
        y += heightOf(row);
    }
    m_unmeasured = unmeasured;
}

void MessageListView::measureAround(int focus)
{
    const int n = int(m_rows.size());
    if (n == 0)
        return;
    // Two view heights: what the first frame shows, and a margin to scroll.
    const int reach = 2 * std::max(1, viewport()->height());
    // Without a focus the view will stand at the end, so measuring runs upwards from the newest
    // row.
    const int start = focus < 0 ? n - 1 : std::clamp(focus, 0, n - 1);
    int covered = 0;
    if (focus >= 0) {
        for (int i = start; i < n && covered < reach; ++i) {
            if (m_rows[i].width != m_width)
                measure(m_rows[i]);
            // Rows that were already measured count towards the reach as well, so the loop stops
            // after the same distance however much was done before.
            covered += m_rows[i].height;
        }
        // Starting half covered leaves one view height for the way up. In a view of 600, 1200 is
        // measured from the focus down and 600 above it.
        covered = reach / 2;
    }
    for (int i = focus < 0 ? start : start - 1; i >= 0 && covered < reach; --i) {
        if (m_rows[i].width != m_width)
            measure(m_rows[i]);
        covered += m_rows[i].height;
    }
}

// Before rows scrolled into view are painted: the rows above keep their
// tops, so the view does not move.
void MessageListView::measureVisible()
{
    // While a relayout is due, or the width is about to change, measuring here would be wasted or
    // done for the wrong width.
    if (!m_unmeasured || m_layoutPending || m_rows.isEmpty() || m_width != contentWidth())
        return;
    const int value = verticalScrollBar()->value() - topPadding();
    const int bottom = value + viewport()->height();
    const int first = std::max(0, int(std::upper_bound(m_tops.begin(), m_tops.end(), value) - m_tops.begin()) - 1);
    bool changed = false;
    // Walks with the measured heights and not the old tops, which stop being right as soon as a
    // row differs from its estimate. A row guessed at 56 that turns out 30 high lets later rows
    // into view, and they get measured too.
    int y = m_tops[first];
    for (int i = first; i < m_rows.size() && y < bottom; ++i) {
        if (m_rows[i].width != m_width) {
            measure(m_rows[i]);
            changed = true;
        }
        y += m_rows[i].height;
    }
    if (!changed)
        return;
    placeRows();
    updateScrollRange();
}

// Measures rows not measured yet, newest first, for a few milliseconds, and
// keeps the view where it stands.
void MessageListView::measureSlice()
{
    if (!isVisible() || m_layoutPending || m_width != contentWidth() || m_rows.isEmpty())
        return;
    // The position is taken before anything is measured, as new heights move the tops. An index is
    // enough for the anchor because no rows are added or removed in here.
    const bool pinned = distanceFromBottom() <= 1;
    const int value = verticalScrollBar()->value();
    const int anchor = std::max(0, int(std::upper_bound(m_tops.begin(), m_tops.end(), value) - m_tops.begin()) - 1);
    const int offset = m_tops[anchor] - value;
    QElapsedTimer clock;
    clock.start();
    for (int i = int(m_rows.size()) - 1; i >= 0; --i) {
        if (m_rows[i].width == m_width)
            continue;
        measure(m_rows[i]);
        // Checked after a row is done, so each slice makes progress even if a single row takes
        // longer than the limit.
        if (clock.nsecsElapsed() >= kMeasureSliceNs)
            break;
    }
    placeRows();
    updateScrollRange();
    if (pinned)
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    else
        verticalScrollBar()->setValue(m_tops[anchor] - offset);
    dropFarLayouts();
    if (m_unmeasured)
        m_measureTimer->start();
}

void MessageListView::scheduleNearbyReport()
{
    // Restarted while scrolling goes on: a fling through history asks for
    // nothing on the way.
    if (m_nearbyTimer && isVisible())
        m_nearbyTimer->start();
}

// Covers the view plus one view height above and one below: at value 1000 in a view of 600, rows
// between 400 and 2200. Messages without a positive id are local and left out.
QList<qint64> MessageListView::nearbyMessageIds() const
{
    QList<qint64> out;
    if (m_rows.isEmpty() || m_layoutPending)
        return out;
    const int vh = viewport()->height();
    const int value = verticalScrollBar()->value() - topPadding();
    const int from = value - vh;
    const int to = value + 2 * vh;
    int i = int(std::upper_bound(m_tops.begin(), m_tops.end(), from) - m_tops.begin()) - 1;
    for (i = std::max(0, i); i < m_rows.size() && m_tops[i] < to; ++i) {
        const qint64 id = m_rows[i].fields.bubble.message.id();
        if (id > 0)
            out.append(id);
    }
    return out;
}

// The page step is also what the bar sizes its thumb from. Content of 1500 in a view of 600
// scrolls from 0 to 900, and a smaller range pulls the current value in with it.
void MessageListView::updateScrollRange()
{
    QScrollBar *bar = verticalScrollBar();
    const int vh = viewport()->height();
    bar->setPageStep(vh);
    bar->setRange(0, std::max(0, contentHeight() - vh));
}

int MessageListView::distanceFromBottom() const
{
    const QScrollBar *bar = verticalScrollBar();
    return bar->maximum() - bar->value();
}

// Returns an empty key for an index out of range, so the -1 of rowAt can be passed straight in.
QString MessageListView::rowKey(int row) const
{
    return row >= 0 && row < m_rows.size() ? m_rows[row].key : QString();
}

// The static fallback lets an index out of range return a reference that stays valid.
const MessageRowFields &MessageListView::rowFields(int row) const
{
    static const MessageRowFields none;
    return row >= 0 && row < m_rows.size() ? m_rows[row].fields : none;
}

// In viewport coordinates, and the reverse of rowAt; a row scrolled out of view gets a rectangle
// outside the viewport.
QRect MessageListView::rowRect(int row) const
{
    if (row < 0 || row >= m_rows.size())
        return {};
    const int y = m_tops[row] - verticalScrollBar()->value() + topPadding();
    return QRect(rowLeft(), y, m_width, heightOf(m_rows[row]));
}

// Looks at y only, so the margins beside the column belong to the row at that height. The padding
// above the first row and below the last gives -1.
int MessageListView::rowAt(const QPoint &pos) const
{
    if (m_rows.isEmpty())
        return -1;
    const int y = pos.y() + verticalScrollBar()->value() - topPadding();
    const int i = int(std::upper_bound(m_tops.begin(), m_tops.end(), y) - m_tops.begin()) - 1;
    if (i < 0 || i >= m_rows.size() || y >= m_tops[i] + heightOf(m_rows[i]))
        return -1;
    return i;
}

void MessageListView::paintEvent(QPaintEvent *)
{
    if (m_rows.isEmpty())
        return;
    QPainter p(viewport());
    const int value = verticalScrollBar()->value();
    const int shift = topPadding();
    const int vh = viewport()->height();
    int i = int(std::upper_bound(m_tops.begin(), m_tops.end(), value - shift) - m_tops.begin()) - 1;
    for (i = std::max(0, i); i < m_rows.size(); ++i) {
        const int y = m_tops[i] - value + shift;
        if (y >= vh)
            break;
        Row &row = m_rows[i];
        if (row.width != m_width) {
            // Not reached by measureVisible (a jump that bypassed it): measured
            // here, and the rows are placed again on the next turn.
            measure(row);
            m_measureTimer->start();
        }
        // The row is already measured for m_width here, so layoutOf cannot change row.height while
        // the arguments are being evaluated.
        MessageBubble::paint(p, QRect(rowLeft(), y, m_width, row.height), row.fields, layoutOf(row), m_media);
    }
    // Checked after the rows are painted, since painting is when they ask for their media.
    if (!m_spinTimer->isActive() && m_media->anyTurning())
        m_spinTimer->start();
    FrameMarks::note("chat");
}

void MessageListView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    // A change of height alone matters as well: it alters the scroll range and the shift of a
    // short list, while rows whose width still fits keep their measurements.
    relayoutKeepingPlace();
}

void MessageListView::showEvent(QShowEvent *event)
{
    QAbstractScrollArea::showEvent(event);
    if (m_layoutPending)
        relayoutKeepingPlace();
    scheduleNearbyReport();
}

// Lays the same rows out again without moving the view. One anchor is enough here, unlike in
// setMessages, because no row can have disappeared.
void MessageListView::relayoutKeepingPlace()
{
    // Read before relayout, which changes the bar's range and with it the distance.
    const bool pinned = distanceFromBottom() <= 1;
    QPair<QString, int> anchor;
    int focus = -1;
    if (!pinned && !m_rows.isEmpty()) {
        const int value = verticalScrollBar()->value();
        const int first = int(std::upper_bound(m_tops.begin(), m_tops.end(), value) - m_tops.begin()) - 1;
        const int i = std::max(0, first);
        anchor = {m_rows[i].key, m_tops[i] - value};
        focus = i;
    }
    relayout(focus);
    if (pinned) {
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    } else if (!anchor.first.isEmpty()) {
        for (int i = 0; i < m_rows.size(); ++i) {
            if (m_rows[i].key == anchor.first) {
                verticalScrollBar()->setValue(m_tops[i] - anchor.second);
                break;
            }
        }
    }
    updateOverlays();
    onScrolled();
}

void MessageListView::scrollContentsBy(int, int)
{
    // Comes first so that the paint that follows finds rows in view at their real heights.
    measureVisible();
    viewport()->update();
    onScrolled();
    scheduleNearbyReport();
}

void MessageListView::onScrolled()
{
    const int value = verticalScrollBar()->value();
    // Done before the check for rows, so an empty list, which has no distance to its end, counts
    // as near the bottom.
    setNearBottom(distanceFromBottom() <= kNearEdge);
    if (m_rows.isEmpty())
        return;
    if (value > kNearEdge) {
        m_nearTopArmed = true;
        return;
    }
    // A list too short to scroll has no top to approach.
    if (verticalScrollBar()->maximum() == 0)
        return;
    // Asks once per approach. The signal disarms it, and scrolling back beyond kNearEdge or the
    // end of a page load arms it again; otherwise each step in the top area would ask for another
    // page.
    if (m_nearTopArmed && !m_loadingOlder) {
        m_nearTopArmed = false;
        Q_EMIT nearTop();
    }
}

void MessageListView::setNearBottom(bool nearBottom)
{
    if (m_nearBottom == nearBottom)
        return;
    m_nearBottom = nearBottom;
    Q_EMIT nearBottomChanged(nearBottom);
}

void MessageListView::moveToBottom(bool instant)
{
    QScrollBar *bar = verticalScrollBar();
    const int target = bar->maximum();
    if (instant) {
        m_scrollAnimation->stop();
        bar->setValue(target);
        return;
    }
    if (bar->value() == target) {
        m_scrollAnimation->stop();
        return;
    }
    // An animation already on its way to the same place is left running. The repeated calls from
    // scrollToBottom would otherwise restart its easing each time.
    if (m_scrollAnimation->state() == QAbstractAnimation::Running && m_scrollAnimation->endValue().toInt() == target)
        return;
    m_scrollAnimation->stop();
    // When the end has moved, the animation starts again from where the view is now, without a
    // jump.
    m_scrollAnimation->setStartValue(bar->value());
    m_scrollAnimation->setEndValue(target);
    m_scrollAnimation->start();
}

void MessageListView::scrollToBottom(bool instant)
{
    // Set before moving, so listeners hear of it even while the animation is still far from the
    // end.
    setNearBottom(true);
    moveToBottom(instant);
    // Heights may still settle (a resize, a late row): try again after this
    // turn of the event loop and once more shortly after.
    // A newer call replaces the follow-ups of an older one.
    const quint64 generation = ++m_scrollGeneration;
    // With the view as context, a pending call is dropped when the view is destroyed.
    QTimer::singleShot(0, this, [this, instant, generation] {
        if (generation != m_scrollGeneration)
            return;
        moveToBottom(instant);
        QTimer::singleShot(80, this, [this, instant, generation] {
            // The last try also needs the view to be near the bottom by then, so it does not pull
            // back someone who has scrolled away.
            if (generation == m_scrollGeneration && m_nearBottom)
                moveToBottom(instant);
        });
    });
}

// Places the spinner and the empty view by hand, as the viewport has no layout for them. Has to
// run after a change of size, rows, loading state or error.
void MessageListView::updateOverlays()
{
    const QSize vs = viewport()->size();
    m_spinner->setGeometry((vs.width() - 22) / 2, 8, 22, 22);
    m_spinner->setVisible(m_loadingOlder);
    m_spinner->raise();

    const bool empty = m_rows.isEmpty();
    m_emptyView->setGeometry(QRect(QPoint(0, 0), vs));
    if (empty) {
        m_emptyLabel->setText(m_loadError ? *m_loadError : emptyText());
        m_retryButton->setVisible(m_loadError.has_value());
    }
    m_emptyView->setVisible(empty);
}

// Clearing m_pressActive also rules out a tap, not just the long press. m_longPressFired stays as
// it is until the next press.
void MessageListView::cancelLongPress()
{
    m_longPressTimer->stop();
    m_pressActive = false;
}

void MessageListView::mousePressEvent(QMouseEvent *event)
{
    // Any button takes hold of the view, so an automatic scroll must not carry on under the
    // pointer.
    m_scrollAnimation->stop();
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    m_pressPos = event->position().toPoint();
    // The key is stored rather than the index, since messages may arrive between press and release
    // and shift the rows. It is empty when no row was hit, and then no long press starts.
    m_pressKey = rowKey(rowAt(m_pressPos));
    m_pressActive = true;
    m_longPressFired = false;
    if (!m_pressKey.isEmpty())
        m_longPressTimer->start();
}

void MessageListView::mouseMoveEvent(QMouseEvent *event)
{
    if (m_pressActive && (event->position().toPoint() - m_pressPos).manhattanLength() > kTapSlop)
        cancelLongPress();
    QAbstractScrollArea::mouseMoveEvent(event);
}

void MessageListView::mouseReleaseEvent(QMouseEvent *event)
{
    // Has to be read before cancelLongPress, which clears m_pressActive.
    const bool wasTap = m_pressActive && !m_longPressFired && event->button() == Qt::LeftButton;
    cancelLongPress();
    if (!wasTap)
        return;
    const QPoint pos = event->position().toPoint();
    const int i = rowAt(pos);
    // The release must land on the row that was pressed, otherwise a list that moved in between
    // would act on another message.
    if (i < 0 || m_rows[i].key != m_pressKey)
        return;
    Row &row = m_rows[i];
    // The hit test works in row coordinates, hence the row's top left is taken off.
    const BubbleHit hit = MessageBubble::hitTest(row.fields, layoutOf(row), pos - rowRect(i).topLeft());
    const ChatMessage &m = row.fields.bubble.message;
    switch (hit.part) {
    case BubblePart::none: break;
    case BubblePart::retry: Q_EMIT retryRequested(m.id(), m.clientKey().value_or(QString())); break;
    case BubblePart::reaction: Q_EMIT reactionTapped(m.id(), hit.emoji); break;
    case BubblePart::link:
        // Only absolute http and https addresses with a host get through.
        openExternalUrl(hit.url, m_urlLauncher);
        break;
    case BubblePart::voicePlay: Q_EMIT voicePlayRequested(row.key); break;
    case BubblePart::voiceSeek: Q_EMIT voiceSeekRequested(row.key, hit.fraction); break;
    case BubblePart::location:
        // Runs on by itself; it holds its own copy of the message.
        MessageBubble::openLocation(m, m_urlLauncher);
        break;
    case BubblePart::content:
        // The first matching action wins, in the order image, video, file. With none of the flags
        // set, as for an attachment still being sent, the tap does nothing.
        if (row.fields.bubble.canOpenImage) {
            Q_EMIT openImageRequested(row.key);
        } else if (row.fields.bubble.canOpenVideo) {
            // A tile that failed downloads again; one still loading (or
            // uploading) does nothing.
            const BubbleMediaState st = m_media->stateOf(row.key);
            if (st.failed)
                m_media->retry(row.key);
            else if (st.ready)
                Q_EMIT openVideoRequested(row.key);
        } else if (row.fields.bubble.canFileTap)
            Q_EMIT fileTapRequested(row.key);
        break;
    case BubblePart::row: Q_EMIT messageActivated(row.key); break;
    }
}

void MessageListView::setVoicePlayback(VoicePlayback *controller)
{
    m_media->setVoicePlayback(controller);
}

void MessageListView::setMediaSource(MediaSource *media)
{
    m_media->setMediaSource(media);
    // Rows ask for their pictures while being painted, so a repaint makes them turn to the new
    // source.
    viewport()->update();
}

// Does nothing visible for an unknown key or a row outside the view, so media changes of distant
// rows cost no painting.
void MessageListView::repaintRow(const QString &key)
{
    const int vh = viewport()->height();
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].key != key)
            continue;
        const QRect r = rowRect(i);
        if (r.bottom() >= 0 && r.top() < vh)
            viewport()->update(r);
    }
}

void MessageListView::contextMenuEvent(QContextMenuEvent *event)
{
    const int i = rowAt(event->pos());
    if (i < 0)
        return;
    // Otherwise the long press timer could ask for a second menu for the same press.
    cancelLongPress();
    Q_EMIT messageContextMenu(m_rows[i].key, event->globalPos());
}

bool MessageListView::viewportEvent(QEvent *event)
{
    // Turning the wheel takes over from a running animation, which would otherwise pull the view
    // back to its own path.
    if (event->type() == QEvent::Wheel)
        m_scrollAnimation->stop();
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const int i = rowAt(help->pos());
        // No row, or no reader's avatar under the pointer, gives an empty text, and that hides a
        // tooltip still showing from before.
        const QString tip = i < 0 ? QString()
                                  : MessageBubble::seenTooltipAt(m_rows[i].fields, layoutOf(m_rows[i]),
                                                                 help->pos() - rowRect(i).topLeft());
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            // Tooltips guess rich text: escape the name and say it is markup.
            QToolTip::showText(help->globalPos(),
                               QStringLiteral("<p style='white-space:pre'>") + tip.toHtmlEscaped()
                                   + QStringLiteral("</p>"),
                               viewport());
        return true;
    }
    // The base class passes the viewport's paint, mouse and resize events on to the handlers
    // above, so events not dealt with here have to reach it.
    return QAbstractScrollArea::viewportEvent(event);
}
