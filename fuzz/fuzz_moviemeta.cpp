// libFuzzer target: the QuickTime atom walk and the readers of `moov`
// (tracks, sample descriptions, edit lists, metadata keys and items, the
// still-image-time sample) on one buffer taken as a whole movie.
#include "media/quicktimemeta.h"

#include <cstdlib>

using namespace jiyu::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    BufferSource source(data, size);
    const MovieMetadata meta = readMovieMetadata(source);
    if (!meta.isQuickTime && (meta.contentIdentifier || !meta.videoTracks.empty()))
        std::abort();
    for (const MovieVideoTrack &track : meta.videoTracks)
        if (track.rotationDegrees % 90 != 0 || track.rotationDegrees < 0 || track.rotationDegrees > 270)
            std::abort();
    if (meta.stillImageTimeMicros && *meta.stillImageTimeMicros < 0)
        std::abort();
    return 0;
}
