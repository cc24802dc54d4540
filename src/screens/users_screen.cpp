/*
 * Runs the page that finds a person and opens a chat with them, as a view over UsersState. Typing
 * feeds the search, the state signals a change, and render() brings up whichever of the three
 * stacked pages fits: spinner, message or list. An activated row leads through m_rowIds to
 * start(), which waits for the conversation and closes the page with it. The state holds the data
 * and picks the view; the widgets here keep only what was last drawn.
 */
#include "screens/users_screen.h"

#include "widgets/navigator.h"
#include "widgets/page_app_bar.h"
#include "providers/user_search.h"
#include "services/chat_service.h"
#include "theme/app_theme.h"
#include "theme/icons.h"
#include "theme/style.h"
#include "widgets/person_list_view.h"
#include "widgets/progress_ring.h"
#include "widgets/snack_bar.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

using people::UsersView;

QString UsersScreen::noUsersText(const QString &query)
{
    return QStringLiteral("No users found for “") + query + QStringLiteral("”");
}

// The state is made even without a chat service and then gets null for both of the chat's parts.
// It is a child of this widget and is deleted with it.
UsersScreen::UsersScreen(const AppContext &ctx, QWidget *parent)
    : QWidget(parent)
    , m_ctx(ctx)
    , m_state(new UsersState(ctx.chat ? &ctx.chat->users() : nullptr, ctx.chat ? &ctx.chat->conversationOps() : nullptr,
                             ctx.auth, this))
{
    setObjectName(QStringLiteral("usersScreen"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#usersScreen { background: %1; }").arg(AppTheme::css(AppTheme::surface)));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_bar = new PageAppBar(QString::fromUtf8(kTitle), this);
    column->addWidget(m_bar);

    m_field = makeSearchField(QString::fromUtf8(kHint), this);
    m_field->setObjectName(QStringLiteral("usersSearch"));
    // The page opens to type a name: the focus it is given goes to the field.
    setFocusProxy(m_field);
    auto *fieldRow = new QVBoxLayout;
    fieldRow->setContentsMargins(16, 4, 16, 10);
    fieldRow->addWidget(m_field);
    column->addLayout(fieldRow);

    m_body = new QStackedWidget(this);
    column->addWidget(m_body, 1);

    m_spinnerPage = new QWidget(m_body);
    auto *spin = new QVBoxLayout(m_spinnerPage);
    spin->addStretch(1);
    spin->addWidget(new ProgressRing(28, 3, AppTheme::primary, m_spinnerPage), 0, Qt::AlignHCenter);
    m_spinnerText = mutedLabel(QString(), m_spinnerPage);
    m_spinnerText->setAlignment(Qt::AlignCenter);
    spin->addSpacing(12);
    spin->addWidget(m_spinnerText);
    spin->addStretch(1);
    m_body->addWidget(m_spinnerPage);

    m_messagePage = new QWidget(m_body);
    auto *msg = new QVBoxLayout(m_messagePage);
    msg->setContentsMargins(32, 24, 32, 24);
    msg->addStretch(1);
    m_msgIcon = new QLabel(m_messagePage);
    m_msgIcon->setPixmap(makeIcon(Icon::contacts, AppTheme::muted, 56).pixmap(56, 56));
    msg->addWidget(m_msgIcon, 0, Qt::AlignHCenter);
    m_msgText = new QLabel(m_messagePage);
    m_msgText->setObjectName(QStringLiteral("usersMessage"));
    m_msgText->setTextFormat(Qt::PlainText);
    m_msgText->setWordWrap(true);
    m_msgText->setAlignment(Qt::AlignCenter);
    m_msgText->setFont(Style::font(Style::Text::input, 500));
    m_msgText->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::textColor.name()));
    msg->addSpacing(12);
    msg->addWidget(m_msgText);
    m_msgHint = mutedLabel(QString(), m_messagePage);
    m_msgHint->setAlignment(Qt::AlignCenter);
    msg->addSpacing(6);
    msg->addWidget(m_msgHint);
    m_msgButton = new QPushButton(m_messagePage);
    m_msgButton->setObjectName(QStringLiteral("usersMessageButton"));
    m_msgButton->setCursor(Qt::PointingHandCursor);
    msg->addSpacing(14);
    msg->addWidget(m_msgButton, 0, Qt::AlignHCenter);
    msg->addStretch(2);
    m_body->addWidget(m_messagePage);

    m_list = new PersonListView(m_body);
    m_list->setObjectName(QStringLiteral("usersList"));
    m_body->addWidget(m_list);

    connect(m_field, &QLineEdit::textChanged, m_state->search(), &UserSearch::setQuery);
    m_field->installEventFilter(this);
    connect(m_state, &UsersState::changed, this, [this] { render(); });
    connect(m_state, &UsersState::failed, this, [this](const QString &text) { SnackBar::show(this, text); });
    connect(m_msgButton, &QPushButton::clicked, m_state, &UsersState::messageAction);
    connect(m_list, &PersonListView::activated, this, [this](int row) {
        // Headings hold 0 and a row beyond the list reads as 0 too, so the test for a positive id
        // drops both. A second activation is ignored while a chat is still being started.
        const qint64 id = m_rowIds.value(row);
        if (id > 0 && !m_state->startingId())
            start(id);
    });

    // Drawn once by hand, since the connection to changed only covers later changes. The sync
    // starts after it, so whatever it signals reaches a page that is fully built.
    render();
    syncContacts();
}

UsersScreen::~UsersScreen() = default;

// The label keeps its last text while another page is up, so the page in front is checked first;
// without that an old message would be reported.
QString UsersScreen::messageText() const
{
    return m_body->currentWidget() == m_messagePage ? m_msgText->text() : QString();
}

// isHidden() tells whether showMessage() switched the hint off. isVisible() would also be false
// while the window itself isn't shown.
QString UsersScreen::messageHint() const
{
    return m_body->currentWidget() == m_messagePage && !m_msgHint->isHidden() ? m_msgHint->text() : QString();
}

QCoro::Task<void> UsersScreen::start(qint64 userId)
{
    // The page can be destroyed during the wait, so the guarded pointer is checked before any
    // further use of this. Without a conversation the page stays open for another try.
    QPointer<UsersScreen> self(this);
    const std::optional<Conversation> conversation = co_await m_state->start(userId);
    if (!self || !conversation)
        co_return;
    if (Navigator *nav = Navigator::of(this))
        nav->popPage(this, QVariant::fromValue(*conversation));
}

// Sets every part of the one message page that all message views share, so nothing is left over
// from the view before. An empty hint or button text hides that widget, and filled gives the
// button its non-flat look.
void UsersScreen::showMessage(const QString &text, const QString &hint, const QString &button, bool filled, bool icon)
{
    m_msgIcon->setVisible(icon);
    m_msgText->setText(text);
    m_msgHint->setText(hint);
    m_msgHint->setVisible(!hint.isEmpty());
    m_msgButton->setText(button);
    m_msgButton->setVisible(!button.isEmpty());
    m_msgButton->setFlat(!filled);
    // A style sheet rule that depends on the flat property isn't evaluated again when the property
    // changes, so the button is polished anew.
    m_msgButton->style()->unpolish(m_msgButton);
    m_msgButton->style()->polish(m_msgButton);
    m_body->setCurrentWidget(m_messagePage);
}

// The search field keeps the focus while the keys walk the list under it:
// Down and Up move through the rows, Enter opens the row reached, or the
// only one there is.
bool UsersScreen::eventFilter(QObject *watched, QEvent *event)
{
    // While another page is in front the keys are left to the field. Returning true below keeps a
    // handled key from reaching it.
    if (watched == m_field && event->type() == QEvent::KeyPress && m_body->currentWidget() == m_list) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Down || key == Qt::Key_Up) {
            m_list->moveKeyRow(key == Qt::Key_Down ? 1 : -1);
            return true;
        }
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // Without a row reached, Enter may pick one only when the choice is clear: exactly one
            // row that reacts. With two such rows none is chosen.
            if (m_list->keyRow() < 0) {
                QList<int> open;
                for (int r = 0; r < m_list->rows().size(); ++r) {
                    if (m_list->reacts(r))
                        open << r;
                }
                if (open.size() == 1)
                    m_list->setKeyRow(open.first());
            }
            m_list->activateKeyRow();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Redraws the body from the state alone, so it can run after any change. rows and m_rowIds are
// filled side by side, one id for each row, because activation looks up the person by row number.
// With results 7 and 9 and contact 4 the ids are 0, 7, 9, 0, 4, and row 2 means person 9.
void UsersScreen::render()
{
    UserSearch *search = m_state->search();
    const QString query = search->query().trimmed();
    const QList<ContactYurnTeskUser> matching = m_state->matchingContacts();
    const QList<User> &results = search->results();
    const people::UsersView view = m_state->view();
    const std::optional<qint64> startingId = m_state->startingId();

    const auto contactRow = [this](const ContactYurnTeskUser &c) {
        PersonRow r;
        r.id = c.id;
        r.title = c.listTitle();
        r.subtitle = c.tileSubtitle();
        r.avatarName = c.listTitle();
        r.avatarUrl = c.avatarUrl.value_or(QString());
        r.presence = true;
        r.online = c.isOnline;
        return r;
    };
    const auto heading = [](const char *text) {
        PersonRow r;
        r.kind = PersonRow::Kind::heading;
        r.title = QString::fromUtf8(text);
        r.trailing = PersonRow::Trailing::none;
        return r;
    };

    QList<PersonRow> rows;
    // Cleared for every view, so a row left over in the hidden list leads to no person.
    m_rowIds.clear();
    switch (view) {
    case UsersView::syncingContacts:
        m_spinnerText->setText(QString::fromUtf8(kSyncing));
        m_spinnerText->show();
        m_body->setCurrentWidget(m_spinnerPage);
        break;
    case UsersView::searching:
        // The sync text shares this page and would otherwise stay on from an earlier view.
        m_spinnerText->hide();
        m_body->setCurrentWidget(m_spinnerPage);
        break;
    case UsersView::allowContacts:
        showMessage(QString::fromUtf8(kAllowText), {}, QString::fromUtf8(kAllowButton), true, true);
        break;
    case UsersView::searchError:
        showMessage(search->error().value_or(QString()), {}, QStringLiteral("Retry"), false, false);
        break;
    case UsersView::noUsersFound: showMessage(noUsersText(query), {}, {}, false, false); break;
    case UsersView::contactsError:
        showMessage(m_state->contactsError().value_or(QString()), QString::fromUtf8(kTypeHint),
                    QStringLiteral("Retry contacts"), false, false);
        break;
    case UsersView::contactsSearchError:
        showMessage(search->error().value_or(QString()), {}, QStringLiteral("Retry"), false, false);
        break;
    case UsersView::noMatchingContacts: showMessage(QString::fromUtf8(kNoMatching), {}, {}, false, false); break;
    case UsersView::noContacts:
        showMessage(QString::fromUtf8(kNoContacts), QString::fromUtf8(kNoContactsHint), QStringLiteral("Refresh"),
                    false, true);
        break;
    case UsersView::searchResults:
        if (!results.isEmpty()) {
            rows << heading(kPeopleHeading);
            m_rowIds << 0;
            for (const User &u : results) {
                PersonRow r;
                r.id = u.id();
                r.title = u.displayName();
                r.subtitle = u.subtitleLine();
                r.avatarName = u.displayName();
                const QString resolved = u.resolvedAvatarUrl();
                // The resolved address wins; the plain one fills in when it is empty, and an empty
                // string remains when there is neither.
                r.avatarUrl = resolved.isEmpty() ? u.avatarUrl().value_or(QString()) : resolved;
                r.presence = true;
                r.online = u.effectiveOnline();
                rows << r;
                m_rowIds << u.id();
            }
        }
        if (!matching.isEmpty()) {
            rows << heading(kContactsHeading);
            m_rowIds << 0;
            for (const ContactYurnTeskUser &c : matching) {
                rows << contactRow(c);
                m_rowIds << c.id;
            }
        }
        break;
    case UsersView::contactRows:
        // There is no heading in this view, so the ids start with the first contact at row 0.
        for (const ContactYurnTeskUser &c : matching) {
            PersonRow r = contactRow(c);
            r.divider = true;
            rows << r;
            m_rowIds << c.id;
        }
        break;
    }
    if (view == UsersView::searchResults || view == UsersView::contactRows) {
        for (PersonRow &r : rows) {
            // A person found by the search who is also a contact has two rows, and both get the
            // spinner.
            if (r.kind == PersonRow::Kind::person && startingId && r.id == *startingId)
                r.trailing = PersonRow::Trailing::spinner;
        }
        m_list->setInert(startingId.has_value());
        m_list->setRows(rows);
        m_body->setCurrentWidget(m_list);
    }
}
