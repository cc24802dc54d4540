#pragma once

#include "services/translation/translate_service.h"

#include <QString>

// The two stored translation settings, shared by every chat screen and the
// settings screen. Class-level only; the preferences store is synchronous,
// so these are plain calls. Write failures are ignored.
class TranslatePrefs {
public:
    TranslatePrefs() = delete;

    // The stored code as stored, or "en".
    static QString targetCode();
    static TranslateLang targetLang();
    // The stored switch, or false.
    static bool isAutoEnabled();

    // Stores the code of byCode(code): only one of the 15 codes is stored.
    static void setTargetCode(const QString &code);
    static void setAutoEnabled(bool enabled);
    // Stores byCode(code) as the target, then turns automatic translation on.
    static TranslateLang selectLanguage(const QString &code);
    // Removes both settings (sign-out: the user's choices don't stay behind).
    static void forget();
};
