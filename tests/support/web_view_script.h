#pragma once

#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QtTest>

// Runs a script in the view's page and returns its value once it has run
// (an invalid value, and a failed test, when it never does).
inline QVariant evaluateInPage(QWebEngineView *view, const QString &script)
{
    bool ran = false;
    QVariant result;
    view->page()->runJavaScript(script, [&](const QVariant &v) {
        result = v;
        ran = true;
    });
    [&] { QTRY_VERIFY_WITH_TIMEOUT(ran, 20000); }();
    return result;
}
