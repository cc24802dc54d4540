#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

// What sits under the message list, first rule that applies: the join bar
// for a channel the user has not joined, the read-only notice for a joined
// channel without the right to post, nothing where the user may not post,
// else the composer.
enum class ChatBottomBar { Join, ReadOnly, None, Composer };
ChatBottomBar chatBottomBar(bool isChannel, bool subscribed, bool canPost);

// The channel strips in place of the composer: the "Join" button, or the
// notice "Only channel admins can post".
class JoinBar : public QWidget {
    Q_OBJECT
public:
    enum class Mode { Join, ReadOnly };

    explicit JoinBar(QWidget *parent = nullptr);

    void setMode(Mode mode);
    Mode mode() const { return m_mode; }
    // The button's text in Join mode, the notice in ReadOnly mode.
    QString text() const;
    QPushButton *joinButton() const { return m_join; }

Q_SIGNALS:
    void joinRequested();

private:
    Mode m_mode = Mode::Join;
    QPushButton *m_join = nullptr;
    QLabel *m_notice = nullptr;
};
