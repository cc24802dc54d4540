/*
 * Builds the chat page and ties its widgets to one ChatScreenState: a header on top, the message
 * list over a wallpaper, and the reply, join and composer bars beneath. Input leaves a widget as a
 * signal and goes to the state or one of its helpers (menu, messageActions, attach, voice); the
 * result comes back as changed with a set of parts, and render() rebuilds the data of those parts
 * from the state. Failed sends add a lasting Retry notice that a later list render takes down.
 * Work that waits on a dialog or a pushed page runs in coroutines, which hold the screen by
 * QPointer because it may be destroyed before they resume.
 */
#include "screens/chat_screen.h"

#include "providers/chat_conversation_menu.h"
#include "providers/chat_message_actions.h"
#include "providers/voice_note_recording.h"

#include "widgets/navigator.h"
#include "screens/group_settings_screen.h"
#include "widgets/snack_bar.h"
#include "providers/auth_provider.h"
#include "chat/chat_service.h"
#include "theme/app_theme.h"
#include "theme/chat_colors.h"
#include "widgets/chat/chat_composer.h"
#include "widgets/chat/chat_header.h"
#include "widgets/chat/chat_wallpaper.h"
#include "widgets/chat/join_bar.h"
#include "widgets/chat/language_sheet.h"
#include "widgets/chat/message_actions_sheet.h"
#include "widgets/chat/message_list_view.h"
#include "widgets/chat/option_sheet.h"
#include "screens/peer_profile_sheet.h"
#include "widgets/chat/reply_bar.h"
#include "widgets/card_dialog.h"
#include "widgets/pin_dialog.h"
#include "screens/media_viewer_screen.h"
#include "services/audio/voice_playback_controller.h"
#include "services/media/media_cache_service.h"
#include "models/message_links.h"
#include "screens/media_preview_screen.h"
#include "widgets/chat/attach_sheet.h"
#include "widgets/dialog_file_picker.h"
#include "widgets/anchored_popup.h"
#include "widgets/user_avatar.h"

#include <QToolButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QPointer>
#include <QTimer>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>

namespace {
// The PIN dialog over the screen; none when the screen went away first.
QCoro::Task<std::optional<QString>> askChatLockPin(QPointer<QWidget> parent)
{
    // The QPointer is a by-value parameter, so it lives in the coroutine frame and turns null by
    // itself if the screen dies while the dialog is open. A plain pointer would dangle after the
    // wait.
    if (!parent)
        co_return std::nullopt;
    const QString title = ChatScreenState::lockTitle();
    const QString message = ChatScreenState::lockMessage();
    const QString confirm = ChatScreenState::lockConfirm();
    const std::optional<QString> pin = co_await showChatLockPinDialogAsync(parent, title, message, confirm);
    // A PIN typed for a screen that died during the wait is dropped, so the caller sees no PIN
    // rather than one for a chat that is no longer shown.
    if (!parent)
        co_return std::nullopt;
    co_return pin;
}

// The row of the composer: on a window wider than the chat column the
// composer's tinted bar runs across the whole width, under the wallpaper's
// edges too, instead of ending with the column.
class ComposerStrip : public QWidget {
public:
    ComposerStrip(ChatComposer *composer, QWidget *parent) : QWidget(parent), m_composer(composer)
    {
        // The strip paints the tint over its own full width, so the composer has to stop painting
        // it; otherwise the column would get the tint twice.
        composer->setPaintsTint(false);
        composer->installEventFilter(this);
    }

protected:
    // The painted band is worked out from the composer's position and bar height, so any change of
    // its geometry or visibility needs a repaint of the strip. The event is only watched: the base
    // class's result goes back, and the composer still receives it.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_composer
            && (event->type() == QEvent::Resize || event->type() == QEvent::Move || event->type() == QEvent::Show
                || event->type() == QEvent::Hide))
            update();
        return QWidget::eventFilter(watched, event);
    }
    void paintEvent(QPaintEvent *) override
    {
        // isHidden() asks whether the composer itself was hidden, as renderFooter() does when the
        // join bar takes its place; the strip then paints no band.
        if (!m_composer || m_composer->isHidden())
            return;
        QPainter p(this);
        // The composer is a child of the strip, so its y() is already in strip coordinates. Only
        // the bar's height is tinted, but across the whole row: with a strip 1200 wide and a
        // composer 800 wide at x 200, the band still runs from 0 to 1200.
        p.fillRect(QRect(0, m_composer->y(), width(), m_composer->barHeight()), ChatComposer::barTint());
    }

private:
    QPointer<ChatComposer> m_composer;
};

// A screen that is already gone counts as a "no", so nothing that needs consent goes ahead without
// the question having been shown. The spec is taken by value because the coroutine can outlive the
// caller's argument.
QCoro::Task<bool> confirmOver(QPointer<QWidget> parent, ConfirmSpec spec)
{
    if (!parent)
        co_return false;
    QWidget *over = parent.data();
    const bool yes = co_await askConfirmation(over, spec);
    co_return yes;
}

// ---- Voice notes ----
// Plays or pauses a voice bubble through the app's one player.
QCoro::Task<void> toggleVoiceNote(VoicePlaybackController &player, QPointer<QWidget> screen, qint64 messageId,
                                  QString url, std::optional<QString> mime)
{
    // The id, URL and type are copies in the coroutine frame, so a refresh of the message list
    // during the wait cannot pull them away. The player is held by reference and has to outlive
    // the call.
    co_await player.toggle(messageId, url, mime);
    if (!screen)
        co_return;
    // The player serves all bubbles, so its error is shown only if this message did not end up
    // playing. If message 42 was tapped and is playing now, an error text still held by the player
    // stays silent.
    const bool playingThis = player.isPlaying() && player.currentMessageId() == messageId;
    const std::optional<QString> error = player.lastError();
    if (error && !error->isEmpty() && !playingThis)
        SnackBar::show(screen, QStringLiteral("Could not play voice note"));
}

// ---- Attachments ----
// The media preview pushed over the chat; none when cancelled or gone.
QCoro::Task<std::optional<AttachmentPreviewResult>> previewOver(QPointer<QWidget> screen, QPointer<Navigator> nav,
                                                                AttachmentPreview preview)
{
    // Both are needed: the navigator to push the page, and the screen to receive the result.
    if (!screen || !nav)
        co_return std::nullopt;
    auto *page = new MediaPreviewScreen(preview);
    // Taken from the page's signal: a map carried through the pop's result
    // is freed twice by our compiler.
    auto record = std::make_shared<QVariant>();
    // The lambda and this coroutine share the record, so the value survives even if the page is
    // gone when push() resumes. If the page never sends one, the QVariant stays invalid and
    // resultFromRecord() gets it in that form.
    QObject::connect(page, &MediaPreviewScreen::recordReady, page, [record](const QVariant &r) { *record = r; });
    co_await nav->push(page);
    if (!screen)
        co_return std::nullopt;
    const std::optional<AttachmentPreviewResult> result = MediaPreviewScreen::resultFromRecord(*record);
    co_return result;
}

// The callback can run long after this function has returned, so it holds the state weakly and
// does nothing once the chat is closed.
void openLocationSheet(QWidget *over, QWidget *anchor, QPointer<ChatScreenState> state)
{
    auto *sheet = new LocationSheet(
        [state] {
            if (state)
                state->attach()->shareCurrentLocation();
        },
        over);
    sheet->placeBeside(anchor, over);
    sheet->open();
}

// Image and File share attachPicked() and differ only in its flag, true for Image and false for
// File. Location opens a second sheet beside the same button, which is why the anchor is kept for
// the callback along with the state.
void openAttachSheet(QWidget *over, QWidget *anchor, QPointer<ChatScreenState> state)
{
    QPointer<QWidget> overRef(over);
    QPointer<QWidget> anchorRef(anchor);
    auto *sheet = new AttachSheet(
        [overRef, anchorRef, state](AttachSheet::Choice choice) {
            if (!state || !overRef)
                return;
            switch (choice) {
            case AttachSheet::Choice::Image: state->attach()->attachPicked(true); break;
            case AttachSheet::Choice::File: state->attach()->attachPicked(false); break;
            case AttachSheet::Choice::Location: openLocationSheet(overRef, anchorRef, state); break;
            }
        },
        over);
    sheet->placeBeside(anchor, over);
    sheet->open();
}
} // namespace

ChatScreen::ChatScreen(const AppContext &ctx, ChatScreenArgs args, QWidget *parent) : QWidget(parent), m_ctx(ctx)
{
    setObjectName(QStringLiteral("chatScreen"));
    // Its notices stay inside it, in the right pane of a wide home as on a
    // page of its own, and the home screen's go to it while it is shown.
    SnackBar::markPane(this);
    SnackBar::takePageNotices(this);
    // A child widget lets its parent show through unless it fills its own background; the fill
    // takes its colour from the Window role set below.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, ChatColors::wallpaper);
    setPalette(pal);

    AuthProvider *auth = ctx.auth;
    QPointer<AuthProvider> authRef(auth);
    // A callback rather than a copied user: whenever the state calls it, it gets the account of
    // that moment, or none if there is no provider or it has been destroyed.
    ChatScreenState::UserSource user = [authRef]() -> std::optional<User> {
        return authRef ? authRef->user() : std::nullopt;
    };
    // Read out now, because args is moved into the state by the next statement and must not be
    // relied on afterwards.
    const bool embedded = args.embedded;
    m_state = new ChatScreenState(ctx.chat, ctx.notifications, std::move(user), std::move(args), this);
    // The state asks its questions through these two callbacks and so needs no dialog code or
    // parent widget of its own. Each hands over a QPointer, so asking after the screen is gone
    // yields no PIN or a "no".
    m_state->setPinPrompt([guard = QPointer<QWidget>(this)] { return askChatLockPin(guard); });
    m_state->setConfirmPrompt([guard = QPointer<QWidget>(this)](ConfirmSpec spec) { return confirmOver(guard, spec); });
    m_state->menu()->setCallProvider(ctx.calls);

    m_header = new ChatHeader(embedded ? ChatHeader::Form::Compact : ChatHeader::Form::AppBar, this);
    // Notices stand under the header, over the oldest lines in view: never
    // over the newest message (often the one they are about) or the
    // composer, and the list does not move for them.
    SnackBar::placeUnder(this, m_header);
    // The list is made without a parent and gets one when the body's layout takes it below.
    m_list = new MessageListView;
    m_list->setUrlLauncher(ctx.urlLauncher);
    m_list->setMediaSource(ctx.mediaCache);
    m_header->avatar()->setMediaSource(ctx.mediaCache);
    m_replyBar = new ReplyBar(this);
    m_composer = new ChatComposer(this);
    m_joinBar = new JoinBar(this);
    // The casts give the braces a single element type; three different pointer types would not
    // form one initializer list.
    for (QWidget *foot :
         {static_cast<QWidget *>(m_replyBar), static_cast<QWidget *>(m_joinBar), static_cast<QWidget *>(m_composer)})
        SnackBar::keepClear(foot);

    // The wallpaper runs under the list and the bars below it: the
    // composer's tinted bar lies over the pattern, not over a plain strip.
    auto *body = new QWidget;
    body->setObjectName(QStringLiteral("chatBody"));
    auto *bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->setSpacing(0);
    // Only the list has a stretch factor, so it takes whatever height the bars leave and gives or
    // regains space as they show and hide.
    bodyColumn->addWidget(m_list, 1);
    // The bars under the list keep to the list's column on a wide window:
    // each fills its row up to the column's width, centred.
    for (QWidget *bar :
         {static_cast<QWidget *>(m_replyBar), static_cast<QWidget *>(m_joinBar), static_cast<QWidget *>(m_composer)}) {
        bar->setMaximumWidth(AppTheme::kChatColumnMaxWidth);
        // Only the composer's row needs a widget, because a layout cannot paint. The other bars
        // get a bare layout.
        QWidget *strip = bar == m_composer ? new ComposerStrip(m_composer, body) : nullptr;
        auto *centred = strip ? new QHBoxLayout(strip) : new QHBoxLayout;
        centred->setContentsMargins(0, 0, 0, 0);
        centred->setSpacing(0);
        // The bar holds the row's only stretch, so it fills a narrow row completely. Once it
        // reaches its maximum width, the rest is split between the two sides: with a maximum of
        // 800 and a row of 1000, 100 would be left on each side.
        centred->addStretch(0);
        centred->addWidget(bar, 1);
        centred->addStretch(0);
        if (strip)
            bodyColumn->addWidget(strip);
        else
            bodyColumn->addLayout(centred);
    }
    m_wallpaper = new ChatWallpaper(body, this);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_header);
    column->addWidget(m_wallpaper, 1);

    // State to view.
    connect(m_state, &ChatScreenState::changed, this, &ChatScreen::render);
    // Changed rows take their own way to the list: it gets the full messages plus the changed
    // ones, without the new context that renderList() builds.
    connect(m_state, &ChatScreenState::rowsUpdated, m_list,
            [this](const QList<ChatMessage> &updated) { m_list->updateMessages(m_state->messages(), updated); });
    connect(m_state, &ChatScreenState::scrollToBottomRequested, m_list,
            [this](bool instant) { m_list->scrollToBottom(instant); });
    connect(m_state, &ChatScreenState::snack, this, [this](const QString &text) { SnackBar::show(this, text); });
    connect(m_state, &ChatScreenState::failedSendSnack, this, &ChatScreen::showFailedSend);
    // The composed text is the conversation's: every view of it shows it.
    m_composer->setText(m_state->draft());
    // Connected after the first setText(), so filling in the saved draft does not count as an edit
    // and is not written back.
    connect(m_composer, &ChatComposer::textChanged, this, [this] { m_state->setDraft(m_composer->text()); });
    // An edit goes to the state and can come back here as draftChanged. The comparison ends that
    // round trip, as setting text that is already there could disturb the typing; an edit made in
    // another view differs and is taken over.
    connect(m_state, &ChatScreenState::draftChanged, m_composer, [this](const QString &text) {
        if (m_composer->text() != text)
            m_composer->setText(text);
    });
    connect(m_state, &ChatScreenState::keyboardRequested, this, &ChatScreen::showKeyboard);
    connect(m_state, &ChatScreenState::closeRequested, this, &ChatScreen::close);

    // ---- Voice notes ----
    m_list->setVoicePlayback(m_ctx.voicePlayback);
    // The recording lives in the state, not in the composer. The composer reports gestures and
    // shows what comes back through the recording and level signals.
    VoiceNoteRecording *voice = m_state->voice();
    connect(m_composer, &ChatComposer::micTapped, voice, &VoiceNoteRecording::micTap);
    connect(m_composer, &ChatComposer::micHoldStarted, voice, &VoiceNoteRecording::micHoldStart);
    connect(m_composer, &ChatComposer::micHoldEnded, voice, &VoiceNoteRecording::micHoldEnd);
    connect(m_composer, &ChatComposer::cancelRecordingRequested, voice, [voice] { voice->cancelRecording(); });
    connect(m_composer, &ChatComposer::finishRecordingRequested, voice, [voice] { voice->finishRecordingAndSend(); });
    connect(voice, &VoiceNoteRecording::recordingChanged, this, [this, voice] {
        // Starting a recording closes the emoji panel.
        if (voice->recording() && !m_composer->recording())
            m_composer->setEmojiOpen(false);
        // The composer's own flag still holds the previous state during the test above, so it must
        // be updated only afterwards. That makes the test true just on the step from idle to
        // recording; later signals that only advance the elapsed time leave the emoji panel alone.
        m_composer->setRecording(voice->recording());
        m_composer->setRecordElapsed(voice->recordElapsedMs());
    });
    connect(voice, &VoiceNoteRecording::liveLevelsChanged, m_composer, &ChatComposer::setLiveLevels);
    connect(m_state, &ChatScreenState::failedVoiceSnack, this,
            [this](qint64 localId, const QString &clientKey, const QString &text) {
                // The notice is a lasting one, so Retry may be pressed after the state is gone;
                // the weak pointer turns that press into nothing. The id and key are tracked as
                // well, so that the notice can be taken down once the message is settled.
                QPointer<ChatScreenState> state(m_state);
                trackRetryBar(SnackBar::show(this, text, SnackBar::Duration::Lasting, ChatScreenState::retryLabel(),
                                             [state, localId, clientKey] {
                                                 if (state)
                                                     state->retryFailedVoice(localId, clientKey);
                                             }),
                              localId, clientKey);
            });
    // The current user's id goes into the list's context and may decide other parts too, so a
    // change of account redraws all of them.
    if (auth)
        connect(auth, &AuthProvider::changed, this, [this] { render(ChatScreenState::Part::All); });

    // The list.
    connect(m_list, &MessageListView::nearTop, this, [this] { m_state->loadOlder(); });
    connect(m_list, &MessageListView::nearBottomChanged, this, [this](bool near) { m_state->setNearBottom(near); });
    connect(m_list, &MessageListView::reloadRequested, this, [this] { m_state->load(true); });
    connect(m_list, &MessageListView::nearbyMessagesChanged, m_state, &ChatScreenState::setTranslationWindow);
    connect(m_list, &MessageListView::retryRequested, this, [this](qint64 localId, const QString &clientKey) {
        for (const ChatMessage &m : m_state->messages()) {
            // A failed message is matched by its local id or by its client key. The key counts
            // only when it is not empty, since an empty one would match the first message that has
            // no key.
            if (m.id() == localId || (!clientKey.isEmpty() && m.clientKey() == clientKey)) {
                m_state->retryFromBubble(m);
                return;
            }
        }
    });
    connect(m_list, &MessageListView::messageActivated, this, [this](const QString &listKey) {
        // A tap on a bubble means something here only while selecting; the list names the row by
        // its key, while the selection is kept by message id, hence the lookup.
        if (!m_state->selectionMode())
            return;
        if (const std::optional<ChatMessage> m = messageByListKey(listKey))
            m_state->toggleSelected(m->id());
    });

    connect(m_list, &MessageListView::messageContextMenu, this, [this](const QString &listKey, const QPoint &at) {
        if (const std::optional<ChatMessage> m = messageByListKey(listKey))
            showMessageActions(*m, at);
    });
    connect(m_list, &MessageListView::reactionTapped, this, [this](qint64 messageId, const QString &emoji) {
        for (const ChatMessage &m : m_state->messages()) {
            // An id that is no longer among the loaded messages matches nothing, and the tap is
            // ignored.
            if (m.id() == messageId) {
                m_state->messageActions()->reactToMessage(m, emoji);
                return;
            }
        }
    });
    // Images and videos open in the same viewer, so both signals go to openMedia().
    connect(m_list, &MessageListView::openImageRequested, this, [this](const QString &listKey) { openMedia(listKey); });
    connect(m_list, &MessageListView::openVideoRequested, this, [this](const QString &listKey) { openMedia(listKey); });
    connect(m_list, &MessageListView::fileTapRequested, this, [this](const QString &listKey) {
        if (const std::optional<ChatMessage> m = messageByListKey(listKey))
            m_state->messageActions()->saveMessageMedia(*m);
    });
    connect(m_list, &MessageListView::voicePlayRequested, this, [this](const QString &listKey) {
        const std::optional<ChatMessage> m = messageByListKey(listKey);
        if (!m)
            return;
        // The returned task is not kept: a QCoro coroutine starts at once and runs on without its
        // handle. That is why toggleVoiceNote() takes copies and a QPointer instead of references
        // to this lambda's values.
        toggleVoiceNote(*m_ctx.voicePlayback, QPointer<QWidget>(this), m->id(), m->mediaUrl(), m->attachmentMime());
    });
    connect(m_list, &MessageListView::voiceSeekRequested, this, [this](const QString &listKey, double fraction) {
        const std::optional<ChatMessage> m = messageByListKey(listKey);
        if (m && !m->mediaUrl().isEmpty())
            m_ctx.voicePlayback->seek(m->id(), fraction);
    });

    // The composer and the bars.
    connect(m_composer, &ChatComposer::sendRequested, this, &ChatScreen::sendFromComposer);
    connect(m_composer, &ChatComposer::toggleEmojiRequested, this, &ChatScreen::toggleEmoji);
    connect(m_composer, &ChatComposer::showKeyboardRequested, this, &ChatScreen::showKeyboard);
    // Focusing the input to type brings the newest message into view. With the emoji panel open
    // the focus comes from toggleEmoji(), and the list is left where the reader had it.
    connect(m_composer, &ChatComposer::inputFocused, this, [this] {
        if (!m_composer->emojiOpen())
            m_list->scrollToBottom(true);
    });
    connect(m_replyBar, &ReplyBar::closeRequested, this, [this] { m_state->setReplyTo(std::nullopt); });

    // The header.
    connect(m_header, &ChatHeader::backRequested, this, &ChatScreen::close);
    connect(m_header, &ChatHeader::selectMessagesRequested, this, [this] { m_state->setSelectionMode(true); });
    connect(m_header, &ChatHeader::cancelSelectionRequested, this, [this] { m_state->cancelSelection(); });
    connect(m_header, &ChatHeader::deleteSelectedRequested, this,
            [this] { m_state->messageActions()->deleteSelected(); });
    connect(m_header, &ChatHeader::channelMenuRequested, this, &ChatScreen::showChannelMenu);
    connect(m_header, &ChatHeader::renameGroupRequested, this, [this] { renameGroupDialog(); });
    connect(m_header, &ChatHeader::groupSettingsRequested, this, [this] { openGroupSettings(); });
    connect(m_header, &ChatHeader::clearHistoryRequested, this, [this] { m_state->menu()->clearHistory(); });
    connect(m_header, &ChatHeader::safetyRequested, this, &ChatScreen::showSafetyMenu);
    connect(m_header, &ChatHeader::peerProfileRequested, this, &ChatScreen::openPeerProfile);
    connect(m_header, &ChatHeader::voiceCallRequested, this, [this] { m_state->menu()->startCall(false); });
    connect(m_header, &ChatHeader::videoCallRequested, this, [this] { m_state->menu()->startCall(true); });
    connect(m_header, &ChatHeader::callButtonHovered, this, [this] { m_state->menu()->prepareCall(); });
    connect(m_joinBar, &JoinBar::joinRequested, this, [this] { m_state->menu()->joinChannel(); });
    // Esc leaves selection mode, as the header's "Cancel" does; only while
    // selecting, so the composer keeps its own Esc otherwise.
    m_cancelSelection = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // This context makes the shortcut fire only while the focus is in this screen or one of its
    // children, so Esc pressed in another pane of the window does not end the selection.
    m_cancelSelection->setContext(Qt::WidgetWithChildrenShortcut);
    // It starts off because no selection is running yet; renderHeader() switches it along with the
    // selection mode.
    m_cancelSelection->setEnabled(false);
    connect(m_cancelSelection, &QShortcut::activated, this, [this] { m_state->cancelSelection(); });

    // ---- Attachments, paste, desktop drop and location ----
    installDialogFilePicker();
    // The navigator is looked up when a preview is asked for, not now, because the screen may not
    // be placed inside one while its constructor runs.
    m_state->attach()->setPreviewPrompt([this, guard = QPointer<QWidget>(this)](AttachmentPreview preview) {
        return previewOver(guard, QPointer<Navigator>(navigator()), preview);
    });
    connect(m_composer, &ChatComposer::attachRequested, this,
            [this] { openAttachSheet(this, m_composer->attachButton(), QPointer<ChatScreenState>(m_state)); });
    connect(m_composer, &ChatComposer::pasteRequested, this, [this] { m_state->attach()->handleComposerPaste(); });
    connect(m_state, &ChatScreenState::pasteTextRequested, m_composer, &ChatComposer::insertAtCursor);
    connect(m_state, &ChatScreenState::failedUploadSnack, this,
            [this](qint64 localId, const QString &clientKey, const QString &text) {
                // Works like the voice notice above, but Retry goes to retryFailedAttachment(), so
                // the upload is repeated by the helper that knows about attachments.
                QPointer<ChatScreenState> state(m_state);
                trackRetryBar(SnackBar::show(this, text, SnackBar::Duration::Lasting, ChatScreenState::retryLabel(),
                                             [state, localId, clientKey] {
                                                 if (state)
                                                     state->retryFailedAttachment(localId, clientKey);
                                             }),
                              localId, clientKey);
            });
    // No field keeps this object: the screen owns it as a child, and renderFooter() finds it again
    // by its type. It must stay a direct child for that lookup to work.
    new ChatDesktopDropTarget(this, [state = QPointer<ChatScreenState>(m_state)](QList<DroppedItem> items) {
        if (state)
            state->attach()->handleDesktopDrop(items);
    });

    // Draws once from what the state already holds and only then starts it, so signals raised by
    // start() meet a filled view with its connections in place. The drop target has to exist by
    // now, or this render could not set whether it accepts drops.
    render(ChatScreenState::Part::All);
    m_state->start();
}

ChatScreen::~ChatScreen() = default;

// Scans the loaded messages and returns a copy, which callers may keep across a wait while the
// state's list is replaced. An unknown key, such as that of a row removed since the tap, gives
// none, and the callers then do nothing.
std::optional<ChatMessage> ChatScreen::messageByListKey(const QString &listKey) const
{
    for (const ChatMessage &m : m_state->messages()) {
        if (m.listKey() == listKey)
            return m;
    }
    return std::nullopt;
}

// The parts are flags and can be combined, so one signal may redraw a single area or several;
// areas not named keep what they show.
void ChatScreen::render(ChatScreenState::Parts parts)
{
    if (parts & ChatScreenState::Part::Header)
        renderHeader();
    if (parts & ChatScreenState::Part::List)
        renderList();
    if (parts & ChatScreenState::Part::Footer)
        renderFooter();
}

// Fills a new ChatHeaderData on each call instead of patching the old one, so nothing from an
// earlier state lingers. A value the header should show has to be copied here.
void ChatScreen::renderHeader()
{
    const ChatScreenState &s = *m_state;
    ChatHeaderData h;
    h.title = s.title();
    h.peerId = s.args().peerId;
    h.avatarUrl = s.avatarUrl().value_or(QString());
    h.isGroup = s.isGroup();
    h.isChannel = s.isChannel();
    // The "opened as" values come from the arguments the screen was opened with, while isGroup and
    // isChannel come from the state as it is now; the header receives both.
    h.openedAsGroup = s.args().facts.isGroup;
    h.openedAsChannel = s.args().facts.isChannel;
    h.subscribed = s.subscribed();
    h.isLocked = s.isLocked();
    // The premium mark belongs to a single person, so it is forced off in a room whatever the
    // state holds.
    h.peerIsPremium = !s.isRoom() && s.peerIsPremium();
    h.status.isGroup = s.isGroup();
    h.status.isChannel = s.isChannel();
    h.status.memberCount = s.memberCount();
    h.status.openedMemberCount = s.args().facts.memberCount;
    h.status.peerOnline = s.peerOnline();
    h.status.peerLastSeen = s.peerLastSeen();
    h.status.peerPresence = s.peerPresence();
    h.selectionMode = s.selectionMode();
    h.selectedCount = int(s.selectedIds().size());
    if (s.serviceUnreachable())
        h.statusOverride = ChatScreenState::unreachableText();
    m_header->setData(h);
    // The changed signal is connected before the constructor creates the shortcut, so a render in
    // between would have nothing to switch.
    if (m_cancelSelection)
        m_cancelSelection->setEnabled(s.selectionMode());
}

void ChatScreen::renderList()
{
    const ChatScreenState &s = *m_state;
    const std::optional<User> me = s.currentUser();
    MessageListContext c;
    // Without a current user, myUserId and me keep their defaults.
    if (me) {
        c.myUserId = me->id();
        c.me = me;
    }
    c.isGroup = s.isGroup();
    c.isChannel = s.isChannel();
    c.receipts = s.receipts();
    c.selectionMode = s.selectionMode();
    // The state keeps the selection by message id, the list by list key, and this loop converts
    // between them. With ids 7 and 9 selected and only 7 loaded, just the key of message 7 reaches
    // the list.
    for (const ChatMessage &m : s.messages()) {
        if (s.selectedIds().contains(m.id()))
            c.selectedKeys.insert(m.listKey());
    }
    c.title = s.title();
    c.peerAvatarUrl = s.args().facts.avatarUrl;
    c.memberAvatars = s.facts().memberAvatars;
    c.translations = s.translations();
    m_list->setMessages(s.messages(), c);
    m_list->setLoadingOlder(s.loadingOlder());
    // The error takes the list's place only when there is nothing to read. If loading fails while
    // messages are present, they stay in view and the error is not passed on.
    m_list->setLoadError(s.messages().isEmpty() ? s.loadError() : std::nullopt);
    // Done after the list is updated, since a new set of messages is what can show that a failed
    // one has been settled.
    dropSettledRetryBar();
}

void ChatScreen::renderFooter()
{
    const ChatScreenState &s = *m_state;
    // Posting rights are checked along with the reply: if they are lost while a reply is chosen,
    // the bar disappears although the state still holds the reply.
    const bool replying = s.canPost() && s.replyTo().has_value();
    if (replying)
        m_replyBar->setMessage(*s.replyTo());
    m_replyBar->setVisible(replying);

    // One value decides the footer, so the join bar and the composer cannot be visible together.
    // Join and ReadOnly are two modes of the same bar.
    const ChatBottomBar bar = chatBottomBar(s.isChannel(), s.subscribed(), s.canPost());
    m_joinBar->setVisible(bar == ChatBottomBar::Join || bar == ChatBottomBar::ReadOnly);
    if (bar == ChatBottomBar::Join)
        m_joinBar->setMode(JoinBar::Mode::Join);
    else if (bar == ChatBottomBar::ReadOnly)
        m_joinBar->setMode(JoinBar::Mode::ReadOnly);
    m_composer->setVisible(bar == ChatBottomBar::Composer);
    m_composer->setLocating(s.attach()->locating());

    // ---- Attachments: drops only while posting is possible and nothing else runs ----
    if (auto *drop = findChild<ChatDesktopDropTarget *>(QString(), Qt::FindDirectChildrenOnly))
        drop->setDropEnabled(s.canPost() && !s.selectionMode() && !s.attach()->dropBusy());
}

// The text is not passed along: the textChanged connection has already stored each edit as the
// state's draft, and the state sends that.
void ChatScreen::sendFromComposer()
{
    m_state->sendDraft();
}

void ChatScreen::showFailedSend(qint64 localId, const QString &clientKey, const QString &text)
{
    // The id and key are captured by value, because the references given to this slot need not
    // last until Retry is pressed.
    QPointer<ChatScreenState> state(m_state);
    SnackBar *bar = SnackBar::show(this, text, SnackBar::Duration::Lasting, ChatScreenState::retryLabel(),
                                   [state, localId, clientKey] {
                                       if (state)
                                           state->retryFailed(localId, clientKey);
                                   });
    trackRetryBar(bar, localId, clientKey);
}

// The three fields describe one notice, that of the latest failure, and have to be set together:
// dropSettledRetryBar() judges the bar by this id and key.
void ChatScreen::trackRetryBar(SnackBar *bar, qint64 localId, const QString &clientKey)
{
    m_retryBar = bar;
    m_retryLocalId = localId;
    m_retryKey = clientKey;
}

void ChatScreen::dropSettledRetryBar()
{
    if (!m_retryBar)
        return;
    // A copy the poll confirmed (or that went away) leaves nothing to retry.
    const bool unsent =
        std::any_of(m_state->messages().cbegin(), m_state->messages().cend(), [&](const ChatMessage &m) {
            // A copy not yet confirmed has a negative id. With id -3 and key "k" tracked, message
            // -3 keeps the bar up, and so does message -8 with key "k"; message 512 with key "k"
            // is the confirmed one and does not count, so the bar goes if nothing else matches.
            return m.id() < 0 && (m.id() == m_retryLocalId || (!m_retryKey.isEmpty() && m.clientKey() == m_retryKey));
        });
    if (!unsent) {
        m_retryBar->dismiss();
        m_retryBar = nullptr;
    }
}

void ChatScreen::toggleEmoji()
{
    if (m_composer->emojiOpen()) {
        showKeyboard();
        return;
    }
    // The panel has to be marked open before the input gets the focus: the inputFocused handler
    // checks emojiOpen(), and in the other order it would jump the list to the bottom.
    m_composer->setEmojiOpen(true);
    if (!m_composer->inputHasFocus())
        m_composer->focusInput();
}

void ChatScreen::showKeyboard()
{
    m_composer->setEmojiOpen(false);
    // One turn of the event loop, then the focus and the newest message.
    QPointer<ChatScreen> self(this);
    // With the screen as context, Qt also drops the call if the screen is destroyed before the
    // timer fires.
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        self->m_composer->focusInput();
        // Scrolled here as well, since an input that already had the focus raises no new focus
        // event to trigger it.
        self->m_list->scrollToBottom(true);
    });
}

void ChatScreen::close()
{
    // Only the navigator that holds this screen can pop it, so there is no fallback to the one in
    // m_ctx as in navigator(). With none around, closing does nothing.
    if (Navigator *nav = Navigator::of(this))
        nav->popPage(this);
}

Navigator *ChatScreen::navigator() const
{
    // The navigator around the screen comes before the one from the context. That one may be null
    // too, so callers check the result.
    if (Navigator *nav = Navigator::of(this))
        return nav;
    return m_ctx.navigator;
}

// ---- Message actions ----

MessageActionsSheet *ChatScreen::showMessageActions(const ChatMessage &message, std::optional<QPoint> globalPos)
{
    // Unconfirmed copies have negative ids, and the actions need a real message id, so no sheet is
    // opened and the caller gets null.
    if (message.id() <= 0)
        return nullptr;
    const std::optional<User> me = m_state->currentUser();
    const bool own = me && message.userId() == me->id();
    auto *sheet = new MessageActionsSheet(message, m_state->autoTranslate(), m_state->translateTarget(), this, own);
    if (globalPos)
        sheet->placeAt(*globalPos, this);
    else
        sheet->placeCentred(this);
    // The message is captured by value: the state's list can be replaced while the sheet is open,
    // and a reference into it would dangle.
    connect(sheet, &MessageActionsSheet::reactionChosen, this,
            [this, message](const QString &emoji) { m_state->messageActions()->reactToMessage(message, emoji); });
    connect(sheet, &MessageActionsSheet::actionChosen, this,
            [this, message](MessageAction action) { runMessageAction(message, action); });
    sheet->open();
    return sheet;
}

void ChatScreen::runMessageAction(const ChatMessage &message, MessageAction action)
{
    // There is no default case, so a compiler that checks enum switches can point out an action
    // added later and not handled here.
    switch (action) {
    case MessageAction::Reply:
        m_state->setReplyTo(message);
        showKeyboard();
        break;
    case MessageAction::Translate: openTranslateLanguagePicker(); break;
    case MessageAction::CopyText:
        QGuiApplication::clipboard()->setText(message.body());
        SnackBar::show(this, QStringLiteral("Copied"));
        break;
    case MessageAction::CopyLink:
        // A message that yields no link leaves the clipboard untouched and shows no notice.
        if (const std::optional<QString> link = messageLinkForClipboard(message)) {
            QGuiApplication::clipboard()->setText(*link);
            SnackBar::show(this, QStringLiteral("Link copied"));
        }
        break;
    case MessageAction::Save: m_state->messageActions()->saveMessageMedia(message); break;
    case MessageAction::Select: m_state->selectMessage(message.id()); break;
    case MessageAction::Report: m_state->messageActions()->reportMessage(message); break;
    case MessageAction::Delete: m_state->messageActions()->deleteMessage(message.id()); break;
    }
}

QCoro::Task<void> ChatScreen::openTranslateLanguagePicker()
{
    QPointer<ChatScreen> self(this);
    const QString code = m_state->translateTarget();
    QWidget *over = this;
    const std::optional<TranslateLang> chosen = co_await showTranslateLanguageSheet(over, code);
    // Without a choice the present translation language stays as it is.
    if (!self || !chosen)
        co_return;
    m_state->applyTranslateLanguage(chosen->code);
}

// ---- Conversation menus ----

void ChatScreen::showChannelMenu()
{
    auto *sheet = new OptionSheet(this);
    sheet->setProperty("sheetKind", QStringLiteral("channel"));
    sheet->placeBeside(m_header->actionButton(ChatHeaderAction::ChannelOptions), this);
    if (m_state->subscribed()) {
        // The label names what a tap will do, not the present state: a muted channel reads
        // "Unmute". It is fixed while the sheet is open.
        const bool muted = m_state->notificationsMuted();
        sheet->addRow(muted ? QStringLiteral("Unmute") : QStringLiteral("Mute"),
                      [this] { m_state->menu()->toggleChannelMute(); });
        // The owner is not offered a way to leave the channel.
        if (!m_state->menu()->isChannelOwner())
            sheet->addRow(
                QStringLiteral("Leave channel"), [this] { m_state->menu()->leaveChannel(); }, {}, OptionSheet::kDanger);
    }
    sheet->open();
}

// Builds the rename dialog in place, waits for it, and gives the trimmed name to the menu, which
// does the renaming. Outside a group it does nothing.
QCoro::Task<void> ChatScreen::renameGroupDialog()
{
    if (!m_state->isGroup())
        co_return;
    QPointer<ChatScreen> self(this);
    auto *dialog = new CardDialog(this);
    dialog->setObjectName(QStringLiteral("renameGroupDialog"));
    dialog->setWindowTitle(QStringLiteral("Rename group"));
    dialog->setMinimumWidth(320);
    auto *column = new QVBoxLayout(dialog);
    column->setContentsMargins(20, 18, 16, 12);
    auto *title = new QLabel(QStringLiteral("Rename group"), dialog);
    title->setTextFormat(Qt::PlainText);
    auto *field = new QLineEdit(m_state->title(), dialog);
    field->setObjectName(QStringLiteral("groupNameField"));
    field->setPlaceholderText(QStringLiteral("Group name"));
    field->setMaxLength(kGroupNameLimit);
    auto *counter = new QLabel(dialog);
    counter->setTextFormat(Qt::PlainText);
    counter->setAlignment(Qt::AlignRight);
    // Used for the initial title and again on each edit, so a title of four letters opens with 4
    // before the slash. Both size() and the field's maximum length count UTF-16 units, so an emoji
    // that takes two of them counts as two in both.
    const auto count = [counter, field] {
        counter->setText(QStringLiteral("%1/%2").arg(field->text().size()).arg(kGroupNameLimit));
    };
    count();
    connect(field, &QLineEdit::textChanged, counter, count);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), dialog);
    cancel->setObjectName(QStringLiteral("renameCancel"));
    auto *save = new QPushButton(QStringLiteral("Save"), dialog);
    save->setObjectName(QStringLiteral("renameSave"));
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    column->addWidget(title);
    column->addWidget(field);
    column->addWidget(counter);
    column->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(save, &QPushButton::clicked, dialog, &QDialog::accept);
    // The name is read when the dialog finishes, while the field still exists, because the dialog
    // may be gone once the coroutine resumes. Shared ownership lets the value outlive it.
    auto name = std::make_shared<QString>();
    connect(dialog, &QDialog::finished, dialog, [name, field](int) { *name = field->text().trimmed(); });
    field->setFocus();
    dialog->placeOver(this);
    const int code = co_await runDialogAsync(dialog);
    // The name is recorded on Cancel too, so the result code has to be checked. A name of only
    // spaces is trimmed to nothing and changes nothing, while "  Team " goes on as "Team".
    if (!self || code != QDialog::Accepted || name->isEmpty())
        co_return;
    const QString chosen = *name;
    co_await m_state->menu()->renameGroup(chosen);
}

QCoro::Task<void> ChatScreen::openGroupSettings()
{
    if (!m_state->isGroup())
        co_return;
    Navigator *nav = navigator();
    if (!nav)
        co_return;
    QPointer<ChatScreen> self(this);
    QWidget *page = new GroupSettingsScreen(m_ctx, m_state->conversationId(), m_state->title(), m_state->avatarUrl());
    co_await nav->push(page);
    if (!self)
        co_return;
    // Runs whatever was done on the settings page, since its return does not say whether the group
    // was changed.
    co_await m_state->menu()->refreshGroup();
}

void ChatScreen::showSafetyMenu()
{
    // Reporting and blocking are aimed at one person, so a chat without a valid peer id gets no
    // menu.
    if (m_state->args().peerId <= 0)
        return;
    auto *sheet = new OptionSheet(this);
    sheet->setProperty("sheetKind", QStringLiteral("safety"));
    sheet->placeBeside(m_header->actionButton(ChatHeaderAction::Safety), this);
    sheet->addRow(
        QStringLiteral("Report user"), [this] { m_state->menu()->reportUser(); },
        QStringLiteral("We review reports within 24 hours"));
    sheet->addRow(
        QStringLiteral("Block user"), [this] { m_state->menu()->blockUser(); },
        QStringLiteral("Remove from your chats immediately"), OptionSheet::kDanger);
    sheet->open();
}

void ChatScreen::openPeerProfile()
{
    // The card shows one person, so groups, channels and chats without a valid peer id have none.
    if (m_state->isGroup() || m_state->isChannel() || m_state->args().peerId <= 0)
        return;
    auto *sheet = new PeerProfileSheet(&m_ctx.chat->users(), m_ctx.chat->mediaCache(), m_state->args().peerId,
                                       m_state->args().facts.avatarUrl.value_or(QString()), this);
    QPointer<ChatScreenState> state(m_state);
    // One presence for the card and the header: the chat's.
    sheet->setPeerOnline(m_state->peerOnline().value_or(false));
    // The sheet is the receiver, so Qt ends the connection when the sheet is destroyed and its raw
    // pointer is not used afterwards. An unknown presence is shown as offline.
    connect(m_state, &ChatScreenState::changed, sheet,
            [sheet, state] { sheet->setPeerOnline(state->peerOnline().value_or(false)); });
    // Under the avatar and name that opened it; it grows once the profile
    // has loaded and stays there.
    QWidget *avatar = m_header->avatar();
    AnchoredPopup::placeBeside(sheet, avatar ? avatar->parentWidget() : nullptr, this, PeerProfileSheet::kRadius);
    // The fetched flag goes into the state rather than straight to the header, so that
    // renderHeader() reads it from the same place as everything else.
    connect(sheet, &PeerProfileSheet::premiumFetched, this, [state](bool premium) {
        // After the current frame, so the header follows the profile.
        QTimer::singleShot(0, state, [state, premium] {
            if (state)
                state->setPeerIsPremium(premium);
        });
    });
    sheet->open();
}

// ---- Media ----

QCoro::Task<void> ChatScreen::openMedia(QString listKey)
{
    // The key was passed by value and the message is looked up before any wait, so a row that has
    // gone by now simply opens nothing.
    const std::optional<ChatMessage> message = messageByListKey(listKey);
    if (!message)
        co_return;
    QPointer<ChatScreen> self(this);
    const std::optional<User> me = m_state->currentUser();
    // 0 stands for nobody signed in.
    const qint64 myId = me ? me->id() : 0;
    const QString title = m_state->title();
    // The message, like the id and title above, is copied out first, so the wait below does not
    // depend on a state that may change or go away meanwhile.
    const ChatMessage m = *message;
    const std::optional<MediaViewerOptions> options =
        co_await MediaViewerScreen::optionsFor(*m_ctx.mediaCache, m, myId, title);
    if (!self || !options)
        co_return;
    // Looked up only after the wait, so the viewer opens in the navigator that holds the screen at
    // this moment; with none, no viewer is created.
    if (Navigator *nav = navigator())
        nav->open(new MediaViewerScreen(*options));
}
