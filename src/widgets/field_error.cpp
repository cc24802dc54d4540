#include "widgets/field_error.h"

#include "theme/app_theme.h"
#include "theme/style.h"

#include <QLabel>

QLabel *makeFieldError(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(
        QStringLiteral("color: %1; font-size: %2px;").arg(AppTheme::error.name()).arg(Style::px(Style::Text::small)));
    label->hide();
    return label;
}

void setFieldError(QLabel *label, const QString &text)
{
    label->setText(text);
    label->setVisible(!text.isEmpty());
}
