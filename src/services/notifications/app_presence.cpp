/*
 * Keeps two values in step between memory and the preferences file, each setter writing the file
 * first so that memory never runs ahead of it.
 */
#include "services/notifications/app_presence.h"

#include "config/pref_keys.h"
#include "platform/preferences.h"

AppPresence::AppPresence()
{
    const Preferences &prefs = Preferences::instance();
    m_pendingCallAction = prefs.getString(PrefKeys::pendingCallAction);
    m_autoAnswer = prefs.getBool(PrefKeys::autoAnswer).value_or(false);
}

void AppPresence::setActiveCallId(const std::optional<QString> &callId)
{
    // A real id leaves the rung call remembered, so the background poll goes on skipping offers
    // for both.
    if (callId && !callId->isEmpty()) {
        m_activeCallId = *callId;
        return;
    }
    m_activeCallId.clear();
    m_rungCallId.clear();
}

bool AppPresence::setPendingCallAction(const std::optional<QString> &action)
{
    Preferences &prefs = Preferences::instance();
    // None removes the key rather than storing an empty text, so no old action comes back after a
    // restart.
    const bool written =
        action ? prefs.setString(PrefKeys::pendingCallAction, *action) : prefs.remove(PrefKeys::pendingCallAction);
    if (written)
        m_pendingCallAction = action;
    return written;
}

bool AppPresence::setAutoAnswer(bool on)
{
    if (!Preferences::instance().setBool(PrefKeys::autoAnswer, on))
        return false;
    m_autoAnswer = on;
    return true;
}
