#pragma once

// How the process's allocator gives memory back. Called once, first thing in
// main(), before any thread starts.
void tuneAllocator();
