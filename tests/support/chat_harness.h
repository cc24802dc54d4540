#pragma once

#include "platform/secure_store.h"
#include "support/platform_fakes.h"
#include "providers/chat_screen_state.h"
#include "support/fixtures.h"

#include <QWidget>

#include <memory>

class ChatScreen;
class Navigator;

// One signed-in user's chat screens in a window of their own: the session's
// services, the in-memory secure store the sign-in writes to (installed for
// the harness's life) and a navigator whose root stands in for the home page.
class ChatScreenHarness {
public:
    ChatScreenHarness();
    ~ChatScreenHarness();
    ChatScreenHarness(const ChatScreenHarness &) = delete;
    ChatScreenHarness &operator=(const ChatScreenHarness &) = delete;

    // Signs in with the demo password and loads the user's local cache.
    void signIn(const QString &login, qint64 userId);
    // A fresh 700 x 800 window with the home stand-in; the old one goes.
    void showWindow();
    void closeWindow();
    // The window, the store and the secure store let go, in that order.
    void tearDown();

    QWidget *window() const { return m_window.get(); }
    Navigator *navigator() const { return m_nav; }
    // A chat screen pushed over the home stand-in.
    ChatScreen *open(ChatScreenArgs args);

    MemorySecureStore secure;
    // Made once the secure store is in place.
    std::unique_ptr<SessionServices> session;

private:
    std::unique_ptr<QWidget> m_window;
    Navigator *m_nav = nullptr;
    bool m_down = false;
};
