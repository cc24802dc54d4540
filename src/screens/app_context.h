#pragma once

#include <QCoroTask>

#include <QStringList>

#include <functional>

class ApiClient;
class AppPresence;
class AuthProvider;
class AuthService;
class CallProvider;
class CallSignalingService;
class ChatService;
class DeepLinkService;
class MediaCacheService;
class Navigator;
class QUrl;
class QWidget;
class RingtoneService;
class VoicePlaybackController;
class NotificationService;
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
    // What the client shows and the call action pending; see AppPresence.
    AppPresence *presence = nullptr;
    NotificationService *notifications = nullptr;
    DeepLinkService *deepLinks = nullptr;
    VoicePlaybackController *voicePlayback = nullptr;
    MediaCacheService *mediaCache = nullptr;
    RingtoneService *ringtones = nullptr;
    // The root navigator.
    Navigator *navigator = nullptr;
    // Shows the wallet over `parent`'s window; completes when it closes.
    std::function<QCoro::Task<void>(QWidget *parent, PremiumWalletPanel panel)> openWallet;
    // The window's sizes and layouts; null where there is no window.
    WindowHost *window = nullptr;
    // Opens links outside the client; empty: the desktop's opener.
    std::function<bool(const QUrl &)> urlLauncher;
    // Where the in-app browser's engine plugin is looked for; empty: the
    // places beside the executable.
    QStringList browserPlugins;
};

// What the profile-link service needs of the context, as callbacks into it.
LinkSession linkSessionOf(const AppContext &ctx);
