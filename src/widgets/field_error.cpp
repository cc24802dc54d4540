#include "widgets/field_error.h"

#include "theme/app_theme.h"
#include "theme/style.h"

#include <QFontMetrics>
#include <QLabel>

QLabel *makeFieldError(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(Style::font(Style::Text::small));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::error.name()));
    reserveLine(label);
    label->hide();
    return label;
}

void setFieldError(QLabel *label, const QString &text)
{
    label->setText(text);
    label->setVisible(!text.isEmpty());
}

void reserveLine(QLabel *label)
{
    // The line's own height, not the hint of whatever text it holds now: an
    // empty label and a shown one take the same room.
    label->setFixedHeight(QFontMetrics(label->font()).height());
    QSizePolicy policy = label->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    label->setSizePolicy(policy);
}
