#pragma once

// Judges every sample of a movie's video track without decoding it: decoding
// all of a Live Photo's fifty-odd pictures would cost half a second, and a
// movie whose first picture decodes may still hold garbage, or switch to a
// huge picture size, further on. Each sample is checked for the structure its
// format gives every picture (the NAL units of H.264 and HEVC, the frame
// header of ProRes, the markers of JPEG, the start code of MPEG-4), and every
// picture size the stream declares, anywhere, is held to the 8K bound.
//
// The movie is read once, whole, in large sequential blocks; each sample is
// judged from the bytes of those blocks as they pass, so what is judged is
// what the reader's digest took. The formats' headers are read by the
// parsers the preview's guard uses too (codec/bitstream.h); what is judged
// from them is decided here. Free of Qt: the fuzz build compiles it.

#include "bytesource.h"
#include "codec/bitstream.h"
#include "quicktimemeta.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace jiyu::media {

// The 8K bound and the picture size, as the bitstream parsers shared with
// the preview's guard (codec/bitstream.h) read them; videodecoder.cpp caps
// libavcodec's max_pixels with the same constant, so that a picture the
// decoder would allocate is one the sample check lets through, and the
// reverse.
using codec::maxFramePixels;
using codec::PictureSize;
// The largest video sample; a frame of 8K ProRes 4444 stays well below it.
inline constexpr std::uint32_t maxVideoSampleSize = 32 * 1024 * 1024;

enum class SampleVerdict {
    ok,
    malformed, // a sample (or the decoder configuration) is not what its format requires
    tooLarge,  // a declared picture beyond maxFramePixels, or larger than the stream's first
};

// Judges the samples of one video track, one at a time, in the order given.
class VideoSampleChecker final {
public:
    // Reads the track's decoder configuration (avcC, hvcC): its NAL length
    // size and the picture size of every parameter set in it.
    explicit VideoSampleChecker(const MovieVideoTrack &track);
    VideoSampleChecker(const VideoSampleChecker &) = delete;
    VideoSampleChecker &operator=(const VideoSampleChecker &) = delete;

    // Of the decoder configuration: malformed when a format that needs one
    // has none that parses.
    SampleVerdict configVerdict() const { return configVerdict_; }
    SampleVerdict check(const std::uint8_t *data, std::size_t size);

private:
    enum class Family { h264, hevc, prores, jpeg, mpeg4, unknown };

    SampleVerdict checkNalUnits(const std::uint8_t *data, std::size_t size);
    SampleVerdict checkParameterSet(const std::uint8_t *nal, std::size_t size, bool widen);
    SampleVerdict judge(const PictureSize &picture, bool widen);
    void readConfig(const std::optional<codec::NalConfig> &config);

    Family family_ = Family::unknown;
    int lengthSize_ = 0; // bytes of each NAL unit's length prefix
    // The picture size the stream starts with (the largest in its
    // configuration, else its first in-band parameter set); a later one may
    // not be larger in either direction.
    std::optional<PictureSize> streamSize_;
    SampleVerdict configVerdict_ = SampleVerdict::ok;
};

struct VideoSweep final {
    SampleVerdict verdict = SampleVerdict::malformed;
    bool readWhole = false;         // every byte of the source was read (false after a short read)
    std::uint32_t failedSample = 0; // 0-based, in decode order, when the verdict is not ok
    // The first sync sample's bytes, for the decoder; null when the sweep
    // stopped before it.
    std::shared_ptr<const std::vector<std::uint8_t>> firstSync;
};

// Called once, as soon as the first sync sample has been read and judged
// sound, so that its decoding can start while the sweep reads on.
using FirstSyncReady = std::function<void(std::shared_ptr<const std::vector<std::uint8_t>>)>;

// The sweep's read size. A sample may span any number of blocks; the
// verdict does not depend on where their boundaries fall.
inline constexpr std::size_t sweepBlockSize = 1024 * 1024;

// Reads `source` from its start to its end in sequential blocks of
// `blockSize` bytes (at least one) and judges every sample of `track` (whose
// sample table must be sound) from the bytes of those blocks, in file order.
// Samples that overlap fail. Stops at the first sample that fails, or at a
// short read (cancellation, a budget, a file cut while read).
VideoSweep sweepVideoSamples(ByteSource &source, const MovieVideoTrack &track,
                             const FirstSyncReady &firstSyncReady = {}, std::size_t blockSize = sweepBlockSize);

} // namespace jiyu::media
