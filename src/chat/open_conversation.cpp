#include "chat/open_conversation.h"

#include "chat/chat_channels.h"
#include "chat/conversation_requests.h"
#include "chat/chat_groups.h"
#include "models/conversation.h"

#include <QPointer>
#include <QSet>

// ---- What is being written ----

QString ConversationComposer::replySnippet(const ChatMessage &replied)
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
    if (snippet.size() > kSnippetLimit) {
        qsizetype cut = kSnippetCut;
        // Never split a surrogate pair: that would leave half a character.
        if (snippet.at(cut - 1).isHighSurrogate() && snippet.at(cut).isLowSurrogate())
            --cut;
        snippet = snippet.left(cut) + QStringLiteral("…");
    }
    return snippet;
}

QString ConversationComposer::replyQuote(const ChatMessage &replied)
{
    const QString name = replied.user() ? replied.user()->displayName() : QStringLiteral("Message");
    return QStringLiteral("↩ ") + name + QStringLiteral(": ") + replySnippet(replied);
}

QString ConversationComposer::quotedText(const ChatMessage &replied, const QString &text)
{
    return replyQuote(replied) + QLatin1Char('\n') + text;
}

// ---- The conversation ----

OpenConversation::OpenConversation(const ConversationParts &parts, qint64 conversationId, ConversationFacts facts,
                                   ConversationTimeline::Held held, QObject *parent)
    : QObject(parent)
    , m_parts(parts)
    , m_conversationId(conversationId)
    , m_timeline(
          parts.store, conversationId,
          [preview = parts.preview, conversationId](const ChatMessage &m) {
              if (preview)
                  preview(conversationId, m);
          },
          parts.fetch, std::move(held))
    , m_opened(facts)
    , m_facts(std::move(facts))
{
    // Before any view listens to the timeline: the facts are taken from a
    // reply before the views hear of it.
    connect(&m_timeline, &ConversationTimeline::replied, this, &OpenConversation::applyReply);
    if (m_parts.presence) {
        connect(m_parts.presence, &PresenceBook::changed, this, [this](const QSet<qint64> &people) {
            if (!m_facts.isRoom() && people.contains(m_facts.peerId))
                Q_EMIT presenceChanged();
        });
    }
}

UserPresence OpenConversation::presence() const
{
    if (m_facts.isRoom() || m_facts.peerId <= 0 || !m_parts.presence)
        return {};
    return m_parts.presence->of(m_facts.peerId).value_or(UserPresence());
}

OpenConversation::~OpenConversation() = default;

void OpenConversation::addView(std::optional<qint64> me)
{
    if (m_views++ == 0)
        m_timeline.setShown(true, me, m_facts.isChannel);
}

void OpenConversation::removeView(bool polls)
{
    if (polls)
        setViewPolls(false);
    if (m_views > 0 && --m_views == 0) {
        m_timeline.setShown(false);
        m_parts.outbox->hidden(m_timeline);
        noteIfIdle();
    }
}

void OpenConversation::setViewPolls(bool polls)
{
    m_pollers = std::max(0, m_pollers + (polls ? 1 : -1));
    m_timeline.setPolling(m_pollers > 0);
}

void OpenConversation::noteIfIdle()
{
    if (m_views == 0 && m_sending == 0)
        Q_EMIT idle();
}

void OpenConversation::noteOpener(const ConversationFacts &opener)
{
    ConversationFacts next = m_facts;
    if (next.peerId <= 0 && opener.peerId > 0)
        next.peerId = opener.peerId;
    if (!next.createdBy)
        next.createdBy = opener.createdBy;
    setFacts(next);
}

void OpenConversation::setFacts(const ConversationFacts &facts)
{
    if (facts == m_facts)
        return;
    const ConversationFacts previous = m_facts;
    m_facts = facts;
    Q_EMIT factsChanged(previous);
}

void OpenConversation::applyListEntry(const Conversation &entry)
{
    ConversationFacts next = m_facts;
    next.isLocked = entry.isLocked();
    next.memberAvatars.clear();
    for (const User &u : entry.users()) {
        const QString resolved = u.resolvedAvatarUrl();
        const QString url = resolved.isEmpty() ? u.avatarUrl().value_or(QString()) : resolved;
        if (!url.isEmpty())
            next.memberAvatars.insert(u.id(), url);
    }
    setFacts(next);
}

void OpenConversation::noteGroup(const Conversation &group, bool avatar)
{
    ConversationFacts f = m_facts;
    f.title = group.name();
    if (avatar)
        f.avatarUrl = group.avatarUrl();
    setFacts(f);
}

void OpenConversation::notePeerPremium(bool premium)
{
    ConversationFacts f = m_facts;
    f.peerIsPremium = premium;
    setFacts(f);
}

void OpenConversation::setDraft(const QString &text)
{
    if (text == m_composer.draft)
        return;
    m_composer.draft = text;
    Q_EMIT draftChanged(text);
}

void OpenConversation::setReplyTo(std::optional<ChatMessage> message)
{
    m_composer.replyTo = std::move(message);
    Q_EMIT replyToChanged();
}

ChatMessage OpenConversation::send(OutboxSend send, const User &me)
{
    send.conversationId = m_conversationId;
    const bool shown = send.kind != OutboxSend::Kind::Location;
    const ChatMessage local = m_parts.outbox->add(std::move(send), me);
    if (shown)
        m_timeline.addLocal(local);
    return local;
}

QCoro::Task<OutboxOutcome> OpenConversation::deliver(QString clientKey, bool holdLocked)
{
    QPointer<OpenConversation> self(this);
    ++m_sending;
    QCoro::Task<OutboxOutcome> delivery = m_parts.outbox->deliver(clientKey, m_timeline, holdLocked);
    const OutboxOutcome outcome = co_await std::move(delivery);
    if (!self)
        co_return outcome;
    --m_sending;
    noteIfIdle();
    co_return outcome;
}

bool OpenConversation::showFailed(qint64 localId, const QString &clientKey)
{
    return m_parts.outbox->showFailed(m_timeline, localId, clientKey);
}

QList<QString> OpenConversation::outboxKeys(OutboxSend::Kind kind) const
{
    return m_parts.outbox->keys(m_conversationId, kind);
}

ConversationFacts OpenConversation::factsFromReply(ConversationFacts f, const MessagesResult &r)
{
    if (r.memberCount)
        f.memberCount = r.memberCount;
    f.canPost = r.canPost;
    if (r.isChannel) {
        f.subscribed = r.subscribed;
        f.notificationsMuted = r.notificationsMuted;
        f.isChannel = true;
        f.isGroup = false;
    } else if (r.isGroup) {
        f.isGroup = true;
        f.isChannel = false;
    }
    return f;
}

void OpenConversation::applyReply(const MessagesResult &r, const ConversationTimeline::Change &change, bool silent)
{
    const ConversationFacts before = m_facts;
    setFacts(factsFromReply(m_facts, r));
    // The peer's presence goes to the book, which the home list reads too.
    bool presenceNews = false;
    if (!m_facts.isRoom() && m_facts.peerId > 0 && m_parts.notePresence)
        presenceNews =
            m_parts.notePresence(m_conversationId, m_facts.peerId, r.peerOnline, r.peerLastSeenAt, r.peerPresence);
    Q_EMIT replied(r, change, silent, presenceNews || !(before == m_facts));
}

// ---- Verbs ----

QCoro::Task<QList<MessageReactionGroup>> OpenConversation::react(qint64 messageId, QString emoji)
{
    QPointer<OpenConversation> self(this);
    ConversationRequests *requests = m_parts.requests;
    const QList<MessageReactionGroup> groups = co_await requests->react(m_requests, m_conversationId, messageId, emoji);
    if (self)
        m_timeline.setReactions(messageId, groups);
    co_return groups;
}

QCoro::Task<QList<ChatMessage>> OpenConversation::deleteMessages(QList<qint64> messageIds)
{
    QPointer<OpenConversation> self(this);
    const QSet<qint64> wanted(messageIds.cbegin(), messageIds.cend());
    const QList<ChatMessage> removed = m_timeline.takeIds(wanted);
    ConversationRequests *requests = m_parts.requests;
    const QList<qint64> deleted = co_await requests->deleteMessages(m_requests, m_conversationId, messageIds);
    if (!self)
        co_return QList<ChatMessage>();
    const QSet<qint64> gone(deleted.cbegin(), deleted.cend());
    if (!gone.isEmpty())
        m_timeline.takeIds(gone);
    // The service deletes only what the user may delete; the rest stays in
    // the chat for everyone, so it comes back into the list.
    QList<ChatMessage> kept;
    for (const ChatMessage &m : removed) {
        if (!gone.contains(m.id()))
            kept.append(m);
    }
    if (!kept.isEmpty())
        m_timeline.restore(kept);
    co_return kept;
}

QCoro::Task<void> OpenConversation::clearHistory()
{
    m_timeline.setMessages({});
    ConversationRequests *requests = m_parts.requests;
    co_await requests->clearHistory(m_requests, m_conversationId);
}

QCoro::Task<bool> OpenConversation::setMuted(bool muted)
{
    QPointer<OpenConversation> self(this);
    ChatChannels *channels = m_parts.channels;
    bool now = false;
    if (muted)
        now = co_await channels->muteChannel(m_requests, m_conversationId);
    else
        now = co_await channels->unmuteChannel(m_requests, m_conversationId);
    if (self) {
        ConversationFacts f = m_facts;
        f.notificationsMuted = now;
        setFacts(f);
    }
    co_return now;
}

QCoro::Task<void> OpenConversation::leaveChannel()
{
    QPointer<OpenConversation> self(this);
    ChatChannels *channels = m_parts.channels;
    co_await channels->leaveChannel(m_requests, m_conversationId);
    if (!self)
        co_return;
    ConversationFacts f = m_facts;
    f.subscribed = false;
    setFacts(f);
}

QCoro::Task<void> OpenConversation::joinChannel()
{
    QPointer<OpenConversation> self(this);
    ChatChannels *channels = m_parts.channels;
    const Conversation channel = co_await channels->subscribeChannel(m_requests, m_conversationId);
    if (!self)
        co_return;
    ConversationFacts f = m_facts;
    f.subscribed = true;
    f.canPost = channel.canPost();
    f.notificationsMuted = channel.notificationsMuted();
    if (channel.memberCount())
        f.memberCount = channel.memberCount();
    setFacts(f);
}

QCoro::Task<void> OpenConversation::renameGroup(QString name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        co_return;
    QPointer<OpenConversation> self(this);
    ChatGroups *groups = m_parts.groups;
    const Conversation group = co_await groups->renameGroup(m_requests, m_conversationId, trimmed);
    if (self)
        noteGroup(group, false);
}
