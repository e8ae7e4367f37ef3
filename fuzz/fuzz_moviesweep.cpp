// libFuzzer target: the sweep that judges every video sample from the blocks
// it reads (media/videosamples.h), with blocks small enough that samples
// start, end and span several of them at every place. A real movie's
// samples cross the 1 MiB blocks all the time; a fuzzer's input never
// reaches one.
//
// Input: the block size less one (2 bytes, big-endian), then the movie. Each
// video track whose table is sound is swept twice, in one block and in
// blocks of that size: the verdicts, the sample that failed and the first
// sync sample's bytes must be the same.
#include "media/quicktimemeta.h"
#include "media/videosamples.h"

#include <cstdlib>
#include <cstring>

using namespace jiyu::media;

namespace {

bool sameBytes(const std::shared_ptr<const std::vector<std::uint8_t>> &a,
               const std::shared_ptr<const std::vector<std::uint8_t>> &b)
{
    return (!a && !b) || (a && b && *a == *b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t blockSize = 1 + (std::size_t{data[0]} << 8 | data[1]);
    data += 2;
    size -= 2;

    BufferSource source(data, size);
    const MovieMetadata meta = readMovieMetadata(source);
    for (const MovieVideoTrack &track : meta.videoTracks) {
        if (track.sampleTable != SampleTableState::ok)
            continue;
        const VideoSweep whole = sweepVideoSamples(source, track, {}, size);
        int ready = 0;
        std::shared_ptr<const std::vector<std::uint8_t>> handed;
        const VideoSweep blocks = sweepVideoSamples(
            source, track,
            [&](std::shared_ptr<const std::vector<std::uint8_t>> sample) {
                ++ready;
                handed = std::move(sample);
            },
            blockSize);
        if (whole.verdict != blocks.verdict || whole.readWhole != blocks.readWhole
            || (whole.verdict != SampleVerdict::ok && whole.failedSample != blocks.failedSample)
            || !sameBytes(whole.firstSync, blocks.firstSync))
            std::abort();
        // The first sync sample is handed on once, as soon as it is judged,
        // and it is the one the sweep keeps; a sound sweep has it, byte for
        // byte as the table places it.
        if (ready > 1 || (ready == 1) != bool(blocks.firstSync) || handed != blocks.firstSync)
            std::abort();
        if (blocks.verdict == SampleVerdict::ok
            && (!blocks.firstSync || blocks.firstSync->size() != track.firstSyncSize
                || std::memcmp(blocks.firstSync->data(), data + track.firstSyncOffset, track.firstSyncSize) != 0))
            std::abort();
    }
    return 0;
}
