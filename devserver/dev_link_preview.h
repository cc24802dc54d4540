#pragma once

#include <QJsonObject>
#include <QString>

// The devserver's stand-in for fetching a linked page: a preview made from
// the first http(s) address of a message body alone, the same every time,
// without any request. An empty object when the body holds no such address.
QJsonObject devLinkPreviewFor(const QString &body);
