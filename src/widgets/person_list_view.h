#pragma once

#include <QHash>
#include <QIcon>
#include <QList>
#include <QListView>
#include <QString>

class MediaSource;
class QAbstractListModel;
class QTimer;
class UserAvatar;

// One row of a PersonListView: a heading, or an avatar with a title over a
// grey subtitle and a trailing mark.
struct PersonRow {
    enum class Kind { person, heading, action };
    enum class Trailing { none, chevron, spinner, checkbox, text, leave, remove };

    Kind kind = Kind::person;
    qint64 id = 0;
    QString title;
    QString subtitle;
    QString avatarName;
    QString avatarUrl;
    qreal avatarRadius = 24;
    bool presence = false;
    bool online = false;
    bool group = false;
    Trailing trailing = Trailing::chevron;
    bool checked = false;
    QString trailingText; // for Trailing::text
    QString tooltip;      // of the trailing button
    bool trailingEnabled = true;
    int subtitlePx = 13;
    bool divider = false;  // a thin line under the row, from the text's start
    bool selected = false; // the entry open beside the list
};

// A painted list of people, channels and headings: one model row per entry,
// drawn by a delegate, so hundreds of rows cost no widgets. Avatars are
// drawn from a small pool of hidden UserAvatar views that load the pictures.
class PersonListView : public QListView {
    Q_OBJECT
public:
    explicit PersonListView(QWidget *parent = nullptr);
    ~PersonListView() override;

    // Where the avatars' pictures come from; not owned, outlives the list.
    // Without one the rows draw initials.
    void setMediaSource(MediaSource *media);
    void setRows(const QList<PersonRow> &rows);
    const QList<PersonRow> &rows() const { return m_rows; }
    // The index of the first row with that kind and id, or -1.
    int indexOf(qint64 id, PersonRow::Kind kind = PersonRow::Kind::person) const;

    // No row reacts to taps (while an operation runs).
    void setInert(bool inert) { m_inert = inert; }
    bool inert() const { return m_inert; }
    // As tall as its rows, without a scroll bar (inside a scrolling page).
    void setAutoHeight(bool on);
    // Empty room under the last row.
    void setBottomInset(int px);
    // Scrolling up past the top asks for a refresh (the desktop's pull).
    void setPullToRefresh(bool on) { m_pull = on; }
    void setRefreshing(bool refreshing);
    bool refreshing() const { return m_refreshing; }

    // The row the keyboard points at (drawn as hovered), or -1. Moving
    // skips headings and rows that do not react; it stops at either end.
    int keyRow() const { return m_keyRow; }
    void setKeyRow(int row);
    bool moveKeyRow(int step);
    // Taps the key row, as a click on it would.
    void activateKeyRow();
    // The rows a tap opens.
    bool reacts(int row) const;

    QRect rowRect(int row) const;
    QRect trailingRect(int row) const;
    static int rowHeight(const PersonRow &row);

    // What the delegate needs.
    void paintRow(QPainter *p, const QRect &rect, int row, bool hovered) const;

Q_SIGNALS:
    void activated(int row);
    void trailingActivated(int row);
    void refreshRequested();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    UserAvatar *avatarFor(const PersonRow &row) const;
    void fitHeight();

    QAbstractListModel *m_model;
    QList<PersonRow> m_rows;
    mutable QHash<QString, UserAvatar *> m_avatars;
    MediaSource *m_media = nullptr;
    QTimer *m_spin;
    int m_angle = 0;
    int m_hovered = -1;
    int m_keyRow = -1;
    int m_bottomInset = 0;
    bool m_inert = false;
    bool m_autoHeight = false;
    bool m_pull = false;
    bool m_refreshing = false;
};
