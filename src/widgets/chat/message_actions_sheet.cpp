/*
 * Works out which actions a message allows and shows them as rows under a strip of quick
 * reactions. messageActionsFor() fixes both the choice and the order of the rows; the sheet keeps
 * that list in m_actions and labels each row with messageActionLabel(). A row emits actionChosen
 * and a reaction emits reactionChosen, so carrying them out is left to the receiver.
 * chooseAction() finds a row again by its label, which ties it to the message the rows were made
 * from.
 */
#include "widgets/chat/message_actions_sheet.h"

#include "models/translate_lang.h"
#include "theme/app_theme.h"
#include "theme/style.h"
#include "models/message_links.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTimer>

// One's own text message with no link or media gives Reply, Translate, CopyText, Select and
// Delete. Text of spaces alone gets no CopyText.
QList<MessageAction> messageActionsFor(const ChatMessage &message, bool ownMessage)
{
    QList<MessageAction> out{MessageAction::Reply, MessageAction::Translate};
    if (message.isText() && !message.body().trimmed().isEmpty())
        out.append(MessageAction::CopyText);
    if (messageLinkForClipboard(message))
        out.append(MessageAction::CopyLink);
    if (message.hasDownloadableMedia())
        out.append(MessageAction::Save);
    out.append(MessageAction::Select);
    // Reporting one's own message would report oneself.
    if (!ownMessage)
        out.append(MessageAction::Report);
    out.append(MessageAction::Delete);
    return out;
}

namespace {
// The first kind that matches wins; any other media gets the general label.
QString saveActionLabel(const ChatMessage &message)
{
    if (message.isImage())
        return QStringLiteral("Save image");
    if (message.isVideo())
        return QStringLiteral("Save video");
    if (message.isVoice())
        return QStringLiteral("Save audio");
    return QStringLiteral("Save to Downloads");
}
} // namespace

// The label is also what chooseAction() looks a row up by, so two actions on one sheet must not
// share a text. A value outside the enum gives an empty string.
QString messageActionLabel(MessageAction action, const ChatMessage &message)
{
    switch (action) {
    case MessageAction::Reply: return QStringLiteral("Reply");
    case MessageAction::Translate: return QStringLiteral("Translate");
    case MessageAction::CopyText: return QStringLiteral("Copy text");
    case MessageAction::CopyLink: return QStringLiteral("Copy Link");
    case MessageAction::Save: return saveActionLabel(message);
    case MessageAction::Select: return QStringLiteral("Select");
    case MessageAction::Report: return QStringLiteral("Report message");
    case MessageAction::Delete: return QStringLiteral("Delete");
    }
    return {};
}

const QStringList &quickReactions()
{
    // The heart carries U+FE0F because U+2764 alone may be drawn as a plain text character; the
    // others are emoji by default.
    static const QStringList emoji{
        QString::fromUtf8("\u2764\uFE0F"), QString::fromUtf8("\U0001F44D"), QString::fromUtf8("\U0001F44E"),
        QString::fromUtf8("\U0001F602"),   QString::fromUtf8("\U0001F62E"), QString::fromUtf8("\U0001F622"),
        QString::fromUtf8("\U0001F525"),
    };
    return emoji;
}

// targetCode counts only while autoTranslate is on.
QString translateRowSubtitle(bool autoTranslate, const QString &targetCode)
{
    if (autoTranslate)
        return QStringLiteral("Showing as ") + TranslateLang::byCode(targetCode).label;
    return QStringLiteral("Choose language for this chat");
}

MessageActionsSheet::MessageActionsSheet(const ChatMessage &message, bool autoTranslate, const QString &targetCode,
                                         QWidget *parent, bool ownMessage)
    : OptionSheet(parent)
    , m_message(message)
    , m_actions(messageActionsFor(message, ownMessage))
{
    setObjectName(QStringLiteral("optionSheet"));
    setProperty("sheetKind", QStringLiteral("messageActions"));

    auto *reactions = new QWidget(this);
    reactions->setObjectName(QStringLiteral("reactionRow"));
    auto *row = new QHBoxLayout(reactions);
    row->setContentsMargins(0, 0, 0, 0);
    for (const QString &emoji : quickReactions()) {
        auto *b = new QPushButton(emoji, reactions);
        b->setFlat(true);
        b->setCursor(Qt::PointingHandCursor);
        // The colour emoji font in front; the style sheet sets only the size.
        b->setFont(AppTheme::emojiFont(26.0 * 96.0 / 72.0));
        // The font above is given in pixels and the style sheet in points: 26 pt at 96 dpi is 26 *
        // 96 / 72 = 34.67 px. A change to one needs the same change to the other.
        b->setStyleSheet(
            // Little room at the sides: seven of them fit a 400 px window.
            QStringLiteral("QPushButton { font-size: 26pt; padding: 8px 2px; border: none; border-radius: %2px; }"
                           " QPushButton:hover { background: %1; }")
                .arg(AppTheme::hoverFill.name())
                .arg(Style::Radius::round40));
        connect(b, &QPushButton::clicked, this, [this, emoji] { chooseReaction(emoji); });
        row->addWidget(b, 1);
    }
    addHeader(reactions);
    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFixedHeight(18);
    // A hairline in the middle of its 18 px, not a filled band.
    divider->setStyleSheet(
        QStringLiteral("QFrame { color: %1; background: transparent; }").arg(AppTheme::css(AppTheme::menuDivider)));
    addHeader(divider);

    for (MessageAction action : std::as_const(m_actions)) {
        const QString label = messageActionLabel(action, message);
        const QString subtitle =
            action == MessageAction::Translate ? translateRowSubtitle(autoTranslate, targetCode) : QString();
        const bool danger = action == MessageAction::Report || action == MessageAction::Delete;
        addRow(
            label, [this, action] { Q_EMIT actionChosen(action); }, subtitle, danger ? kDanger : QColor());
    }
}

// The sheet closes before the signal goes out, so a receiver that opens another window does not
// find this one still in front.
void MessageActionsSheet::chooseReaction(const QString &emoji)
{
    accept();
    Q_EMIT reactionChosen(emoji);
}

// An action left out for this message returns false without looking for a row. Otherwise the label
// is worked out again from m_message, since Save reads differently for an image and a video.
bool MessageActionsSheet::chooseAction(MessageAction action)
{
    if (!m_actions.contains(action))
        return false;
    return trigger(messageActionLabel(action, m_message));
}
