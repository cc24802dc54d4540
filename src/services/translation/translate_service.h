#pragma once

#include "models/translate_lang.h"
#include "net/request_scope.h"

#include <QList>
#include <QString>

#include <QCoroTask>

#include <optional>

class ApiClient;

// A translated text. It names the language and the source text it was made
// for, so a caller whose choice moved on while the request ran can tell the
// reply is stale, drop it and ask again.
struct TranslateResult {
    QString text;
    QString languageLabel;
    QString targetCode; // one of TranslateLang's codes
    QString sourceText; // the trimmed source

    QString displayLine() const { return languageLabel + QStringLiteral(": ") + text; }
    // Whether this result may still be shown for `source` while `target` is
    // the chosen language and automatic translation is `autoEnabled`.
    bool isCurrentFor(const QString &source, const QString &target, bool autoEnabled = true) const;
};

// Translates message texts through POST /translate. Results are remembered
// for the life of the process in a cache shared by every instance, keyed by
// the target language and the trimmed text.
class TranslateService {
public:
    explicit TranslateService(ApiClient *api) : m_api(api) {}

    // None for a blank text, an empty translation or any failure (which is
    // logged, never thrown). Touches nothing of this object after the
    // request is sent, so the service may go while a translation runs.
    // The request ends with `owner` (a failure like any other).
    QCoro::Task<std::optional<TranslateResult>> translate(RequestOwner owner, QString text, QString targetCode);

    // The shared cache (tests).
    static int cacheSize();
    static void clearCache();

    static constexpr int kCacheLimit = 400;
    static constexpr int kCacheTrim = 80;

private:
    ApiClient *m_api;
};
