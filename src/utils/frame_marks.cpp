/*
 * Reads the switch once, at the first call, and keeps the names already written in a set that
 * lasts for the process, so later calls for a name print nothing.
 */
#include "utils/frame_marks.h"

#include <QByteArray>
#include <QSet>

#include <cstdio>
#include <ctime>

namespace FrameMarks {

void note(const char *name)
{
    static const bool on = qgetenv("YURNTESK_FRAME_MARKS") == "1";
    if (!on)
        return;
    static QSet<QByteArray> noted;
    const QByteArray key(name);
    if (noted.contains(key))
        return;
    noted.insert(key);
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::fprintf(stderr, "frame_mark %s %.1f\n", name, double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6);
    std::fflush(stderr);
}

} // namespace FrameMarks
