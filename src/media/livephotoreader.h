#pragma once

#include "stilldecoder.h"
#include "verifiedpairs.h"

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
    photoUnreadable, // cannot be opened, or not a regular file
    photoNotJpeg,    // no SOI, no frame header, or malformed before the image data
    photoWithoutAppleMakerNote,
    photoWithoutIdentifier, // Apple MakerNote without a usable tag 0x0011
    movieUnreadable,
    movieNotQuickTime,     // atoms do not tile the file, or no `moov`
    movieStructureRefused, // atoms nest too deep, are too many or overrun their parent (quicktimemeta.h)
    movieWithoutVideo,     // no video track whose codec has a decoder here
    movieWithoutIdentifier,
    identifiersDiffer,
    // Found only by the full check, which decodes:
    photoTooLarge,         // declared size or decode memory beyond the bounds (stilldecoder.h)
    photoUndecodable,      // the still does not decode cleanly to its end
    movieSamplesInvalid,   // the video's sample table is missing, malformed or points past the end
    movieSampleMalformed,  // a video sample (or the decoder configuration) breaks its format's structure
    movieFrameTooLarge,    // a picture size declared anywhere in the video is beyond 8K, or grows
    movieVideoUndecodable, // the first video picture does not decode
    movieTooLarge,         // larger than a movie is read whole for (maxMovieBytes)
    photoChangedWhileRead, // size or identity after the whole read differ from before it
    movieChangedWhileRead,
    // Not the files' fault: libavcodec is not installed (a warning names it).
    videoDecoderMissing,
};

const char *describe(LivePhotoReadFailure failure);

struct LivePhotoReadStats final {
    std::uint64_t photoBytesRead = 0;
    std::uint64_t movieBytesRead = 0;
    LivePhotoReadFailure failure = LivePhotoReadFailure::none;
    bool remembered = false; // answered from the pairs verified before, nothing decoded
};

// The largest movie read whole; the photo library takes no larger file either.
inline constexpr std::uint64_t maxMovieBytes = std::uint64_t(64) << 30;

// Decides whether photo and movie form a Live Photo that can be shown and
// played and, when they do, returns what was learnt about them with the still
// decoded for the preview; null otherwise. Checks the metadata of both files
// (both content identifiers, sizes, orientation and rotation, the still-image
// time, and a decoder for the video's codec), decodes the whole still at a
// reduced scale, checks that every video sample lies inside the movie and is
// sound for its format (videosamples.h), and decodes the first video picture.
// Bounded work and memory on any input. Safe to call from any thread. `cancelled`, when given, is polled; a cancelled read returns null.
//
// Each file is opened once and read whole exactly once for its SHA-256; the
// answer carries both as VerifiedFile (the open descriptor, the size and the
// digest of the bytes judged). Whoever stores the files compares that digest
// with what it copied: that, not this call, proves the stored bytes are the
// verified ones.
//
// With `remembered`, a pair found there is answered from it, and a pair that
// passes is added to it; without, every call checks in full. The still is
// decoded at the smallest DCT scale that covers its fit into `stillBox`.
LivePhotoPtr readLivePhoto(const std::filesystem::path &photo, const std::filesystem::path &movie,
                           const std::atomic<bool> *cancelled = nullptr, LivePhotoReadStats *stats = nullptr,
                           VerifiedPairs *remembered = nullptr, QSize stillBox = stillFitBox);

// Loads and starts what the first full check would otherwise load on its
// own (libavcodec with its H.264 and HEVC decoders, libcrypto's SHA-256), so
// that the user's first check costs what later ones cost. For a short-lived
// thread started once the window has drawn its first frame; harmless to call
// again or alongside a check.
void prepareVerification();

} // namespace jiyu::media
