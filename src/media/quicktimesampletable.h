#pragma once

// A track's sample table (stsz, stco/co64, stsc, stss): where each sample
// lies in the file, every one checked to lie inside it.

#include "quicktimeatoms.h"
#include "quicktimemeta.h"

#include <optional>
#include <vector>

namespace jiyu::media::quicktime {

struct TableRef {
    std::optional<Atom> stts, stsc, stsz, stco, stss;
    bool co64 = false;
};

// How far a sample-table walk may go. A table past the bounds is refused,
// or, with `firstOnly`, walked for as many of its first samples as the
// bounds allow: a metadata track needs only its first few samples.
struct SampleTableBounds {
    std::uint32_t samples = 0;
    std::uint32_t chunks = 0;
    bool firstOnly = false;
};

// Places the samples of a track (offset and size, in decode order) within the
// bounds; on failure `out` keeps the samples placed before the one at fault.
SampleTableState walkSampleTable(Walker &w, const TableRef &t, const SampleTableBounds &bounds,
                                 std::vector<VideoSample> &out);

// Checks that every sample of a video track lies inside the file, places
// every one (offset and size, in decode order) and finds its first sync
// sample, within the bounds of maxVideoSamples and maxVideoChunks.
void checkVideoSamples(Walker &w, const TableRef &tables, MovieVideoTrack &video);

} // namespace jiyu::media::quicktime
