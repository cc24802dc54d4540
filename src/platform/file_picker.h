#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <optional>

// One file the user picked: its path and name; the contents are not read.
struct PickedFile {
    QString path;
    QString name;
    std::optional<QByteArray> bytes;
};

// The platform's file picker, one file at a time, pictures only or any type.
// The desktop dialog lives in the UI layer and registers itself as the
// default; tests install a FakeFilePicker.
class FilePicker {
public:
    virtual ~FilePicker() = default;
    // None when the user chose nothing; throws when the picker cannot open.
    virtual QCoro::Task<std::optional<PickedFile>> pick(bool imagesOnly) = 0;

    // The endings of the pictures a pictures-only pick offers, lower case.
    static const QStringList &imageSuffixes();

    // The installed picker, else the registered default, else none.
    static FilePicker *instance();
    static void setInstance(FilePicker *picker);
    static void setDefault(FilePicker *picker);
};
