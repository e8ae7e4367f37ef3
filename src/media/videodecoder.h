#pragma once

// Decodes the first picture of a movie's video track with libavcodec, the
// decoder family that plays it in the preview (GStreamer's libav plugin): a
// movie whose samples are garbage, or whose codec tag names a format its data
// is not in, gives no picture.

#include "quicktimemeta.h"

#include <cstdint>
#include <vector>

namespace jiyu::media {

enum class FrameDecodeResult {
    ok,
    libraryMissing, // libavcodec cannot be loaded: an installation fault, not the file's
    noDecoder,      // the codec tag names nothing this libavcodec decodes
    undecodable,    // the decoder refused the data or gave no clean picture
};

struct FirstFrame final {
    FrameDecodeResult result = FrameDecodeResult::undecodable;
    int width = 0; // of the decoded picture
    int height = 0;
};

// Whether libavcodec and libavutil, of the major versions this was built
// against, could be loaded. The first call loads them; when that fails, it
// logs one warning that names the library.
bool videoDecoderLibraryLoaded();

// Whether the sample entry's fourcc names a video format that libavcodec
// decodes here (false as well when the library is missing).
bool hasVideoDecoder(std::uint32_t codec);

// Decodes the track's first sync sample, given as the bytes the sample check
// judged (sweepVideoSamples): the picture decoded is of the bytes hashed.
FirstFrame decodeFirstFrame(const MovieVideoTrack &track, const std::vector<std::uint8_t> &sample);

// Loads libavcodec and opens the decoders a Live Photo's movie is most often
// in, so that the first check after start-up pays for neither. For a thread
// that starts once the window has drawn its first frame.
void prepareVideoDecoder();

} // namespace jiyu::media
