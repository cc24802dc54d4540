/*
 * Reads and writes the translation target and the automatic switch straight in the preferences
 * store, holding no copy, so each call sees the current values.
 */
#include "services/translation/translate_prefs.h"

#include "config/pref_keys.h"
#include "platform/preferences.h"

QString TranslatePrefs::targetCode()
{
    return Preferences::instance().getString(PrefKeys::translateTarget).value_or(QStringLiteral("en"));
}

TranslateLang TranslatePrefs::targetLang()
{
    // targetCode() returns the stored text unchecked; byCode() turns it into a language here.
    return TranslateLang::byCode(targetCode());
}

bool TranslatePrefs::isAutoEnabled()
{
    return Preferences::instance().getBool(PrefKeys::translateAuto).value_or(false);
}

void TranslatePrefs::setTargetCode(const QString &code)
{
    Preferences::instance().setString(PrefKeys::translateTarget, TranslateLang::byCode(code).code);
}

void TranslatePrefs::setAutoEnabled(bool enabled)
{
    Preferences::instance().setBool(PrefKeys::translateAuto, enabled);
}

TranslateLang TranslatePrefs::selectLanguage(const QString &code)
{
    const TranslateLang lang = TranslateLang::byCode(code);
    // The resolved code is stored, so the returned language and the setting agree even for an
    // unlisted input.
    setTargetCode(lang.code);
    setAutoEnabled(true);
    return lang;
}

void TranslatePrefs::forget()
{
    Preferences &prefs = Preferences::instance();
    prefs.remove(PrefKeys::translateTarget);
    prefs.remove(PrefKeys::translateAuto);
}
