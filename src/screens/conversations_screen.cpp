/*
 * Draws the home screen: a list pane with header, search, tabs and a stacked body, joined by side
 * navigation and a chat pane when wide. Input goes to m_state or starts a coroutine; the state's
 * changed signal leads to render, which picks the body page and ends in renderPane. An open chat
 * is a view in the pane or a page on the navigator, and crossing the width limit turns one into
 * the other with its draft. Coroutines that touch the screen after a wait check through a QPointer
 * that it still exists.
 */
#include "screens/conversations_screen.h"

#include "widgets/navigator.h"
#include "widgets/progress_ring.h"
#include "widgets/snack_bar.h"
#include "providers/auth_provider.h"
#include "chat/chat_service.h"
#include "net/api_exception.h"
#include "net/service_reach.h"
#include "services/media/media_cache_service.h"
#include "theme/app_theme.h"
#include "theme/icons.h"
#include "theme/style.h"
#include "utils/display_text.h"
#include "screens/apps_screen.h"
#include "screens/channels_screen.h"
#include "screens/chat_screen.h"
#include "widgets/chat/chat_composer.h"
#include "widgets/conversation_list_view.h"
#include "widgets/home_side_nav.h"
#include "widgets/anchored_popup.h"
#include "widgets/pin_dialog.h"
#include "widgets/premium_badge.h"
#include "widgets/user_avatar.h"
#include "widgets/yurntesk_logo.h"

#include <QAction>
#include <QCursor>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>

namespace {
// The unsent text of a chat view, carried over when it changes form.
QString draftOf(QWidget *chat)
{
    // The chat factory may return any widget, such as the placeholder from makeChat, so a view
    // that is not a ChatScreen or has no composer counts as having no draft.
    auto *view = qobject_cast<ChatScreen *>(chat);
    return view && view->composer() ? view->composer()->text() : QString();
}

// The other half of draftOf. An empty draft is not written, so whatever the new view's composer
// already holds is left alone.
void setDraft(QWidget *chat, const QString &draft)
{
    auto *view = qobject_cast<ChatScreen *>(chat);
    if (view && view->composer() && !draft.isEmpty())
        view->composer()->setText(draft);
}
} // namespace

namespace {
// Builds the notice labels of the body and the empty pane. The object name is how style sheets and
// lookups find the label.
QLabel *centredLabel(const QString &text, const QString &name, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(name);
    // Some of these labels later show error messages or the user's own search text; plain format
    // keeps markup in them from being interpreted.
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    l->setStyleSheet(QStringLiteral("color: %1; padding: 24px;").arg(AppTheme::muted.name()));
    return l;
}

// Sized here rather than by the theme's filled buttons (16 px text, 48 px
// tall), which would push the four chips past the 340 px list pane; tight
// enough that all four stand whole in a 300 px window.
const char *const kChipStyle = "QPushButton { background: %2; color: %3; border: none; border-radius: %6px;"
                               " padding: 4px 9px; min-height: 0; font-size: %7px; font-weight: 500; }"
                               "QPushButton:hover { background: %4; border-radius: %6px; }"
                               "QPushButton:checked { background: %5; color: %1; }";
} // namespace

// Render passes the trimmed search, so typing "  ann " reads: No users found for “ann”.
QString ConversationsScreen::noUsersText(const QString &query)
{
    return QStringLiteral("No users found for “") + query + QStringLiteral("”");
}

// The widgets are built before any signal is connected or any render runs, because the render
// methods use them without null checks.
ConversationsScreen::ConversationsScreen(const AppContext &ctx, QWidget *parent)
    : QWidget(parent)
    , m_ctx(ctx)
    , m_state(new ConversationsScreenState(ctx.chat, ctx.auth, ctx.calls, ctx.notifications, this))
{
    setObjectName(QStringLiteral("conversationsScreen"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, AppTheme::screenBackground);
    setPalette(pal);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    m_sideNav = new HomeSideNav(this);
    // The navigation index is cast straight to InboxTab, and render casts back with int(tab), so
    // the entries of the side navigation must stand in the order of the enum.
    connect(m_sideNav, &HomeSideNav::tabChosen, this, [this](int i) { m_state->setTab(InboxTab(i)); });
    connect(m_sideNav, &HomeSideNav::settingsRequested, this, [this] { openSettings(); });
    row->addWidget(m_sideNav);

    buildListPane();
    row->addWidget(m_listPane);

    m_rightPane = new QWidget(this);
    m_rightPane->setObjectName(QStringLiteral("rightPane"));
    auto *rightLayout = new QVBoxLayout(m_rightPane);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    m_rightStack = new QStackedWidget(m_rightPane);
    rightLayout->addWidget(m_rightStack);
    m_emptyThread = new QWidget(m_rightStack);
    m_emptyThread->setObjectName(QStringLiteral("emptyThread"));
    auto *empty = new QVBoxLayout(m_emptyThread);
    empty->addStretch(1);
    empty->addWidget(new YurnTeskLogo(YurnTeskLogoStyle::stacked, 72, m_emptyThread), 0, Qt::AlignHCenter);
    empty->addSpacing(16);
    auto *hint = centredLabel(QString::fromUtf8(kSelectChatText), QStringLiteral("emptyThreadText"), m_emptyThread);
    empty->addWidget(hint);
    empty->addStretch(1);
    m_rightStack->addWidget(m_emptyThread);
    row->addWidget(m_rightPane, 1);

    // Connected before start() below, so a change announced while starting is already drawn.
    connect(m_state, &ConversationsScreenState::changed, this, &ConversationsScreen::render);
    if (m_ctx.auth)
        connect(m_ctx.auth, &AuthProvider::changed, this, &ConversationsScreen::renderHeader);

    // The order matters. applyLayout records the first layout, which therefore does not count as a
    // flip between wide and narrow; then the state starts, and the closing render draws its
    // present condition even if start() announced nothing.
    renderHeader();
    applyLayout();
    m_state->start();
    render();
}

ConversationsScreen::~ConversationsScreen() = default;

// Fills the list column from top to bottom: header, search field, tab chips, then the stacked
// body. The pages for apps and channels are not made here but by render, on the first visit to
// their tab.
void ConversationsScreen::buildListPane()
{
    m_listPane = new QWidget(this);
    m_listPane->setObjectName(QStringLiteral("listPane"));
    // The list's notices stay in its column, clear of the chat beside it.
    SnackBar::markPane(m_listPane);
    m_listPane->setAutoFillBackground(true);
    QPalette pal = m_listPane->palette();
    pal.setColor(QPalette::Window, AppTheme::surface);
    m_listPane->setPalette(pal);
    auto *column = new QVBoxLayout(m_listPane);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header: who is signed in, the product mark and the compose menu.
    auto *header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 8, 8);
    header->setSpacing(10);
    m_meAvatar = new UserAvatar(m_listPane);
    m_meAvatar->setMediaSource(m_ctx.mediaCache);
    m_meAvatar->setObjectName(QStringLiteral("meAvatar"));
    m_meAvatar->setRadius(22);
    m_meAvatar->setShowPresence(true);
    m_meAvatar->setOnline(true);
    m_meAvatar->setCursor(Qt::PointingHandCursor);
    // The avatar's clicks are not taken from a signal; eventFilter watches for the left button's
    // release and opens the settings.
    m_meAvatar->installEventFilter(this);
    header->addWidget(m_meAvatar);
    auto *who = new QVBoxLayout;
    who->setSpacing(2);
    auto *nameRow = new QHBoxLayout;
    nameRow->setSpacing(PremiumBadge::kGap);
    m_meName = new QLabel(m_listPane);
    m_meName->setObjectName(QStringLiteral("meName"));
    m_meName->setTextFormat(Qt::PlainText);
    m_meName->setFont(Style::font(Style::Text::input, 700));
    nameRow->addWidget(m_meName);
    m_meBadge = new PremiumBadge(18, false, m_listPane);
    m_meBadge->hide();
    nameRow->addWidget(m_meBadge);
    nameRow->addStretch(1);
    who->addLayout(nameRow);
    m_wordmark = new YurnTeskLogo(YurnTeskLogoStyle::wordmark, 18, m_listPane);
    who->addWidget(m_wordmark, 0, Qt::AlignLeft);
    // Shares its place under the name with the wordmark; render shows one of the two, depending on
    // whether the service is reached.
    m_connecting = new QLabel(ServiceReach::connectingText(), m_listPane);
    m_connecting->setObjectName(QStringLiteral("listConnecting"));
    m_connecting->setTextFormat(Qt::PlainText);
    m_connecting->setFont(Style::font(Style::Text::small, 500));
    m_connecting->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::css(AppTheme::muted)));
    // The line keeps the wordmark's height, so the header does not move.
    m_connecting->setFixedHeight(m_wordmark->sizeHint().height());
    m_connecting->hide();
    who->addWidget(m_connecting, 0, Qt::AlignLeft);
    header->addLayout(who, 1);
    m_compose = new QToolButton(m_listPane);
    m_compose->setObjectName(QStringLiteral("composeButton"));
    m_compose->setText(QString::fromUtf8("✎"));
    m_compose->setToolTip(QStringLiteral("Compose"));
    m_compose->setAutoRaise(true);
    m_compose->setFocusPolicy(Qt::TabFocus);
    m_compose->setCursor(Qt::PointingHandCursor);
    m_compose->setFixedSize(36, 36);
    // The two colours of the first arg() call fill %1 and %2; each later call takes the lowest
    // number left, so the radius becomes %3 and the font size %4. Reordering the calls would swap
    // the values.
    m_compose->setStyleSheet(
        QStringLiteral("QToolButton { border: none; border-radius: %3px; font-size: %4px; color: %1; }"
                       "QToolButton:hover { background: %2; }")
            .arg(AppTheme::textColor.name(), AppTheme::hoverFill.name())
            .arg(Style::Radius::round36)
            .arg(Style::px(Style::Text::title)));
    // This menu is built once and kept, unlike the row menus from replaceMenu, which delete
    // themselves on closing. It is not set as the button's own menu, because showComposeMenu works
    // out the position itself.
    auto *compose = new QMenu(m_compose);
    compose->setObjectName(QStringLiteral("composeMenu"));
    addNewEntries(compose);
    compose->addAction(QStringLiteral("Settings"), this, [this] { openSettings(); });
    compose->addAction(QStringLiteral("Log out"), this, [this] {
        if (m_ctx.auth)
            m_ctx.auth->logout();
    });
    m_composeMenu = compose;
    connect(m_compose, &QToolButton::clicked, this, &ConversationsScreen::showComposeMenu);
    header->addWidget(m_compose, 0, Qt::AlignTop);
    column->addLayout(header);

    m_search = new QLineEdit(m_listPane);
    m_search->setObjectName(QStringLiteral("searchField"));
    m_search->setPlaceholderText(QStringLiteral("Search"));
    m_search->addAction(makeIcon(Icon::search, AppTheme::muted, 16), QLineEdit::LeadingPosition);
    // The state filters and searches on every edit, including a clear() made by the code, which is
    // how Esc and openPageForConversation bring back the unfiltered list.
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString &text) { m_state->onSearchChanged(text); });
    m_search->installEventFilter(this);
    auto *searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(12, 0, 12, 8);
    searchRow->addWidget(m_search);
    column->addLayout(searchRow);

    // The tab chips scroll sideways when the pane is narrow. A bar would
    // cover the chips in this short row, so the row scrolls without one.
    auto *chipsArea = new QScrollArea(m_listPane);
    chipsArea->setObjectName(QStringLiteral("tabChips"));
    chipsArea->setFrameShape(QFrame::NoFrame);
    chipsArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chipsArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chipsArea->setWidgetResizable(true);
    chipsArea->setFixedHeight(44);
    auto *chips = new QWidget(chipsArea);
    auto *chipRow = new QHBoxLayout(chips);
    chipRow->setContentsMargins(12, 4, 8, 8);
    chipRow->setSpacing(4);
    // The position of a label is its InboxTab value: the click handler casts the index to the
    // enum, and render and tabChip cast the enum back to the index. A new tab must be added here
    // at the matching place.
    const char *const labels[] = {"Chats", "Groups", "Channels", "Apps"};
    for (int i = 0; i < 4; ++i) {
        auto *chip = new QPushButton(QString::fromLatin1(labels[i]), chips);
        chip->setObjectName(QStringLiteral("tabChip") + QString::fromLatin1(labels[i]));
        chip->setCheckable(true);
        chip->setFocusPolicy(Qt::TabFocus);
        // The five colours go in with one arg() call as %1 to %5, then the radius becomes %6 and
        // the font size %7. The number of a placeholder decides, not where it stands in the style:
        // %1, the checked text colour, comes last there.
        chip->setStyleSheet(QString::fromLatin1(kChipStyle)
                                .arg(AppTheme::primary.name(), AppTheme::css(AppTheme::fieldFill),
                                     AppTheme::css(AppTheme::textColor), AppTheme::css(AppTheme::divider),
                                     AppTheme::css(AppTheme::accentTint))
                                .arg(Style::Radius::control)
                                .arg(Style::px(Style::Text::body)));
        // The chip only asks for the tab. Which chip is checked is decided by render from the
        // state, so the side navigation and the chips agree.
        connect(chip, &QPushButton::clicked, this, [this, i] { m_state->setTab(InboxTab(i)); });
        chipRow->addWidget(chip);
        m_chips.append(chip);
    }
    chipRow->addStretch(1);
    chipsArea->setWidget(chips);
    column->addWidget(chipsArea);

    // One page of this stack shows at a time. The list page serves three of the bodies in render:
    // a partly loaded list, the full list and found users.
    m_body = new QStackedWidget(m_listPane);
    m_body->setObjectName(QStringLiteral("body"));
    m_loadingLabel = centredLabel(QString::fromUtf8(kLoadingText), QStringLiteral("loadingText"), m_body);
    m_body->addWidget(m_loadingLabel);

    m_errorPage = new QWidget(m_body);
    m_errorPage->setObjectName(QStringLiteral("errorPage"));
    auto *errorColumn = new QVBoxLayout(m_errorPage);
    errorColumn->addStretch(1);
    // Empty until render fills in the state's error text.
    m_errorLabel = centredLabel(QString(), QStringLiteral("errorText"), m_errorPage);
    errorColumn->addWidget(m_errorLabel);
    m_retry = new QPushButton(QStringLiteral("Retry"), m_errorPage);
    m_retry->setObjectName(QStringLiteral("retryButton"));
    // Asks for the same load as a pull to refresh, but without the list's refresh indicator, since
    // the list is not the page on show.
    connect(m_retry, &QPushButton::clicked, this, [this] { m_state->load(false); });
    errorColumn->addWidget(m_retry, 0, Qt::AlignHCenter);
    errorColumn->addStretch(1);
    m_body->addWidget(m_errorPage);

    m_list = new ConversationListView(m_body);
    m_list->setMediaSource(m_ctx.mediaCache);
    connect(m_list, &ConversationListView::conversationActivated, this, [this](const Conversation &c) { openChat(c); });
    connect(m_list, &ConversationListView::conversationMenuRequested, this,
            [this](const Conversation &c) { showRowMenu(c); });
    connect(m_list, &ConversationListView::userActivated, this, [this](const User &u) { openUserChat(u); });
    connect(m_list, &ConversationListView::refreshRequested, this, [this] { refresh(); });
    m_body->addWidget(m_list);

    m_noChatsLabel = centredLabel(QString::fromUtf8(kNoChatsText), QStringLiteral("noChatsText"), m_body);
    m_body->addWidget(m_noChatsLabel);

    m_searchingPage = new QWidget(m_body);
    m_searchingPage->setObjectName(QStringLiteral("searchingPage"));
    auto *spin = new QVBoxLayout(m_searchingPage);
    spin->addStretch(1);
    spin->addWidget(new ProgressRing(28, 3, AppTheme::primary, m_searchingPage), 0, Qt::AlignHCenter);
    spin->addStretch(1);
    m_body->addWidget(m_searchingPage);

    m_noUsersLabel = centredLabel(QString(), QStringLiteral("noUsersText"), m_body);
    m_body->addWidget(m_noUsersLabel);
    column->addWidget(m_body, 1);
}

// Yields null for a tab without a chip, because value() returns a default for an index out of
// range.
QPushButton *ConversationsScreen::tabChip(InboxTab tab) const
{
    return m_chips.value(int(tab));
}

// Reads back the notice on show. The static_cast holds because the three pages compared are labels
// themselves, while the error page is a container whose label is read separately. For lists, the
// spinner, apps and channels the result is empty.
QString ConversationsScreen::bodyText() const
{
    QWidget *page = m_body->currentWidget();
    if (page == m_loadingLabel || page == m_noChatsLabel || page == m_noUsersLabel)
        return static_cast<QLabel *>(page)->text();
    if (page == m_errorPage)
        return m_errorLabel->text();
    return {};
}

// Takes the minimum width from the contents of the list pane alone. With the hint of the whole
// row, a wide layout would also count the side navigation and the chat pane, and the window could
// be held too wide to ever reach the narrow layout.
QSize ConversationsScreen::minimumSizeHint() const
{
    QSize hint = QWidget::minimumSizeHint();
    if (m_listPane && m_listPane->layout())
        hint.setWidth(m_listPane->layout()->totalMinimumSize().width());
    return hint;
}

void ConversationsScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    applyLayout();
}

// Shows or hides the parts that belong to the wide layout and, when the layout has flipped since
// the last call, starts the move of an open chat. Called on every resize, so the costly part runs
// only on a flip.
void ConversationsScreen::applyLayout()
{
    const bool wide = isWide();
    m_sideNav->setVisible(wide);
    m_rightPane->setVisible(wide);
    if (wide) {
        m_listPane->setFixedWidth(kListPaneWidth);
    } else {
        // setFixedWidth set both the minimum and the maximum, so both have to be released for the
        // pane to fill a narrow window.
        m_listPane->setMinimumWidth(0);
        m_listPane->setMaximumWidth(QWIDGETSIZE_MAX);
    }
    // m_laidOutWide is empty before the first call, so that call never counts as a flip. Going
    // from wide to narrow compares true with false, and the render and the move below follow.
    const bool flipped = m_laidOutWide && *m_laidOutWide != wide;
    m_laidOutWide = wide;
    if (flipped) {
        render(); // the highlighted row depends on the layout
        // Later: the navigator may be laying out its pages right now.
        if (!wide)
            QMetaObject::invokeMethod(this, &ConversationsScreen::paneChatToPage, Qt::QueuedConnection);
    }
}

// The navigator's page may be this screen or a widget that contains it; both count. Without a
// navigator, or with it empty, the answer is no.
bool ConversationsScreen::homeOnTop() const
{
    Navigator *nav = navigator();
    QWidget *top = nav ? nav->top() : nullptr;
    return top && (top == this || top->isAncestorOf(this));
}

// Turns the chat in the pane into a page after the window became narrow. It runs queued, so by now
// the selection may have changed or another page may lie on top; each condition is checked again
// and the call does nothing if one fails. renderPane keeps a matching pane view even when narrow,
// which is why there is still a view to take over here.
void ConversationsScreen::paneChatToPage()
{
    const std::optional<Conversation> selected = m_state->selected();
    if (!m_paneChat || !selected || m_paneChatId != selected->id() || !homeOnTop())
        return;
    // Read before the pane's view is deleted, since the text lives only in its composer.
    const QString draft = draftOf(m_paneChat);
    QWidget *page = nullptr;
    try {
        page = makeChat(*selected, false);
    } catch (const std::exception &e) {
        SnackBar::show(m_listPane, QString::fromUtf8(kCouldNotOpen) + errorText(e));
    }
    if (!page)
        return; // the pane keeps it for when the window widens again
    // Now, not later: its end would clear the active conversation after
    // the page has set it.
    m_rightStack->removeWidget(m_paneChat);
    delete m_paneChat;
    m_paneChatId = 0;
    m_rightStack->setCurrentWidget(m_emptyThread);
    setDraft(page, draft);
    // Deleting the pane's view may have cleared the active conversation, so it is set again before
    // the page goes up.
    if (const auto setActive = m_state->notifier().setActiveConversation)
        setActive(selected->id());
    // Not awaited: the task runs up to the push at once and then goes on by itself until the page
    // closes, clearing the active conversation and reloading the list at that point.
    pushChat(*selected, page);
}

// The reverse move, when a pushed page has become wide enough. Only the top page is moved; with
// something lying over the chat, the page stays as it is.
void ConversationsScreen::pageChatToPane()
{
    Navigator *nav = navigator();
    if (!m_pushedChat || !m_pushedConversation || !nav || nav->top() != m_pushedChat
        || m_pushedChat->width() < kWideMinWidth)
        return;
    // A copy, because pushChat resets m_pushedConversation once the page is gone.
    const Conversation conversation = *m_pushedConversation;
    // Kept in a member rather than a local, since the pane's view may be built only by a later
    // render; renderPane hands the text over and clears it.
    m_carriedDraft = draftOf(m_pushedChat);
    // Must come before the delete. The end of the page resumes pushChat, which looks for this
    // entry to tell a move from an ordinary close and to leave the conversation active.
    m_movedToPane.append(m_pushedChat.data());
    delete m_pushedChat.data(); // the navigator drops it and ends its wait
    // The pane's view is built now, or once this screen has its new width.
    m_state->select(conversation);
    // The deleted page no longer blocks the pane: renderPane tests the m_pushedChat pointer as
    // well as the id, and the pointer is null even if pushChat has not yet reset the id.
    renderPane();
    if (const auto setActive = m_state->notifier().setActiveConversation)
        setActive(conversation.id());
}

std::optional<qint64> ConversationsScreen::highlightedId() const
{
    // Narrow, the chat open as a page is the one to mark; wide, the one in
    // the pane.
    if (!isWide())
        return m_pushedChatId;
    return m_state->selected() ? std::optional<qint64>(m_state->selected()->id()) : std::nullopt;
}

// Handles three watched widgets: the pushed chat page, the search field and the avatar. Only the
// Esc that ends a search is swallowed; other events go on to their widget.
bool ConversationsScreen::eventFilter(QObject *watched, QEvent *event)
{
    // Hidden under its chat page this screen hears of no resize; the page does.
    if (watched == m_pushedChat && event->type() == QEvent::Resize && m_pushedChat->width() >= kWideMinWidth)
        QMetaObject::invokeMethod(this, &ConversationsScreen::pageChatToPane, Qt::QueuedConnection);
    if (watched == m_search && event->type() == QEvent::KeyPress) {
        // Esc ends a search: the field empties and the whole list is back.
        const auto *key = static_cast<QKeyEvent *>(event);
        // With the field already empty, or with a modifier held, Esc is left to whoever else
        // handles it.
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier && !m_search->text().isEmpty()) {
            m_search->clear();
            return true;
        }
    }
    if (watched == m_meAvatar && event->type() == QEvent::MouseButtonRelease) {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton)
            openSettings();
    }
    return QWidget::eventFilter(watched, event);
}

// Draws the signed-in user, and runs whenever the auth provider reports a change. Without a user
// it falls back to the name "You", id 0, no picture and no badge, so nothing of the previous user
// stays on screen.
void ConversationsScreen::renderHeader()
{
    const std::optional<User> me = m_state->me();
    const QString name = me ? DisplayText::isolated(me->name()) : QStringLiteral("You");
    if (m_meName->text() != name)
        m_meName->setText(name);
    m_meAvatar->setName(name);
    m_meAvatar->setId(me ? me->id() : 0);
    m_meAvatar->setAvatarUrl(me ? me->resolvedAvatarUrl() : QString());
    m_meBadge->setVisible(me && me->premiumActive());
}

// Brings the whole screen in line with the state. It runs on each change and on layout flips and
// page pushes, so it must be cheap to repeat; work that belongs to entering a tab is guarded by
// comparing the body with m_shownBody.
void ConversationsScreen::render()
{
    const InboxBody body = m_state->body();
    const std::optional<qint64> me = m_state->myUserId();
    const std::optional<qint64> selectedId = highlightedId();

    // While the list does not reach the service, what it shows is stale:
    // the header says so and nobody is shown online.
    const bool unreachable = m_state->serviceUnreachable();
    m_wordmark->setVisible(!unreachable);
    m_connecting->setVisible(unreachable);
    m_meAvatar->setOnline(!unreachable);
    m_list->setPresenceKnown(!unreachable);

    m_sideNav->setCurrent(int(m_state->tab()));
    for (int i = 0; i < m_chips.size(); ++i)
        m_chips[i]->setChecked(i == int(m_state->tab()));

    switch (body) {
    case InboxBody::apps:
        // Made afresh on every visit, so each visit loads the directory.
        if (m_shownBody != body || !m_apps) {
            if (m_apps) {
                m_body->removeWidget(m_apps);
                // Deleted later, because this render may have been set off from within the old
                // page.
                m_apps->deleteLater();
            }
            m_apps = new AppsScreen(m_ctx, m_body);
            m_body->addWidget(m_apps);
        }
        m_body->setCurrentWidget(m_apps);
        break;
    case InboxBody::channels:
        if (!m_channels) {
            m_channels = new ChannelsScreen(
                m_ctx, [this](Conversation c) { return openChat(std::move(c)); }, m_body);
            m_body->addWidget(m_channels);
        }
        // Loads on arrival in the tab only. Without the test every state change while the tab is
        // open would start another load.
        if (m_shownBody != body)
            m_channels->load();
        m_body->setCurrentWidget(m_channels);
        break;
    case InboxBody::loading: {
        // A long first list: its first screen while the rest is read.
        const QList<Conversation> head = m_state->filteredHead();
        if (!head.isEmpty()) {
            m_list->setContent({}, head, me, selectedId);
            m_body->setCurrentWidget(m_list);
        } else {
            m_body->setCurrentWidget(m_loadingLabel);
        }
        break;
    }
    case InboxBody::error:
        m_errorLabel->setText(m_state->error().value_or(QString()));
        m_body->setCurrentWidget(m_errorPage);
        break;
    case InboxBody::list: {
        // The list body can hold both kinds of row: users matching the search and the filtered
        // conversations. The foundUsers body below passes an empty conversation list instead.
        const QList<User> users = m_state->listedSearchUsers();
        m_list->setContent(users, m_state->filtered(), me, selectedId);
        m_body->setCurrentWidget(m_list);
        break;
    }
    case InboxBody::noChats: m_body->setCurrentWidget(m_noChatsLabel); break;
    case InboxBody::searching: m_body->setCurrentWidget(m_searchingPage); break;
    case InboxBody::foundUsers:
        m_list->setContent(m_state->searchUsers(), {}, me, selectedId);
        m_body->setCurrentWidget(m_list);
        break;
    case InboxBody::noUsersFound:
        m_noUsersLabel->setText(noUsersText(m_state->searchText().trimmed()));
        m_body->setCurrentWidget(m_noUsersLabel);
        break;
    }
    // Set after the switch, which needs the previous value to recognise an arrival in a tab.
    m_shownBody = body;
    renderPane();
}

// Makes the right pane match the selection. A view already showing the selected id is kept, so its
// draft and scroll position survive the frequent renders. Otherwise the old view goes, and a new
// one is built only if there is a selection, the layout is wide and the chat is not open as a
// page.
void ConversationsScreen::renderPane()
{
    const std::optional<Conversation> &selected = m_state->selected();
    if (selected && m_paneChat && m_paneChatId == selected->id())
        return;
    if (m_paneChat) {
        // Deleted later: the view may be inside one of its own handlers.
        m_rightStack->removeWidget(m_paneChat);
        m_paneChat->hide();
        m_paneChat->deleteLater();
        m_paneChat = nullptr;
        m_paneChatId = 0;
    }
    // Narrow, or open as a page: the pane builds no second view of it.
    if (!selected || !isWide() || (m_pushedChat && m_pushedChatId == selected->id())) {
        m_rightStack->setCurrentWidget(m_emptyThread);
        return;
    }
    QWidget *chat = nullptr;
    try {
        chat = makeChat(*selected, true);
    } catch (const std::exception &e) {
        SnackBar::show(m_listPane, QString::fromUtf8(kCouldNotOpen) + errorText(e));
    }
    // Reached when the factory threw or returned null. The carried draft is not cleared in this
    // case, so a later attempt can still hand it over.
    if (!chat) {
        m_rightStack->setCurrentWidget(m_emptyThread);
        return;
    }
    setDraft(chat, m_carriedDraft);
    m_carriedDraft.clear();
    m_paneChat = chat;
    m_paneChatId = selected->id();
    m_rightStack->addWidget(chat);
    m_rightStack->setCurrentWidget(chat);
}

// Builds a chat view for the pane (embedded) or for the navigator. The factory may throw or return
// null, and callers handle both. The placeholder has no parent; the stack or navigator it is put
// into takes it over.
QWidget *ConversationsScreen::makeChat(const Conversation &conversation, bool embedded)
{
    if (m_chatFactory)
        return m_chatFactory(m_ctx, conversation, embedded);
    // Until a chat view is set: the conversation's name, and a way back.
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("chatPlaceholder"));
    page->setAutoFillBackground(true);
    auto *column = new QVBoxLayout(page);
    if (!embedded) {
        auto *back = new QPushButton(QStringLiteral("Back"), page);
        back->setObjectName(QStringLiteral("chatPlaceholderBack"));
        back->setFlat(true);
        QObject::connect(back, &QPushButton::clicked, page, [page] {
            if (Navigator *nav = Navigator::of(page))
                nav->popPage(page);
        });
        column->addWidget(back, 0, Qt::AlignLeft);
    }
    auto *title = new QLabel(DisplayText::isolated(conversation.name()), page);
    title->setObjectName(QStringLiteral("chatPlaceholderTitle"));
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignCenter);
    title->setFont(Style::font(Style::Text::title, 600));
    column->addWidget(title, 1);
    return page;
}

// A navigator given in the context wins; otherwise the one this screen sits in is used. May be
// null, which openChat and pushPage check.
Navigator *ConversationsScreen::navigator() const
{
    return m_ctx.navigator ? m_ctx.navigator : Navigator::of(this);
}

void ConversationsScreen::addNewEntries(QMenu *menu)
{
    menu->addAction(QStringLiteral("New message"), this, [this] { openNewChat(); });
    menu->addAction(QStringLiteral("New group"), this, [this] { openCreateGroup(); });
    menu->addAction(QStringLiteral("New channel"), this, [this] { openCreateChannel(); });
}

QMenu *ConversationsScreen::replaceMenu(const QString &name)
{
    // One popup at a time: a new one retires the last.
    if (m_menu)
        m_menu->deleteLater();
    auto *menu = new QMenu(this);
    menu->setObjectName(name);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    m_menu = menu;
    return menu;
}

// popup() returns at once and the action fires later, so the handlers capture a copy of the
// conversation, not the reference to the list's row.
void ConversationsScreen::showRowMenu(const Conversation &conversation)
{
    QMenu *menu = replaceMenu(QStringLiteral("rowMenu"));
    if (conversation.isLocked())
        menu->addAction(QStringLiteral("Remove chat lock"), this, [this, conversation] { unlockChat(conversation); });
    else
        menu->addAction(QStringLiteral("Lock chat"), this, [this, conversation] { lockChat(conversation); });
    menu->popup(QCursor::pos());
}

void ConversationsScreen::showComposeMenu()
{
    // Below the button and inside the window, lined up with its right edge:
    // the tool button's own placement ran past the edge of a narrow window.
    const QRect button(m_compose->mapToGlobal(QPoint(0, 0)), m_compose->size());
    m_composeMenu->popup(
        AnchoredPopup::rectBeside(m_composeMenu->sizeHint(), button, AnchoredPopup::visibleArea(this)).topLeft());
}

// Answers whether the user has a chat lock PIN. Without one it explains why, opens the settings,
// waits until they close and still answers false: the caller gives up, and the user starts the
// action again after setting a PIN.
QCoro::Task<bool> ConversationsScreen::requireChatLockPin()
{
    const std::optional<User> me = m_state->me();
    if (me && me->hasChatLockPin())
        co_return true;
    SnackBar::show(m_listPane, QString::fromUtf8(kSetPinFirst));
    co_await openSettings();
    co_return false;
}

// Awaits an operation and turns any exception into a notice and false. True also means the screen
// still exists, since the last line returns false once it is gone; lockChat and unlockChat rely on
// this and use their members without another check.
QCoro::Task<bool> ConversationsScreen::succeeded(QCoro::Task<void> operation)
{
    QPointer<ConversationsScreen> self(this);
    try {
        co_await std::move(operation);
    } catch (...) {
        if (self)
            SnackBar::show(m_listPane, errorText(std::current_exception()));
        co_return false;
    }
    co_return bool(self);
}

// Decides whether a chat may open. A chat that is not locked, or is already unlocked for now,
// passes at once. Otherwise a PIN must exist, be entered and be accepted by sessionUnlock; a
// cancelled dialog or a refusal gives false. The parameter is by value because the coroutine
// outlives the caller's reference.
QCoro::Task<bool> ConversationsScreen::ensureUnlocked(Conversation conversation)
{
    if (!conversation.isLocked() || conversation.isUnlocked())
        co_return true;
    QPointer<ConversationsScreen> self(this);
    const bool hasPin = co_await requireChatLockPin();
    if (!self || !hasPin)
        co_return false;
    const QString title = QStringLiteral("Locked chat");
    const QString message = QStringLiteral("Enter your Chat Lock PIN to open this chat");
    const QString confirm = QStringLiteral("Open");
    const std::optional<QString> pin = co_await showChatLockPinDialogAsync(this, title, message, confirm);
    if (!self || !pin)
        co_return false;
    QCoro::Task<void> unlock = m_state->sessionUnlock(conversation, *pin);
    const bool unlocked = co_await succeeded(std::move(unlock));
    co_return unlocked;
}

// The common way into a chat, from list rows, found users, channels and new conversations. Wide,
// it only selects, and renderPane builds the view; narrow, it pushes a page and finishes when that
// page closes.
QCoro::Task<void> ConversationsScreen::openChat(Conversation conversation)
{
    QPointer<ConversationsScreen> self(this);
    const bool mayOpen = co_await ensureUnlocked(conversation);
    if (!self || !mayOpen)
        co_return;
    // Copied out so that it can still be called after the waits below. It may be empty, hence the
    // tests before each use.
    const auto setActive = m_state->notifier().setActiveConversation;
    if (setActive)
        setActive(conversation.id());
    if (isWide()) {
        m_state->select(conversation);
        co_return;
    }

    // A missing navigator, a null view and a throwing factory all end in the same catch, so there
    // is one failure path.
    QString failure;
    QWidget *page = nullptr;
    Navigator *nav = navigator();
    try {
        if (!nav)
            throw AppError(QStringLiteral("No navigator"));
        page = makeChat(conversation, false);
        if (!page)
            throw AppError(QStringLiteral("No chat view"));
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (page)
        co_await pushChat(conversation, page);
    else {
        SnackBar::show(m_listPane, QString::fromUtf8(kCouldNotOpen) + failure);
        // The conversation was marked active before its view was built; with no view to show, the
        // mark is taken back.
        if (setActive)
            setActive(std::nullopt);
        m_state->load(true);
    }
}

// Shows a chat page and waits for it to close. Chats can lie on top of each other, so the previous
// page's data is kept in this coroutine and put back afterwards: with chat 7 open and chat 9
// pushed over it, the members say 9 until 9 closes, then 7 again.
QCoro::Task<void> ConversationsScreen::pushChat(Conversation conversation, QWidget *page)
{
    QPointer<ConversationsScreen> self(this);
    const auto setActive = m_state->notifier().setActiveConversation;
    const std::optional<qint64> under = m_pushedChatId;
    const QPointer<QWidget> underPage = m_pushedChat;
    const std::optional<Conversation> underConversation = m_pushedConversation;
    // Only an address to compare with m_movedToPane; the page itself is gone by the time it is
    // used.
    const QObject *raw = page;
    m_pushedChatId = conversation.id();
    m_pushedChat = page;
    m_pushedConversation = conversation;
    page->installEventFilter(this);
    // Before the push, so the row is highlighted and renderPane already knows that this chat needs
    // no view in the pane.
    render();
    co_await navigator()->push(page);
    // Taken out of the list as it is found, so that a later page at the same address is not
    // mistaken for a moved one.
    const bool movedToPane = self && self->m_movedToPane.removeOne(raw);
    if (self) {
        m_pushedChatId = under;
        m_pushedChat = underPage;
        m_pushedConversation = underConversation;
        render();
    }
    // Moved into the pane, the chat is still the active one.
    if (setActive && !movedToPane)
        setActive(std::nullopt);
    if (self)
        m_state->load(true);
}

// Starts or finds the conversation with a user, then opens it like any other. The reload at the
// end runs after the page has closed when narrow, and right after the selection when wide.
QCoro::Task<void> ConversationsScreen::openUserChat(User user)
{
    QPointer<ConversationsScreen> self(this);
    QPointer<ConversationsScreenState> state(m_state);
    try {
        const Conversation started = co_await state->startConversationWith(user);
        if (!self)
            co_return;
        co_await openChat(started);
        if (!self)
            co_return;
        m_state->load(true);
    } catch (...) {
        // Every failure is shown, not only the service's refusals.
        if (self)
            SnackBar::show(m_listPane, errorText(std::current_exception()));
    }
}

// Needs a PIN first, since the lock could not be opened without one. A refusal by the service has
// been shown by succeeded, so this simply stops.
QCoro::Task<void> ConversationsScreen::lockChat(Conversation conversation)
{
    QPointer<ConversationsScreen> self(this);
    const bool hasPin = co_await requireChatLockPin();
    if (!self || !hasPin)
        co_return;
    QCoro::Task<void> lock = m_state->lockChat(conversation);
    const bool locked = co_await succeeded(std::move(lock));
    if (!locked)
        co_return;
    SnackBar::show(m_listPane, QString::fromUtf8(kChatLocked));
    m_state->load(true);
}

// Asks for the PIN and passes it to removeLock, which fails through succeeded if it is not
// accepted. Cancelling the dialog changes nothing.
QCoro::Task<void> ConversationsScreen::unlockChat(Conversation conversation)
{
    QPointer<ConversationsScreen> self(this);
    const QString title = QStringLiteral("Remove chat lock");
    const QString message = QStringLiteral("Enter your PIN to permanently unlock this chat");
    const QString confirm = QStringLiteral("Remove lock");
    const std::optional<QString> pin = co_await showChatLockPinDialogAsync(this, title, message, confirm);
    if (!self || !pin)
        co_return;
    QCoro::Task<void> removal = m_state->removeLock(conversation, *pin);
    const bool removed = co_await succeeded(std::move(removal));
    if (!removed)
        co_return;
    SnackBar::show(m_listPane, QString::fromUtf8(kLockRemoved));
    m_state->load(true);
}

// Opens one of the registered pages and waits for it. An empty optional means that no page was
// opened, for want of a factory, a navigator or a page; a page that closed without a result gives
// an optional holding an invalid QVariant. Callers tell the two apart.
QCoro::Task<std::optional<QVariant>> ConversationsScreen::pushPage(Page which)
{
    const PageFactory factory = m_pageFactories.value(int(which));
    Navigator *nav = navigator();
    if (!factory || !nav)
        co_return std::nullopt;
    QWidget *page = factory(m_ctx);
    if (!page)
        co_return std::nullopt;
    const QVariant result = co_await nav->push(page);
    co_return result;
}

// The user is fetched again after the settings close, since a name, picture or PIN may have
// changed there. If the page never opened there is nothing to refresh.
QCoro::Task<void> ConversationsScreen::openSettings()
{
    QPointer<ConversationsScreen> self(this);
    const std::optional<QVariant> closed = co_await pushPage(Page::settings);
    if (!closed || !self || !m_ctx.auth)
        co_return;
    QPointer<AuthProvider> auth(m_ctx.auth);
    co_await auth->refreshUser();
}

// Shared by the new message, group and channel pages, which return the Conversation to open.
QCoro::Task<void> ConversationsScreen::openPageForConversation(Page which)
{
    QPointer<ConversationsScreen> self(this);
    // Closing the page without choosing gives a result of another type than Conversation, and
    // nothing further happens.
    const std::optional<QVariant> result = co_await pushPage(which);
    if (!self || !result || result->metaType() != QMetaType::fromType<Conversation>())
        co_return;
    const Conversation conversation = result->value<Conversation>();
    // A search typed before would hide the new conversation beside its chat.
    m_search->clear();
    co_await openChat(conversation);
    if (!self)
        co_return;
    m_state->load(true);
    // A new channel belongs in the Channels tab when that is what shows.
    if (m_channels && m_shownBody == InboxBody::channels)
        m_channels->load();
}

QCoro::Task<void> ConversationsScreen::openNewChat()
{
    co_await openPageForConversation(Page::newChat);
}

QCoro::Task<void> ConversationsScreen::openCreateGroup()
{
    co_await openPageForConversation(Page::createGroup);
}

QCoro::Task<void> ConversationsScreen::openCreateChannel()
{
    co_await openPageForConversation(Page::createChannel);
}

// A request made while one is running is dropped, so two loads cannot overlap and the first to
// finish cannot stop the indicator of the second.
QCoro::Task<void> ConversationsScreen::refresh()
{
    if (m_refreshing)
        co_return;
    QPointer<ConversationsScreen> self(this);
    QPointer<ConversationsScreenState> state(m_state);
    m_refreshing = true;
    m_list->setRefreshing(true);
    co_await state->load(false);
    if (!self)
        co_return;
    m_refreshing = false;
    m_list->setRefreshing(false);
}
