/*
 * Shows a chat's identity, status and action buttons in one bar, in a full form with a back button
 * or a compact pane form. Data comes in through setData(), which stores it and has rebuild() bring
 * title, avatar, status and buttons in line with it. chatHeaderActions() decides which actions are
 * offered, and fitActions() then splits them between visible buttons and the "More" menu by the
 * width available. Button clicks and menu entries meet in trigger(), which emits the matching
 * signal; the header itself changes nothing in the chat. m_shown and m_actionButtons run in
 * parallel, index for index, and most button code relies on that.
 */
#include "widgets/chat/chat_header.h"

#include "theme/app_theme.h"
#include "theme/chat_colors.h"
#include "theme/icons.h"
#include "theme/style.h"
#include "utils/display_text.h"
#include "widgets/anchored_popup.h"
#include "widgets/chat/reply_bar.h"
#include "widgets/elided_label.h"
#include "widgets/premium_badge.h"
#include "widgets/user_avatar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QCursor>
#include <QMenu>
#include <QMouseEvent>
#include <QSet>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
// The tap area around the avatar and the title.
class TitleArea : public QWidget {
public:
    using QWidget::QWidget;
    bool hovered = false;

protected:
    void enterEvent(QEnterEvent *) override
    {
        hovered = true;
        update();
    }
    void leaveEvent(QEvent *) override
    {
        hovered = false;
        update();
    }
    void paintEvent(QPaintEvent *) override
    {
        if (!hovered || !isEnabled())
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(AppTheme::blackAt(10));
        p.drawRoundedRect(QRectF(rect()), Style::Radius::compact, Style::Radius::compact);
    }
};

// Picks out the two actions whose hover is reported through callButtonHovered(), both for the
// buttons in the bar and for their entries in the "More" menu.
bool isCallAction(ChatHeaderAction action)
{
    return action == ChatHeaderAction::VoiceCall || action == ChatHeaderAction::VideoCall;
}

struct ActionLook {
    Icon icon;
    QColor color;
};

ActionLook actionLook(ChatHeaderAction action)
{
    switch (action) {
    case ChatHeaderAction::ChannelOptions: return {Icon::dotsVertical, AppTheme::primary};
    case ChatHeaderAction::GroupSettings: return {Icon::gear, AppTheme::primary};
    case ChatHeaderAction::RenameGroup: return {Icon::edit, AppTheme::primary};
    case ChatHeaderAction::SelectMessages: return {Icon::checklist, AppTheme::primary};
    case ChatHeaderAction::ClearHistory: return {Icon::sweep, AppTheme::muted};
    case ChatHeaderAction::Safety: return {Icon::shield, AppTheme::primary};
    case ChatHeaderAction::VoiceCall: return {Icon::phone, AppTheme::primary};
    case ChatHeaderAction::VideoCall: return {Icon::videoCamera, AppTheme::primary};
    case ChatHeaderAction::DeleteSelected: return {Icon::trash, AppTheme::error};
    case ChatHeaderAction::CancelSelection: return {Icon::close, AppTheme::muted};
    }
    // Reached only for a value that none of the cases names, so the caller still gets a drawable
    // icon and colour.
    return {Icon::close, AppTheme::muted};
}
} // namespace

// Builds the list in display order, left to right. A full header for a peer with id 7, opened
// neither as group nor channel and not a room, gets SelectMessages, ClearHistory, Safety,
// VoiceCall, VideoCall. The order matters beyond looks: fitActions() gives up buttons from the
// left first within each priority.
QList<ChatHeaderAction> chatHeaderActions(const ChatHeaderData &data, bool compact)
{
    // Selection mode replaces the whole list in both forms, so no ordinary action can be triggered
    // while messages are being selected.
    if (data.selectionMode)
        return {ChatHeaderAction::DeleteSelected, ChatHeaderAction::CancelSelection};
    QList<ChatHeaderAction> out;
    if (!compact && data.isChannel && data.subscribed)
        out << ChatHeaderAction::ChannelOptions;
    if (data.isGroup) {
        out << ChatHeaderAction::GroupSettings;
        if (!compact)
            out << ChatHeaderAction::RenameGroup;
    }
    out << ChatHeaderAction::SelectMessages << ChatHeaderAction::ClearHistory;
    // Follows the kind the screen was opened with, not later results.
    if (!data.openedAsGroup && !data.openedAsChannel && data.peerId > 0)
        out << ChatHeaderAction::Safety;
    if (!data.isRoom())
        out << ChatHeaderAction::VoiceCall << ChatHeaderAction::VideoCall;
    return out;
}

// The same text serves as tooltip, accessible name and "More" menu label, so a change here shows
// in all three places.
QString chatHeaderActionTooltip(ChatHeaderAction action)
{
    switch (action) {
    case ChatHeaderAction::ChannelOptions: return QStringLiteral("Channel options");
    case ChatHeaderAction::GroupSettings: return QStringLiteral("Group settings");
    case ChatHeaderAction::RenameGroup: return QStringLiteral("Rename group");
    case ChatHeaderAction::SelectMessages: return QStringLiteral("Select messages");
    case ChatHeaderAction::ClearHistory: return QStringLiteral("Clear history");
    case ChatHeaderAction::Safety: return QStringLiteral("Safety");
    case ChatHeaderAction::VoiceCall: return QStringLiteral("Voice call");
    case ChatHeaderAction::VideoCall: return QStringLiteral("Video call");
    case ChatHeaderAction::DeleteSelected: return QStringLiteral("Delete for everyone");
    case ChatHeaderAction::CancelSelection: return QStringLiteral("Cancel");
    }
    return {};
}

ChatHeader::ChatHeader(Form form, QWidget *parent) : QWidget(parent), m_form(form)
{
    setAttribute(Qt::WA_StyledBackground, false);
    const bool compact = form == Form::Compact;

    auto *row = new QHBoxLayout(this);
    if (compact)
        row->setContentsMargins(8, 8, 8, 9); // one more below for the hairline shadow
    else
        row->setContentsMargins(4, 4, 4, 4); // the 4-pixel gap at the end
    row->setSpacing(0);

    // The back button exists only in the full form. In the compact form m_back stays null, which
    // is why fitActions(), clearStaleHover() and backShown() test it first.
    if (!compact) {
        m_back = new QToolButton(this);
        m_back->setAutoRaise(true);
        m_back->setIcon(makeIcon(Icon::back, AppTheme::textColor, 24));
        m_back->setIconSize(QSize(24, 24));
        m_back->setToolTip(QStringLiteral("Back"));
        m_back->setFixedSize(48, 48);
        m_back->setStyleSheet(AppTheme::roundButtonStyleSheet(48));
        m_back->setCursor(Qt::PointingHandCursor);
        m_back->setFocusPolicy(Qt::NoFocus);
        connect(m_back, &QToolButton::clicked, this, &ChatHeader::backRequested);
        row->addWidget(m_back);
    }

    m_titleArea = new TitleArea(this);
    m_titleArea->setCursor(Qt::PointingHandCursor);
    // Clicks on the title are handled in eventFilter(), since TitleArea itself only tracks and
    // paints hovering.
    m_titleArea->installEventFilter(this);
    auto *titleRow = new QHBoxLayout(m_titleArea);
    titleRow->setContentsMargins(0, 4, 8, 4);
    titleRow->setSpacing(12);

    m_avatar = new UserAvatar(m_titleArea);
    m_avatar->setRadius(18);
    // The avatar, labels and badge let mouse events through, so a click on one of them reaches
    // m_titleArea, the widget the event filter watches. A new child placed here needs the same
    // attribute or it may swallow the tap.
    m_avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    titleRow->addWidget(m_avatar, 0, Qt::AlignVCenter);

    auto *column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(1);
    auto *titleLine = new QHBoxLayout;
    titleLine->setContentsMargins(0, 0, 0, 0);
    titleLine->setSpacing(0);

    // A name wraps in the pane, over two lines at most; the app bar keeps
    // it on one.
    m_title = new ElidedLabel(m_titleArea, compact ? kPaneTitleLines : 1);
    if (!compact) {
        QPalette pal = m_title->palette();
        pal.setColor(QPalette::WindowText, AppTheme::textColor);
        m_title->setPalette(pal);
    }
    m_title->setFont(Style::font(Style::Text::emphasis, 600));
    m_title->setAttribute(Qt::WA_TransparentForMouseEvents);
    // As wide as the name needs and no wider, so the badge and the lock sit
    // right after it; narrower when room is short (elided, or wrapped in the pane).
    QSizePolicy titlePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    // Only the compact title can wrap, so only there does its height depend on the width it is
    // given.
    titlePolicy.setHeightForWidth(compact);
    m_title->setSizePolicy(titlePolicy);
    titleLine->addWidget(m_title, 0);

    m_premium = new PremiumBadge(16, false, m_titleArea);
    m_premium->setAttribute(Qt::WA_TransparentForMouseEvents);
    titleLine->addSpacing(PremiumBadge::kGap);
    titleLine->addWidget(m_premium, 0, Qt::AlignVCenter);

    m_lock = new QLabel(m_titleArea);
    m_lock->setTextFormat(Qt::PlainText);
    m_lock->setPixmap(makeIcon(Icon::lockFilled, AppTheme::muted, 14).pixmap(14, 14));
    m_lock->setContentsMargins(6, 0, 0, 0); // the 6-pixel gap after the title
    m_lock->setAttribute(Qt::WA_TransparentForMouseEvents);
    titleLine->addWidget(m_lock, 0, Qt::AlignVCenter);
    // Takes up the spare width, which keeps the name, badge and lock together at the left.
    titleLine->addStretch(1);
    column->addLayout(titleLine);

    m_status = new ChatElidedLabel(m_titleArea);
    m_status->setAttribute(Qt::WA_TransparentForMouseEvents);
    column->addWidget(m_status);
    titleRow->addLayout(column, 1);

    row->addWidget(m_titleArea, 1);

    // Action buttons get a layout of their own, so rebuild() can append them at any time and they
    // still land between the title and "More".
    m_actionsLayout = new QHBoxLayout;
    m_actionsLayout->setContentsMargins(0, 0, 0, 0);
    m_actionsLayout->setSpacing(compact ? 0 : 2);
    row->addLayout(m_actionsLayout);

    m_more = new QToolButton(this);
    {
        const int side = compact ? 40 : 48;
        m_more->setAutoRaise(true);
        m_more->setIcon(makeIcon(Icon::dotsVertical, AppTheme::primary, 24));
        m_more->setIconSize(QSize(24, 24));
        m_more->setToolTip(QStringLiteral("More"));
        m_more->setAccessibleName(QStringLiteral("More"));
        m_more->setFixedSize(side, side);
        m_more->setStyleSheet(AppTheme::roundButtonStyleSheet(side));
        m_more->setCursor(Qt::PointingHandCursor);
        m_more->setFocusPolicy(Qt::NoFocus);
        m_more->hide();
        connect(m_more, &QToolButton::clicked, this, &ChatHeader::showMoreMenu);
    }
    row->addWidget(m_more);

    setAutoFillBackground(false);
    setMinimumHeight(compact ? 56 : 56);
    // Runs last because it touches the title, avatar, badge, lock, status, action layout and
    // "More" button, all of which must exist by now.
    rebuild();
}

// Replaces the stored data as a whole; nothing from the earlier value is kept, so the caller
// passes a complete set each time.
void ChatHeader::setData(const ChatHeaderData &data)
{
    m_data = data;
    rebuild();
}

// Updates only the status line and the avatar's presence mark, without touching title or buttons.
// A non-empty statusOverride wins over the status and also counts as not online, so it appears in
// the muted colour even if the status beneath it is online.
void ChatHeader::refreshStatus()
{
    const bool overridden = !m_data.statusOverride.isEmpty();
    const bool online = !overridden && chatStatusOnline(m_data.status);
    m_status->setFullText(overridden ? m_data.statusOverride : chatStatusLine(m_data.status));
    // A style sheet, not a palette and font: the application's sheet would
    // put those back when the label is polished.
    m_status->setStyleSheet(online ? QStringLiteral("color: %1; font-size: %2px; font-weight: 700;")
                                         .arg(AppTheme::onlineGreen.name())
                                         .arg(Style::px(Style::Text::small))
                                   : QStringLiteral("color: %1; font-size: %2px; font-weight: 500;")
                                         .arg(AppTheme::muted.name())
                                         .arg(Style::px(Style::Text::small)));
    m_avatar->setOnline(online);
}

void ChatHeader::rebuild()
{
    const bool compact = m_form == Form::Compact;
    const bool room = m_data.isRoom();
    // Only the compact form gives its title over to the count, such as "3 selected", and hides
    // status, badge and lock. The full form keeps the name and status during a selection and
    // changes just its buttons.
    const bool selectingInPane = compact && m_data.selectionMode;

    const QString title = selectingInPane ? QString::number(m_data.selectedCount) + QStringLiteral(" selected")
                                          : DisplayText::isolated(m_data.title);
    if (title != m_title->fullText())
        m_title->setFullText(title);

    m_avatar->setName(m_data.title);
    m_avatar->setId(m_data.peerId);
    m_avatar->setAvatarUrl(m_data.avatarUrl);
    m_avatar->setShowPresence(!room);
    m_avatar->setIsGroup(room);

    m_premium->setVisible(!selectingInPane && !room && m_data.peerIsPremium);
    m_lock->setVisible(!selectingInPane && m_data.isLocked);
    m_status->setVisible(!selectingInPane);
    refreshStatus();

    // Decides only the cursor shape. Whether a click does anything is worked out again in
    // onTitleTapped(), so a change to what is tappable belongs in both.
    const bool tappable = !selectingInPane && !m_data.isChannel && (m_data.isGroup || m_data.peerId > 0);
    m_titleArea->setCursor(tappable ? Qt::PointingHandCursor : Qt::ArrowCursor);

    const QList<ChatHeaderAction> wanted = chatHeaderActions(m_data, compact);
    // Buttons are recreated only when the list or its order differs, so an update of the title or
    // status leaves the existing ones in place. m_shown and m_actionButtons must change together
    // here, because actionButton() looks up an index in one and uses it in the other.
    if (wanted != m_shown) {
        for (QToolButton *b : std::as_const(m_actionButtons))
            delete b;
        m_actionButtons.clear();
        m_shown = wanted;
        for (ChatHeaderAction action : wanted) {
            auto *b = new QToolButton(this);
            const ActionLook look = actionLook(action);
            b->setAutoRaise(true);
            b->setIcon(makeIcon(look.icon, look.color, 24));
            b->setIconSize(QSize(24, 24));
            b->setToolTip(chatHeaderActionTooltip(action));
            b->setAccessibleName(chatHeaderActionTooltip(action));
            const int side = compact ? 40 : 48;
            b->setFixedSize(side, side);
            b->setStyleSheet(AppTheme::roundButtonStyleSheet(side));
            b->setCursor(Qt::PointingHandCursor);
            b->setFocusPolicy(Qt::NoFocus);
            // The action is captured by value, since the loop variable is gone by the time of a
            // click.
            connect(b, &QToolButton::clicked, this, [this, action] { trigger(action); });
            if (isCallAction(action))
                b->installEventFilter(this);
            m_actionsLayout->addWidget(b);
            m_actionButtons << b;
        }
    }
    // Done outside the block above because the selected count can change while the list stays the
    // same. With a count of 0 the button is disabled, and trigger() then refuses the action too.
    if (QToolButton *del = actionButton(ChatHeaderAction::DeleteSelected))
        del->setEnabled(m_data.selectedCount > 0);
    fitActions();
    update();
}

// Chooses which buttons stay visible at the current width and puts the rest in m_overflow for the
// "More" menu. Runs after every rebuild and every resize, as either can change the outcome. Hidden
// buttons are kept, not deleted, so they can come back when the header widens.
void ChatHeader::fitActions()
{
    if (!m_more)
        return;
    const bool compact = m_form == Form::Compact;
    const int side = compact ? 40 : 48;
    // One button plus the gap beside it: 40 + 0 = 40 in the compact form, 48 + 2 = 50 in the full
    // one.
    const int step = side + m_actionsLayout->spacing();
    const QMargins margins = layout()->contentsMargins();
    // Worked out from the header's own width and fixed sizes, not from the current layout, so
    // showing or hiding buttons does not feed back into the result. A full header 600 wide leaves
    // 600 - 4 - 4 - 48 = 544, less kMinTitleWidth. The value can be negative in a narrow header.
    int room = width() - margins.left() - margins.right() - kMinTitleWidth;
    if (m_back)
        room -= m_back->width();
    const int all = int(m_shown.size());
    int fit = all;
    // Five compact buttons need 200 pixels. With room for 130 they do not fit, and (130 - 40) / 40
    // gives 2 kept beside "More". With exactly 200 all five stay and no place is set aside for
    // "More". The std::max turns a negative result into 0.
    if (all * step > room) {
        // "More" takes one place; what is left holds the buttons kept.
        fit = std::max(0, (room - step) / step);
    }
    // Which buttons stay: the calls and the selection's own buttons first,
    // then the others from the right end.
    const auto primary = [](ChatHeaderAction a) {
        return a == ChatHeaderAction::VoiceCall || a == ChatHeaderAction::VideoCall
               || a == ChatHeaderAction::DeleteSelected || a == ChatHeaderAction::CancelSelection;
    };
    // Holds indices into m_shown, most important first. For SelectMessages, ClearHistory, Safety,
    // VoiceCall, VideoCall it becomes 4, 3, 2, 1, 0, so two places go to the calls and a third to
    // Safety.
    QList<int> order;
    for (int i = all - 1; i >= 0; --i)
        if (primary(m_shown[i]))
            order << i;
    for (int i = all - 1; i >= 0; --i)
        if (!primary(m_shown[i]))
            order << i;
    QSet<int> kept;
    for (int i = 0; i < std::min(fit, all); ++i)
        kept.insert(order[i]);
    // The selection's buttons never hide: there is no title to make room for.
    if (m_data.selectionMode) {
        for (int i = 0; i < all; ++i)
            kept.insert(i);
    }
    // Walks the buttons in display order rather than in order of importance, so the menu lists its
    // entries in the same sequence the bar would have shown them.
    m_overflow.clear();
    for (int i = 0; i < all; ++i) {
        const bool show = kept.contains(i);
        if (QToolButton *b = m_actionButtons.value(i))
            b->setVisible(show);
        if (!show)
            m_overflow << m_shown[i];
    }
    m_more->setVisible(!m_overflow.isEmpty());
}

// The entries are fixed when the menu opens. If the data changes while it is up, trigger() checks
// the action again and drops one that is no longer offered or enabled.
void ChatHeader::showMoreMenu()
{
    if (m_overflow.isEmpty())
        return;
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("chatHeaderMore"));
    // popup() returns at once and the menu lives on after this method, so it deletes itself on
    // closing; otherwise each opening would leave another menu behind as a child of the header.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (ChatHeaderAction action : std::as_const(m_overflow)) {
        const ActionLook look = actionLook(action);
        QAction *entry = menu->addAction(makeIcon(look.icon, look.color, 20), chatHeaderActionTooltip(action), this,
                                         [this, action] { trigger(action); });
        // Stands in for the Enter event that eventFilter() reports for a visible call button.
        if (isCallAction(action))
            connect(entry, &QAction::hovered, this, &ChatHeader::callButtonHovered);
    }
    const QRect anchor(m_more->mapToGlobal(QPoint(0, 0)), m_more->size());
    // The size hint is read only after all entries are added, since they determine it. Both the
    // anchor and the position passed to popup() are in global coordinates.
    menu->popup(AnchoredPopup::rectBeside(menu->sizeHint(), anchor, AnchoredPopup::visibleArea(window())).topLeft());
}

void ChatHeader::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    fitActions();
}

void ChatHeader::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    clearStaleHover();
}

void ChatHeader::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Back from a call page or window: the pointer may be far from here.
    if (event->type() == QEvent::ActivationChange)
        clearStaleHover();
}

// Qt sets WA_UnderMouse on entering a widget and clears it on leaving, so a missed leave event
// would keep a button drawn as hovered. This only ever clears the flag, and only on buttons that
// are hidden or do not contain the pointer's actual position.
void ChatHeader::clearStaleHover()
{
    QList<QToolButton *> buttons = m_actionButtons;
    buttons << m_more;
    if (m_back)
        buttons << m_back;
    for (QToolButton *b : std::as_const(buttons)) {
        if (!b || !b->testAttribute(Qt::WA_UnderMouse))
            continue;
        if (b->isVisible() && b->rect().contains(b->mapFromGlobal(QCursor::pos())))
            continue;
        b->setAttribute(Qt::WA_UnderMouse, false);
        b->update();
    }
}

// Asks whether the action is enabled, not whether its button is visible, so entries of the "More"
// menu work although their buttons are hidden.
void ChatHeader::trigger(ChatHeaderAction action)
{
    if (!actionEnabled(action))
        return;
    switch (action) {
    case ChatHeaderAction::ChannelOptions: Q_EMIT channelMenuRequested(); break;
    case ChatHeaderAction::GroupSettings: Q_EMIT groupSettingsRequested(); break;
    case ChatHeaderAction::RenameGroup: Q_EMIT renameGroupRequested(); break;
    case ChatHeaderAction::SelectMessages: Q_EMIT selectMessagesRequested(); break;
    case ChatHeaderAction::ClearHistory: Q_EMIT clearHistoryRequested(); break;
    case ChatHeaderAction::Safety: Q_EMIT safetyRequested(); break;
    case ChatHeaderAction::VoiceCall: Q_EMIT voiceCallRequested(); break;
    case ChatHeaderAction::VideoCall: Q_EMIT videoCallRequested(); break;
    case ChatHeaderAction::DeleteSelected: Q_EMIT deleteSelectedRequested(); break;
    case ChatHeaderAction::CancelSelection: Q_EMIT cancelSelectionRequested(); break;
    }
}

// The group test comes first, so data marked both group and channel opens the group settings. A
// plain channel does nothing, nor does a peer id of 0 or below.
void ChatHeader::onTitleTapped()
{
    if (m_form == Form::Compact && m_data.selectionMode)
        return;
    if (m_data.isGroup)
        Q_EMIT groupSettingsRequested();
    else if (m_data.isChannel)
        return;
    else if (m_data.peerId > 0)
        Q_EMIT peerProfileRequested();
}

bool ChatHeader::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_titleArea && event->type() == QEvent::MouseButtonRelease) {
        auto *me = static_cast<QMouseEvent *>(event);
        // The release must fall inside the title area, so pressing there and dragging away before
        // letting go cancels the tap.
        if (me->button() == Qt::LeftButton && m_titleArea->rect().contains(me->position().toPoint()))
            onTitleTapped();
        return true;
    }
    // The filter sits on the title area and the call buttons, so ruling out the first leaves just
    // the calls. The event is passed on, and the button still gets its normal hover look.
    if (event->type() == QEvent::Enter && watched != m_titleArea)
        Q_EMIT callButtonHovered();
    return QWidget::eventFilter(watched, event);
}

// Fills the whole background itself, as the constructor turned off both the styled and the
// automatic one. The line goes on top of that fill in the last pixel row, which is y = 55 at a
// height of 56.
void ChatHeader::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), AppTheme::surface);
    if (m_form == Form::Compact) {
        // A hairline in place of the 0.5 elevation.
        p.fillRect(QRect(0, height() - 1, width(), 1), ChatColors::shadowInk(26));
    } else {
        p.fillRect(QRect(0, height() - 1, width(), 1), AppTheme::divider);
    }
}

// Returns what the title is set to show before any eliding, so in a compact selection this is the
// count text and not the chat's name.
QString ChatHeader::titleText() const
{
    return m_title->fullText();
}

int ChatHeader::titleLines() const
{
    return m_title->shownLines();
}

QString ChatHeader::statusText() const
{
    return m_status->fullText();
}

// Uses isHidden() rather than isVisible(), as do the similar checks below: it tells whether the
// widget itself was hidden, and so gives the right answer even before the window is on screen.
bool ChatHeader::statusShown() const
{
    return !m_status->isHidden();
}

bool ChatHeader::statusOnline() const
{
    return m_data.statusOverride.isEmpty() && chatStatusOnline(m_data.status);
}

bool ChatHeader::premiumShown() const
{
    return !m_premium->isHidden();
}

bool ChatHeader::lockShown() const
{
    return !m_lock->isHidden();
}

bool ChatHeader::backShown() const
{
    return m_back != nullptr && !m_back->isHidden();
}

// Lists every action offered, including those currently moved into the "More" menu.
QList<ChatHeaderAction> ChatHeader::shownActions() const
{
    return m_shown;
}

bool ChatHeader::actionEnabled(ChatHeaderAction action) const
{
    const QToolButton *b = actionButton(action);
    return b != nullptr && b->isEnabled();
}

// Returns null for an action that is not offered now. One in the "More" menu still has its button,
// only hidden.
QToolButton *ChatHeader::actionButton(ChatHeaderAction action) const
{
    const int i = m_shown.indexOf(action);
    return i < 0 ? nullptr : m_actionButtons.value(i);
}
