/*
 * Holds a list and an empty text in one layout and shows one of them at a time; a subclass
 * brackets each reload with beginLoad() and then either endLoad() or failLoad(), which clear the
 * flag that blocks a second reload.
 */
#include "widgets/directory_list.h"

#include "widgets/snack_bar.h"
#include "services/api_exception.h"
#include "services/chat_service.h"
#include "theme/app_theme.h"

#include <QLabel>
#include <QListWidget>
#include <QVBoxLayout>

DirectoryList::DirectoryList(ChatService *chat, const QString &name, const QString &emptyText, QWidget *parent)
    : QWidget(parent)
    , m_chat(chat)
    , m_list(new QListWidget(this))
    , m_empty(new QLabel(emptyText, this))
{
    setObjectName(name);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setObjectName(name + QStringLiteral("List"));
    m_empty->setTextFormat(Qt::PlainText);
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::muted.name()));
    m_empty->hide();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_list);
    layout->addWidget(m_empty);
}

bool DirectoryList::beginLoad()
{
    // The QPointer also turns null once the service is destroyed.
    if (m_loading || !m_chat)
        return false;
    m_loading = true;
    return true;
}

void DirectoryList::endLoad(bool empty)
{
    m_loading = false;
    m_empty->setVisible(empty);
    m_list->setVisible(!empty);
}

void DirectoryList::failLoad(std::exception_ptr error)
{
    // Leaves the list and the empty text as they were, so rows from an earlier load stay visible.
    m_loading = false;
    SnackBar::show(this, errorText(error));
}
