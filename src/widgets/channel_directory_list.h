#pragma once

#include "models/conversation.h"

#include <QList>
#include <QWidget>

#include <QCoroTask>

class ChatService;
class QLabel;
class QListWidget;

// The Channels tab of the home screen: the user's channels and those to
// discover, from the chat service. Choosing one hands its conversation on.
class ChannelDirectoryList : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *kMine = "My channels";
    static constexpr const char *kDiscover = "Discover";
    static constexpr const char *kEmpty = "No channels yet";

    explicit ChannelDirectoryList(ChatService *chat, QWidget *parent = nullptr);

    QCoro::Task<void> reload();
    QListWidget *list() const { return m_list; }
    const QList<Conversation> &channels() const { return m_channels; }
    bool loading() const { return m_loading; }

Q_SIGNALS:
    void opened(const Conversation &channel);

private:
    void fill(const QList<Conversation> &mine, const QList<Conversation> &discover);

    ChatService *m_chat;
    QListWidget *m_list;
    QLabel *m_empty;
    QList<Conversation> m_channels;
    bool m_loading = false;
};
