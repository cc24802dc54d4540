#pragma once

#include "providers/loadable.h"
#include "screens/app_context.h"
#include "models/conversation.h"
#include "models/user.h"
#include "services/device_contacts_service.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <optional>

class PersonListView;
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
    static constexpr const char *kNoMoreUsers = "No more users available to add.";
    static constexpr const char *kMembersLine = "The group creator cannot be removed by others.";
    static constexpr const char *kTypeToSearch = "Type a username above to search YurnTesk";

    GroupSettingsScreen(const AppContext &ctx, qint64 groupId, const QString &name,
                        const std::optional<QString> &avatarUrl, QWidget *parent = nullptr);
    ~GroupSettingsScreen() override;

    // Turns the picked picture into the JPEG to upload (tests replace it).
    using AvatarCompressor = std::function<QCoro::Task<QByteArray>(QByteArray)>;
    void setAvatarCompressor(AvatarCompressor compressor) { m_compressor = std::move(compressor); }

    const std::optional<Conversation> &group() const { return m_group.value; }
    bool loading() const { return m_group.loading; }
    bool busy() const { return m_busy; }
    const QList<qint64> &selectedIds() const { return m_selected; }
    bool searchesService() const { return m_searchService; }
    UserSearch *search() const { return m_search; }
    QString shownName() const;
    QString shownAvatarUrl() const;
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

    QList<User> filteredCandidates() const;
    void toggleCandidate(qint64 userId);
    QCoro::Task<void> load();
    QCoro::Task<void> addMembers();
    QCoro::Task<void> removeMember(User member, bool leaving);
    QCoro::Task<void> pickAvatar();
    QCoro::Task<void> removeAvatar();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void render();
    void setBusy(bool busy);
    std::optional<qint64> myId() const;
    QList<qint64> memberIds() const;
    void showSnack(const QString &text);

    AppContext m_ctx;
    const qint64 m_groupId;
    const QString m_name;
    const std::optional<QString> m_avatarUrl;
    AvatarCompressor m_compressor;
    DeviceContactsService m_contacts;
    UserSearch *m_search;

    Loadable<Conversation> m_group;
    QList<User> m_candidates;
    QList<qint64> m_selected;
    bool m_busy = false;
    bool m_searchService = false;

    QStackedWidget *m_stack;
    QWidget *m_spinnerPage;
    QWidget *m_errorPage;
    QLabel *m_errorLabel;
    QPushButton *m_retry;
    QWidget *m_contentPage;
    UserAvatar *m_avatar;
    QLabel *m_nameLabel;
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
