#pragma once

#include "theme/icons.h"

#include <QObject>
#include <QString>

#include <initializer_list>
#include <optional>

class QAction;
class QLayout;
class QLayoutItem;
class QLineEdit;
class QVBoxLayout;
class QWidget;

// Between the blocks of a sign-in or sign-up form.
inline constexpr int kFormBlockGap = 8;

// A text field of the sign-in and sign-up forms: the hint as placeholder, an
// optional leading icon, the forms' height.
QLineEdit *makeFormField(QWidget *parent, const QString &objectName, const QString &hint,
                         std::optional<Icon> icon = std::nullopt);

// Adds to a form's column one field (or a row holding it) with the lines
// under it (its error, a note, a status), close together.
void addFieldBlock(QVBoxLayout *form, QWidget *field, std::initializer_list<QWidget *> lines);
void addFieldBlock(QVBoxLayout *form, QLayout *row, std::initializer_list<QWidget *> lines);

// The eye at the end of a password field: shows and hides the text. Starts
// hidden; lives as long as the field.
class PasswordEye : public QObject {
    Q_OBJECT
public:
    explicit PasswordEye(QLineEdit *field);

    bool hidden() const { return m_hidden; }
    void setHidden(bool hidden);

private:
    QLineEdit *m_field;
    QAction *m_action;
    bool m_hidden = true;
};
