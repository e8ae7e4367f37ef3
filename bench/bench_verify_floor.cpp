// The full check of a pair against its floor, in one process, warm: the
// floor is the least any check of the pair must do with the same libraries:
// read both files whole and hash them (SHA-256, libcrypto), entropy-decode
// the still at the scale the app decodes it at (libjpeg, through the app's
// decoder), and decode the movie's first picture (libavcodec), the photo on
// one thread and the movie on another, as the check's slowest path runs them.
//   bench_verify_floor PHOTO MOVIE [RUNS]
// Prints "check-ms X" and "floor-ms Y", medians of runs taken in turns.
#include "media/bytesource.h"
#include "media/jpegmakernote.h"
#include "media/livephotoreader.h"
#include "media/quicktimemeta.h"
#include "media/stilldecoder.h"
#include "media/videodecoder.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace jiyu::media;
using Clock = std::chrono::steady_clock;

namespace {

// The file read whole in 1 MiB blocks, each hashed as it arrives.
bool readAndHash(const char *path, std::vector<std::uint8_t> &out)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    out.resize(static_cast<std::size_t>(std::max<off_t>(size, 0)));
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    for (std::size_t at = 0; ok && at < out.size();) {
        const std::size_t n = std::min<std::size_t>(1 << 20, out.size() - at);
        const ssize_t got = ::pread(fd, out.data() + at, n, static_cast<off_t>(at));
        ok = got > 0 && EVP_DigestUpdate(ctx, out.data() + at, static_cast<std::size_t>(got)) == 1;
        at += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    return ok;
}

bool floorPhoto(const char *path)
{
    std::vector<std::uint8_t> bytes;
    if (!readAndHash(path, bytes))
        return false;
    BufferSource source(bytes.data(), bytes.size());
    const JpegMetadata jpeg = readJpegMetadata(source); // the orientation sets the scale
    return decodeStill(source, jpeg.orientation).result == StillDecodeResult::ok;
}

bool floorMovie(const char *path)
{
    std::vector<std::uint8_t> bytes;
    if (!readAndHash(path, bytes))
        return false;
    BufferSource source(bytes.data(), bytes.size());
    const MovieMetadata movie = readMovieMetadata(source); // where the first picture lies
    for (const MovieVideoTrack &track : movie.videoTracks) {
        if (track.sampleTable != SampleTableState::ok)
            continue;
        const std::vector<std::uint8_t> sample(
            bytes.begin() + static_cast<std::ptrdiff_t>(track.firstSyncOffset),
            bytes.begin() + static_cast<std::ptrdiff_t>(track.firstSyncOffset + track.firstSyncSize));
        return decodeFirstFrame(track, sample).result == FrameDecodeResult::ok;
    }
    return false;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_verify_floor PHOTO MOVIE [RUNS]\n");
        return 2;
    }
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 51;
    std::vector<double> check, floor;
    for (int i = 0; i < runs + 5; ++i) { // the first five warm threads and caches
        Clock::time_point start = Clock::now();
        if (!readLivePhoto(argv[1], argv[2])) {
            std::fprintf(stderr, "bench_verify_floor: not a Live Photo\n");
            return 1;
        }
        const double checkMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

        start = Clock::now();
        bool movieOk = false;
        std::thread movie([&] { movieOk = floorMovie(argv[2]); });
        const bool photoOk = floorPhoto(argv[1]);
        movie.join();
        const double floorMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!photoOk || !movieOk) {
            std::fprintf(stderr, "bench_verify_floor: the floor did not decode the pair\n");
            return 1;
        }
        if (i >= 5) {
            check.push_back(checkMs);
            floor.push_back(floorMs);
        }
    }
    std::printf("check-ms %.3f\n", median(check));
    std::printf("floor-ms %.3f\n", median(floor));
    return 0;
}
