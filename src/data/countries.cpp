/*
 * Holds the fixed country list of the registration form and builds its display texts.
 * uniqueCountries() copies the table and drops repeats, keeping the first of each.
 */
#include "data/countries.h"

#include <QSet>

QString CountryOption::label() const
{
    // For France this gives the flag, two spaces and "France (+33)".
    return flag + QStringLiteral("  ") + name + QStringLiteral(" (") + dialCode + QLatin1Char(')');
}

const QList<CountryOption> &countryTable()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers that hold on to it.
    static const QList<CountryOption> table{
        {QStringLiteral("+1"), QStringLiteral("United States"), QStringLiteral("🇺🇸")},
        {QStringLiteral("+61"), QStringLiteral("Australia"), QStringLiteral("🇦🇺")},
        {QStringLiteral("+880"), QStringLiteral("Bangladesh"), QStringLiteral("🇧🇩")},
        {QStringLiteral("+86"), QStringLiteral("China"), QStringLiteral("🇨🇳")},
        {QStringLiteral("+33"), QStringLiteral("France"), QStringLiteral("🇫🇷")},
        {QStringLiteral("+49"), QStringLiteral("Germany"), QStringLiteral("🇩🇪")},
        {QStringLiteral("+91"), QStringLiteral("India"), QStringLiteral("🇮🇳")},
        {QStringLiteral("+81"), QStringLiteral("Japan"), QStringLiteral("🇯🇵")},
        {QStringLiteral("+60"), QStringLiteral("Malaysia"), QStringLiteral("🇲🇾")},
        {QStringLiteral("+92"), QStringLiteral("Pakistan"), QStringLiteral("🇵🇰")},
        {QStringLiteral("+966"), QStringLiteral("Saudi Arabia"), QStringLiteral("🇸🇦")},
        {QStringLiteral("+65"), QStringLiteral("Singapore"), QStringLiteral("🇸🇬")},
        {QStringLiteral("+971"), QStringLiteral("United Arab Emirates"), QStringLiteral("🇦🇪")},
        {QStringLiteral("+44"), QStringLiteral("United Kingdom"), QStringLiteral("🇬🇧")},
    };
    return table;
}

QList<CountryOption> uniqueCountries()
{
    QList<CountryOption> out;
    QSet<QString> seen;
    for (const CountryOption &c : countryTable()) {
        // The name is part of the key because countries can share a dial code: two entries with
        // "+1" and different names both stay.
        const QString key = c.dialCode + QLatin1Char('|') + c.name;
        if (seen.contains(key))
            continue;
        seen.insert(key);
        out.append(c);
    }
    return out;
}
