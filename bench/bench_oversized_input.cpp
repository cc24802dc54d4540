// The UI thread's longest stall while the client shows what a hostile
// service may send it:
//   - a group named with 10 MB of text: its chat opened as a page and in the
//     home pane (the list that names it read first);
//   - a 5 MB message: its chat opened, then scrolled through and repainted,
//     and its whole text opened on its own page;
//   - a group named with 100 KB and described with 1 MB: its settings
//     page opened;
//   - 10,000 ICE candidates in one poll reply while a call page is shown.
// The devserver runs on a thread of its own so that its work is not
// counted. A stall is the longest gap between two turns of a 1 ms timer on
// the UI thread. Aim: under 100 ms each. QT_QPA_PLATFORM=offscreen.
//
//   bench_oversized_input [--only name|message|settings|call]
#include "support/run_task.h"
#include "support/fake_webrtc_engine.h"
#include "support/fixtures.h"
#include "seed_scale.h"
#include "support/platform_fakes.h"
#include "dev_service.h"

#include "call/call_signal_pump.h"
#include "call/webrtc_call_controller.h"
#include "chat/chat_local_store.h"
#include "chat/chat_service.h"
#include "config/api_config.h"
#include "net/api_client.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "providers/auth_provider.h"
#include "providers/call_provider.h"
#include "screens/call_screen.h"
#include "screens/chat_screen.h"
#include "screens/group_settings_screen.h"
#include "screens/text_viewer_screen.h"
#include "services/account/auth_service.h"
#include "services/calls/call_signaling_service.h"
#include "widgets/chat/message_list_view.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

namespace {
const QSize kWindow(1000, 700);
// The label of the call report spells this count out as text, so change the two together.
constexpr int kCandidates = 10000;

// Runs a nested event loop, so timers, replies and paints go on while the caller waits. A handler
// that blocks delays the return past `ms`.
void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Turns the event loop until `done` holds or `limitMs` passed.
bool waitFor(const std::function<bool()> &done, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        // The limit is looked at between turns, so a long stall inside settle() can overrun it. A
        // condition that already holds returns true without turning the loop at all.
        if (clock.elapsed() > limitMs)
            return false;
        settle(5);
    }
    return true;
}

// The longest gap between two turns of a 1 ms timer on this thread.
class StallWatch : public QObject {
public:
    StallWatch()
    {
        // A coarse timer may be shifted by Qt to save wake-ups, and that slack would show up as
        // part of a gap.
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
        m_clock.start();
    }
    void start()
    {
        m_longest = 0;
        // The first gap is counted from here. Without this the idle time since the previous
        // measurement would be taken for a stall.
        m_last = m_clock.nsecsElapsed();
        m_timer.start();
    }
    // Milliseconds; the gap still open counts too.
    double stop()
    {
        tick();
        m_timer.stop();
        return double(m_longest) / 1e6;
    }

private:
    // Ticks at 1, 2 and 95 ms leave gaps of 1 and 93 ms, so m_longest holds 93 ms. A blocked
    // thread delivers no ticks, and the first one after it carries the whole blocked time.
    void tick()
    {
        const qint64 now = m_clock.nsecsElapsed();
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    }
    QTimer m_timer;
    QElapsedTimer m_clock;
    // Both are nanoseconds read from m_clock, which runs on from construction and is not restarted
    // between measurements.
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

// The devserver on its own thread; everything that touches it runs there.
class ServerThread {
public:
    // The context object is moved while this thread still owns it, as Qt requires. A call queued
    // before the new thread's event loop is up waits there until it runs. The service is built
    // inside the call so that whatever it creates belongs to the server thread.
    ServerThread()
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
        blocking([this] {
            m_dev = new DevService;
            m_dev->seedDemo();
            m_started = m_dev->start(0);
        });
    }
    // The order matters: the service is deleted on its own thread while that thread still turns
    // its loop, since a blocking call after quit() would wait forever. wait() comes last because
    // destroying a running QThread aborts the program.
    ~ServerThread()
    {
        blocking([this] { delete m_dev; });
        m_thread.quit();
        m_thread.wait();
    }
    bool started() const { return m_started; }
    // For the set-up: the UI thread waits.
    void blocking(const std::function<void()> &fn)
    {
        // Must not be called from the server thread itself, where it would deadlock. As the caller
        // stands still until `fn` has returned, `fn` may capture the caller's locals by reference
        // and write to them without a lock.
        QMetaObject::invokeMethod(&m_context, fn, Qt::BlockingQueuedConnection);
    }
    // While measuring: the UI thread turns its event loop meanwhile.
    void meanwhile(const std::function<void()> &fn)
    {
        QEventLoop loop;
        // The context lives on another thread, so the call is queued there and this function goes
        // on to exec(). The quit is queued back to the loop's thread: if `fn` ends before exec()
        // has begun, the quit waits in the event queue, while a direct call would be lost and the
        // loop would not end.
        QMetaObject::invokeMethod(&m_context, [&] {
            fn();
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        loop.exec();
    }
    DevService &dev() { return *m_dev; }

private:
    QThread m_thread;
    // Serves as an address for calls: a functor invoked on it runs on the thread it was moved to.
    QObject m_context;
    DevService *m_dev = nullptr;
    // Written on the server thread inside the constructor's blocking call, so it is settled before
    // started() can be asked.
    bool m_started = false;
};

void report(const char *what, double ms)
{
    // The aim is judged on the unrounded figure: 99.96 ms prints as 100.0 and still counts as met,
    // while exactly 100 misses it.
    std::printf("%-62s longest UI stall %8.1f ms  %s\n", what, ms, ms < 100.0 ? "(aim met)" : "(aim missed)");
    // Pushes each line out at once, so results already measured are kept in a piped log if a later
    // step hangs.
    std::fflush(stdout);
}

// An id that is not in the list yields a default Conversation, not an error.
Conversation entryOf(const QList<Conversation> &list, qint64 id)
{
    for (const Conversation &c : list) {
        if (c.id() == id)
            return c;
    }
    return Conversation();
}

// Opens the chat in a shown window and watches until it has loaded and
// its list has settled, then a little longer.
double openChat(StallWatch &watch, const AppContext &ctx, const ChatScreenArgs &args,
                const std::function<double(ChatScreen *)> &then = {}, double *thenMs = nullptr)
{
    auto host = std::make_unique<QWidget>();
    host->resize(kWindow);
    auto *layout = new QVBoxLayout(host.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // Started before the screen is constructed, so the work of its constructor counts as well as
    // loading, layout and painting.
    watch.start();
    auto *screen = new ChatScreen(ctx, args);
    layout->addWidget(screen);
    host->show();
    // The row count is part of the condition because a list that is still empty could otherwise
    // pass for loaded and settled.
    const bool loaded = waitFor(
        [screen] {
            return !screen->state()->loading() && screen->messageList()->rowCount() > 0
                   && screen->messageList()->layoutSettled();
        },
        60000);
    // Still under the watch, so work that the screen puts off until after loading is measured too.
    settle(500);
    const double ms = watch.stop();
    // A timeout is only noted on stderr; the stall measured so far is returned all the same.
    if (!loaded)
        std::fprintf(stderr, "the chat did not settle within 60 s\n");
    // The watch is stopped and its figure saved by now, so `then` may start the same watch again.
    // It runs only when both `then` and `thenMs` are given.
    if (then && thenMs)
        *thenMs = then(screen);
    // Deletes the screen with its window; the short settle lets deferred deletions run here and
    // not during the next measurement.
    host.reset();
    settle(50);
    return ms;
}

// Scrolls the whole list in steps, a frame apart, then repaints it.
double scrollThrough(StallWatch &watch, ChatScreen *screen)
{
    MessageListView *list = screen->messageList();
    QScrollBar *bar = list->verticalScrollBar();
    watch.start();
    constexpr int kSteps = 40;
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i <= kSteps; ++i) {
            // The first pass goes from step 40 down to 0, newest to oldest, and the second from 0
            // back up to 40.
            const int step = pass == 0 ? kSteps - i : i;
            // The maximum is read anew at each step, since the range may change as rows are laid
            // out. With a maximum of 1000, step 39 gives 975.
            bar->setValue(bar->maximum() * step / kSteps);
            settle(16);
        }
    }
    for (int i = 0; i < 10; ++i) {
        // repaint() paints before it returns, where update() calls could be merged into one paint.
        list->viewport()->repaint();
        settle(16);
    }
    return watch.stop();
}
} // namespace

// Sets up a private environment, a server and a signed-in client, then runs the wanted fixtures
// one after another. The exit code is 1 when the server, the sign-in or the call cannot be set up;
// a missed aim or a fixture that times out still ends with 0.
int main(int argc, char **argv)
{
    QTemporaryDir home;
    // The folders are redirected before QApplication exists, so nothing started by it picks up the
    // user's real ones.
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toUtf8());
    qunsetenv("YURNTESK_API_BASE");
    // In test mode QStandardPaths uses its own folders below HOME, which is the temporary one by
    // now.
    QStandardPaths::setTestModeEnabled(true);

    QApplication app(argc, argv);
    const QStringList cli = QCoreApplication::arguments();
    const qsizetype onlyAt = cli.indexOf(QStringLiteral("--only"));
    // Without the flag, or with the flag as the last argument, `only` stays empty and every
    // fixture runs. An unknown name runs none of them, though the conversation list is still read.
    const QString only = onlyAt > 0 && onlyAt + 1 < cli.size() ? cli.at(onlyAt + 1) : QString();
    const auto wanted = [&only](const char *fixture) { return only.isEmpty() || only == QLatin1String(fixture); };
    Preferences prefs;
    Preferences::setInstance(&prefs);
    MemorySecureStore secure;
    SecureStore::setInstance(&secure);
    QTemporaryDir docs;
    ChatLocalStore::instance().setRootFolder(docs.path());

    // Declared before the API clients, so it is destroyed after them and outlives their use of it.
    ServerThread server;
    if (!server.started()) {
        std::fprintf(stderr, "devserver did not start\n");
        return 1;
    }
    QString base;
    qint64 alice = 0, bob = 0, namedHuge = 0, longMessage = 0, groupHundredK = 0, callChat = 0;
    QString aliceToken, bobToken;
    const QString tenMegabytes = hugeText(10 << 20);
    const QString hundredK = hugeText(100 * 1024);
    server.blocking([&] {
        DevService &dev = server.dev();
        base = dev.apiBase();
        alice = *dev.userIdByLogin(QStringLiteral("alice"));
        bob = *dev.userIdByLogin(QStringLiteral("bob"));
        namedHuge = dev.chat.addConversation({alice, bob}, QStringLiteral("group"), tenMegabytes);
        for (int i = 0; i < 20; ++i)
            dev.chat.addMessage(namedHuge, i % 2 ? alice : bob, QStringLiteral("message %1").arg(i));
        longMessage = dev.chat.addConversation({alice, bob}, QStringLiteral("group"), QStringLiteral("Long one"));
        for (int i = 0; i < 20; ++i)
            dev.chat.addMessage(longMessage, i % 2 ? alice : bob, QStringLiteral("before %1").arg(i));
        // Added next to last of 22 messages, so there are ordinary rows on both sides of it to
        // scroll through.
        dev.chat.addMessage(longMessage, bob, hugeText(5 << 20));
        dev.chat.addMessage(longMessage, alice, QStringLiteral("after"));
        groupHundredK = dev.chat.addConversation({alice, bob}, QStringLiteral("group"), hundredK);
        dev.chat.conversations[groupHundredK].description = hugeText(1 << 20);
        callChat = dev.chat.addConversation({alice, bob});
        aliceToken = dev.issueToken(alice);
        bobToken = dev.issueToken(bob);
    });
    ApiConfig::setBaseUrlOverride(base);

    ApiClient api;
    AuthService authService(&api);
    AuthProvider auth(&api, &authService);
    if (!run(auth.login(QStringLiteral("alice"), QString::fromLatin1(DevService::kDemoPassword))) || !auth.user()) {
        std::fprintf(stderr, "sign-in failed\n");
        return 1;
    }
    ChatService chat(&api, &ChatLocalStore::instance());
    AppContext ctx;
    ctx.api = &api;
    ctx.authService = &authService;
    ctx.auth = &auth;
    ctx.chat = &chat;
    StallWatch watch;

    // The home list names the group; reading it comes first.
    watch.start();
    // Read whatever --only says, because the name and message fixtures take their conversations
    // from this list.
    const QList<Conversation> list = run(chat.conversations(benchRequests()));
    report("conversation list naming a group with 10 MB, read", watch.stop());

    const Conversation huge = entryOf(list, namedHuge);
    if (wanted("name")) {
        report("10 MB group name, chat opened as a page",
               openChat(watch, ctx, ChatScreenArgs::fromConversation(huge, alice, false)));
        report("10 MB group name, chat opened in the home pane",
               openChat(watch, ctx, ChatScreenArgs::fromConversation(huge, alice, true)));
    }

    if (wanted("message")) {
        double scrolled = 0;
        const double opened = openChat(
            watch, ctx, ChatScreenArgs::fromConversation(entryOf(list, longMessage), alice, false),
            [&watch](ChatScreen *screen) { return scrollThrough(watch, screen); }, &scrolled);
        report("5 MB message, chat opened", opened);
        report("5 MB message, scrolled through and repainted", scrolled);

        QWidget host;
        host.resize(kWindow);
        auto *layout = new QVBoxLayout(&host);
        host.show();
        const QString whole = hugeText(5 << 20);
        // Lets the empty window finish showing first, so that the figure covers the viewer and not
        // its host. The text is built before the watch starts for the same reason.
        settle(100);
        watch.start();
        auto *viewer = new TextViewerScreen(whole);
        layout->addWidget(viewer);
        const bool filled = waitFor([viewer] { return viewer->filled(); }, 60000);
        settle(300);
        report("5 MB message, its whole text opened and filled in", watch.stop());
        if (!filled)
            std::fprintf(stderr, "the whole text did not fill in\n");
    }

    if (wanted("settings")) {
        Navigator nav;
        nav.setRoot(new QWidget);
        nav.resize(480, 800);
        nav.show();
        // A copy, so that the shared context does not keep a pointer to this block's navigator.
        AppContext pageCtx = ctx;
        pageCtx.navigator = &nav;
        settle(100);
        watch.start();
        auto *page = new GroupSettingsScreen(pageCtx, groupHundredK, hundredK, std::nullopt);
        nav.open(page);
        const bool loaded = waitFor([page] { return !page->loading(); }, 30000);
        settle(500);
        report("100 KB group name, 1 MB description, group settings opened", watch.stop());
        if (!loaded)
            std::fprintf(stderr, "the group settings did not load\n");
    }

    if (wanted("call")) {
        // A call between two controllers on fake engines, alice's page shown.
        ApiClient aliceApi, bobApi;
        // Each side has a client of its own because both users act in one process and each needs
        // its own token.
        aliceApi.setTokenInMemory(aliceToken);
        bobApi.setTokenInMemory(bobToken);
        CallSignalingService aliceCalls{&aliceApi}, bobCalls{&bobApi};
        // Borrowed pointers: the factories below fill them in and hand ownership of the engines
        // over. They are null until a factory has run, and valid only as long as that engine
        // lives.
        FakeWebRtcEngine *aliceEngine = nullptr;
        FakeWebRtcEngine *bobEngine = nullptr;
        WebRtcCallController a{&aliceCalls, testCallEffects(), [&aliceEngine] {
                                   auto e = std::make_unique<FakeWebRtcEngine>();
                                   aliceEngine = e.get();
                                   return std::unique_ptr<WebRtcEngine>(std::move(e));
                               }};
        WebRtcCallController b{&bobCalls, testCallEffects(), [&bobEngine] {
                                   auto e = std::make_unique<FakeWebRtcEngine>();
                                   bobEngine = e.get();
                                   return std::unique_ptr<WebRtcEngine>(std::move(e));
                               }};
        CallSignalPump pa{&aliceCalls, &a}, pb{&bobCalls, &b};
        CallProvider aliceView{&aliceCalls, &a, testCallEffects()};
        a.setSelfUserLookup([alice] { return std::optional<qint64>(alice); });
        b.setSelfUserLookup([bob] { return std::optional<qint64>(bob); });
        a.engine();
        b.engine();
        run(a.startOutgoing(CallTarget{callChat, bob, QStringLiteral("Bob"), std::nullopt, false}));
        std::optional<CallSignal> offer;
        // Bob's side is polled by hand here, up to 100 times with 20 ms between tries, so at least
        // 2 s pass before giving up.
        for (int i = 0; i < 100 && !offer; ++i) {
            const CallPollResult r = run(bobCalls.poll(benchRequests(), 0, callChat));
            for (const CallSignal &s : r.signals) {
                if (s.type == QLatin1String("offer"))
                    offer = s;
            }
            if (!offer)
                settle(20);
        }
        if (!offer) {
            std::fprintf(stderr, "no offer reached bob\n");
            return 1;
        }
        run(b.prepareIncoming(*offer, std::nullopt, QStringLiteral("Alice")));
        run(b.call()->accept());
        waitFor([&a] { return a.stage() == CallStage::connecting; }, 5000);
        // The fake engines' connection states are set by hand, on both sides, after the first has
        // reached the connecting stage.
        aliceEngine->lastPeer->setConnectionState(PeerConnectionState::Connected);
        bobEngine->lastPeer->setConnectionState(PeerConnectionState::Connected);
        if (!waitFor([&a, &b] { return a.stage() == CallStage::connected && b.stage() == CallStage::connected; },
                     5000)) {
            std::fprintf(stderr, "the call did not connect\n");
            return 1;
        }
        Navigator nav;
        nav.setRoot(new QWidget);
        nav.resize(390, 680);
        nav.show();
        nav.open(new CallScreen(&aliceView, false));
        // The opening of the call page is left out of the figure; the watch starts once it has
        // settled.
        settle(300);

        const QString callId = *a.call()->facts().callId;
        qint64 last = 0;
        watch.start();
        // blocking() would not do here: the UI thread would stand still while the candidates are
        // planted, and that wait would count as its stall. The single call also keeps the server
        // thread busy until all are in place, so no request handled there can see half of them.
        server.meanwhile([&] {
            DevService &dev = server.dev();
            for (int i = 0; i < kCandidates; ++i) {
                // Number and port make each candidate different: `i` from 0 to 9999 gives ports
                // 1000 to 10999. The modulo keeps the port at 60999 or below for larger counts.
                const QJsonObject candidate{
                    {QStringLiteral("candidate"),
                     QStringLiteral("candidate:%1 1 udp 1 10.0.0.1 %2 typ host").arg(i).arg(1000 + i % 60000)},
                    {QStringLiteral("sdpMid"), QStringLiteral("0")},
                    {QStringLiteral("sdpMLineIndex"), 0}};
                const QJsonObject raw{
                    {QStringLiteral("call_id"), callId},
                    {QStringLiteral("conversation_id"), callChat},
                    {QStringLiteral("from_user_id"), bob},
                    {QStringLiteral("to_user_id"), alice},
                    {QStringLiteral("type"), QStringLiteral("ice")},
                    {QStringLiteral("payload"), QJsonObject{{QStringLiteral("candidate"), candidate}}}};
                last = dev.calls.plantRaw(alice, callChat, raw, true);
            }
        });
        // `last` was written on the server thread but is read only after meanwhile() has returned.
        // A cursor at or past it means the poll has taken in the whole batch.
        const bool passed = waitFor([&pa, &last] { return pa.cursor() >= last; }, 30000);
        settle(300);
        report("10,000 ICE candidates in one poll, call page shown", watch.stop());
        if (!passed)
            std::fprintf(stderr, "the call's poll never passed the candidates\n");
        // The page goes first, while the provider and the controller it shows are still whole;
        // then both calls are reset and waited for.
        nav.popToRoot();
        settle(50);
        run(a.reset());
        run(b.reset());
    }

    ApiConfig::setBaseUrlOverride({});
    // The global pointers refer to locals of main, so they are cleared before those are destroyed.
    SecureStore::setInstance(nullptr);
    Preferences::setInstance(nullptr);
    return 0;
}
