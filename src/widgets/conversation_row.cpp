/*
 * Draws one row of the conversation list and turns mouse input into its two signals.
 * setConversation() compares the new data with what the row holds and, on a change, derives the
 * preview, time, unread count and badge flag, feeds the avatar and badge child widgets, then calls
 * place() and schedules a repaint. The texts, icons and pill are painted by hand. place() and
 * paintEvent() both take their positions from geometryFor(), so the badge widget lands in the gap
 * the painted text leaves for it. A single-shot timer started on press tells a click from a long
 * press.
 */
#include "widgets/conversation_row.h"

#include "theme/app_theme.h"
#include "utils/chat_time_format.h"
#include "utils/display_text.h"
#include "widgets/emoji_text.h"
#include "widgets/premium_badge.h"
#include "widgets/user_avatar.h"

#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

namespace {
// The text column starts at kPad + kAvatar + kPad = 72 pixels, in geometryFor() and for the
// divider in paintEvent() alike.
constexpr int kPad = 12;
constexpr int kAvatar = 48;
constexpr qreal kGap = 6;
constexpr qreal kIcon = 14;
const QColor kDark{0x1C, 0x23, 0x30};

QFont nameFont() { return AppTheme::font(15.5, 600); }
QFont timeFont() { return AppTheme::font(12); }
QFont markFont() { return AppTheme::font(12, 500); }
QFont previewFont(bool bold, bool italic)
{
    QFont f = AppTheme::font(13.5, bold ? 600 : 400);
    f.setItalic(italic);
    return f;
}
QFont pillFont() { return AppTheme::font(12, 600); }

// Where the parts of a row go for the current width.
struct RowGeometry {
    QRectF name;
    QString elidedName;
    // The badge, the marks and the pill are filled in only when the row has them and stay zero
    // otherwise, so painting has to test the same conditions first.
    QPointF badge;
    QRectF groupIcon;
    QRectF groupWord;
    QRectF lock;
    QRectF time;
    QRectF preview;
    QRectF pill;
};

void paintGroupIcon(QPainter &p, const QRectF &r, const QColor &color)
{
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    // Sizes and offsets are fractions of the height, so the icon scales with its rectangle: at 14
    // each circle is 14 * 0.36, about 5 pixels wide.
    const qreal s = r.height();
    p.drawEllipse(QRectF(r.left() + s * 0.1, r.top() + s * 0.1, s * 0.36, s * 0.36));
    p.drawEllipse(QRectF(r.left() + s * 0.54, r.top() + s * 0.1, s * 0.36, s * 0.36));
    p.drawRoundedRect(QRectF(r.left(), r.top() + s * 0.52, s * 0.46, s * 0.4), s * 0.15, s * 0.15);
    p.drawRoundedRect(QRectF(r.left() + s * 0.54, r.top() + s * 0.52, s * 0.46, s * 0.4), s * 0.15, s * 0.15);
    p.restore();
}

void paintLockIcon(QPainter &p, const QRectF &r, const QColor &color)
{
    p.save();
    const qreal s = r.height();
    QPen pen(color, s * 0.12);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, counterclockwise from three o'clock, so 0 to
    // 180 * 16 is the upper half.
    p.drawArc(QRectF(r.left() + s * 0.25, r.top() + s * 0.05, s * 0.5, s * 0.55), 0, 180 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(QRectF(r.left() + s * 0.12, r.top() + s * 0.42, s * 0.76, s * 0.55), s * 0.1, s * 0.1);
    p.restore();
}
} // namespace

ConversationRow::ConversationRow(QWidget *parent)
    : QWidget(parent)
    , m_avatar(new UserAvatar(this))
    , m_badge(new PremiumBadge(15, false, this))
    , m_pressTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("conversationRow"));
    // Qt doesn't clear the row before painting with this set, so paintEvent() has to fill the
    // whole rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(kHeight);
    m_avatar->setRadius(kAvatar / 2.0);
    // Lets presses on the avatar or the badge reach the row's own mouse handlers.
    m_avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_badge->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_badge->hide();
    m_pressTimer->setSingleShot(true);
    m_pressTimer->setInterval(kLongPressMs);
    connect(m_pressTimer, &QTimer::timeout, this, [this] {
        // Keeps the release that ends this press from counting as a click as well.
        m_longPressed = true;
        Q_EMIT menuRequested();
    });
}

qint64 ConversationRow::shownUnread(const Conversation &c)
{
    if (c.latestMessage() && c.latestMessage()->type() == QLatin1String("call"))
        return 0;
    return c.unreadCount();
}

QString ConversationRow::pillText(qint64 unread)
{
    return unread >= 100 ? QStringLiteral("99+") : QString::number(unread);
}

bool ConversationRow::italicPreview(const Conversation &c)
{
    // A locked conversation that isn't unlocked is italic whatever it holds; an unlocked one only
    // while it has no latest message.
    return c.isLocked() && (!c.isUnlocked() || !c.latestMessage());
}

QString ConversationRow::unreadText() const
{
    return m_unread > 0 ? pillText(m_unread) : QString();
}

void ConversationRow::setConversation(const Conversation &c, std::optional<qint64> me, bool highlighted)
{
    const std::optional<QDateTime> when = c.latestMessage() ? std::optional<QDateTime>(c.latestMessage()->createdAt())
                                                            : c.updatedAt();
    // The formatted text is compared below, not the moment, so the row also refreshes when the
    // same moment comes to read differently.
    const QString time = formatChatTime(when);
    // The list is handed over whole every second; most of the time nothing
    // in a row changed.
    if (m_set && c == m_conversation && me == m_me && highlighted == m_highlighted && time == m_time)
        return;
    // Without this flag a first conversation equal to the default one would be skipped and the
    // avatar left unfilled.
    m_set = true;
    m_conversation = c;
    m_me = me;
    m_highlighted = highlighted;
    m_time = time;
    m_preview = c.listPreview();
    m_unread = shownUnread(c);
    m_italic = italicPreview(c);

    // Without a signed-in id there is no telling which user is the other one; the avatar then
    // takes the conversation's own name and id.
    const std::optional<User> other = me ? c.otherUser(*me) : std::nullopt;
    m_avatar->setName(other ? other->name() : c.name());
    m_avatar->setId(other ? other->id() : c.id());
    m_avatar->setAvatarUrl(c.isRoom() ? c.avatarUrl().value_or(QString())
                                      : (other ? other->avatarUrl().value_or(QString()) : QString()));
    m_avatar->setShowPresence(!c.isRoom());
    m_avatar->setOnline(me ? c.peerIsOnline(*me) : false);
    m_avatar->setIsGroup(c.isRoom());

    m_showBadge = !c.isRoom() && other && other->premiumActive();
    m_badge->setOnAccent(highlighted);
    m_badge->setVisible(m_showBadge);
    // Has to follow the assignments above: the badge's spot depends on the new name, time and
    // badge flag.
    place();
    update();
}

QSize ConversationRow::sizeHint() const
{
    return {340, kHeight};
}

static RowGeometry geometryFor(const ConversationRow &row, const QString &name, const QString &time,
                               const QString &pill, bool badge, bool group, bool locked)
{
    RowGeometry g;
    const qreal left = kPad + kAvatar + kPad;
    const qreal right = row.width() - kPad;
    const QFontMetricsF nameM(nameFont());
    const QFontMetricsF timeM(timeFont());
    const QFontMetricsF markM(markFont());
    const QFontMetricsF pillM(pillFont());
    const qreal top = 14;
    const qreal lineH = nameM.height();

    const qreal timeW = time.isEmpty() ? 0 : timeM.horizontalAdvance(time);
    g.time = QRectF(right - timeW, top, timeW, lineH);
    // The width of all marks is summed first, so the name can be cut to leave room for them. The
    // sums here must match the steps of x below, or the marks would run into the time.
    qreal marksW = 0;
    if (badge)
        marksW += PremiumBadge::kGap + 15;
    const QString word = QStringLiteral("Group");
    if (group)
        marksW += kGap + kIcon + 3 + markM.horizontalAdvance(word);
    if (locked)
        marksW += kGap + kIcon;
    // For a locked row 340 wide with a time 40 wide, time.left() is 328 - 40 = 288 and the lock
    // takes 6 + 14 = 20, which leaves the name 288 - 6 - 20 - 72 = 190.
    const qreal nameMax = std::max<qreal>(0, g.time.left() - kGap - marksW - left);
    g.elidedName = nameM.elidedText(name, Qt::ElideRight, nameMax);
    // As wide as the cut text, not as nameMax, so the marks follow a short name directly.
    g.name = QRectF(left, top, nameM.horizontalAdvance(g.elidedName), lineH);
    qreal x = g.name.right();
    if (badge) {
        x += PremiumBadge::kGap;
        g.badge = QPointF(x, top + (lineH - 15) / 2);
        x += 15;
    }
    if (group) {
        x += kGap;
        g.groupIcon = QRectF(x, top + (lineH - kIcon) / 2, kIcon, kIcon);
        x += kIcon + 3;
        g.groupWord = QRectF(x, top, markM.horizontalAdvance(word), lineH);
        x = g.groupWord.right();
    }
    if (locked) {
        x += kGap;
        g.lock = QRectF(x, top + (lineH - kIcon) / 2, kIcon, kIcon);
    }

    const qreal secondTop = top + lineH + 4;
    const qreal pillH = 22;
    if (!pill.isEmpty()) {
        // At least as wide as it is high, so a single digit gets a circle instead of a narrow
        // oval.
        const qreal w = std::max<qreal>(22, pillM.horizontalAdvance(pill) + 14);
        g.pill = QRectF(right - w, secondTop - 2, w, pillH);
    }
    const qreal previewRight = pill.isEmpty() ? right : g.pill.left() - kGap;
    // The pill starts 2 above this line and is 4 higher, so both share one vertical centre.
    g.preview = QRectF(left, secondTop, std::max<qreal>(0, previewRight - left), pillH - 4);
    return g;
}

QString ConversationRow::title() const
{
    return DisplayText::clean(m_conversation.name());
}

void ConversationRow::place()
{
    m_avatar->setGeometry(kPad, (kHeight - kAvatar) / 2, kAvatar, kAvatar);
    if (m_showBadge) {
        const RowGeometry g = geometryFor(*this, title(), m_time, unreadText(), m_showBadge,
                                          m_conversation.isGroup(), m_conversation.isLocked());
        // Widgets sit on whole pixels, so the computed position is rounded.
        m_badge->move(g.badge.toPoint());
    }
}

void ConversationRow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void ConversationRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor background = m_highlighted ? AppTheme::primary : QColor(Qt::white);
    // Covers every pixel, as WA_OpaquePaintEvent demands.
    p.fillRect(rect(), background);

    const QColor titleColor = m_highlighted ? QColor(Qt::white) : kDark;
    QColor secondary = m_highlighted ? QColor(255, 255, 255, 179) : AppTheme::muted;
    const RowGeometry g = geometryFor(*this, title(), m_time, unreadText(), m_showBadge,
                                      m_conversation.isGroup(), m_conversation.isLocked());

    p.setFont(nameFont());
    p.setPen(titleColor);
    p.drawText(g.name, Qt::AlignLeft | Qt::AlignVCenter, g.elidedName);
    if (m_conversation.isGroup()) {
        paintGroupIcon(p, g.groupIcon, secondary);
        p.setFont(markFont());
        p.setPen(secondary);
        p.drawText(g.groupWord, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Group"));
    }
    if (m_conversation.isLocked())
        paintLockIcon(p, g.lock, secondary);
    p.setFont(timeFont());
    p.setPen(secondary);
    p.drawText(g.time, Qt::AlignRight | Qt::AlignVCenter, m_time);

    const bool unread = m_unread > 0;
    // Bold text is wider, so the preview must be cut with the same font it is drawn in.
    const QFont pf = previewFont(unread, m_italic);
    p.setFont(pf);
    const QColor previewColor = m_highlighted ? secondary : (unread ? kDark : AppTheme::muted);
    p.setPen(previewColor);
    const QString shown = QFontMetricsF(pf).elidedText(m_preview, Qt::ElideRight, g.preview.width());
    EmojiText::draw(p, g.preview, Qt::AlignLeft | Qt::AlignVCenter, pf, shown);

    if (unread) {
        p.setPen(Qt::NoPen);
        p.setBrush(m_highlighted ? QColor(Qt::white) : AppTheme::primary);
        p.drawRoundedRect(g.pill, g.pill.height() / 2, g.pill.height() / 2);
        p.setFont(pillFont());
        p.setPen(m_highlighted ? AppTheme::primary : QColor(Qt::white));
        p.drawText(g.pill, Qt::AlignCenter, unreadText());
    }
    if (!m_highlighted) {
        p.setPen(AppTheme::divider);
        // Half a pixel up puts the line on the centre of the last pixel row, so antialiasing
        // doesn't smear it over two.
        p.drawLine(QPointF(kPad + kAvatar + kPad, height() - 0.5), QPointF(width(), height() - 0.5));
    }
}

void ConversationRow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        m_longPressed = false;
        m_pressTimer->start();
    }
    QWidget::mousePressEvent(event);
}

void ConversationRow::mouseReleaseEvent(QMouseEvent *event)
{
    // Read before stop(), which would clear it. A press held 300 ms finds the timer running and is
    // a click; after 600 ms it has already fired at 500 and asked for the menu, so the release
    // emits nothing.
    const bool wasPressed = m_pressTimer->isActive();
    m_pressTimer->stop();
    if (event->button() == Qt::LeftButton && wasPressed && !m_longPressed && rect().contains(event->pos()))
        Q_EMIT activated();
    QWidget::mouseReleaseEvent(event);
}

void ConversationRow::contextMenuEvent(QContextMenuEvent *event)
{
    // An accepted event isn't passed on to the parent widget.
    event->accept();
    Q_EMIT menuRequested();
}
