#include "widgets/in_app_browser.h"

#include "platform/plugin_paths.h"
#include "services/checkout_address.h"
#include "theme/app_theme.h"
#include "widgets/progress_ring.h"
#include "widgets/web_view_plugin.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QOpenGLContext>
#include <QPluginLoader>
#include <QPointer>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

// Qt's own hook for the process-wide share context (exported by Qt GUI).
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);

namespace {
constexpr const char *kPluginBaseName = "libyurntesk_webengine.so";

struct EngineState {
    WebViewFactory *factory = nullptr;
    QStringList candidates;
};

EngineState &engine()
{
    static EngineState state;
    return state;
}

// The engine renders through a GL context shared with the window's. Qt
// makes one at start when asked to, which costs every start-up the GL
// driver; made here, only a process that opens a page pays for it.
void ensureShareContext()
{
    if (QOpenGLContext::globalShareContext())
        return;
    auto *context = new QOpenGLContext(QCoreApplication::instance());
    context->setFormat(QSurfaceFormat::defaultFormat());
    context->create();
    qt_gl_set_global_share_context(context);
}

// Loads the plugin once per process; it stays loaded (the engine cannot be
// unloaded safely).
WebViewFactory *loadFactory(QString *failure)
{
    EngineState &e = engine();
    if (e.factory)
        return e.factory;
    ensureShareContext();
    QStringList tried;
    for (const QString &path : InAppBrowser::pluginCandidates()) {
        if (!QFileInfo::exists(path))
            continue;
        auto *loader = new QPluginLoader(path, QCoreApplication::instance());
        loader->setLoadHints(QLibrary::PreventUnloadHint);
        QObject *instance = loader->instance();
        if (auto *factory = qobject_cast<WebViewFactory *>(instance)) {
            e.factory = factory;
            return factory;
        }
        tried << loader->errorString();
        delete loader;
    }
    *failure = tried.isEmpty() ? QStringLiteral("the browser plugin %1 was not found").arg(QString::fromLatin1(kPluginBaseName))
                               : tried.join(QStringLiteral("; "));
    return nullptr;
}
} // namespace

void InAppBrowser::setPluginCandidates(QStringList paths)
{
    engine().candidates = std::move(paths);
}

QStringList InAppBrowser::pluginCandidates()
{
    if (!engine().candidates.isEmpty())
        return engine().candidates;
    return pluginPaths(QString::fromLatin1(kPluginBaseName));
}

bool InAppBrowser::engineLoaded()
{
    return engine().factory != nullptr;
}

InAppBrowser::InAppBrowser(QUrl initialUrl, std::function<void(const QUrl &)> onUrlChanged,
                           std::function<void(bool)> onLoadingChanged, QWidget *parent)
    : QWidget(parent), m_initialUrl(std::move(initialUrl)), m_onUrlChanged(std::move(onUrlChanged)),
      m_onLoadingChanged(std::move(onLoadingChanged))
{
    setObjectName(QStringLiteral("inAppBrowser"));
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);

    auto *spinnerPage = new QWidget(this);
    auto *sp = new QVBoxLayout(spinnerPage);
    sp->addStretch(1);
    sp->addWidget(new ProgressRing(32, 3, AppTheme::primary, spinnerPage), 0, Qt::AlignCenter);
    sp->addStretch(1);
    m_spinner = spinnerPage;
    m_stack->addWidget(spinnerPage);

    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("browserMessage"));
    m_message->setTextFormat(Qt::PlainText);
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setWordWrap(true);
    m_message->setMargin(24);
    m_stack->addWidget(m_message);

    // Not waited for: the page shows a spinner meanwhile.
    QPointer<InAppBrowser> self(this);
    QTimer::singleShot(0, this, [self] {
        if (self)
            self->init();
    });
}

InAppBrowser::~InAppBrowser() = default;

void InAppBrowser::init()
{
    // A refused address costs no engine.
    if (!CheckoutAddress::mayLoad(m_initialUrl)) {
        fail(m_refusedText);
        return;
    }
    QString failure;
    WebViewFactory *factory = loadFactory(&failure);
    if (!factory) {
        fail(QString::fromLatin1(kNeedsEngine) + failure + QLatin1Char(')'));
        return;
    }
    try {
        QPointer<InAppBrowser> self(this);
        WebViewHooks hooks;
        hooks.urlChanged = [self](const QUrl &url) {
            if (self && self->m_onUrlChanged && !url.isEmpty())
                self->m_onUrlChanged(url);
        };
        hooks.loadingChanged = [self](bool loading) {
            if (self && self->m_onLoadingChanged)
                self->m_onLoadingChanged(loading);
        };
        hooks.mayLoad = [](const QUrl &url) { return CheckoutAddress::mayLoad(url); };
        m_view = factory->create(this, std::move(hooks));
        m_stack->addWidget(m_view->widget());
        m_view->load(m_initialUrl);
        m_stack->setCurrentWidget(m_view->widget());
        m_ready = true;
        Q_EMIT readyChanged();
    } catch (const std::exception &e) {
        m_view = nullptr;
        fail(QString::fromLatin1(kNeedsEngine) + QString::fromUtf8(e.what()) + QLatin1Char(')'));
    }
}

void InAppBrowser::fail(const QString &why)
{
    m_error = why;
    m_message->setText(*m_error);
    m_message->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::error.name()));
    m_stack->setCurrentWidget(m_message);
    m_ready = true;
    Q_EMIT readyChanged();
}

void InAppBrowser::reload()
{
    if (m_ready && m_view)
        m_view->reload();
}
