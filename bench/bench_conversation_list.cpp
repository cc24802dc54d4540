// The home list at 50, 2,000 and 20,000 conversations, in process against
// an in-process devserver: the heap held per conversation by the parsed
// list and by the list view, the time from the list in hand to the view's
// first frame, and frame times while scrolling through every row. Run with
// QT_QPA_PLATFORM=offscreen.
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
#include <QElapsedTimer>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    std::printf("%8s %14s %14s %12s %12s %12s %12s %12s %8s\n", "chats", "list B/chat", "view B/chat", "read ms",
                "frame ms", "layout ms", "scroll p99", "scroll max", "frames");
    bool ok = true;
    double frame50 = 0;
    for (const int n : {50, 2000, 20000}) {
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
        QElapsedTimer timer;
        timer.start();
        QList<Conversation> list = run(chat.conversations());
        const double read = ms(timer.nsecsElapsed());
        const size_t afterList = heapBytes();

        auto *view = new ConversationListView;
        view->resize(340, 700);
        view->show();
        timer.restart();
        view->setContent({}, list, alice, std::nullopt);
        view->repaint();
        const double frame = ms(timer.nsecsElapsed());
        QCoreApplication::processEvents();
        if (n == 50)
            frame50 = frame;

        // Rows are laid out in batches after the first frame: all of them first.
        QScrollBar *bar = view->verticalScrollBar();
        const int fullRange = int(list.size()) * ConversationListView::kRowHeight - view->viewport()->height();
        QElapsedTimer layout;
        layout.start();
        while (bar->maximum() < fullRange && layout.elapsed() < 60000)
            QCoreApplication::processEvents();
        const double layoutMs = ms(layout.nsecsElapsed());
        const size_t afterView = heapBytes();

        // One wheel notch at a time from the top to the bottom.
        std::vector<double> frames;
        const int step = 3 * ConversationListView::kRowHeight;
        for (int v = 0; v <= bar->maximum(); v += step) {
            QElapsedTimer f;
            f.start();
            bar->setValue(v);
            view->viewport()->repaint();
            frames.push_back(ms(f.nsecsElapsed()));
        }
        std::sort(frames.begin(), frames.end());
        const double p99 = frames.empty() ? 0 : frames[size_t(double(frames.size() - 1) * 0.99)];
        const double worst = frames.empty() ? 0 : frames.back();
        std::printf("%8d %14.0f %14.0f %12.2f %12.2f %12.2f %12.2f %12.2f %8zu\n", n,
                    double(afterList - base) / list.size(), double(afterView - afterList) / list.size(), read, frame,
                    layoutMs, p99, worst, frames.size());
        ok = ok && worst <= 16 && frame <= 2 * std::max(frame50, 1.0);
        delete view;
        ApiConfig::setBaseUrlOverride({});
    }
    std::printf("aim (every scroll frame < 16 ms, first frame within 2x of 50 chats): %s\n", ok ? "met" : "missed");
    return 0;
}
