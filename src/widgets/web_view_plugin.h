#pragma once

#include <QUrl>
#include <QtPlugin>

#include <functional>

class QWidget;

// The embedded browser as the client sees it. Its engine (Qt WebEngine) is
// big, so it lives in a plugin that is loaded on first use; this header is
// all the two sides share (no Qt meta-objects cross it).
class WebView {
public:
    virtual ~WebView() = default;
    // The view to place; owned by the parent given at creation.
    virtual QWidget *widget() const = 0;
    virtual void load(const QUrl &url) = 0;
    virtual void reload() = 0;
};

struct WebViewHooks {
    // Every new URL of the main frame.
    std::function<void(const QUrl &)> urlChanged;
    // True when a load starts, false when it ends.
    std::function<void(bool)> loadingChanged;
    // Whether a page may go to (or load from) an address; refused ones are
    // never requested.
    std::function<bool(const QUrl &)> mayLoad;
    // The page's alert(): the engine goes on at once (confirm() and prompt()
    // are answered "Cancel" without a call), so no dialog of the page can
    // hold the client; the client shows the text inside the page.
    std::function<void(const QString &)> alert;
};

// What the plugin offers. Pages get no pop-up windows, no native objects,
// no storage that outlives the view, and a white background.
class WebViewFactory {
public:
    virtual ~WebViewFactory() = default;
    // Throws std::exception with a short text when the engine cannot start.
    virtual WebView *create(QWidget *parent, WebViewHooks hooks) = 0;
};

#define YurnteskWebViewFactory_iid "com.yurntesk.WebViewFactory/2"
Q_DECLARE_INTERFACE(WebViewFactory, YurnteskWebViewFactory_iid)
