// Latency of one verification through the real loader, from the request to
// its final answer, with the files in the page cache; and the bytes that one
// verification reads from each file.
//   bench_verify PHOTO MOVIE [RUNS]
// Prints "latency-ms X" (median) and "bytes-read PHOTO MOVIE".
#include "media/livephotoreader.h"
#include "media/medialivephotoloader.h"

#include <QSemaphore>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace jiyu::platform;
using namespace jiyu::media;
using Clock = std::chrono::steady_clock;

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_verify PHOTO MOVIE [RUNS]\n");
        return 2;
    }
    const std::vector<std::filesystem::path> files{argv[1], argv[2]};
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 51;

    LivePhotoReadStats stats;
    if (!readLivePhoto(files[0], files[1], nullptr, &stats)) {
        std::fprintf(stderr, "bench_verify: not a Live Photo (%s)\n", describe(stats.failure));
        return 1;
    }

    MediaLivePhotoLoader loader;
    std::vector<double> millis;
    for (int i = 0; i < runs + 5; ++i) {  // the first five warm threads and caches
        QSemaphore answered;
        Clock::time_point end;
        bool verified = false;
        const Clock::time_point start = Clock::now();
        loader.requestLivePhoto(files, nullptr, QSize(), ImageContentMode::aspectFit,
                                [&](LivePhotoPtr live, const QVariantMap &) {
                                    end = Clock::now();
                                    verified = live != nullptr;
                                    answered.release();
                                });
        answered.acquire();
        if (!verified)
            return 1;
        if (i >= 5)
            millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(millis.begin(), millis.end());
    std::printf("latency-ms %.3f\n", millis[millis.size() / 2]);
    std::printf("bytes-read %llu %llu\n", static_cast<unsigned long long>(stats.photoBytesRead),
                static_cast<unsigned long long>(stats.movieBytesRead));
    return 0;
}
