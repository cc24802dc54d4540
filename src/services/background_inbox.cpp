/*
 * Stores the UI's foreground flag under one preference key, ignoring any result.
 */
#include "services/background_inbox.h"

#include "config/pref_keys.h"
#include "platform/preferences.h"

void BackgroundInbox::setUiInForeground(bool foreground)
{
    Preferences::instance().setBool(PrefKeys::appInForeground, foreground);
}
