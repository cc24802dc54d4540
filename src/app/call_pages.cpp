#include "app/call_pages.h"

#include "widgets/navigator.h"
#include "providers/call_provider.h"
#include "screens/call_screen.h"
#include "widgets/snack_bar.h"

#include <QPointer>

namespace {
// Lives with the navigator; remembers the one call page it opened.
class CallPagesHost : public QObject {
public:
    CallPagesHost(CallProvider *calls, Navigator *navigator) : QObject(navigator), calls(calls), navigator(navigator)
    {
        setObjectName(QStringLiteral("callPagesHost"));
    }
    QPointer<CallProvider> calls;
    QPointer<Navigator> navigator;
    QPointer<CallScreen> page;
};

QCoro::Task<void> showCallPage(QPointer<CallPagesHost> host, CallPageRequest request)
{
    if (!host || !host->navigator || !host->calls)
        co_return;
    auto *page = new CallScreen(host->calls, host->calls->webrtc(), request.incoming, request.autoAccept);
    host->page = page;
    QPointer<Navigator> navigator = host->navigator;
    const QVariant closed = co_await navigator->push(page);
    Q_UNUSED(closed)
}
} // namespace

void installCallPages(CallProvider *calls, Navigator *navigator)
{
    if (!calls)
        return;
    if (!navigator) {
        calls->setPages({});
        return;
    }
    QPointer<CallPagesHost> host(new CallPagesHost(calls, navigator));
    CallPages pages;
    pages.available = [host] { return host && host->navigator; };
    pages.show = [host](CallPageRequest request) { return showCallPage(host, request); };
    pages.close = [host] {
        if (host && host->navigator && host->page)
            host->navigator->removePage(host->page);
    };
    pages.message = [host](QString text) {
        if (host && host->navigator)
            SnackBar::show(host->navigator->window(), text);
    };
    calls->setPages(pages);
}
