/*
 * Shows a web page through an engine plugin that is loaded on first use and then shared by the
 * whole process. The constructor builds a spinner, a message and an alert box, and leaves the rest
 * to init(), which runs from the event loop. init() checks the address and the sandbox, loads the
 * plugin and creates the view; success and fail() both set m_ready and emit readyChanged(). Page
 * alerts pass through PageDialogGate into a queue, and the first in it is the one on screen.
 */
#include "widgets/in_app_browser.h"

#include "platform/plugin_paths.h"
#include "config/checkout_address.h"
#include "theme/app_theme.h"
#include "theme/style.h"
#include "widgets/progress_ring.h"
#include "widgets/web_view_plugin.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QOpenGLContext>
#include <QPluginLoader>
#include <QPointer>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

#include <unistd.h>

// Qt's own hook for the process-wide share context (exported by Qt GUI).
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);

namespace {
constexpr const char *kPluginBaseName = "libyurntesk_webengine.so";

struct EngineState {
    WebViewFactory *factory = nullptr;
};

// The static is made on the first call and shared by all browsers in the process.
EngineState &engine()
{
    static EngineState state;
    return state;
}

// The engine asks for a process-wide shared GL context as it starts (and
// ends the process without one), even though its pages are drawn in
// software. Qt makes one at start when asked to, which costs every start-up
// the GL driver; made here, only a process that opens a page pays for it.
void ensureShareContext()
{
    if (QOpenGLContext::globalShareContext())
        return;
    // Owned by the application object, so it outlives the browser that needed it first.
    auto *context = new QOpenGLContext(QCoreApplication::instance());
    context->setFormat(QSurfaceFormat::defaultFormat());
    context->create();
    qt_gl_set_global_share_context(context);
}

// Loads the plugin once per process; it stays loaded (the engine cannot be
// unloaded safely).
WebViewFactory *loadFactory(const QStringList &candidates, QString *failure)
{
    EngineState &e = engine();
    if (e.factory)
        return e.factory;
    // Has to come before a plugin is loaded, since the engine looks for the context as it starts.
    ensureShareContext();
    QStringList tried;
    for (const QString &path : candidates) {
        // Missing files are not noted in `tried`; if it stays empty, the failure text says that
        // the plugin was not found.
        if (!QFileInfo::exists(path))
            continue;
        auto *loader = new QPluginLoader(path, QCoreApplication::instance());
        loader->setLoadHints(QLibrary::PreventUnloadHint);
        QObject *instance = loader->instance();
        // instance() is null when loading failed, and the cast of null is null, so a failed load
        // and an object of another type take the same way out.
        if (auto *factory = qobject_cast<WebViewFactory *>(instance)) {
            e.factory = factory;
            return factory;
        }
        tried << loader->errorString();
        // Only a loader that gave no factory is deleted; the one that did stays with the
        // application.
        delete loader;
    }
    *failure = tried.isEmpty()
                   ? QStringLiteral("the browser plugin %1 was not found").arg(QString::fromLatin1(kPluginBaseName))
                   : tried.join(QStringLiteral("; "));
    return nullptr;
}
} // namespace

QStringList InAppBrowser::pluginCandidates()
{
    return pluginPaths(QString::fromLatin1(kPluginBaseName));
}

bool InAppBrowser::engineLoaded()
{
    return engine().factory != nullptr;
}

bool InAppBrowser::sandboxRefusesRoot()
{
    // Only a process whose effective user is root is concerned.
    if (::geteuid() != 0)
        return false;
    // The engine's two ways of turning its sandbox off.
    if (qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        return false;
    const QStringList flags =
        qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return !flags.contains(QStringLiteral("--no-sandbox"))
           && !QCoreApplication::arguments().contains(QStringLiteral("--no-sandbox"));
}

bool PageDialogGate::offer(qint64 nowMs)
{
    if (m_suppressed)
        return false;
    // Times are stored oldest first, so dropping from the front leaves those less than kBurstMs
    // old.
    while (!m_recent.isEmpty() && nowMs - m_recent.first() >= kBurstMs)
        m_recent.removeFirst();
    // Counted before the limit on waiting alerts is checked, so one turned down there still adds
    // to the burst. With this one included, kBurst alerts pass and the next one trips the gate.
    m_recent.append(nowMs);
    if (m_recent.size() > kBurst) {
        // A loop: the one on screen stays until closed, nothing after it.
        m_suppressed = true;
        m_recent.clear();
        // Keeps the count in step with onPageAlert(), which cuts its queue to the first alert.
        m_pending = std::min(m_pending, 1);
        return false;
    }
    // m_pending includes the alert on screen, so one shown and kMaxWaiting waiting are allowed.
    if (m_pending > kMaxWaiting)
        return false;
    ++m_pending;
    return true;
}

// To be called once for each closed alert; tells whether another is waiting. The count never drops
// below zero.
bool PageDialogGate::next()
{
    if (m_pending > 0)
        --m_pending;
    return m_pending > 0;
}

InAppBrowser::InAppBrowser(QUrl initialUrl, std::function<void(const QUrl &)> onUrlChanged,
                           std::function<void(bool)> onLoadingChanged, QWidget *parent)
    : QWidget(parent)
    , m_initialUrl(std::move(initialUrl))
    , m_onUrlChanged(std::move(onUrlChanged))
    , m_onLoadingChanged(std::move(onLoadingChanged))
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

    // The page's alerts: a box over the page, not a window of its own, so
    // Back and closing always reach the page.
    m_alertBox = new QFrame(this);
    m_alertBox->setObjectName(QStringLiteral("pageAlert"));
    m_alertBox->setStyleSheet(
        QStringLiteral("#pageAlert { background: %1; border: 1px solid %2; border-radius: %3px; }")
            .arg(AppTheme::css(AppTheme::surface), AppTheme::divider.name())
            .arg(Style::Radius::card));
    auto *al = new QVBoxLayout(m_alertBox);
    al->setContentsMargins(16, 14, 16, 12);
    al->setSpacing(10);
    m_alertText = new QLabel(m_alertBox);
    m_alertText->setObjectName(QStringLiteral("pageAlertText"));
    m_alertText->setTextFormat(Qt::PlainText);
    m_alertText->setWordWrap(true);
    m_alertText->setFont(Style::font(Style::Text::body));
    al->addWidget(m_alertText);
    m_alertOk = new QPushButton(QStringLiteral("OK"), m_alertBox);
    m_alertOk->setObjectName(QStringLiteral("pageAlertOk"));
    al->addWidget(m_alertOk, 0, Qt::AlignRight);
    connect(m_alertOk, &QPushButton::clicked, this, &InAppBrowser::closeAlert);
    m_alertBox->hide();

    // Not waited for: the page shows a spinner meanwhile.
    QPointer<InAppBrowser> self(this);
    // Runs after the constructor has returned, so the caller can connect to readyChanged() before
    // it is emitted.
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
    // Checked before the engine is loaded: it would end the process.
    if (sandboxRefusesRoot()) {
        fail(QString::fromLatin1(kRootSandbox));
        return;
    }
    QString failure;
    // A non-empty m_enginePlugins replaces the usual paths, but neither list matters once a
    // factory is loaded.
    WebViewFactory *factory = loadFactory(m_enginePlugins.isEmpty() ? pluginCandidates() : m_enginePlugins, &failure);
    if (!factory) {
        fail(QString::fromLatin1(kNeedsEngine) + failure + QLatin1Char(')'));
        return;
    }
    try {
        // The hooks hold a guarded pointer, so a call that comes after the browser is gone does
        // nothing.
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
        hooks.alert = [self](const QString &text) {
            if (self)
                self->onPageAlert(text);
        };
        m_view = factory->create(this, std::move(hooks));
        // The view must be in the stack before setCurrentWidget() can switch to it; until then the
        // spinner shows.
        m_stack->addWidget(m_view->widget());
        m_view->load(m_initialUrl);
        m_stack->setCurrentWidget(m_view->widget());
        m_ready = true;
        Q_EMIT readyChanged();
    } catch (const std::exception &e) {
        // Leaves no view behind, so a later reload() does nothing.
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
    // Ready means that init() has finished, not that a page is shown. It is set before the signal,
    // so slots already see it and the error.
    m_ready = true;
    Q_EMIT readyChanged();
}

void InAppBrowser::reload()
{
    if (m_ready && m_view)
        m_view->reload();
}

void InAppBrowser::onPageAlert(const QString &text)
{
    // One clock for all browsers, started by the first alert; the gate only compares differences
    // between its times.
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    const bool shown = m_gate.offer(clock.elapsed());
    // offer() may just have tripped the gate: the alert on screen stays and the waiting ones go.
    if (m_gate.suppressed())
        m_alerts = m_alerts.mid(0, 1);
    if (!shown)
        return;
    QString line = text.left(kMaxAlertChars);
    // Compares the full text, so the ellipsis appears only when something was cut; the line is
    // then kMaxAlertChars + 1 long.
    if (text.size() > kMaxAlertChars)
        line += QChar(0x2026);
    m_alerts.append(line);
    // A size of 1 means nothing was on screen; otherwise the new alert waits for closeAlert().
    if (m_alerts.size() == 1)
        showNextAlert();
}

std::optional<QString> InAppBrowser::shownAlert() const
{
    // isVisible() is also false while a parent is hidden, so a queued alert is then not reported
    // as shown.
    if (m_alerts.isEmpty() || !m_alertBox->isVisible())
        return std::nullopt;
    return m_alerts.first();
}

void InAppBrowser::closeAlert()
{
    if (m_alerts.isEmpty())
        return;
    // The first entry is the one on screen; the queue and the gate's count go down together.
    m_alerts.removeFirst();
    m_gate.next();
    showNextAlert();
}

void InAppBrowser::showNextAlert()
{
    if (m_alerts.isEmpty()) {
        m_alertBox->hide();
        return;
    }
    m_alertText->setText(m_alerts.first());
    // Comes after the text is set, because the box's height depends on how that text wraps.
    placeAlert();
    m_alertBox->show();
    // The view's widget is created later than the box and would otherwise lie over it.
    m_alertBox->raise();
}

void InAppBrowser::placeAlert()
{
    // At a width of 360 the box gets 328 px and starts at x = 16; at 1000 it gets 420 and starts
    // at 290. Below 32 the width is 0, not negative.
    const int w = std::min(420, std::max(0, width() - 32));
    m_alertBox->setFixedWidth(w);
    // heightForWidth() gives no positive value when the height does not depend on the width; the
    // size hint is used then.
    const int h = m_alertBox->heightForWidth(w) > 0 ? m_alertBox->heightForWidth(w) : m_alertBox->sizeHint().height();
    m_alertBox->setGeometry((width() - w) / 2, 16, w, std::min(h, std::max(0, height() - 32)));
}

void InAppBrowser::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A hidden box can be skipped, since showNextAlert() places it again before showing it.
    if (m_alertBox->isVisible())
        placeAlert();
}
