#pragma once

#include "models/conversation.h"
#include "models/user.h"

#include <QHash>
#include <QList>
#include <QListView>

#include <memory>
#include <optional>

class MediaSource;
class QAbstractListModel;
class QTimer;
class UserAvatar;

// One entry of the home list: the heading of the found users, a found user
// or a conversation. Plain values; the row is drawn from them.
struct ConversationListItem {
    enum class Kind { heading, user, conversation };
    Kind kind = Kind::conversation;
    User user;                 // Kind::user
    Conversation conversation; // Kind::conversation
    bool highlighted = false;  // the conversation open beside or over the list
    bool operator==(const ConversationListItem &) const = default;
};

// What a conversation row shows, worked out from the conversation.
struct ConversationRowLook {
    QString title; // the name without the bidi controls a peer could hide in it
    QString preview;
    QString time;
    QString pill; // the unread count as shown; empty: no pill
    bool italic = false;
    bool badge = false;
    bool group = false;
    bool locked = false;
    QString avatarName;
    qint64 avatarId = 0;
    QString avatarUrl;
    bool presence = false;
    bool online = false;
    bool isRoom = false;

    // `me` is the signed-in user's id (none when signed out).
    static ConversationRowLook of(const Conversation &conversation, std::optional<qint64> me);
    // Unread count as shown: none for a call as the latest message.
    static qint64 shownUnread(const Conversation &conversation);
    // The count, or "99+" from 100 on.
    static QString pillText(qint64 unread);
    static bool italicPreview(const Conversation &conversation);
};

// The scrolling list of the home screen: optionally the found users under
// their heading, then the conversation rows. A painted list: rows are
// values in a model and drawn when in view, so thousands cost no widgets,
// and a new list that changes one conversation repaints that row alone.
// Scrolling up past the top asks for a refresh (the desktop's pull-down).
// Up/Down/Home/End/Page keys move the keyboard row, Enter opens it and the
// menu key asks for its menu.
class ConversationListView : public QListView {
    Q_OBJECT
public:
    static constexpr const char *kPeopleHeading = "People on YurnTesk";
    static constexpr int kRowHeight = 72;
    static constexpr int kUserRowHeight = 64;
    static constexpr int kHeadingHeight = 35;
    static constexpr int kLongPressMs = 500;

    explicit ConversationListView(QWidget *parent = nullptr);
    ~ConversationListView() override;

    // Where the avatars' pictures come from; not owned, outlives the list.
    // Without one the rows draw initials.
    void setMediaSource(MediaSource *media);

    void setContent(const QList<User> &users, const QList<Conversation> &conversations, std::optional<qint64> me,
                    std::optional<qint64> selectedId);
    // Whether the presence the rows carry is current: while the service is
    // out of reach no one is shown online.
    void setPresenceKnown(bool known);
    bool presenceKnown() const { return m_presenceKnown; }
    // While a refresh runs no other is asked for.
    void setRefreshing(bool refreshing) { m_refreshing = refreshing; }
    bool refreshing() const { return m_refreshing; }
    // Empty room under the last row (for a button floating over the list).
    void setBottomInset(int px);

    const QList<ConversationListItem> &items() const { return m_items; }
    // The conversations and users shown, in order.
    QList<Conversation> conversations() const;
    QList<User> users() const;
    bool headingShown() const;
    // The row of that conversation (or found user), or -1.
    int rowOf(qint64 conversationId) const;
    int userRow(int i) const;
    // Where a row lies in the viewport (empty when it has none).
    QRect rowRect(int row) const;
    std::optional<ConversationRowLook> lookFor(qint64 conversationId) const;
    bool highlighted(qint64 conversationId) const;
    // The keyboard row, or -1.
    int keyboardRow() const;
    // Rows painted since the view was made (for checking what a change repaints).
    quint64 rowsPainted() const { return m_rowsPainted; }

    // What the delegate draws.
    void paintRow(QPainter *p, const QRect &rect, int row, bool hovered) const;
    int rowHeight(int row) const;

Q_SIGNALS:
    void conversationActivated(const Conversation &conversation);
    void conversationMenuRequested(const Conversation &conversation);
    void userActivated(const User &user);
    void refreshRequested();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void activate(int row);
    void requestMenu(int row);
    bool reacts(int row) const;
    void moveKeyboardRow(int row);
    void updateRow(int row);
    // setContent for the same rows of conversations, changed in place.
    void updateConversations(const QList<Conversation> &conversations, std::optional<qint64> selectedId);
    // The avatar as drawn, made once per look and kept while rows use it.
    QPixmap avatarStamp(const QString &name, qint64 id, const QString &url, bool group, bool presence,
                        bool online) const;
    // What a conversation row draws, worked out when it comes into view.
    struct CachedRow;
    struct RowFonts;
    const CachedRow &cachedRow(int row, int width) const;
    void dropStale();

    QAbstractListModel *m_model;
    QList<ConversationListItem> m_items;
    std::optional<qint64> m_me;
    struct PooledAvatar {
        UserAvatar *view = nullptr; // only for a picture
        QPixmap stamp;              // the avatar drawn, with the presence below
        bool presence = false;
        bool online = false;
        quint64 paintedIn = 0; // the paint that last drew it
    };
    mutable QHash<QString, PooledAvatar> m_avatars;
    mutable UserAvatar *m_initials = nullptr; // draws every avatar without a picture
    MediaSource *m_media = nullptr;
    // Row looks near the view, by conversation id.
    mutable QHash<qint64, CachedRow> m_rows;
    quint64 m_paints = 0;
    QTimer *m_pressTimer;
    QTimer *m_clock;
    int m_pressedRow = -1;
    bool m_longPressed = false;
    int m_hovered = -1;
    int m_keyboard = -1;
    int m_bottomInset = 0;
    bool m_refreshing = false;
    bool m_presenceKnown = true;
    mutable quint64 m_rowsPainted = 0;
    std::unique_ptr<const RowFonts> m_fonts;
};
