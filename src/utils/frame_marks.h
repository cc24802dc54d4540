#pragma once

// For the whole-client bench: with YURNTESK_FRAME_MARKS=1 in the
// environment, the first call for a name writes "frame_mark NAME MS" to
// stderr, MS being CLOCK_MONOTONIC in milliseconds. Costs one flag test
// otherwise.
namespace FrameMarks {
void note(const char *name);
}
