#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

class ApiClient;
class CallSignalingService;
class WebRtcCallController;

// The call orchestration as the root view and the root gate drive it:
// lookups for names and avatars, the incoming-call poll switch, and the
// lifecycle hooks. Emits changed() after every change.
class CallProvider : public QObject {
    Q_OBJECT
public:
    using Lookup = std::function<std::optional<QString>(qint64 userId)>;

    CallProvider(CallSignalingService *signaling, WebRtcCallController *webrtc, QObject *parent = nullptr);

    WebRtcCallController *webrtc() const { return m_webrtc; }
    CallSignalingService *signaling() const { return m_signaling; }

    // The root navigator, used to open the call page from outside any page.
    QObject *navigatorKey() const { return m_navigatorKey; }
    void setNavigatorKey(QObject *navigator) { m_navigatorKey = navigator; }
    const Lookup &nameLookup() const { return m_nameLookup; }
    void setNameLookup(Lookup lookup) { m_nameLookup = std::move(lookup); }
    const Lookup &avatarLookup() const { return m_avatarLookup; }
    void setAvatarLookup(Lookup lookup) { m_avatarLookup = std::move(lookup); }

    bool presenting() const { return m_presenting; }
    bool minimized() const { return m_minimized; }
    // The call page folds into the floating bubble, or unfolds from it.
    void setMinimized(bool minimized);
    bool polling() const { return m_polling; }

    // Once after the first frame; loads the token on its own.
    QCoro::Task<void> warmStart(ApiClient *api);
    void startPolling(std::optional<qint64> userId);
    void stopPolling();
    QCoro::Task<void> persistNativeCallCursor();
    QCoro::Task<void> onAppResumed();
    QCoro::Task<void> onAppBackgrounded();
    // Places a call from a chat; completes when the call side is done with it.
    QCoro::Task<void> startCall(qint64 conversationId, qint64 peerId, bool video);

Q_SIGNALS:
    void changed();

private:
    CallSignalingService *m_signaling;
    WebRtcCallController *m_webrtc;
    QPointer<QObject> m_navigatorKey;
    Lookup m_nameLookup;
    Lookup m_avatarLookup;
    bool m_presenting = false;
    bool m_minimized = false;
    bool m_polling = false;
};
