/*
 * Turns typing into searches: setQuery() restarts a single-shot timer, its timeout calls search(),
 * and search() publishes rows, progress or an error through changed().
 */
#include "providers/user_search.h"

#include "platform/errors.h"
#include "providers/people_rules.h"
#include "services/chat_users.h"

UserSearch::UserSearch(ChatUsers *users, QObject *parent) : QObject(parent), m_users(users)
{
    m_debounce.setSingleShot(true);
    m_debounce.setInterval(kDebounceMs);
    connect(&m_debounce, &QTimer::timeout, this, [this] {
        const QString text = m_query;
        Q_EMIT changed();
        search(text);
    });
}

void UserSearch::setQuery(const QString &text)
{
    m_query = text;
    m_debounce.start();
}

bool UserSearch::searchMode() const
{
    return people::isSearchQuery(m_query);
}

QCoro::Task<void> UserSearch::search(QString query)
{
    const QString q = query.trimmed();
    if (q.size() < people::kMinSearchChars) {
        m_results.clear();
        m_searching = false;
        Q_EMIT changed();
        co_return;
    }
    if (!m_users)
        co_return;
    // Taken before the wait: this object or the service may be destroyed while the request runs,
    // and members may be touched only after the check.
    QPointer<UserSearch> self(this);
    QPointer<ChatUsers> users(m_users);
    m_searching = true;
    Q_EMIT changed();
    try {
        QList<User> found = co_await users->search(m_requests, q);
        // Both sides are trimmed, so a space typed during the wait keeps the reply: "ann " still
        // matches "ann".
        if (!self || m_query.trimmed() != q)
            co_return;
        m_results = std::move(found);
        m_searching = false;
        m_error.reset();
    } catch (...) {
        if (!self || m_query.trimmed() != q)
            co_return;
        m_results.clear();
        m_searching = false;
        m_error = errorText(std::current_exception());
    }
    Q_EMIT changed();
}
