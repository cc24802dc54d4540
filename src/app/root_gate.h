#pragma once

#include "screens/app_context.h"
#include "net/api_client.h" // auth_service.h needs it complete
#include "providers/auth_provider.h"

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

class QStackedLayout;
class LoginScreen;

// The navigator's first page for the whole run: a splash while the signed-in
// state is unknown, the sign-in screen while signed out, the home screen
// while signed in; and the steps every change of that state needs.
class RootGate : public QWidget {
    Q_OBJECT
public:
    using PageFactory = std::function<QWidget *(const AppContext &)>;

    explicit RootGate(AppContext ctx, QWidget *parent = nullptr);
    ~RootGate() override;

    // The home screen is built by this factory (a placeholder until set).
    void setHomeFactory(PageFactory factory) { m_homeFactory = std::move(factory); }
    // The registration page pushed from the sign-in screen (none: nothing).
    void setRegisterFactory(PageFactory factory) { m_registerFactory = std::move(factory); }

    std::optional<AuthStatus> lastStatus() const { return m_lastStatus; }
    QWidget *currentPage() const;
    LoginScreen *loginScreen() const;

    // How the gate reacts to the application going to or leaving the
    // foreground (also called by the application's state signal).
    void onLifecycleChanged(Qt::ApplicationState state);

Q_SIGNALS:
    // After the steps of one change of the signed-in state have ended
    // (also when one of them failed).
    void statusActionsDone(AuthStatus status);

private:
    void build();
    void showPage(QWidget *page);
    void runFirstFrameActions();
    QCoro::Task<void> runStatusActions(AuthStatus scheduled);
    QCoro::Task<void> keepAliveWhenReady();
    // How long the background poll waits for the first list of a sign-in.
    static constexpr std::chrono::milliseconds kKeepAliveAfterListLimit{10000};
    QWidget *makeHome();

    AppContext m_ctx;
    std::optional<AuthStatus> m_lastStatus;
    bool m_firstFrameScheduled = false;
    QStackedLayout *m_stack;
    QPointer<QWidget> m_page;
    QPointer<LoginScreen> m_login;
    PageFactory m_homeFactory;
    PageFactory m_registerFactory;
};
