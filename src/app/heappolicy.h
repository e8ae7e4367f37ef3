#pragma once

#include <cstddef>

namespace jiyu::app {

// How this process uses glibc's heap, set before any thread starts: one
// arena for every thread, allocations below 8 MiB from it, and up to 16 MiB
// of freed memory kept at its top rather than handed back at once.
void setHeapPolicy();

// What a check of an iPhone's pair takes from the heap at a time, with
// room for a still decoded for a screen at scale 2 (about 7 MiB at scale 1).
inline constexpr std::size_t firstCheckHeapBytes = 10 * 1024 * 1024;

// Grows the heap by `bytes`, writes each new page once, and frees it again:
// the pages stay, as the heap's free top, for what comes next. Meant for a
// thread of its own, after the window's first frame.
void pretouchHeap(std::size_t bytes);

} // namespace jiyu::app
