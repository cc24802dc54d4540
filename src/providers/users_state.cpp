/*
 * Combines the user search, the phone contacts and the start of a chat into one state for the
 * page. syncContacts() asks for access, reads numbers and names, has the service match them and
 * stores sorted rows. view() reduces the flags and counts to one value, and messageAction() picks
 * its retry from that same value.
 */
#include "providers/users_state.h"

#include "platform/errors.h"
#include "providers/auth_provider.h"
#include "providers/user_search.h"
#include "chat/conversation_requests.h"
#include "chat/chat_users.h"

using people::UsersView;

UsersState::UsersState(ChatUsers *users, ConversationRequests *conversations, AuthProvider *auth, QObject *parent)
    : QObject(parent)
    , m_users(users)
    , m_conversations(conversations)
    , m_auth(auth)
    , m_search(new UserSearch(users, this))
{
    // Passed on because view() and matchingContacts() depend on the search text too, so one signal
    // covers both sources.
    connect(m_search, &UserSearch::changed, this, &UsersState::changed);
}

QList<ContactYurnTeskUser> UsersState::matchingContacts() const
{
    return people::filterContactRows(m_contacts, m_search->query().trimmed());
}

people::UsersView UsersState::view() const
{
    people::UsersViewInput in;
    in.loadingContacts = m_loadingContacts;
    in.contactsRefused = m_contactsRefused;
    in.searchMode = m_search->searchMode();
    in.searching = m_search->searching();
    in.hasSearchError = m_search->error().has_value();
    in.hasContactsError = m_contactsError.has_value();
    in.searchResults = int(m_search->results().size());
    in.contactRows = int(m_contacts.size());
    in.matchingContactRows = int(matchingContacts().size());
    return people::usersViewOf(in);
}

QCoro::Task<void> UsersState::syncContacts()
{
    QPointer<UsersState> self(this);
    m_loadingContacts = true;
    m_search->clearError();
    m_contactsRefused = false;
    Q_EMIT changed();
    try {
        const bool granted = co_await m_contactsService.requestAccess();
        if (!self)
            co_return;
        // A refusal drops the rows of an earlier sync, while a failure in the catch below keeps
        // them beside the error.
        if (!granted) {
            m_loadingContacts = false;
            m_contactsRefused = true;
            m_contacts.clear();
            Q_EMIT changed();
            co_return;
        }
        const std::optional<User> me = m_auth ? m_auth->user() : std::nullopt;
        const QStringList numbers = co_await m_contactsService.readPhoneNumbers();
        if (!self)
            co_return;
        const QHash<QString, QString> names = co_await m_contactsService.phoneNameMap();
        if (!self)
            co_return;
        // With no numbers the service is not asked: an empty phone book is a finished sync with no
        // rows and no error.
        if (numbers.isEmpty()) {
            m_loadingContacts = false;
            m_contacts.clear();
            m_contactsError.reset();
            Q_EMIT changed();
            co_return;
        }
        QPointer<ChatUsers> users(m_users);
        if (!users)
            co_return;
        const std::optional<QString> code = me ? me->countryCode() : std::nullopt;
        const QList<User> matched = co_await users->matchContacts(m_requests, numbers, code);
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
    Q_EMIT changed();
}

QCoro::Task<std::optional<Conversation>> UsersState::start(qint64 userId)
{
    // A success never resets the id, so after one started chat this object returns none for
    // further calls.
    if (m_startingId || !m_conversations)
        co_return std::nullopt;
    QPointer<UsersState> self(this);
    QPointer<ConversationRequests> conversations(m_conversations);
    m_startingId = userId;
    Q_EMIT changed();
    try {
        Conversation conversation = co_await conversations->startConversation(m_requests, userId);
        if (!self)
            co_return std::nullopt;
        // The starting id stays set: the page is closing.
        co_return conversation;
    } catch (...) {
        if (!self)
            co_return std::nullopt;
        // Reset before the signals, so a listener that reacts to failed() can already call start()
        // again.
        m_startingId.reset();
        Q_EMIT changed();
        Q_EMIT failed(errorText(std::current_exception()));
    }
    co_return std::nullopt;
}

// syncContacts() lowers the refusal flag first, so finding it set afterwards means this very
// attempt was refused. A sync that failed with an exception leaves it down and shows through
// contactsError() instead.
QCoro::Task<void> UsersState::askForContacts()
{
    QPointer<UsersState> self(this);
    co_await syncContacts();
    // The same refusal again: say why nothing changed.
    if (self && m_contactsRefused)
        Q_EMIT failed(QString::fromUtf8(kNoPhoneBook));
}

void UsersState::messageAction()
{
    // The view is worked out afresh here, so the action follows the state at the click. The tasks
    // are not awaited: a QCoro task starts at once and keeps running after its handle is dropped.
    switch (view()) {
    case UsersView::searchError: m_search->search(m_search->query().trimmed()); break;
    case UsersView::allowContacts: askForContacts(); break;
    case UsersView::contactsError:
    case UsersView::contactsSearchError:
    case UsersView::noContacts: syncContacts(); break;
    default: break;
    }
}
