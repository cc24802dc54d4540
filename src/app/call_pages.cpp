/*
 * Connects the call coordinator to the screen through four callbacks: whether pages can be shown,
 * show, close and message. They share one host object, a child of the navigator, which remembers
 * the current call page and what is needed to build the next. Showing a page stores it in the
 * host, ties its layout signals to the window and then waits on the navigator; close and message
 * later find the page through the host.
 */
#include "app/call_pages.h"

#include "platform/window_host.h"
#include "providers/call_provider.h"
#include "widgets/navigator.h"
#include "widgets/snack_bar.h"

namespace {
// Lives with the navigator; remembers the one call page it opened.
class CallPagesHost : public QObject {
public:
    CallPagesHost(CallProvider *calls, Navigator *navigator, WindowHost *window, CallScreen::Timings timings,
                  MediaSource *media)
        : QObject(navigator)
        , navigator(navigator)
        , window(window)
        , timings(timings)
        , media(media)
        , view(calls)
    {
        setObjectName(QStringLiteral("callPagesHost"));
    }
    QPointer<Navigator> navigator;
    WindowHost *window;
    CallScreen::Timings timings;
    MediaSource *media;
    QPointer<CallProvider> view;
    // Becomes null by itself when the page is deleted, so a late close does nothing.
    QPointer<CallScreen> page;
};

void followLayouts(CallPagesHost *host, CallScreen *page)
{
    // Captured as a plain pointer, so the window host has to outlive the connections made here.
    WindowHost *window = host->window;
    if (!window)
        return;
    QObject::connect(page, &CallScreen::layoutWanted, host, [window](CallScreen::WindowLayout layout) {
        if (layout == CallScreen::WindowLayout::share)
            window->enterShareLayout();
        else
            window->enterCallLayout();
    });
    // Tied to the page's destruction, not to a result, so the call layout is left however the page
    // goes away.
    QObject::connect(page, &QObject::destroyed, host, [window] { window->exitCallLayout(); });
}

QCoro::Task<void> showCallPage(QPointer<CallPagesHost> host, CallPageRequest request)
{
    if (!host || !host->navigator || !host->view)
        co_return;
    auto *page = new CallScreen(host->view, request.incoming, host->timings);
    page->setMediaSource(host->media);
    host->page = page;
    // Connected before the push, so a layout the page asks for while being shown is not missed.
    followLayouts(host.data(), page);
    QPointer<Navigator> navigator = host->navigator;
    const QVariant closed = co_await navigator->push(page);
    Q_UNUSED(closed)
}
} // namespace

CallView *installCallPages(CallProvider *calls, Navigator *navigator, WindowHost *window, CallScreen::Timings timings,
                           MediaSource *media)
{
    if (!calls)
        return nullptr;
    if (!navigator) {
        calls->coordinator().setPages({});
        return nullptr;
    }
    // The callbacks hold the host weakly: once the navigator has deleted it, available gives false
    // and the others return without effect.
    QPointer<CallPagesHost> host(new CallPagesHost(calls, navigator, window, timings, media));
    CallPages pages;
    pages.available = [host] { return host && host->navigator; };
    pages.show = [host](CallPageRequest request) { return showCallPage(host, request); };
    pages.close = [host] {
        if (host && host->navigator && host->page)
            host->navigator->removePage(host->page);
    };
    pages.message = [host](QString text) {
        if (!host || !host->navigator)
            return;
        // On the caller's page, not on the call page that is closing.
        Navigator *nav = host->navigator;
        QWidget *top = nav->top();
        // With a chat under the call page the notice goes on the chat; with another page above the
        // call page it goes on that one. If the call page is alone, the navigator's window takes
        // it.
        if (top && top == host->page)
            top = nav->below(top);
        SnackBar::show(top ? top : nav->window(), text);
    };
    calls->coordinator().setPages(pages);
    return calls;
}
