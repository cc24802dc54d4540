#include "providers/chat_screen_state.h"

#include "providers/chat_attach_flow.h"
#include "providers/chat_conversation_menu.h"
#include "providers/chat_message_actions.h"
#include "providers/voice_note_recording.h"
#include "chat/chat_outbox.h"
#include "chat/chat_service.h"
#include "chat/chat_uploads.h"
#include "net/api_exception.h"
#include "net/service_reach.h"
#include "services/audio/voice_recorder_service.h"
#include "services/notifications/notification_service.h"
#include "utils/logging.h"

#include <QFile>
#include <QPointer>
#include <QTimer>

#include <QCoroTimer>

#include <algorithm>

namespace {
bool hasKey(const std::optional<QString> &key)
{
    return key && !key->isEmpty();
}

// Whether a selected id may stay selected: a local one always, a service
// one while the list still shows it.
bool shownServerId(const QList<ChatMessage> &list, qint64 id)
{
    return id <= 0 || std::any_of(list.cbegin(), list.cend(), [&](const ChatMessage &m) { return m.id() == id; });
}
} // namespace

ChatScreenArgs ChatScreenArgs::fromConversation(const Conversation &c, std::optional<qint64> myUserId, bool embedded)
{
    ChatScreenArgs a;
    const std::optional<User> other = myUserId ? c.otherUser(*myUserId) : std::nullopt;
    a.conversationId = c.id();
    a.facts.title = c.name();
    a.facts.peerId = other ? other->id() : 0;
    a.facts.avatarUrl = c.isRoom() ? c.avatarUrl() : (other ? other->avatarUrl() : std::nullopt);
    if (!c.isRoom() && myUserId)
        a.peerPresence = UserPresence{c.peerIsOnline(*myUserId), c.peerLastSeen(*myUserId), std::nullopt};
    a.facts.peerIsPremium = !c.isRoom() && other && other->premiumActive();
    a.facts.isGroup = c.isGroup();
    a.facts.isChannel = c.isChannel();
    a.facts.subscribed = embedded ? true : (c.isChannel() ? c.subscribed() : true);
    a.facts.notificationsMuted = embedded ? false : c.notificationsMuted();
    a.facts.canPost = c.canPost();
    a.facts.memberCount = c.memberCount();
    if (!a.facts.memberCount && c.isRoom())
        a.facts.memberCount = c.users().size();
    if (!embedded)
        a.facts.createdBy = c.createdBy();
    a.facts.isLocked = c.isLocked();
    a.embedded = embedded;
    return a;
}

// ---- Lifecycle ----

ChatScreenState::ChatScreenState(ChatService *chat, NotificationService *notifications, UserSource currentUser,
                                 ChatScreenArgs args, QObject *parent)
    : QObject(parent)
    , m_chat(chat)
    , m_notifications(notifications)
    , m_currentUser(std::move(currentUser))
    , m_embedded(args.embedded)
{
    if (args.peerPresence)
        m_chat->presence().noteOpened(args.facts.peerId, *args.peerPresence);
    // One object per conversation, shared with its other screens: the
    // first opener's facts seed it.
    m_conversation = m_chat->openConversations().open(args.conversationId, args.facts, myId());
    OpenConversation *c = m_conversation.get();
    connect(c, &OpenConversation::factsChanged, this, &ChatScreenState::onFactsChanged);
    connect(c, &OpenConversation::presenceChanged, this, [this] { rerender(Part::Header); });
    connect(c, &OpenConversation::replyToChanged, this, [this] { rerender(Part::Footer); });
    connect(c, &OpenConversation::replied, this, &ChatScreenState::onReplied);
    ConversationTimeline *timeline = &c->timeline();
    connect(timeline, &ConversationTimeline::changed, this, [this, timeline] {
        // A reply being merged rebuilds once, when it has been applied here.
        if (timeline->applying())
            return;
        const QList<ChatMessage> &list = timeline->messages();
        const qsizetype selected = m_selectedIds.size();
        m_selectedIds.removeIf([&](qint64 id) { return !shownServerId(list, id); });
        rerender(selected == m_selectedIds.size() ? Parts(Part::List) : Parts(Part::All));
    });
    connect(timeline, &ConversationTimeline::messagesUpdated, this, [this](const QList<ChatMessage> &updated) {
        Q_EMIT rowsUpdated(updated);
        rerender(Part::Rows);
    });
    connect(timeline, &ConversationTimeline::loadFailed, this, &ChatScreenState::onLoadFailed);
    connect(&timeline->reach(), &ServiceReach::changed, this, [this] { rerender(Part::Header); });
    m_voice =
        new VoiceNoteRecording([this](VoiceRecordingResult result) { return sendVoice(std::move(result)); }, this);
    connect(m_voice, &VoiceNoteRecording::snack, this, &ChatScreenState::snack);
    m_menu = new ChatConversationMenu(this);
    m_messageActions = new ChatMessageActions(this);
    m_attach = new ChatAttachFlow(this);
    connect(m_attach, &ChatAttachFlow::snack, this, &ChatScreenState::snack);
    connect(m_attach, &ChatAttachFlow::pasteTextRequested, this, &ChatScreenState::pasteTextRequested);
    connect(m_attach, &ChatAttachFlow::changed, this, [this] { rerender(Part::Footer); });
}

ChatScreenState::~ChatScreenState()
{
    if (m_unlocking && m_conversation)
        m_conversation->timeline().resumePolling();
    const qint64 conversationId = m_conversation ? m_conversation->conversationId() : 0;
    m_conversation.reset();
    // A screen opened after this one (the home pane switching chats) owns
    // the active conversation now; only clear our own.
    if (m_started && m_notifications && m_notifications->activeConversation() == conversationId)
        m_notifications->setActiveConversation(std::nullopt);
}

std::optional<User> ChatScreenState::currentUser() const
{
    return m_currentUser ? m_currentUser() : std::nullopt;
}

std::optional<qint64> ChatScreenState::myId() const
{
    const std::optional<User> me = currentUser();
    return me ? std::optional<qint64>(me->id()) : std::nullopt;
}

bool ChatScreenState::loading() const
{
    return m_conversation->timeline().loading() || m_unlocking;
}

void ChatScreenState::start(bool poll)
{
    if (m_started)
        return;
    m_started = true;
    if (m_notifications)
        m_notifications->setActiveConversation(m_conversation->conversationId());
    m_conversation.setPolling(poll);
    if (!m_conversation->timeline().messages().isEmpty()) {
        rerender(Part::List);
        requestScrollToBottom(true);
        load(true);
    } else {
        QPointer<ChatScreenState> self(this);
        [](QPointer<ChatScreenState> self, QPointer<ConversationTimeline> timeline,
           std::optional<qint64> me) -> QCoro::Task<void> {
            bool seeded = false;
            try {
                seeded = co_await timeline->loadFromStore(me);
            } catch (const std::exception &) {
            }
            if (!self || !timeline)
                co_return;
            if (seeded)
                self->requestScrollToBottom(true);
            self->load(true);
        }(self, &m_conversation->timeline(), myId());
    }
    initTranslatePrefs();
}

void ChatScreenState::requestScrollToBottom(bool instant)
{
    m_nearBottom = true;
    Q_EMIT scrollToBottomRequested(instant);
}

// The facts every view of the conversation shows changed: the header and
// the foot follow; the rows only when what they show of the room did.
void ChatScreenState::onFactsChanged(const ConversationFacts &previous)
{
    const ConversationFacts &now = m_conversation->facts();
    Parts parts = Parts(Part::Header) | Part::Footer;
    if (previous.title != now.title || previous.isGroup != now.isGroup || previous.isChannel != now.isChannel
        || previous.memberAvatars != now.memberAvatars)
        parts |= Part::List;
    rerender(parts);
}

// ---- Selection ----

void ChatScreenState::setSelectionMode(bool on)
{
    m_selectionMode = on;
    rerender(Part::All);
}

void ChatScreenState::toggleSelected(qint64 messageId)
{
    if (!m_selectedIds.remove(messageId)) {
        m_selectedIds.insert(messageId);
        m_selectionOrder.removeAll(messageId);
        m_selectionOrder.append(messageId);
    }
    rerender(Part::All);
}

void ChatScreenState::cancelSelection()
{
    dropSelection();
    rerender(Part::All);
}

void ChatScreenState::dropSelection()
{
    m_selectionMode = false;
    m_selectedIds.clear();
    m_selectionOrder.clear();
}

void ChatScreenState::selectOnly(qint64 messageId)
{
    m_selectionMode = true;
    m_selectedIds = {messageId};
    m_selectionOrder = {messageId};
    rerender(Part::All);
}

void ChatScreenState::selectMessage(qint64 messageId)
{
    m_selectionMode = true;
    if (!m_selectedIds.contains(messageId)) {
        m_selectedIds.insert(messageId);
        m_selectionOrder.removeAll(messageId);
        m_selectionOrder.append(messageId);
    }
    rerender(Part::All);
}

QList<qint64> ChatScreenState::selectedInOrder() const
{
    QList<qint64> out;
    for (qint64 id : m_selectionOrder) {
        if (m_selectedIds.contains(id) && !out.contains(id))
            out.append(id);
    }
    // Ids that reached the set some other way keep a stable order too.
    QList<qint64> rest;
    for (qint64 id : m_selectedIds) {
        if (!out.contains(id))
            rest.append(id);
    }
    std::sort(rest.begin(), rest.end());
    out.append(rest);
    return out;
}

QCoro::Task<bool> ChatScreenState::confirm(ConfirmSpec spec)
{
    if (!m_confirmPrompt)
        co_return false;
    const ConfirmPrompt prompt = m_confirmPrompt;
    const bool yes = co_await prompt(spec);
    co_return yes;
}

// ---- Loading ----

QCoro::Task<void> ChatScreenState::load(bool silent)
{
    if (loading())
        co_return;
    QPointer<ChatScreenState> self(this);
    QPointer<ConversationTimeline> timeline = &m_conversation->timeline();
    const ConversationTimeline::LoadOutcome outcome = co_await timeline->load(silent);
    // What the reply brought reached every screen through replied().
    if (!self || !timeline || !outcome.failure)
        co_return;

    const ConversationTimeline::LoadFailure failure = *outcome.failure;
    if (failure.api && !silent) {
        const ApiException &api = *failure.api;
        if (api.isChatLocked()) {
            // The poll pauses while the PIN is asked for.
            m_unlocking = true;
            timeline->pausePolling();
            const bool unlocked = co_await promptUnlockAndRetry();
            if (!self)
                co_return;
            m_unlocking = false;
            if (timeline)
                timeline->resumePolling();
            if (unlocked) {
                co_await load(silent);
                co_return;
            }
        }
        if (timeline && timeline->messages().isEmpty() && api.statusCode() >= 500 && !m_serverRetryUsed) {
            m_serverRetryUsed = true;
            QTimer pause;
            pause.setSingleShot(true);
            pause.setTimerType(Qt::PreciseTimer);
            pause.start(kServerRetryDelayMs);
            co_await pause;
            if (!self)
                co_return;
            co_await load(silent);
            co_return;
        }
    }
    if (!silent && timeline && timeline->messages().isEmpty()) {
        m_loadError = failure.text;
        rerender(Part::List);
    }
}

// Every screen of the conversation learns a failed load.
void ChatScreenState::onLoadFailed(const ConversationTimeline::LoadFailure &failure, bool silent)
{
    // A screen's own full load reports its failure once it has tried all it may.
    if (silent && m_conversation->timeline().messages().isEmpty()) {
        m_loadError = failure.text;
        rerender(Part::List);
    }
}

// The conversation took the reply into its timeline and facts; what is left
// is this screen's own: its selection, its load error and its scrolling.
void ChatScreenState::onReplied(const MessagesResult &r, const ConversationTimeline::Change &change, bool silent,
                                bool factsChanged)
{
    const QList<ChatMessage> &list = m_conversation->timeline().messages();
    const qsizetype selected = m_selectedIds.size();
    const bool selecting = m_selectionMode;
    bool scroll = false;
    if (r.incremental) {
        if (!change.changed && !factsChanged) {
            // The header's relative last-seen text goes stale on its own.
            const UserPresence peer = m_conversation->presence();
            if (!m_conversation->facts().isRoom() && peer.online != true && peer.lastSeen)
                rerender(Part::Header);
        } else {
            if (r.cleared) {
                m_selectedIds.clear();
                m_selectionMode = false;
            } else {
                for (qint64 id : r.deletedIds)
                    m_selectedIds.remove(id);
            }
            m_loadError.reset();
            if (change.changed) {
                const bool selection = selected != m_selectedIds.size() || selecting != m_selectionMode;
                rerender(selection ? Parts(Part::All) : Parts(Part::List));
            }
            scroll = !change.fresh.isEmpty() && m_nearBottom;
        }
        if (scroll)
            requestScrollToBottom(false);
    } else {
        QSet<qint64> onPage;
        for (const ChatMessage &m : list) {
            if (m.id() > 0)
                onPage.insert(m.id());
        }
        m_selectedIds.removeIf([&](qint64 id) { return !onPage.contains(id); });
        m_loadError.reset();
        rerender(selected == m_selectedIds.size() ? Parts(Part::List) : Parts(Part::All));
        if (!m_initialScrollDone || m_nearBottom) {
            requestScrollToBottom(!m_initialScrollDone || !silent);
            m_initialScrollDone = true;
        }
    }
    if (m_autoTranslate && change.changed)
        queueAutoTranslations(false);
    // A change made by the settings screen or another chat takes effect here.
    syncTranslatePrefs();
}

// ---- Sending ----

QCoro::Task<void> ChatScreenState::send(QString text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || !currentUser())
        co_return;
    const std::optional<ChatMessage> &replyTo = m_conversation->composer().replyTo;
    const QString body = replyTo ? ConversationComposer::quotedText(*replyTo, trimmed) : trimmed;
    co_await sendBody(body, 0, true);
}

QCoro::Task<void> ChatScreenState::sendBody(QString body, qint64 supersededId, bool fromComposer)
{
    const std::optional<User> me = currentUser();
    if (!me)
        co_return;
    OutboxSend send;
    send.kind = OutboxSend::Kind::Text;
    send.body = body;
    send.supersedes = supersededId;
    const ChatMessage local = m_conversation->send(send, *me);
    if (fromComposer)
        m_conversation->setDraft(QString());
    if (m_conversation->composer().replyTo)
        m_conversation->setReplyTo(std::nullopt);
    Q_EMIT keyboardRequested();
    co_await sendKept(local);
}

QCoro::Task<void> ChatScreenState::sendKept(ChatMessage local)
{
    requestScrollToBottom(false);
    co_await deliver(local.clientKey().value_or(QString()), false);
}

// Every kind ends here: the outbox delivers and settles the timeline and the
// cache, the screen offers "Retry" for a failure. A locked chat asks for the
// PIN once: a fresh text is sent again as a new message in place of the
// failed one, an upload under its own key.
QCoro::Task<void> ChatScreenState::deliver(QString clientKey, bool retry)
{
    const std::optional<OutboxSend> send = m_conversation->outbox().send(clientKey);
    if (!send)
        co_return;
    const bool text = send->kind == OutboxSend::Kind::Text;
    const bool mayUnlock = send->kind == OutboxSend::Kind::Attachment || (text && !retry && send->supersedes == 0);
    QPointer<ChatScreenState> self(this);
    QCoro::Task<OutboxOutcome> delivery = m_conversation->deliver(clientKey, mayUnlock);
    const OutboxOutcome outcome = co_await std::move(delivery);
    if (!self)
        co_return;
    const qint64 localId = outcome.localId;
    if (outcome.sent) {
        ackOwnSend(outcome.sent->id());
        co_return;
    }

    bool shown = outcome.shownFailed;
    if (outcome.chatLocked && mayUnlock) {
        const bool unlocked = co_await promptUnlockAndRetry();
        if (!self)
            co_return;
        if (unlocked && !text) {
            co_await retryKept(clientKey);
            co_return;
        }
        // The copy stayed pending while the PIN was asked.
        shown = m_conversation->showFailed(localId, clientKey);
        // The send kept its text while the PIN was asked; what the user
        // typed since stays in the composer.
        if (unlocked) {
            co_await sendBody(send->body, localId, false);
            co_return;
        }
    }
    switch (send->kind) {
    case OutboxSend::Kind::Text:
        if (shown)
            Q_EMIT failedSendSnack(localId, clientKey, outcome.failure);
        break;
    case OutboxSend::Kind::Attachment:
        if (shown)
            Q_EMIT failedUploadSnack(localId, clientKey, ChatUploads::friendlyUploadError(outcome.failure));
        break;
    case OutboxSend::Kind::Voice: Q_EMIT failedVoiceSnack(localId, clientKey, outcome.failure); break;
    case OutboxSend::Kind::Location: break;
    }
}

QCoro::Task<void> ChatScreenState::retryKept(QString clientKey)
{
    const ChatOutbox &outbox = m_conversation->outbox();
    if (!outbox.has(clientKey) || outbox.inFlight(clientKey))
        co_return;
    co_await deliver(clientKey, true);
}

void ChatScreenState::ackOwnSend(qint64 messageId)
{
    if (messageId > 0 && m_notifications)
        m_notifications->seedConversation(m_conversation->conversationId(), messageId);
}

QCoro::Task<bool> ChatScreenState::promptUnlockAndRetry()
{
    QPointer<ChatScreenState> self(this);
    std::optional<QString> pin;
    if (m_pinPrompt) {
        const PinPrompt prompt = m_pinPrompt;
        pin = co_await prompt();
    }
    if (!self || !pin)
        co_return false;
    ConversationRequests &requests = m_chat->conversationOps();
    const qint64 conv = m_conversation->conversationId();
    const QString code = *pin;
    std::optional<QString> failure;
    try {
        co_await requests.sessionUnlock(m_requests, conv, code);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (!self)
        co_return false;
    if (failure) {
        Q_EMIT snack(*failure);
        co_return false;
    }
    co_return true;
}

QCoro::Task<void> ChatScreenState::retryFailed(qint64 localId, QString clientKey)
{
    const auto same = [&](const ChatMessage &m) {
        return m.id() == localId || (!clientKey.isEmpty() && m.clientKey() == clientKey);
    };
    const QList<ChatMessage> &list = m_conversation->timeline().messages();
    const auto found = std::find_if(list.cbegin(), list.cend(), same);
    ChatOutbox &outbox = m_conversation->outbox();
    // Nothing to resend once the service's copy has taken the local one's place.
    if (found == list.cend() || found->id() >= 0 || found->body().trimmed().isEmpty() || !currentUser()
        || outbox.inFlight(clientKey))
        co_return;
    // A copy that failed before this screen opened has no send kept yet.
    outbox.adoptFailedText(*found, clientKey);
    co_await retryKept(clientKey);
}

QString ChatScreenState::retryKeyOf(const ChatMessage &message)
{
    return hasKey(message.clientKey()) ? *message.clientKey() : QStringLiteral("tmp-") + QString::number(message.id());
}

bool ChatScreenState::retryFromBubble(const ChatMessage &message)
{
    const QString key = retryKeyOf(message);
    if (message.isVoice()) {
        if (!m_conversation->outbox().has(key))
            return false;
        retryKept(key);
    } else if (message.isImage() || message.isFile() || message.isVideo()) {
        retryKept(key);
    } else {
        retryFailed(message.id(), key);
    }
    return true;
}

QCoro::Task<void> ChatScreenState::uploadAttachment(std::optional<QByteArray> bytes, QString caption,
                                                    std::optional<QString> filePath, QString fileName, bool imageHint)
{
    const std::optional<User> me = currentUser();
    if (!me)
        co_return;
    QPointer<ChatScreenState> self(this);
    const ChatUploads::Prepared prepared = co_await ChatUploads::prepare(bytes, caption, filePath, fileName, imageHint);
    if (!self)
        co_return;
    if (!prepared.send) {
        Q_EMIT snack(prepared.refusal);
        co_return;
    }
    const OutboxSend send = *prepared.send;
    co_await sendKept(m_conversation->send(send, *me));
}

QCoro::Task<void> ChatScreenState::sendLocation(double latitude, double longitude, double accuracy)
{
    QPointer<ChatScreenState> self(this);
    OutboxSend send;
    send.kind = OutboxSend::Kind::Location;
    send.latitude = latitude;
    send.longitude = longitude;
    send.accuracy = accuracy;
    const QString key = m_conversation->send(send, currentUser().value_or(User())).clientKey().value_or(QString());
    QCoro::Task<OutboxOutcome> delivery = m_conversation->deliver(key);
    const OutboxOutcome outcome = co_await std::move(delivery);
    if (!self)
        co_return;
    if (!outcome.sent) {
        Q_EMIT snack(outcome.refused ? outcome.failure : ChatUploads::friendlyLocationError(outcome.failure));
        co_return;
    }
    ackOwnSend(outcome.sent->id());
    requestScrollToBottom(false);
}

QCoro::Task<void> ChatScreenState::sendVoice(VoiceRecordingResult result)
{
    const std::optional<User> me = currentUser();
    if (!me) {
        if (!result.path.isEmpty())
            QFile::remove(result.path);
        co_return;
    }
    OutboxSend send;
    send.kind = OutboxSend::Kind::Voice;
    if (!result.path.isEmpty())
        send.filePath = result.path;
    send.fileName = result.fileName;
    send.mime = result.mimeType;
    send.duration = result.duration;
    co_await sendKept(m_conversation->send(send, *me));
}
