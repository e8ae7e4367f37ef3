#pragma once

// Reads what a Live Photo check needs from a QuickTime movie: its video
// tracks, the movie-level content identifier and the still-image time, by
// walking the atom tree of `moov` only (plus, for the still-image time, the one
// small metadata sample that carries it). `mdat` is skipped, never read.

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

struct MovieVideoTrack final {
    std::uint32_t codec = 0;   // fourcc of the first sample description
    int width = 0;             // from the sample description, else the track header
    int height = 0;
    int rotationDegrees = 0;   // clockwise, from the track header's matrix: 0, 90, 180 or 270
};

struct MovieMetadata final {
    bool isQuickTime = false;  // top-level atoms tile the file and one `moov` was read
    std::optional<std::int64_t> durationMicros;
    std::vector<MovieVideoTrack> videoTracks;
    std::optional<std::string> contentIdentifier;  // from moov/meta, else moov/udta/meta
    std::optional<std::int64_t> stillImageTimeMicros;
};

inline constexpr char contentIdentifierKey[] = "com.apple.quicktime.content.identifier";
inline constexpr char stillImageTimeKey[] = "com.apple.quicktime.still-image-time";

MovieMetadata readMovieMetadata(ByteSource &source);

} // namespace jiyu::media
