/*
 * Holds outgoing chat messages from the moment they are queued until the service confirms them or
 * a retry is no longer possible. add() files the request under a temporary client key, and
 * deliver() later takes that key, sends through request() and then confirms the local copy in the
 * timeline or marks it failed. A failed entry can stay in m_entries so the same key can be
 * delivered again, and hidden() drops such entries for its conversation. Because a delivery waits
 * on the network, its entry is looked up again by key afterwards, and m_generation tells whether
 * forgetAll() ran in between.
 */
#include "chat/chat_outbox.h"

#include "net/api_exception.h"
#include "chat/conversation_timeline.h"
#include "chat/message_sender.h"
#include "services/audio/voice_playback_controller.h"
#include "utils/private_temp_file.h"

#include <QDateTime>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace {
// Text leaves the switch and gets the bare prefix. The local id appended in add() is negative, so
// the finished key has two dashes: an attachment with id -5 becomes "tmp-a--5".
QString keyPrefix(OutboxSend::Kind kind)
{
    switch (kind) {
    case OutboxSend::Kind::Attachment: return QStringLiteral("tmp-a-");
    case OutboxSend::Kind::Voice: return QStringLiteral("tmp-v-");
    case OutboxSend::Kind::Location: return QStringLiteral("tmp-l-");
    case OutboxSend::Kind::Text: break;
    }
    return QStringLiteral("tmp-");
}
} // namespace

ChatOutbox::ChatOutbox(MessageSender *sender, ShownOf shown, VoicePlaybackController *voice, QObject *parent)
    : QObject(parent)
    , m_sender(sender)
    , m_shown(std::move(shown))
    , m_voice(voice)
{
}

ChatOutbox::~ChatOutbox() = default;

// Local ids are negative clock microseconds, which keeps them apart from ids of zero and above and
// makes later ones smaller. The last id is static, so all outboxes in the process share one
// sequence. If the last id was -1000 and the clock gives -1000 again, or has gone back and gives
// -990, the result is -1001.
qint64 ChatOutbox::nextLocalId()
{
    static qint64 last = 0;
    const qint64 micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    qint64 id = -micros;
    if (last != 0 && id >= last)
        id = last - 1; // two sends within one microsecond still get two ids
    last = id;
    return id;
}

// A value is shown once it differs from the last shown one by at least kProgressStep, in either
// direction. From 0.99 up it passes whatever the step, so the end of an upload is not swallowed as
// too small a change.
bool ChatOutbox::progressStepShows(double last, double p)
{
    return !(std::abs(p - last) < kProgressStep && p < 0.99);
}

// Only records the send; nothing travels until deliver() is called with the clientKey of the
// returned message. The same key is stored in the local copy and used in m_entries, which is how
// the timeline and the outbox refer to one message.
ChatMessage ChatOutbox::add(OutboxSend send, const User &me)
{
    const qint64 localId = nextLocalId();
    const QString key = keyPrefix(send.kind) + QString::number(localId);
    Entry entry;
    // The hash has no order of its own, so this number is what lets keys() list sends in the order
    // they were added.
    entry.order = ++m_order;
    if (send.kind != OutboxSend::Kind::Location) {
        ChatMessageData d;
        d.id = localId;
        d.conversationId = send.conversationId;
        d.userId = me.id();
        d.user = me;
        d.createdAt = QDateTime::currentDateTime();
        d.sendStatus = MessageSendStatus::pending;
        d.clientKey = key;
        switch (send.kind) {
        case OutboxSend::Kind::Text:
            d.body = send.body;
            d.type = QStringLiteral("text");
            break;
        case OutboxSend::Kind::Attachment:
            d.body = send.body;
            d.type = send.type;
            d.attachmentUrl = send.filePath;
            d.attachmentName = send.fileName;
            d.attachmentMime = send.mime;
            d.attachmentSize = send.size;
            // Starts at zero like the last shown value in request(), so the first progress report
            // is measured against what the copy already displays.
            d.uploadProgress = 0.0;
            break;
        case OutboxSend::Kind::Voice:
            d.body = QStringLiteral("Voice message");
            d.type = QStringLiteral("voice");
            if (send.filePath && !send.filePath->isEmpty())
                d.attachmentUrl = send.filePath;
            d.attachmentName = send.fileName;
            d.attachmentMime = send.mime;
            d.durationSeconds = MessageSender::voiceSeconds(send.duration);
            break;
        case OutboxSend::Kind::Location: break;
        }
        entry.local = ChatMessage(d);
    }
    entry.send = std::move(send);
    // Copied before the entry is moved into the hash, since entry.local can't be relied on after
    // that move.
    const std::optional<ChatMessage> local = entry.local;
    m_entries.insert(key, std::move(entry));
    if (!local) {
        // A location has no copy to show: its key only names the delivery.
        ChatMessageData d;
        d.id = localId;
        d.clientKey = key;
        return ChatMessage(d);
    }
    return *local;
}

// Takes over a failed text that this outbox has no entry for, so deliver() can retry it by key. An
// id of zero or above is not a local copy and is refused, as is an empty key. A key already known
// is left alone, so an entry that may be in flight is not overwritten.
void ChatOutbox::adoptFailedText(const ChatMessage &failed, const QString &clientKey)
{
    if (failed.id() >= 0 || clientKey.isEmpty() || m_entries.contains(clientKey))
        return;
    Entry entry;
    entry.order = ++m_order;
    entry.send.kind = OutboxSend::Kind::Text;
    entry.send.conversationId = failed.conversationId();
    entry.send.body = failed.body();
    entry.local = failed;
    m_entries.insert(clientKey, std::move(entry));
}

std::optional<OutboxSend> ChatOutbox::send(const QString &clientKey) const
{
    const auto it = m_entries.constFind(clientKey);
    if (it == m_entries.cend())
        return std::nullopt;
    return it->send;
}

// Gives the keys oldest first. The pairs sort by order number, and as these are unique the key
// text never decides.
QList<QString> ChatOutbox::keys(qint64 conversationId, OutboxSend::Kind kind) const
{
    QList<std::pair<quint64, QString>> found;
    for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
        if (it->send.conversationId == conversationId && it->send.kind == kind)
            found.append({it->order, it.key()});
    }
    std::sort(found.begin(), found.end());
    QList<QString> out;
    for (const auto &[order, key] : std::as_const(found))
        out.append(key);
    return out;
}

bool ChatOutbox::inFlight(const QString &clientKey) const
{
    const auto it = m_entries.constFind(clientKey);
    return it != m_entries.cend() && it->inFlight;
}

// Entries in flight are kept, because their delivery still has to settle them; settleFailed() then
// drops them if the conversation is still not shown.
void ChatOutbox::hidden(ConversationTimeline &timeline)
{
    const qint64 conversationId = timeline.conversationId();
    // A copy left pending while its screen asked for the PIN shows its failure.
    for (auto held = m_held.begin(); held != m_held.end();) {
        if (held->first == conversationId) {
            timeline.markFailed(held->second, held.key());
            held = m_held.erase(held);
        } else {
            ++held;
        }
    }
    // Nobody can press "Retry" any more: settled failures go with their copies.
    m_entries.removeIf([&](const QHash<QString, Entry>::iterator &e) {
        return e->send.conversationId == conversationId && !e->inFlight;
    });
}

// Requests under way are not cancelled here. Raising the generation makes their deliver() return
// after the wait without touching the timeline or the entries.
void ChatOutbox::forgetAll()
{
    ++m_generation;
    m_entries.clear();
    m_held.clear();
}

// Parameters are taken by value so the coroutine owns them across its waits, while the timeline is
// a guarded pointer because it may be gone by then. Failures are not caught here: they reach
// deliver() as exceptions.
QCoro::Task<ChatMessage> ChatOutbox::request(OutboxSend send, qint64 localId, QString clientKey,
                                             QPointer<ConversationTimeline> timeline)
{
    MessageSender *chat = m_sender;
    const qint64 conv = send.conversationId;
    switch (send.kind) {
    case OutboxSend::Kind::Text: {
        const ChatMessage sent = co_await chat->sendMessage(m_requests, conv, send.body, clientKey);
        co_return sent;
    }
    case OutboxSend::Kind::Location: {
        const ChatMessage sent =
            co_await chat->sendLocation(m_requests, conv, send.latitude, send.longitude, send.accuracy);
        co_return sent;
    }
    case OutboxSend::Kind::Voice: {
        const std::optional<QString> mime = send.mime.isEmpty() ? std::nullopt : std::optional<QString>(send.mime);
        const ChatMessage sent = co_await chat->sendVoice(m_requests, conv, send.filePath.value_or(QString()),
                                                          send.fileName, mime, send.duration);
        co_return sent;
    }
    case OutboxSend::Kind::Attachment: break;
    }
    QPointer<ChatOutbox> self(this);
    // Shared, so copies of the callback compare against one last shown value.
    auto lastShown = std::make_shared<double>(0.0);
    const MessageSender::Progress progress = [self, timeline, lastShown, localId, clientKey](double p) {
        if (!self || !timeline || !progressStepShows(*lastShown, p))
            return;
        *lastShown = p;
        ChatMessageChanges changes;
        changes.sendStatus = MessageSendStatus::pending;
        changes.uploadProgress = p;
        timeline->changeLocalCopies(localId, clientKey, changes);
    };
    const std::optional<QString> mimeType = send.mime;
    const std::optional<QString> caption = send.body.isEmpty() ? std::nullopt : std::optional<QString>(send.body);
    const std::optional<qint64> noDuration;
    const ChatMessage sent = co_await chat->sendAttachment(m_requests, conv, send.bytes, send.filePath, send.fileName,
                                                           mimeType, caption, send.type, noDuration, progress);
    co_return sent;
}

// Sends one queued entry and reports the result in the outcome rather than by throwing from the
// request. A key that is unknown or already in flight gives "Nothing to send", so a second press
// can't send the same entry twice.
QCoro::Task<OutboxOutcome> ChatOutbox::deliver(QString clientKey, ConversationTimeline &timelineNow, bool holdLocked)
{
    OutboxOutcome out;
    out.clientKey = clientKey;
    auto it = m_entries.find(clientKey);
    if (it == m_entries.end() || it->inFlight) {
        out.failure = QStringLiteral("Nothing to send");
        co_return out;
    }
    it->inFlight = true;
    // Copies, because the hash may change or be emptied during the wait, which would leave the
    // iterator invalid.
    const OutboxSend send = it->send;
    const std::optional<ChatMessage> local = it->local;
    const qint64 localId = local ? local->id() : 0;
    out.localId = localId;
    const qint64 conv = send.conversationId;
    QPointer<ConversationTimeline> timeline(&timelineNow);
    if (local && local->sendStatus() == MessageSendStatus::failed) {
        // A retry: the failed copy shows as pending again while it travels.
        ChatMessageChanges pending;
        pending.sendStatus = MessageSendStatus::pending;
        if (send.kind == OutboxSend::Kind::Attachment)
            pending.uploadProgress = 0.0;
        timelineNow.changeLocalCopies(localId, clientKey, pending);
    }

    // Both are taken before the wait and compared after it, before any member is used again.
    QPointer<ChatOutbox> self(this);
    const quint64 generation = m_generation;
    std::optional<ChatMessage> sent;
    try {
        QCoro::Task<ChatMessage> attempt = request(send, localId, clientKey, timeline);
        sent = co_await std::move(attempt);
    } catch (const ApiException &e) {
        // Set for an ApiException alone, so the caller can tell it from other failures. Only this
        // branch can set chatLocked, which the hold further down depends on.
        out.refused = true;
        out.chatLocked = e.isChatLocked();
        out.failure = e.message();
    } catch (const std::exception &e) {
        out.failure = errorText(e);
    } catch (...) {
        out.failure = QStringLiteral("Unknown error");
    }
    // The conversation keeps its object while its sends travel; only a
    // sign-out ends it first, and that forgot every send.
    if (!self || generation != m_generation || !timeline)
        co_return out;

    if (sent) {
        ChatMessage confirmed = *sent;
        if (local) {
            // The confirmed message takes over the local client key, so it still matches the copy
            // it replaces.
            ChatMessageChanges clean;
            clean.clearUploadProgress = true;
            clean.sendStatus = MessageSendStatus::sent;
            if (!clientKey.isEmpty())
                clean.clientKey = clientKey;
            confirmed = sent->copyWith(clean);
            timeline->confirm(localId, confirmed, clientKey);
            // Local ids are negative, so zero or above means this send replaces no earlier copy.
            if (send.supersedes < 0) {
                // The resend replaced the copy that failed on the locked chat.
                timeline->removeLocal(send.supersedes);
                m_entries.removeIf([&](const QHash<QString, Entry>::iterator &e) {
                    return e->local && e->local->id() == send.supersedes;
                });
            }
            // The message changes from its local id to the confirmed one, and the player has to
            // follow that change.
            if (send.kind == OutboxSend::Kind::Voice && m_voice)
                m_voice->remapLocalBytes(localId, confirmed.id());
        } else {
            // A location has no local copy to replace, hence id 0 and an empty key.
            timeline->confirm(0, confirmed, QString());
        }
        out.sent = confirmed;
        m_entries.remove(clientKey); // its temporary copy goes with it
        co_return out;
    }
    // Held pending only while a screen can still ask for the PIN.
    const bool held = holdLocked && out.chatLocked && m_shown && m_shown(conv);
    if (!held)
        out.shownFailed = timeline->markFailed(localId, clientKey).has_value();
    // Runs for held sends too: the timeline copy stays pending, but the stored entry is already
    // failed and no longer in flight, so it can be delivered again.
    settleFailed(clientKey, held);
    co_return out;
}

// Ends a hold and shows the failure. The entry itself stays, so a retry by the same key remains
// possible.
bool ChatOutbox::showFailed(ConversationTimeline &timeline, qint64 localId, const QString &clientKey)
{
    m_held.remove(clientKey);
    return timeline.markFailed(localId, clientKey).has_value();
}

// The entry may have gone during the wait, in which case there is nothing to settle.
void ChatOutbox::settleFailed(const QString &clientKey, bool held)
{
    auto it = m_entries.find(clientKey);
    if (it == m_entries.end())
        return;
    it->inFlight = false;
    const OutboxSend &send = it->send;
    if (it->local) {
        ChatMessageChanges failed;
        failed.sendStatus = MessageSendStatus::failed;
        failed.clearUploadProgress = true;
        // The stored copy must say failed, since deliver() recognises a retry by that status.
        it->local = it->local->copyWith(failed);
        if (held)
            m_held.insert(clientKey, {send.conversationId, it->local->id()});
    }
    // A location is not retried, and without a screen nothing is.
    if (send.kind == OutboxSend::Kind::Location || !m_shown || !m_shown(send.conversationId))
        m_entries.erase(it);
}
