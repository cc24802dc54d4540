#pragma once

#include <QByteArray>
#include <QString>

#include <QCoroTask>

// One picture from the platform's picker, with its contents. `failure` is
// set when the picker failed or the chosen file could not be read ("Could
// not read that image"); `chosen` false without a failure: nothing chosen.
struct PickedImageBytes {
    bool chosen = false;
    QString failure;
    QByteArray bytes;
};
QCoro::Task<PickedImageBytes> pickImageBytes();
