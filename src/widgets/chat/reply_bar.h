#pragma once

#include "widgets/elided_label.h"

#include <QString>
#include <QWidget>

#include "models/message.h"

class QToolButton;

// A one-line plain-text label that ends in an ellipsis when it is too narrow.
class ChatElidedLabel : public ElidedLabel {
    Q_OBJECT
public:
    explicit ChatElidedLabel(QWidget *parent = nullptr) : ElidedLabel(parent, 1) {}
};

namespace replybar {
// The sender's display name, or "Reply" when the message has no sender.
QString title(const ChatMessage &message);
// The body when its trimmed text is not empty, else "Message".
QString subtitle(const ChatMessage &message);
} // namespace replybar

// The strip above the composer naming the message being answered.
class ReplyBar : public QWidget {
    Q_OBJECT
public:
    explicit ReplyBar(QWidget *parent = nullptr);

    void setMessage(const ChatMessage &message);
    ChatMessage message() const { return m_message; }
    QString titleText() const;
    QString subtitleText() const;

Q_SIGNALS:
    // The close button: the owner clears the reply.
    void closeRequested();

private:
    ChatMessage m_message;
    ChatElidedLabel *m_title = nullptr;
    ChatElidedLabel *m_subtitle = nullptr;
    QToolButton *m_close = nullptr;
};
