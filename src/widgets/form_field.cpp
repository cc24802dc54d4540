#include "widgets/form_field.h"

#include "theme/app_theme.h"

#include <QAction>
#include <QLineEdit>

namespace {
constexpr int kFieldHeight = 44;
}

QLineEdit *makeFormField(QWidget *parent, const QString &objectName, const QString &hint, std::optional<Icon> icon)
{
    auto *field = new QLineEdit(parent);
    field->setObjectName(objectName);
    field->setPlaceholderText(hint);
    if (icon)
        field->addAction(makeIcon(*icon, AppTheme::muted, 20), QLineEdit::LeadingPosition);
    field->setMinimumHeight(kFieldHeight);
    return field;
}

PasswordEye::PasswordEye(QLineEdit *field)
    : QObject(field)
    , m_field(field)
    , m_action(field->addAction(QIcon(), QLineEdit::TrailingPosition))
{
    connect(m_action, &QAction::triggered, this, [this]() { setHidden(!m_hidden); });
    setHidden(true);
}

void PasswordEye::setHidden(bool hidden)
{
    m_hidden = hidden;
    m_field->setEchoMode(hidden ? QLineEdit::Password : QLineEdit::Normal);
    // An open eye while hidden, a crossed one while shown.
    m_action->setIcon(makeIcon(hidden ? Icon::eye : Icon::eyeOff, AppTheme::muted, 20));
    m_action->setToolTip(hidden ? QStringLiteral("Show password") : QStringLiteral("Hide password"));
}
