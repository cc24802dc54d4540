#pragma once

#include "screens/app_context.h"
#include "links/deep_link_service.h"

#include <QFont>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QVariantMap>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class AppPresence;
class AppWindowHost;
class CallEffectSink;
class CallPipOverlay;
class CallProvider;
class MediaCacheService;
class NotificationService;
class QApplication;
class QWidget;
class RingtoneService;
class RootGate;
class VoicePlaybackController;

// The text scale of the whole UI: the platform's, kept within 1.0 to 1.2.
namespace TextScale {
inline constexpr double kMin = 1.0;
inline constexpr double kMax = 1.2;
// None, zero, negative or not a number: no scaling.
double clamp(std::optional<double> platformScale);
// What the platform asks for, read from its system font before the theme
// replaces it; none where the platform has no text-only scale.
std::optional<double> fromPlatformFont(const QFont &systemFont);
// The style sheet with every "font-size: Npx" scaled.
QString scaleStyleSheet(const QString &css, double scale);
// Scales the application font and style sheet once, after the theme.
void apply(QApplication &app, double scale);
}

// One of the steps start-up runs after the window is up. A step that runs
// past its limit is abandoned (it may still end later, unobserved).
struct StartupStep {
    QString name;
    std::function<QCoro::Task<void>()> run;
    int limitMs = 0; // 0: no limit
};

// The root of the running client: creates the shared services once, in
// dependency order, keeps them for its own life, and owns the main window
// with the root navigator and the root gate as its first page.
class YurnTeskApp : public QObject {
    Q_OBJECT
public:
    explicit YurnTeskApp(QObject *parent = nullptr);
    // Takes the media cache start-up warmed before it.
    explicit YurnTeskApp(std::unique_ptr<MediaCacheService> mediaCache, QObject *parent = nullptr);
    ~YurnTeskApp() override;

    const AppContext &context() const { return m_ctx; }
    QWidget *window() const { return m_window.get(); }
    Navigator *navigator() const { return m_ctx.navigator; }
    RootGate *gate() const;

    static constexpr int kNotificationsLimitMs = 12000;
    static constexpr int kRingtonesLimitMs = 5000;

    // Starts restoring the stored sign-in without waiting for it.
    void start();

    // The steps after the window is up, in order: notifications (12 s),
    // ringtone players (5 s), profile links.
    QList<StartupStep> pluginSteps();
    // Runs the steps one after the other; failures and time-outs are
    // ignored and the next step runs.
    static QCoro::Task<void> bootstrapPlugins(QList<StartupStep> steps);
    // True when the step ended in time without failing.
    static QCoro::Task<bool> runWithLimit(std::function<QCoro::Task<void>()> step, int limitMs);

    CallPipOverlay *pipOverlay() const;
    // The window requests of every page and of the call side.
    AppWindowHost *windowHost() const { return m_windowHost.get(); }

    // The call side's lookups: the first member with this id in the chat
    // service's conversation list, as it is at the moment of the call.
    std::optional<QString> displayNameOf(qint64 userId) const;
    std::optional<QString> avatarOf(qint64 userId) const;

private:
    static constexpr int kSignOutCallLimitMs = 5000;
    static QCoro::Task<void> endCallBeforeSignOut(QPointer<CallProvider> calls);
    // Where a profile link leads: the chat page, until it is closed.
    static QCoro::Task<void> openChatPage(QPointer<YurnTeskApp> app, ChatTarget target);

    std::unique_ptr<AppPresence> m_presence;
    std::unique_ptr<NotificationService> m_notifications;
    std::unique_ptr<DeepLinkService> m_deepLinks;
    std::unique_ptr<VoicePlaybackController> m_voicePlayback;
    std::unique_ptr<MediaCacheService> m_mediaCache;
    std::unique_ptr<RingtoneService> m_ringtones;
    // The call code's tones, notices and voice pause, on the services above.
    std::unique_ptr<CallEffectSink> m_callEffects;
    std::unique_ptr<ApiClient> m_api;
    std::unique_ptr<AuthService> m_authService;
    std::unique_ptr<ChatService> m_chat;
    std::unique_ptr<CallSignalingService> m_signaling;
    std::unique_ptr<WebRtcCallController> m_webrtc;
    std::unique_ptr<CallProvider> m_calls;
    std::unique_ptr<AuthProvider> m_auth;
    AppContext m_ctx;
    std::unique_ptr<QWidget> m_window;
    std::unique_ptr<AppWindowHost> m_windowHost;
    QPointer<RootGate> m_gate;
    QPointer<CallPipOverlay> m_overlay;
};
