/*
 * Builds a list of languages to translate into and turns the chosen row back into a table entry.
 * Rows are told apart by their label, so labels must be unique in TranslateLang::all().
 * LanguageSheet marks the current row; showTranslateLanguageSheet() opens the sheet, waits for it
 * to finish and returns the entry, or nothing if no row was chosen.
 */
#include "widgets/chat/language_sheet.h"

#include "theme/app_theme.h"
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
const QString kCheck = QStringLiteral("  \u2713");
}

LanguageSheet::LanguageSheet(const QString &currentCode, QWidget *parent)
    : OptionSheet(parent)
    , m_current(TranslateLang::byCode(currentCode))
{
    auto *heading = new QLabel(QStringLiteral("Translate messages to"), this);
    heading->setTextFormat(Qt::PlainText);
    heading->setContentsMargins(4, 10, 4, 4);
    heading->setStyleSheet(QStringLiteral("font-size: 16pt; font-weight: 700;"));
    auto *hint = new QLabel(QStringLiteral("Translations will appear under chat bubbles"), this);
    hint->setTextFormat(Qt::PlainText);
    hint->setContentsMargins(4, 0, 4, 8);
    hint->setStyleSheet(QStringLiteral("font-size: 13pt; color: %1;").arg(AppTheme::muted.name()));
    addHeader(heading);
    addHeader(hint);
    // Fifteen rows do not fit a small window.
    scrollRows();
    for (const TranslateLang &lang : TranslateLang::all()) {
        const QString code = lang.code;
        QPushButton *row = addRow(lang.label, {});
        row->setProperty("langCode", code);
        if (code == m_current.code) {
            // The check goes on the button's text only; checkedCode() and choose() still ask for
            // the bare label. checkedCode() then knows the row by the property set here.
            row->setText(lang.label + kCheck);
            row->setProperty("currentLanguage", true);
            row->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::primary.name()));
        }
    }
}

QString LanguageSheet::checkedCode() const
{
    for (const TranslateLang &lang : TranslateLang::all()) {
        if (QPushButton *b = row(lang.label); b && b->property("currentLanguage").toBool())
            return lang.code;
    }
    return {};
}

bool LanguageSheet::choose(const QString &code)
{
    for (const TranslateLang &lang : TranslateLang::all()) {
        if (lang.code == code)
            return trigger(lang.label);
    }
    return false;
}

QCoro::Task<std::optional<TranslateLang>> showTranslateLanguageSheet(QWidget *parent, QString currentCode)
{
    auto *sheet = new LanguageSheet(currentCode, parent);
    sheet->placeCentred(parent);
    QPointer<LanguageSheet> guard(sheet);
    // Shared by the handler and the coroutine, so the result can be read after the wait without
    // touching the sheet.
    auto chosen = std::make_shared<std::optional<TranslateLang>>();
    // Connected before the dialog runs, so its end is not missed. An empty label means that no row
    // was chosen and leaves the result empty.
    QObject::connect(sheet, &QDialog::finished, sheet, [sheet, chosen](int) {
        for (const TranslateLang &lang : TranslateLang::all()) {
            if (!sheet->chosenLabel().isEmpty() && lang.label == sheet->chosenLabel())
                *chosen = lang;
        }
    });
    co_await runDialogAsync(sheet);
    const std::optional<TranslateLang> out = *chosen;
    co_return out;
}
