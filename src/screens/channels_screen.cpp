/*
 * Shows the channel lists as one of three stacked pages: a spinner, an error with a retry button,
 * or the list itself. ChannelsState holds the data; its changed signal runs render(), which picks
 * the page and rebuilds the rows from scratch. render() also records a code per row in m_rowKinds,
 * and onRow() decodes it to turn a tap into creating or opening a channel, so the two must agree
 * on the numbering. Pull, retry and membership changes go through load(), whose result comes back
 * by that same signal.
 */
#include "screens/channels_screen.h"

#include "widgets/navigator.h"
#include "widgets/page_app_bar.h"
#include "platform/errors.h"
#include "screens/create_channel_screen.h"
#include "chat/chat_channels.h"
#include "chat/chat_service.h"
#include "services/media/media_cache_service.h"
#include "theme/app_theme.h"
#include "widgets/person_list_view.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

ChannelsScreen::ChannelsScreen(const AppContext &ctx, Opener onOpen, QWidget *parent)
    : QWidget(parent)
    , m_ctx(ctx)
    , m_onOpen(std::move(onOpen))
{
    setObjectName(QStringLiteral("channelsScreen"));
    // Without a chat service the state gets a null channel source, and the membership connection
    // below is skipped.
    m_state = new ChannelsState(m_ctx.chat ? &m_ctx.chat->channels() : nullptr, this);
    connect(m_state, &ChannelsState::changed, this, &ChannelsScreen::render);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_stack = new QStackedWidget(this);
    outer->addWidget(m_stack);

    m_spinnerPage = makeSpinnerPage(m_stack);
    m_stack->addWidget(m_spinnerPage);

    const MessagePage error = makeMessagePage(m_stack);
    m_errorPage = error.page;
    m_errorLabel = error.text;
    m_errorLabel->setObjectName(QStringLiteral("channelsError"));
    m_retry = error.retry;
    m_retry->setObjectName(QStringLiteral("channelsRetry"));
    m_stack->addWidget(m_errorPage);

    m_listPage = new QWidget(m_stack);
    auto *page = new QVBoxLayout(m_listPage);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    m_list = new PersonListView(m_listPage);
    m_list->setMediaSource(m_ctx.mediaCache);
    m_list->setObjectName(QStringLiteral("channelList"));
    m_list->setPullToRefresh(true);
    m_list->setBottomInset(kBottomRoom);
    page->addWidget(m_list, 1);
    m_emptyLabel = mutedLabel(QString::fromUtf8(kEmpty), m_listPage, 14);
    m_emptyLabel->setObjectName(QStringLiteral("channelsEmpty"));
    m_emptyLabel->setAlignment(Qt::AlignCenter);
    m_emptyLabel->setContentsMargins(24, 24, 24, 24);
    page->addWidget(m_emptyLabel);
    // Layout item 2, after the list (0) and the empty label (1). render() sets stretches by these
    // indexes, so adding or reordering items means changing them there too.
    page->addStretch(0);
    m_stack->addWidget(m_listPage);

    connect(m_retry, &QPushButton::clicked, this, [this] { load(); });
    connect(m_list, &PersonListView::activated, this, [this](int row) { onRow(row); });
    connect(m_list, &PersonListView::refreshRequested, this, [this] { refresh(); });
    // Joining or leaving in the chat beside the list changes both lists and the counts.
    if (m_ctx.chat)
        connect(&m_ctx.chat->channels(), &ChatChannels::membershipChanged, this, [this] { load(); });
    // Draws the state as it stands; the constructor does not call load() itself.
    render();
}

ChannelsScreen::~ChannelsScreen() = default;

QString ChannelsScreen::errorShown() const
{
    // The label keeps its last text after the page changes, so the visible page decides whether
    // there is an error to report.
    return m_stack->currentWidget() == m_errorPage ? m_errorLabel->text() : QString();
}

QCoro::Task<void> ChannelsScreen::load()
{
    QPointer<ChannelsState> state = m_state;
    co_await state->load();
}

QCoro::Task<void> ChannelsScreen::refresh()
{
    QPointer<ChannelsScreen> self(this);
    // Counts overlapping refreshes so the indicator stops with the last one: with two running, the
    // first to finish leaves 1 and it keeps spinning.
    ++m_refreshes;
    m_list->setRefreshing(true);
    co_await load();
    // The page may be destroyed during the wait, so no member is touched before this check.
    if (!self)
        co_return;
    if (--m_refreshes == 0)
        m_list->setRefreshing(false);
}

QCoro::Task<void> ChannelsScreen::create()
{
    Navigator *nav = m_ctx.navigator ? m_ctx.navigator : Navigator::of(this);
    if (!nav)
        co_return;
    QPointer<ChannelsScreen> self(this);
    const QVariant result = co_await nav->push(new CreateChannelScreen(m_ctx));
    // A page closed without a Conversation as its result ends here, with nothing opened or
    // reloaded.
    if (!self || result.metaType() != QMetaType::fromType<Conversation>())
        co_return;
    const Conversation channel = result.value<Conversation>();
    if (m_onOpen) {
        // The local copy keeps the callable alive while its coroutine runs, even if this page and
        // m_onOpen are destroyed meanwhile.
        const Opener open = m_onOpen;
        co_await open(channel);
        if (!self)
            co_return;
    }
    load();
}

void ChannelsScreen::onRow(int row)
{
    // value() gives 0 for a row out of range, which then counts as a heading and does nothing.
    const int kind = m_rowKinds.value(row);
    if (kind == -1) {
        create();
        return;
    }
    std::optional<Conversation> channel;
    const QList<Conversation> mine = m_state->mine();
    const QList<Conversation> discover = m_state->discover();
    // The bounds are checked against the current lists. Kind 3 gives mine[2] and kind -4 gives
    // discover[2].
    if (kind >= 1 && kind - 1 < mine.size())
        channel = mine.at(kind - 1);
    else if (kind <= -2 && -kind - 2 < discover.size())
        channel = discover.at(-kind - 2);
    if (channel && m_onOpen) {
        m_openId = channel->id();
        // Redraws first so the tapped row is highlighted at once. This refills m_rowKinds, but
        // channel is already a copy.
        render();
        m_onOpen(*channel); // not awaited
    }
}

void ChannelsScreen::render()
{
    m_view = m_state->view();
    const QList<Conversation> mine = m_state->mine();
    const QList<Conversation> discover = m_state->discover();
    switch (m_view) {
    case people::ChannelsView::spinner: m_stack->setCurrentWidget(m_spinnerPage); return;
    case people::ChannelsView::error:
        m_errorLabel->setText(m_state->lists().error.value_or(QString()));
        m_stack->setCurrentWidget(m_errorPage);
        return;
    case people::ChannelsView::list: break;
    }
    QList<PersonRow> rows;
    // Grows in step with rows, one code per row. Two own channels and one to discover give -1, 0,
    // 1, 2, 0, -2.
    m_rowKinds.clear();
    PersonRow create;
    create.kind = PersonRow::Kind::action;
    create.title = QString::fromUtf8(kCreateTitle);
    create.subtitle = QString::fromUtf8(kCreateSubtitle);
    create.trailing = PersonRow::Trailing::none;
    rows << create;
    m_rowKinds << -1;
    const auto heading = [&](const char *text) {
        PersonRow h;
        h.kind = PersonRow::Kind::heading;
        h.title = QString::fromUtf8(text);
        h.trailing = PersonRow::Trailing::none;
        rows << h;
        m_rowKinds << 0;
    };
    // The bool mine hides the outer list of that name inside this lambda.
    const auto channelRow = [&](const Conversation &c, bool mine, int kind) {
        PersonRow r;
        r.id = c.id();
        r.title = c.name();
        r.subtitle = people::channelSubtitle(c, mine);
        r.subtitlePx = 12;
        r.avatarName = c.name();
        r.avatarUrl = c.avatarUrl().value_or(QString());
        r.group = true;
        r.trailing = PersonRow::Trailing::none;
        r.selected = m_openId && *m_openId == c.id();
        rows << r;
        m_rowKinds << kind;
    };
    if (!mine.isEmpty()) {
        heading(kMine);
        for (int i = 0; i < mine.size(); ++i)
            channelRow(mine.at(i), true, 1 + i);
    }
    if (!discover.isEmpty()) {
        heading(kDiscover);
        for (int i = 0; i < discover.size(); ++i)
            channelRow(discover.at(i), false, -2 - i);
    }
    const bool empty = mine.isEmpty() && discover.isEmpty();
    m_emptyLabel->setVisible(empty);
    m_list->setBottomInset(empty ? 0 : kBottomRoom);
    m_list->setAutoHeight(empty);
    m_list->setRows(rows);
    // With no channels the list shrinks to its rows and the trailing stretch takes the spare
    // height, keeping the empty text right below "Create channel". Otherwise the list fills the
    // page.
    static_cast<QVBoxLayout *>(m_listPage->layout())->setStretch(0, empty ? 0 : 1);
    static_cast<QVBoxLayout *>(m_listPage->layout())->setStretch(2, empty ? 1 : 0);
    m_stack->setCurrentWidget(m_listPage);
}
