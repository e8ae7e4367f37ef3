// libFuzzer target: the preview's guard in front of a video decoder
// (preview/framesizeguard.h) on everything a demuxer can hand it: the size
// the container declares (any 64-bit values), the decoder configuration,
// length-prefixed or Annex B framing, then buffers.
//
// Input: flags (1 byte: codec in the low bits, bit 7 a four-byte start code
// before every other unit), declared width and height (8 bytes each,
// big-endian, signed), configuration length (2 bytes) and record, then
// buffers, each with a 2-byte length, in length-prefixed framing. Two guards
// take the same stream: one as given, one as Annex B with every buffer
// rewritten to start codes. Where the rewriting cannot change what the units
// are, both must answer alike.
#include "preview/framesizeguard.h"

#include <cstdlib>
#include <vector>

using namespace jiyu;
using preview::FrameSizeGuard;
using preview::GuardedCodec;

namespace {

std::int64_t readI64(const std::uint8_t *p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return static_cast<std::int64_t>(v);
}

// Whether the declared size is one a decoder may be opened with: none at
// all, or at least one pixel within the bound, counted without overflow.
bool declaredSizeFits(std::int64_t width, std::int64_t height)
{
    if (width == 0 && height == 0)
        return true;
    return width > 0 && height > 0
        && static_cast<__int128>(width) * static_cast<__int128>(height) <= static_cast<__int128>(codec::maxFramePixels);
}

// A unit that start codes frame the same way as a length does: not empty,
// not ending in a zero byte, and holding no 00 00 00, 00 00 01 or 00 00 02
// (which emulation prevention keeps out of real units).
bool framesAlike(codec::Bytes unit)
{
    if (unit.empty() || unit.back() == 0)
        return false;
    for (std::size_t i = 0; i + 2 < unit.size(); ++i) {
        if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] <= 2)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 19)
        return 0;
    static constexpr GuardedCodec codecs[] = {GuardedCodec::h264, GuardedCodec::hevc, GuardedCodec::prores,
                                              GuardedCodec::jpeg, GuardedCodec::unknown};
    const GuardedCodec codec = codecs[(data[0] & 0x7F) % std::size(codecs)];
    const bool longStartCodes = data[0] & 0x80;
    const std::int64_t width = readI64(data + 1);
    const std::int64_t height = readI64(data + 9);
    const std::size_t configSize = std::min<std::size_t>(std::size_t{data[17]} << 8 | data[18], size - 19);
    const codec::Bytes config(data + 19, configSize);
    std::size_t pos = 19 + configSize;
    const bool nal = codec == GuardedCodec::h264 || codec == GuardedCodec::hevc;

    FrameSizeGuard framed;
    FrameSizeGuard annexB;
    const bool framedOpen = framed.acceptFormat(codec, width, height, config, false);
    const bool annexBOpen = annexB.acceptFormat(codec, width, height, config, true);
    // The declared size and the configuration decide alike in both modes.
    if (framedOpen != annexBOpen)
        std::abort();
    if (framedOpen && (codec == GuardedCodec::unknown || !declaredSizeFits(width, height)))
        std::abort();
    if (!framedOpen && codec != GuardedCodec::unknown && declaredSizeFits(width, height) && (config.empty() || !nal))
        std::abort();

    // The length size the framed guard reads its buffers with.
    int lengthSize = 4;
    if (nal && !config.empty()) {
        const auto record = codec == GuardedCodec::h264 ? codec::readAvcConfig(config) : codec::readHevcConfig(config);
        if (record)
            lengthSize = record->lengthSize;
    }

    while (size - pos >= 2) {
        const std::size_t n = std::min<std::size_t>(std::size_t{data[pos]} << 8 | data[pos + 1], size - pos - 2);
        pos += 2;
        const codec::Bytes buffer(data + pos, n);
        pos += n;

        std::vector<std::uint8_t> rewritten;
        bool alike = nal;
        int index = 0;
        if (nal) {
            alike = codec::forEachNalUnit(buffer, lengthSize,
                                          [&](codec::Bytes unit) {
                                              if (!framesAlike(unit))
                                                  return false;
                                              // 00 00 00 01 before every other unit, the first among
                                              // them: a zero the unit before then ends with.
                                              if (longStartCodes && index % 2 == 0)
                                                  rewritten.push_back(0);
                                              rewritten.insert(rewritten.end(), {0, 0, 1});
                                              rewritten.insert(rewritten.end(), unit.begin(), unit.end());
                                              ++index;
                                              return true;
                                          })
                && index > 0;
        } else {
            rewritten.assign(buffer.begin(), buffer.end());
            alike = true;
        }
        // A guard keeps nothing from one buffer to the next but whether it
        // has refused.
        const bool bothOpen = !framed.refused() && !annexB.refused();
        const bool framedAccepts = framed.acceptData(buffer);
        const bool annexBAccepts = annexB.acceptData(alike ? codec::Bytes(rewritten) : buffer);
        if (bothOpen && alike && framedAccepts != annexBAccepts)
            std::abort();
        // Refused once, refused for good.
        if (framed.refused() && (framedAccepts || framed.acceptData(buffer) || framed.acceptData({data, size})))
            std::abort();
        if (annexB.refused() && (annexBAccepts || annexB.acceptData({data, size})))
            std::abort();
    }
    return 0;
}
