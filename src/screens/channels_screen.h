#pragma once

#include "screens/app_context.h"
#include "models/conversation.h"
#include "providers/channels_state.h"
#include "providers/people_rules.h"

#include <QList>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <optional>

class PersonListView;
class QLabel;
class QPushButton;
class QStackedWidget;

// The body of the home screen's Channels tab: "Create channel", the user's
// own channels and those to discover. It loads when shown, on a pull and on
// "Retry"; it never subscribes (a channel is joined from its chat).
class ChannelsScreen : public QWidget {
    Q_OBJECT
public:
    // Opens a channel's chat; completes when the opening is over.
    using Opener = std::function<QCoro::Task<void>(Conversation)>;

    static constexpr const char *kCreateTitle = "Create channel";
    static constexpr const char *kCreateSubtitle = "Broadcast to subscribers";
    static constexpr const char *kMine = "My channels";
    static constexpr const char *kDiscover = "Discover";
    static constexpr const char *kEmpty = "No channels yet.\nCreate one or join from Discover.";
    static constexpr int kBottomRoom = 88;

    ChannelsScreen(const AppContext &ctx, Opener onOpen, QWidget *parent = nullptr);
    ~ChannelsScreen() override;

    QCoro::Task<void> load();
    // Pushes the New channel page and opens what it creates.
    QCoro::Task<void> create();
    // A pull: one load, with the indicator spinning until it ends.
    QCoro::Task<void> refresh();

    people::ChannelsView view() const { return m_view; }
    bool loading() const { return m_state->lists().loading; }
    QList<Conversation> mine() const { return m_state->mine(); }
    QList<Conversation> discover() const { return m_state->discover(); }
    PersonListView *list() const { return m_list; }
    QString errorShown() const;
    QPushButton *retryButton() const { return m_retry; }
    QLabel *emptyLabel() const { return m_emptyLabel; }

private:
    void render();
    void onRow(int row);

    AppContext m_ctx;
    Opener m_onOpen;
    std::optional<qint64> m_openId; // the channel last opened from the list
    ChannelsState *m_state;
    people::ChannelsView m_view = people::ChannelsView::spinner;
    int m_refreshes = 0;

    QStackedWidget *m_stack;
    QWidget *m_spinnerPage;
    QWidget *m_errorPage;
    QLabel *m_errorLabel;
    QPushButton *m_retry;
    QWidget *m_listPage;
    PersonListView *m_list;
    QLabel *m_emptyLabel;
    // What each list row stands for: -1 "Create channel", 0 a heading, else
    // 1 + the index into mine, or -(2 + the index) into discover.
    QList<int> m_rowKinds;
};
