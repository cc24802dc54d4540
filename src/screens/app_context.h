#pragma once

#include <QCoroTask>

#include <functional>

class ApiClient;
class AuthProvider;
class AuthService;
class CallProvider;
class CallSignalingService;
class ChatService;
class Navigator;
class QWidget;
enum class PremiumWalletPanel;
class WebRtcCallController;
class WindowHost;
struct LinkSession;

// The shared services handed to every screen by pointer; nothing reaches a
// global for these. The owner (YurnTeskApp) outlives every screen.
struct AppContext {
    ApiClient *api = nullptr;
    AuthService *authService = nullptr;
    ChatService *chat = nullptr;
    CallSignalingService *signaling = nullptr;
    WebRtcCallController *webrtc = nullptr;
    CallProvider *calls = nullptr;
    AuthProvider *auth = nullptr;
    // The root navigator.
    Navigator *navigator = nullptr;
    // Shows the wallet over `parent`'s window; completes when it closes.
    std::function<QCoro::Task<void>(QWidget *parent, PremiumWalletPanel panel)> openWallet;
    // The window's sizes and layouts; null where there is no window.
    WindowHost *window = nullptr;
};

// What the profile-link service needs of the context, as callbacks into it.
LinkSession linkSessionOf(const AppContext &ctx);
