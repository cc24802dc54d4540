/*
 * A row widget that holds its own copy of the user it shows and reports a click by a signal.
 */
#pragma once

#include "models/user.h"

#include <QWidget>

class QLabel;
class UserAvatar;

// One user found by the home screen's search: avatar, name and subtitle.
class FoundUserRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 64;

    explicit FoundUserRow(QWidget *parent = nullptr);

    void setUser(const User &user);
    // A default-made user until setUser() is called.
    const User &user() const { return m_user; }
    QString title() const;
    QString subtitle() const;

Q_SIGNALS:
    void activated();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    User m_user;
    // Tells a row not yet filled from one that shows a default-made user.
    bool m_set = false;
    UserAvatar *m_avatar;
    QLabel *m_title;
    QLabel *m_subtitle;
};
