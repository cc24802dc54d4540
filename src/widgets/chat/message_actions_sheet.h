#pragma once

#include "models/message.h"
#include "widgets/chat/option_sheet.h"

#include <QList>
#include <QString>
#include <QStringList>

// The rows of the message actions sheet below the reaction row.
enum class MessageAction { Reply, Translate, CopyText, CopyLink, Save, Select, Report, Delete };

// The actions shown for a message, top to bottom: copy text only for a text
// message with a non-blank body, copy link only when the message has a link,
// save only for downloadable media, report only for someone else's message.
QList<MessageAction> messageActionsFor(const ChatMessage &message, bool ownMessage = false);
// The row's label ("Reply", "Save image", "Report message", ...).
QString messageActionLabel(MessageAction action, const ChatMessage &message);
// The seven quick reactions, in order.
const QStringList &quickReactions();
// "Showing as <language>" with auto-translation on, else the hint to choose.
QString translateRowSubtitle(bool autoTranslate, const QString &targetCode);

// The sheet of one message: the quick reactions and the actions. A choice
// closes the sheet first and is then reported.
class MessageActionsSheet : public OptionSheet {
    Q_OBJECT
public:
    MessageActionsSheet(const ChatMessage &message, bool autoTranslate, const QString &targetCode,
                        QWidget *parent = nullptr, bool ownMessage = false);

    const ChatMessage &message() const { return m_message; }
    QList<MessageAction> actions() const { return m_actions; }
    // Closes the sheet and reports the reaction.
    void chooseReaction(const QString &emoji);
    // Closes the sheet and reports the action; false when it is not offered.
    bool chooseAction(MessageAction action);

Q_SIGNALS:
    void reactionChosen(QString emoji);
    void actionChosen(MessageAction action);

private:
    ChatMessage m_message;
    QList<MessageAction> m_actions;
};
