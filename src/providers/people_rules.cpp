/*
 * Turns users, counts and flags into the rows, labels and view choices of the people, group and
 * channel screens. The functions work from their arguments alone and keep no state between calls.
 * A row built by contactRowOf carries the phone-book name, and listTitle() weighs it against the
 * display name. Sorting and filtering both read that title, so a change to it affects order and
 * matches alike. The view functions are chains of tests where the first hit returns, so the order
 * of the tests is part of the rule.
 */
#include "providers/people_rules.h"

#include "utils/display_text.h"

#include <algorithm>

// A missing, blank or identical phone-book name falls back to the display name. With contact name
// " Mum " and display name "Ann", the title is "Mum".
QString ContactYurnTeskUser::listTitle() const
{
    const QString name = contactName.value_or(QString()).trimmed();
    if (!name.isEmpty() && name != displayName)
        return name;
    return displayName;
}

QString ContactYurnTeskUser::tileSubtitle() const
{
    // The untrimmed name decides, so a name that differs only by blanks
    // still shows who the account is.
    if (contactName && *contactName != displayName)
        return displayName + QStringLiteral(" · ") + subtitle;
    return subtitle;
}

namespace people {

namespace {
// Keeps ASCII digits only, the form in which the name map is keyed: "+1 (555) 010-2345" becomes
// "15550102345".
QString digitsOnly(const QString &text)
{
    QString out;
    for (const QChar c : text) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            out.append(c);
    }
    return out;
}
} // namespace

ContactYurnTeskUser contactRowOf(const User &user, const QHash<QString, QString> &nameMap)
{
    const QString digits = digitsOnly(user.mobile().value_or(user.phone().value_or(QString())));
    std::optional<QString> name;
    // A user without digits gets no contact name, so an empty key is never looked up.
    if (!digits.isEmpty()) {
        const auto it = nameMap.constFind(digits);
        if (it != nameMap.constEnd()) {
            // A number with a country code may be stored in the phone book without it. After the
            // full "15550102345" misses, its last ten digits "5550102345" are tried. An exact
            // match wins over the shortened one.
            name = *it;
        } else if (digits.size() > 10) {
            const auto tail = nameMap.constFind(digits.right(10));
            if (tail != nameMap.constEnd())
                name = *tail;
        }
    }
    ContactYurnTeskUser row;
    row.id = user.id();
    row.displayName = user.displayName();
    row.subtitle = user.subtitleLine();
    const QString resolved = user.resolvedAvatarUrl();
    row.avatarUrl = resolved.isEmpty() ? user.avatarUrl() : std::optional<QString>(resolved);
    row.username = user.username();
    row.isOnline = user.isOnline();
    row.contactName = name;
    return row;
}

void sortContactRows(QList<ContactYurnTeskUser> &rows)
{
    // The stable sort keeps rows with equal titles in the order they came. Characters compare by
    // code, so "é" comes after "z".
    std::stable_sort(rows.begin(), rows.end(), [](const ContactYurnTeskUser &a, const ContactYurnTeskUser &b) {
        return a.listTitle().toLower() < b.listTitle().toLower();
    });
}

QList<ContactYurnTeskUser> filterContactRows(const QList<ContactYurnTeskUser> &rows, const QString &query)
{
    const QString q = query.trimmed().toLower();
    if (q.isEmpty())
        return rows;
    QList<ContactYurnTeskUser> out;
    for (const ContactYurnTeskUser &r : rows) {
        // The fields are joined with blanks into one text, so a query can run across two
        // neighbours: "mum ann" finds the title "Mum" with display name "Ann".
        const QString text = r.listTitle() + QLatin1Char(' ') + r.displayName + QLatin1Char(' ')
                             + r.username.value_or(QString()) + QLatin1Char(' ') + r.subtitle;
        if (text.toLower().contains(q))
            out.append(r);
    }
    return out;
}

bool isSearchQuery(const QString &query)
{
    return query.trimmed().size() >= kMinSearchChars;
}

UsersView usersViewOf(const UsersViewInput &in)
{
    // Syncing shows only while there are no rows, so a reload leaves the contacts already listed
    // in view.
    if (in.loadingContacts && !in.searchMode && in.contactRows == 0)
        return UsersView::syncingContacts;
    if (in.contactsRefused && !in.searchMode)
        return UsersView::allowContacts;
    // A search error gives way to results already there and to a search still running.
    if (in.searchMode && in.hasSearchError && in.searchResults == 0 && !in.searching)
        return UsersView::searchError;
    // Each path in this block returns, so the rules below it apply only outside search mode.
    if (in.searchMode) {
        if (in.searching && in.searchResults == 0)
            return UsersView::searching;
        // Matching contacts count as a find too: 0 service results with 2 matching contacts still
        // gives searchResults.
        if (in.searchResults == 0 && in.matchingContactRows == 0)
            return UsersView::noUsersFound;
        return UsersView::searchResults;
    }
    if (in.hasContactsError && in.contactRows == 0)
        return UsersView::contactsError;
    if (in.hasSearchError)
        return UsersView::contactsSearchError;
    if (in.contactRows > 0)
        return in.matchingContactRows == 0 ? UsersView::noMatchingContacts : UsersView::contactRows;
    return UsersView::noContacts;
}

std::optional<QString> groupCreateRefusal(const QString &name, int selectedCount)
{
    // The name is tested first, so with both name and members missing the user is asked for the
    // name.
    if (name.trimmed().isEmpty())
        return QString::fromLatin1(kEnterGroupName);
    if (selectedCount <= 0)
        return QString::fromLatin1(kSelectMember);
    return std::nullopt;
}

MemberRole memberRoleOf(qint64 memberId, std::optional<qint64> createdBy, std::optional<qint64> myId)
{
    MemberRole r;
    // A missing id matches nobody. With creator 7 seen by user 9, member 7 is protected; seen by
    // user 7, the same row is not.
    r.me = myId && *myId == memberId;
    r.creator = createdBy && *createdBy == memberId;
    r.isProtected = r.creator && !r.me;
    return r;
}

QString memberTitle(const User &member, const MemberRole &role)
{
    return role.me ? member.name() + QStringLiteral(" (You)") : member.name();
}

QString memberSubtitle(const User &member, const MemberRole &role)
{
    QStringList parts;
    if (role.creator)
        parts << QStringLiteral("Creator");
    if (!member.email().isEmpty())
        parts << member.email();
    return parts.join(QStringLiteral(" · "));
}

QString addMembersLabel(int selected)
{
    if (selected <= 0)
        return QStringLiteral("Add members");
    return QStringLiteral("Add %1 member%2").arg(selected).arg(selected == 1 ? QString() : QStringLiteral("s"));
}

qint64 subscriberCount(const Conversation &channel, bool mine)
{
    // The test is for presence, not size: a count of 0 from the service is used as it is.
    if (channel.memberCount())
        return *channel.memberCount();
    return mine ? channel.users().size() : 0;
}

QString subscriberText(qint64 count)
{
    return QString::number(count) + QStringLiteral(" subscribers");
}

QString channelSubtitle(const Conversation &channel, bool mine)
{
    const QString count = subscriberText(subscriberCount(channel, mine));
    const QString about = DisplayText::oneLine(channel.description().value_or(QString()).trimmed());
    if (about.isEmpty())
        return count;
    return count + QStringLiteral(" \u00B7 ") + about;
}

ChannelsView channelsViewOf(bool loading, bool hasError, int mine, int discover)
{
    if (loading && mine == 0 && discover == 0)
        return ChannelsView::spinner;
    // Only one's own channels hold back the error. With 0 of them and 5 to discover, a failure
    // still shows the error view.
    if (hasError && mine == 0)
        return ChannelsView::error;
    return ChannelsView::list;
}

} // namespace people
