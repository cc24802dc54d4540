#pragma once

#include <QString>

class QLabel;
class QWidget;

// The small red line under a form field; hidden while it has no text.
QLabel *makeFieldError(QWidget *parent);
void setFieldError(QLabel *label, const QString &text);
