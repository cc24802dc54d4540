/*
 * Drives the making of a group: collect members, check name and count, send the request. load()
 * decides whether members come from the device contacts or from the user search, and the filter,
 * rows and chips read from whichever it is. Ticks live in m_selected with the users behind them in
 * m_picked, so the two have to change together. create() runs once at a time and reports refusals
 * and failures through failed().
 */
#include "providers/new_group_state.h"

#include "platform/errors.h"
#include "providers/auth_provider.h"
#include "providers/people_rules.h"
#include "providers/user_search.h"
#include "chat/chat_groups.h"
#include "chat/chat_users.h"

NewGroupState::NewGroupState(ChatGroups *groups, ChatUsers *users, AuthProvider *auth, QObject *parent)
    : QObject(parent)
    , m_groups(groups)
    , m_users(users)
    , m_auth(auth)
    , m_search(new UserSearch(users, this))
{
    connect(m_search, &UserSearch::changed, this, &NewGroupState::changed);
}

QString NewGroupState::selectionLabel() const
{
    return m_selected.isEmpty() ? QString::fromUtf8(kSelectMembers)
                                : QStringLiteral("%1 selected").arg(m_selected.size());
}

// In search mode the chips come from m_picked in order of ticking, since a new query can drop
// earlier rows from the results. In contacts mode they follow the order of the contact list.
QList<User> NewGroupState::chips() const
{
    QList<User> out;
    if (m_searchService) {
        for (qint64 id : m_selected)
            out << m_picked.value(id);
        return out;
    }
    for (const User &u : m_candidates.value.value_or(QList<User>())) {
        if (m_selected.contains(u.id()))
            out << u;
    }
    return out;
}

bool NewGroupState::canCreate(const QString &name) const
{
    return !m_creating && !people::groupCreateRefusal(name, int(m_selected.size()));
}

void NewGroupState::setFilter(const QString &text)
{
    m_filter = text;
    if (m_searchService)
        m_search->setQuery(text);
    Q_EMIT changed();
}

QList<User> NewGroupState::filtered() const
{
    if (m_searchService)
        return m_search->searchMode() ? m_search->results() : QList<User>();
    const QString q = m_filter.trimmed().toLower();
    if (q.isEmpty())
        return m_candidates.value.value_or(QList<User>());
    QList<User> out;
    for (const User &u : m_candidates.value.value_or(QList<User>())) {
        if (u.name().toLower().contains(q) || u.email().toLower().contains(q))
            out << u;
    }
    return out;
}

// The order of the checks matters: a running contact load, then its error, then the rows. A
// contact error hides contacts kept from an earlier load, while a search error gives way to rows
// that are still there.
NewGroupState::Body NewGroupState::body() const
{
    using Kind = Body::Kind;
    const auto message = [](const QString &text, bool retry) {
        Body b;
        b.kind = Kind::message;
        b.text = text;
        b.retry = retry;
        return b;
    };
    if (m_candidates.loading)
        return {};
    if (m_candidates.error)
        return message(*m_candidates.error, true);
    const QList<User> shown = filtered();
    if (m_searchService) {
        if (!m_search->searchMode())
            return message(QString::fromUtf8(kTypeToSearch), false);
        if (m_search->error() && shown.isEmpty() && !m_search->searching())
            return message(*m_search->error(), true);
        if (m_search->searching() && shown.isEmpty())
            return {};
    }
    if (shown.isEmpty())
        return message(QString::fromUtf8(kNoUsers), false);
    Body b;
    b.kind = Kind::list;
    b.users = shown;
    return b;
}

// Ticking needs the user among the rows shown now, because the full record is stored for the
// chips; an id not found there changes nothing. Unticking works from the id alone, so a user whose
// row is hidden can be taken out too.
void NewGroupState::toggle(qint64 userId)
{
    if (m_selected.contains(userId)) {
        unselect(userId);
        return;
    }
    for (const User &u : filtered()) {
        if (u.id() == userId) {
            m_selected.append(userId);
            m_picked.insert(userId, u);
            Q_EMIT changed();
            return;
        }
    }
}

void NewGroupState::unselect(qint64 userId)
{
    m_selected.removeAll(userId);
    m_picked.remove(userId);
    Q_EMIT changed();
}

QCoro::Task<void> NewGroupState::load()
{
    QPointer<NewGroupState> self(this);
    m_candidates.start();
    Q_EMIT changed();
    try {
        const bool granted = co_await m_contacts.requestAccess();
        if (!self)
            co_return;
        if (!granted) {
            // No phone book here: members are found through the user search.
            m_searchService = true;
            // No contact list will arrive in this mode, so loading is ended by hand; body() would
            // otherwise keep waiting.
            m_candidates.loading = false;
            // Text typed before the switch was only stored by setFilter(), so it is passed on
            // here.
            m_search->setQuery(m_filter);
            Q_EMIT changed();
            co_return;
        }
        QPointer<ChatUsers> users(m_users);
        if (!users)
            co_return;
        const std::optional<User> me = m_auth ? m_auth->user() : std::nullopt;
        const std::optional<QString> code = me ? me->countryCode() : std::nullopt;
        const QList<User> found = co_await users->usersFromDeviceContacts(m_requests, code);
        if (!self)
            co_return;
        m_candidates.succeed(found);
    } catch (...) {
        if (!self)
            co_return;
        m_candidates.fail(std::current_exception());
    }
    Q_EMIT changed();
}

// One retry serves two failures: a contact error restarts load(), otherwise the search runs again
// with its last query. The task is not awaited; QCoro starts it at once and it runs on by itself.
void NewGroupState::retry()
{
    if (m_candidates.error)
        load();
    else
        m_search->search(m_search->query().trimmed());
}

QCoro::Task<std::optional<Conversation>> NewGroupState::create(QString name)
{
    if (m_creating)
        co_return std::nullopt;
    name = name.trimmed();
    // Checked before m_creating is set, so a refusal leaves the page ready for another try.
    if (const std::optional<QString> refusal = people::groupCreateRefusal(name, int(m_selected.size()))) {
        Q_EMIT failed(*refusal);
        co_return std::nullopt;
    }
    QPointer<NewGroupState> self(this);
    QPointer<ChatGroups> groups(m_groups);
    if (!groups)
        co_return std::nullopt;
    m_creating = true;
    Q_EMIT changed();
    const QList<qint64> ids = m_selected;
    try {
        Conversation group = co_await groups->createGroup(m_requests, name, ids);
        if (!self)
            co_return std::nullopt;
        // Creating stays set: the page is closing.
        co_return group;
    } catch (...) {
        if (!self)
            co_return std::nullopt;
        // Cleared before failed() goes out, so its listeners find that create() can be called
        // again.
        m_creating = false;
        Q_EMIT changed();
        Q_EMIT failed(errorText(std::current_exception()));
    }
    co_return std::nullopt;
}
