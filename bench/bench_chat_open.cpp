// Opening a conversation with 400 cached messages: the time from building the
// chat screen to its first painted frame that shows them. Against an
// in-process devserver (the screen's first load and poll go there), with
// QT_QPA_PLATFORM=offscreen. Two roads: the chat service's memory cache, and
// the on-disk store alone (a conversation not yet opened in this session).
// A third case reopens a long chat (1,000 messages in memory, every one with
// its own text) with automatic translation on: the first frame, and how long
// the UI thread stays busy with translations afterwards.
#include "platform/allocator.h"
#include "support/run_task.h"
#include "support/platform_fakes.h"
#include "dev_service.h"

#include "config/api_config.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "providers/auth_provider.h"
#include "screens/chat_screen.h"
#include "net/api_client.h"
#include "services/account/auth_service.h"
#include "chat/chat_local_store.h"
#include "chat/chat_service.h"
#include "chat/conversation_timeline.h"
#include "services/translation/translate_prefs.h"
#include "widgets/chat/message_list_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include <QCoroTask>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {
constexpr int kMessages = 400;
constexpr int kLongMessages = 1000;
constexpr int kRuns = 5;
const QSize kWindow(1000, 700);

void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Ends when a paint of the list's viewport has run while `ready` holds:
// the turn of the event loop after the paint, so the frame is complete.
class FirstFrame : public QObject {
public:
    FirstFrame(QWidget *viewport, std::function<bool()> ready) : m_ready(std::move(ready))
    {
        viewport->installEventFilter(this);
    }
    bool done() const { return m_done; }
    qint64 atNs = 0;

    bool wait(QElapsedTimer &clock, int limitMs)
    {
        m_clock = &clock;
        QTimer::singleShot(limitMs, &m_loop, &QEventLoop::quit);
        if (!m_done)
            m_loop.exec();
        return m_done;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_seen && m_ready()) {
            m_seen = true;
            QTimer::singleShot(0, this, [this] {
                if (m_clock)
                    atNs = m_clock->nsecsElapsed();
                m_done = true;
                m_loop.quit();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<bool()> m_ready;
    QElapsedTimer *m_clock = nullptr;
    QEventLoop m_loop;
    bool m_seen = false;
    bool m_done = false;
};

struct Figures {
    double min = 0, median = 0, max = 0;
};

Figures figuresOf(std::vector<double> runs)
{
    std::sort(runs.begin(), runs.end());
    return {runs.front(), runs[runs.size() / 2], runs.back()};
}

QList<ChatMessage> seedConversation(DevService &dev, qint64 conv, qint64 alice, qint64 bob, int count = kMessages,
                                    bool distinct = false)
{
    const QStringList bodies = {
        QStringLiteral("ok"),
        QStringLiteral("Are we still on for tomorrow?"),
        QStringLiteral("I pushed the changes, have a look when you get a minute. The build is green again."),
        QStringLiteral("Sure \u2014 see you at 10 \U0001F44D"),
        QStringLiteral("Long one: the quick brown fox jumps over the lazy dog, again and again, until the line "
                       "has to wrap two or three times inside the bubble of a narrow window.\nSecond paragraph."),
        QStringLiteral("Link: https://example.org/some/page"),
    };
    const QDateTime start = dev.now().addSecs(-qint64(count) * 900);
    for (int i = 0; i < count; ++i) {
        const qint64 from = (i / 2) % 2 ? bob : alice;
        // Distinct texts: a real history does not repeat, so the translation
        // cache cannot answer for all of it.
        const QString body =
            distinct ? bodies[i % bodies.size()] + QStringLiteral(" #%1").arg(i) : bodies[i % bodies.size()];
        const qint64 id =
            dev.chat.addMessage(conv, from, body, QStringLiteral("text"), {}, start.addSecs(qint64(i) * 900));
        if (i % 9 == 0)
            dev.chat.react(conv, id, from == alice ? bob : alice, QStringLiteral("\u2764\uFE0F"));
    }
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<ChatMessage> out;
    for (const DevChatMessage &m : dev.chat.messages.value(conv))
        out.append(ChatMessage::fromJson(dev.chat.messageJson(m, alice), now));
    return out;
}

// CPU time of the whole process: on a busy machine wall time also counts
// the waits for a core.
qint64 cpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Opened {
    double firstFrameMs = -1;
    double builtMs = 0; // the screen's constructor, cached messages included
    double cpuMs = 0;
    int rows = 0;
    quint64 measured = 0; // row layouts computed up to the first frame
    // With translation on: from building the screen to the last change of
    // the screen's state (wall and process CPU time), and the requests sent.
    double settledMs = 0;
    double settledCpuMs = 0;
    int translateRequests = 0;
    int translated = 0;
};

// One opening: build the screen in a shown window and wait for the first
// frame that paints all cached messages.
Opened openOnce(const AppContext &ctx, const ChatScreenArgs &args, int expectedRows = kMessages,
                DevService *watchTranslations = nullptr)
{
    Opened out;
    auto host = std::make_unique<QWidget>();
    host->resize(kWindow);
    auto *layout = new QVBoxLayout(host.get());
    layout->setContentsMargins(0, 0, 0, 0);

    QElapsedTimer clock;
    clock.start();
    const qint64 cpuStart = cpuNs();
    if (watchTranslations)
        watchTranslations->http().clearRequests();
    auto *screen = new ChatScreen(ctx, args);
    out.builtMs = double(clock.nsecsElapsed()) / 1e6;
    qint64 lastChangeNs = clock.nsecsElapsed();
    qint64 lastChangeCpu = cpuNs();
    QObject::connect(screen->state(), &ChatScreenState::changed, screen, [&] {
        lastChangeNs = clock.nsecsElapsed();
        lastChangeCpu = cpuNs();
    });
    MessageListView *list = screen->messageList();
    FirstFrame frame(list->viewport(), [list, expectedRows] { return list->rowCount() >= expectedRows; });
    layout->addWidget(screen);
    host->show();
    if (frame.wait(clock, 10000)) {
        out.firstFrameMs = double(frame.atNs) / 1e6;
        out.cpuMs = double(cpuNs() - cpuStart) / 1e6;
        out.rows = list->rowCount();
        out.measured = list->measureCount();
    }
    if (watchTranslations && out.firstFrameMs >= 0) {
        // Settled: nothing in flight and no change for half a second.
        while (clock.elapsed() < 20000) {
            settle(20);
            if (!screen->state()->translating().isEmpty() || clock.nsecsElapsed() - lastChangeNs < 500000000LL)
                continue;
            break;
        }
        out.settledMs = double(lastChangeNs) / 1e6;
        out.settledCpuMs = double(lastChangeCpu - cpuStart) / 1e6;
        out.translateRequests =
            int(watchTranslations->http().requestsTo("POST", QStringLiteral("/api/translate")).size());
        out.translated = int(screen->state()->translations().size());
    }
    host.reset();
    settle(30);
    return out;
}

void report(const char *what, const std::vector<double> &runs)
{
    const Figures f = figuresOf(runs);
    std::printf("%s, %d runs: min %.1f ms, median %.1f ms, max %.1f ms (each:", what, int(runs.size()), f.min, f.median,
                f.max);
    for (double r : runs)
        std::printf(" %.1f", r);
    std::printf(")\n");
}
} // namespace

int main(int argc, char **argv)
{
    // The allocator set up as the client sets it up.
    tuneAllocator();
    // Nothing of the real profile is read or written.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toUtf8());
    qunsetenv("YURNTESK_API_BASE");
    QStandardPaths::setTestModeEnabled(true);

    QApplication app(argc, argv);
    // "--long N": the reopened long chat holds N messages.
    int longMessages = kLongMessages;
    const QStringList cli = QCoreApplication::arguments();
    const qsizetype longAt = cli.indexOf(QStringLiteral("--long"));
    if (longAt > 0 && longAt + 1 < cli.size())
        longMessages = std::clamp(cli.at(longAt + 1).toInt(), 1, 100000);
    Preferences prefs;
    Preferences::setInstance(&prefs);
    MemorySecureStore secure;
    SecureStore::setInstance(&secure);
    QTemporaryDir docs;
    ChatLocalStore::instance().setRootFolder(docs.path());

    DevService dev;
    dev.seedDemo();
    if (!dev.start(0)) {
        std::fprintf(stderr, "devserver did not start\n");
        return 1;
    }
    ApiConfig::setBaseUrlOverride(dev.apiBase());

    ApiClient api;
    AuthService authService(&api);
    AuthProvider auth(&api, &authService);
    const QString login = QStringLiteral("alice");
    const QString password = QString::fromLatin1(DevService::kDemoPassword);
    if (!run(auth.login(login, password)) || !auth.user()) {
        std::fprintf(stderr, "sign-in failed\n");
        return 1;
    }
    const qint64 alice = auth.user()->id();
    const qint64 bob = *dev.userIdByLogin(QStringLiteral("bob"));
    const qint64 conv = dev.chat.addConversation({alice, bob});
    const QList<ChatMessage> history = seedConversation(dev, conv, alice, bob);

    auto chat = std::make_unique<ChatService>(&api, &ChatLocalStore::instance());
    run(chat->hydrateFromDisk(alice));
    const QList<Conversation> conversations = run(chat->conversations(benchRequests()));
    Conversation conversation;
    for (const Conversation &c : conversations) {
        if (c.id() == conv)
            conversation = c;
    }
    const ChatScreenArgs args = ChatScreenArgs::fromConversation(conversation, alice, false);
    chat->cacheMessages(conv, history);
    run(ChatLocalStore::instance().flush());

    AppContext ctx;
    ctx.api = &api;
    ctx.authService = &authService;
    ctx.auth = &auth;
    ctx.chat = chat.get();

    // The first screen of the process also loads fonts, glyphs and styles.
    const Opened cold = openOnce(ctx, args);
    if (cold.firstFrameMs < 0) {
        std::fprintf(stderr, "the first frame never came\n");
        return 1;
    }
    std::printf("first frame, %d messages from memory, first screen of the process: %.1f ms\n", cold.rows,
                cold.firstFrameMs);

    std::vector<double> memoryRuns, memoryBuilt, memoryCpu;
    quint64 lastMeasured = 0;
    for (int i = 0; i < kRuns; ++i) {
        const Opened o = openOnce(ctx, args);
        if (o.firstFrameMs < 0) {
            std::fprintf(stderr, "the first frame never came (run %d)\n", i + 1);
            return 1;
        }
        memoryRuns.push_back(o.firstFrameMs);
        memoryBuilt.push_back(o.builtMs);
        memoryCpu.push_back(o.cpuMs);
        lastMeasured = o.measured;
    }
    report("first frame, 400 messages from the memory cache", memoryRuns);
    report("  of which building the screen", memoryBuilt);
    report("  process CPU time to the first frame", memoryCpu);
    std::printf("  row layouts computed for %d messages up to the first frame: %llu\n", kMessages,
                static_cast<unsigned long long>(lastMeasured));

    // The disk road: a chat service that has not read this conversation yet
    // (the store stays bound to alice; hydrating would preload it).
    run(ChatLocalStore::instance().flush());
    std::vector<double> diskRuns, diskCpu;
    for (int i = 0; i < kRuns; ++i) {
        auto fresh = std::make_unique<ChatService>(&api, &ChatLocalStore::instance());
        ctx.chat = fresh.get();
        const Opened o = openOnce(ctx, args);
        ctx.chat = nullptr;
        if (o.firstFrameMs < 0) {
            std::fprintf(stderr, "the disk cache never showed (run %d)\n", i + 1);
            return 1;
        }
        diskRuns.push_back(o.firstFrameMs);
        diskCpu.push_back(o.cpuMs);
        lastMeasured = o.measured;
    }
    report("first frame, 400 messages from the local store", diskRuns);
    report("  process CPU time to that frame", diskCpu);
    std::printf("  row layouts computed for %d messages up to that frame: %llu\n", kMessages,
                static_cast<unsigned long long>(lastMeasured));

    // The long chat, reopened with translation on. The first opening of it
    // fills the translation cache as far as it goes; the runs reopen it.
    const qint64 longConv = dev.chat.addConversation({alice, bob});
    const QList<ChatMessage> longHistory = seedConversation(dev, longConv, alice, bob, longMessages, true);
    ctx.chat = chat.get();
    run(chat->conversations(benchRequests()));
    ChatScreenArgs longArgs = args;
    longArgs.conversationId = longConv;
    chat->cacheMessages(longConv, longHistory);
    TranslatePrefs::setTargetCode(QStringLiteral("de"));
    TranslatePrefs::setAutoEnabled(true);
    const Opened longFirst = openOnce(ctx, longArgs, longMessages, &dev);
    if (longFirst.firstFrameMs < 0) {
        std::fprintf(stderr, "the long chat never showed\n");
        return 1;
    }
    std::vector<double> longRuns, longCpu, longSettled, longSettledCpu;
    Opened longLast;
    for (int i = 0; i < kRuns; ++i) {
        const Opened o = openOnce(ctx, longArgs, longMessages, &dev);
        if (o.firstFrameMs < 0) {
            std::fprintf(stderr, "the long chat never showed (run %d)\n", i + 1);
            return 1;
        }
        longRuns.push_back(o.firstFrameMs);
        longCpu.push_back(o.cpuMs);
        longSettled.push_back(o.settledMs);
        longSettledCpu.push_back(o.settledCpuMs);
        longLast = o;
    }
    TranslatePrefs::setAutoEnabled(false);
    std::printf("long chat, first opening with translation on: first frame %.1f ms, settled after %.1f ms "
                "(%.1f ms CPU), %d translation requests, %d lines\n",
                longFirst.firstFrameMs, longFirst.settledMs, longFirst.settledCpuMs, longFirst.translateRequests,
                longFirst.translated);
    const std::string longLabel =
        "first frame, " + std::to_string(longMessages) + " messages from memory, translation on";
    report(longLabel.c_str(), longRuns);
    report("  process CPU time to the first frame", longCpu);
    report("  last state change after opening", longSettled);
    report("  process CPU time to the last state change", longSettledCpu);
    std::printf("  row layouts computed up to the first frame: %llu; translation requests per reopening: %d; "
                "lines: %d\n",
                static_cast<unsigned long long>(longLast.measured), longLast.translateRequests, longLast.translated);

    const Figures f = figuresOf(memoryRuns);
    const Figures lf = figuresOf(longRuns);
    std::printf("aim: first frame under 100 ms from memory: %s\n", f.median < 100.0 ? "met" : "missed");
    std::printf("aim: first frame under 100 ms, long chat with translation: %s\n",
                lf.median < 100.0 ? "met" : "missed");
    ApiConfig::setBaseUrlOverride({});
    SecureStore::setInstance(nullptr);
    Preferences::setInstance(nullptr);
    return 0;
}
