#pragma once

#include "models/app_info.h"
#include "widgets/directory_list.h"

#include <QList>

#include <QCoroTask>

// The Apps tab of the home screen: the app directory from the chat service.
class AppDirectoryList : public DirectoryList {
    Q_OBJECT
public:
    static constexpr const char *kEmpty = "No apps yet";

    explicit AppDirectoryList(ChatService *chat, QWidget *parent = nullptr);

    QCoro::Task<void> reload();
    const QList<YurnteskAppInfo> &apps() const { return m_apps; }

private:
    void fill(const QList<YurnteskAppInfo> &apps);

    QList<YurnteskAppInfo> m_apps;
};
