#pragma once

#include <QList>
#include <QString>

// One of the fixed target languages: the code sent as "target" and an
// English label.
struct TranslateLang {
    QString code;
    QString label;

    // The 15 languages, in the order the language picker shows them.
    static const QList<TranslateLang> &all();
    static const TranslateLang &english();
    // The language whose code equals `code` lower-cased and trimmed;
    // English for anything else (regional codes such as "pt-BR" included).
    static const TranslateLang &byCode(const QString &code);

    bool operator==(const TranslateLang &other) const { return code == other.code; }
};
