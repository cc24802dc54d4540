#pragma once

#include "models/conversation.h"
#include "models/user.h"
#include "providers/loadable.h"
#include "services/device_contacts_service.h"
#include "services/request_scope.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <optional>

class AuthProvider;
class ChatGroups;
class ChatUsers;
class UserSearch;

// What the New group page holds apart from its widgets: the people offered,
// the members ticked and the creation. The people offered are the phone
// contacts on the service; where the device has no phone book the filter
// text goes to the service's user search instead. Tells every change
// through changed().
class NewGroupState : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kNoUsers = "No users found";
    static constexpr const char *kTypeToSearch = "Type a username above to search YurnTesk";
    static constexpr const char *kSelectMembers = "Select members";

    NewGroupState(ChatGroups *groups, ChatUsers *users, AuthProvider *auth, QObject *parent = nullptr);

    // What the body under the fields shows.
    struct Body {
        enum class Kind { spinner, message, list };
        Kind kind = Kind::spinner;
        QString text;       // of a message
        bool retry = false; // a message with Retry under it
        QList<User> users;  // of the list
    };
    Body body() const;

    UserSearch *search() const { return m_search; }
    const Loadable<QList<User>> &candidates() const { return m_candidates; }
    bool searchesService() const { return m_searchService; }
    const QList<qint64> &selectedIds() const { return m_selected; }
    bool isSelected(qint64 userId) const { return m_selected.contains(userId); }
    bool creating() const { return m_creating; }
    // "Select members", else "N selected".
    QString selectionLabel() const;
    // The selected users in the order of their chips.
    QList<User> chips() const;
    bool canCreate(const QString &name) const;

    // The text of the filter field, as typed.
    void setFilter(const QString &text);
    // The users the filter lets through now.
    QList<User> filtered() const;
    // Ticks a user listed now, or unticks a ticked one.
    void toggle(qint64 userId);
    void unselect(qint64 userId);

    QCoro::Task<void> load();
    // Loads again after a failed load, else searches again.
    void retry();
    // The new group, or none: refused (why in failed()) or failed.
    QCoro::Task<std::optional<Conversation>> create(QString name);

Q_SIGNALS:
    void changed();
    // A refusal or a failure to show the user.
    void failed(const QString &text);

private:
    QPointer<ChatGroups> m_groups;
    QPointer<ChatUsers> m_users;
    // Its loads; they end when it goes.
    RequestScope m_requests;
    QPointer<AuthProvider> m_auth;
    DeviceContactsService m_contacts;
    UserSearch *m_search;
    QString m_filter;
    // The contacts that use the app, once asked for.
    Loadable<QList<User>> m_candidates;
    QList<qint64> m_selected;
    QHash<qint64, User> m_picked; // the selected users, kept while a search hides them
    bool m_creating = false;
    bool m_searchService = false;
};
