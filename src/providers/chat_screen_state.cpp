/*
 * Runs one open chat screen on top of a conversation object it shares with the other screens of
 * that chat. Loads and sends are coroutines started here. Their results settle on the shared
 * timeline, whose signals come back to slots that prune the selection, keep the load error and
 * emit changed() with the parts to draw again. start() joins the timeline's observers, and the
 * destructor leaves them again if start() ran. A screen can be closed during a co_await, so a
 * coroutine that still needs the object afterwards holds a QPointer to it and checks that first.
 */
#include "providers/chat_screen_state.h"

#include "providers/chat_conversation_menu.h"
#include "providers/chat_message_actions.h"
#include "providers/voice_note_recording.h"
#include "chat/chat_outbox.h"
#include "chat/chat_service.h"
#include "chat/chat_timeline.h"
#include "chat/chat_uploads.h"
#include "chat/conversation_timeline.h"
#include "net/api_exception.h"
#include "net/service_reach.h"
#include "services/audio/voice_recorder_service.h"
#include "services/notifications/notification_service.h"
#include "chat/open_conversations.h"
#include "utils/json_read.h"
#include "utils/logging.h"

#include <QJsonArray>
#include <QPointer>
#include <QTimer>

#include <QCoroTimer>

#include <algorithm>
#include <chrono>

namespace {
// An empty key counts as no key, so retryKeyOf() makes one up from the id instead of returning an
// empty string.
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

// ---- Arguments ----

ChatScreenArgs ChatScreenArgs::fromConversation(const Conversation &c, std::optional<qint64> myUserId, bool embedded)
{
    ChatScreenArgs a;
    // Without a user id nobody can be picked out as the other side: a one-to-one chat then gets
    // peer id 0, no avatar, no presence and no premium mark.
    const std::optional<User> other = myUserId ? c.otherUser(*myUserId) : std::nullopt;
    a.conversationId = c.id();
    a.facts.title = c.name();
    a.peerId = other ? other->id() : 0;
    a.facts.avatarUrl = c.isRoom() ? c.avatarUrl() : (other ? other->avatarUrl() : std::nullopt);
    if (!c.isRoom() && myUserId) {
        a.facts.peerOnline = c.peerIsOnline(*myUserId);
        a.facts.peerLastSeen = c.peerLastSeen(*myUserId);
    }
    a.facts.peerIsPremium = !c.isRoom() && other && other->premiumActive();
    a.facts.isGroup = c.isGroup();
    a.facts.isChannel = c.isChannel();
    // The embedded pane starts as subscribed and unmuted whatever the conversation says, and
    // createdBy stays unset for it. On a pushed page a channel reports its own subscription, and
    // other chats count as subscribed.
    a.facts.subscribed = embedded ? true : (c.isChannel() ? c.subscribed() : true);
    a.facts.notificationsMuted = embedded ? false : c.notificationsMuted();
    a.facts.canPost = c.canPost();
    a.facts.memberCount = c.memberCount();
    // The user list stands in for a missing count in rooms. A one-to-one chat without a count
    // keeps none.
    if (!a.facts.memberCount && c.isRoom())
        a.facts.memberCount = c.users().size();
    if (!embedded)
        a.createdBy = c.createdBy();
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
    , m_args(std::move(args))
{
    // One object per conversation, shared with its other screens: the
    // first opener's facts seed it.
    m_conversation = m_chat->openConversations().open(m_args.conversationId, m_args.facts, m_args.peerId);
    // Connected after open(), so the facts handed over there do not call onFactsChanged() on this
    // half-built screen.
    connect(m_conversation.get(), &OpenConversation::factsChanged, this, &ChatScreenState::onFactsChanged);
    connect(m_conversation.get(), &OpenConversation::draftChanged, this, &ChatScreenState::draftChanged);
    connect(m_conversation.get(), &OpenConversation::replied, this, &ChatScreenState::onReplied);
    m_timeline = &m_conversation->timeline();
    connect(m_timeline, &ConversationTimeline::changed, this, [this] {
        // A reply being merged rebuilds once, when it has been applied here.
        if (m_timeline->applying())
            return;
        // The sizes before and after pruning tell whether the selection shrank. With 12 and -3
        // selected and 12 gone from the list, the size falls from 2 to 1 and everything is
        // redrawn, since the header shows the count. With no loss the list alone is redrawn.
        const QList<ChatMessage> &list = m_timeline->messages();
        const qsizetype selected = m_selectedIds.size();
        m_selectedIds.removeIf([&](qint64 id) { return !shownServerId(list, id); });
        rerender(selected == m_selectedIds.size() ? Parts(Part::List) : Parts(Part::All));
    });
    // The changed messages go out before the Rows redraw is announced, so a listener knows which
    // rows are meant when changed() arrives.
    connect(m_timeline, &ConversationTimeline::messagesUpdated, this, [this](const QList<ChatMessage> &updated) {
        Q_EMIT rowsUpdated(updated);
        rerender(Part::Rows);
    });
    connect(m_timeline, &ConversationTimeline::loadFailed, this, &ChatScreenState::onLoadFailed);
    connect(&m_timeline->reach(), &ServiceReach::changed, this, [this] { rerender(Part::Header); });
    // The conversation's sends live in the outbox, which settles them on the
    // timeline this screen observes.
    m_outbox = &m_conversation->outbox();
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
    // Undoes start(), so a screen that never started releases nothing. If it closes while the PIN
    // is being asked, load() returns without touching the screen again, and the pause it put on
    // the shared poll has to be lifted here. release() gets the same flag that observe() got.
    if (m_started && m_timeline) {
        if (m_unlocking)
            m_timeline->resumePolling();
        m_timeline->release(m_polls);
    }
    // A screen opened after this one (the home pane switching chats) owns
    // the active conversation now; only clear our own.
    if (m_started && m_notifications && m_notifications->activeConversation() == m_args.conversationId)
        m_notifications->setActiveConversation(std::nullopt);
}

std::optional<User> ChatScreenState::currentUser() const
{
    return m_currentUser ? m_currentUser() : std::nullopt;
}

void ChatScreenState::setPollInterval(std::chrono::milliseconds interval)
{
    m_timeline->setPollInterval(interval);
}

bool ChatScreenState::polling() const
{
    return m_timeline->polling();
}

bool ChatScreenState::loading() const
{
    // While the PIN is asked the timeline itself is no longer loading. Counting that time as
    // loading keeps load() from starting a second round, and a second prompt, on this screen.
    return m_timeline->loading() || m_unlocking;
}

bool ChatScreenState::serviceUnreachable() const
{
    return m_timeline->reach().unreachable();
}

QString ChatScreenState::unreachableText()
{
    return ServiceReach::connectingText();
}

bool ChatScreenState::loadingOlder() const
{
    return m_timeline->loadingOlder();
}

void ChatScreenState::start(bool poll)
{
    // A second call does nothing; otherwise the screen would register with the timeline twice but
    // release it once.
    if (m_started)
        return;
    m_started = true;
    if (m_notifications)
        m_notifications->setActiveConversation(m_args.conversationId);

    m_polls = poll;
    m_timeline->observe(myId(), isChannel(), poll);
    // Messages that the shared timeline already holds are shown at once, and the load then runs
    // behind them. With an empty timeline the local store is read first and the load waits for it.
    if (!m_timeline->messages().isEmpty()) {
        rerender(Part::List);
        requestScrollToBottom(true);
        load(true);
    } else {
        QPointer<ChatScreenState> self(this);
        // The lambda captures nothing and takes its values as parameters on purpose. Parameters
        // are copied into the coroutine's frame, while captures would live in the lambda object,
        // which is gone at the end of this statement, long before the store has answered.
        [](QPointer<ChatScreenState> self, QPointer<ConversationTimeline> timeline,
           std::optional<qint64> me) -> QCoro::Task<void> {
            bool seeded = false;
            try {
                // A store that cannot be read is treated like one with nothing in it: no scroll is
                // requested, and the load below still runs.
                seeded = co_await timeline->loadFromStore(me);
            } catch (const std::exception &) {
            }
            if (!self || !timeline)
                co_return;
            if (seeded)
                self->requestScrollToBottom(true);
            self->load(true);
        }(self, m_timeline, myId());
    }
    initTranslatePrefs();
}

std::optional<qint64> ChatScreenState::myId() const
{
    const std::optional<User> me = currentUser();
    return me ? std::optional<qint64>(me->id()) : std::nullopt;
}

const QList<ChatMessage> &ChatScreenState::messages() const
{
    return m_timeline->messages();
}

const QList<ReadReceiptMarker> &ChatScreenState::receipts() const
{
    return m_timeline->receipts();
}

qint64 ChatScreenState::reactionCursor() const
{
    return m_timeline->reactionCursor();
}

qint64 ChatScreenState::deletionCursor() const
{
    return m_timeline->deletionCursor();
}

qint64 ChatScreenState::fetchCursor() const
{
    return m_timeline->fetchCursor();
}

bool ChatScreenState::hasMore() const
{
    return m_timeline->hasMore();
}

void ChatScreenState::requestScrollToBottom(bool instant)
{
    // Set here without waiting for the list to report its position, so that messages arriving in
    // between still scroll the view down.
    m_nearBottom = true;
    Q_EMIT scrollToBottomRequested(instant);
}

// ---- Reply and selection ----

void ChatScreenState::setReplyTo(std::optional<ChatMessage> message)
{
    m_replyTo = std::move(message);
    rerender(Part::Footer);
}

void ChatScreenState::setSelectionMode(bool on)
{
    m_selectionMode = on;
    rerender(Part::All);
}

void ChatScreenState::toggleSelected(qint64 messageId)
{
    // Deselecting leaves the id in the order list, so that list can hold ids that are no longer
    // selected. Selecting the id again first removes the old entry: with order 5, 7 and 5 switched
    // off and on, the order becomes 7, 5.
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

// ---- What the conversation menu learns ----

void ChatScreenState::noteMuted(bool muted)
{
    // Changes one field of a copy and hands the whole set back, so the other facts stay as they
    // are. Nothing is redrawn here: onFactsChanged() does that once the conversation reports the
    // change.
    ConversationFacts f = facts();
    f.notificationsMuted = muted;
    m_conversation->setFacts(f);
}

void ChatScreenState::noteLeft()
{
    ConversationFacts f = facts();
    f.subscribed = false;
    m_conversation->setFacts(f);
}

void ChatScreenState::noteGroup(const Conversation &group, bool avatar)
{
    ConversationFacts f = facts();
    f.title = group.name();
    // Without the flag the picture already shown is kept, even if the group passed in carries
    // another one.
    if (avatar)
        f.avatarUrl = group.avatarUrl();
    m_conversation->setFacts(f);
}

void ChatScreenState::noteJoined(const Conversation &channel)
{
    ConversationFacts f = facts();
    f.subscribed = true;
    f.canPost = channel.canPost();
    f.notificationsMuted = channel.notificationsMuted();
    // A reply without a count leaves the known number in place instead of blanking it.
    if (channel.memberCount())
        f.memberCount = channel.memberCount();
    m_conversation->setFacts(f);
}

// The facts every view of the conversation shows changed: the header and
// the foot follow; the rows only when what they show of the room did.
void ChatScreenState::onFactsChanged(const ConversationFacts &previous)
{
    const ConversationFacts &now = facts();
    // Muting, for example, gives Header and Footer, 0x1 | 0x4 = 0x5. A new title adds List, which
    // makes 0x7.
    Parts parts = Parts(Part::Header) | Part::Footer;
    if (previous.title != now.title || previous.isGroup != now.isGroup || previous.isChannel != now.isChannel
        || previous.memberAvatars != now.memberAvatars)
        parts |= Part::List;
    rerender(parts);
}

// ---- Loading ----

QCoro::Task<void> ChatScreenState::load(bool silent)
{
    // The timeline is shared, so a load started by another screen of this conversation also makes
    // this call return at once.
    if (loading())
        co_return;
    QPointer<ChatScreenState> self(this);
    QPointer<ConversationTimeline> timeline = m_timeline;
    const ConversationTimeline::LoadOutcome outcome = co_await timeline->load(silent);
    // What the reply brought reached every screen through replied().
    if (!self || !timeline || !outcome.failure)
        co_return;

    const ConversationTimeline::LoadFailure failure = *outcome.failure;
    // Asking for the PIN and the delayed second try are kept for loads that are not silent. A
    // silent failure ends here, and onLoadFailed() has the say on its error text.
    if (failure.api && !silent) {
        const ApiException &api = *failure.api;
        if (api.isChatLocked()) {
            // The poll pauses while the PIN is asked for.
            m_unlocking = true;
            timeline->pausePolling();
            const bool unlocked = co_await promptUnlockAndRetry();
            if (!self)
                co_return;
            // Must be cleared before the load below: loading() includes this flag, so the repeated
            // load would otherwise return without doing anything. A cancelled or refused PIN falls
            // through to the error handling further down.
            m_unlocking = false;
            if (timeline)
                timeline->resumePolling();
            if (unlocked) {
                co_await load(silent);
                co_return;
            }
        }
        // The flag is set before the wait, so the retry cannot repeat itself. A 503 on an empty
        // list waits 400 ms and loads again; a second 503 skips this block and ends as the load
        // error.
        if (messages().isEmpty() && api.statusCode() >= 500 && !m_serverRetryUsed) {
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
    // With messages on screen a failed load leaves them as they are; the error text is for an
    // empty list.
    if (!silent && messages().isEmpty()) {
        m_loadError = failure.text;
        rerender(Part::List);
    }
}

void ChatScreenState::onReplied(const MessagesResult &r, const ConversationTimeline::Change &change, bool silent,
                                bool factsChanged)
{
    // This runs as a slot, and Qt does not support exceptions that leave one. Catching here also
    // lets the translation steps below run after a failed apply.
    try {
        if (r.incremental)
            applyIncremental(r, change, factsChanged);
        else
            applyFullPage(silent);
    } catch (const std::exception &e) {
        qCWarning(lcChat) << "Applying a messages reply failed:" << e.what();
    }
    if (m_autoTranslate && change.changed)
        queueAutoTranslations(false);
    // A change made by the settings screen or another chat takes effect here.
    syncTranslatePrefs();
}

// Every screen of the conversation learns a failed load.
void ChatScreenState::onLoadFailed(const ConversationTimeline::LoadFailure &failure, bool silent)
{
    // A screen's own full load reports its failure once it has tried all it may.
    if (silent && messages().isEmpty()) {
        // Limited to silent loads. For the others load() sets the text itself, after the PIN and
        // the second try, so no error flashes up while those are still going on.
        m_loadError = failure.text;
        rerender(Part::List);
    }
}

// The facts were taken by the conversation's object; what is left is this
// screen's own: its selection, its load error and its scrolling.
void ChatScreenState::applyIncremental(const MessagesResult &r, const ConversationTimeline::Change &change,
                                       bool factsChanged)
{
    // The comparison with true also holds when the online state is unknown, so the header is
    // refreshed for any peer not known to be online, provided a last-seen time exists.
    if (!change.changed && !factsChanged) {
        // The header's relative last-seen text goes stale on its own.
        if (!isRoom() && peerOnline() != true && peerLastSeen())
            rerender(Part::Header);
        return;
    }

    // Both values are taken before the removals, to see afterwards whether the selection changed.
    // Deleting a message that was not selected redraws the list alone.
    const qsizetype selected = m_selectedIds.size();
    const bool selecting = m_selectionMode;
    if (r.cleared) {
        m_selectedIds.clear();
        m_selectionMode = false;
    } else {
        for (qint64 id : r.deletedIds)
            m_selectedIds.remove(id);
    }
    m_loadError.reset();
    // If nothing but the facts changed, no redraw is asked for here, because onFactsChanged()
    // handles that case. The timeline's own changed() is ignored while a reply is being applied,
    // which makes this the one rebuild for it.
    if (change.changed) {
        const bool selection = selected != m_selectedIds.size() || selecting != m_selectionMode;
        rerender(selection ? Parts(Part::All) : Parts(Part::List));
    }

    // Someone who has scrolled up to read is not pulled down by new messages.
    if (!change.fresh.isEmpty() && m_nearBottom)
        requestScrollToBottom(false);
}

void ChatScreenState::applyFullPage(bool silent)
{
    // Ids above 0 alone are collected, so a full page also drops selected local copies, which the
    // timeline's changed() handler would keep.
    QSet<qint64> onPage;
    for (const ChatMessage &m : messages()) {
        if (m.id() > 0)
            onPage.insert(m.id());
    }
    const qsizetype selected = m_selectedIds.size();
    m_selectedIds.removeIf([&](qint64 id) { return !onPage.contains(id); });
    m_loadError.reset();
    rerender(selected == m_selectedIds.size() ? Parts(Part::List) : Parts(Part::All));

    if (!m_initialScrollDone || m_nearBottom) {
        // The first scroll is instant even for a silent load. Later a silent full page scrolls
        // with instant off, and a load that is not silent jumps. A reader away from the bottom is
        // left alone once the first scroll is done.
        requestScrollToBottom(!m_initialScrollDone || !silent);
        m_initialScrollDone = true;
    }
}

QCoro::Task<void> ChatScreenState::loadOlder()
{
    QPointer<ConversationTimeline> timeline = m_timeline;
    co_await timeline->loadOlder();
}

// ---- Sending ----

QString ChatScreenState::replySnippet(const ChatMessage &replied)
{
    QString snippet = replied.body().trimmed();
    if (snippet.isEmpty()) {
        if (replied.isImage())
            snippet = QStringLiteral("Photo");
        else if (replied.isVoice())
            snippet = QStringLiteral("Voice message");
        else if (replied.type() == QLatin1String("location"))
            snippet = QStringLiteral("Location");
        else
            snippet = QStringLiteral("Message");
    }
    // Lengths are in UTF-16 units. A body of 80 stays whole; one of 100 becomes 77 units and the
    // ellipsis, 78 in all. If the cut would fall inside a pair, 76 units are kept. The text is
    // longer than 80 here, so both at() calls are within range.
    if (snippet.size() > kSnippetLimit) {
        qsizetype cut = kSnippetCut;
        // Never split a surrogate pair: that would leave half a character.
        if (snippet.at(cut - 1).isHighSurrogate() && snippet.at(cut).isLowSurrogate())
            --cut;
        snippet = snippet.left(cut) + QStringLiteral("…");
    }
    return snippet;
}

QString ChatScreenState::replyQuote(const ChatMessage &replied)
{
    // A message without a user is quoted under a general word: a photo with no text gives "↩
    // Message: Photo".
    const QString name = replied.user() ? replied.user()->displayName() : QStringLiteral("Message");
    return QStringLiteral("↩ ") + name + QStringLiteral(": ") + replySnippet(replied);
}

QString ChatScreenState::quotedText(const ChatMessage &replied, const QString &text)
{
    return replyQuote(replied) + QLatin1Char('\n') + text;
}

QCoro::Task<void> ChatScreenState::send(QString text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || !currentUser())
        co_return;
    // The reply target travels as text at the head of the body. It has to be read here, because
    // sendBody() clears it.
    const QString body = m_replyTo ? quotedText(*m_replyTo, trimmed) : trimmed;
    co_await sendBody(body, 0, true);
}

QCoro::Task<void> ChatScreenState::sendBody(QString body, qint64 supersededId, bool fromComposer)
{
    const std::optional<User> me = currentUser();
    if (!me || !m_outbox)
        co_return;
    OutboxSend send;
    send.kind = OutboxSend::Kind::Text;
    send.conversationId = m_args.conversationId;
    send.body = body;
    // 0 for a fresh message, otherwise the local id of the failed copy that this one replaces.
    // deliver() also reads it to decide whether the PIN may be asked.
    send.supersedes = supersededId;
    const std::optional<ChatMessage> local = m_outbox->add(send, *me);
    // The draft is cleared after the outbox has been given the text. A resend after an unlock
    // passes false, because by then the composer may hold something new.
    if (fromComposer)
        m_conversation->setDraft(QString());
    if (m_replyTo) {
        m_replyTo.reset();
        rerender(Part::Footer);
    }
    Q_EMIT keyboardRequested();
    co_await sendKept(local);
}

QCoro::Task<void> ChatScreenState::sendKept(std::optional<ChatMessage> local)
{
    if (!local)
        co_return;
    requestScrollToBottom(false);
    co_await deliver(local->clientKey().value_or(QString()), false);
}

// Every kind ends here: the outbox delivers and settles the timeline and the
// cache, the screen offers "Retry" for a failure. A locked chat asks for the
// PIN once: a fresh text is sent again as a new message in place of the
// failed one, an upload under its own key.
QCoro::Task<void> ChatScreenState::deliver(QString clientKey, bool retry)
{
    if (!m_outbox)
        co_return;
    // A copy of the send is kept for the whole coroutine, since its kind and body are needed after
    // the delivery.
    const std::optional<OutboxSend> send = m_outbox->send(clientKey);
    if (!send)
        co_return;
    const bool text = send->kind == OutboxSend::Kind::Text;
    // A text qualifies on its first delivery alone. The one sent after an unlock carries the
    // failed copy's id in supersedes, so it cannot prompt again and the chain ends. Voice notes
    // and locations never qualify.
    const bool mayUnlock = send->kind == OutboxSend::Kind::Attachment || (text && !retry && send->supersedes == 0);
    QPointer<ChatScreenState> self(this);
    QCoro::Task<OutboxOutcome> delivery = m_outbox->deliver(clientKey, mayUnlock);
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
        // An upload goes out again under the same key, so no second copy appears. A text goes on
        // below: its copy is marked as failed first, and the new message then names it as the one
        // to replace.
        if (unlocked && !text) {
            co_await retryKept(clientKey);
            co_return;
        }
        // The copy stayed pending while the PIN was asked.
        shown = m_outbox->showFailed(m_args.conversationId, localId, clientKey);
        // The send kept its text while the PIN was asked; what the user
        // typed since stays in the composer.
        if (unlocked) {
            co_await sendBody(send->body, localId, false);
            co_return;
        }
    }
    // Text and attachment failures are announced if their failed copy is shown. A voice note's
    // failure is announced in any case, and a location's gets no snack bar.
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
    // A second tap on "Retry" while the first is still being delivered ends here, as does a key
    // the outbox no longer keeps.
    if (!m_outbox || !m_outbox->has(clientKey) || m_outbox->inFlight(clientKey))
        co_return;
    co_await deliver(clientKey, true);
}

void ChatScreenState::ackOwnSend(qint64 messageId)
{
    if (messageId > 0 && m_notifications)
        m_notifications->seedConversation(m_args.conversationId, messageId);
}

QCoro::Task<bool> ChatScreenState::promptUnlockAndRetry()
{
    QPointer<ChatScreenState> self(this);
    std::optional<QString> pin;
    if (m_pinPrompt) {
        // The function is copied to a local first. Closing the screen destroys m_pinPrompt, and a
        // coroutine lambda stored in it would lose its captures while the prompt is still open.
        // Without a prompt set, no PIN is obtained and the result is false.
        const PinPrompt prompt = m_pinPrompt;
        pin = co_await prompt();
    }
    if (!self || !pin)
        co_return false;
    ChatService *chat = m_chat;
    const qint64 conv = m_args.conversationId;
    const QString code = *pin;
    std::optional<QString> failure;
    try {
        co_await chat->conversationOps().sessionUnlock(chat->conversationOps().ownRequests(), conv, code);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    // Checked before the failure is reported, because the snack signal is emitted from this
    // object. A rejected PIN is not asked for again here; the caller gets false.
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
    // The iterator found below points into the timeline's own list, so it is used up before the
    // first co_await, after which the list may have changed.
    const QList<ChatMessage> &list = messages();
    const auto found = std::find_if(list.cbegin(), list.cend(), same);
    // Nothing to resend once the service's copy has taken the local one's place.
    if (found == list.cend() || found->id() >= 0 || found->body().trimmed().isEmpty() || !currentUser() || !m_outbox
        || m_outbox->inFlight(clientKey))
        co_return;
    // A copy that failed before this screen opened has no send kept yet.
    m_outbox->adoptFailedText(*found, clientKey);
    co_await retryKept(clientKey);
}

QString ChatScreenState::retryKeyOf(const ChatMessage &message)
{
    // A local copy with id -5 and no key gets "tmp--5". The same message gives the same key each
    // time, so a repeated tap meets the in-flight check.
    return hasKey(message.clientKey()) ? *message.clientKey() : QStringLiteral("tmp-") + QString::number(message.id());
}

void ChatScreenState::retryFromBubble(const ChatMessage &message)
{
    if (message.isVoice()) {
        retryVoiceFromBubble(message);
        return;
    }
    if (message.isImage() || message.isFile() || message.isVideo()) {
        // The returned task is dropped on purpose: a QCoro task starts at once and runs on without
        // being awaited, and the outcome reaches the user through the snack signals.
        retryKept(retryKeyOf(message));
        return;
    }
    retryFailed(message.id(), retryKeyOf(message));
}
