/*
 * Builds the client's object graph, connects it through raw pointers and callbacks, and takes it
 * apart again in a fixed order. The constructor fills m_ctx from the owned services, then builds
 * the window, the navigator and the gate from it; the destructor unhooks the callbacks and deletes
 * the window while the services still live. Start-up steps come from pluginSteps() and go through
 * bootstrapPlugins() to runWithLimit(), where a step and a timer race to settle one shared
 * LimitState. The sign-out hook uses the same race. The TextScale functions stand apart: they work
 * out a scale and apply it to the application's font and style sheet.
 */
#include "app/yurntesk_app.h"

#include "app/app_window_host.h"
#include "app/billing_pages.h"
#include "app/call_pages.h"
#include "widgets/navigator.h"
#include "app/new_chat_pages.h"
#include "widgets/error_page.h"
#include "app/root_gate.h"
#include "widgets/snack_bar.h"
#include "theme/app_theme.h"
#include "platform/call_engine_module.h"
#include "providers/auth_provider.h"
#include "providers/call_provider.h"
#include "screens/chat_screen.h"
#include "screens/conversations_screen.h"
#include "screens/register_screen.h"
#include "screens/settings_screen.h"
#include "net/api_client.h"
#include "services/notifications/app_presence.h"
#include "services/account/auth_service.h"
#include "services/calls/call_signaling_service.h"
#include "chat/chat_local_store.h"
#include "chat/chat_service.h"
#include "links/deep_link_service.h"
#include "services/media/media_cache_service.h"
#include "services/notifications/notification_service.h"
#include "services/audio/ringtone_service.h"
#include "call/call_effects.h"
#include "call/webrtc_call_controller.h"
#include "services/audio/voice_playback_controller.h"
#include "utils/logging.h"
#include "widgets/call_pip_overlay.h"
#include "widgets/premium_wallet_sheet.h"

#include <QApplication>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <utility>
#include <cmath>
#include <coroutine>
#include <exception>

namespace {
template <typename T>
std::unique_ptr<T> orNew(std::unique_ptr<T> object)
{
    // A null argument gets a default-made object, so the constructor can hand out
    // m_mediaCache.get() without a null test.
    return object ? std::move(object) : std::make_unique<T>();
}
} // namespace

YurnTeskApp::YurnTeskApp(QObject *parent) : YurnTeskApp(std::unique_ptr<MediaCacheService>(), parent) {}

// Members are initialised in the order the header declares them, not in the order of this list.
// Several take the address of an earlier one, as m_notifications does with *m_presence, so moving
// a declaration in the header can hand out a pointer that is not set yet.
YurnTeskApp::YurnTeskApp(std::unique_ptr<MediaCacheService> mediaCache, QObject *parent)
    : QObject(parent)
    , m_presence(std::make_unique<AppPresence>())
    , m_notifications(std::make_unique<NotificationService>(*m_presence))
    , m_deepLinks(std::make_unique<DeepLinkService>())
    , m_voicePlayback(std::make_unique<VoicePlaybackController>())
    , m_mediaCache(orNew(std::move(mediaCache)))
    , m_ringtones(std::make_unique<RingtoneService>())
    , m_callEffects(std::make_unique<CallEffectSink>(*m_ringtones, *m_notifications, *m_voicePlayback))
    , m_api(std::make_unique<ApiClient>())
    , m_authService(std::make_unique<AuthService>(m_api.get()))
    , m_chat(std::make_unique<ChatService>(m_api.get(), &ChatLocalStore::instance(),
                                           ChatMediaServices{m_mediaCache.get(), m_voicePlayback.get()}))
    , m_signaling(std::make_unique<CallSignalingService>(m_api.get()))
    , m_webrtc(
          std::make_unique<WebRtcCallController>(m_signaling.get(), *m_callEffects, [] { return loadCallEngine(); }))
    , m_calls(std::make_unique<CallProvider>(m_signaling.get(), m_webrtc.get(), *m_callEffects))
    , m_auth(std::make_unique<AuthProvider>(m_api.get(), m_authService.get()))
{
    // The user is looked up when the controller asks, not copied here, because sign-in and
    // sign-out change it during the life of the app. With nobody signed in the answer is nullopt.
    m_webrtc->setSelfUserLookup([this]() -> std::optional<qint64> {
        const std::optional<User> &user = m_auth->user();
        return user ? std::optional<qint64>(user->id()) : std::nullopt;
    });
    m_ctx.api = m_api.get();
    m_ctx.authService = m_authService.get();
    m_ctx.chat = m_chat.get();
    m_ctx.signaling = m_signaling.get();
    m_ctx.webrtc = m_webrtc.get();
    m_ctx.calls = m_calls.get();
    m_ctx.auth = m_auth.get();
    m_ctx.presence = m_presence.get();
    m_ctx.notifications = m_notifications.get();
    m_ctx.deepLinks = m_deepLinks.get();
    m_ctx.voicePlayback = m_voicePlayback.get();
    m_ctx.mediaCache = m_mediaCache.get();
    m_ctx.ringtones = m_ringtones.get();

    m_window = std::make_unique<QWidget>();
    m_window->setObjectName(QStringLiteral("mainWindow"));
    // Before any view is made: they all take the theme from the window.
    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance()))
        AppTheme::confineStyleSheet(*app, *m_window);
    m_window->setWindowTitle(QStringLiteral("YurnTesk"));
    m_window->resize(WindowSizes::login);
    m_windowHost = std::make_unique<AppWindowHost>(m_window.get());
    m_ctx.window = m_windowHost.get();
    m_calls->coordinator().setWindowHost(m_windowHost.get());
    m_webrtc->setWindowHost(m_windowHost.get());
    m_deepLinks->setWindowHost(m_windowHost.get());
    auto *layout = new QVBoxLayout(m_window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto *navigator = new Navigator;
    CallView *callView = installCallPages(m_calls.get(), navigator, m_windowHost.get(), {}, m_mediaCache.get());
    // Over every page, whichever is on top of the navigator.
    auto *overlay = new CallPipOverlay(callView, navigator, m_window.get());
    overlay->setMediaSource(m_mediaCache.get());
    m_overlay = overlay;
    layout->addWidget(overlay);
    m_ctx.navigator = navigator;
    // billingPages() runs once, here, and its result is copied into the lambda. Each opening of
    // the wallet makes its own PremiumWalletProvider and hands it over to the sheet.
    m_ctx.openWallet = [pages = billingPages(navigator, m_auth.get(), m_ctx.browserPlugins), auth = m_auth.get(),
                        media = m_mediaCache.get()](QWidget *parent, PremiumWalletPanel panel) {
        return PremiumWalletSheet::open(parent, std::make_unique<PremiumWalletProvider>(auth, pages), media, panel);
    };

    // The hook is kept by m_auth and holds a QPointer, so it sees null rather than a dangling
    // address once the provider is deleted; endCallBeforeSignOut() tests for that.
    QPointer<CallProvider> calls(m_calls.get());
    m_auth->setBeforeSignOut([calls]() { return endCallBeforeSignOut(calls); });
    m_calls->coordinator().setNameLookup([this](qint64 id) { return displayNameOf(id); });
    m_calls->coordinator().setAvatarLookup([this](qint64 id) { return avatarOf(id); });

    m_deepLinks->setNotifier([](QObject *context, const QString &text) {
        // A context that is null or not a widget has nowhere to show the text, and the notice is
        // dropped.
        if (auto *widget = qobject_cast<QWidget *>(context))
            SnackBar::show(widget, text);
    });
    QPointer<YurnTeskApp> self(this);
    m_deepLinks->setChatOpener([self](const ChatTarget &target) { return YurnTeskApp::openChatPage(self, target); });

    // The gate is built from m_ctx, so the fields it and its pages need have to be set above this
    // line.
    auto *gate = new RootGate(m_ctx);
    m_gate = gate;
    gate->setRegisterFactory([](const AppContext &c) -> QWidget * { return new RegisterScreen(c); });
    gate->setHomeFactory([](const AppContext &c) -> QWidget * {
        auto *home = new ConversationsScreen(c);
        home->setChatFactory([](const AppContext &cc, const Conversation &conversation, bool embedded) -> QWidget * {
            // Read when a chat is opened, so it names the user of that moment; it stays empty when
            // nobody is signed in.
            std::optional<qint64> me;
            if (cc.auth && cc.auth->user())
                me = cc.auth->user()->id();
            return new ChatScreen(cc, ChatScreenArgs::fromConversation(conversation, me, embedded));
        });
        home->setPageFactory(ConversationsScreen::Page::settings,
                             [](const AppContext &cc) -> QWidget * { return new SettingsScreen(cc); });
        installNewChatPages(home);
        return home;
    });
    navigator->setRoot(gate);
}

YurnTeskApp::~YurnTeskApp()
{
    // The client ends normally (a closed window, a quit, a termination
    // signal): a list whose save was put off is written now.
    m_chat->storeHeldList();
    // The constructor's hooks are undone before the window goes, so that no service calls into a
    // host or an opener that is being destroyed.
    m_deepLinks->setWindowHost(nullptr);
    m_deepLinks->setChatOpener({});
    installCallPages(m_calls.get(), nullptr);
    // Screens go before the services they point at.
    m_windowHost->detach();
    m_calls->coordinator().setWindowHost(nullptr);
    m_webrtc->setWindowHost(nullptr);
    // Done by hand because members are destroyed only after this body, in reverse order of
    // declaration: m_windowHost would then go before the window it was built on. Here the widgets
    // die while the host and all the services still exist.
    m_window.reset();
}

RootGate *YurnTeskApp::gate() const
{
    return m_gate;
}

CallPipOverlay *YurnTeskApp::pipOverlay() const
{
    return m_overlay;
}

void YurnTeskApp::start()
{
    m_auth->bootstrap();
}

QCoro::Task<void> YurnTeskApp::openChatPage(QPointer<YurnTeskApp> app, ChatTarget target)
{
    if (!app || !app->navigator())
        co_return;
    ChatScreenArgs args;
    args.conversationId = target.conversationId;
    args.facts.title = target.title;
    args.peerId = target.peerId;
    args.facts.avatarUrl = target.avatarUrl;
    args.facts.peerOnline = target.peerOnline;
    args.facts.peerLastSeen = target.peerLastSeen;
    args.facts.peerIsPremium = target.peerPremium;
    args.facts.isGroup = target.isGroup;
    args.facts.isChannel = target.isChannel;
    // A copy in the coroutine's frame. The lambda below refers to it and to args, and both stay
    // valid across the await.
    const AppContext ctx = app->context();
    QWidget *page = ErrorPage::build([&ctx, &args]() { return new ChatScreen(ctx, args); });
    QPointer<Navigator> navigator(app->navigator());
    // Resumes when the page is closed, perhaps much later. Neither app nor navigator is touched
    // afterwards, as both may be gone by then.
    const QVariant closed = co_await navigator->push(page);
    Q_UNUSED(closed)
}

QCoro::Task<void> YurnTeskApp::endCallBeforeSignOut(QPointer<CallProvider> calls)
{
    if (!calls)
        co_return;
    // A service that does not answer must not hold the sign-out up.
    std::function<QCoro::Task<void>()> step = [calls]() -> QCoro::Task<void> {
        if (calls)
            co_await calls->coordinator().endForSignOut();
    };
    // Sign-out goes on whatever the result, after 5000 ms at the latest.
    const bool ended = co_await runWithLimit(step, kSignOutCallLimitMs);
    Q_UNUSED(ended)
}

namespace {
// Shared by the timer, the running step and the waiting coroutine, and freed when the last of them
// lets go. A step that ends long after its limit therefore still finds valid memory.
struct LimitState {
    bool settled = false;
    bool ok = false;
    std::coroutine_handle<> waiter;
};

// The first of "step ended" and "limit passed" decides; the waiter resumes
// on a later turn of the event loop, never inside the step.
void settle(const std::shared_ptr<LimitState> &state, bool ok)
{
    // With a limit of 5000 ms and a step that ends after 7000, the timer settles first with false;
    // the step's later true returns here and changes nothing.
    if (state->settled)
        return;
    state->settled = true;
    state->ok = ok;
    const std::coroutine_handle<> waiter = state->waiter;
    // Cleared before the resume is queued, so the handle cannot be used twice. It is null when the
    // step ended before anyone waited; await_ready() then finds settled set and the waiter does
    // not suspend.
    state->waiter = {};
    if (waiter)
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [waiter]() { waiter.resume(); }, Qt::QueuedConnection);
}

// Takes step by value on purpose: a coroutine lambda reads its captures from the closure object,
// and this frame keeps that object alive until the task ends, even after runWithLimit() has
// returned.
QCoro::Task<void> runStep(std::function<QCoro::Task<void>()> step, std::shared_ptr<LimitState> state)
{
    bool ok = false;
    try {
        // The call sits inside the try as well, so a step that throws before it returns a task
        // also counts as failed.
        auto task = step();
        co_await std::move(task);
        ok = true;
    } catch (const std::exception &e) {
        qCDebug(lcPlatform) << "start-up step failed:" << e.what();
    } catch (...) {
        qCDebug(lcPlatform) << "start-up step failed";
    }
    // Reached on success and on failure alike. Without it a step with no limit that threw would
    // leave its waiter suspended for good.
    settle(state, ok);
}

// The app may be gone by the time this step's turn comes.
QCoro::Task<void> startDeepLinks(QPointer<YurnTeskApp> app)
{
    if (!app)
        co_return;
    const AppContext ctx = app->context();
    QObject *key = ctx.navigator;
    const LinkSession session = linkSessionOf(ctx);
    DeepLinkService *links = ctx.deepLinks;
    co_await links->start(key, session);
}

struct LimitAwaiter {
    std::shared_ptr<LimitState> state;
    bool await_ready() const noexcept { return state->settled; }
    void await_suspend(std::coroutine_handle<> h) noexcept { state->waiter = h; }
    bool await_resume() const noexcept { return state->ok; }
};
} // namespace

QCoro::Task<bool> YurnTeskApp::runWithLimit(std::function<QCoro::Task<void>()> step, int limitMs)
{
    // An empty function counts as failed; calling it in runStep() would throw
    // std::bad_function_call.
    if (!step)
        co_return false;
    auto state = std::make_shared<LimitState>();
    // The timer is not cancelled when the step wins; it fires later on a settled state and does
    // nothing. With a limit of 0 there is no timer, and the wait lasts as long as the step does.
    if (limitMs > 0)
        QTimer::singleShot(limitMs, QCoreApplication::instance(), [state]() { settle(state, false); });
    // Not awaited here: a step past its limit is left to itself.
    runStep(std::move(step), state);
    LimitAwaiter awaiter{state};
    const bool ok = co_await awaiter;
    co_return ok;
}

QCoro::Task<void> YurnTeskApp::bootstrapPlugins(QList<StartupStep> steps)
{
    // The reference stays valid across the await because steps is a by-value parameter and lives
    // in the coroutine's frame.
    for (const StartupStep &step : steps) {
        const std::function<QCoro::Task<void>()> run = step.run;
        const int limit = step.limitMs;
        const bool ok = co_await runWithLimit(run, limit);
        if (!ok)
            qCDebug(lcPlatform) << "start-up step skipped:" << step.name;
    }
}

QList<StartupStep> YurnTeskApp::pluginSteps()
{
    QPointer<YurnTeskApp> self(this);
    QList<StartupStep> steps;
    NotificationService *notes = m_notifications.get();
    steps.append({QStringLiteral("notifications"), [notes]() { return notes->init(); }, kNotificationsLimitMs});
    RingtoneService *tones = m_ringtones.get();
    steps.append({QStringLiteral("ringtones"), [tones]() { return tones->prepare(); }, kRingtonesLimitMs});
    // Without a limit this step can hold up the ones behind it, so it stands last.
    steps.append({QStringLiteral("profile links"), [self]() { return startDeepLinks(self); }, 0});
    return steps;
}

namespace {
// Stops at the first user with this id, even when pick returns nullopt for it; later conversations
// are not searched for a better answer. An empty result can thus mean no cached list, no such
// member, or a member without the value.
template <typename F>
std::optional<QString> findMember(const ChatService *chat, qint64 userId, F pick)
{
    if (!chat || !chat->cachedConversations())
        return std::nullopt;
    for (const Conversation &c : *chat->cachedConversations()) {
        for (const User &u : c.users()) {
            if (u.id() == userId)
                return pick(u);
        }
    }
    return std::nullopt;
}
} // namespace

std::optional<QString> YurnTeskApp::displayNameOf(qint64 userId) const
{
    return findMember(m_chat.get(), userId, [](const User &u) { return std::optional<QString>(u.displayName()); });
}

std::optional<QString> YurnTeskApp::avatarOf(qint64 userId) const
{
    return findMember(m_chat.get(), userId, [](const User &u) -> std::optional<QString> {
        const QString resolved = u.resolvedAvatarUrl();
        // The resolved address is preferred; the raw one, which may itself be empty, is the
        // fallback.
        if (!resolved.isEmpty())
            return resolved;
        return u.avatarUrl();
    });
}

namespace TextScale {
double clamp(std::optional<double> platformScale)
{
    // NaN has to be caught before std::clamp, whose comparisons are all false for it and would let
    // it through. A scale of 1.5 gives 1.2, 0.8 gives 1.0, and none gives 1.0.
    if (!platformScale || !std::isfinite(*platformScale) || *platformScale <= 0)
        return kMin;
    return std::clamp(*platformScale, kMin, kMax);
}

std::optional<double> fromPlatformFont(const QFont &systemFont)
{
#ifdef Q_OS_WIN
    // The system's text size setting grows its message font from 9 pt.
    constexpr double kStandardPointSize = 9.0;
    // pointSizeF() is -1 for a font sized in pixels, which yields no scale. A message font of 9.9
    // pt gives 1.1.
    if (systemFont.pointSizeF() > 0)
        return systemFont.pointSizeF() / kStandardPointSize;
    return std::nullopt;
#else
    Q_UNUSED(systemFont)
    return std::nullopt;
#endif
}

QString scaleStyleSheet(const QString &css, double scale)
{
    // Matches whole or decimal px sizes only; sizes in pt or em stay as they are. At scale 1.2,
    // "font-size:13px" becomes "font-size: 16px", since 15.6 is rounded.
    static const QRegularExpression size(QStringLiteral("font-size\\s*:\\s*(\\d+(?:\\.\\d+)?)px"));
    QString out;
    qsizetype last = 0;
    auto it = size.globalMatch(css);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const int scaled = qRound(m.captured(1).toDouble() * scale);
        // Copies the text between the previous match and this one unchanged; last is the end of
        // the previous match in css, not in out.
        out += QStringView(css).mid(last, m.capturedStart() - last);
        out += QStringLiteral("font-size: %1px").arg(scaled);
        last = m.capturedEnd();
    }
    // The tail after the last match, or the whole sheet when nothing matched and last is still 0.
    out += QStringView(css).mid(last);
    return out;
}

void apply(QApplication &app, double scale)
{
    // The scale works on the current values, so a second call compounds it: at 1.2, 13 px becomes
    // 16 and then 19.
    if (qFuzzyCompare(scale, 1.0))
        return;
    QFont font = app.font();
    // A QFont is sized in pixels or in points, and the unit not in use reads -1. Scaling the one
    // in use keeps the font's unit.
    if (font.pixelSize() > 0)
        font.setPixelSize(qRound(font.pixelSize() * scale));
    else if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * scale);
    app.setFont(font);
    const QString css = app.styleSheet();
    if (!css.isEmpty())
        app.setStyleSheet(scaleStyleSheet(css, scale));
}
} // namespace TextScale
