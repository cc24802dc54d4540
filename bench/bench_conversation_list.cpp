// The home list at 50, 2,000 and 20,000 conversations, in process against
// an in-process devserver: the heap held per conversation by the parsed
// list and by the list view, the time from the list in hand to the view's
// first frame, and frame times while scrolling through every row, several
// passes each. A frame is timed by the wall clock and by the CPU time of
// the UI thread: on a loaded machine a long wall time with a short CPU time
// is another process's doing, not the list's. "PSS B/added" is the growth
// of the process's PSS per conversation over the previous size's (the
// first sizes also pay for fonts and caches made once). Run with
// QT_QPA_PLATFORM=offscreen.
//   bench_conversation_list [--passes N] [--sizes 50,2000,20000]
//                           [--show-slow MS]  each frame over MS ms
//   bench_conversation_list --shots DIR   rows of every look at 400 and
//                                         1,400 px, as PNGs, to compare
#include "platform/allocator.h"
#include "support/heap_bytes.h"
#include "support/run_task.h"
#include "dev_service.h"
#include "seed_scale.h"

#include "config/api_config.h"
#include "services/api_client.h"
#include "services/chat_local_store.h"
#include "services/chat_service.h"
#include "widgets/conversation_list_view.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

qint64 threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[size_t(double(v.size() - 1) * q)];
}

// The process's proportional set size, in bytes (0 where unreadable).
size_t pssBytes()
{
    QFile f(QStringLiteral("/proc/self/smaps_rollup"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("Pss:"))
            return size_t(line.mid(4).trimmed().split(' ').value(0).toULongLong()) * 1024;
    }
    return 0;
}

struct Frame {
    double wall = 0;
    double cpu = 0;
};

// Conversations of every look the row has, at fixed times so two runs
// draw the same pixels.
QList<Conversation> lookSamples(qint64 me)
{
    const QDateTime old(QDate(2026, 3, 12), QTime(9, 30), Qt::UTC);
    const User self(UserData{.id = me, .name = QStringLiteral("Alice")});
    QList<Conversation> out;
    const auto add = [&](int i, const QString &name, const QString &body, qint64 unread, bool locked, bool online,
                         bool premium, const QString &type = QStringLiteral("private")) {
        const User peer(UserData{.id = 100 + i, .name = name, .isOnline = online, .isPremium = premium});
        ConversationData c;
        c.id = 1000 + i;
        c.type = type;
        c.name = name;
        c.users = type == QLatin1String("private") ? QList<User>{self, peer} : QList<User>{self};
        ChatMessageData m;
        m.id = 5000 + i;
        m.conversationId = c.id;
        m.userId = peer.id();
        m.body = body;
        m.createdAt = old.addDays(-i);
        c.latestMessage = ChatMessage(std::move(m));
        c.unreadCount = unread;
        c.isLocked = locked;
        c.isUnlocked = !locked;
        if (type != QLatin1String("private"))
            c.memberCount = 12;
        out.append(Conversation(std::move(c)));
    };
    add(1, QStringLiteral("Bob Stone"), QStringLiteral("See you at the station at nine"), 3, false, true, false);
    add(2, QStringLiteral("Carol"), QStringLiteral("Hovered row"), 0, false, false, true);
    add(3, QStringLiteral("Dave Selected"), QStringLiteral("The selected row"), 120, false, true, false);
    add(4, QStringLiteral("Erin"), QStringLiteral("secret"), 0, true, false, false);
    add(5, QStringLiteral("Hiking club"), QStringLiteral("Photos from Sunday 📷 are up 🎉"), 12, false, false, false,
        QStringLiteral("group"));
    add(6, QStringLiteral("Town news"), QStringLiteral("The market opens late on Friday"), 0, false, false, false,
        QStringLiteral("channel"));
    add(7, QStringLiteral("A name long enough that the row has to cut it short before the time"),
        QStringLiteral("And a preview long enough that it has to be cut short too, well before the edge of the "
                       "row, even at fourteen hundred pixels: more words, more words, more words, more words"),
        7, true, true, true);
    add(8, QStringLiteral("Frank"), QString(), 0, false, true, false);
    return out;
}

int shots(const QString &dir)
{
    QDir().mkpath(dir);
    const qint64 me = 1;
    const QList<Conversation> list = lookSamples(me);
    for (const int width : {400, 1400}) {
        ConversationListView view;
        view.resize(width, ConversationListView::kRowHeight * int(list.size()) + 4);
        view.show();
        view.setContent({}, list, me, list[2].id());
        QCoreApplication::processEvents();
        const QRect hovered = view.rowRect(1);
        QMouseEvent move(QEvent::MouseMove, QPointF(hovered.center()), view.viewport()->mapToGlobal(hovered.center()),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &move);
        QCoreApplication::processEvents();
        const QString file = QDir(dir).filePath(QStringLiteral("list-%1.png").arg(width));
        if (!view.grab().save(file))
            return 1;
        std::printf("%s\n", qPrintable(file));
    }
    return 0;
}

// Where a parsed conversation's bytes go: each part read again on its own
// from its JSON, so parts shared through the list are counted once each.
void printParts(const QList<Conversation> &list, qint64 me)
{
    if (list.isEmpty())
        return;
    const auto perChat = [&](size_t before) { return double(heapBytes() - before) / double(list.size()); };
    QList<Conversation> records;
    QList<User> peers;
    QList<ChatMessage> latest;
    QList<QString> bodies;
    size_t before = heapBytes();
    for (const Conversation &c : list) {
        QJsonObject json = c.toJson();
        json.remove(QStringLiteral("users"));
        json.remove(QStringLiteral("latest_message"));
        records.append(Conversation::fromJson(json));
    }
    const double record = perChat(before);
    before = heapBytes();
    for (const Conversation &c : list) {
        if (const std::optional<User> peer = c.otherUser(me))
            peers.append(User::fromJson(peer->toJson()));
    }
    const double peer = perChat(before);
    before = heapBytes();
    for (const Conversation &c : list) {
        if (!c.latestMessage())
            continue;
        QJsonObject json = c.latestMessage()->toJson();
        json.remove(QStringLiteral("user"));
        latest.append(ChatMessage::fromJson(json));
    }
    const double message = perChat(before);
    before = heapBytes();
    for (const ChatMessage &m : latest)
        bodies.append(QString(m.body().constData(), m.body().size()));
    const double body = perChat(before);
    std::printf("%8s parts B/chat: record %.0f, peer user %.0f, latest message %.0f (its body %.0f)\n", "", record,
                peer, message, body);
}

} // namespace

int main(int argc, char **argv)
{
    // The allocator set up as the client sets it up.
    tuneAllocator();
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    int passes = 3;
    double showSlow = 0;
    QList<int> sizes{50, 2000, 20000};
    for (qsizetype i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--shots"))
            return shots(args[i + 1]);
        if (args[i] == QLatin1String("--show-slow"))
            showSlow = args[i + 1].toDouble();
        if (args[i] == QLatin1String("--passes"))
            passes = std::max(1, args[i + 1].toInt());
        if (args[i] == QLatin1String("--sizes")) {
            sizes.clear();
            for (const QString &s : args[i + 1].split(QLatin1Char(',')))
                sizes.append(s.toInt());
        }
    }
    std::printf("%8s %12s %12s %12s %10s %10s | %-32s | %-30s\n", "", "", "", "", "", "", "scroll wall ms",
                "scroll UI-thread CPU ms");
    std::printf("%8s %12s %12s %12s %10s %10s | %10s %10s %10s | %10s %10s %10s %8s\n", "chats", "list B/chat",
                "view B/chat", "PSS B/added", "read ms", "frame ms", "p99", "max", "max pass", "p99", "max", ">16",
                "frames");
    bool scrollOk = true;
    bool frameOk = true;
    double frame50 = 0;
    size_t lastGrown = 0;
    qsizetype lastSize = 0;
    for (const int n : sizes) {
        DevService server;
        server.seedDemo();
        seedScale(server, n, 0);
        if (!server.start(0))
            return 1;
        ApiConfig::setBaseUrlOverride(server.apiBase());
        ApiClient api;
        const qint64 alice = *server.userIdByLogin(QStringLiteral("alice"));
        api.setTokenInMemory(server.issueToken(alice));
        ChatService chat(&api, &ChatLocalStore::instance());

        const size_t base = heapBytes();
        const size_t basePss = pssBytes();
        QElapsedTimer timer;
        timer.start();
        QList<Conversation> list = run(chat.conversations(benchRequests()));
        const double read = ms(timer.nsecsElapsed());
        const size_t afterList = heapBytes();
        printParts(list, alice);
        const size_t afterParts = heapBytes();

        auto *view = new ConversationListView;
        view->resize(340, 700);
        view->show();
        timer.restart();
        view->setContent({}, list, alice, std::nullopt);
        view->repaint();
        const double frame = ms(timer.nsecsElapsed());
        QCoreApplication::processEvents();
        if (n == sizes.first())
            frame50 = frame;

        // Rows are laid out in batches after the first frame: all of them first.
        QScrollBar *bar = view->verticalScrollBar();
        const int fullRange = int(list.size()) * ConversationListView::kRowHeight - view->viewport()->height();
        QElapsedTimer layout;
        layout.start();
        while (bar->maximum() < fullRange && layout.elapsed() < 60000)
            QCoreApplication::processEvents();
        const size_t afterView = heapBytes();
        const size_t viewPss = pssBytes();
        // Per conversation added since the smaller list: what the first
        // view and its fonts cost once is left out.
        const size_t grown = viewPss > basePss ? viewPss - basePss : 0;

        // One wheel notch at a time from the top to the bottom, then back up,
        // `passes` times; the first pass meets every row for the first time.
        std::vector<Frame> frames;
        std::vector<double> passMax;
        const int step = 3 * ConversationListView::kRowHeight;
        for (int pass = 0; pass < passes; ++pass) {
            double worst = 0;
            const bool down = pass % 2 == 0;
            for (int i = 0; i * step <= bar->maximum(); ++i) {
                const int v = down ? i * step : bar->maximum() - i * step;
                QElapsedTimer f;
                const qint64 cpu0 = threadCpuNs();
                f.start();
                bar->setValue(v);
                view->viewport()->repaint();
                const Frame fr{ms(f.nsecsElapsed()), ms(threadCpuNs() - cpu0)};
                frames.push_back(fr);
                if (showSlow > 0 && std::max(fr.wall, fr.cpu) > showSlow)
                    std::printf("  slow frame: pass %d, top row %d, wall %.2f ms, cpu %.2f ms\n", pass,
                                v / ConversationListView::kRowHeight, fr.wall, fr.cpu);
                worst = std::max(worst, fr.wall);
            }
            passMax.push_back(worst);
        }
        std::vector<double> wall;
        std::vector<double> cpu;
        for (const Frame &f : frames) {
            wall.push_back(f.wall);
            cpu.push_back(f.cpu);
        }
        const long overCpu = std::count_if(cpu.begin(), cpu.end(), [](double c) { return c > 16; });
        // The best pass: a load spike of the machine rarely hits every pass
        // at once, a slow frame of the list does.
        const double bestPassMax = passMax.empty() ? 0 : *std::min_element(passMax.begin(), passMax.end());
        const double cpuMax = percentile(cpu, 1.0);
        std::printf("%8d %12.0f %12.0f %12.0f %10.2f %10.2f | %10.2f %10.2f %10.2f | %10.2f %10.2f %10ld %8zu\n", n,
                    double(afterList - base) / list.size(), double(afterView - afterParts) / list.size(),
                    (double(grown) - double(lastGrown)) / double(list.size() - lastSize), read, frame,
                    percentile(wall, 0.99), percentile(wall, 1.0), bestPassMax, percentile(cpu, 0.99), cpuMax, overCpu,
                    frames.size());
        scrollOk = scrollOk && cpuMax <= 16 && bestPassMax <= 16;
        frameOk = frameOk && frame <= 2 * std::max(frame50, 1.0);
        // A reload as the client gets one: every conversation a new copy
        // (read again from the reply), one of them changed in place, then
        // one moved to the top by a new message. UI-thread CPU of taking
        // the list and painting the frame after.
        const auto reloadMs = [&](const QList<Conversation> &next) {
            const qint64 cpu0 = threadCpuNs();
            view->setContent({}, next, alice, std::nullopt);
            view->viewport()->repaint();
            return ms(threadCpuNs() - cpu0);
        };
        QList<Conversation> reread;
        reread.reserve(list.size());
        for (const Conversation &c : list)
            reread.append(Conversation(ConversationData(c.data())));
        const qsizetype mid = reread.size() / 2;
        ConversationData changedData = reread[mid].data();
        changedData.unreadCount += 1;
        reread[mid] = Conversation(std::move(changedData));
        const double reloadChanged = reloadMs(reread);
        reread.move(mid, 0);
        const double reloadMoved = reloadMs(reread);
        std::printf("%8s reload with one changed %.2f ms, with one moved to the top %.2f ms (UI-thread CPU of "
                    "taking the list and the frame after)\n",
                    "", reloadChanged, reloadMoved);
        lastGrown = grown;
        lastSize = list.size();
        delete view;
        ApiConfig::setBaseUrlOverride({});
    }
    std::printf("aim: no scroll frame over 16 ms of UI-thread CPU and a pass with none over 16 ms of wall time: %s\n",
                scrollOk ? "met" : "missed");
    std::printf("aim: list in hand to first frame within 2x of the smallest list (at least 1 ms): %s\n",
                frameOk ? "met" : "missed");
    return 0;
}
