#pragma once

#include "providers/new_group_state.h"
#include "screens/app_context.h"
#include "models/user.h"

#include <QList>
#include <QWidget>

#include <QCoroTask>

#include <optional>

class PageAppBar;
class PersonListView;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class UserSearch;

// The New group page: a name, members ticked among the people offered,
// and the group created on the service. Closes with the new group's
// Conversation. The people offered are the phone contacts on the service;
// where the device has no phone book the search field asks the service's
// user search instead, so members can still be found.
class CreateGroupScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *kTitle = "New group";
    static constexpr const char *kNameHint = "Group name";
    static constexpr const char *kSearchHint = "Search members";
    static constexpr const char *kNoUsers = NewGroupState::kNoUsers;
    static constexpr const char *kTypeToSearch = NewGroupState::kTypeToSearch;

    explicit CreateGroupScreen(const AppContext &ctx, QWidget *parent = nullptr);
    ~CreateGroupScreen() override;

    QLineEdit *nameField() const { return m_name; }
    QLineEdit *searchField() const { return m_searchField; }
    QPushButton *createButton() const { return m_createButton; }
    QToolButton *floatingButton() const { return m_fab; }
    PersonListView *list() const { return m_list; }
    NewGroupState *state() const { return m_state; }
    UserSearch *search() const { return m_state->search(); }
    QString selectionLabel() const;
    // The text of the body when it shows no list.
    QString bodyText() const;
    QPushButton *retryButton() const { return m_retry; }
    const QList<qint64> &selectedIds() const { return m_state->selectedIds(); }
    // The names on the chips, left to right.
    QStringList chipNames() const;
    bool searchesService() const { return m_state->searchesService(); }
    bool creating() const { return m_state->creating(); }
    bool canCreate() const;

    // The users listed now.
    QList<User> filtered() const { return m_state->filtered(); }
    void toggle(qint64 userId) { m_state->toggle(userId); }
    void removeChip(qint64 userId) { m_state->unselect(userId); }
    QCoro::Task<void> load() { return m_state->load(); }
    QCoro::Task<void> create();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void render();
    void renderChips();
    void placeFab();

    AppContext m_ctx;
    NewGroupState *m_state;

    PageAppBar *m_bar;
    QPushButton *m_createButton;
    QLineEdit *m_name;
    QScrollArea *m_chipsArea;
    QWidget *m_chips;
    QHBoxLayout *m_chipsRow;
    QLineEdit *m_searchField;
    QLabel *m_selectionLabel;
    QStackedWidget *m_body;
    QWidget *m_spinnerPage;
    QWidget *m_messagePage;
    QLabel *m_message;
    QPushButton *m_retry;
    PersonListView *m_list;
    QToolButton *m_fab;
    QList<qint64> m_rowIds;
};
