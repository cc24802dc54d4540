/*
 * A thin view over GroupSettingsState: that object holds the group, the selection and the search,
 * and carries out the requests, while this widget shows them and passes the user's actions on. The
 * data getters read through m_state, so there is no second copy of the group here to keep in step.
 * load(), addMembers() and removeAvatar() are plain forwards; removeMember() and pickAvatar()
 * belong to the screen itself.
 */
#pragma once

#include "providers/group_settings_state.h"
#include "screens/app_context.h"
#include "models/conversation.h"
#include "models/user.h"

#include <QList>
#include <QWidget>

#include <QCoroTask>

#include <optional>

// Only pointers to these widgets appear below, so forward declarations are enough and including
// this header does not pull in theirs.
class PersonListView;
class ElidedLabel;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class UserAvatar;
class UserSearch;

// One group's settings: its photo and name, people to add and its members.
// Every change is made on the service and the screen shows the group of the
// reply. It never closes with a result; after leaving the group (or losing
// it) every page above the first closes.
class GroupSettingsScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *kTitle = "Group settings";
    static constexpr const char *kAddHeading = "Add members";
    static constexpr const char *kAddLine = "Select people who are not already in this group.";
    // Taken from the state class, like kTypeToSearch, so a text used by both has one definition
    // and cannot drift apart.
    static constexpr const char *kNoMoreUsers = GroupSettingsState::kNoMoreUsers;
    static constexpr const char *kMembersLine = "The group creator cannot be removed by others.";
    static constexpr const char *kTypeToSearch = GroupSettingsState::kTypeToSearch;
    // The group's name never takes more lines than this.
    static constexpr int kNameLines = 2;

    GroupSettingsScreen(const AppContext &ctx, qint64 groupId, const QString &name,
                        const std::optional<QString> &avatarUrl, QWidget *parent = nullptr);
    ~GroupSettingsScreen() override;

    // Turns the picked picture into the JPEG to upload (tests replace it).
    using AvatarCompressor = GroupSettingsState::AvatarCompressor;
    // The function is kept in this widget and is not handed to m_state here, so a replacement must
    // be set before the pick that should use it.
    void setAvatarCompressor(AvatarCompressor compressor) { m_compressor = std::move(compressor); }

    GroupSettingsState *state() const { return m_state; }
    // Empty while the state holds no group. It is a reference, not a copy: code that needs the
    // same group after a co_await should copy it first, since a reply may replace the value.
    const std::optional<Conversation> &group() const { return m_state->group().value; }
    bool loading() const { return m_state->group().loading; }
    bool busy() const { return m_state->busy(); }
    const QList<qint64> &selectedIds() const { return m_state->selectedIds(); }
    bool searchesService() const { return m_state->searchesService(); }
    UserSearch *search() const { return m_state->search(); }
    QString shownName() const { return m_state->shownName(); }
    QString shownAvatarUrl() const { return m_state->shownAvatarUrl(); }
    QString errorShown() const;
    QPushButton *retryButton() const { return m_retry; }
    QPushButton *changePhotoButton() const { return m_changePhoto; }
    QPushButton *removePhotoButton() const { return m_removePhoto; }
    QPushButton *addButton() const { return m_addButton; }
    QLineEdit *searchField() const { return m_searchField; }
    PersonListView *candidateList() const { return m_candidateList; }
    PersonListView *memberList() const { return m_memberList; }
    QLabel *candidatesText() const { return m_candidatesText; }
    QLabel *membersHeading() const { return m_membersHeading; }
    QWidget *busyLayer() const { return m_busyLayer; }
    UserAvatar *headerAvatar() const { return m_avatar; }

    QList<User> filteredCandidates() const { return m_state->filteredCandidates(); }
    void toggleCandidate(qint64 userId) { m_state->toggleCandidate(userId); }
    // The coroutine runs as a member of the state object, not of this screen, so what it touches
    // while suspended depends on the life of m_state.
    QCoro::Task<void> load() { return m_state->load(); }
    QCoro::Task<void> addMembers() { return m_state->addMembers(); }
    // Asks first.
    QCoro::Task<void> removeMember(User member, bool leaving);
    QCoro::Task<void> pickAvatar();
    QCoro::Task<void> removeAvatar() { return m_state->removeAvatar(); }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void render();
    void showSnack(const QString &text);

    // Held by value, but the copy still refers to the same shared objects as the caller's context.
    AppContext m_ctx;
    AvatarCompressor m_compressor;
    // Has no default value, and the getters above dereference it unchecked, so the constructor
    // must set it before anything calls them.
    GroupSettingsState *m_state;

    QStackedWidget *m_stack;
    QWidget *m_spinnerPage;
    QWidget *m_errorPage;
    QLabel *m_errorLabel;
    QPushButton *m_retry;
    QWidget *m_contentPage;
    UserAvatar *m_avatar;
    ElidedLabel *m_nameLabel;
    QPushButton *m_changePhoto;
    QPushButton *m_removePhoto;
    QLineEdit *m_searchField;
    PersonListView *m_candidateList;
    QLabel *m_candidatesText;
    QWidget *m_searchSpinner;
    QPushButton *m_searchRetry;
    QPushButton *m_addButton;
    QLabel *m_membersHeading;
    PersonListView *m_memberList;
    QWidget *m_busyLayer;
    QList<qint64> m_candidateIds;
};
