#pragma once

#include "screens/app_context.h"
#include "models/conversation.h"
#include "providers/people_rules.h"
#include "providers/users_state.h"

#include <QList>
#include <QWidget>

#include <QCoroTask>

#include <optional>

class PageAppBar;
class PersonListView;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class UserSearch;

// The New chat page: search the service's users by username, name or
// phone, or pick a phone contact registered on the service, and open a
// one-to-one chat. Closes with the Conversation that was opened.
class UsersScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *kTitle = "New chat";
    static constexpr const char *kHint = "Search username, name or phone";
    static constexpr const char *kSyncing = "Syncing phone contacts…";
    static constexpr const char *kAllowText = "Allow contact access to find friends on YurnTesk";
    static constexpr const char *kAllowButton = "Allow contacts";
    static constexpr const char *kPeopleHeading = "People on YurnTesk";
    static constexpr const char *kContactsHeading = "From your contacts";
    static constexpr const char *kTypeHint = "Type a username above to search YurnTesk";
    static constexpr const char *kNoMatching = "No matching contacts";
    static constexpr const char *kNoContacts = "No contacts on YurnTesk yet";
    static constexpr const char *kNoContactsHint =
        "Only people in your phone contacts who registered with the same number will appear here.";
    // Said when "Allow contacts" meets the same refusal: this computer has no phone book.
    static constexpr const char *kNoPhoneBook = UsersState::kNoPhoneBook;
    static QString noUsersText(const QString &query);

    explicit UsersScreen(const AppContext &ctx, QWidget *parent = nullptr);
    ~UsersScreen() override;

    UsersState *state() const { return m_state; }
    UserSearch *search() const { return m_state->search(); }
    QLineEdit *searchField() const { return m_field; }
    PersonListView *list() const { return m_list; }
    people::UsersView view() const { return m_state->view(); }
    // The texts and the button of a message view, as shown.
    QString messageText() const;
    QString messageHint() const;
    QPushButton *messageButton() const { return m_msgButton; }
    std::optional<qint64> startingId() const { return m_state->startingId(); }
    const QList<ContactYurnTeskUser> &contactRows() const { return m_state->contactRows(); }

    QCoro::Task<void> syncContacts() { return m_state->syncContacts(); }
    // Opens the chat with the user of that id (a result or a contact row).
    QCoro::Task<void> start(qint64 userId);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void render();
    void showMessage(const QString &text, const QString &hint, const QString &button, bool filled, bool icon);

    AppContext m_ctx;
    UsersState *m_state;

    PageAppBar *m_bar;
    QLineEdit *m_field;
    QStackedWidget *m_body;
    QWidget *m_spinnerPage;
    QLabel *m_spinnerText;
    QWidget *m_messagePage;
    QLabel *m_msgIcon;
    QLabel *m_msgText;
    QLabel *m_msgHint;
    QPushButton *m_msgButton;
    PersonListView *m_list;
    QList<qint64> m_rowIds; // the user id behind each list row, 0 for headings
};
