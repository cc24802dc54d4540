#pragma once

#include "app/app_context.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class QWidget;
class RootGate;

// The root of the running client: creates the seven shared services once,
// in dependency order, keeps them for the life of the process, and owns the
// main window with the root navigator and the root gate as its first page.
class YurnTeskApp : public QObject {
    Q_OBJECT
public:
    static constexpr int kLoginWidth = 480;
    static constexpr int kLoginHeight = 700;

    explicit YurnTeskApp(QObject *parent = nullptr);
    ~YurnTeskApp() override;

    const AppContext &context() const { return m_ctx; }
    QWidget *window() const { return m_window.get(); }
    Navigator *navigator() const { return m_ctx.navigator; }
    RootGate *gate() const;

    // Starts restoring the stored sign-in without waiting for it.
    void start();

    // The call side's lookups: the first member with this id in the chat
    // service's conversation list, as it is at the moment of the call.
    std::optional<QString> displayNameOf(qint64 userId) const;
    std::optional<QString> avatarOf(qint64 userId) const;

private:
    void applyWindowSize(int width, int height, bool center);

    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<AuthService> m_authService;
    std::unique_ptr<ChatService> m_chat;
    std::unique_ptr<CallSignalingService> m_signaling;
    std::unique_ptr<WebRtcCallController> m_webrtc;
    std::unique_ptr<CallProvider> m_calls;
    std::unique_ptr<AuthProvider> m_auth;
    AppContext m_ctx;
    std::unique_ptr<QWidget> m_window;
    QPointer<RootGate> m_gate;
};
