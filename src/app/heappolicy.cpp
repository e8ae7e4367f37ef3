#include "heappolicy.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace jiyu::app {

namespace {

// Below the mmap threshold, so that every piece comes from the heap.
constexpr std::size_t pieceBytes = 1024 * 1024;

} // namespace

void setHeapPolicy()
{
    // One arena rather than one per thread. The loader's workers and the
    // preview's decoder threads each free megabytes of pictures; with an
    // arena each, glibc keeps all of them resident side by side.
    ::mallopt(M_ARENA_MAX, 1);
    // Fixed where glibc would otherwise move them as the process runs: it
    // starts by mapping every block of 128 KiB or more afresh and unmapping
    // it when freed, so the first check paid a page fault for each 4 KiB of
    // its pictures and tables (about 10 µs each in a virtual machine; a third
    // of that check). Setting these ends glibc's own adjustment, whose
    // ceiling is higher (32 and 64 MiB).
    ::mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
}

void pretouchHeap(std::size_t bytes)
{
    const auto page = static_cast<std::size_t>(std::max(4096L, ::sysconf(_SC_PAGESIZE)));
    std::vector<void *> pieces;
    pieces.reserve(bytes / pieceBytes + 1);
    for (std::size_t taken = 0; taken < bytes; taken += pieceBytes) {
        void *piece = std::malloc(pieceBytes);
        if (!piece)
            break;
        // Volatile: the writes are the point, and must not be left out.
        auto *p = static_cast<volatile unsigned char *>(piece);
        for (std::size_t i = 0; i < pieceBytes; i += page)
            p[i] = 0;
        pieces.push_back(piece);
    }
    for (void *piece : pieces)
        std::free(piece);
}

} // namespace jiyu::app
