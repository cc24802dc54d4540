#include "app/yurntesk_app.h"

#include "app/navigator.h"
#include "app/root_gate.h"
#include "platform/desktop_host.h"
#include "providers/auth_provider.h"
#include "providers/call_provider.h"
#include "screens/register_screen.h"
#include "services/api_client.h"
#include "services/auth_service.h"
#include "services/call_signaling_service.h"
#include "services/chat_service.h"
#include "services/webrtc_call_controller.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

YurnTeskApp::YurnTeskApp(QObject *parent)
    : QObject(parent)
    , m_api(std::make_unique<ApiClient>())
    , m_authService(std::make_unique<AuthService>(m_api.get()))
    , m_chat(std::make_unique<ChatService>(m_api.get()))
    , m_signaling(std::make_unique<CallSignalingService>(m_api.get()))
    , m_webrtc(std::make_unique<WebRtcCallController>(m_signaling.get()))
    , m_calls(std::make_unique<CallProvider>(m_signaling.get(), m_webrtc.get()))
    , m_auth(std::make_unique<AuthProvider>(m_api.get(), m_authService.get()))
{
    m_ctx.api = m_api.get();
    m_ctx.authService = m_authService.get();
    m_ctx.chat = m_chat.get();
    m_ctx.signaling = m_signaling.get();
    m_ctx.webrtc = m_webrtc.get();
    m_ctx.calls = m_calls.get();
    m_ctx.auth = m_auth.get();

    m_window = std::make_unique<QWidget>();
    m_window->setObjectName(QStringLiteral("mainWindow"));
    m_window->setWindowTitle(QStringLiteral("YurnTesk"));
    m_window->resize(kLoginWidth, kLoginHeight);
    auto *layout = new QVBoxLayout(m_window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto *navigator = new Navigator(m_window.get());
    layout->addWidget(navigator);
    m_ctx.navigator = navigator;

    m_calls->setNavigatorKey(navigator);
    m_calls->setNameLookup([this](qint64 id) { return displayNameOf(id); });
    m_calls->setAvatarLookup([this](qint64 id) { return avatarOf(id); });

    // This desktop is its own host: the layout requests resize this window.
    DesktopHost::instance().setHandler([this](const QString &method, const QVariantMap &args) {
        if (method != QLatin1String("setWindowSize"))
            return;
        const int width = qRound(args.value(QStringLiteral("width")).toDouble());
        const int height = qRound(args.value(QStringLiteral("height")).toDouble());
        if (width > 0 && height > 0)
            applyWindowSize(width, height, args.value(QStringLiteral("center")).toBool());
    });

    auto *gate = new RootGate(m_ctx);
    m_gate = gate;
    gate->setRegisterFactory([](const AppContext &c) -> QWidget * { return new RegisterScreen(c); });
    navigator->setRoot(gate);
}

YurnTeskApp::~YurnTeskApp()
{
    DesktopHost::instance().setHandler({});
    // Screens go before the services they point at.
    m_window.reset();
}

RootGate *YurnTeskApp::gate() const
{
    return m_gate;
}

void YurnTeskApp::start()
{
    m_auth->bootstrap();
}

namespace {
template <typename F>
std::optional<QString> findMember(const ChatService *chat, qint64 userId, F pick)
{
    if (!chat || !chat->cachedConversations())
        return std::nullopt;
    for (const Conversation &c : *chat->cachedConversations()) {
        for (const User &u : c.users()) {
            if (u.id() == userId)
                return pick(u);
        }
    }
    return std::nullopt;
}
} // namespace

std::optional<QString> YurnTeskApp::displayNameOf(qint64 userId) const
{
    return findMember(m_chat.get(), userId, [](const User &u) { return std::optional<QString>(u.displayName()); });
}

std::optional<QString> YurnTeskApp::avatarOf(qint64 userId) const
{
    return findMember(m_chat.get(), userId, [](const User &u) -> std::optional<QString> {
        const QString resolved = u.resolvedAvatarUrl();
        if (!resolved.isEmpty())
            return resolved;
        return u.avatarUrl();
    });
}

void YurnTeskApp::applyWindowSize(int width, int height, bool center)
{
    QWidget *w = m_window.get();
    if (!w)
        return;
    w->resize(width, height);
    if (!center)
        return;
    QScreen *screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    QRect frame = w->frameGeometry();
    frame.moveCenter(area.center());
    w->move(frame.topLeft());
}
