// The embedded browser on Qt WebEngine, built as a plugin so that only a
// checkout pays for the engine.
#include "widgets/web_view_plugin.h"

#include <QObject>
#include <QQuickWindow>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include <stdexcept>

namespace {

// Refuses every request the address rule refuses, subresources included;
// inline data of the page itself stays allowed.
class AddressGuard : public QWebEngineUrlRequestInterceptor {
public:
    AddressGuard(std::function<bool(const QUrl &)> mayLoad, QObject *parent)
        : QWebEngineUrlRequestInterceptor(parent)
        , m_mayLoad(std::move(mayLoad))
    {
    }
    void interceptRequest(QWebEngineUrlRequestInfo &info) override
    {
        const QUrl url = info.requestUrl();
        const QString scheme = url.scheme().toLower();
        if (scheme == QLatin1String("data") || scheme == QLatin1String("blob"))
            return;
        if (!m_mayLoad || !m_mayLoad(url))
            info.block(true);
    }

private:
    std::function<bool(const QUrl &)> m_mayLoad;
};

class GuardedPage : public QWebEnginePage {
public:
    GuardedPage(QWebEngineProfile *profile, std::function<bool(const QUrl &)> mayLoad,
                std::function<void(const QString &)> alert, QObject *parent)
        : QWebEnginePage(profile, parent)
        , m_mayLoad(std::move(mayLoad))
        , m_alert(std::move(alert))
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool) override { return m_mayLoad && m_mayLoad(url); }
    // Pop-ups are denied.
    QWebEnginePage *createWindow(WebWindowType) override { return nullptr; }
    // The engine's own dialogs are modal and wait for an answer: a page
    // that loops alert() would hold the whole client. These return at once.
    void javaScriptAlert(const QUrl &, const QString &text) override
    {
        if (m_alert)
            m_alert(text);
    }
    bool javaScriptConfirm(const QUrl &, const QString &) override { return false; }
    bool javaScriptPrompt(const QUrl &, const QString &, const QString &, QString *) override { return false; }

private:
    std::function<bool(const QUrl &)> m_mayLoad;
    std::function<void(const QString &)> m_alert;
};

class EngineView : public WebView {
public:
    EngineView(QWidget *parent, WebViewHooks hooks) : m_hooks(std::move(hooks))
    {
        m_view = new QWebEngineView(parent);
        // Off the record: nothing of the page is kept on disk.
        // The profile must outlive its page: both are ended in order when
        // the view goes.
        m_profile = new QWebEngineProfile;
        auto *profile = m_profile;
        profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
        profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
        profile->setUrlRequestInterceptor(new AddressGuard(m_hooks.mayLoad, profile));
        auto *page = new GuardedPage(profile, m_hooks.mayLoad, m_hooks.alert, nullptr);
        m_page = page;
        QWebEngineSettings *s = page->settings();
        s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
        s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        s->setAttribute(QWebEngineSettings::LocalStorageEnabled, false);
        s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
        s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
        s->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
        s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
        s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
        // A link to another scheme (mailto:, a registered app) never starts
        // a program of this computer.
        s->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
        page->setBackgroundColor(Qt::white);
        // No web channel is ever set: pages see no object of the client.
        m_view->setPage(page);
        QObject::connect(page, &QWebEnginePage::urlChanged, m_view, [this](const QUrl &url) {
            if (!url.isEmpty() && m_hooks.urlChanged)
                m_hooks.urlChanged(url);
        });
        QObject::connect(page, &QWebEnginePage::loadStarted, m_view, [this] {
            if (m_hooks.loadingChanged)
                m_hooks.loadingChanged(true);
        });
        QObject::connect(page, &QWebEnginePage::loadFinished, m_view, [this](bool) {
            if (m_hooks.loadingChanged)
                m_hooks.loadingChanged(false);
        });
        QObject::connect(m_view, &QObject::destroyed, [this] {
            delete m_page;
            delete m_profile;
            delete this;
        });
    }
    ~EngineView() override = default;

    QWidget *widget() const override { return m_view; }
    void load(const QUrl &url) override { m_view->load(url); }
    void reload() override { m_view->reload(); }

private:
    WebViewHooks m_hooks;
    QWebEngineView *m_view = nullptr;
    QWebEnginePage *m_page = nullptr;
    QWebEngineProfile *m_profile = nullptr;
};

} // namespace

class WebEngineBrowserPlugin : public QObject, public WebViewFactory {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID YurnteskWebViewFactory_iid)
    Q_INTERFACES(WebViewFactory)
public:
    // Made when the plugin is loaded, before the engine's first view.
    WebEngineBrowserPlugin()
    {
        // The view draws through Qt Quick. On its GL path the window that
        // holds it must be a GL window, which Qt gets by destroying the
        // already-shown client window and making a new one (a flash, and the
        // window manager loses its place, size and focus). The software path
        // paints like any widget, so the window stays as it was made, and
        // the process needs no GL driver. Qt Quick reads it once, so it is
        // set before anything of the engine exists.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    WebView *create(QWidget *parent, WebViewHooks hooks) override
    {
        if (!parent)
            throw std::runtime_error("no parent view");
        return new EngineView(parent, std::move(hooks));
    }
};

#include "webengine_browser.moc"
