#pragma once

#include "models/conversation.h"
#include "models/user.h"
#include "providers/loadable.h"
#include "providers/people_rules.h"
#include "services/device_contacts_service.h"
#include "services/request_scope.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

class AuthProvider;
class ChatGroups;
class ChatUsers;
class UserSearch;

// What the group settings page holds apart from its widgets: the group as
// the service last returned it, the people who may be added and those
// ticked, and the one change that runs at a time (busy). Tells every change
// through changed(), what to say through notice() and that the group is
// gone for this user (left or lost) through closed().
class GroupSettingsState : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kNoMoreUsers = "No more users available to add.";
    static constexpr const char *kTypeToSearch = "Type a username above to search YurnTesk";

    // Turns the picked picture into the JPEG to upload.
    using AvatarCompressor = std::function<QCoro::Task<QByteArray>(QByteArray)>;

    GroupSettingsState(ChatGroups *groups, ChatUsers *users, AuthProvider *auth, qint64 groupId, QString name,
                       std::optional<QString> avatarUrl, QObject *parent = nullptr);

    const Loadable<Conversation> &group() const { return m_group; }
    // The group's name and photo, the ones the page was opened with until loaded.
    QString shownName() const;
    QString shownAvatarUrl() const;
    bool busy() const { return m_busy; }
    bool searchesService() const { return m_searchService; }
    UserSearch *search() const { return m_search; }
    const QList<qint64> &selectedIds() const { return m_selected; }
    bool isSelected(qint64 userId) const { return m_selected.contains(userId); }
    std::optional<qint64> myId() const;
    people::MemberRole roleOf(const User &member) const;

    // What the people-to-add part shows under its field.
    struct Offer {
        bool field = false; // the field and the add button
        QString text;       // a line, when there is one
        bool spinner = false;
        bool retry = false;
        QList<User> users;
    };
    Offer offer() const;

    // The text of the search field, as typed.
    void setFilter(const QString &text);
    QList<User> filteredCandidates() const;
    void toggleCandidate(qint64 userId);

    QCoro::Task<void> load();
    QCoro::Task<void> addMembers();
    // After the user agreed; `leaving` for one's own row.
    QCoro::Task<void> removeMember(User member, bool leaving);
    // Compresses the picture with `compress` and uploads it from a private
    // copy deleted however this ends.
    QCoro::Task<void> changeAvatar(QByteArray contents, AvatarCompressor compress);
    QCoro::Task<void> removeAvatar();

Q_SIGNALS:
    void changed();
    void notice(const QString &text);
    void closed();
    // A group photo changed: the pictures of that address are stale.
    void avatarReplaced(const QString &oldUrl);

private:
    QList<qint64> memberIds() const;
    void setBusy(bool busy);

    QPointer<ChatGroups> m_groups;
    QPointer<ChatUsers> m_users;
    // Its loads; they end when it goes.
    RequestScope m_requests;
    QPointer<AuthProvider> m_auth;
    const qint64 m_groupId;
    const QString m_name;
    const std::optional<QString> m_avatarUrl;
    DeviceContactsService m_contacts;
    UserSearch *m_search;
    QString m_filter;

    Loadable<Conversation> m_group;
    QList<User> m_candidates;
    QList<qint64> m_selected;
    bool m_busy = false;
    bool m_searchService = false;
};
