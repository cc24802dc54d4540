#include "platform/location_source.h"

#include "platform/errors.h"
#include "platform/one_shot_waiter.h"

#include <QGeoPositionInfoSource>
#include <QPointer>
#include <QTimer>

#include <coroutine>
#include <memory>

namespace {
LocationSource *g_installed = nullptr;

// One answer of the position source, delivered through its callbacks. The
// coroutine resumes on a later turn of the event loop: it deletes the source,
// which must not happen inside one of the source's own signals or timers.
struct FixWaiter {
    std::shared_ptr<OneShotState> state = std::make_shared<OneShotState>();
    std::optional<GeoFix> fix;
    QString error;

    void finish() { state->settle(); }
    bool done() const { return state->settled; }
};

QString positionErrorText(QGeoPositionInfoSource::Error error)
{
    switch (error) {
    case QGeoPositionInfoSource::AccessError: return QStringLiteral("Location permission denied — allow in Settings");
    case QGeoPositionInfoSource::ClosedError: return QStringLiteral("Turn on Location Services in Settings");
    case QGeoPositionInfoSource::UpdateTimeoutError: return QStringLiteral("Location request timed out");
    default: return QStringLiteral("Could not get the current location");
    }
}
} // namespace

LocationSource &LocationSource::instance()
{
    static QtLocationSource desktop;
    return g_installed ? *g_installed : desktop;
}

void LocationSource::setInstance(LocationSource *source)
{
    g_installed = source;
}

QtLocationSource::QtLocationSource(SourceFactory factory) : m_factory(std::move(factory)) {}

QCoro::Task<GeoFix> QtLocationSource::currentPosition(int timeoutMs)
{
    std::unique_ptr<QGeoPositionInfoSource> source(m_factory ? m_factory()
                                                             : QGeoPositionInfoSource::createDefaultSource(nullptr));
    if (!source)
        throw AppError(QStringLiteral("LOCATION_SERVICES: no position source"));
    source->setPreferredPositioningMethods(QGeoPositionInfoSource::AllPositioningMethods);
    auto waiter = std::make_shared<FixWaiter>();
    QObject::connect(source.get(), &QGeoPositionInfoSource::positionUpdated, source.get(),
                     [waiter](const QGeoPositionInfo &info) {
                         GeoFix fix;
                         fix.latitude = info.coordinate().latitude();
                         fix.longitude = info.coordinate().longitude();
                         if (info.hasAttribute(QGeoPositionInfo::HorizontalAccuracy))
                             fix.accuracy = info.attribute(QGeoPositionInfo::HorizontalAccuracy);
                         if (waiter->done())
                             return;
                         waiter->fix = fix;
                         waiter->finish();
                     });
    QObject::connect(source.get(), &QGeoPositionInfoSource::errorOccurred, source.get(),
                     [waiter](QGeoPositionInfoSource::Error error) {
                         if (waiter->done())
                             return;
                         waiter->error = positionErrorText(error);
                         waiter->finish();
                     });
    // Some sources never answer (a location service that is not running);
    // the request still ends shortly after its own limit.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &guard, [waiter] {
        if (waiter->done())
            return;
        waiter->error = positionErrorText(QGeoPositionInfoSource::UpdateTimeoutError);
        waiter->finish();
    });
    guard.start(timeoutMs + 2000);
    source->requestUpdate(timeoutMs);
    co_await OneShotAwaiter{waiter->state};
    // The source is deleted before the caller runs on, so no late callback fires.
    guard.stop();
    source.reset();
    if (!waiter->fix)
        throw AppError(waiter->error);
    co_return *waiter->fix;
}
