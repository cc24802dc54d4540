#pragma once

#include "models/conversation.h"
#include "models/user.h"
#include "providers/people_rules.h"
#include "services/contacts/device_contacts_service.h"
#include "net/request_scope.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <optional>

class AuthProvider;
class ConversationRequests;
class ChatUsers;
class UserSearch;

// What the New chat page holds apart from its widgets: the service's user
// search, the phone contacts on the service and the chat being started.
// Tells every change through changed().
class UsersState : public QObject {
    Q_OBJECT
public:
    // Said when "Allow contacts" meets the same refusal: this computer has no phone book.
    static constexpr const char *kNoPhoneBook =
        "Phone contacts are not available on this computer. Search by username above.";

    UsersState(ChatUsers *users, ConversationRequests *conversations, AuthProvider *auth, QObject *parent = nullptr);

    UserSearch *search() const { return m_search; }
    // What the page's body shows now.
    people::UsersView view() const;
    const QList<ContactYurnTeskUser> &contactRows() const { return m_contacts; }
    // The contact rows the search text lets through.
    QList<ContactYurnTeskUser> matchingContacts() const;
    const std::optional<QString> &contactsError() const { return m_contactsError; }
    bool contactsRefused() const { return m_contactsRefused; }
    std::optional<qint64> startingId() const { return m_startingId; }

    QCoro::Task<void> syncContacts();
    // What the button of the message shown does: search again, ask for the
    // contacts again or read them again.
    void messageAction();
    // The chat with the user of that id (a result or a contact row), or
    // none: one is being started already, or it failed (told by failed()).
    QCoro::Task<std::optional<Conversation>> start(qint64 userId);

Q_SIGNALS:
    void changed();
    void failed(const QString &text);

private:
    QCoro::Task<void> askForContacts();

    QPointer<ChatUsers> m_users;
    QPointer<ConversationRequests> m_conversations;
    // Its loads; they end when it goes.
    RequestScope m_requests;
    QPointer<AuthProvider> m_auth;
    DeviceContactsService m_contactsService;
    UserSearch *m_search;
    QList<ContactYurnTeskUser> m_contacts;
    bool m_loadingContacts = true;
    bool m_contactsRefused = false;
    std::optional<QString> m_contactsError;
    std::optional<qint64> m_startingId;
};
