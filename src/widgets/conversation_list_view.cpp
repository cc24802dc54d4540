/*
 * Paints conversations, and people under a heading, as a list view whose rows live in m_items; the
 * model and the delegate read them back through the view. setContent() compares new content with
 * m_items and changes what differs. Painting runs from paintEvent() through the delegate to
 * paintRow(), which draws from two caches, row looks by conversation id and avatar stamps by key,
 * both aged by the paint counter m_paints. Mouse and keyboard handlers end in activate() or
 * requestMenu(), which emit signals and leave the opening to the owner.
 */
#include "widgets/conversation_list_view.h"

#include "theme/app_theme.h"
#include "theme/icons.h"
#include "theme/style.h"
#include "utils/chat_time_format.h"
#include "utils/display_text.h"
#include "utils/emoji_runs.h"
#include "utils/frame_marks.h"
#include "widgets/emoji_text.h"
#include "widgets/premium_badge.h"
#include "widgets/user_avatar.h"

#include <QAbstractListModel>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStaticText>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>

namespace {
constexpr int kPad = 12;
constexpr int kAvatar = 48;
constexpr qreal kGap = 6;
constexpr qreal kIcon = 14;
constexpr qreal kBadge = 15;
// Avatars kept drawn (and the hidden views of those with a picture); past
// this many the ones not drawn lately go (a long scroll must not keep one
// per row ever seen).
constexpr int kAvatarPoolLimit = 128;
constexpr int kAvatarDropsPerPaint = 24;
// Row looks kept: those of the rows drawn in the last few frames.
constexpr int kRowCacheLimit = 96;
// Counted in paints of the view, not in time.
constexpr quint64 kRowCacheFrames = 8;
// The time texts ("12:30", "Yesterday") follow the clock.
constexpr int kClockMs = 60 * 1000;
constexpr int kLayoutBatch = 200;
// The row's fonts and their metrics, made once per view: building a font
// and its metrics for every row of every frame showed in scroll profiles.
struct Fonts {
    QFont name = AppTheme::font(15.5, 600);
    QFont time = Style::font(Style::Text::small);
    QFont mark = Style::font(Style::Text::small, 500);
    QFont preview[2][2] = {{previewFontOf(false, false), previewFontOf(false, true)},
                           {previewFontOf(true, false), previewFontOf(true, true)}};
    QFont pill = Style::font(Style::Text::small, 600);
    QFont heading = Style::font(Style::Text::secondary, 600);
    QFont userTitle = Style::font(Style::Text::input, 600);
    QFont userSubtitle = Style::font(Style::Text::secondary);
    // The metrics must stay declared after the fonts, and groupWordW after markM: members are
    // initialised in declaration order and these read the ones above them.
    QFontMetricsF nameM{name};
    QFontMetricsF timeM{time};
    QFontMetricsF markM{mark};
    QFontMetricsF pillM{pill};
    qreal groupWordW = markM.horizontalAdvance(QStringLiteral("Group"));

    static QFont previewFontOf(bool bold, bool italic)
    {
        QFont f = AppTheme::font(13.5, bold ? 600 : 400);
        f.setItalic(italic);
        return f;
    }
    const QFont &previewFont(bool bold, bool italic) const { return preview[bold ? 1 : 0][italic ? 1 : 0]; }
};

// A text far longer than any row can show is cut before it is measured:
// eliding shapes the whole text, and a hostile name or message can be
// megabytes. No glyph of the row's fonts is under a pixel wide, so a row
// never shows more characters than it is pixels wide.
QString capped(const QString &text, int width)
{
    // At least 256 characters are kept however narrow the row is. At a width of 400, a longer text
    // keeps 400 characters and gets an ellipsis.
    const qsizetype limit = std::max(256, width);
    if (text.size() <= limit)
        return text;
    return text.left(limit) + QChar(0x2026);
}

// One line of text shaped once and drawn where drawText(rect, align)
// puts it: shaping every text of every row of a frame was the larger part
// of a scroll frame.
class ShapedLine {
public:
    ShapedLine() = default;
    // The metrics must be those of the same font, since draw() aligns by the width and height
    // measured here.
    ShapedLine(const QString &text, const QFont &font, const QFontMetricsF &metrics)
        : m_text(text)
        , m_width(metrics.horizontalAdvance(text))
        , m_height(metrics.height())
    {
        m_text.setTextFormat(Qt::PlainText);
        // A negative width turns wrapping off, so the text stays on one line.
        m_text.setTextWidth(-1);
        // Does the layout now for this font. QStaticText repeats it when drawn with another font,
        // so paintRow() sets the matching font before it calls draw().
        m_text.prepare(QTransform(), font);
    }
    // Right and centre are worked out from the stored width: a 40 px text in a 100 px box starts
    // at 60 or at 30. Other alignments start at the left. Vertically the line is centred whatever
    // align says.
    void draw(QPainter &p, const QRectF &r, Qt::Alignment align) const
    {
        qreal x = r.left();
        if (align & Qt::AlignRight)
            x = r.right() - m_width;
        else if (align & Qt::AlignHCenter)
            x = r.left() + (r.width() - m_width) / 2;
        p.drawStaticText(QPointF(x, r.top() + (r.height() - m_height) / 2), m_text);
    }

private:
    QStaticText m_text;
    qreal m_width = 0;
    qreal m_height = 0;
};

// Where the parts of a conversation row go, relative to its top left.
struct RowGeometry {
    QRectF name;
    QString elidedName;
    QPointF badge;
    QRectF groupIcon;
    QRectF groupWord;
    QRectF lock;
    QRectF time;
    QRectF preview;
    QRectF pill;
};

// Works inwards from both ends of the first line: the time takes the right edge, the marks reserve
// their widths, and the name is elided to what is left. The marks are then placed after the name's
// real end, so they stay close to a short name. Parts the look does not have keep empty
// rectangles.
RowGeometry geometryFor(const Fonts &fonts, qreal width, const ConversationRowLook &look)
{
    RowGeometry g;
    // The text column starts at 12 + 48 + 12 = 72.
    const qreal left = kPad + kAvatar + kPad;
    const qreal right = width - kPad;
    const QFontMetricsF &nameM = fonts.nameM;
    const QFontMetricsF &timeM = fonts.timeM;
    const QFontMetricsF &pillM = fonts.pillM;
    const qreal top = 14;
    const qreal lineH = nameM.height();

    const qreal timeW = look.time.isEmpty() ? 0 : timeM.horizontalAdvance(look.time);
    g.time = QRectF(right - timeW, top, timeW, lineH);
    // The widths added here must match the steps that place the marks further down, or a long name
    // would push the marks into the time.
    qreal marksW = 0;
    if (look.badge)
        marksW += PremiumBadge::kGap + kBadge;
    if (look.group)
        marksW += kGap + kIcon + 3 + fonts.groupWordW;
    if (look.locked)
        marksW += kGap + kIcon;
    // With a width of 300, a 40 px time and just a lock, the time starts at 288 - 40 = 248 and the
    // name gets 248 - 6 - 20 - 72 = 150. In a very narrow row the result is held at 0.
    const qreal nameMax = std::max<qreal>(0, g.time.left() - kGap - marksW - left);
    g.elidedName = nameM.elidedText(capped(look.title, int(width)), Qt::ElideRight, nameMax);
    g.name = QRectF(left, top, nameM.horizontalAdvance(g.elidedName), lineH);
    qreal x = g.name.right();
    if (look.badge) {
        x += PremiumBadge::kGap;
        g.badge = QPointF(x, top + (lineH - kBadge) / 2);
        x += kBadge;
    }
    if (look.group) {
        x += kGap;
        g.groupIcon = QRectF(x, top + (lineH - kIcon) / 2, kIcon, kIcon);
        x += kIcon + 3;
        g.groupWord = QRectF(x, top, fonts.groupWordW, lineH);
        x = g.groupWord.right();
    }
    if (look.locked) {
        x += kGap;
        g.lock = QRectF(x, top + (lineH - kIcon) / 2, kIcon, kIcon);
    }

    const qreal secondTop = top + lineH + 4;
    const qreal pillH = 22;
    if (!look.pill.isEmpty()) {
        // The minimum equals the pill's height, so a text up to 8 px wide gives a circle; a wider
        // one gets 7 px on either side.
        const qreal w = std::max<qreal>(22, pillM.horizontalAdvance(look.pill) + 14);
        g.pill = QRectF(right - w, secondTop - 2, w, pillH);
    }
    const qreal previewRight = look.pill.isEmpty() ? right : g.pill.left() - kGap;
    // 18 px high from secondTop, while the pill is 22 px high from 2 px above it: both are centred
    // on the same line.
    g.preview = QRectF(left, secondTop, std::max<qreal>(0, previewRight - left), pillH - 4);
    return g;
}

// Holds no rows itself but reads the view's m_items. The view therefore has to wrap each change in
// the number of rows in the matching begin and end calls.
class ListModel : public QAbstractListModel {
public:
    explicit ListModel(ConversationListView *view) : QAbstractListModel(view), m_view(view) {}
    int rowCount(const QModelIndex &parent) const override
    {
        if (parent.isValid())
            return 0;
        // A positive inset adds one blank row after the items, as tall as the inset, so the last
        // item can be scrolled up by that much.
        return int(m_view->items().size()) + (m_inset > 0 ? 1 : 0);
    }
    QVariant data(const QModelIndex &index, int role) const override
    {
        const int r = index.row();
        if (r < 0 || r >= rowCount({}))
            return {};
        if (role == Qt::SizeHintRole)
            return QSize(1, m_view->rowHeight(r));
        // Painting does not use this text; it answers those who ask the model, such as
        // accessibility clients.
        if (role == Qt::DisplayRole && r < m_view->items().size()) {
            const ConversationListItem &item = m_view->items().at(r);
            switch (item.kind) {
            case ConversationListItem::Kind::heading: return QString::fromUtf8(ConversationListView::kPeopleHeading);
            case ConversationListItem::Kind::user: return item.user.displayName();
            case ConversationListItem::Kind::conversation: return DisplayText::clean(item.conversation.name());
            }
        }
        return {};
    }
    // The heading and the blank inset row are disabled, in line with reacts().
    Qt::ItemFlags flags(const QModelIndex &index) const override
    {
        const int r = index.row();
        if (r < 0 || r >= m_view->items().size() || m_view->items().at(r).kind == ConversationListItem::Kind::heading)
            return Qt::NoItemFlags;
        return Qt::ItemIsEnabled;
    }
    int inset() const { return m_inset; }
    // Changes the row count or the last row's height, so it has to run inside a model reset, as in
    // setBottomInset().
    void setInset(int inset) { m_inset = inset; }
    // The model's own signals, for the view's edits of its rows.
    using QAbstractListModel::beginInsertRows;
    using QAbstractListModel::beginRemoveRows;
    using QAbstractListModel::beginResetModel;
    using QAbstractListModel::endInsertRows;
    using QAbstractListModel::endRemoveRows;
    using QAbstractListModel::endResetModel;

private:
    ConversationListView *m_view;
    int m_inset = 0;
};

class RowDelegate : public QStyledItemDelegate {
public:
    explicit RowDelegate(ConversationListView *view) : QStyledItemDelegate(view), m_view(view) {}
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // The inset row lies past the items and has nothing to paint.
        if (index.row() >= m_view->items().size())
            return;
        m_view->paintRow(p, option.rect, index.row(), false);
    }
    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &index) const override
    {
        return QSize(1, m_view->rowHeight(index.row()));
    }

private:
    ConversationListView *m_view;
};

// The cast holds because the view's constructor makes m_model a ListModel.
ListModel *listModel(QAbstractListModel *m)
{
    return static_cast<ListModel *>(m);
}
} // namespace

struct ConversationListView::RowFonts : Fonts {};

// A conversation row worked out for painting. cachedRow() reuses it while the conversation's data
// and the width are the same; whatever else the look depends on, such as the current user or the
// clock, has to clear m_rows when it changes.
struct ConversationListView::CachedRow {
    Conversation conversation; // keeps the data it was worked out from alive
    int width = 0;
    ConversationRowLook look;
    RowGeometry geometry;
    QString preview; // elided to its room
    ShapedLine name;
    ShapedLine time;
    ShapedLine pill;
    std::optional<ShapedLine> plainPreview; // none: the preview holds emoji
    // The value of m_paints when the row was last drawn; dropStale() goes by it.
    quint64 paintedIn = 0;
};

// A conversation whose latest message is a call shows no pill, whatever its unread count.
qint64 ConversationRowLook::shownUnread(const Conversation &c)
{
    if (c.latestMessage() && c.latestMessage()->type() == QLatin1String("call"))
        return 0;
    return c.unreadCount();
}

// 99 is shown as it is, 100 becomes "99+". A count of zero is left to of(), which then keeps the
// pill empty.
QString ConversationRowLook::pillText(qint64 unread)
{
    return unread >= 100 ? QStringLiteral("99+") : QString::number(unread);
}

// A locked conversation is in italics until it is unlocked and also has a latest message. One that
// is not locked is never in italics.
bool ConversationRowLook::italicPreview(const Conversation &c)
{
    return c.isLocked() && (!c.isUnlocked() || !c.latestMessage());
}

ConversationRowLook ConversationRowLook::of(const Conversation &c, std::optional<qint64> me)
{
    ConversationRowLook look;
    look.title = DisplayText::isolated(c.name());
    look.preview = DisplayText::oneLine(c.listPreview());
    // The latest message's time comes first; updatedAt() stands in when there is no message.
    const std::optional<QDateTime> when =
        c.latestMessage() ? std::optional<QDateTime>(c.latestMessage()->createdAt()) : c.updatedAt();
    look.time = formatChatTime(when);
    const qint64 unread = shownUnread(c);
    look.pill = unread > 0 ? pillText(unread) : QString();
    look.italic = italicPreview(c);
    // Without me there is no telling which user is the other one. The row then has no premium
    // badge, counts as offline and takes the conversation's own name and id for its avatar, with a
    // picture just for rooms.
    const std::optional<User> other = me ? c.otherUser(*me) : std::nullopt;
    look.isRoom = c.isRoom();
    look.badge = !c.isRoom() && other && other->premiumActive();
    look.group = c.isGroup();
    look.locked = c.isLocked();
    look.avatarName = other ? other->name() : c.name();
    look.avatarId = other ? other->id() : c.id();
    look.avatarUrl =
        c.isRoom() ? c.avatarUrl().value_or(QString()) : (other ? other->avatarUrl().value_or(QString()) : QString());
    look.presence = !c.isRoom();
    look.online = me ? c.peerIsOnline(*me) : false;
    return look;
}

ConversationListView::ConversationListView(QWidget *parent)
    : QListView(parent)
    , m_model(new ListModel(this))
    , m_pressTimer(new QTimer(this))
    , m_clock(new QTimer(this))
    , m_fonts(std::make_unique<const RowFonts>())
{
    setObjectName(QStringLiteral("conversationList"));
    setModel(m_model);
    setItemDelegate(new RowDelegate(this));
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Thousands of rows are laid out a batch at a time: the first screen is
    // painted before the last row is placed.
    setLayoutMode(QListView::Batched);
    setBatchSize(kLayoutBatch);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Hovering needs move events while no button is held.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setStyleSheet(QStringLiteral("QListView { background: %1; border: none; }").arg(AppTheme::css(AppTheme::surface))
                  + AppTheme::scrollBarStyleSheet());
    viewport()->setCursor(Qt::PointingHandCursor);
    m_pressTimer->setSingleShot(true);
    m_pressTimer->setInterval(kLongPressMs);
    // The flag is set before the menu is asked for, so that the release that ends the hold does
    // not open the row as well.
    connect(m_pressTimer, &QTimer::timeout, this, [this] {
        m_longPressed = true;
        requestMenu(m_pressedRow);
    });
    m_clock->setInterval(kClockMs);
    // The cached looks hold formatted times, so a repaint alone would draw the old ones again.
    connect(m_clock, &QTimer::timeout, viewport(), [this] {
        m_rows.clear();
        viewport()->update();
    });
    m_clock->start();
}

// Defined here, where RowFonts is a complete type, because destroying the unique_ptr needs it.
ConversationListView::~ConversationListView() = default;

void ConversationListView::setMediaSource(MediaSource *media)
{
    if (media == m_media)
        return;
    m_media = media;
    // The pooled views load from the old source: the next paint makes new ones.
    for (const PooledAvatar &pooled : std::as_const(m_avatars))
        delete pooled.view;
    m_avatars.clear();
    viewport()->update();
}

void ConversationListView::setBottomInset(int px)
{
    // A negative inset counts as none.
    px = qMax(0, px);
    ListModel *model = listModel(m_model);
    if (px == model->inset())
        return;
    // A reset covers each case: from 0 the blank row appears, to 0 it goes, and otherwise its
    // height changes.
    model->beginResetModel();
    model->setInset(px);
    model->endResetModel();
}

// The row cache can stay: paintRow() combines this flag with look.online when it draws, and
// avatarStamp() redraws the stamps whose online state differs.
void ConversationListView::setPresenceKnown(bool known)
{
    if (known == m_presenceKnown)
        return;
    m_presenceKnown = known;
    viewport()->update();
}

// Takes one of three ways, the cheapest first. Without people and with the same number of
// conversations, the rows are updated in place; with the same kinds row by row, the differing ones
// are replaced; otherwise the middle of the list is removed and inserted again.
void ConversationListView::setContent(const QList<User> &users, const QList<Conversation> &conversations,
                                      std::optional<qint64> me, std::optional<qint64> selectedId)
{
    if (!conversations.isEmpty())
        FrameMarks::note("list_content");
    // The list of a second ago with a row or two changed: compared where it
    // stands, without making a second list of thousands of rows.
    if (users.isEmpty() && me == m_me && conversations.size() == m_items.size()
        && std::all_of(m_items.cbegin(), m_items.cend(), [](const ConversationListItem &item) {
               return item.kind == ConversationListItem::Kind::conversation;
           })) {
        updateConversations(conversations, selectedId);
        return;
    }
    QList<ConversationListItem> items;
    items.reserve(conversations.size() + users.size() + 1);
    // The heading is row 0 and people follow from row 1; headingShown() and userRow() count on
    // this order.
    if (!users.isEmpty()) {
        items.append(ConversationListItem{ConversationListItem::Kind::heading, {}, {}, false});
        for (const User &u : users)
            items.append(ConversationListItem{ConversationListItem::Kind::user, u, {}, false});
    }
    for (const Conversation &c : conversations) {
        const bool marked = selectedId && *selectedId == c.id();
        items.append(ConversationListItem{ConversationListItem::Kind::conversation, {}, c, marked});
    }

    ListModel *model = listModel(m_model);
    // A look depends on which user is me, so a new one makes the cached looks wrong even for
    // unchanged conversations.
    const bool meChanged = me != m_me;
    m_me = me;
    if (meChanged)
        m_rows.clear();
    const qsizetype before = m_items.size();
    bool sameShape = items.size() == before;
    for (qsizetype i = 0; sameShape && i < before; ++i)
        sameShape = items[i].kind == m_items[i].kind;
    if (sameShape) {
        // Mostly the list of a second ago: only the rows that differ
        // repaint. The rows keep their heights, so the view's layout stands
        // (a dataChanged would have QListView lay out and repaint it all).
        // Only rows in view are asked to repaint: a conversation moved to the
        // top shifts thousands of rows, nearly all out of view.
        const int firstShown = std::max(0, indexAt(QPoint(0, 0)).row());
        // When no row lies at the bottom edge, the list ends above it and the last item stands in.
        // At the top a result of -1 is raised to 0 in the same spirit.
        const int lastShown = [this] {
            const int r = indexAt(QPoint(0, viewport()->height() - 1)).row();
            return r < 0 ? int(m_items.size()) - 1 : r;
        }();
        // Rows out of view are replaced too, without a repaint; they draw the new data when they
        // scroll in.
        for (qsizetype i = 0; i < before; ++i) {
            if (meChanged || !(items[i] == m_items[i])) {
                m_items[i] = items[i];
                if (i >= firstShown && i <= lastShown)
                    updateRow(int(i));
            }
        }
        return;
    }
    // Rows came or went: a common head and tail stay, the middle is redone.
    qsizetype head = 0;
    const qsizetype common = std::min(before, items.size());
    while (head < common && items[head] == m_items[head])
        ++head;
    qsizetype tail = 0;
    // The limit keeps a row from counting in both head and tail. Going from [A, A] to [A], the
    // head takes the one common row and the tail stays 0, so row 1 is removed; without the limit
    // the same A would be matched twice.
    while (tail < common - head && items[items.size() - 1 - tail] == m_items[before - 1 - tail])
        ++tail;
    // Read before the rows move. A conversation is remembered by id and found again afterwards;
    // the keyboard position on a person's row is not carried over.
    const int keyboard = keyboardRow();
    const qint64 keyboardId = keyboard >= 0 && m_items[keyboard].kind == ConversationListItem::Kind::conversation
                                  ? m_items[keyboard].conversation.id()
                                  : 0;
    // Removal comes first, so that between the two steps m_items is just the head and the tail, as
    // the model has announced. The ranges are inclusive, hence the - 1, and an empty one must not
    // be announced, hence the tests. From [A, B, C] to [A, C], head and tail are 1 each and row 1
    // goes.
    if (before - head - tail > 0) {
        model->beginRemoveRows({}, int(head), int(before - tail - 1));
        m_items.remove(head, before - head - tail);
        model->endRemoveRows();
    }
    if (items.size() - head - tail > 0) {
        // The kept head and tail equal the new list's: taking the new list
        // whole spares making thousands of blank rows to copy over.
        model->beginInsertRows({}, int(head), int(items.size() - tail - 1));
        m_items = std::move(items);
        model->endInsertRows();
    }
    // The kept head and tail were compared by content, but their looks depend on me as well.
    if (meChanged)
        viewport()->update();
    // Row numbers may have shifted; the next mouse move finds the hovered row again.
    m_hovered = -1;
    // An id of 0 stands for none. rowOf() gives -1 when the conversation has left the list.
    m_keyboard = keyboardId ? rowOf(keyboardId) : -1;
}

// Needs exactly one conversation row per entry and no heading or people, since entry i is written
// to row i; setContent() checks this before it calls.
void ConversationListView::updateConversations(const QList<Conversation> &conversations,
                                               std::optional<qint64> selectedId)
{
    // Only rows in view are asked to repaint (see setContent).
    const int firstShown = std::max(0, indexAt(QPoint(0, 0)).row());
    const int lastShown = [this] {
        const int r = indexAt(QPoint(0, viewport()->height() - 1)).row();
        return r < 0 ? int(m_items.size()) - 1 : r;
    }();
    for (qsizetype i = 0; i < conversations.size(); ++i) {
        const Conversation &c = conversations.at(i);
        const bool marked = selectedId && *selectedId == c.id();
        // Read through a const view, so a shared list is not copied merely to compare; the
        // writable access below happens just for rows that differ.
        const ConversationListItem &held = std::as_const(m_items).at(i);
        if (held.highlighted == marked && held.conversation == c)
            continue;
        ConversationListItem &item = m_items[i];
        item.conversation = c;
        item.highlighted = marked;
        if (i >= firstShown && i <= lastShown)
            updateRow(int(i));
    }
}

QList<Conversation> ConversationListView::conversations() const
{
    QList<Conversation> out;
    for (const ConversationListItem &item : m_items) {
        if (item.kind == ConversationListItem::Kind::conversation)
            out.append(item.conversation);
    }
    return out;
}

QList<User> ConversationListView::users() const
{
    QList<User> out;
    for (const ConversationListItem &item : m_items) {
        if (item.kind == ConversationListItem::Kind::user)
            out.append(item.user);
    }
    return out;
}

bool ConversationListView::headingShown() const
{
    return !m_items.isEmpty() && m_items.first().kind == ConversationListItem::Kind::heading;
}

int ConversationListView::rowOf(qint64 conversationId) const
{
    for (int i = 0; i < m_items.size(); ++i) {
        if (m_items[i].kind == ConversationListItem::Kind::conversation
            && m_items[i].conversation.id() == conversationId)
            return i;
    }
    return -1;
}

// i counts people from 0 and the heading comes first, so person 0 is row 1. The test of the kind
// ends the range where the conversations begin.
int ConversationListView::userRow(int i) const
{
    if (!headingShown() || i < 0 || i + 1 >= m_items.size() || m_items[i + 1].kind != ConversationListItem::Kind::user)
        return -1;
    return i + 1;
}

// In viewport coordinates. The inset row counts as out of range and gives an empty rectangle, as
// -1 does.
QRect ConversationListView::rowRect(int row) const
{
    if (row < 0 || row >= m_items.size())
        return {};
    return visualRect(m_model->index(row, 0));
}

// Worked out afresh from the item, without reading or filling the row cache.
std::optional<ConversationRowLook> ConversationListView::lookFor(qint64 conversationId) const
{
    const int r = rowOf(conversationId);
    if (r < 0)
        return std::nullopt;
    return ConversationRowLook::of(m_items[r].conversation, m_me);
}

bool ConversationListView::highlighted(qint64 conversationId) const
{
    const int r = rowOf(conversationId);
    return r >= 0 && m_items[r].highlighted;
}

// m_keyboard can be left on a row that no longer exists or is now the heading; this turns such a
// value into -1.
int ConversationListView::keyboardRow() const
{
    return reacts(m_keyboard) ? m_keyboard : -1;
}

// The one row past the items is the inset. Heights depend on a row's kind alone, which is what
// lets setContent() replace rows without a new layout.
int ConversationListView::rowHeight(int row) const
{
    if (row >= m_items.size())
        return listModel(m_model)->inset();
    switch (m_items[row].kind) {
    case ConversationListItem::Kind::heading: return kHeadingHeight;
    case ConversationListItem::Kind::user: return kUserRowHeight;
    case ConversationListItem::Kind::conversation: return kRowHeight;
    }
    return kRowHeight;
}

// Gives the avatar as a pixmap, rendered by a UserAvatar that is never shown and then reused.
// Name, id, picture and kind are in the key, so a change in them makes a new entry; a change in
// presence, online state or pixel ratio redraws the stamp of the same entry.
QPixmap ConversationListView::avatarStamp(const QString &name, qint64 id, const QString &url, bool group, bool presence,
                                          bool online) const
{
    // The letter keeps a room and a person with the same id apart: id 7 gives "7|g|..." or
    // "7|u|...".
    const QString key = QString::number(id) + QLatin1Char('|') + (group ? QLatin1Char('g') : QLatin1Char('u'))
                        + QLatin1Char('|') + url + QLatin1Char('|') + name;
    auto found = m_avatars.find(key);
    if (found == m_avatars.end())
        found = m_avatars.insert(key, PooledAvatar{});
    // Marked on a hit too; otherwise dropStale() would take stamps that are in use.
    found->paintedIn = m_paints;
    const qreal dpr = devicePixelRatioF();
    if (!found->stamp.isNull() && found->presence == presence && found->online == online
        && qFuzzyCompare(found->stamp.devicePixelRatio(), dpr))
        return found->stamp;

    // Initials need no view of their own: one draws them all. A picture
    // keeps its view while in the pool, for the load and what it brings.
    const bool picture = !avatar::resolvedUrl(url).isEmpty();
    UserAvatar *a = picture ? found->view : m_initials;
    if (!a) {
        // Painting is const but a widget's parent is not, hence the cast. As a child of the view,
        // the avatar is deleted with it at the latest.
        a = new UserAvatar(const_cast<ConversationListView *>(this));
        a->setMediaSource(m_media);
        a->hide();
        a->setRadius(kAvatar / 2.0);
        a->resize(a->sizeHint());
        if (picture) {
            // The picture arrived or failed: draw it again.
            connect(a, &UserAvatar::imageStateChanged, viewport(), [this, key] {
                // Found again by key, because the entry may have been dropped or moved since. Just
                // the stamp is emptied: the view stays, with the picture it has loaded.
                const auto it = m_avatars.find(key);
                if (it != m_avatars.end())
                    it->stamp = QPixmap();
                viewport()->update();
            });
            found->view = a;
        } else {
            m_initials = a;
        }
    }
    // Set for each drawing, since the shared initials view still has the values of the avatar it
    // drew before.
    a->setIsGroup(group);
    a->setName(name);
    a->setId(id);
    a->setAvatarUrl(url);
    a->setShowPresence(presence);
    a->setOnline(online);
    // The pixmap is sized in device pixels: a side of 48 at a ratio of 1.5 takes 72. Setting the
    // ratio afterwards makes it draw at 48 again.
    QPixmap stamp(a->size() * dpr);
    stamp.setDevicePixelRatio(dpr);
    stamp.fill(Qt::transparent);
    // The window background is left out, so what the avatar does not paint stays transparent and
    // one stamp suits plain, hovered and highlighted rows.
    a->render(&stamp, QPoint(), QRegion(), QWidget::DrawChildren);
    found->stamp = stamp;
    found->presence = presence;
    found->online = online;
    return found->stamp;
}

const ConversationListView::CachedRow &ConversationListView::cachedRow(int row, int width) const
{
    const ConversationListItem &item = m_items.at(row);
    const Conversation &c = item.conversation;
    // Makes an empty entry for a new id. Its width of 0 does not match a real row, so it is filled
    // below.
    CachedRow &cached = m_rows[c.id()];
    cached.paintedIn = m_paints;
    // Compares the address of the shared data, not its content, which is cheap enough for each row
    // of a frame. The cached copy holds on to that data, so the address cannot be taken over by
    // another conversation meanwhile.
    if (&cached.conversation.data() == &c.data() && cached.width == width)
        return cached;
    cached.conversation = c;
    cached.width = width;
    cached.look = ConversationRowLook::of(c, m_me);
    cached.geometry = geometryFor(*m_fonts, width, cached.look);
    // paintRow() picks the preview font by the same two conditions. They have to agree, or the
    // text is elided for one font and drawn in another.
    const QFont &pf = m_fonts->previewFont(!cached.look.pill.isEmpty(), cached.look.italic);
    const QFontMetricsF pm(pf);
    cached.preview = pm.elidedText(capped(cached.look.preview, width), Qt::ElideRight, cached.geometry.preview.width());
    const RowFonts &f = *m_fonts;
    cached.name = ShapedLine(cached.geometry.elidedName, f.name, f.nameM);
    cached.time = ShapedLine(cached.look.time, f.time, f.timeM);
    cached.pill = ShapedLine(cached.look.pill, f.pill, f.pillM);
    // A ShapedLine holds text in a single font; a preview with emoji is drawn through EmojiText at
    // each paint instead. The reset clears a line left from the conversation's earlier text.
    if (emojiRuns(cached.preview).isEmpty())
        cached.plainPreview = ShapedLine(cached.preview, pf, pm);
    else
        cached.plainPreview.reset();
    return cached;
}

void ConversationListView::paintRow(QPainter *p, const QRect &rect, int index, bool hovered) const
{
    ++m_rowsPainted;
    // The delegate passes false, so for rows in the view m_hovered decides.
    hovered = hovered || index == m_hovered;
    const ConversationListItem &item = m_items.at(index);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const bool keyboard = hasFocus() && m_keyboard == index;
    if (item.kind == ConversationListItem::Kind::heading) {
        p->fillRect(rect, AppTheme::surface);
        p->setFont(m_fonts->heading);
        p->setPen(AppTheme::muted);
        p->drawText(rect.adjusted(kPad, 10, -kPad, -4), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                    QString::fromUtf8(kPeopleHeading));
        p->restore();
        return;
    }
    if (item.kind == ConversationListItem::Kind::user) {
        const User &u = item.user;
        p->fillRect(rect, hovered || keyboard ? AppTheme::hoverFill : AppTheme::surface);
        const QString resolved = u.resolvedAvatarUrl();
        p->drawPixmap(QPoint(rect.left() + kPad, rect.top() + (rect.height() - kAvatar) / 2),
                      avatarStamp(u.displayName(), u.id(),
                                  resolved.isEmpty() ? u.avatarUrl().value_or(QString()) : resolved, false, true,
                                  m_presenceKnown && u.effectiveOnline()));
        const int left = rect.left() + kPad + kAvatar + kPad;
        const int width = qMax(10, rect.right() - kPad - left);
        const QFontMetrics tm(m_fonts->userTitle);
        const QFontMetrics sm(m_fonts->userSubtitle);
        // Both lines and the 2 px between them are centred as one block: lines of 20 and 16 make
        // 38, which in a 64 px row starts 13 px down.
        const int block = tm.height() + 2 + sm.height();
        int y = rect.top() + (rect.height() - block) / 2;
        p->setFont(m_fonts->userTitle);
        p->setPen(AppTheme::textColor);
        p->drawText(QRect(left, y, width, tm.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                    tm.elidedText(DisplayText::isolated(u.displayName()), Qt::ElideRight, width));
        y += tm.height() + 2;
        p->setFont(m_fonts->userSubtitle);
        p->setPen(AppTheme::muted);
        p->drawText(QRect(left, y, width, sm.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                    sm.elidedText(u.subtitleLine(), Qt::ElideRight, width));
        p->restore();
        return;
    }

    const CachedRow &cached = cachedRow(index, rect.width());
    const ConversationRowLook &look = cached.look;
    const bool marked = item.highlighted;
    // The highlight wins over hover and keyboard focus.
    const QColor background =
        marked ? AppTheme::primary : ((hovered || keyboard) ? AppTheme::hoverFill : AppTheme::surface);
    p->fillRect(rect, background);
    // The cached geometry is relative to the row's top left; the restore() at the end takes the
    // shift back.
    p->translate(rect.topLeft());

    p->drawPixmap(QPoint(kPad, (kRowHeight - kAvatar) / 2),
                  avatarStamp(look.avatarName, look.avatarId, look.avatarUrl, look.isRoom, look.presence,
                              m_presenceKnown && look.online));

    const QColor titleColor = marked ? AppTheme::onAccent : AppTheme::textColor;
    const QColor secondary = marked ? AppTheme::whiteAt(179) : AppTheme::muted;
    const RowGeometry &g = cached.geometry;
    p->setFont(m_fonts->name);
    p->setPen(titleColor);
    cached.name.draw(*p, g.name, Qt::AlignLeft | Qt::AlignVCenter);
    if (look.badge) {
        p->save();
        p->translate(g.badge + QPointF(PremiumBadge::kGap, 0));
        // The outline is for a highlighted row, where the badge lies on the primary colour; 0.35 *
        // 255 is 89.25, rounded to 89.
        const std::optional<QColor> outline =
            marked ? std::optional<QColor>(AppTheme::whiteAt(qRound(0.35 * 255))) : std::nullopt;
        VerifiedBadgePainter(outline).paint(*p, QSizeF(kBadge, kBadge));
        p->restore();
    }
    if (look.group) {
        paintIcon(*p, Icon::groupsFilled, g.groupIcon, secondary);
        p->setFont(m_fonts->mark);
        p->setPen(secondary);
        p->drawText(g.groupWord, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Group"));
    }
    if (look.locked)
        paintIcon(*p, Icon::lockFilled, g.lock, secondary);
    p->setFont(m_fonts->time);
    p->setPen(secondary);
    cached.time.draw(*p, g.time, Qt::AlignRight | Qt::AlignVCenter);

    const bool unread = !look.pill.isEmpty();
    const QFont &pf = m_fonts->previewFont(unread, look.italic);
    p->setFont(pf);
    p->setPen(marked ? secondary : (unread ? AppTheme::textColor : AppTheme::muted));
    if (cached.plainPreview)
        cached.plainPreview->draw(*p, g.preview, Qt::AlignLeft | Qt::AlignVCenter);
    else
        EmojiText::draw(*p, g.preview, Qt::AlignLeft | Qt::AlignVCenter, pf, cached.preview);

    if (unread) {
        p->setPen(Qt::NoPen);
        p->setBrush(marked ? AppTheme::onAccent : AppTheme::primary);
        p->drawRoundedRect(g.pill, g.pill.height() / 2, g.pill.height() / 2);
        p->setFont(m_fonts->pill);
        p->setPen(marked ? AppTheme::primary : AppTheme::onAccent);
        cached.pill.draw(*p, g.pill, Qt::AlignCenter);
    }
    if (!marked) {
        // The hairline under the row, as the pixels a one-pixel line with
        // square caps covers: a fill costs a fraction of stroking a line.
        const qreal left = kPad + kAvatar + kPad - 0.5;
        // Starts at 12 + 48 + 12 - 0.5 = 71.5, level with the text, and ends half a pixel past the
        // row: at a width of 300 the fill is 229 wide and ends at 300.5.
        p->fillRect(QRectF(left, kRowHeight - 1, rect.width() + 0.5 - left, 1), AppTheme::divider);
    }
    p->restore();
}

void ConversationListView::dropStale()
{
    // Past the limit, views not drawn lately go a few per paint: dropping
    // the whole pool at once cost a scroll frame hundreds of deletions and
    // the rebuilding of every avatar in view.
    if (m_avatars.size() > kAvatarPoolLimit) {
        int dropped = 0;
        for (auto it = m_avatars.begin(); it != m_avatars.end() && dropped < kAvatarDropsPerPaint;) {
            // m_paints has already been raised for the coming paint, so at 10 an avatar drawn in
            // paint 9 stays and one from paint 8 goes. A paint may cover a single row, so an
            // avatar on screen can go too; it is made again when next drawn.
            if (it->paintedIn + 1 < m_paints) {
                // The limit counts deleted views, the costly part; entries with just a stamp go
                // without counting. erase() gives the next entry, so the loop header does not
                // advance.
                if (it->view) {
                    delete it->view;
                    ++dropped;
                }
                it = m_avatars.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Row looks are plain values: the ones not drawn in the last few
    // frames go at once.
    if (m_rows.size() > kRowCacheLimit) {
        for (auto it = m_rows.begin(); it != m_rows.end();) {
            // At paint 20 a row last drawn in paint 12 stays (12 + 8 = 20) and one from paint 11
            // goes.
            if (it->paintedIn + kRowCacheFrames < m_paints)
                it = m_rows.erase(it);
            else
                ++it;
        }
    }
}

// The order matters: the counter goes up first, so that what is drawn now gets the new number, and
// the caches are swept before painting, while no reference into them is in use.
void ConversationListView::paintEvent(QPaintEvent *event)
{
    ++m_paints;
    dropStale();
    QListView::paintEvent(event);
    if (!m_items.isEmpty())
        FrameMarks::note("list");
}

// The common test for rows that can be pressed, opened or reached by keyboard. It takes any
// number: -1, the heading and the inset row fail.
bool ConversationListView::reacts(int row) const
{
    return row >= 0 && row < m_items.size() && m_items[row].kind != ConversationListItem::Kind::heading;
}

void ConversationListView::activate(int row)
{
    if (!reacts(row))
        return;
    // A copy, because a slot may call setContent() and change m_items while the signal is still
    // being delivered.
    const ConversationListItem item = m_items[row];
    if (item.kind == ConversationListItem::Kind::user)
        Q_EMIT userActivated(item.user);
    else
        Q_EMIT conversationActivated(item.conversation);
}

// People have no menu. The row is checked here because the long-press timer can fire after the
// list has changed, when m_pressedRow may lie past its end.
void ConversationListView::requestMenu(int row)
{
    if (row >= 0 && row < m_items.size() && m_items[row].kind == ConversationListItem::Kind::conversation) {
        const Conversation c = m_items[row].conversation;
        Q_EMIT conversationMenuRequested(c);
    }
}

// Takes numbers outside the list, so callers can pass a former row or -1 without a test.
void ConversationListView::updateRow(int row)
{
    if (row >= 0 && row < m_items.size())
        viewport()->update(rowRect(row));
}

// Clamps the row to the list and steps from the heading to the row below it: Home with people
// shown asks for 0 and lands on 1. When that row does not react either, the position stays as it
// was.
void ConversationListView::moveKeyboardRow(int row)
{
    if (m_items.isEmpty())
        return;
    row = std::clamp(row, 0, int(m_items.size()) - 1);
    if (!reacts(row))
        row = reacts(row + 1) ? row + 1 : -1;
    if (row < 0)
        return;
    const int old = m_keyboard;
    m_keyboard = row;
    scrollTo(m_model->index(row, 0));
    updateRow(old);
    updateRow(row);
}

void ConversationListView::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    setFocus(Qt::MouseFocusReason);
    if (event->button() != Qt::LeftButton)
        return;
    m_pressedRow = indexAt(event->position().toPoint()).row();
    m_longPressed = false;
    // The running timer also marks a press in progress; mouseReleaseEvent() reads it as such.
    if (reacts(m_pressedRow))
        m_pressTimer->start();
}

void ConversationListView::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    // Read before stop(), which clears it. An inactive timer means that the press was not on a
    // reacting row or that the hold has already asked for the menu.
    const bool wasPressed = m_pressTimer->isActive();
    m_pressTimer->stop();
    if (event->button() != Qt::LeftButton || !wasPressed || m_longPressed)
        return;
    const int row = indexAt(event->position().toPoint()).row();
    // Releasing over another row than the pressed one opens nothing.
    if (row == m_pressedRow && reacts(row)) {
        const int old = m_keyboard;
        m_keyboard = row;
        updateRow(old);
        activate(row);
    }
}

void ConversationListView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The first click opened the row; the second is not another open.
    event->accept();
}

void ConversationListView::mouseMoveEvent(QMouseEvent *event)
{
    const int r = indexAt(event->position().toPoint()).row();
    if (r != m_hovered) {
        updateRow(m_hovered);
        updateRow(r);
        m_hovered = r;
    }
    viewport()->setCursor(reacts(r) ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QListView::mouseMoveEvent(event);
}

void ConversationListView::leaveEvent(QEvent *event)
{
    // Before the reset, while m_hovered still names the row to repaint.
    updateRow(m_hovered);
    m_hovered = -1;
    QListView::leaveEvent(event);
}

void ConversationListView::contextMenuEvent(QContextMenuEvent *event)
{
    event->accept();
    // A request from the keyboard is about the keyboard row, not the place under the mouse. It may
    // be -1, which requestMenu() ignores.
    const int row = event->reason() == QContextMenuEvent::Keyboard ? keyboardRow() : indexAt(event->pos()).row();
    requestMenu(row);
}

void ConversationListView::keyPressEvent(QKeyEvent *event)
{
    const int current = keyboardRow();
    // At least one row, so the page keys still move in a view lower than a row.
    const int page = qMax(1, viewport()->height() / kRowHeight);
    switch (event->key()) {
    case Qt::Key_Down: moveKeyboardRow(current < 0 ? 0 : current + 1); break;
    // Searches upwards itself, because moveKeyboardRow() steps from the heading to the row below.
    // From row 1 under the heading nothing is left above, and the position stays.
    case Qt::Key_Up: {
        int row = current - 1;
        while (row >= 0 && !reacts(row))
            --row;
        if (row >= 0)
            moveKeyboardRow(row);
        break;
    }
    case Qt::Key_PageDown: moveKeyboardRow(current < 0 ? 0 : current + page); break;
    case Qt::Key_PageUp: moveKeyboardRow(qMax(0, current - page)); break;
    case Qt::Key_Home: moveKeyboardRow(0); break;
    case Qt::Key_End: moveKeyboardRow(int(m_items.size()) - 1); break;
    case Qt::Key_Return:
    case Qt::Key_Enter: activate(current); break;
    case Qt::Key_Menu: requestMenu(current); break;
    // Other keys go on to the parent instead of QListView, so its own key handling, such as search
    // by typing, does not run.
    default: event->ignore(); return;
    }
    event->accept();
}

void ConversationListView::wheelEvent(QWheelEvent *event)
{
    QScrollBar *bar = verticalScrollBar();
    // Turning the wheel up at the top asks for a refresh, unless m_refreshing is set. A list too
    // short to scroll is at its minimum already, so it can ask as well.
    if (event->angleDelta().y() > 0 && bar->value() == bar->minimum() && !m_refreshing)
        Q_EMIT refreshRequested();
    QListView::wheelEvent(event);
}
