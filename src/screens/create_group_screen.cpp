/*
 * Lets the user name a group, pick its members and create it. The selection, the filter and the
 * candidate list live in NewGroupState; the screen passes input to it and redraws from it in
 * render() whenever it emits changed. The typed name is the exception: it stays in the line edit
 * and is handed to the state when needed, so editing it triggers render() too. Both create
 * controls run create(), which closes the page with the new Conversation as its result.
 */
#include "screens/create_group_screen.h"

#include "chat/chat_service.h"
#include "utils/display_text.h"

#include "widgets/navigator.h"
#include "widgets/page_app_bar.h"
#include "theme/app_theme.h"
#include "theme/icons.h"
#include "theme/style.h"
#include "widgets/person_list_view.h"
#include "widgets/snack_bar.h"
#include "widgets/user_avatar.h"
#include "services/media/media_cache_service.h"

#include <QGraphicsDropShadowEffect>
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
constexpr int kFabSize = 56;
constexpr int kFabMargin = 20;

// One selected member above the search: the avatar with a red remove badge
// on its top right corner and the name under it.
QWidget *makeChip(const User &user, MediaSource *media, QWidget *parent, std::function<void()> onRemove)
{
    auto *chip = new QWidget(parent);
    chip->setObjectName(QStringLiteral("memberChip"));
    // The parts are placed by hand inside this fixed size: the 20 px badge at x = 36 ends flush
    // with the right edge at 56, and the name starts at y = 56 below the avatar.
    chip->setFixedSize(56, 80);
    auto *avatar = new UserAvatar(user.name(), user.id(), user.resolvedAvatarUrl(), 22, chip);
    avatar->setMediaSource(media);
    avatar->move(6, 4);
    auto *badge = new QToolButton(chip);
    badge->setObjectName(QStringLiteral("chipRemove"));
    badge->setIcon(makeIcon(Icon::close, AppTheme::onAccent, 12));
    badge->setIconSize(QSize(12, 12));
    badge->setFixedSize(20, 20);
    badge->setCursor(Qt::PointingHandCursor);
    badge->setToolTip(QStringLiteral("Remove"));
    badge->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: 2px solid %2; border-radius: %3px; }")
                             .arg(AppTheme::error.name(), AppTheme::css(AppTheme::surface))
                             .arg(Style::Radius::compact));
    badge->move(36, 0);
    auto *name = new QLabel(chip);
    name->setObjectName(QStringLiteral("chipName"));
    name->setTextFormat(Qt::PlainText);
    name->setFont(Style::font(Style::Text::caption));
    name->setAlignment(Qt::AlignCenter);
    name->setFixedWidth(56);
    name->setText(QFontMetrics(name->font()).elidedText(DisplayText::isolated(user.name()), Qt::ElideRight, 56));
    // The label's text may be cut to fit 56 px, so the whole name is kept in a property, which
    // chipNames() reads back.
    name->setProperty("fullName", user.name());
    name->move(0, 56);
    // With the chip as context object, the connection and the callback it holds end together with
    // the chip.
    QObject::connect(badge, &QToolButton::clicked, chip, std::move(onRemove));
    return chip;
}
} // namespace

// The state is a child of the screen and is deleted with it. Without a chat service it gets null
// for both groups and users, so ctx.chat is not dereferenced here when it is null.
CreateGroupScreen::CreateGroupScreen(const AppContext &ctx, QWidget *parent)
    : QWidget(parent)
    , m_ctx(ctx)
    , m_state(new NewGroupState(ctx.chat ? &ctx.chat->groups() : nullptr, ctx.chat ? &ctx.chat->users() : nullptr,
                                ctx.auth, this))
{
    setObjectName(QStringLiteral("createGroupScreen"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#createGroupScreen { background: %1; }").arg(AppTheme::css(AppTheme::surface)));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_bar = new PageAppBar(QString::fromUtf8(kTitle), this);
    m_createButton = m_bar->addTextAction(QStringLiteral("Create"));
    column->addWidget(m_bar);

    auto *fields = new QVBoxLayout;
    fields->setContentsMargins(16, 4, 16, 6);
    fields->setSpacing(10);
    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("groupName"));
    m_name->setPlaceholderText(QString::fromUtf8(kNameHint));
    m_name->addAction(makeIcon(Icon::groups, AppTheme::muted, 20), QLineEdit::LeadingPosition);
    m_name->setMaxLength(100);
    fields->addWidget(m_name);
    column->addLayout(fields);

    m_chipsArea = new QScrollArea(this);
    m_chipsArea->setObjectName(QStringLiteral("memberChips"));
    // Fits a chip with the row's margins: 2 + 80 + 2 = 84 px.
    m_chipsArea->setFixedHeight(86);
    m_chipsArea->setFrameShape(QFrame::NoFrame);
    m_chipsArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_chipsArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_chipsArea->setWidgetResizable(true);
    m_chipsArea->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: %1; }")
                                   .arg(AppTheme::css(AppTheme::surface)));
    m_chips = new QWidget(m_chipsArea);
    m_chipsRow = new QHBoxLayout(m_chips);
    m_chipsRow->setContentsMargins(10, 2, 10, 2);
    m_chipsRow->setSpacing(6);
    // This stretch pushes the chips to the left and must stay the last item of the row:
    // renderChips() clears and inserts only in front of it.
    m_chipsRow->addStretch(1);
    m_chipsArea->setWidget(m_chips);
    // The strip's room stays while no one is chosen: the search and the list
    // below keep their places as the first chip comes and the last goes, so
    // the next click lands on the row or field it was aimed at.
    QSizePolicy chipsPolicy = m_chipsArea->sizePolicy();
    chipsPolicy.setRetainSizeWhenHidden(true);
    m_chipsArea->setSizePolicy(chipsPolicy);
    m_chipsArea->hide();
    column->addWidget(m_chipsArea);

    auto *lower = new QVBoxLayout;
    lower->setContentsMargins(16, 4, 16, 6);
    lower->setSpacing(8);
    m_searchField = makeSearchField(QString::fromUtf8(kSearchHint), this);
    m_searchField->setObjectName(QStringLiteral("memberSearch"));
    lower->addWidget(m_searchField);
    m_selectionLabel = mutedLabel(QString(), this, 13);
    m_selectionLabel->setObjectName(QStringLiteral("selectionLabel"));
    lower->addWidget(m_selectionLabel);
    column->addLayout(lower);

    m_body = new QStackedWidget(this);
    column->addWidget(m_body, 1);
    m_spinnerPage = makeSpinnerPage(m_body);
    m_body->addWidget(m_spinnerPage);
    const MessagePage message = makeMessagePage(m_body, 32);
    m_messagePage = message.page;
    m_message = message.text;
    m_message->setObjectName(QStringLiteral("groupBodyText"));
    m_retry = message.retry;
    m_retry->setObjectName(QStringLiteral("groupRetry"));
    m_body->addWidget(m_messagePage);
    m_list = new PersonListView(m_body);
    m_list->setMediaSource(m_ctx.mediaCache);
    m_list->setObjectName(QStringLiteral("candidateList"));
    // Leaves 56 + 2 * 20 = 96 px free under the last row, so it can be scrolled clear of the
    // floating button and its checkbox stays reachable.
    m_list->setBottomInset(kFabSize + 2 * kFabMargin);
    m_body->addWidget(m_list);

    m_fab = new QToolButton(this);
    m_fab->setObjectName(QStringLiteral("createGroupFab"));
    m_fab->setIcon(makeIcon(Icon::check, AppTheme::onAccent, 26));
    m_fab->setIconSize(QSize(26, 26));
    m_fab->setFixedSize(kFabSize, kFabSize);
    m_fab->setCursor(Qt::PointingHandCursor);
    m_fab->setToolTip(QStringLiteral("Create"));
    m_fab->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none; border-radius: %2px; }")
                             .arg(AppTheme::primary.name())
                             .arg(kFabSize / 2));
    m_fab->setGraphicsEffect(AppTheme::softShadow(m_fab));

    // Whether a group can be created depends on the name as well, and a change of the name does
    // not pass through the state's changed signal.
    connect(m_name, &QLineEdit::textChanged, this, [this] { render(); });
    connect(m_searchField, &QLineEdit::textChanged, m_state, &NewGroupState::setFilter);
    connect(m_state, &NewGroupState::changed, this, [this] { render(); });
    connect(m_state, &NewGroupState::failed, this, [this](const QString &text) { SnackBar::show(this, text); });
    connect(m_createButton, &QPushButton::clicked, this, [this] { create(); });
    connect(m_fab, &QToolButton::clicked, this, [this] { create(); });
    connect(m_retry, &QPushButton::clicked, m_state, &NewGroupState::retry);
    connect(m_list, &PersonListView::activated, this, [this](int row) {
        // A row number outside the list yields 0 from value(), which the test for a positive id
        // drops.
        if (const qint64 id = m_rowIds.value(row); id > 0)
            toggle(id);
    });

    // The first render gives every control its state and picks a body page before loading starts.
    render();
    load();
}

CreateGroupScreen::~CreateGroupScreen() = default;

bool CreateGroupScreen::canCreate() const
{
    return m_state->canCreate(m_name->text());
}

QString CreateGroupScreen::selectionLabel() const
{
    return m_selectionLabel->text();
}

QString CreateGroupScreen::bodyText() const
{
    // The label keeps its last message while another page is shown, so its text counts only when
    // the message page is the current one.
    return m_body->currentWidget() == m_messagePage ? m_message->text() : QString();
}

QStringList CreateGroupScreen::chipNames() const
{
    QStringList out;
    for (int i = 0; i < m_chipsRow->count(); ++i) {
        QWidget *chip = m_chipsRow->itemAt(i)->widget();
        // The stretch at the end of the row is an item without a widget, so chip is null there and
        // it is skipped.
        if (auto *name = chip ? chip->findChild<QLabel *>(QStringLiteral("chipName")) : nullptr)
            out << name->property("fullName").toString();
    }
    return out;
}

QCoro::Task<void> CreateGroupScreen::create()
{
    QPointer<CreateGroupScreen> self(this);
    const std::optional<Conversation> group = co_await m_state->create(m_name->text());
    // The screen may be gone after the await, so self is tested first. When no group comes back
    // the page stays open with its name and selection; error texts arrive separately through the
    // state's failed signal.
    if (!self || !group)
        co_return;
    if (Navigator *nav = Navigator::of(this))
        nav->popPage(this, QVariant::fromValue(*group));
}

void CreateGroupScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeFab();
}

void CreateGroupScreen::placeFab()
{
    // The button is in no layout, so it is positioned again on each resize. On a 400 by 700 px
    // page its top left corner lands at 400 - 56 - 20 = 324 and 700 - 56 - 20 = 624.
    m_fab->move(width() - kFabSize - kFabMargin, height() - kFabSize - kFabMargin);
    // Keeps the button above the list, which is its sibling and covers the same area.
    m_fab->raise();
}

void CreateGroupScreen::renderChips()
{
    // Takes chips from the front until only the trailing stretch is left.
    while (m_chipsRow->count() > 1) {
        QLayoutItem *item = m_chipsRow->takeAt(0);
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    const QList<User> chips = m_state->chips();
    int at = 0;
    for (const User &u : std::as_const(chips)) {
        const qint64 id = u.id();
        // Inserting at 0, 1, 2 and so on keeps the state's order and leaves the stretch last. The
        // callback captures the id by value, since the User belongs to a list that is gone when
        // the badge is clicked.
        m_chipsRow->insertWidget(at++, makeChip(u, m_ctx.mediaCache, m_chips, [this, id] { removeChip(id); }));
    }
    m_chipsArea->setVisible(!m_state->selectedIds().isEmpty());
}

void CreateGroupScreen::render()
{
    // One answer drives both controls: the bar's action is greyed out while the floating button
    // disappears.
    const bool can = canCreate();
    m_createButton->setEnabled(can);
    m_bar->setActionBusy(m_state->creating());
    m_fab->setVisible(can);
    placeFab();
    m_selectionLabel->setText(m_state->selectionLabel());
    renderChips();

    using Kind = NewGroupState::Body::Kind;
    const NewGroupState::Body body = m_state->body();
    // The spinner and message cases return early and leave the list untouched, so m_rowIds still
    // matches the rows it last received.
    if (body.kind == Kind::spinner) {
        m_body->setCurrentWidget(m_spinnerPage);
        return;
    }
    if (body.kind == Kind::message) {
        m_message->setText(body.text);
        m_retry->setVisible(body.retry);
        m_body->setCurrentWidget(m_messagePage);
        return;
    }
    QList<PersonRow> rows;
    // Filled in step with rows, so that index n in both means the same person; the activated
    // handler relies on this to turn a row into an id. Skipping or reordering a user must be done
    // in both.
    m_rowIds.clear();
    for (const User &u : body.users) {
        PersonRow r;
        r.id = u.id();
        r.title = u.name();
        r.subtitle = u.subtitleLine().isEmpty() ? QStringLiteral("YurnTesk user") : u.subtitleLine();
        r.avatarName = u.name();
        r.avatarUrl = u.resolvedAvatarUrl();
        r.presence = true;
        r.online = u.isOnline();
        r.trailing = PersonRow::Trailing::checkbox;
        // The tick is read from the state on each render, as the chips are, so the list and the
        // strip show the same selection.
        r.checked = m_state->isSelected(u.id());
        r.divider = true;
        rows << r;
        m_rowIds << u.id();
    }
    m_list->setRows(rows);
    m_body->setCurrentWidget(m_list);
}
