// Latency of verifications through the real loader, from the request to its
// final answer, with the files in the page cache, in a process whose loader
// has answered before; and what one full verification reads of each file.
//   bench_verify PHOTO MOVIE [RUNS]
// Prints "latency-ms X" (median of full checks: the pairs remembered are
// forgotten before each request), "remembered-ms X" (median of requests
// answered from the pairs remembered, as the library's re-check at save time
// is) and "bytes-read PHOTO MOVIE".
//
//   bench_verify --refused PHOTO MOVIE [WARM_PHOTO WARM_MOVIE]
// One full check of a pair expected to fail (the hostile still): prints
// "refused-ms X", "extra-peak-kib K" (peak resident memory above what the
// process held just before) and "answer REASON". With a warm pair, that pair
// is verified first, as the app's loader would have done before: the
// libraries are loaded then and not counted.
#include "media/livephotoreader.h"
#include "media/medialivephotoloader.h"

#include <QSemaphore>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace jiyu::platform;
using namespace jiyu::media;
using Clock = std::chrono::steady_clock;

namespace {

long statusKib(const char *field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, n, field) == 0)
            return std::atol(line.c_str() + n + 1);
    return -1;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int refused(const std::filesystem::path &photo, const std::filesystem::path &movie, int argc, char **argv)
{
    if (argc >= 6 && !readLivePhoto(argv[4], argv[5])) {
        std::fprintf(stderr, "bench_verify: the warm pair is not a Live Photo\n");
        return 2;
    }
    // Resets the peak to what the process holds now, so the peak read after
    // is what the check added.
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    const long before = statusKib("VmHWM:");
    LivePhotoReadStats stats;
    const Clock::time_point start = Clock::now();
    const LivePhotoPtr live = readLivePhoto(photo, movie, nullptr, &stats);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const long after = statusKib("VmHWM:");
    std::printf("refused-ms %.3f\n", ms);
    std::printf("extra-peak-kib %ld\n", after - before);
    std::printf("answer %s\n", live ? "verified" : describe(stats.failure));
    return live ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "--refused") == 0)
        return refused(argv[2], argv[3], argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_verify PHOTO MOVIE [RUNS] | bench_verify --refused PHOTO MOVIE\n");
        return 2;
    }
    const jiyu::platform::LivePair pair{argv[1], argv[2]};
    const std::vector<std::filesystem::path> files{argv[1], argv[2]};
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 51;

    LivePhotoReadStats stats;
    if (!readLivePhoto(files[0], files[1], nullptr, &stats)) {
        std::fprintf(stderr, "bench_verify: not a Live Photo (%s)\n", describe(stats.failure));
        return 1;
    }

    // As the app makes them: the full check fresh, the remembered one from
    // the pairs the loader shares with the library.
    MediaLivePhotoLoader fresh;
    MediaLivePhotoLoader remembering(std::make_shared<VerifiedPairs>());
    const auto request = [&](bool full) {
        MediaLivePhotoLoader &loader = full ? fresh : remembering;
        QSemaphore answered;
        Clock::time_point end;
        bool verified = false;
        const Clock::time_point start = Clock::now();
        loader.verify(pair, [&](jiyu::platform::Verification answer) {
            end = Clock::now();
            verified = answer.livePhoto != nullptr;
            answered.release();
        });
        answered.acquire();
        return verified ? std::chrono::duration<double, std::milli>(end - start).count() : -1.0;
    };

    std::vector<double> full, remembered;
    for (int i = 0; i < runs + 5; ++i) { // the first five warm threads and caches
        const double ms = request(true);
        if (ms < 0)
            return 1;
        if (i >= 5)
            full.push_back(ms);
    }
    if (request(false) < 0) // remembered from here on
        return 1;
    for (int i = 0; i < runs; ++i) {
        const double ms = request(false);
        if (ms < 0)
            return 1;
        remembered.push_back(ms);
    }
    std::printf("latency-ms %.3f\n", median(full));
    std::printf("remembered-ms %.3f\n", median(remembered));
    std::printf("bytes-read %llu %llu\n", static_cast<unsigned long long>(stats.photoBytesRead),
                static_cast<unsigned long long>(stats.movieBytesRead));
    return 0;
}
