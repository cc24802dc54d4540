#pragma once

#include "platform/window_host.h"

#include <QList>
#include <QSize>
#include <QStringList>

// Records what the client asks of its window, in order: "size WxH",
// "call", "share", "exit", "activate"; output floors apart.
class FakeWindowHost : public WindowHost {
public:
    QStringList requests;
    QList<double> floors;

    void setSize(QSize size) override { requests << QStringLiteral("size %1x%2").arg(size.width()).arg(size.height()); }
    void enterCallLayout() override { requests << QStringLiteral("call"); }
    void enterShareLayout() override { requests << QStringLiteral("share"); }
    void exitCallLayout() override { requests << QStringLiteral("exit"); }
    void activate() override { requests << QStringLiteral("activate"); }
    void ensureCallOutputVolume(double floor) override { floors << floor; }
};
