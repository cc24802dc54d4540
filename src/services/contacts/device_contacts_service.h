#pragma once

#include <QHash>
#include <QStringList>

#include <QCoroTask>

// The device's address book. The desktop has none: access is always refused
// and the list is always empty. Each instance is stateless.
class DeviceContactsService {
public:
    QCoro::Task<bool> requestAccess() { co_return false; }
    QCoro::Task<QStringList> readPhoneNumbers() { co_return QStringList(); }
    // Contact names keyed by the digits of their numbers.
    QCoro::Task<QHash<QString, QString>> phoneNameMap() { co_return QHash<QString, QString>(); }
};
