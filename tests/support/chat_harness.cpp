/*
 * Hosts a chat screen for widget tests on top of one session. Call signIn(), then showWindow(),
 * then open(), because open() pushes onto the navigator that showWindow() makes. The destructor
 * calls tearDown() for tests that did not.
 */
#include "support/chat_harness.h"

#include "screens/app_context.h"
#include "widgets/navigator.h"
#include "screens/chat_screen.h"
#include "support/test_env.h"

#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

ChatScreenHarness::ChatScreenHarness()
{
    SecureStore::setInstance(&secure);
    session = std::make_unique<SessionServices>();
}

ChatScreenHarness::~ChatScreenHarness()
{
    tearDown();
}

void ChatScreenHarness::signIn(const QString &login, qint64 userId)
{
    session->signIn(login);
    await(session->chat.hydrateFromDisk(userId));
}

void ChatScreenHarness::showWindow()
{
    m_window = std::make_unique<QWidget>();
    m_window->resize(700, 800);
    auto *layout = new QVBoxLayout(m_window.get());
    m_nav = new Navigator;
    layout->addWidget(m_nav);
    m_nav->setRoot(new QLabel(QStringLiteral("home")));
    m_window->show();
}

void ChatScreenHarness::closeWindow()
{
    m_window.reset();
    // The layout made the navigator a child of the window, so it has just been deleted with it and
    // only the pointer needs clearing.
    m_nav = nullptr;
    QTest::qWait(20);
}

void ChatScreenHarness::tearDown()
{
    if (m_down)
        return;
    // Set before the work, so an explicit call followed by the destructor tears down once.
    m_down = true;
    closeWindow();
    QTest::qWait(30);
    session->store.close();
    SecureStore::setInstance(nullptr);
}

ChatScreen *ChatScreenHarness::open(ChatScreenArgs args)
{
    AppContext ctx = withAppServices({});
    ctx.api = &session->api;
    ctx.authService = &session->authService;
    ctx.chat = &session->chat;
    ctx.auth = &session->auth;
    ctx.navigator = m_nav;
    auto *screen = new ChatScreen(ctx, std::move(args));
    m_nav->open(screen);
    return screen;
}
