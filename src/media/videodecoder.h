#pragma once

// Decodes the first picture of a movie's video track with libavcodec, the
// decoder family that plays it in the preview (GStreamer's libav plugin): a
// movie whose samples are garbage, or whose codec tag names a format its data
// is not in, gives no picture.

#include "bytesource.h"
#include "quicktimemeta.h"

#include <atomic>
#include <cstdint>

namespace jiyu::media {

// The largest first sample read and handed to the decoder; a frame of 8K
// ProRes 4444 stays well below it.
inline constexpr std::uint32_t maxFirstSampleSize = 32 * 1024 * 1024;

enum class FrameDecodeResult {
    ok,
    libraryMissing,  // libavcodec cannot be loaded: an installation fault, not the file's
    noDecoder,    // the codec tag names nothing this libavcodec decodes
    undecodable,  // the decoder refused the data or gave no clean picture
    cancelled,
};

struct FirstFrame final {
    FrameDecodeResult result = FrameDecodeResult::undecodable;
    int width = 0;  // of the decoded picture
    int height = 0;
};

// Whether libavcodec and libavutil, of the major versions this was built
// against, could be loaded. The first call loads them; when that fails, it
// logs one warning that names the library.
bool videoDecoderLibraryLoaded();

// Whether the sample entry's fourcc names a video format that libavcodec
// decodes here (false as well when the library is missing).
bool hasVideoDecoder(std::uint32_t codec);

// Decodes the track's first sync sample, read from `movie`. The track's
// sample table must have been found sound.
FirstFrame decodeFirstFrame(ByteSource &movie, const MovieVideoTrack &track, const std::atomic<bool> *cancelled);

} // namespace jiyu::media
