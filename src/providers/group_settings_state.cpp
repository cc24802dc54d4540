/*
 * Backs a group settings page: it loads the group, works out who may still be added, and runs the
 * changes to members and photo. People to add come from the device contacts, or from the user
 * search once contact access is refused; load() makes that choice, and it steers the filter and
 * the offer. The changes share one busy flag, so a second is dropped while one runs. Coroutines
 * hold a QPointer to this object and check it after a wait before touching members, because the
 * page may be gone by then.
 */
#include "providers/group_settings_state.h"

#include "platform/errors.h"
#include "platform/local_files.h"
#include "providers/auth_provider.h"
#include "providers/user_search.h"
#include "chat/chat_groups.h"
#include "chat/chat_users.h"
#include "utils/private_temp_file.h"

namespace {
// Not a coroutine itself, so the references need to last only for this call; the compressor takes
// its bytes by value.
QCoro::Task<QByteArray> startCompress(const GroupSettingsState::AvatarCompressor &compress, const QByteArray &bytes)
{
    return compress(bytes);
}
} // namespace

GroupSettingsState::GroupSettingsState(ChatGroups *groups, ChatUsers *users, AuthProvider *auth, qint64 groupId,
                                       QString name, std::optional<QString> avatarUrl, QObject *parent)
    : QObject(parent)
    , m_groups(groups)
    , m_users(users)
    , m_auth(auth)
    , m_groupId(groupId)
    , m_name(std::move(name))
    , m_avatarUrl(std::move(avatarUrl))
    , m_search(new UserSearch(users, this))
{
    connect(m_search, &UserSearch::changed, this, &GroupSettingsState::changed);
    // The signed-in user feeds myId() and through it roleOf(), so a change there has to refresh
    // the rows too.
    if (m_auth)
        connect(m_auth, &AuthProvider::changed, this, &GroupSettingsState::changed);
}

std::optional<qint64> GroupSettingsState::myId() const
{
    const std::optional<User> me = m_auth ? m_auth->user() : std::nullopt;
    return me ? std::optional<qint64>(me->id()) : std::nullopt;
}

people::MemberRole GroupSettingsState::roleOf(const User &member) const
{
    const std::optional<qint64> createdBy = m_group.value ? m_group.value->createdBy() : std::nullopt;
    return people::memberRoleOf(member.id(), createdBy, myId());
}

QList<qint64> GroupSettingsState::memberIds() const
{
    QList<qint64> ids;
    if (m_group.value) {
        for (const User &u : m_group.value->users())
            ids << u.id();
    }
    return ids;
}

QString GroupSettingsState::shownName() const
{
    return m_group.value ? m_group.value->name() : m_name;
}

QString GroupSettingsState::shownAvatarUrl() const
{
    // Once a group is loaded its own answer counts even when it has no photo: the result is then
    // empty, not the address the page was opened with.
    return (m_group.value ? m_group.value->avatarUrl() : m_avatarUrl).value_or(QString());
}

void GroupSettingsState::setFilter(const QString &text)
{
    m_filter = text;
    if (m_searchService)
        m_search->setQuery(text);
    Q_EMIT changed();
}

// Service rows are stripped of members at read time, since the member list can change under the
// same results. Contact rows were stripped in load(), so here only the text is matched.
QList<User> GroupSettingsState::filteredCandidates() const
{
    if (m_searchService) {
        if (!m_search->searchMode())
            return {};
        const QList<qint64> members = memberIds();
        QList<User> out;
        for (const User &u : m_search->results()) {
            if (!members.contains(u.id()))
                out << u;
        }
        return out;
    }
    // Case and outer blanks don't count: " Ann " becomes "ann" and finds "Joanna".
    const QString q = m_filter.trimmed().toLower();
    if (q.isEmpty())
        return m_candidates;
    QList<User> out;
    for (const User &u : m_candidates) {
        if (u.name().toLower().contains(q) || u.email().toLower().contains(q)
            || (u.username() && u.username()->toLower().contains(q)))
            out << u;
    }
    return out;
}

// In contacts mode a filter that matches nobody gives no rows and no line, because the text
// depends on m_candidates, not on the filtered rows. In service mode an error or the spinner
// appears only when there are no rows to show.
GroupSettingsState::Offer GroupSettingsState::offer() const
{
    Offer o;
    o.users = filteredCandidates();
    o.field = m_searchService || !m_candidates.isEmpty();
    if (!m_searchService) {
        if (m_candidates.isEmpty())
            o.text = QString::fromUtf8(kNoMoreUsers);
    } else if (!m_search->searchMode()) {
        o.text = QString::fromUtf8(kTypeToSearch);
    } else if (m_search->error() && o.users.isEmpty() && !m_search->searching()) {
        o.text = *m_search->error();
        o.retry = true;
    } else if (m_search->searching() && o.users.isEmpty()) {
        o.spinner = true;
    } else if (o.users.isEmpty()) {
        // Also reached when the search did find people but all are members already: three hits,
        // three members, no rows.
        o.text = QString::fromUtf8(kNoMoreUsers);
    }
    return o;
}

// Does not look at the rows shown, so a tick survives while the filter hides its user. Ids that
// are not positive are ignored.
void GroupSettingsState::toggleCandidate(qint64 userId)
{
    if (userId <= 0)
        return;
    if (m_selected.contains(userId))
        m_selected.removeAll(userId);
    else
        m_selected.append(userId);
    Q_EMIT changed();
}

void GroupSettingsState::setBusy(bool busy)
{
    m_busy = busy;
    Q_EMIT changed();
}

// Runs in two stages: the group first, then the people to add. A failed group load stops here with
// its error kept in m_group; a failure in the second stage leaves the loaded group in place.
QCoro::Task<void> GroupSettingsState::load()
{
    QPointer<GroupSettingsState> self(this);
    QPointer<ChatGroups> groups(m_groups);
    if (!groups)
        co_return;
    m_group.start();
    Q_EMIT changed();
    try {
        const Conversation group = co_await groups->getGroup(m_requests, m_groupId);
        if (!self)
            co_return;
        m_group.succeed(group);
    } catch (...) {
        if (!self)
            co_return;
        m_group.fail(std::current_exception());
        Q_EMIT changed();
        co_return;
    }
    // Sent before contact access is asked for, so the members don't wait for the second stage.
    Q_EMIT changed();
    try {
        const bool granted = co_await m_contacts.requestAccess();
        if (!self)
            co_return;
        if (!granted) {
            // No phone book here: people to add come from the user search.
            m_searchService = true;
            // Ticks made among the contacts would otherwise stay selected and be sent by
            // addMembers() although those rows are gone.
            m_selected.clear();
            Q_EMIT changed();
            co_return;
        }
        const std::optional<User> me = m_auth ? m_auth->user() : std::nullopt;
        const std::optional<QString> code = me ? me->countryCode() : std::nullopt;
        QPointer<ChatUsers> users(m_users);
        if (!users)
            co_return;
        const QList<User> found = co_await users->usersFromDeviceContacts(m_requests, code);
        if (!self)
            co_return;
        const QList<qint64> members = memberIds();
        QList<User> candidates;
        for (const User &u : found) {
            if (!members.contains(u.id()))
                candidates << u;
        }
        m_candidates = candidates;
        m_selected.clear();
        Q_EMIT changed();
    } catch (...) {
        // The candidates stay as they were.
    }
}

QCoro::Task<void> GroupSettingsState::addMembers()
{
    if (m_selected.isEmpty() || m_busy)
        co_return;
    QPointer<GroupSettingsState> self(this);
    QPointer<ChatGroups> groups(m_groups);
    if (!groups)
        co_return;
    setBusy(true);
    // A copy, because rows can be ticked while the request runs; the request keeps the ids it
    // began with.
    const QList<qint64> ids = m_selected;
    std::optional<Conversation> added;
    try {
        const Conversation group = co_await groups->addGroupMembers(m_requests, m_groupId, ids);
        added = group;
    } catch (...) {
        if (!self)
            co_return;
        setBusy(false);
        Q_EMIT notice(errorText(std::current_exception()));
        co_return;
    }
    if (!self)
        co_return;
    setBusy(false);
    Q_EMIT notice(QStringLiteral("Members added"));
    co_await load();
    if (!self)
        co_return;
    m_group.value = added;
    // The search's rows hid the new members only while they were not members.
    Q_EMIT changed();
}

QCoro::Task<void> GroupSettingsState::removeMember(User member, bool leaving)
{
    if (m_busy)
        co_return;
    QPointer<GroupSettingsState> self(this);
    QPointer<ChatGroups> groups(m_groups);
    if (!groups)
        co_return;
    setBusy(true);
    std::optional<Conversation> reply;
    try {
        std::optional<Conversation> group = co_await groups->removeGroupMember(m_requests, m_groupId, member.id());
        reply = std::move(group);
    } catch (...) {
        if (!self)
            co_return;
        setBusy(false);
        Q_EMIT notice(errorText(std::current_exception()));
        co_return;
    }
    if (!self)
        co_return;
    setBusy(false);
    // An empty reply leaves no group to show, so it ends the page just like leaving: no notice and
    // no reload.
    if (leaving || !reply) {
        Q_EMIT closed();
        co_return;
    }
    m_group.value = reply;
    Q_EMIT changed();
    Q_EMIT notice(QStringLiteral("Member removed"));
    // The reply already updated the members; the reload rebuilds the candidates, so in contacts
    // mode the removed person can be offered again.
    co_await load();
}

QCoro::Task<void> GroupSettingsState::changeAvatar(QByteArray contents, AvatarCompressor compress)
{
    if (m_busy)
        co_return;
    QPointer<GroupSettingsState> self(this);
    QPointer<ChatGroups> groups(m_groups);
    if (!groups)
        co_return;
    setBusy(true);
    // The upload copy is private, unguessable and deleted however this ends.
    ScopedTempFile upload;
    // Two levels of try: an AppError from the compressor gets its own wording, while failures of
    // writing or uploading end in the outer handler.
    try {
        QByteArray jpeg;
        try {
            QCoro::Task<QByteArray> compressing = startCompress(compress, contents);
            QByteArray compressed = co_await std::move(compressing);
            jpeg = std::move(compressed);
        } catch (const AppError &e) {
            if (!self)
                co_return;
            setBusy(false);
            Q_EMIT notice(QStringLiteral("Bad state: ") + e.text());
            co_return;
        }
        if (!self)
            co_return;
        upload = ScopedTempFile(PrivateTemp::newPath(QStringLiteral("group_avatar_"), QStringLiteral("avatar.jpg")));
        // Without a path the write is skipped and the request still goes out, as it carries the
        // JPEG bytes themselves.
        if (!upload.isEmpty()) {
            const QString path = upload.path();
            co_await ioFileWriteBytes(path, jpeg);
            if (!self)
                co_return;
        }
        if (!groups)
            co_return;
        const QString sendPath = upload.path();
        const Conversation group = co_await groups->uploadGroupAvatar(m_requests, jpeg, m_groupId, sendPath);
        if (!self)
            co_return;
        Q_EMIT avatarReplaced(group.avatarUrl().value_or(m_avatarUrl.value_or(QString())));
        // The reply replaces the whole group and no load() follows, since a new photo doesn't
        // change who can be added.
        m_group.value = group;
        setBusy(false);
        Q_EMIT notice(QStringLiteral("Group photo updated"));
    } catch (...) {
        if (!self)
            co_return;
        setBusy(false);
        Q_EMIT notice(errorText(std::current_exception()));
    }
}

// Busy lasts while the request runs; then the reply becomes the group, and a failure leaves the
// shown group as it was.
QCoro::Task<void> GroupSettingsState::removeAvatar()
{
    if (m_busy)
        co_return;
    QPointer<GroupSettingsState> self(this);
    QPointer<ChatGroups> groups(m_groups);
    if (!groups)
        co_return;
    setBusy(true);
    try {
        const Conversation group = co_await groups->deleteGroupAvatar(m_requests, m_groupId);
        if (!self)
            co_return;
        Q_EMIT avatarReplaced(m_avatarUrl.value_or(group.avatarUrl().value_or(QString())));
        m_group.value = group;
        setBusy(false);
        Q_EMIT notice(QStringLiteral("Group photo removed"));
    } catch (...) {
        if (!self)
            co_return;
        setBusy(false);
        Q_EMIT notice(errorText(std::current_exception()));
    }
}
