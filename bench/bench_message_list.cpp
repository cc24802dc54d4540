// Figures of the chat message list: time to the first painted frame, frame
// times while scrolling through a long history, and the cost of the poll's
// unchanged update. Run with QT_QPA_PLATFORM=offscreen. An optional first
// argument names a PNG file for the first frame.

#include "platform/allocator.h"
#include "widgets/chat/chat_wallpaper.h"
#include "widgets/chat/message_list_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

namespace {

QList<ChatMessage> makeHistory(int n)
{
    const QDateTime start = QDateTime::currentDateTime().addDays(-n / 150 - 1);
    const QStringList bodies = {
        QStringLiteral("ok"),
        QStringLiteral("Are we still on for tomorrow?"),
        QStringLiteral("I pushed the changes, have a look when you get a minute. The build is green again."),
        QStringLiteral("Sure \u2014 see you at 10"),
        QStringLiteral("Long one: the quick brown fox jumps over the lazy dog, again and again, until the line "
                       "has to wrap two or three times inside the bubble of a narrow window.\nSecond paragraph."),
    };
    QList<ChatMessage> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        ChatMessageData d;
        d.id = i + 1;
        d.conversationId = 1;
        d.userId = (i / 3) % 3 + 1;
        d.body = bodies[i % bodies.size()];
        d.createdAt = start.addSecs(qint64(i) * 600);
        d.user = User(UserData{.id = d.userId, .name = QStringLiteral("Member %1").arg(d.userId)});
        if (i % 7 == 0)
            d.reactions = {{QStringLiteral("+"), 2, i % 2 == 0}};
        if (i % 11 == 0) {
            d.type = QStringLiteral("file");
            d.attachmentUrl = QStringLiteral("/storage/files/report-%1.pdf").arg(i);
            d.attachmentName = QStringLiteral("report-%1.pdf").arg(i);
        }
        out.append(ChatMessage(d));
    }
    return out;
}

MessageListContext groupContext()
{
    MessageListContext ctx;
    ctx.myUserId = 1;
    ctx.isGroup = true;
    ctx.title = QStringLiteral("Team");
    return ctx;
}

double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

// CPU time of the whole process (painting may use worker threads); unlike
// wall time it leaves out waiting for a busy machine.
qint64 cpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void printFrames(const char *what, std::vector<double> frames)
{
    std::sort(frames.begin(), frames.end());
    const double median = frames[frames.size() / 2];
    const double p95 = frames[std::min(frames.size() - 1, frames.size() * 95 / 100)];
    std::printf("scroll through 2000 messages, %s: %zu frames, median %.3f ms, p95 %.3f ms, max %.3f ms\n", what,
                frames.size(), median, p95, frames.back());
}

} // namespace

int main(int argc, char **argv)
{
    // The allocator set up as the client sets it up.
    tuneAllocator();
    QApplication app(argc, argv);
    const QSize size(420, 700);

    // First frame with 400 messages: building the view, measuring the rows
    // and painting wallpaper and list once. The first view of the process
    // also pays for loading fonts and glyphs; a chat opened later does not.
    const QList<ChatMessage> first = makeHistory(400);
    QElapsedTimer timer;
    qint64 coldFrame = 0;
    {
        timer.start();
        auto *coldList = new MessageListView;
        ChatWallpaper coldWallpaper(coldList);
        coldWallpaper.resize(size);
        coldList->setMessages(first, groupContext());
        QImage frame(size, QImage::Format_ARGB32_Premultiplied);
        coldWallpaper.render(&frame);
        coldFrame = timer.nsecsElapsed();
    }
    std::printf("first frame, 400 messages, first view of the process: %.2f ms\n", ms(coldFrame));

    timer.restart();
    auto *list = new MessageListView;
    ChatWallpaper wallpaper(list);
    wallpaper.resize(size);
    list->setMessages(first, groupContext());
    const qint64 measured = timer.nsecsElapsed();
    QImage frame(size, QImage::Format_ARGB32_Premultiplied);
    wallpaper.render(&frame);
    const qint64 firstFrame = timer.nsecsElapsed();
    std::printf("first frame, 400 messages, a later view: %.2f ms (rows measured in %.2f ms)\n", ms(firstFrame),
                ms(measured));
    if (argc > 1)
        frame.save(QString::fromLocal8Bit(argv[1]));

    // The poll's unchanged update.
    timer.restart();
    constexpr int kPolls = 100;
    for (int i = 0; i < kPolls; ++i)
        list->setMessages(first, groupContext());
    std::printf("unchanged update, 400 messages, same list: %.4f ms each\n", ms(timer.nsecsElapsed()) / kPolls);
    QList<ChatMessage> rebuilt;
    for (const ChatMessage &m : first)
        rebuilt.append(ChatMessage(m.data()));
    timer.restart();
    for (int i = 0; i < kPolls; ++i)
        list->setMessages(i % 2 ? first : rebuilt, groupContext());
    std::printf("unchanged update, 400 messages, equal list rebuilt: %.4f ms each\n",
                ms(timer.nsecsElapsed()) / kPolls);

    // 2,000 messages: one full measure, then frames from the newest to the
    // oldest message in steps of a wheel notch.
    const QList<ChatMessage> history = makeHistory(2000);
    timer.restart();
    list->setMessages(history, groupContext());
    std::printf("update to 2000 messages (1600 new rows measured): %.2f ms\n", ms(timer.nsecsElapsed()));

    QScrollBar *bar = list->verticalScrollBar();
    bar->setValue(bar->maximum());
    std::vector<double> frames;
    std::vector<double> cpuFrames;
    QImage scrollFrame(size, QImage::Format_ARGB32_Premultiplied);
    for (int value = bar->maximum(); value >= 0; value -= 40) {
        const qint64 cpu0 = cpuNs();
        timer.restart();
        bar->setValue(value);
        wallpaper.render(&scrollFrame);
        frames.push_back(ms(timer.nsecsElapsed()));
        cpuFrames.push_back(ms(cpuNs() - cpu0));
    }
    printFrames("wall time", frames);
    printFrames("cpu time", cpuFrames);
    const double maxFrame = *std::max_element(frames.begin(), frames.end());

    // A width change measures every row again.
    timer.restart();
    wallpaper.resize(size.width() + 120, size.height());
    wallpaper.render(&scrollFrame);
    std::printf("resize with 2000 messages (all rows re-measured) and paint: %.2f ms\n", ms(timer.nsecsElapsed()));

    const bool ok = ms(coldFrame) < 100 && ms(firstFrame) < 100 && maxFrame < 16;
    std::printf("aim (first frame < 100 ms, every frame < 16 ms): %s\n", ok ? "met" : "missed");
    return 0;
}
