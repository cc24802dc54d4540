/*
 * Shows the user's channels and those to discover as two headed sections of one list. reload
 * awaits the service and hands both results to fill, which builds the rows and m_channels
 * together; a click turns the row's stored index back into a conversation and emits it.
 */
#include "widgets/channel_directory_list.h"

#include "services/chat_service.h"
#include "theme/app_theme.h"
#include "utils/display_text.h"

#include <QListWidget>
#include <QPointer>

namespace {
constexpr int kIndexRole = Qt::UserRole + 1;
}

ChannelDirectoryList::ChannelDirectoryList(ChatService *chat, QWidget *parent)
    : DirectoryList(chat, QStringLiteral("channelDirectory"), QString::fromLatin1(kEmpty), parent)
{
    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        const QVariant index = item->data(kIndexRole);
        // Headings carry no index, so their data is invalid and they open nothing.
        if (index.isValid() && index.toInt() < m_channels.size())
            Q_EMIT opened(m_channels.at(index.toInt()));
    });
}

QCoro::Task<void> ChannelDirectoryList::reload()
{
    // The widget may be destroyed while the request is awaited, so no member may be touched after
    // the co_await until this pointer has been tested.
    QPointer<ChannelDirectoryList> self(this);
    if (!beginLoad())
        co_return;
    ChatService *chat = m_chat;
    try {
        const ChannelLists lists = co_await chat->listChannels();
        if (!self)
            co_return;
        fill(lists.mine, lists.discover);
    } catch (...) {
        if (self)
            failLoad(std::current_exception());
    }
}

void ChannelDirectoryList::fill(const QList<Conversation> &mine, const QList<Conversation> &discover)
{
    m_list->clear();
    m_channels.clear();
    const auto section = [this](const char *title, const QList<Conversation> &items) {
        if (items.isEmpty())
            return;
        auto *heading = new QListWidgetItem(QString::fromLatin1(title), m_list);
        heading->setFlags(Qt::NoItemFlags);
        heading->setFont(AppTheme::font(13, 600));
        for (const Conversation &c : items) {
            auto *item = new QListWidgetItem(DisplayText::clean(c.name()), m_list);
            // The size before the append is the index this channel is about to get. Headings take
            // none: after two own channels, the first one to discover has index 2 but sits on row
            // 4.
            item->setData(kIndexRole, int(m_channels.size()));
            m_channels.append(c);
        }
    };
    section(kMine, mine);
    section(kDiscover, discover);
    endLoad(m_channels.isEmpty());
}
