/*
 * Builds a centred message page and, through build(), puts it in place of a page whose builder
 * threw or returned null, so the caller still gets a widget.
 */
#include "widgets/error_page.h"

#include "theme/app_theme.h"
#include "theme/style.h"
#include "utils/logging.h"

#include <QLabel>
#include <QVBoxLayout>

#include <exception>

ErrorPage::ErrorPage(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("errorPage"));
    // Without this attribute a QWidget subclass does not paint its style sheet background.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#errorPage { background: %1; }").arg(AppTheme::css(AppTheme::surface)));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    auto *label = new QLabel(QString::fromUtf8(kText), this);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                             .arg(AppTheme::css(AppTheme::plainGrey))
                             .arg(Style::px(Style::Text::input)));
    layout->addWidget(label);
}

QWidget *ErrorPage::build(const std::function<QWidget *()> &builder)
{
    try {
        // A null page is not logged; it just falls through to the ErrorPage below.
        if (QWidget *page = builder())
            return page;
    } catch (const std::exception &e) {
        qCWarning(lcUi) << "page failed to build:" << e.what();
    } catch (...) {
        qCWarning(lcUi) << "page failed to build";
    }
    // Made without a parent, so the caller has to give it one or delete it.
    return new ErrorPage;
}
