/*
 * Sets up what tests share: app services, a session over them, a temporary chat store, and small
 * makers of limits, PINs, images and messages. The service accessors each hand out one object per
 * process, and withAppServices() puts those into a context's empty places;
 * SessionServices::context() starts from that and adds the session's own. The chat store is a
 * singleton, so TempChatStore redirects its root folder for a fixture and puts it back on close.
 */
#include "support/fixtures.h"
#include "support/platform_fakes.h"

#include "support/test_env.h"

#include "call/call_effects.h"
#include "platform/secure_store.h"
#include "screens/app_context.h"
#include "chat/chat_local_store.h"
#include "services/media/media_cache_service.h"
#include "services/notifications/notification_service.h"
#include "services/audio/ringtone_service.h"
#include "services/audio/voice_playback_controller.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QPasswordDigestor>

// Never destroyed, as the app's own are not before the application goes:
// players and network managers must not outlive it.
template <typename T>
T *processOwn()
{
    // One static per T, made on the first call, so every caller in the process shares the object.
    static T *object = new T();
    return object;
}

NotificationService *testNotifications()
{
    return processOwn<NotificationService>();
}

MediaCacheService *testMediaCache()
{
    return processOwn<MediaCacheService>();
}

VoicePlaybackController *testVoicePlayback()
{
    return processOwn<VoicePlaybackController>();
}

RingtoneService *testRingtones()
{
    return processOwn<RingtoneService>();
}

ChatMediaServices testChatMedia()
{
    return {testMediaCache(), testVoicePlayback()};
}

CallEffectSink &testCallEffects()
{
    // The first call also creates the three services it refers to. They are never deleted, so the
    // references stay good until the process ends.
    static CallEffectSink effects(*testRingtones(), *testNotifications(), *testVoicePlayback());
    return effects;
}

AppContext withAppServices(AppContext ctx)
{
    // Only null places are filled; a service the test has put in itself stays.
    if (!ctx.notifications)
        ctx.notifications = testNotifications();
    if (!ctx.voicePlayback)
        ctx.voicePlayback = testVoicePlayback();
    if (!ctx.mediaCache)
        ctx.mediaCache = testMediaCache();
    if (!ctx.ringtones)
        ctx.ringtones = testRingtones();
    return ctx;
}

void freshStart(TestEnv &env, MemorySecureStore &store)
{
    // This empties the values only, hence the separate call for failures. The store's delay and
    // its log carry over from the previous test.
    store.clear();
    store.clearFailures();
    SecureStore::setInstance(&store);
    env.server().http().clearFaults();
    env.server().http().clearRequests();
}

ApiClient::Limits quickLimits(int getMs, int postMs, std::chrono::milliseconds pause)
{
    ApiClient::Limits limits;
    limits.getMs = getMs;
    limits.postMs = postMs;
    limits.firstPause = pause;
    limits.secondPause = pause;
    return limits;
}

void setChatLockPin(DevUser &user, const QString &pin)
{
    // The devserver's own derivation, with a fixed salt.
    user.pinSalt = "0123456789abcdef";
    user.pinHash = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, pin.toUtf8(), user.pinSalt, 2000, 32);
}

TempChatStore::TempChatStore()
{
    ChatLocalStore::instance().setRootFolder(m_dir.path());
}

TempChatStore::~TempChatStore()
{
    close();
}

void TempChatStore::close()
{
    // Lets a fixture close early; the destructor's second call then does nothing.
    if (!m_open)
        return;
    m_open = false;
    // The order matters: pending writes go out while the user is still bound and the root still
    // points at the temporary folder, which m_dir deletes after the destructor body.
    await(ChatLocalStore::instance().flush());
    await(ChatLocalStore::instance().bindUser(std::nullopt));
    ChatLocalStore::instance().setRootFolder({});
}

void SessionServices::signIn(const QString &login)
{
    const QString password = QString::fromLatin1(DevService::kDemoPassword);
    if (!await(auth.login(login, password)))
        qFatal("sign-in failed");
}

AppContext SessionServices::context(Navigator *navigator)
{
    // The context holds plain pointers into this struct, so it must not be used after the struct
    // is gone.
    AppContext ctx = withAppServices({});
    ctx.api = &api;
    ctx.authService = &authService;
    ctx.chat = &chat;
    ctx.signaling = &signaling;
    ctx.webrtc = &webrtc;
    ctx.calls = &calls;
    ctx.auth = &auth;
    ctx.navigator = navigator;
    return ctx;
}

QByteArray pngOf(const QColor &colour, QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
}

ChatMessage listMessage(qint64 id, qint64 user, const QString &body, std::optional<QString> key, const QString &type,
                        qint64 secondsAfter, std::optional<QString> fileName)
{
    // Taken once per process, so times differ exactly by secondsAfter: messages with 0 and 60 are
    // one minute apart.
    static const QDateTime base = QDateTime::currentDateTimeUtc();
    ChatMessageData d;
    d.id = id;
    d.conversationId = 1;
    d.userId = user;
    d.body = body;
    d.type = type;
    d.createdAt = base.addSecs(secondsAfter);
    d.clientKey = std::move(key);
    d.attachmentName = std::move(fileName);
    // The address uses the id without its sign: a voice message with id -5 gets "/attachments/1/5"
    // and is pending.
    if (type == QLatin1String("voice") || type == QLatin1String("image"))
        d.attachmentUrl = QStringLiteral("/attachments/1/") + QString::number(std::abs(id));
    d.sendStatus = id < 0 ? MessageSendStatus::pending : MessageSendStatus::sent;
    return ChatMessage(d);
}

QList<qint64> messageIds(const QList<ChatMessage> &list)
{
    QList<qint64> out;
    for (const ChatMessage &m : list)
        out.append(m.id());
    return out;
}
