#pragma once

#include "models/conversation.h"
#include "models/user.h"

#include <QHash>
#include <QList>
#include <QString>

#include <optional>

// The rules of the new-chat, new-group, group-settings and channel screens
// that hold without a window: contact rows, which view a screen shows, who
// is protected in a group, and the channel counts.

// A service user matched to an entry of the device's phone book.
struct ContactYurnTeskUser {
    qint64 id = 0;
    QString displayName;
    QString subtitle;
    std::optional<QString> avatarUrl;
    std::optional<QString> username;
    bool isOnline = false;
    std::optional<QString> contactName;

    // The phone-book name when it says something the display name does not.
    QString listTitle() const;
    // The grey line of the contact tile.
    QString tileSubtitle() const;
};

namespace people {

// The row of a matched user; `nameMap` is keyed by digits only.
ContactYurnTeskUser contactRowOf(const User &user, const QHash<QString, QString> &nameMap);
// Ordered by the lower-cased title (plain character codes).
void sortContactRows(QList<ContactYurnTeskUser> &rows);
// The rows whose title, names, username and subtitle hold the query.
QList<ContactYurnTeskUser> filterContactRows(const QList<ContactYurnTeskUser> &rows, const QString &query);

// A query searches the service once it has this many characters, trimmed.
constexpr int kMinSearchChars = 2;
bool isSearchQuery(const QString &query);

// What the new-chat screen's body shows; the first matching rule wins.
enum class UsersView {
    syncingContacts,
    allowContacts,
    searchError,
    searching,
    noUsersFound,
    searchResults,
    contactsError,
    contactsSearchError,
    noMatchingContacts,
    contactRows,
    noContacts,
};
struct UsersViewInput {
    bool loadingContacts = true;
    bool contactsRefused = false;
    bool searchMode = false;
    bool searching = false;
    bool hasSearchError = false;
    bool hasContactsError = false;
    int searchResults = 0;
    int contactRows = 0;
    int matchingContactRows = 0;
};
UsersView usersViewOf(const UsersViewInput &in);

// The first reason a group cannot be created yet, or none.
std::optional<QString> groupCreateRefusal(const QString &name, int selectedCount);
constexpr const char *kEnterGroupName = "Enter a group name";
constexpr const char *kSelectMember = "Select at least one member";

// A member row of the group settings screen.
struct MemberRole {
    bool me = false;
    bool creator = false;
    bool isProtected = false; // the creator, seen by someone else
};
MemberRole memberRoleOf(qint64 memberId, std::optional<qint64> createdBy, std::optional<qint64> myId);
QString memberTitle(const User &member, const MemberRole &role);
QString memberSubtitle(const User &member, const MemberRole &role);
// "Add members" with nothing chosen, else "Add N member(s)".
QString addMembersLabel(int selected);

// Subscribers shown on a channel row: the service's count, else the listed
// members of one's own channel, else 0.
qint64 subscriberCount(const Conversation &channel, bool mine);
QString subscriberText(qint64 count);
// A channel row's line under its name: the subscribers, then the channel's
// description on one line when it has one.
QString channelSubtitle(const Conversation &channel, bool mine);

enum class ChannelsView { spinner, error, list };
ChannelsView channelsViewOf(bool loading, bool hasError, int mine, int discover);

} // namespace people
