// libFuzzer target: the sample check of one video track (videosamples.h) on
// bytes laid out as
//   codec selector (1 byte), configuration length (2 bytes, big-endian),
//   the avcC/hvcC payload, then samples, each with a 2-byte length;
// and the two parameter set parsers on the whole input.
#include "media/videosamples.h"

#include <cstdlib>

using namespace jiyu::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::optional<PictureSize> h264 = parseH264Sps(data, size);
    const std::optional<PictureSize> hevc = parseHevcSps(data, size);
    if ((h264 && (h264->width == 0 || h264->height == 0)) || (hevc && (hevc->width == 0 || hevc->height == 0)))
        std::abort();
    if (size < 3)
        return 0;

    static constexpr std::uint32_t codecs[] = {fourcc("avc1"), fourcc("avc3"), fourcc("hvc1"), fourcc("hev1"),
                                               fourcc("apcn"), fourcc("ap4h"), fourcc("jpeg"), fourcc("mjpa"),
                                               fourcc("mp4v"), fourcc("zzzz")};
    MovieVideoTrack track;
    track.codec = codecs[data[0] % std::size(codecs)];
    const std::size_t configSize = std::size_t{data[1]} << 8 | data[2];
    std::size_t pos = 3;
    if (configSize > 0 && configSize <= size - pos) {
        track.codecConfigType = (track.codec == fourcc("avc1") || track.codec == fourcc("avc3")) ? fourcc("avcC")
                                                                                                 : fourcc("hvcC");
        track.codecConfig.assign(data + pos, data + pos + configSize);
        pos += configSize;
    }
    VideoSampleChecker checker(track);
    while (size - pos >= 2) {
        const std::size_t n = std::min<std::size_t>(std::size_t{data[pos]} << 8 | data[pos + 1], size - pos - 2);
        pos += 2;
        const SampleVerdict verdict = checker.check(data + pos, n);
        if (verdict != SampleVerdict::ok && verdict != SampleVerdict::malformed && verdict != SampleVerdict::tooLarge)
            std::abort();
        if (n == 0 && verdict == SampleVerdict::ok)
            std::abort();
        pos += n;
    }
    return 0;
}
