// libFuzzer target: the QuickTime atom walk and the readers of `moov`
// (tracks, sample descriptions and decoder configurations, the video sample
// tables, edit lists, metadata keys and items, the still-image-time sample) on
// one buffer taken as a whole movie; then, for each video track whose table
// is sound, the sweep that judges every sample (videosamples.h).
#include "media/quicktimemeta.h"
#include "media/videosamples.h"

#include <cstdlib>
#include <cstring>

using namespace jiyu::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    BufferSource source(data, size);
    const MovieMetadata meta = readMovieMetadata(source);
    if (!meta.isQuickTime && (meta.contentIdentifier || !meta.videoTracks.empty()))
        std::abort();
    // A refused structure is read no further.
    if (meta.structureRefused && (meta.contentIdentifier || !meta.videoTracks.empty()))
        std::abort();
    for (const MovieVideoTrack &track : meta.videoTracks) {
        if (track.rotationDegrees % 90 != 0 || track.rotationDegrees < 0 || track.rotationDegrees > 270)
            std::abort();
        if (track.codecConfig.size() > maxCodecConfigSize)
            std::abort();
        // A table taken as sound must hold the sample it names as the first
        // to decode, inside the data.
        if (track.sampleTable == SampleTableState::ok
            && (track.sampleCount == 0 || track.sampleCount > maxVideoSamples || track.firstSyncSize == 0
                || !source.contains(track.firstSyncOffset, track.firstSyncSize)))
            std::abort();
        if (track.sampleTable != SampleTableState::ok)
            continue;
        if (track.samples.size() != track.sampleCount || track.firstSyncSample >= track.samples.size())
            std::abort();
        const VideoSweep sweep = sweepVideoSamples(source, track);
        // A buffer never reads short; a sound sweep kept the sample the
        // table names first, byte for byte.
        if (!sweep.readWhole && sweep.verdict == SampleVerdict::ok)
            std::abort();
        if (sweep.readWhole && sweep.verdict == SampleVerdict::ok
            && (!sweep.firstSync || sweep.firstSync->size() != track.firstSyncSize
                || std::memcmp(sweep.firstSync->data(), data + track.firstSyncOffset, track.firstSyncSize) != 0))
            std::abort();
    }
    if (meta.stillImageTimeMicros && *meta.stillImageTimeMicros < 0)
        std::abort();
    return 0;
}
