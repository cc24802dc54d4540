#pragma once

#include "models/message.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

class ChatScreenState;

// What the chat screen's message sheet and its selection bar do to messages:
// react, save, report and delete for everyone. It belongs to one
// ChatScreenState, edits the conversation's timeline and leaves the
// selection when it deletes it.
class ChatMessageActions : public QObject {
    Q_OBJECT
public:
    explicit ChatMessageActions(ChatScreenState *state);

    static QString deleteQuestion(int count);
    static QString notDeletedText(int count);

    QCoro::Task<void> reactToMessage(ChatMessage message, QString emoji);
    QCoro::Task<void> saveMessageMedia(ChatMessage message);
    QCoro::Task<void> reportMessage(ChatMessage message);
    // Deletes the selection for everyone (local messages only leave the list).
    QCoro::Task<void> deleteSelected();
    // The sheet's "Delete": this message alone, then deleteSelected.
    QCoro::Task<void> deleteMessage(qint64 messageId);

private:
    ChatScreenState *m_state;
};
