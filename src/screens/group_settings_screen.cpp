/*
 * Shows a group's photo, name and members and lets the user change the photo, add people, remove
 * members or leave. The data and the running change live in GroupSettingsState; this page passes
 * input to it and redraws everything in render() whenever it signals a change. A stack switches
 * between spinner, error and content. While a change runs, the state is busy: the controls are
 * disabled, a layer covers the content and the handlers here refuse new actions. Removing a member
 * and picking a photo first wait for the user, so they check that the page still exists before
 * going on.
 */
#include "screens/group_settings_screen.h"

#include "utils/display_text.h"

#include "widgets/navigator.h"
#include "widgets/elided_label.h"
#include "widgets/page_app_bar.h"
#include "providers/chat_screen_state.h"
#include "providers/people_rules.h"
#include "providers/user_search.h"
#include "chat/chat_service.h"
#include "services/media/image_pick.h"
#include "services/media/media_cache_service.h"
#include "theme/app_theme.h"
#include "theme/style.h"
#include "utils/image_compress.h"
#include "widgets/chat/option_sheet.h"
#include "widgets/person_list_view.h"
#include "widgets/progress_ring.h"
#include "widgets/snack_bar.h"
#include "widgets/user_avatar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
// Plain text format, so a heading is shown literally. The members heading starts empty and gets
// its count in render().
QLabel *sectionHeading(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(Style::font(Style::Text::emphasis, 700));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(AppTheme::textColor.name()));
    return label;
}

// Covers the page while a change runs and takes every tap.
class BusyLayer : public QWidget {
public:
    explicit BusyLayer(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("busyLayer"));
        setAttribute(Qt::WA_StyledBackground);
        setStyleSheet(QStringLiteral("#busyLayer { background: %1; }").arg(AppTheme::css(AppTheme::blackAt(51))));
        auto *centre = new QVBoxLayout(this);
        centre->addWidget(new ProgressRing(36, 3, AppTheme::onAccent, this), 0, Qt::AlignCenter);
    }

protected:
    // Returning true after accepting ends the event here, so a press or a wheel turn does not
    // travel on to the widgets around the layer. Other events, keys among them, take the usual
    // path, and render() disables the controls during that time.
    bool event(QEvent *e) override
    {
        switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel: e->accept(); return true;
        default: return QWidget::event(e);
        }
    }
};

} // namespace

// The services passed to the state are null when the context has no chat. The state is a child of
// the page and goes with it. The name and photo handed in allow a header before the group has
// loaded.
GroupSettingsScreen::GroupSettingsScreen(const AppContext &ctx, qint64 groupId, const QString &name,
                                         const std::optional<QString> &avatarUrl, QWidget *parent)
    : QWidget(parent)
    , m_ctx(ctx)
    , m_compressor(&ImageCompress::compressForAvatar)
    , m_state(new GroupSettingsState(ctx.chat ? &ctx.chat->groups() : nullptr, ctx.chat ? &ctx.chat->users() : nullptr,
                                     ctx.auth, groupId, name, avatarUrl, this))
{
    setObjectName(QStringLiteral("groupSettingsPage"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#groupSettingsPage { background: %1; }").arg(AppTheme::css(AppTheme::surface)));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto *bar = new PageAppBar(QString::fromUtf8(kTitle), this);
    bar->backButton()->setObjectName(QStringLiteral("groupSettingsBack"));
    outer->addWidget(bar);

    m_stack = new QStackedWidget(this);
    outer->addWidget(m_stack, 1);
    // The three pages of the stack are spinner, error and content, and render() picks the one to
    // show.
    m_spinnerPage = makeSpinnerPage(m_stack);
    m_stack->addWidget(m_spinnerPage);

    const MessagePage error = makeMessagePage(m_stack);
    m_errorPage = error.page;
    m_errorLabel = error.text;
    m_retry = error.retry;
    m_retry->setObjectName(QStringLiteral("groupSettingsRetry"));
    m_stack->addWidget(m_errorPage);

    m_contentPage = new QWidget(m_stack);
    auto *contentLayout = new QVBoxLayout(m_contentPage);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(m_contentPage);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: %1; }")
                              .arg(AppTheme::css(AppTheme::surface))
                          + AppTheme::scrollBarStyleSheet());
    contentLayout->addWidget(scroll);
    m_stack->addWidget(m_contentPage);

    auto *body = new QWidget(scroll);
    auto *centre = new QHBoxLayout(body);
    centre->setContentsMargins(0, 16, 0, 24);
    auto *columnWidget = new QWidget(body);
    columnWidget->setMaximumWidth(640);
    auto *column = new QVBoxLayout(columnWidget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // Aligned to the top so that a short column keeps its own height and is not spread over the
    // window.
    centre->addWidget(columnWidget, 1, Qt::AlignTop);
    scroll->setWidget(body);

    // Header: photo, name and the photo buttons.
    m_avatar = new UserAvatar(columnWidget);
    m_avatar->setMediaSource(m_ctx.mediaCache);
    m_avatar->setObjectName(QStringLiteral("groupAvatar"));
    m_avatar->setRadius(44);
    m_avatar->setIsGroup(true);
    m_avatar->setId(groupId);
    column->addWidget(m_avatar, 0, Qt::AlignHCenter);
    // A long name wraps over two lines at most.
    m_nameLabel = new ElidedLabel(columnWidget, kNameLines);
    m_nameLabel->setObjectName(QStringLiteral("groupSettingsTitle"));
    m_nameLabel->setAlignment(Qt::AlignCenter);
    m_nameLabel->setFont(Style::font(Style::Text::heading, 700));
    m_nameLabel->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::textColor.name()));
    m_nameLabel->setContentsMargins(16, 6, 16, 4);
    column->addWidget(m_nameLabel);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    m_changePhoto = new QPushButton(QStringLiteral("Change photo"), columnWidget);
    m_changePhoto->setObjectName(QStringLiteral("changeGroupPhoto"));
    m_changePhoto->setCursor(Qt::PointingHandCursor);
    m_changePhoto->setStyleSheet(
        QStringLiteral("QPushButton { background: %3; color: %1; min-height: 40px;"
                       " font-size: %4px; border-radius: %5px; }"
                       "QPushButton:disabled { color: %2; }")
            .arg(AppTheme::primary.name(), AppTheme::muted.name(), AppTheme::css(AppTheme::accentTint))
            .arg(Style::px(Style::Text::body))
            .arg(Style::Radius::round40));
    m_removePhoto = new QPushButton(QStringLiteral("Remove photo"), columnWidget);
    m_removePhoto->setObjectName(QStringLiteral("removeGroupPhoto"));
    m_removePhoto->setFlat(true);
    m_removePhoto->setCursor(Qt::PointingHandCursor);
    m_removePhoto->setStyleSheet(QStringLiteral("QPushButton { font-size: %1px; }").arg(Style::px(Style::Text::body)));
    buttons->addWidget(m_changePhoto);
    buttons->addWidget(m_removePhoto);
    buttons->addStretch(1);
    column->addLayout(buttons);
    column->addSpacing(18);

    // People to add.
    auto *addSection = new QVBoxLayout;
    addSection->setContentsMargins(16, 0, 16, 0);
    addSection->setSpacing(6);
    addSection->addWidget(sectionHeading(QString::fromUtf8(kAddHeading), columnWidget));
    addSection->addWidget(mutedLabel(QString::fromUtf8(kAddLine), columnWidget, 13));
    m_searchField = makeSearchField(QStringLiteral("Search users"), columnWidget);
    m_searchField->setObjectName(QStringLiteral("candidateSearch"));
    addSection->addSpacing(4);
    addSection->addWidget(m_searchField);
    column->addLayout(addSection);
    m_candidateList = new PersonListView(columnWidget);
    m_candidateList->setMediaSource(m_ctx.mediaCache);
    m_candidateList->setObjectName(QStringLiteral("candidateList"));
    m_candidateList->setAutoHeight(true);
    column->addWidget(m_candidateList);
    auto *addTail = new QVBoxLayout;
    addTail->setContentsMargins(16, 0, 16, 0);
    addTail->setSpacing(6);
    m_candidatesText = mutedLabel(QString(), columnWidget, 14);
    m_candidatesText->setObjectName(QStringLiteral("candidatesText"));
    addTail->addWidget(m_candidatesText);
    m_searchSpinner = new ProgressRing(22, 2, AppTheme::primary, columnWidget);
    addTail->addWidget(m_searchSpinner, 0, Qt::AlignHCenter);
    m_searchRetry = new QPushButton(QStringLiteral("Retry"), columnWidget);
    m_searchRetry->setFlat(true);
    addTail->addWidget(m_searchRetry, 0, Qt::AlignLeft);
    m_addButton = new QPushButton(columnWidget);
    m_addButton->setObjectName(QStringLiteral("addMembersButton"));
    m_addButton->setCursor(Qt::PointingHandCursor);
    addTail->addWidget(m_addButton);
    column->addLayout(addTail);
    column->addSpacing(18);

    // Members.
    auto *membersHead = new QVBoxLayout;
    membersHead->setContentsMargins(16, 0, 16, 0);
    membersHead->setSpacing(4);
    m_membersHeading = sectionHeading(QString(), columnWidget);
    m_membersHeading->setObjectName(QStringLiteral("membersHeading"));
    membersHead->addWidget(m_membersHeading);
    membersHead->addWidget(mutedLabel(QString::fromUtf8(kMembersLine), columnWidget, 13));
    column->addLayout(membersHead);
    m_memberList = new PersonListView(columnWidget);
    m_memberList->setMediaSource(m_ctx.mediaCache);
    m_memberList->setObjectName(QStringLiteral("memberList"));
    m_memberList->setAutoHeight(true);
    column->addWidget(m_memberList);
    column->addStretch(1);

    // Child of the content page and in no layout, so resizeEvent() and render() size it by hand.
    // The app bar lies outside it and its back button stays within reach during a change.
    m_busyLayer = new BusyLayer(m_contentPage);
    m_busyLayer->hide();

    connect(m_retry, &QPushButton::clicked, this, [this] { load(); });
    connect(m_changePhoto, &QPushButton::clicked, this, [this] { pickAvatar(); });
    connect(m_removePhoto, &QPushButton::clicked, this, [this] { removeAvatar(); });
    connect(m_addButton, &QPushButton::clicked, this, [this] { addMembers(); });
    // Repeats the last query, not the current text of the field.
    connect(m_searchRetry, &QPushButton::clicked, this, [this] { search()->search(search()->query().trimmed()); });
    // Typing goes straight to the state, and what it offers comes back through changed and
    // render().
    connect(m_searchField, &QLineEdit::textChanged, m_state, &GroupSettingsState::setFilter);
    connect(m_state, &GroupSettingsState::changed, this, [this] { render(); });
    connect(m_state, &GroupSettingsState::notice, this, [this](const QString &text) { showSnack(text); });
    // Drops the cached picture for this address, so that an old one is not shown again. Captures
    // just the cache pointer, which may be null.
    connect(m_state, &GroupSettingsState::avatarReplaced, this, [media = m_ctx.mediaCache](const QString &url) {
        if (media)
            evictAvatarCache(*media, url);
    });
    // Goes back to the root and not just one page, so pages opened on the way here close too. The
    // context's navigator is preferred, with the one above this page as the fallback.
    connect(m_state, &GroupSettingsState::closed, this, [this] {
        Navigator *nav = m_ctx.navigator ? m_ctx.navigator : Navigator::of(this);
        if (nav)
            nav->popToRoot();
    });
    // Rows are mapped to users through m_candidateIds, which render() fills in the same order as
    // the rows.
    connect(m_candidateList, &PersonListView::activated, this, [this](int row) {
        if (!busy())
            toggleCandidate(m_candidateIds.value(row));
    });
    // Reads the group as it is now and checks the row against it, because the list reports a bare
    // index. The role is looked up again too, so a protected member is skipped here whatever the
    // row shows.
    connect(m_memberList, &PersonListView::trailingActivated, this, [this](int row) {
        const std::optional<Conversation> &group = m_state->group().value;
        if (busy() || !group || row < 0 || row >= group->users().size())
            return;
        // A copy, since removeMember() waits for the user and the group's list may be replaced
        // meanwhile.
        const User member = group->users().at(row);
        const people::MemberRole role = m_state->roleOf(member);
        if (!role.isProtected)
            removeMember(member, role.me);
    });

    // Draws the starting state first, so the stack shows the right page even before the load
    // reports anything.
    render();
    load();
}

GroupSettingsScreen::~GroupSettingsScreen() = default;

// The label keeps its last text after the error page is left, so the page on show decides whether
// there is an error.
QString GroupSettingsScreen::errorShown() const
{
    return m_stack->currentWidget() == m_errorPage ? m_errorLabel->text() : QString();
}

void GroupSettingsScreen::showSnack(const QString &text)
{
    SnackBar::show(this, text);
}

// Serves both leaving and removing; leaving changes the wording here and is passed on to the
// state. The member is taken by value because it must outlast the dialog.
QCoro::Task<void> GroupSettingsScreen::removeMember(User member, bool leaving)
{
    if (busy())
        co_return;
    QPointer<GroupSettingsScreen> self(this);
    ConfirmSpec spec;
    spec.title = leaving ? QStringLiteral("Leave group") : QStringLiteral("Remove member");
    // The name goes through DisplayText because it is user text placed in the middle of a
    // sentence.
    spec.text = leaving ? QStringLiteral("Leave this group?")
                        : QStringLiteral("Remove ") + DisplayText::inlineName(member.name())
                              + QStringLiteral(" from the group?");
    spec.confirmLabel = leaving ? QStringLiteral("Leave") : QStringLiteral("Remove");
    spec.destructive = true;
    const bool yes = co_await askConfirmation(this, spec);
    // Asked again after the dialog: the page may be gone, or another change may have started while
    // it was open. The page is tested before busy(), which reads its state.
    if (!yes || !self || busy())
        co_return;
    co_await m_state->removeMember(std::move(member), leaving);
}

// Picking ends in one of three ways: a failure to show, nothing chosen, which ends quietly, or
// bytes that go to the state.
QCoro::Task<void> GroupSettingsScreen::pickAvatar()
{
    if (busy())
        co_return;
    QPointer<GroupSettingsScreen> self(this);
    PickedImageBytes picked = co_await pickImageBytes();
    if (!self)
        co_return;
    // Tested before chosen, so that a failed pick gives a message and is not taken for a cancelled
    // one.
    if (!picked.failure.isEmpty()) {
        showSnack(picked.failure);
        co_return;
    }
    if (!picked.chosen)
        co_return;
    // The compressor is passed along as a function, by default ImageCompress::compressForAvatar.
    // Nothing of the page is used after this await, so no further test of self is needed.
    co_await m_state->changeAvatar(std::move(picked.bytes), m_compressor);
}

void GroupSettingsScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_busyLayer->setGeometry(m_contentPage->rect());
}

// Redraws everything from the state and holds no state of its own beyond m_candidateIds, so it can
// run after any change. The header is set before the early returns and is therefore current on
// every path.
void GroupSettingsScreen::render()
{
    const QString name = shownName();
    const QString photo = shownAvatarUrl();
    const Loadable<Conversation> &group = m_state->group();
    const bool busy = m_state->busy();
    m_avatar->setName(name);
    m_avatar->setAvatarUrl(photo);
    // The name is isolated so that direction marks in it cannot reorder the text around it.
    m_nameLabel->setFullText(DisplayText::isolated(name));
    // Loading comes first and shows the spinner even if a group or an error from before is still
    // held.
    if (group.loading) {
        m_stack->setCurrentWidget(m_spinnerPage);
        return;
    }
    // An error takes the page only if there is no group to show. If a group is held, its content
    // stays.
    if (group.error && !group.value) {
        m_errorLabel->setText(*group.error);
        m_stack->setCurrentWidget(m_errorPage);
        return;
    }
    m_stack->setCurrentWidget(m_contentPage);
    m_changePhoto->setEnabled(!busy);
    m_removePhoto->setVisible(!photo.isEmpty());
    m_removePhoto->setEnabled(!busy);

    // People to add.
    const GroupSettingsState::Offer offer = m_state->offer();
    m_searchField->setVisible(offer.field);
    m_searchField->setEnabled(!busy);
    QList<PersonRow> rows;
    // Cleared and refilled together with the rows. If the two got out of step, a tap would tick
    // the wrong person.
    m_candidateIds.clear();
    for (const User &u : offer.users) {
        PersonRow r;
        r.id = u.id();
        r.title = u.name();
        // The e-mail address if there is one, otherwise the username, otherwise nothing.
        r.subtitle = !u.email().isEmpty() ? u.email() : u.username().value_or(QString());
        r.avatarName = u.name();
        r.avatarUrl = u.resolvedAvatarUrl();
        r.avatarRadius = 20;
        r.trailing = PersonRow::Trailing::checkbox;
        r.checked = m_state->isSelected(u.id());
        rows << r;
        m_candidateIds << u.id();
    }
    m_candidateList->setRows(rows);
    m_candidateList->setVisible(!rows.isEmpty());
    m_candidateList->setInert(busy);

    m_candidatesText->setText(offer.text);
    m_candidatesText->setVisible(!offer.text.isEmpty());
    m_searchSpinner->setVisible(offer.spinner);
    m_searchRetry->setVisible(offer.retry);
    // Counts the state's whole selection and not the ticks in the rows, so someone selected but
    // not listed now still counts.
    const int selected = int(m_state->selectedIds().size());
    m_addButton->setVisible(offer.field);
    m_addButton->setText(people::addMembersLabel(selected));
    m_addButton->setEnabled(!busy && selected > 0);

    // Members.
    const QList<User> members = group.value ? group.value->users() : QList<User>();
    m_membersHeading->setText(QStringLiteral("Members (%1)").arg(members.size()));
    QList<PersonRow> memberRows;
    for (const User &u : members) {
        const people::MemberRole role = m_state->roleOf(u);
        PersonRow r;
        r.id = u.id();
        r.title = people::memberTitle(u, role);
        r.subtitle = people::memberSubtitle(u, role);
        r.avatarName = u.name();
        r.avatarUrl = u.resolvedAvatarUrl();
        r.avatarRadius = 22;
        // A protected member gets a text in place of a button, in line with the tap handler, which
        // ignores such rows.
        if (role.isProtected) {
            r.trailing = PersonRow::Trailing::text;
            r.trailingText = QStringLiteral("Protected");
        } else {
            // The user's own row offers leaving and the others removal. Both end in
            // removeMember(), with role.me telling them apart.
            r.trailing = role.me ? PersonRow::Trailing::leave : PersonRow::Trailing::remove;
            r.tooltip = role.me ? QStringLiteral("Leave group") : QStringLiteral("Remove member");
            r.trailingEnabled = !busy;
        }
        memberRows << r;
    }
    m_memberList->setRows(memberRows);
    m_memberList->setInert(busy);

    // Sized here as well as in resizeEvent(), because the content page may get its size at a time
    // when this page is not resized. Raised so that it lies above everything else on the content
    // page.
    m_busyLayer->setGeometry(m_contentPage->rect());
    m_busyLayer->setVisible(busy);
    m_busyLayer->raise();
}
