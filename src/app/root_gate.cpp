#include "app/root_gate.h"

#include "widgets/error_page.h"
#include "widgets/navigator.h"
#include "providers/call_provider.h"
#include "screens/login_screen.h"
#include "net/api_exception.h"
#include "net/api_client.h"
#include "services/notifications/app_presence.h"
#include "chat/chat_service.h"
#include "links/deep_link_service.h"
#include "theme/app_theme.h"
#include "platform/window_host.h"
#include "services/notifications/notification_service.h"
#include "utils/logging.h"
#include "widgets/snack_bar.h"
#include "widgets/yurntesk_logo.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace {
QWidget *makeSplash()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("splash"));
    page->setAttribute(Qt::WA_StyledBackground);
    page->setStyleSheet(QStringLiteral("#splash { background: %1; }").arg(AppTheme::css(AppTheme::surface)));
    auto *layout = new QVBoxLayout(page);
    layout->addWidget(new YurnTeskLogo(YurnTeskLogoStyle::stacked, 96, page), 0, Qt::AlignCenter);
    return page;
}

// Stands in for the home screen until it is set with setHomeFactory.
QWidget *makeHomePlaceholder(const AppContext &ctx)
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("homePlaceholder"));
    auto *layout = new QVBoxLayout(page);
    auto *title = new QLabel(QStringLiteral("Chats"), page);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto *out = new QPushButton(QStringLiteral("Log out"), page);
    out->setObjectName(QStringLiteral("logoutButton"));
    layout->addWidget(out, 0, Qt::AlignCenter);
    AuthProvider *auth = ctx.auth;
    QObject::connect(out, &QPushButton::clicked, page, [auth]() {
        if (auth)
            auth->logout();
    });
    return page;
}
} // namespace

RootGate::RootGate(AppContext ctx, QWidget *parent) : QWidget(parent), m_ctx(ctx), m_stack(new QStackedLayout(this))
{
    setObjectName(QStringLiteral("rootGate"));
    m_stack->setContentsMargins(0, 0, 0, 0);
    if (m_ctx.auth)
        connect(m_ctx.auth, &AuthProvider::changed, this, &RootGate::build);
    if (auto *guiApp = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(guiApp, &QGuiApplication::applicationStateChanged, this, &RootGate::onLifecycleChanged);
    build();
}

RootGate::~RootGate() = default;

LoginScreen *RootGate::loginScreen() const
{
    return m_login;
}

QWidget *RootGate::currentPage() const
{
    return m_page;
}

void RootGate::build()
{
    if (!m_ctx.auth)
        return;
    if (!m_firstFrameScheduled) {
        m_firstFrameScheduled = true;
        QTimer::singleShot(0, this, &RootGate::runFirstFrameActions);
    }
    const AuthStatus status = m_ctx.auth->status();
    if (m_lastStatus == status)
        return;
    m_lastStatus = status;
    QTimer::singleShot(0, this, [this, status]() { runStatusActions(status); });

    switch (status) {
    case AuthStatus::unknown: showPage(makeSplash()); break;
    case AuthStatus::authenticated: showPage(ErrorPage::build([this]() { return makeHome(); })); break;
    case AuthStatus::unauthenticated: {
        auto *login = new LoginScreen(m_ctx);
        connect(login, &LoginScreen::registerRequested, this, [this]() {
            if (!m_registerFactory || !m_ctx.navigator)
                return;
            const PageFactory factory = m_registerFactory;
            const AppContext ctx = m_ctx;
            m_ctx.navigator->open(ErrorPage::build([&factory, &ctx]() { return factory(ctx); }));
        });
        m_login = login;
        showPage(login);
        // Signed out because the service refused the session: say why, and
        // keep it up until read.
        if (m_ctx.auth->takeSessionEndedNotice())
            SnackBar::show(login, AuthProvider::sessionEndedText(), SnackBar::Duration::Lasting, QStringLiteral("OK"),
                           [] {});
        break;
    }
    }
}

QWidget *RootGate::makeHome()
{
    return m_homeFactory ? m_homeFactory(m_ctx) : makeHomePlaceholder(m_ctx);
}

void RootGate::showPage(QWidget *page)
{
    QWidget *old = m_page;
    m_page = page;
    // Its notices go with it: the sign-in screen's do not outlive the
    // sign-in.
    SnackBar::markPane(page);
    m_stack->addWidget(page);
    m_stack->setCurrentWidget(page);
    if (old) {
        m_stack->removeWidget(old);
        old->hide();
        old->deleteLater();
    }
}

void RootGate::runFirstFrameActions()
{
    m_ctx.presence->setUiInForeground(true);
    if (m_ctx.calls && m_ctx.api)
        m_ctx.calls->coordinator().warmStart(m_ctx.api);
}

QCoro::Task<void> RootGate::runStatusActions(AuthStatus scheduled)
{
    QPointer<RootGate> self(this);
    if (!m_ctx.auth)
        co_return;
    // A status that changed again before its turn came has nothing left to
    // do: the run scheduled for the newer one does its steps. Running them
    // here as well made the signed-out steps run twice, and the second run
    // could land after the next sign-in had begun.
    const AuthStatus status = m_ctx.auth->status();
    if (status != scheduled) {
        Q_EMIT statusActionsDone(scheduled);
        co_return;
    }
    try {
        if (status == AuthStatus::authenticated && m_ctx.auth->user()) {
            const qint64 userId = m_ctx.auth->user()->id();
            if (m_ctx.window)
                m_ctx.window->setSize(WindowSizes::main);
            if (m_ctx.calls)
                m_ctx.calls->coordinator().startPolling(userId);
            if (m_ctx.chat) {
                co_await m_ctx.chat->hydrateFromDisk(userId);
                if (!self)
                    co_return;
            }
            // The background poll sends the stored token on its own, so it
            // waits until the service has answered the token's check. It
            // reads the whole conversation list on its own too: read beside
            // the home screen's first one, both replies of a long list were
            // in memory at once.
            keepAliveWhenReady();
            if (m_ctx.calls) {
                co_await m_ctx.calls->coordinator().persistNativeCallCursor();
                if (!self)
                    co_return;
            }
            // A profile link that arrived while signed out.
            const LinkSession session = linkSessionOf(m_ctx);
            QObject *context = this;
            DeepLinkService *links = m_ctx.deepLinks;
            co_await links->consumePendingIfAuthenticated(context, session);
            if (!self)
                co_return;
        } else if (status == AuthStatus::unauthenticated) {
            if (m_ctx.window)
                m_ctx.window->setSize(WindowSizes::login);
            if (m_ctx.calls) {
                m_ctx.calls->coordinator().stopPolling();
                // A sign-out that did not pass through logout (refused
                // token, deleted account) still closes the call.
                m_ctx.calls->coordinator().endForSignOut();
            }
            if (m_ctx.chat) {
                co_await m_ctx.chat->clearLocalCache();
                if (!self)
                    co_return;
            }
            co_await m_ctx.notifications->stopKeepAlive();
            if (!self)
                co_return;
        }
    } catch (const std::exception &e) {
        // The remaining steps of this change are skipped.
        qCWarning(lcUi) << "sign-in state steps stopped:" << errorText(e);
        if (!self)
            co_return;
    }
    Q_EMIT statusActionsDone(status);
}

QCoro::Task<void> RootGate::keepAliveWhenReady()
{
    QPointer<RootGate> self(this);
    QPointer<ApiClient> api = m_ctx.api;
    QPointer<ChatService> chat = m_ctx.chat;
    if (api && !api->tokenVouched())
        co_await api->tokenChecked();
    if (chat)
        co_await chat->firstListFetched(kKeepAliveAfterListLimit);
    if (!self || !api || api->token().isEmpty() || api->tokenRefused() || !m_ctx.auth
        || m_ctx.auth->status() != AuthStatus::authenticated)
        co_return;
    co_await m_ctx.notifications->startKeepAlive();
}

void RootGate::onLifecycleChanged(Qt::ApplicationState state)
{
    const bool foreground = state == Qt::ApplicationActive;
    m_ctx.presence->setUiInForeground(foreground);
    if (!m_ctx.calls)
        return;
    if (foreground)
        m_ctx.calls->coordinator().onAppResumed();
    else
        m_ctx.calls->coordinator().onAppBackgrounded();
}
