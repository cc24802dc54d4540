#pragma once

#include <QString>

#include <optional>

// What the running client knows of itself and tells its other parts: the UI
// in front, the conversation and call on screen, a call action picked on a
// notification. One per client, owned by the app. Only the pending call
// action and its auto-answer flag must outlive the process: they are also
// written to the preferences file and read back when the presence is made.
class AppPresence {
public:
    AppPresence();

    bool uiInForeground() const { return m_uiInForeground; }
    void setUiInForeground(bool foreground) { m_uiInForeground = foreground; }

    std::optional<qint64> activeConversation() const { return m_activeConversation; }
    void setActiveConversation(std::optional<qint64> conversationId) { m_activeConversation = conversationId; }

    // The call being presented or in progress (empty: none). Setting none or
    // an empty id also forgets the call the background poll rang last.
    const QString &activeCallId() const { return m_activeCallId; }
    void setActiveCallId(const std::optional<QString> &callId);
    // The call the background poll rang last (empty: none).
    const QString &rungCallId() const { return m_rungCallId; }
    void setRungCallId(const QString &callId) { m_rungCallId = callId; }

    // The call action picked on a notification and not yet acted on: one of
    // the words of CallAction. False when the file refused the change; the
    // value in memory is then left as it was.
    const std::optional<QString> &pendingCallAction() const { return m_pendingCallAction; }
    bool setPendingCallAction(const std::optional<QString> &action);
    // Answer the ringing call as soon as the call page shows it.
    bool autoAnswer() const { return m_autoAnswer; }
    bool setAutoAnswer(bool on);

private:
    bool m_uiInForeground = false;
    std::optional<qint64> m_activeConversation;
    QString m_activeCallId;
    QString m_rungCallId;
    std::optional<QString> m_pendingCallAction;
    bool m_autoAnswer = false;
};
