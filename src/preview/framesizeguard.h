#pragma once

#include "codec/bitstream.h"

#include <cstdint>
#include <span>

namespace jiyu::preview {

// The largest picture the preview lets a decoder make: 8K, by pixel count, the
// bound the verifier holds every sample to. A Live Photo's movie is far
// smaller; a stream that claims more is hostile or broken, and decoding it
// would take hundreds of megabytes per frame.
inline constexpr std::int64_t kMaxDecodedPixels = std::int64_t(codec::maxFramePixels);

// What reaches a video decoder, as far as the guard tells formats apart.
enum class GuardedCodec { h264, hevc, prores, jpeg, unknown };

// Stands in front of one video decoder and says whether what the demuxer
// hands it may go in, reading the bitstream with the parsers the verifier
// judges every sample with (codec/bitstream.h): the format (its declared size and, for H.264 and HEVC,
// the parameter sets of its configuration record), then every buffer, whose
// in-band parameter sets or frame headers may declare a new size at any
// point. Anything that declares more than kMaxDecodedPixels, or whose size
// cannot be read, is refused, and once refused the guard refuses everything:
// the stream must end before the decoder sees it.
//
// Threads: used by one streaming thread at a time (a pad's data is serialised).
class FrameSizeGuard final {
public:
    FrameSizeGuard() = default;
    FrameSizeGuard(const FrameSizeGuard &) = delete;
    FrameSizeGuard &operator=(const FrameSizeGuard &) = delete;

    // A new format. width and height are those the container declares (0
    // when it declares none); codecConfig is the avcC or hvcC record, empty
    // for the others or when the parameter sets come in-band. Length-prefixed
    // NAL units are assumed for H.264 and HEVC unless byteStream is set.
    bool acceptFormat(GuardedCodec codec, std::int64_t width, std::int64_t height,
                      std::span<const std::uint8_t> codecConfig, bool byteStream);

    // One buffer of coded data for the decoder.
    bool acceptData(std::span<const std::uint8_t> data);

    // Refuses everything from now on: for input the caller cannot read.
    void refuse() { refused_ = true; }
    bool refused() const { return refused_; }

private:
    bool reject();
    bool acceptNal(std::span<const std::uint8_t> nal) const;

    GuardedCodec codec_ = GuardedCodec::unknown;
    int nalLengthSize_ = 4; // 0: Annex B start codes
    bool formatKnown_ = false;
    bool refused_ = false;
};

} // namespace jiyu::preview
