#pragma once

#include <QString>

// A yes-or-no question put to the user before a destructive step.
struct ConfirmSpec {
    QString title;
    QString text;
    QString confirmLabel;
    bool destructive = false; // confirm text in red; otherwise a filled button
};
