#pragma once

#include <QString>

class QLabel;
class QWidget;

// The small red line under a form field; hidden while it has no text. Its
// line stays reserved while hidden, so the fields below keep their places
// as errors come and go, and a click aimed at one lands on it.
QLabel *makeFieldError(QWidget *parent);
void setFieldError(QLabel *label, const QString &text);
// Makes a line under a field keep its room while hidden (the error above, a
// status line): one line of its font, whether shown or not.
void reserveLine(QLabel *label);
