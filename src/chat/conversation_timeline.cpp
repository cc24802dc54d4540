/*
 * Holds the message list of one conversation and merges into it what fetches, the local store and
 * the user's own sends bring. load() and loadOlder() fetch a reply and hand it to apply(), which
 * picks a merge by the reply's flags; most merges and edits end in commit() or commitInPlace(),
 * which swap the list in and then signal. observe() and release() count the screens, and those
 * counts start and stop the poll and end the loads. Two generation counters let a coroutine see
 * after its wait that its result no longer counts: reset() bumps one, dropLoads() the other.
 */
#include "chat/conversation_timeline.h"

#include "chat/chat_local_store.h"
#include "chat/chat_timeline.h"
#include "net/service_reach.h"
#include "utils/logging.h"

#include <QPointer>
#include <QSet>
#include <QTimer>

#include <algorithm>

namespace {
bool hasKey(const std::optional<QString> &key)
{
    return key && !key->isEmpty();
}

bool isCopyOf(const ChatMessage &m, qint64 localId, const QString &clientKey)
{
    // The key is needed because a confirmed copy has lost the local id. An empty key is not
    // compared, so sends without a key are not taken for copies of each other.
    return m.id() == localId || (!clientKey.isEmpty() && m.clientKey() == clientKey);
}

// Where a message goes back into a list ordered by server id, local ones last.
void insertInOrder(QList<ChatMessage> &list, const ChatMessage &m)
{
    // With ids 4, 9, -1 in the list, 6 goes before 9 and 12 goes before -1.
    const auto at =
        std::find_if(list.begin(), list.end(), [&](const ChatMessage &o) { return o.id() < 0 || o.id() > m.id(); });
    list.insert(at, m);
}

bool containsId(const QList<ChatMessage> &list, qint64 id)
{
    return std::any_of(list.cbegin(), list.cend(), [&](const ChatMessage &o) { return o.id() == id; });
}
} // namespace

// `store` is used without a null check, so it must be set and outlive the timeline. `fetch` may be
// empty: load() and loadOlder() then return at once.
ConversationTimeline::ConversationTimeline(ChatLocalStore *store, qint64 conversationId, MessageNote onMessage,
                                           Fetch fetch, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_conversationId(conversationId)
    , m_onMessage(std::move(onMessage))
    , m_fetch(std::move(fetch))
    , m_reach(new ServiceReach(std::chrono::milliseconds(kStallMs), this))
    , m_giveUp(new QTimer(this))
{
    m_giveUp->setSingleShot(true);
    connect(m_giveUp, &QTimer::timeout, this, &ConversationTimeline::giveUpStalledLoad);
}

bool ConversationTimeline::hasServerMessages() const
{
    return std::any_of(m_messages.cbegin(), m_messages.cend(), [](const ChatMessage &m) { return m.id() > 0; });
}

qint64 ConversationTimeline::oldestServerId() const
{
    // 0 can stand for none because service ids are above zero. Ids 7, 5 and -2 give 5.
    qint64 oldest = 0;
    for (const ChatMessage &m : m_messages) {
        if (m.id() > 0 && (oldest == 0 || m.id() < oldest))
            oldest = m.id();
    }
    return oldest;
}

void ConversationTimeline::observe(std::optional<qint64> me, bool channel, bool poll)
{
    // The latest caller's user and channel flag hold for all observers; later merges read them
    // from here.
    m_me = me;
    m_channel = channel;
    // Only the first observer seeds the cursor, and only while no fetch or store read has set it,
    // so a list filled by edits alone can still be followed by incremental loads.
    if (m_observers++ == 0 && m_fetchCursor == 0)
        seedFetchCursor(me);
    if (poll)
        ++m_pollers;
    updatePoll();
}

void ConversationTimeline::release(bool poll)
{
    // Neither count drops below zero. The two are kept apart, so a screen must release with the
    // same `poll` value it observed with, or the poll outlives the screens that wanted it.
    if (m_observers > 0)
        --m_observers;
    if (poll && m_pollers > 0)
        --m_pollers;
    if (m_observers == 0) {
        // Nobody shows the conversation: its loads end with the last screen,
        // and the next screen starts its own at once.
        dropLoads();
        // A screen that went while it held a pause would otherwise keep the next screen's poll
        // silent.
        m_pollPauses = 0;
        m_reach->reset();
        m_giveUpMs = kGiveUpMs;
    }
    updatePoll();
}

bool ConversationTimeline::polling() const
{
    return m_poll && m_poll->isActive();
}

void ConversationTimeline::setPollInterval(std::chrono::milliseconds interval)
{
    m_pollInterval = interval;
    if (m_poll)
        m_poll->setInterval(interval);
}

void ConversationTimeline::pausePolling()
{
    // The timer keeps running and pollTick() still goes out; only the tick's load is held back. A
    // load already under way is not stopped.
    ++m_pollPauses;
}

void ConversationTimeline::resumePolling()
{
    if (m_pollPauses > 0)
        --m_pollPauses;
}

void ConversationTimeline::updatePoll()
{
    const bool wanted = m_pollers > 0 && m_observers > 0;
    if (!wanted) {
        if (m_poll)
            m_poll->stop();
        return;
    }
    if (!m_poll) {
        // Made at the first need and then kept; later stops and starts reuse it, so the tick is
        // connected once.
        m_poll = new QTimer(this);
        connect(m_poll, &QTimer::timeout, this, [this] {
            Q_EMIT pollTick();
            // A tick that finds a load running does nothing; ticks never queue.
            if (!m_loading && m_pollPauses == 0)
                load(true);
        });
    }
    m_poll->setInterval(m_pollInterval);
    // No load starts here: the first tick comes one interval later.
    if (!m_poll->isActive())
        m_poll->start();
}

QCoro::Task<MessagesResult> ConversationTimeline::fetchOwned(MessageCursors cursors)
{
    // m_loads owns the request, so its cancelAll() in dropLoads() ends normal and older loads
    // alike.
    return m_fetch(m_conversationId, cursors, m_loads);
}

void ConversationTimeline::dropLoads()
{
    // Counted first: a load the cancel resumes at once finds itself dropped.
    ++m_loadGeneration;
    m_loads.cancelAll();
    // A dropped load returns before it clears its own flag, so both flags are cleared here;
    // otherwise later loads would be refused for good.
    m_loading = false;
    m_loadingOlder = false;
    m_giveUp->stop();
}

void ConversationTimeline::giveUpStalledLoad()
{
    if (!m_loading)
        return;
    qCDebug(lcChat) << "A poll of conversation" << m_conversationId << "had no answer in" << m_giveUpMs
                    << "ms; asking again";
    // An older page under way ends too, since both kinds of load share one owner and one counter.
    dropLoads();
    // The waits run 5000, 10000, 20000 and then stay at 20000 ms, until a load is answered or the
    // last observer goes.
    m_giveUpMs = std::min(2 * m_giveUpMs, int(kGiveUpMaxMs));
    // Ticks do not wait for the given up load; the next one asks again.
}

QCoro::Task<ConversationTimeline::LoadOutcome> ConversationTimeline::load(bool silent)
{
    LoadOutcome outcome;
    if (m_loading || !m_fetch)
        co_return outcome;
    // Set before the first wait, so a call made while this one is suspended is refused with `ran`
    // false.
    m_loading = true;
    outcome.ran = true;
    QPointer<ConversationTimeline> self(this);
    const quint64 generation = m_generation;
    const quint64 loads = m_loadGeneration;
    MessageCursors cursors;
    // Without a cursor a silent load asks for a full page too. That happens when the list is empty
    // or holds only the user's own keyed sends, which do not move the cursor.
    if (silent && hasServerMessages() && m_fetchCursor > 0) {
        cursors.afterId = m_fetchCursor;
        cursors.afterReactionId = m_reactionCursor;
        cursors.afterDeletionId = m_deletionCursor;
    }

    m_reach->started();
    // Only the poll's loads are given up: a screen's own load reports its
    // own failure.
    if (silent)
        m_giveUp->start(m_giveUpMs);

    std::optional<MessagesResult> result;
    // A failure becomes a value in `outcome`, so the clean-up below runs the same way for every
    // kind of error.
    try {
        QCoro::Task<MessagesResult> request = fetchOwned(cursors);
        result = co_await std::move(request);
    } catch (const ApiException &e) {
        // Only this branch fills `api`; its status code is what tells m_reach that the service did
        // reply.
        outcome.failure = LoadFailure{e, e.message()};
    } catch (const std::exception &e) {
        outcome.failure = LoadFailure{std::nullopt, errorText(e)};
    } catch (...) {
        outcome.failure = LoadFailure{std::nullopt, QStringLiteral("Unknown error")};
    }
    // `self` is tested first, because the timeline may have been destroyed during the wait and its
    // members are then gone. A dropped load leaves m_loading alone: the flag may already belong to
    // a newer load.
    if (!self || loads != m_loadGeneration) {
        outcome.ran = false;
        outcome.failure.reset();
        co_return outcome;
    }
    // Flag, timer and reach are settled before the m_generation check: a reply that reset() made
    // stale still shows whether the service answers, and the next load must be let in.
    m_loading = false;
    m_giveUp->stop();
    if (!outcome.failure) {
        m_reach->answered();
        m_giveUpMs = kGiveUpMs;
    } else {
        m_reach->failed(outcome.failure->api ? std::optional<int>(outcome.failure->api->statusCode()) : std::nullopt);
    }
    // Signed out (or another user) while it travelled: dropped.
    if (generation != m_generation) {
        outcome.ran = false;
        outcome.failure.reset();
        co_return outcome;
    }
    if (outcome.failure) {
        const LoadFailure failure = *outcome.failure;
        Q_EMIT loadFailed(failure, silent);
        co_return outcome;
    }
    Change change;
    // Merging emits changed(), so a listener can ask applying() to learn that replied() is still
    // to come.
    m_applying = true;
    try {
        change = apply(*result, m_me, m_channel);
    } catch (const std::exception &e) {
        qCWarning(lcChat) << "Applying a messages reply failed:" << e.what();
    }
    m_applying = false;
    // The reply's own kind replaces what observe() was told. A reply with neither flag leaves it
    // as it was.
    if (result->isChannel)
        m_channel = true;
    else if (result->isGroup)
        m_channel = false;
    const MessagesResult reply = *result;
    Q_EMIT replied(reply, change, silent);
    co_return outcome;
}

QCoro::Task<bool> ConversationTimeline::loadOlder()
{
    if (m_loadingOlder || !m_hasMore || !m_fetch)
        co_return false;
    // With only local messages there is no id to page back from, so nothing is asked.
    const qint64 oldest = oldestServerId();
    if (oldest == 0)
        co_return false;
    m_loadingOlder = true;
    QPointer<ConversationTimeline> self(this);
    const quint64 generation = m_generation;
    const quint64 loads = m_loadGeneration;
    MessageCursors cursors;
    // With 20 as the oldest service id held, this asks for the messages before 20.
    cursors.beforeId = oldest;

    std::optional<MessagesResult> result;
    try {
        QCoro::Task<MessagesResult> request = fetchOwned(cursors);
        result = co_await std::move(request);
    } catch (const std::exception &e) {
        qCDebug(lcChat) << "Older history failed:" << e.what();
    } catch (...) {
    }
    if (!self || loads != m_loadGeneration)
        co_return false;
    // Cleared before any signal goes out, so listeners that read loadingOlder() see the load as
    // over.
    m_loadingOlder = false;
    if (!result || generation != m_generation) {
        // The list is the same, but loadingOlder() is not, and no other signal would tell the
        // screens.
        Q_EMIT changed();
        co_return false;
    }
    apply(*result, m_me, m_channel);
    co_return true;
}

QCoro::Task<bool> ConversationTimeline::loadFromStore(std::optional<qint64> me)
{
    if (!m_messages.isEmpty())
        co_return false;
    // The read is not owned by m_loads, so the last observer's leaving does not drop it; only
    // reset() or destruction does.
    QPointer<ConversationTimeline> self(this);
    const quint64 generation = m_generation;
    const std::optional<QList<ChatMessage>> disk = co_await m_store->loadMessages(m_conversationId);
    // A fetch may have filled the list while the disk was read; it is newer.
    if (!self || generation != m_generation || !disk || disk->isEmpty() || !m_messages.isEmpty())
        co_return false;
    // The fields are set here rather than through commit(), which would write the list straight
    // back to the store it came from.
    m_known = true;
    m_messages = ChatTimeline::inServiceOrder(*disk);
    seedFetchCursor(me);
    Q_EMIT changed();
    co_return true;
}

void ConversationTimeline::reset()
{
    // Requests under way are not cancelled; they run to their end and see the new number.
    // Observers and the poll stay as they are, and no signal is emitted.
    ++m_generation;
    m_known = false;
    m_messages.clear();
    m_receipts.clear();
    m_reactionCursor = 0;
    m_deletionCursor = 0;
    // With the cursor at 0 the next silent load fetches a full page instead of changes to a list
    // that is gone.
    m_fetchCursor = 0;
    m_hasMore = true;
}

void ConversationTimeline::commit(QList<ChatMessage> list, bool store)
{
    // The list is in place before the signal, so a listener that calls messages() reads the new
    // one. An empty list also makes the conversation known.
    m_messages = std::move(list);
    m_known = true;
    if (store)
        m_store->saveMessages(m_conversationId, m_messages);
    Q_EMIT changed();
}

void ConversationTimeline::commitInPlace(QList<ChatMessage> list, const QList<ChatMessage> &updated, bool store)
{
    // Callers must keep the ids and their order: listeners get only the changed copies and are not
    // told to lay out the list again.
    m_messages = std::move(list);
    m_known = true;
    if (store)
        m_store->saveMessages(m_conversationId, m_messages);
    Q_EMIT messagesUpdated(updated);
}

// The list mixes fetched messages with the user's own confirmed sends; only
// messages that must have come from a fetch may move the cursor, so a peer's
// message stored just before an own send is not skipped.
void ConversationTimeline::seedFetchCursor(std::optional<qint64> me)
{
    qint64 top = 0;
    for (const ChatMessage &m : std::as_const(m_messages)) {
        if (m.id() <= 0)
            continue;
        // With a peer's 10 and an own keyed send 12, the cursor becomes 10, so the next load still
        // asks for what follows 10 and can bring a peer's 11.
        if (me && m.userId() == *me && hasKey(m.clientKey()))
            continue;
        top = std::max(top, m.id());
    }
    // Seeding can only raise the cursor, so it does not undo what a fetch has reached.
    m_fetchCursor = std::max(m_fetchCursor, top);
}

void ConversationTimeline::noteFetched(const QList<ChatMessage> &fetched)
{
    // Own messages count here, unlike in seedFetchCursor(), because the service returned them in a
    // fetch. An older page has lower ids and leaves the cursor where it is.
    for (const ChatMessage &m : fetched)
        m_fetchCursor = std::max(m_fetchCursor, m.id());
}

ConversationTimeline::Change ConversationTimeline::apply(const MessagesResult &r, std::optional<qint64> me,
                                                         bool channel)
{
    // A reply without a reaction id keeps the old cursor; taking its 0 would make the next load
    // start over. The deletion cursor below follows the same rule.
    if (r.lastReactionId > 0)
        m_reactionCursor = r.lastReactionId;
    if (r.lastDeletionId > 0)
        m_deletionCursor = r.lastDeletionId;
    Change change;
    // Tested before `incremental`, so an older page is merged as history and sends no notes to
    // m_onMessage.
    if (r.older) {
        change.changed = applyOlder(r);
        return change;
    }
    noteFetched(r.messages);
    if (r.incremental) {
        change = applyIncremental(r, me, channel);
        // The conversation list's preview follows every message fetched.
        if (m_onMessage) {
            for (const ChatMessage &m : r.messages)
                m_onMessage(m);
        }
        return change;
    }
    // `fresh` stays empty for a full page, so only an incremental reply reports new messages.
    change.changed = applyFullPage(r, me, channel);
    return change;
}

ConversationTimeline::Change ConversationTimeline::applyIncremental(const MessagesResult &r, std::optional<qint64> me,
                                                                    bool channel)
{
    Change change;
    // Worked out before the merge, while m_messages still tells which messages are new.
    change.fresh = ChatTimeline::unseen(m_messages, r.messages);
    const bool receiptsChanged = !ChatTimeline::sameReceipts(m_receipts, r.readReceipts);
    const bool reactionsChanged = !r.reactionUpdates.isEmpty();
    const bool deletions = r.cleared || !r.deletedIds.isEmpty();
    // Changes to a list the conversation does not have yet change nothing.
    if (change.fresh.isEmpty() && (!m_known || (!receiptsChanged && !reactionsChanged && !deletions)))
        return change;

    QList<ChatMessage> list = ChatTimeline::mergeChanges(m_messages, change.fresh, r.deletedIds, r.cleared);
    // Runs after the merge, so an update can also reach a message that came in the same reply.
    if (reactionsChanged)
        list = ChatTimeline::applyReactionUpdates(list, r.reactionUpdates);
    // Receipts that did not change are applied again too, because messages just merged have no
    // ticks from them yet. An empty set that differs from the held one replaces it.
    if (!r.readReceipts.isEmpty() || receiptsChanged) {
        m_receipts = r.readReceipts;
        if (me && !channel && !r.isChannel)
            list = ChatTimeline::withDeliveryTicks(list, *me, m_receipts);
    }
    change.changed = true;
    commit(ChatTimeline::inServiceOrder(ChatTimeline::dedupe(list)));
    return change;
}

bool ConversationTimeline::applyFullPage(const MessagesResult &r, std::optional<qint64> me, bool channel)
{
    QList<ChatMessage> list = ChatTimeline::mergeFullPage(m_messages, r.messages, r.deletedIds, r.cleared);
    const bool noTicks = r.isChannel || channel;
    if (me && !r.readReceipts.isEmpty() && !noTicks)
        list = ChatTimeline::withDeliveryTicks(list, *me, r.readReceipts);
    // Channels show no ticks, so their receipts are not kept.
    m_receipts = noTicks ? QList<ReadReceiptMarker>() : r.readReceipts;
    m_hasMore = r.hasMore;
    list = ChatTimeline::inServiceOrder(ChatTimeline::dedupe(list));
    // A page that brings nothing new (a chat opened again) is not written
    // again, nor translated again.
    if (m_known && list == m_messages) {
        // m_hasMore or the receipts may still have changed, so the screens are told although the
        // list is equal.
        Q_EMIT changed();
        return false;
    }
    commit(std::move(list));
    return true;
}

bool ConversationTimeline::applyOlder(const MessagesResult &r)
{
    // A chat cleared since the page was asked for is empty, whatever it holds.
    if (r.cleared) {
        m_hasMore = !r.messages.isEmpty() && r.hasMore;
        commit({});
        return true;
    }
    if (r.messages.isEmpty()) {
        // An empty page marks the start of the history; loadOlder() refuses further calls until a
        // full page or reset() sets the flag again.
        m_hasMore = false;
        Q_EMIT changed();
        return false;
    }
    noteFetched(r.messages);
    // A page may overlap what is held, and the held copy wins: 18, 19, 20 in front of 20, 21 gives
    // 18, 19, 20, 21.
    QSet<qint64> known;
    known.reserve(m_messages.size());
    for (const ChatMessage &m : std::as_const(m_messages))
        known.insert(m.id());
    QList<ChatMessage> list;
    list.reserve(r.messages.size() + m_messages.size());
    for (const ChatMessage &m : r.messages) {
        if (!known.contains(m.id()))
            list.append(m);
    }
    // Nothing is sorted here: the page keeps the order it came in and must be in list order
    // already.
    list.append(m_messages);
    m_hasMore = r.hasMore;
    // The deleted ids are taken out of the joined list, so messages held before the page go as
    // well.
    commit(ChatTimeline::withoutIds(list, r.deletedIds));
    return true;
}

void ConversationTimeline::setMessages(QList<ChatMessage> list)
{
    commit(std::move(list));
}

void ConversationTimeline::addLocal(const ChatMessage &local)
{
    QList<ChatMessage> list = m_messages;
    list.append(local);
    // The new message goes last and the fetch cursor does not move, as nothing was fetched.
    commit(ChatTimeline::dedupe(list));
    if (m_onMessage)
        m_onMessage(local);
}

void ConversationTimeline::confirm(qint64 localId, const ChatMessage &confirmed, const QString &clientKey)
{
    // The confirmed id counts as a match too, because a poll may have fetched the message before
    // the send's own reply came.
    const auto same = [&](const ChatMessage &m) { return isCopyOf(m, localId, clientKey) || m.id() == confirmed.id(); };
    QList<ChatMessage> list;
    list.reserve(m_messages.size() + 1);
    bool placed = false;
    for (const ChatMessage &m : std::as_const(m_messages)) {
        if (!same(m)) {
            list.append(m);
        } else if (!placed) {
            // The first match gives its place and later ones are dropped: -3 and a fetched 9 of
            // the same send become one 9.
            list.append(confirmed);
            placed = true;
        }
    }
    // No copy is left when the list was reset or replaced during the send; the message is added
    // rather than lost.
    if (!placed)
        list.append(confirmed);
    // A peer's message fetched while this send travelled may be older.
    commit(ChatTimeline::inServiceOrder(ChatTimeline::dedupe(list)));
    if (m_onMessage)
        m_onMessage(confirmed);
}

std::optional<ChatMessage> ConversationTimeline::markFailed(qint64 localId, const QString &clientKey)
{
    // Only local copies: a message the service confirmed stays confirmed.
    QList<ChatMessage> list = m_messages;
    QList<ChatMessage> updated;
    // The loop edits a copy of the list, so m_messages stays whole until commitInPlace() swaps it.
    for (ChatMessage &m : list) {
        if (m.id() >= 0 || !isCopyOf(m, localId, clientKey))
            continue;
        ChatMessageChanges failed;
        failed.sendStatus = MessageSendStatus::failed;
        failed.clearUploadProgress = true;
        m = m.copyWith(failed);
        updated.append(m);
    }
    if (updated.isEmpty())
        return std::nullopt;
    const ChatMessage last = updated.constLast();
    // This goes to the store, so a failed send is still marked as failed when the conversation is
    // read back.
    commitInPlace(list, updated);
    return last;
}

bool ConversationTimeline::changeLocalCopies(qint64 localId, const QString &clientKey,
                                             const ChatMessageChanges &changes)
{
    QList<ChatMessage> list = m_messages;
    QList<ChatMessage> updated;
    for (ChatMessage &m : list) {
        if (m.id() < 0 && isCopyOf(m, localId, clientKey)) {
            m = m.copyWith(changes);
            updated.append(m);
        }
    }
    // Passing false skips the store, so frequent changes such as upload progress cause no writes.
    if (!updated.isEmpty())
        commitInPlace(list, updated, false);
    return !updated.isEmpty();
}

void ConversationTimeline::removeLocal(qint64 localId)
{
    // Ids of 0 and above are refused, so a confirmed message cannot be removed this way. An
    // unknown id causes neither a write nor a signal.
    if (localId >= 0 || !containsId(m_messages, localId))
        return;
    QList<ChatMessage> list = m_messages;
    list.removeIf([&](const ChatMessage &m) { return m.id() == localId; });
    commit(list);
}

void ConversationTimeline::setReactions(qint64 messageId, const QList<MessageReactionGroup> &groups)
{
    QList<ChatMessage> list = m_messages;
    const auto found =
        std::find_if(list.begin(), list.end(), [&](const ChatMessage &m) { return m.id() == messageId; });
    if (found == list.end())
        return;
    // The groups replace the message's whole set of reactions; they are not added to it.
    ChatMessageChanges changes;
    changes.reactions = groups;
    *found = found->copyWith(changes);
    const QList<ChatMessage> updated{*found};
    commitInPlace(list, updated);
}

QList<ChatMessage> ConversationTimeline::takeIds(const QSet<qint64> &ids)
{
    // Removed messages keep their list order, and the caller must hold on to them if it may need
    // restore() later.
    QList<ChatMessage> removed;
    QList<ChatMessage> list;
    for (const ChatMessage &m : std::as_const(m_messages)) {
        if (ids.contains(m.id()))
            removed.append(m);
        else
            list.append(m);
    }
    if (!removed.isEmpty())
        commit(list);
    return removed;
}

void ConversationTimeline::restore(const QList<ChatMessage> &restored)
{
    QList<ChatMessage> list = m_messages;
    for (const ChatMessage &m : restored) {
        // A fetch may have brought the message back meanwhile; that copy stays and no second one
        // is added.
        if (!containsId(list, m.id()))
            insertInOrder(list, m);
    }
    commit(list);
}
