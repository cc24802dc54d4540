#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

// One part of a multipart/form-data body.
struct DevFormPart {
    QByteArray name;
    QByteArray fileName;
    QByteArray contentType;
    QByteArray data;
    bool isFile = false;
};

// Splits a multipart/form-data body; none when it does not follow the format.
std::optional<QList<DevFormPart>> parseFormData(const QByteArray &contentType, const QByteArray &body);
// The first part with this name, or none.
const DevFormPart *findFormPart(const QList<DevFormPart> &parts, const QByteArray &name, bool file);
