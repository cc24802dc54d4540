#pragma once

#include "models/conversation.h"

#include <QDateTime>
#include <QString>
#include <QWidget>

#include <optional>

class PremiumBadge;
class QTimer;
class UserAvatar;

// One conversation in the home screen's list: avatar, name with its marks
// and time, the preview and the unread pill. The list reuses rows, so a
// row only repaints when what it shows changed.
class ConversationRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 72;
    static constexpr int kLongPressMs = 500;

    explicit ConversationRow(QWidget *parent = nullptr);

    // `me` is the signed-in user's id (none when signed out).
    void setConversation(const Conversation &conversation, std::optional<qint64> me, bool highlighted);

    const Conversation &conversation() const { return m_conversation; }
    bool highlighted() const { return m_highlighted; }
    // The name as shown: without the bidi controls a peer could hide in it.
    QString title() const;
    QString preview() const { return m_preview; }
    QString timeText() const { return m_time; }
    // The pill's text; empty when no pill is shown.
    QString unreadText() const;
    bool previewItalic() const { return m_italic; }
    UserAvatar *avatar() const { return m_avatar; }
    PremiumBadge *premiumBadge() const { return m_badge; }

    // Unread count as shown: none for a call as the latest message.
    static qint64 shownUnread(const Conversation &conversation);
    // The count, or "99+" from 100 on.
    static QString pillText(qint64 unread);
    static bool italicPreview(const Conversation &conversation);

    QSize sizeHint() const override;

Q_SIGNALS:
    void activated();
    // Right click or a long press: the lock menu.
    void menuRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();

    Conversation m_conversation;
    std::optional<qint64> m_me;
    bool m_highlighted = false;
    bool m_set = false;
    QString m_preview;
    QString m_time;
    qint64 m_unread = 0;
    bool m_italic = false;
    bool m_showBadge = false;
    UserAvatar *m_avatar;
    PremiumBadge *m_badge;
    QTimer *m_pressTimer;
    bool m_longPressed = false;
};
