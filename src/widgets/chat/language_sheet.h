#pragma once

#include "models/translate_lang.h"
#include "widgets/chat/option_sheet.h"

#include <QString>

#include <QCoroTask>

#include <optional>

// The picker of the translation language: a heading, a hint and the 15
// languages, the current one checked (a code not in the table checks English).
class LanguageSheet : public OptionSheet {
    Q_OBJECT
public:
    LanguageSheet(const QString &currentCode, QWidget *parent = nullptr);

    const TranslateLang &current() const { return m_current; }
    // The language of the row that carries the check.
    QString checkedCode() const;
    // Closes the sheet with that language.
    bool choose(const QString &code);

private:
    TranslateLang m_current;
};

// Shows the picker; the chosen language, or none when it was dismissed.
// Tests find it as parent->findChild<LanguageSheet *>().
QCoro::Task<std::optional<TranslateLang>> showTranslateLanguageSheet(QWidget *parent, QString currentCode);
