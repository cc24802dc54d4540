/*
 * Builds the input fields of a form, the tight blocks that hold a field with its lines, and the
 * eye that switches a password's echo mode. Both addFieldBlock() overloads pass their first
 * argument on as a layout item, so one helper serves a single field and a whole row. Inside a
 * block the gap is kLineGap; between blocks the form's own spacing applies.
 */
#include "widgets/form_field.h"

#include "theme/app_theme.h"

#include <QAction>
#include <QLineEdit>
#include <QVBoxLayout>

namespace {
constexpr int kFieldHeight = 44;
constexpr int kLineGap = 2;

void addBlock(QVBoxLayout *form, QLayoutItem *top, std::initializer_list<QWidget *> lines)
{
    auto *block = new QVBoxLayout;
    block->setContentsMargins(0, 0, 0, 0);
    block->setSpacing(kLineGap);
    block->addItem(top);
    for (QWidget *line : lines)
        block->addWidget(line);
    form->addLayout(block);
}
} // namespace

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

void addFieldBlock(QVBoxLayout *form, QWidget *field, std::initializer_list<QWidget *> lines)
{
    addBlock(form, new QWidgetItem(field), lines);
}

void addFieldBlock(QVBoxLayout *form, QLayout *row, std::initializer_list<QWidget *> lines)
{
    addBlock(form, row, lines);
}

// The field is the parent, so this object is deleted with it.
PasswordEye::PasswordEye(QLineEdit *field)
    : QObject(field)
    , m_field(field)
    , m_action(field->addAction(QIcon(), QLineEdit::TrailingPosition))
{
    connect(m_action, &QAction::triggered, this, [this]() { setHidden(!m_hidden); });
    // m_hidden is already true, but this call is still needed: it sets the echo mode, the icon and
    // the tooltip.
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
