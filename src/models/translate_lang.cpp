/*
 * Holds the fixed list of translation languages and finds one by its code, with English as the
 * fallback. The references handed out point into one static list, so callers may keep them while
 * the program runs.
 */
#include "models/translate_lang.h"

const QList<TranslateLang> &TranslateLang::all()
{
    // English has to stay first, because english() returns the front entry.
    static const QList<TranslateLang> languages{
        {QStringLiteral("en"), QStringLiteral("English")},  {QStringLiteral("bn"), QStringLiteral("Bangla")},
        {QStringLiteral("hi"), QStringLiteral("Hindi")},    {QStringLiteral("ar"), QStringLiteral("Arabic")},
        {QStringLiteral("es"), QStringLiteral("Spanish")},  {QStringLiteral("fr"), QStringLiteral("French")},
        {QStringLiteral("de"), QStringLiteral("German")},   {QStringLiteral("pt"), QStringLiteral("Portuguese")},
        {QStringLiteral("ru"), QStringLiteral("Russian")},  {QStringLiteral("zh"), QStringLiteral("Chinese")},
        {QStringLiteral("ja"), QStringLiteral("Japanese")}, {QStringLiteral("ko"), QStringLiteral("Korean")},
        {QStringLiteral("tr"), QStringLiteral("Turkish")},  {QStringLiteral("id"), QStringLiteral("Indonesian")},
        {QStringLiteral("ur"), QStringLiteral("Urdu")},
    };
    return languages;
}

const TranslateLang &TranslateLang::english()
{
    return all().front();
}

const TranslateLang &TranslateLang::byCode(const QString &code)
{
    // Only the input is lower-cased, so codes in the list must be lower-case already: " FR " finds
    // "fr".
    const QString wanted = code.trimmed().toLower();
    for (const TranslateLang &lang : all()) {
        if (lang.code == wanted)
            return lang;
    }
    return english();
}
