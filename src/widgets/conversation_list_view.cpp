#include "widgets/conversation_list_view.h"

#include "theme/app_theme.h"
#include "widgets/conversation_row.h"
#include "widgets/found_user_row.h"

#include <QLabel>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>

ConversationListView::ConversationListView(QWidget *parent)
    : QScrollArea(parent)
    , m_content(new QWidget)
    , m_layout(new QVBoxLayout(m_content))
    , m_heading(new QLabel(QString::fromUtf8(kPeopleHeading), m_content))
{
    setObjectName(QStringLiteral("conversationList"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_content->setObjectName(QStringLiteral("conversationListContent"));
    m_content->setAutoFillBackground(true);
    QPalette pal = m_content->palette();
    pal.setColor(QPalette::Window, Qt::white);
    m_content->setPalette(pal);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
    m_heading->setObjectName(QStringLiteral("peopleHeading"));
    m_heading->setTextFormat(Qt::PlainText);
    m_heading->setFont(AppTheme::font(13, 600));
    m_heading->setStyleSheet(QStringLiteral("color: %1; padding: 10px 12px 4px 12px;").arg(AppTheme::muted.name()));
    m_heading->hide();
    m_layout->addWidget(m_heading);
    m_layout->addStretch(1);
    setWidget(m_content);
    viewport()->installEventFilter(this);
}

void ConversationListView::setBottomInset(int px)
{
    m_layout->setContentsMargins(0, 0, 0, qMax(0, px));
}

void ConversationListView::setContent(const QList<User> &users, const QList<Conversation> &conversations,
                                      std::optional<qint64> me, std::optional<qint64> selectedId)
{
    // Rows live in the layout in this order: heading, user rows, conversation
    // rows, stretch. New rows are only made when the list grows.
    while (m_userRows.size() < users.size()) {
        auto *row = new FoundUserRow(m_content);
        m_layout->insertWidget(1 + int(m_userRows.size()), row);
        connect(row, &FoundUserRow::activated, this, [this, row] { Q_EMIT userActivated(row->user()); });
        m_userRows.append(row);
    }
    while (m_rows.size() < conversations.size()) {
        auto *row = new ConversationRow(m_content);
        m_layout->insertWidget(1 + int(m_userRows.size()) + int(m_rows.size()), row);
        connect(row, &ConversationRow::activated, this, [this, row] { Q_EMIT conversationActivated(row->conversation()); });
        connect(row, &ConversationRow::menuRequested, this,
                [this, row] { Q_EMIT conversationMenuRequested(row->conversation()); });
        m_rows.append(row);
    }
    m_heading->setVisible(!users.isEmpty());
    for (int i = 0; i < m_userRows.size(); ++i) {
        FoundUserRow *row = m_userRows.at(i);
        if (i < users.size()) {
            row->setUser(users.at(i));
            row->setVisible(true);
        } else {
            row->setVisible(false);
        }
    }
    for (int i = 0; i < m_rows.size(); ++i) {
        ConversationRow *row = m_rows.at(i);
        if (i < conversations.size()) {
            const Conversation &c = conversations.at(i);
            row->setConversation(c, me, selectedId && *selectedId == c.id());
            row->setVisible(true);
        } else {
            row->setVisible(false);
        }
    }
    m_usersShown = int(users.size());
    m_rowsShown = int(conversations.size());
}

QList<ConversationRow *> ConversationListView::conversationRows() const
{
    return m_rows.mid(0, m_rowsShown);
}

QList<FoundUserRow *> ConversationListView::userRows() const
{
    return m_userRows.mid(0, m_usersShown);
}

ConversationRow *ConversationListView::rowFor(qint64 conversationId) const
{
    for (ConversationRow *row : conversationRows()) {
        if (row->conversation().id() == conversationId)
            return row;
    }
    return nullptr;
}

bool ConversationListView::headingShown() const
{
    return m_usersShown > 0;
}

bool ConversationListView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == viewport() && event->type() == QEvent::Wheel) {
        const auto *wheel = static_cast<QWheelEvent *>(event);
        QScrollBar *bar = verticalScrollBar();
        if (wheel->angleDelta().y() > 0 && bar->value() == bar->minimum() && !m_refreshing)
            Q_EMIT refreshRequested();
    }
    return QScrollArea::eventFilter(watched, event);
}
