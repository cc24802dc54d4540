#pragma once

#include "providers/auth_provider.h"
#include "support/platform_fakes.h"
#include "providers/call_provider.h"
#include "models/message.h"
#include "platform/errors.h"
#include "net/api_client.h"
#include "net/api_exception.h"
#include "services/account/auth_service.h"
#include "services/calls/call_signaling_service.h"
#include "chat/chat_local_store.h"
#include "chat/chat_service.h"
#include "call/webrtc_call_controller.h"

#include <QColor>
#include <QSize>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>

class CallEffectSink;
class MediaCacheService;
class MemorySecureStore;
class NotificationService;
class RingtoneService;
class VoicePlaybackController;
class TestEnv;
struct AppContext;
class Navigator;
struct DevUser;

// A clean start for a test function: the in-memory secure store emptied,
// failing nothing and installed; the devserver without faults or recorded
// requests.
void freshStart(TestEnv &env, MemorySecureStore &store);

// Where an in-app browser looks for its engine so that none is found: the
// pages say the engine is missing and the process never loads it.
inline QStringList noBrowserEngine()
{
    return {QStringLiteral("/nonexistent/yurntesk-no-such-plugin.so")};
}

// The app-owned services of a test process that builds no app: the
// process's own notification service, voice player, media cache and tones.
NotificationService *testNotifications();
MediaCacheService *testMediaCache();
VoicePlaybackController *testVoicePlayback();
RingtoneService *testRingtones();
ChatMediaServices testChatMedia();
// The call code's effects on those.
CallEffectSink &testCallEffects();
// `ctx` with those filled in where it has none, as the app hands them out.
AppContext withAppServices(AppContext ctx);

// Client limits for tests against the devserver: the given time-outs and
// short pauses between attempts.
ApiClient::Limits quickLimits(int getMs, int postMs, std::chrono::milliseconds pause = std::chrono::milliseconds(10));

// A PNG of one colour.
QByteArray pngOf(const QColor &colour, QSize size);

// Gives a devserver user a chat-lock PIN.
void setChatLockPin(DevUser &user, const QString &pin);

// The local chat store rooted in a temporary folder for one fixture.
// close() flushes it, unbinds the user and lets go of the folder; a fixture
// calls it where its teardown needs it, else the destructor does.
class TempChatStore {
public:
    TempChatStore();
    ~TempChatStore();
    TempChatStore(const TempChatStore &) = delete;
    TempChatStore &operator=(const TempChatStore &) = delete;

    QString path() const { return m_dir.path(); }
    void close();

private:
    QTemporaryDir m_dir;
    bool m_open = true;
};

// The services of a signed-in session as the home screen holds them, with
// the chat store in a temporary folder.
struct SessionServices {
    TempChatStore store;
    ApiClient api;
    AuthService authService{&api};
    AuthProvider auth{&api, &authService};
    ChatService chat{&api, &ChatLocalStore::instance(), testChatMedia()};
    CallSignalingService signaling{&api};
    WebRtcCallController webrtc{&signaling, testCallEffects()};
    CallProvider calls{&signaling, &webrtc, testCallEffects()};

    // Signs in with the demo password; a refused sign-in ends the test run.
    void signIn(const QString &login);
    // The screens' context over these services and the app's shared ones.
    AppContext context(Navigator *navigator);
};

// What a call failed with: "message #status" of an ApiException (no status
// when it has none), "other: text" for any other failure, "no failure".
template <typename F>
QString failureText(F &&fn)
{
    try {
        fn();
    } catch (const ApiException &e) {
        return e.message() + (e.statusCode() ? QStringLiteral(" #%1").arg(e.statusCode()) : QString());
    } catch (const std::exception &e) {
        return QStringLiteral("other: ") + errorText(e);
    }
    return QStringLiteral("no failure");
}

// A message of conversation 1 for the list rules: negative ids are pending
// local copies; voice and image messages get an attachment address.
ChatMessage listMessage(qint64 id, qint64 user, const QString &body, std::optional<QString> key = std::nullopt,
                        const QString &type = QStringLiteral("text"), qint64 secondsAfter = 0,
                        std::optional<QString> fileName = std::nullopt);

QList<qint64> messageIds(const QList<ChatMessage> &list);
