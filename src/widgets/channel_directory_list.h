#pragma once

#include "models/conversation.h"
#include "widgets/directory_list.h"

#include <QList>

#include <QCoroTask>

// The Channels tab of the home screen: the user's channels and those to
// discover, from the chat service. Choosing one hands its conversation on.
class ChannelDirectoryList : public DirectoryList {
    Q_OBJECT
public:
    static constexpr const char *kMine = "My channels";
    static constexpr const char *kDiscover = "Discover";
    static constexpr const char *kEmpty = "No channels yet";

    explicit ChannelDirectoryList(ChatService *chat, QWidget *parent = nullptr);

    QCoro::Task<void> reload();
    const QList<Conversation> &channels() const { return m_channels; }

Q_SIGNALS:
    void opened(const Conversation &channel);

private:
    void fill(const QList<Conversation> &mine, const QList<Conversation> &discover);

    QList<Conversation> m_channels;
};
