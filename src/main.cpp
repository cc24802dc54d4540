#include "app/self_check.h"
#include "app/yurntesk_app.h"
#include "links/deep_link_service.h"
#include "platform/allocator.h"
#include "platform/linux_protocol.h"
#include "platform/quit_signals.h"
#include "services/media/media_cache_service.h"
#include "services/audio/ringtone_service.h"
#include "platform/windows_protocol.h"
#include "theme/app_theme.h"
#include "utils/logging.h"

#include <QApplication>
#include <QIcon>
#include <QPixmapCache>
#include <QTimer>
#include <QWidget>

#include <QCoroTask>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

namespace {
// Decoded images kept in memory: 200 MiB (QPixmapCache counts in KiB).
constexpr int kImageCacheKiB = 209715200 / 1024;
constexpr std::chrono::milliseconds kProtocolRegistrationDelay{1500};

QCoro::Task<void> warmMediaCache(MediaCacheService *cache)
{
    try {
        co_await cache->warm();
    } catch (const std::exception &e) {
        qCDebug(lcMedia) << "media cache warm-up skipped:" << e.what();
    }
}

QCoro::Task<void> startUp(std::unique_ptr<YurnTeskApp> *slot)
{
    // A later start with a profile link only hands it to the running client.
    const DeepLinkService::StartRole role = co_await DeepLinkService::handOffOrReceive();
    if (role != DeepLinkService::StartRole::run) {
        const bool invalid = role == DeepLinkService::StartRole::invalidLink;
        if (invalid)
            std::fputs("YurnTesk is already running, and this is not a valid profile link.\n", stderr);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [invalid]() { QCoreApplication::exit(invalid ? 2 : 0); },
            Qt::QueuedConnection);
        co_return;
    }
    auto cache = std::make_unique<MediaCacheService>();
    co_await warmMediaCache(cache.get());
    co_await registerYurnTeskWindowsProtocol();
    auto app = std::make_unique<YurnTeskApp>(std::move(cache));
    // The tones play through Qt Multimedia; tests keep the silent stand-in.
    app->context().ringtones->setPlayerFactory(RingtoneService::desktopPlayerFactory());
    app->window()->show();
    app->start();
    // The desktop's handlers are written by child processes; started once the
    // first window is up, they do not compete with it for the processor.
    QTimer::singleShot(kProtocolRegistrationDelay, QCoreApplication::instance(),
                       [] { registerYurnTeskLinuxProtocol(); });
    const QList<StartupStep> steps = app->pluginSteps();
    *slot = std::move(app);
    // Not holding up the window: each step has its own limit.
    co_await YurnTeskApp::bootstrapPlugins(steps);
}
// The installed copy's check of itself; ends the client with its result.
QCoro::Task<void> runSelfCheck()
{
    const int code = co_await SelfCheck::run();
    QCoreApplication::exit(code);
}
} // namespace

int main(int argc, char **argv)
{
    tuneAllocator();
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("YurnTesk"));
    QApplication::setOrganizationName(QStringLiteral("YurnTesk"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/app_icon.svg")));
    QPixmapCache::setCacheLimit(kImageCacheKiB);
    // Read before the theme puts its own font in place.
    const double textScale = TextScale::clamp(TextScale::fromPlatformFont(QApplication::font()));
    AppTheme::apply(qapp);
    TextScale::apply(qapp, textScale);

    if (SelfCheck::requested(QApplication::arguments())) {
        QTimer::singleShot(0, &qapp, [] { runSelfCheck(); });
        return QApplication::exec();
    }
    quitOnTerminationSignals();
    std::unique_ptr<YurnTeskApp> app;
    startUp(&app);
    const int code = QApplication::exec();
    app.reset();
    return code;
}
