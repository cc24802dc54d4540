#include "widgets/channel_directory_list.h"

#include "app/snack_bar.h"
#include "services/api_exception.h"
#include "services/chat_service.h"
#include "theme/app_theme.h"

#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QVBoxLayout>

namespace {
constexpr int kIndexRole = Qt::UserRole + 1;
}

ChannelDirectoryList::ChannelDirectoryList(ChatService *chat, QWidget *parent)
    : QWidget(parent)
    , m_chat(chat)
    , m_list(new QListWidget(this))
    , m_empty(new QLabel(QString::fromLatin1(kEmpty), this))
{
    setObjectName(QStringLiteral("channelDirectory"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setObjectName(QStringLiteral("channelDirectoryList"));
    m_empty->setTextFormat(Qt::PlainText);
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::muted.name()));
    m_empty->hide();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_list);
    layout->addWidget(m_empty);
    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        const QVariant index = item->data(kIndexRole);
        if (index.isValid() && index.toInt() < m_channels.size())
            Q_EMIT opened(m_channels.at(index.toInt()));
    });
}

QCoro::Task<void> ChannelDirectoryList::reload()
{
    QPointer<ChannelDirectoryList> self(this);
    QPointer<ChatService> chat(m_chat);
    if (m_loading || !chat)
        co_return;
    m_loading = true;
    try {
        const ChannelLists lists = co_await chat->listChannels();
        if (!self)
            co_return;
        m_loading = false;
        fill(lists.mine, lists.discover);
    } catch (...) {
        if (!self)
            co_return;
        m_loading = false;
        SnackBar::show(this, errorText(std::current_exception()));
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
            auto *item = new QListWidgetItem(c.name(), m_list);
            item->setData(kIndexRole, int(m_channels.size()));
            m_channels.append(c);
        }
    };
    section(kMine, mine);
    section(kDiscover, discover);
    m_empty->setVisible(m_channels.isEmpty());
    m_list->setVisible(!m_channels.isEmpty());
}
