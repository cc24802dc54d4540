#pragma once

#include "theme/icons.h"

#include <QObject>
#include <QString>

#include <optional>

class QAction;
class QLineEdit;
class QWidget;

// A text field of the sign-in and sign-up forms: the hint as placeholder, an
// optional leading icon, the forms' height.
QLineEdit *makeFormField(QWidget *parent, const QString &objectName, const QString &hint,
                         std::optional<Icon> icon = std::nullopt);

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
