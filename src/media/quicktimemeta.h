#pragma once

// Reads what a Live Photo check needs from a QuickTime movie: its video
// tracks with their sample tables, the movie-level content identifier and the
// still-image time, by walking the atom tree of `moov` only (plus, for the
// still-image time, the one small metadata sample that carries it). `mdat` is
// never read here: the sample table says where the video's samples lie, and
// the caller reads the one it decodes.

#include "bytesource.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace jiyu::media {

constexpr std::uint32_t fourcc(const char (&s)[5])
{
    return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16
        | std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}

// What the video track's sample table (stsz, stco/co64, stsc, stss) says.
enum class SampleTableState {
    missing,     // a table is absent or holds no sample or chunk
    malformed,   // the tables contradict each other, or exceed the bounds
    outsideFile, // a sample runs past the end of the file
    ok,          // every sample lies inside the file
};

// Where one sample lies in the file.
struct VideoSample final {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
};

struct MovieVideoTrack final {
    std::uint32_t codec = 0; // fourcc of the first sample description
    int width = 0;           // from the sample description, else the track header
    int height = 0;
    int rotationDegrees = 0; // clockwise, from the track header's matrix: 0, 90, 180 or 270

    // The decoder configuration inside the sample description (`avcC`,
    // `hvcC` or `glbl`), when there is one; its payload without the header.
    std::uint32_t codecConfigType = 0;
    std::vector<std::uint8_t> codecConfig;

    SampleTableState sampleTable = SampleTableState::missing;
    std::uint32_t sampleCount = 0;
    // The first sync sample (the first sample when there is no `stss`): where
    // decoding can start. Set only when sampleTable is ok.
    std::uint64_t firstSyncOffset = 0;
    std::uint32_t firstSyncSize = 0;
    std::uint32_t firstSyncSample = 0; // its index in `samples`
    // Every sample, in decode order, as the table places it; filled only
    // when sampleTable is ok (every one then lies inside the file).
    std::vector<VideoSample> samples;
};

// Bounds of a video track's sample table; a Live Photo's movie holds about a
// hundred samples, and these allow over half an hour at 30 frames a second.
inline constexpr std::uint32_t maxVideoSamples = 65536;
inline constexpr std::uint32_t maxVideoChunks = 65536;
inline constexpr std::uint64_t maxCodecConfigSize = 64 * 1024;

// Bounds of a movie's whole atom structure, as far down as any reader of
// the movie descends (the check's own walk, and the preview's demuxer, which
// recurses once per level: see docs/verification.md). A camera's movie nests
// eight levels deep (moov/trak/mdia/minf/stbl/stsd/avc1/avcC) and holds a few
// dozen atoms; a top-level atom is at depth 1.
inline constexpr int maxAtomDepth = 32;
inline constexpr int maxMovieAtoms = 4096;

struct MovieMetadata final {
    bool isQuickTime = false; // top-level atoms tile the file and one `moov` was read
    // The atom structure nests deeper than maxAtomDepth, holds more than
    // maxMovieAtoms atoms, has a child that overruns its parent in a
    // container the format defines as a list of atoms, or holds a compressed
    // movie header (`cmov`, whose inside cannot be walked unpacked). Nothing
    // else is read then.
    bool structureRefused = false;
    std::optional<std::int64_t> durationMicros;
    std::vector<MovieVideoTrack> videoTracks;
    std::optional<std::string> contentIdentifier; // from moov/meta, else moov/udta/meta
    std::optional<std::int64_t> stillImageTimeMicros;
};

inline constexpr char contentIdentifierKey[] = "com.apple.quicktime.content.identifier";
inline constexpr char stillImageTimeKey[] = "com.apple.quicktime.still-image-time";

MovieMetadata readMovieMetadata(ByteSource &source);

} // namespace jiyu::media
