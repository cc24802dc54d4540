#pragma once

#include <QList>
#include <QString>

// One country the registration form offers.
struct CountryOption {
    QString dialCode; // with its plus sign
    QString name;
    QString flag;

    // Flag, two spaces, name, then the dial code in parentheses.
    QString label() const;
};

// The fixed table, in the order the form shows it.
const QList<CountryOption> &countryTable();
// The table in its order without repeated (dial code, name) pairs.
QList<CountryOption> uniqueCountries();
