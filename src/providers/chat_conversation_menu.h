#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

class CallProvider;
class ChatScreenState;

// What the chat screen's header and its sheets do to the conversation itself.
// It belongs to one ChatScreenState and updates that state's facts.
class ChatConversationMenu : public QObject {
    Q_OBJECT
public:
    explicit ChatConversationMenu(ChatScreenState *state);

    void setCallProvider(CallProvider *calls);

    bool isChannelOwner() const;
    QCoro::Task<void> toggleChannelMute();
    QCoro::Task<void> leaveChannel();
    // The rename dialog's text; blank sends nothing.
    QCoro::Task<void> renameGroup(QString name);
    // After the group settings page: the name and avatar again, failures ignored.
    QCoro::Task<void> refreshGroup();
    QCoro::Task<void> clearHistory();
    QCoro::Task<void> reportUser();
    QCoro::Task<void> blockUser();
    QCoro::Task<void> joinChannel();
    QCoro::Task<void> startCall(bool video);
    // A call button is pointed at: the call's media loads ahead of the click.
    void prepareCall();

private:
    ChatScreenState *m_state;
    QPointer<CallProvider> m_calls;
};
