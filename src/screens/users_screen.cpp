#include "screens/users_screen.h"

#include "widgets/navigator.h"
#include "widgets/page_app_bar.h"
#include "platform/errors.h"
#include "providers/auth_provider.h"
#include "providers/user_search.h"
#include "services/chat_service.h"
#include "theme/app_theme.h"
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

UsersScreen::UsersScreen(const AppContext &ctx, QWidget *parent)
    : QWidget(parent), m_ctx(ctx), m_search(new UserSearch(ctx.chat, this))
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
    m_msgIcon->setPixmap(peopleIcon(PeopleGlyph::contacts, AppTheme::muted, 56).pixmap(56, 56));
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

    connect(m_field, &QLineEdit::textChanged, this, [this](const QString &text) { m_search->setQuery(text); });
    m_field->installEventFilter(this);
    connect(m_search, &UserSearch::changed, this, [this] { render(); });
    connect(m_msgButton, &QPushButton::clicked, this, [this] { onMessageButton(); });
    connect(m_list, &PersonListView::activated, this, [this](int row) {
        const qint64 id = m_rowIds.value(row);
        if (id > 0 && !m_startingId)
            start(id);
    });

    render();
    syncContacts();
}

UsersScreen::~UsersScreen() = default;

QString UsersScreen::messageText() const
{
    return m_body->currentWidget() == m_messagePage ? m_msgText->text() : QString();
}

QString UsersScreen::messageHint() const
{
    return m_body->currentWidget() == m_messagePage && !m_msgHint->isHidden() ? m_msgHint->text() : QString();
}

QCoro::Task<void> UsersScreen::syncContacts()
{
    QPointer<UsersScreen> self(this);
    m_loadingContacts = true;
    m_search->clearError();
    m_contactsRefused = false;
    render();
    try {
        const bool granted = co_await m_contactsService.requestAccess();
        if (!self)
            co_return;
        if (!granted) {
            m_loadingContacts = false;
            m_contactsRefused = true;
            m_contacts.clear();
            render();
            co_return;
        }
        const std::optional<User> me = m_ctx.auth ? m_ctx.auth->user() : std::nullopt;
        const QStringList numbers = co_await m_contactsService.readPhoneNumbers();
        if (!self)
            co_return;
        const QHash<QString, QString> names = co_await m_contactsService.phoneNameMap();
        if (!self)
            co_return;
        if (numbers.isEmpty()) {
            m_loadingContacts = false;
            m_contacts.clear();
            m_contactsError.reset();
            render();
            co_return;
        }
        QPointer<ChatService> chat(m_ctx.chat);
        if (!chat)
            co_return;
        const std::optional<QString> code = me ? me->countryCode() : std::nullopt;
        const QList<User> matched = co_await chat->matchContacts(numbers, code, this);
        if (!self)
            co_return;
        QList<ContactYurnTeskUser> rows;
        for (const User &u : matched)
            rows.append(people::contactRowOf(u, names));
        people::sortContactRows(rows);
        m_contacts = rows;
        m_loadingContacts = false;
        m_contactsError.reset();
    } catch (...) {
        if (!self)
            co_return;
        m_loadingContacts = false;
        m_contactsError = errorText(std::current_exception());
    }
    render();
}

QCoro::Task<void> UsersScreen::start(qint64 userId)
{
    if (m_startingId || !m_ctx.chat)
        co_return;
    QPointer<UsersScreen> self(this);
    QPointer<ChatService> chat(m_ctx.chat);
    m_startingId = userId;
    render();
    try {
        const Conversation conversation = co_await chat->startConversation(userId);
        if (!self)
            co_return;
        // The starting id stays set: the page is closing.
        if (Navigator *nav = Navigator::of(this))
            nav->popPage(this, QVariant::fromValue(conversation));
    } catch (...) {
        if (!self)
            co_return;
        m_startingId.reset();
        render();
        SnackBar::show(this, errorText(std::current_exception()));
    }
}

QCoro::Task<void> UsersScreen::askForContacts()
{
    QPointer<UsersScreen> self(this);
    co_await syncContacts();
    // The same refusal again: say why nothing changed.
    if (self && m_contactsRefused)
        SnackBar::show(this, QString::fromUtf8(kNoPhoneBook));
}

void UsersScreen::showMessage(const QString &text, const QString &hint, const QString &button, bool filled, bool icon)
{
    m_msgIcon->setVisible(icon);
    m_msgText->setText(text);
    m_msgHint->setText(hint);
    m_msgHint->setVisible(!hint.isEmpty());
    m_msgButton->setText(button);
    m_msgButton->setVisible(!button.isEmpty());
    m_msgButton->setFlat(!filled);
    m_msgButton->style()->unpolish(m_msgButton);
    m_msgButton->style()->polish(m_msgButton);
    m_body->setCurrentWidget(m_messagePage);
}

void UsersScreen::onMessageButton()
{
    switch (m_view) {
    case UsersView::searchError:
        m_search->search(m_search->query().trimmed());
        break;
    case UsersView::allowContacts:
        askForContacts();
        break;
    case UsersView::contactsError:
    case UsersView::contactsSearchError:
    case UsersView::noContacts:
        syncContacts();
        break;
    default:
        break;
    }
}

// The search field keeps the focus while the keys walk the list under it:
// Down and Up move through the rows, Enter opens the row reached, or the
// only one there is.
bool UsersScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_field && event->type() == QEvent::KeyPress && m_body->currentWidget() == m_list) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Down || key == Qt::Key_Up) {
            m_list->moveKeyRow(key == Qt::Key_Down ? 1 : -1);
            return true;
        }
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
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

void UsersScreen::render()
{
    const QString query = m_search->query().trimmed();
    const QList<ContactYurnTeskUser> matching = people::filterContactRows(m_contacts, query);
    const QList<User> &results = m_search->results();
    people::UsersViewInput in;
    in.loadingContacts = m_loadingContacts;
    in.contactsRefused = m_contactsRefused;
    in.searchMode = m_search->searchMode();
    in.searching = m_search->searching();
    in.hasSearchError = m_search->error().has_value();
    in.hasContactsError = m_contactsError.has_value();
    in.searchResults = int(results.size());
    in.contactRows = int(m_contacts.size());
    in.matchingContactRows = int(matching.size());
    m_view = people::usersViewOf(in);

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
    m_rowIds.clear();
    switch (m_view) {
    case UsersView::syncingContacts:
        m_spinnerText->setText(QString::fromUtf8(kSyncing));
        m_spinnerText->show();
        m_body->setCurrentWidget(m_spinnerPage);
        break;
    case UsersView::searching:
        m_spinnerText->hide();
        m_body->setCurrentWidget(m_spinnerPage);
        break;
    case UsersView::allowContacts:
        showMessage(QString::fromUtf8(kAllowText), {}, QString::fromUtf8(kAllowButton), true, true);
        break;
    case UsersView::searchError:
        showMessage(m_search->error().value_or(QString()), {}, QStringLiteral("Retry"), false, false);
        break;
    case UsersView::noUsersFound:
        showMessage(noUsersText(query), {}, {}, false, false);
        break;
    case UsersView::contactsError:
        showMessage(m_contactsError.value_or(QString()), QString::fromUtf8(kTypeHint), QStringLiteral("Retry contacts"),
                    false, false);
        break;
    case UsersView::contactsSearchError:
        showMessage(m_search->error().value_or(QString()), {}, QStringLiteral("Retry"), false, false);
        break;
    case UsersView::noMatchingContacts:
        showMessage(QString::fromUtf8(kNoMatching), {}, {}, false, false);
        break;
    case UsersView::noContacts:
        showMessage(QString::fromUtf8(kNoContacts), QString::fromUtf8(kNoContactsHint), QStringLiteral("Refresh"), false,
                    true);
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
        for (const ContactYurnTeskUser &c : matching) {
            PersonRow r = contactRow(c);
            r.divider = true;
            rows << r;
            m_rowIds << c.id;
        }
        break;
    }
    if (m_view == UsersView::searchResults || m_view == UsersView::contactRows) {
        for (PersonRow &r : rows) {
            if (r.kind == PersonRow::Kind::person && m_startingId && r.id == *m_startingId)
                r.trailing = PersonRow::Trailing::spinner;
        }
        m_list->setInert(m_startingId.has_value());
        m_list->setRows(rows);
        m_body->setCurrentWidget(m_list);
    }
}
