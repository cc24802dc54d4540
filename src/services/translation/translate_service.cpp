/*
 * Translates a text through the API and remembers successes in one process-wide cache. translate()
 * trims the text, resolves the language and looks in the cache before it sends a request. Failures
 * and empty replies are not stored, so the next call asks again.
 */
#include "services/translation/translate_service.h"

#include "net/api_client.h"
#include "net/api_exception.h"
#include "utils/json_read.h"
#include "utils/logging.h"

#include <QHash>
#include <QJsonObject>

namespace {
const QString kTranslatePath = QStringLiteral("/translate");

// Entries in insertion order; replacing a value keeps its place.
struct ResultCache {
    // entries and order must hold the same keys: order alone tells which entries are oldest.
    QHash<QString, TranslateResult> entries;
    QList<QString> order;

    void put(const QString &key, const TranslateResult &value)
    {
        if (!entries.contains(key))
            order.append(key);
        entries.insert(key, value);
        // The 401st key triggers a trim: the 80 oldest go and 321 stay, so the next trim is 80 new
        // keys away.
        if (order.size() > TranslateService::kCacheLimit) {
            for (int i = 0; i < TranslateService::kCacheTrim; ++i)
                entries.remove(order.at(i));
            order.remove(0, TranslateService::kCacheTrim);
        }
    }
};

ResultCache &cache()
{
    static ResultCache shared;
    return shared;
}

// Codes never contain a newline, so the code and the text can't run together.
QString cacheKey(const QString &code, const QString &trimmed)
{
    // "en" and "hello" become "en", a newline, "hello"; the same text in another language gets its
    // own entry.
    return code + QLatin1Char('\n') + trimmed;
}
} // namespace

bool TranslateResult::isCurrentFor(const QString &source, const QString &target, bool autoEnabled) const
{
    // Both sides are compared in the form translate() stored: the target passes through byCode()
    // and the source is trimmed, so " hi " matches "hi".
    return autoEnabled && TranslateLang::byCode(target).code == targetCode && source.trimmed() == sourceText;
}

QCoro::Task<std::optional<TranslateResult>> TranslateService::translate(RequestOwner owner, QString text,
                                                                        QString targetCode)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        co_return std::nullopt;
    const TranslateLang lang = TranslateLang::byCode(targetCode);
    const QString key = cacheKey(lang.code, trimmed);
    if (const auto hit = cache().entries.constFind(key); hit != cache().entries.constEnd()) {
        const TranslateResult found = *hit;
        co_return found;
    }

    // Taken before the wait, since this object may be gone when the reply arrives.
    ApiClient *api = m_api;
    std::optional<TranslateResult> result;
    try {
        const QString path = kTranslatePath;
        const std::optional<QJsonValue> body =
            QJsonObject{{QStringLiteral("text"), trimmed}, {QStringLiteral("target"), lang.code}};
        const QJsonObject reply = co_await api->post(owner, path, body);
        const QString translated =
            JsonRead::textOf(reply.value(QStringLiteral("translated"))).value_or(QString()).trimmed();
        if (!translated.isEmpty())
            result = TranslateResult{translated, lang.label, lang.code, trimmed};
    } catch (const std::exception &e) {
        qCDebug(lcChat).noquote() << QStringLiteral("YT_TRANSLATE_V1 api failed: ") + errorText(e);
    } catch (...) {
        qCDebug(lcChat).noquote() << QStringLiteral("YT_TRANSLATE_V1 api failed: Unknown error");
    }
    // Two equal requests may run at once, as neither finds the other in the cache; the later reply
    // replaces the value and adds no second key.
    if (result)
        cache().put(key, *result);
    co_return result;
}

int TranslateService::cacheSize()
{
    return int(cache().entries.size());
}

void TranslateService::clearCache()
{
    // Both containers are emptied together, or later trims would count keys that have no entry.
    cache().entries.clear();
    cache().order.clear();
}
