#pragma once

#include "models/app_info.h"

#include <QList>
#include <QWidget>

#include <QCoroTask>

class ChatService;
class QLabel;
class QListWidget;

// The Apps tab of the home screen: the app directory from the chat service.
class AppDirectoryList : public QWidget {
    Q_OBJECT
public:
    static constexpr const char *kEmpty = "No apps yet";

    explicit AppDirectoryList(ChatService *chat, QWidget *parent = nullptr);

    QCoro::Task<void> reload();
    QListWidget *list() const { return m_list; }
    const QList<YurnteskAppInfo> &apps() const { return m_apps; }

private:
    ChatService *m_chat;
    QListWidget *m_list;
    QLabel *m_empty;
    QList<YurnteskAppInfo> m_apps;
    bool m_loading = false;
};
