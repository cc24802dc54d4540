#include "app/yurntesk_app.h"
#include "services/media_cache_service.h"
#include "services/notification_service.h"
#include "theme/app_theme.h"
#include "utils/logging.h"

#include <QApplication>
#include <QIcon>
#include <QPixmapCache>
#include <QWidget>

#include <QCoroTask>

#include <exception>
#include <memory>

namespace {
// Decoded images kept in memory: 200 MiB (QPixmapCache counts in KiB).
constexpr int kImageCacheKiB = 209715200 / 1024;

QCoro::Task<void> warmMediaCache()
{
    try {
        co_await MediaCacheService::instance().warm();
    } catch (const std::exception &e) {
        qCDebug(lcMedia) << "media cache warm-up skipped:" << e.what();
    }
}

// Steps after the window is up; each failure is ignored and the next runs.
QCoro::Task<void> bootstrapPlugins()
{
    try {
        co_await NotificationService::instance().init();
    } catch (const std::exception &e) {
        qCDebug(lcPlatform) << "notification set-up skipped:" << e.what();
    }
}

QCoro::Task<void> startUp(std::unique_ptr<YurnTeskApp> *slot)
{
    co_await warmMediaCache();
    // The URL scheme is registered only on Windows; nothing to do here.

    auto app = std::make_unique<YurnTeskApp>();
    app->window()->show();
    app->start();
    *slot = std::move(app);
    co_await bootstrapPlugins();
}
} // namespace

int main(int argc, char **argv)
{
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(QStringLiteral("YurnTesk"));
    QApplication::setOrganizationName(QStringLiteral("YurnTesk"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/app_icon.svg")));
    QPixmapCache::setCacheLimit(kImageCacheKiB);
    AppTheme::apply(qapp);

    std::unique_ptr<YurnTeskApp> app;
    startUp(&app);
    const int code = QApplication::exec();
    app.reset();
    return code;
}
