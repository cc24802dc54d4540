/*
 * Fills a list with the apps the chat service returns. A reload passes the base class's beginLoad
 * check, awaits the service, then ends in fill and endLoad, or in failLoad when something was
 * thrown.
 */
#include "widgets/app_directory_list.h"

#include "services/chat_service.h"

#include <QListWidget>
#include <QPointer>

AppDirectoryList::AppDirectoryList(ChatService *chat, QWidget *parent)
    : DirectoryList(chat, QStringLiteral("appDirectory"), QString::fromLatin1(kEmpty), parent)
{
}

QCoro::Task<void> AppDirectoryList::reload()
{
    // The widget may be deleted during the await, so self is tested before members are used again.
    QPointer<AppDirectoryList> self(this);
    if (!beginLoad())
        co_return;
    ChatService *chat = m_chat;
    try {
        const QList<YurnteskAppInfo> apps = co_await chat->listApps();
        if (!self)
            co_return;
        fill(apps);
    } catch (...) {
        if (self)
            failLoad(std::current_exception());
    }
}

void AppDirectoryList::fill(const QList<YurnteskAppInfo> &apps)
{
    m_apps = apps;
    m_list->clear();
    for (const YurnteskAppInfo &a : apps) {
        QString text = a.avatarEmoji + QStringLiteral("  ") + a.name;
        if (a.description && !a.description->isEmpty())
            text += QStringLiteral("\n") + *a.description;
        new QListWidgetItem(text, m_list);
    }
    endLoad(apps.isEmpty());
}
