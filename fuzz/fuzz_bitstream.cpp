// libFuzzer target: the bitstream parsers (codec/bitstream.h) and both of
// their users, the verifier's sample check of one video track
// (media/videosamples.h) and the preview's guard in front of a decoder
// (preview/framesizeguard.h), on bytes laid out as
//   codec selector (1 byte), configuration length (2 bytes, big-endian),
//   the avcC/hvcC payload, then samples, each with a 2-byte length;
// and every parser on the whole input.
#include "codec/bitstream.h"
#include "media/videosamples.h"
#include "preview/framesizeguard.h"

#include <cstdlib>

using namespace jiyu;
using namespace jiyu::media;

namespace {

void parseWhole(codec::Bytes all)
{
    const auto h264 = codec::parseH264Sps(all);
    const auto hevc = codec::parseHevcSps(all);
    if ((h264 && (h264->width == 0 || h264->height == 0)) || (hevc && (hevc->width == 0 || hevc->height == 0)))
        std::abort();
    for (const auto &config : {codec::readAvcConfig(all), codec::readHevcConfig(all)}) {
        if (!config)
            continue;
        if (config->lengthSize < 1 || config->lengthSize > 4)
            std::abort();
        for (const codec::Bytes unit : config->units) {
            if (unit.empty() || unit.data() < all.data() || unit.data() + unit.size() > all.data() + all.size())
                std::abort();
        }
    }
    for (int lengthSize = 0; lengthSize <= 4; ++lengthSize) {
        codec::forEachNalUnit(all, lengthSize, [&](codec::Bytes unit) {
            if (unit.size() && (unit.data() < all.data() || unit.data() + unit.size() > all.data() + all.size()))
                std::abort();
            return true;
        });
    }
    if (const auto prores = codec::readProResFrameHeader(all); prores && codec::proResFrameSound(*prores, all.size()))
        if (prores->size.width == 0 || prores->size.height == 0 || prores->frameSize > all.size())
            std::abort();
    const auto nonEmpty = [](const codec::JpegFrameHeader &header) {
        if (header.size.width == 0 || header.size.height == 0 || header.components == 0)
            std::abort();
        return true;
    };
    codec::walkJpegHeaders(all, nonEmpty);
    codec::scanJpegFrameHeaders(all, nonEmpty);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    parseWhole({data, size});
    if (size < 3)
        return 0;

    static constexpr std::uint32_t codecs[] = {fourcc("avc1"), fourcc("avc3"), fourcc("hvc1"), fourcc("hev1"),
                                               fourcc("apcn"), fourcc("ap4h"), fourcc("jpeg"), fourcc("mjpa"),
                                               fourcc("mp4v"), fourcc("zzzz")};
    MovieVideoTrack track;
    track.codec = codecs[data[0] % std::size(codecs)];
    const bool h264 = track.codec == fourcc("avc1") || track.codec == fourcc("avc3");
    const bool hevc = track.codec == fourcc("hvc1") || track.codec == fourcc("hev1");
    const bool prores = track.codec == fourcc("apcn") || track.codec == fourcc("ap4h");
    const bool jpeg = track.codec == fourcc("jpeg") || track.codec == fourcc("mjpa");
    const std::size_t configSize = std::size_t{data[1]} << 8 | data[2];
    std::size_t pos = 3;
    codec::Bytes config;
    if (configSize > 0 && configSize <= size - pos) {
        track.codecConfigType = h264 ? fourcc("avcC") : fourcc("hvcC");
        track.codecConfig.assign(data + pos, data + pos + configSize);
        config = {data + pos, configSize};
        pos += configSize;
    }
    VideoSampleChecker checker(track);
    preview::FrameSizeGuard guard;
    const preview::GuardedCodec guarded = h264 ? preview::GuardedCodec::h264
        : hevc                                 ? preview::GuardedCodec::hevc
        : prores                               ? preview::GuardedCodec::prores
        : jpeg                                 ? preview::GuardedCodec::jpeg
                                               : preview::GuardedCodec::unknown;
    bool guardOpen = guard.acceptFormat(guarded, 0, 0, config, false);
    while (size - pos >= 2) {
        const std::size_t n = std::min<std::size_t>(std::size_t{data[pos]} << 8 | data[pos + 1], size - pos - 2);
        pos += 2;
        const SampleVerdict verdict = checker.check(data + pos, n);
        if (verdict != SampleVerdict::ok && verdict != SampleVerdict::malformed && verdict != SampleVerdict::tooLarge)
            std::abort();
        if (n == 0 && verdict == SampleVerdict::ok)
            std::abort();
        const bool guardAccepts = guardOpen && guard.acceptData({data + pos, n});
        // Read by the same parsers, an H.264 or ProRes sample the verifier
        // passes is one the guard lets through (HEVC differs on purpose: the
        // verifier skips other layers' parameter sets, the guard reads them).
        if ((h264 || prores) && verdict == SampleVerdict::ok && guardOpen && !guardAccepts)
            std::abort();
        guardOpen = guardAccepts;
        if (guard.refused() && guard.acceptData({data, size}))
            std::abort();
        pos += n;
    }
    return 0;
}
