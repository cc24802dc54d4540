#pragma once

#include "models/conversation.h"
#include "models/user.h"

#include <QList>
#include <QScrollArea>

#include <optional>

class ConversationRow;
class FoundUserRow;
class QLabel;
class QVBoxLayout;

// The scrolling list of the home screen: optionally the found users under
// their heading, then the conversation rows. Rows are kept and refilled, so
// handing over an unchanged list costs no widget work. Scrolling up past the
// top asks for a refresh (the desktop's pull-down).
class ConversationListView : public QScrollArea {
    Q_OBJECT
public:
    static constexpr const char *kPeopleHeading = "People on YurnTesk";

    explicit ConversationListView(QWidget *parent = nullptr);

    void setContent(const QList<User> &users, const QList<Conversation> &conversations, std::optional<qint64> me,
                    std::optional<qint64> selectedId);
    // While a refresh runs no other is asked for.
    void setRefreshing(bool refreshing) { m_refreshing = refreshing; }
    bool refreshing() const { return m_refreshing; }
    // Empty room under the last row (for a button floating over the list).
    void setBottomInset(int px);

    // The rows in use, in order.
    QList<ConversationRow *> conversationRows() const;
    QList<FoundUserRow *> userRows() const;
    ConversationRow *rowFor(qint64 conversationId) const;
    bool headingShown() const;

Q_SIGNALS:
    void conversationActivated(const Conversation &conversation);
    void conversationMenuRequested(const Conversation &conversation);
    void userActivated(const User &user);
    void refreshRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_content;
    QVBoxLayout *m_layout;
    QLabel *m_heading;
    QList<FoundUserRow *> m_userRows;
    QList<ConversationRow *> m_rows;
    int m_usersShown = 0;
    int m_rowsShown = 0;
    bool m_refreshing = false;
};
