// libFuzzer target: the QuickTime atom walk and the readers of `moov`
// (tracks, sample descriptions and decoder configurations, the video sample
// tables, edit lists, metadata keys and items, the still-image-time sample) on
// one buffer taken as a whole movie.
#include "media/quicktimemeta.h"

#include <cstdlib>

using namespace jiyu::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    BufferSource source(data, size);
    const MovieMetadata meta = readMovieMetadata(source);
    if (!meta.isQuickTime && (meta.contentIdentifier || !meta.videoTracks.empty()))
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
    }
    if (meta.stillImageTimeMicros && *meta.stillImageTimeMicros < 0)
        std::abort();
    return 0;
}
