// Heap held per message of an open chat, by holder: the messages parsed
// from the service's JSON, the chat service's cache of them, and the
// message list view (rows and layouts) showing them; and the first frame of
// the view at each size. Run with QT_QPA_PLATFORM=offscreen.
#include "platform/allocator.h"
#include "support/heap_bytes.h"
#include "widgets/chat/message_list_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>

namespace {

// A message as the service sends it: its sender in full with every one.
QJsonObject messageJson(int i)
{
    const qint64 from = i % 2 ? 1 : 2;
    const QJsonObject user{{"id", from},
                           {"name", from == 1 ? "Alice Martin" : "Dave Kowalski"},
                           {"username", from == 1 ? "alice" : "dave"},
                           {"email", from == 1 ? "alice@demo.test" : "dave@demo.test"},
                           {"created_at", "2026-12-16T08:07:32.403Z"},
                           {"updated_at", "2026-12-16T08:07:32.403Z"},
                           {"hide_email", false},
                           {"hide_phone", true},
                           {"is_premium", false}};
    return QJsonObject{{"id", 1000 + i},
                       {"conversation_id", 7},
                       {"user_id", from},
                       {"body", QStringLiteral("Bench message %1 of our chat").arg(i)},
                       {"type", "text"},
                       {"created_at", QDateTime::currentDateTimeUtc().addSecs(i - 20000).toString(Qt::ISODateWithMs)},
                       {"reactions", QJsonArray{}},
                       {"user", user}};
}

} // namespace

int main(int argc, char **argv)
{
    // The allocator set up as the client sets it up.
    tuneAllocator();
    QApplication app(argc, argv);
    std::printf("%8s %14s %14s %14s %16s\n", "messages", "parsed B/msg", "copy B/msg", "view B/msg", "first frame ms");
    for (const int n : {400, 2000, 10000}) {
        QJsonArray items;
        for (int i = 0; i < n; ++i)
            items.append(messageJson(i));
        const size_t base = heapBytes();
        QList<ChatMessage> parsed;
        parsed.reserve(n);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (const QJsonValue &v : items)
            parsed.append(ChatMessage::fromJson(v.toObject(), now));
        const size_t afterParse = heapBytes();
        // A second holder of the same messages (the service's cache beside
        // the screen's list): what one more list of them costs.
        QList<ChatMessage> copy = parsed;
        copy.detach();
        const size_t afterCopy = heapBytes();

        MessageListContext ctx;
        ctx.myUserId = 1;
        ctx.title = QStringLiteral("Dave");
        auto *view = new MessageListView;
        view->resize(700, 700);
        QElapsedTimer timer;
        timer.start();
        view->setMessages(parsed, ctx);
        view->show();
        view->repaint();
        const double frame = double(timer.nsecsElapsed()) / 1e6;
        QCoreApplication::processEvents();
        const size_t afterView = heapBytes();
        std::printf("%8d %14.0f %14.0f %14.0f %16.2f\n", n, double(afterParse - base) / n,
                    double(afterCopy - afterParse) / n, double(afterView - afterCopy) / n, frame);
        delete view;
        copy.clear();
        parsed.clear();
    }
    return 0;
}
