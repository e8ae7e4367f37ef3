#pragma once

#include "platform/livephoto.h"

#include <atomic>
#include <cstdint>
#include <filesystem>

namespace jiyu::media {

using platform::LivePhoto;
using platform::LivePhotoPtr;

// Why a pair was not taken for a Live Photo; the first check that failed.
enum class LivePhotoReadFailure {
    none,
    cancelled,
    photoUnreadable,           // cannot be opened, or not a regular file
    photoNotJpeg,              // no SOI, no frame header, or malformed before the image data
    photoWithoutAppleMakerNote,
    photoWithoutIdentifier,    // Apple MakerNote without a usable tag 0x0011
    movieUnreadable,
    movieNotQuickTime,         // atoms do not tile the file, or no `moov`
    movieWithoutVideo,         // no video track whose codec has a decoder here
    movieWithoutIdentifier,
    identifiersDiffer,
};

const char *describe(LivePhotoReadFailure failure);

struct LivePhotoReadStats final {
    std::uint64_t photoBytesRead = 0;
    std::uint64_t movieBytesRead = 0;
    LivePhotoReadFailure failure = LivePhotoReadFailure::none;
};

// Decides whether photo and movie form a Live Photo and, when they do, returns
// what was learnt about them; null otherwise. Reads only the metadata of both
// files, with bounded work on any input. Safe to call from any thread.
// `cancelled`, when given, is polled; a cancelled read returns null.
LivePhotoPtr readLivePhoto(const std::filesystem::path &photo, const std::filesystem::path &movie,
                           const std::atomic<bool> *cancelled = nullptr, LivePhotoReadStats *stats = nullptr);

} // namespace jiyu::media
