#include "widgets/app_directory_list.h"

#include "app/snack_bar.h"
#include "services/api_exception.h"
#include "services/chat_service.h"
#include "theme/app_theme.h"

#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QVBoxLayout>

AppDirectoryList::AppDirectoryList(ChatService *chat, QWidget *parent)
    : QWidget(parent)
    , m_chat(chat)
    , m_list(new QListWidget(this))
    , m_empty(new QLabel(QString::fromLatin1(kEmpty), this))
{
    setObjectName(QStringLiteral("appDirectory"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setObjectName(QStringLiteral("appDirectoryList"));
    m_empty->setTextFormat(Qt::PlainText);
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::muted.name()));
    m_empty->hide();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_list);
    layout->addWidget(m_empty);
}

QCoro::Task<void> AppDirectoryList::reload()
{
    QPointer<AppDirectoryList> self(this);
    QPointer<ChatService> chat(m_chat);
    if (m_loading || !chat)
        co_return;
    m_loading = true;
    try {
        const QList<YurnteskAppInfo> apps = co_await chat->listApps();
        if (!self)
            co_return;
        m_loading = false;
        m_apps = apps;
        m_list->clear();
        for (const YurnteskAppInfo &a : apps) {
            QString text = a.avatarEmoji + QStringLiteral("  ") + a.name;
            if (a.description && !a.description->isEmpty())
                text += QStringLiteral("\n") + *a.description;
            new QListWidgetItem(text, m_list);
        }
        m_empty->setVisible(apps.isEmpty());
        m_list->setVisible(!apps.isEmpty());
    } catch (...) {
        if (!self)
            co_return;
        m_loading = false;
        SnackBar::show(this, errorText(std::current_exception()));
    }
}
