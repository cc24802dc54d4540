#pragma once

#include <QString>

#include <QCoroTask>

#include <functional>
#include <optional>

class QGeoPositionInfoSource;

struct GeoFix {
    double latitude = 0;
    double longitude = 0;
    double accuracy = 0;
};

// One current position. Runtime permissions do not exist on this desktop
// and count as granted.
class LocationSource {
public:
    virtual ~LocationSource() = default;
    virtual bool servicesEnabled() = 0;
    // One fix with high accuracy within the time limit; throws AppError on
    // failure (a text with "LOCATION_SERVICES" when there is no source).
    virtual QCoro::Task<GeoFix> currentPosition(int timeoutMs) = 0;

    // The installed source, else the Qt Positioning one.
    static LocationSource &instance();
    static void setInstance(LocationSource *source);
};

// Qt Positioning's default source (GeoClue where it runs).
class QtLocationSource : public LocationSource {
public:
    using SourceFactory = std::function<QGeoPositionInfoSource *()>;
    // Tests hand in a source of their own; the default is Qt's.
    explicit QtLocationSource(SourceFactory factory = {});
    bool servicesEnabled() override { return true; }
    QCoro::Task<GeoFix> currentPosition(int timeoutMs) override;

private:
    SourceFactory m_factory;
};
