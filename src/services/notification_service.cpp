#include "services/notification_service.h"

#include "config/pref_keys.h"
#include "platform/preferences.h"

NotificationService &NotificationService::instance()
{
    static NotificationService service;
    return service;
}

QCoro::Task<void> NotificationService::init()
{
    m_initialized = true;
    co_return;
}

QCoro::Task<void> NotificationService::startKeepAlive()
{
    co_await init();
    // The desktop asks for no permissions and has no silent background poll.
}

QCoro::Task<void> NotificationService::stopKeepAlive()
{
    Preferences &prefs = Preferences::instance();
    prefs.remove(PrefKeys::bgKnownConversations);
    prefs.remove(PrefKeys::bgCallAfterId);
    co_return;
}
