// Voice notes of ChatScreenState: a finished recording becomes an outbox
// send shown in the list; its retry.
#include "providers/chat_screen_state.h"

#include "providers/voice_note_recording.h"
#include "chat/chat_outbox.h"
#include "services/audio/voice_recorder_service.h"

#include <QFile>

QCoro::Task<void> ChatScreenState::sendVoice(VoiceRecordingResult result)
{
    const std::optional<User> me = currentUser();
    if (!me) {
        // With nobody signed in no send is made that could use the recording, so its file is
        // deleted here instead of being left on disk.
        if (!result.path.isEmpty())
            QFile::remove(result.path);
        co_return;
    }
    OutboxSend send;
    send.kind = OutboxSend::Kind::Voice;
    // Without a path, filePath stays unset rather than holding an empty string;
    // pendingVoiceUploads() turns the unset value back into an empty one.
    if (!result.path.isEmpty())
        send.filePath = result.path;
    send.fileName = result.fileName;
    send.mime = result.mimeType;
    send.duration = result.duration;
    co_await sendKept(m_conversation->send(send, *me));
}

QHash<QString, ChatScreenState::PendingVoiceUpload> ChatScreenState::pendingVoiceUploads() const
{
    QHash<QString, PendingVoiceUpload> out;
    for (const QString &key : m_conversation->outboxKeys(OutboxSend::Kind::Voice)) {
        const std::optional<OutboxSend> send = m_conversation->outbox().send(key);
        out.insert(key,
                   PendingVoiceUpload{send->filePath.value_or(QString()), send->fileName, send->mime, send->duration});
    }
    return out;
}

// The result tells the caller whether a kept send was found and its retry started. A voice message
// that the outbox does not hold, such as one already delivered, gives false.
bool ChatScreenState::retryVoiceFromBubble(const ChatMessage &message)
{
    if (!message.isVoice())
        return false;
    const QString key = retryKeyOf(message);
    if (!m_conversation->outbox().has(key))
        return false;
    retryKept(key);
    return true;
}
