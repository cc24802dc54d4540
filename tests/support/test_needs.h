#pragma once

#include <QString>
#include <QtTest>

// What a test needs of the machine (a package, a GStreamer element, a sound
// server, a program). Without it the test skips, as on a developer's partial
// machine; in a strict run (YURNTESK_STRICT_TESTS=1, set by scripts/test and
// so by CI) it fails and names what is missing, so a skip can never pass for
// a run.
namespace TestNeeds {
bool strict();
// The line a missing need reports.
QString missingText(const QString &what);
} // namespace TestNeeds

// Skips, or fails in a strict run, when `have` is false; `what` names what
// is missing. Like QSKIP it returns from the calling function, so it is used
// in the test function itself (or in a macro of the test file).
#define NEED_OR_SKIP(have, what)                                                                                       \
    do {                                                                                                               \
        if (!(have)) {                                                                                                 \
            const QString yurntesk_missing_ = TestNeeds::missingText(what);                                            \
            if (TestNeeds::strict())                                                                                   \
                QFAIL(qPrintable(yurntesk_missing_));                                                                  \
            else                                                                                                       \
                QSKIP(qPrintable(yurntesk_missing_));                                                                  \
        }                                                                                                              \
    } while (false)
