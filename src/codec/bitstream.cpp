#include "bitstream.h"

#include <algorithm>

namespace jiyu::codec {

namespace {

// A parameter set's fields that matter lie within its first few hundred
// bytes; scaling lists and a long picture order cycle stay below this.
constexpr std::size_t maxParameterSetBytes = 8 * 1024;
// Markers a JPEG picture may have before its scan; encoders write a dozen.
constexpr int maxJpegSegments = 1024;

std::uint16_t u16(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t u32(const std::uint8_t *p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
constexpr std::uint32_t icpf = 0x69637066u; // 'icpf'

// Bits of a NAL unit's payload with its emulation prevention bytes (the 03
// after two zero bytes) taken out. Any read past the end marks it failed and
// yields zeros, so a parser reads on and tests `ok()` where it matters.
class RbspReader final {
public:
    RbspReader(const std::uint8_t *payload, std::size_t size)
    {
        const std::size_t take = std::min(size, maxParameterSetBytes);
        bytes_.reserve(take);
        int zeros = 0;
        for (std::size_t i = 0; i < take; ++i) {
            const std::uint8_t b = payload[i];
            if (zeros >= 2 && b == 0x03) {
                zeros = 0;
                continue;
            }
            bytes_.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
    }

    bool ok() const { return ok_; }
    void fail() { ok_ = false; }

    std::uint32_t bits(int n)
    {
        std::uint32_t value = 0;
        for (int i = 0; i < n; ++i)
            value = value << 1 | bit();
        return value;
    }

    void skip(std::size_t n)
    {
        if (n > bytes_.size() * 8 - std::min(position_, bytes_.size() * 8)) {
            ok_ = false;
            position_ = bytes_.size() * 8;
            return;
        }
        position_ += n;
    }

    // Unsigned exp-Golomb; at most 31 leading zeros (a 32-bit value), as
    // every field read here fits in 32 bits.
    std::uint64_t ue()
    {
        int zeros = 0;
        while (bit() == 0) {
            if (!ok_ || ++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        return ((std::uint64_t{1} << zeros) - 1) + bits(zeros);
    }

    std::int64_t se()
    {
        const std::uint64_t k = ue();
        return (k & 1) ? static_cast<std::int64_t>((k + 1) / 2) : -static_cast<std::int64_t>(k / 2);
    }

    // A field that must not exceed `max`.
    std::uint64_t ue(std::uint64_t max)
    {
        const std::uint64_t v = ue();
        if (v > max)
            ok_ = false;
        return v;
    }

private:
    std::uint32_t bit()
    {
        if (position_ >= bytes_.size() * 8) {
            ok_ = false;
            return 0;
        }
        const std::uint32_t b = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
        ++position_;
        return b;
    }

    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
    bool ok_ = true;
};

// Cropping (H.264) or the conformance window (HEVC) must leave a picture.
bool cropLeavesPicture(RbspReader &r, const PictureSize &coded, std::uint64_t unitX, std::uint64_t unitY)
{
    const std::uint64_t left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
    return r.ok() && (left + right) * unitX < coded.width && (top + bottom) * unitY < coded.height;
}

void skipScalingList(RbspReader &r, int count)
{
    int last = 8, next = 8;
    for (int j = 0; j < count && r.ok(); ++j) {
        if (next != 0) {
            const std::int64_t delta = r.se();
            if (delta < -128 || delta > 127)
                return r.fail();
            next = static_cast<int>((last + delta + 256) % 256);
        }
        last = next == 0 ? last : next;
    }
}


// A record's NAL units, each behind a 16-bit length; false when one is empty
// or runs past the record.
bool readUnits(Bytes c, std::size_t &pos, int count, NalConfig &out)
{
    for (int i = 0; i < count; ++i) {
        if (c.size() - pos < 2)
            return false;
        const std::size_t length = u16(c.data() + pos);
        pos += 2;
        if (length == 0 || length > c.size() - pos)
            return false;
        out.units.push_back(c.subspan(pos, length));
        pos += length;
    }
    return true;
}

// The fields only the high profiles carry: the chroma format (4:2:0 unless
// they say otherwise), bit depths and scaling matrices.
void readH264ChromaFields(RbspReader &r, std::uint32_t profile, std::uint64_t &chromaFormat, bool &separatePlanes)
{
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135: break;
    default: return;
    }
    chromaFormat = r.ue(3);
    if (chromaFormat == 3)
        separatePlanes = r.bits(1) != 0;
    r.ue(6);         // bit depth of luma, less 8
    r.ue(6);         // of chroma
    r.skip(1);       // transform bypass
    if (r.bits(1)) { // scaling matrices
        for (int i = 0; i < (chromaFormat != 3 ? 8 : 12) && r.ok(); ++i)
            if (r.bits(1))
                skipScalingList(r, i < 6 ? 16 : 64);
    }
}

// The picture order count fields, whose length depends on their type.
void skipH264PictureOrder(RbspReader &r)
{
    const std::uint64_t pocType = r.ue(2);
    if (pocType == 0) {
        r.ue(12);
    } else if (pocType == 1) {
        r.skip(1);
        r.se();
        r.se();
        const std::uint64_t cycle = r.ue(255);
        for (std::uint64_t i = 0; i < cycle && r.ok(); ++i)
            r.se();
    }
}

} // namespace

std::optional<PictureSize> parseH264Sps(Bytes bytes)
{
    const std::uint8_t *nal = bytes.data();
    const std::size_t size = bytes.size();
    if (size < 2 || (nal[0] & 0x80) != 0 || (nal[0] & 0x1F) != 7)
        return std::nullopt;
    RbspReader r(nal + 1, size - 1);
    const std::uint32_t profile = r.bits(8);
    r.skip(16); // constraint flags, level
    r.ue(31);   // seq_parameter_set_id
    std::uint64_t chromaFormat = 1;
    bool separatePlanes = false;
    readH264ChromaFields(r, profile, chromaFormat, separatePlanes);
    r.ue(12); // log2 of the largest frame number, less 4
    skipH264PictureOrder(r);
    r.ue(16); // reference frames
    r.skip(1);
    const std::uint64_t widthMbs = r.ue() + 1;
    const std::uint64_t heightUnits = r.ue() + 1;
    const bool frameMbsOnly = r.bits(1) != 0;
    if (!frameMbsOnly)
        r.skip(1); // adaptive frame/field
    r.skip(1);     // direct 8x8 inference
    if (!r.ok())
        return std::nullopt;
    // Both fit 33 bits here, so their product cannot overflow.
    const PictureSize coded{widthMbs * 16, heightUnits * 16 * (frameMbsOnly ? 1 : 2)};
    if (r.bits(1)) {
        const std::uint64_t chromaArray = separatePlanes ? 0 : chromaFormat;
        const std::uint64_t unitX = chromaArray == 1 || chromaArray == 2 ? 2 : 1;
        const std::uint64_t unitY = (chromaArray == 1 ? 2 : 1) * (frameMbsOnly ? 1 : 2);
        if (!cropLeavesPicture(r, coded, unitX, unitY))
            return std::nullopt;
    }
    return r.ok() ? std::optional(coded) : std::nullopt;
}

std::optional<PictureSize> parseHevcSps(Bytes bytes)
{
    const std::uint8_t *nal = bytes.data();
    const std::size_t size = bytes.size();
    if (size < 3 || (nal[0] & 0x80) != 0 || ((nal[0] >> 1) & 0x3F) != 33)
        return std::nullopt;
    RbspReader r(nal + 2, size - 2);
    r.skip(4);                                 // video parameter set id
    const std::uint32_t subLayers = r.bits(3); // less one
    if (subLayers > 6)
        return std::nullopt;
    r.skip(1);
    // profile_tier_level: the general profile (88 bits) and level (8), the
    // sub-layers' presence flags padded to eight, then what they announce.
    r.skip(96);
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (std::uint32_t i = 0; i < subLayers; ++i) {
        profilePresent[i] = r.bits(1) != 0;
        levelPresent[i] = r.bits(1) != 0;
    }
    if (subLayers > 0)
        r.skip(2 * (8 - subLayers));
    for (std::uint32_t i = 0; i < subLayers; ++i) {
        if (profilePresent[i])
            r.skip(88);
        if (levelPresent[i])
            r.skip(8);
    }
    r.ue(15); // seq_parameter_set_id
    const std::uint64_t chromaFormat = r.ue(3);
    bool separatePlanes = false;
    if (chromaFormat == 3)
        separatePlanes = r.bits(1) != 0;
    const std::uint64_t width = r.ue(), height = r.ue();
    if (!r.ok() || width == 0 || height == 0)
        return std::nullopt;
    const PictureSize coded{width, height};
    if (r.bits(1)) {
        const std::uint64_t chroma = separatePlanes ? 0 : chromaFormat;
        if (!cropLeavesPicture(r, coded, chroma == 1 || chroma == 2 ? 2 : 1, chroma == 1 ? 2 : 1))
            return std::nullopt;
    }
    return r.ok() ? std::optional(coded) : std::nullopt;
}

// avcC: version 1, profile, compatibility, level, the length size less one
// (low two bits), then the sequence and the picture parameter sets, each
// with a 16-bit length.
std::optional<NalConfig> readAvcConfig(Bytes c)
{
    if (c.size() < 7 || c[0] != 1)
        return std::nullopt;
    NalConfig out;
    out.lengthSize = (c[4] & 0x03) + 1;
    std::size_t pos = 5;
    for (int kind = 0; kind < 2; ++kind) {
        if (pos >= c.size())
            return std::nullopt;
        const int count = kind == 0 ? (c[pos] & 0x1F) : c[pos];
        ++pos;
        if (!readUnits(c, pos, count, out))
            return std::nullopt;
    }
    return out;
}

// hvcC: 22 bytes of profile and format fields, the length size less one in
// the low two bits of the last, then arrays of NAL units by type.
std::optional<NalConfig> readHevcConfig(Bytes c)
{
    if (c.size() < 23)
        return std::nullopt;
    NalConfig out;
    out.lengthSize = (c[21] & 0x03) + 1;
    const int arrays = c[22];
    std::size_t pos = 23;
    for (int a = 0; a < arrays; ++a) {
        if (c.size() - pos < 3)
            return std::nullopt;
        const int count = u16(c.data() + pos + 1);
        pos += 3;
        if (!readUnits(c, pos, count, out))
            return std::nullopt;
    }
    return out;
}

bool forEachNalUnit(Bytes data, int lengthSize, const std::function<bool(Bytes)> &unit)
{
    if (lengthSize > 0) {
        const auto ls = static_cast<std::size_t>(lengthSize);
        std::size_t pos = 0;
        while (pos < data.size()) {
            if (data.size() - pos < ls)
                return false;
            std::size_t length = 0;
            for (std::size_t i = 0; i < ls; ++i)
                length = length << 8 | data[pos + i];
            pos += ls;
            if (length > data.size() - pos || !unit(data.subspan(pos, length)))
                return false;
            pos += length;
        }
        return true;
    }
    // Annex B: units between 00 00 01 start codes; bytes before the first
    // start code belong to no unit.
    constexpr std::size_t none = ~std::size_t(0);
    std::size_t start = none;
    for (std::size_t i = 0; i + 2 < data.size(); ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
            continue;
        if (start != none && !unit(data.subspan(start, i - start)))
            return false;
        start = i + 3;
        i += 2;
    }
    return start == none || unit(data.subspan(start));
}

std::optional<ProResFrameHeader> readProResFrameHeader(Bytes frame)
{
    // The frame size, 'icpf', then the header: its size, version, creator,
    // width, height, ..., and at byte 19 of the header which of the two
    // quantisation matrices follow.
    if (frame.size() < 28 || u32(frame.data() + 4) != icpf)
        return std::nullopt;
    const std::uint8_t *p = frame.data();
    ProResFrameHeader header;
    header.frameSize = u32(p);
    header.headerSize = u16(p + 8);
    header.version = u16(p + 10);
    header.size = {u16(p + 16), u16(p + 18)};
    const std::uint8_t matrices = p[8 + 19];
    header.matrixCount = ((matrices >> 1) & 1) + (matrices & 1);
    return header;
}

bool proResFrameSound(const ProResFrameHeader &h, std::size_t sampleSize)
{
    return h.frameSize >= 28 && h.frameSize <= sampleSize && h.headerSize >= 20 + 64 * h.matrixCount
        && h.headerSize <= h.frameSize - 8 && h.version <= 1 && h.size.width != 0 && h.size.height != 0;
}

std::optional<JpegFrameHeader> readJpegFrameHeader(Bytes segment)
{
    // Length, precision, height, width, component count, then three bytes
    // per component.
    if (segment.size() < 8)
        return std::nullopt;
    const std::size_t length = u16(segment.data());
    if (length < 8 || length > segment.size())
        return std::nullopt;
    JpegFrameHeader header;
    header.size = {u16(segment.data() + 5), u16(segment.data() + 3)};
    header.components = segment[7];
    if (header.size.width == 0 || header.size.height == 0 || header.components == 0
        || length < 8 + 3 * std::size_t(header.components))
        return std::nullopt;
    return header;
}

JpegWalk walkJpegHeaders(Bytes picture, const std::function<bool(const JpegFrameHeader &)> &frameHeader)
{
    const std::uint8_t *data = picture.data();
    const std::size_t size = picture.size();
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8)
        return JpegWalk::malformed;
    bool seen = false;
    std::size_t pos = 2;
    for (int segment = 0; segment < maxJpegSegments; ++segment) {
        if (pos >= size || data[pos] != 0xFF)
            return JpegWalk::malformed;
        while (pos < size && data[pos] == 0xFF) // fill bytes
            ++pos;
        if (pos >= size)
            return JpegWalk::malformed;
        const std::uint8_t marker = data[pos++];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue; // no length
        if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || size - pos < 2)
            return JpegWalk::malformed;
        const std::size_t length = u16(data + pos);
        if (length < 2 || length > size - pos)
            return JpegWalk::malformed;
        if (marker == 0xDA)
            return seen ? JpegWalk::complete : JpegWalk::malformed;
        if (isJpegFrameHeaderMarker(marker)) {
            const auto header = readJpegFrameHeader(picture.subspan(pos, length));
            if (seen || !header)
                return JpegWalk::malformed;
            if (!frameHeader(*header))
                return JpegWalk::stopped;
            seen = true;
        }
        pos += length;
    }
    return JpegWalk::malformed;
}

bool scanJpegFrameHeaders(Bytes data, const std::function<bool(const JpegFrameHeader &)> &frameHeader, int *count)
{
    int seen = 0;
    if (count)
        *count = 0;
    std::size_t i = 0;
    while (i + 1 < data.size()) {
        if (data[i] != 0xFF) {
            ++i; // entropy-coded data between markers
            continue;
        }
        const std::uint8_t marker = data[i + 1];
        if (marker == 0x00 || marker == 0xFF || (marker >= 0xD0 && marker <= 0xD9) || marker == 0x01) {
            i += marker == 0xFF ? 1 : 2; // stuffing, fill, restart, SOI/EOI, TEM: no length
            continue;
        }
        if (i + 4 > data.size())
            break;
        const std::size_t length = u16(data.data() + i + 2);
        if (length < 2)
            return false;
        if (isJpegFrameHeaderMarker(marker)) {
            const auto header = readJpegFrameHeader(data.subspan(i + 2, std::min(length, data.size() - i - 2)));
            if (!header || !frameHeader(*header))
                return false;
            ++seen;
            if (count)
                *count = seen;
        }
        i += 2 + length;
    }
    return true;
}

} // namespace jiyu::codec
