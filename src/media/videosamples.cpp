#include "videosamples.h"

#include <algorithm>

namespace jiyu::media {

namespace {

// A parameter set's fields that matter lie within its first few hundred
// bytes; scaling lists and a long picture order cycle stay below this.
constexpr std::size_t maxParameterSetBytes = 8 * 1024;
// Markers a JPEG picture may have before its scan; encoders write a dozen.
constexpr int maxJpegSegments = 1024;
constexpr std::size_t sweepBlockSize = 1024 * 1024;

std::uint16_t u16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t u32(const std::uint8_t *p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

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

} // namespace

std::optional<PictureSize> parseH264Sps(const std::uint8_t *nal, std::size_t size)
{
    if (size < 2 || (nal[0] & 0x80) != 0 || (nal[0] & 0x1F) != 7)
        return std::nullopt;
    RbspReader r(nal + 1, size - 1);
    const std::uint32_t profile = r.bits(8);
    r.skip(16);  // constraint flags, level
    r.ue(31);    // seq_parameter_set_id
    std::uint64_t chromaFormat = 1;
    bool separatePlanes = false;
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
        chromaFormat = r.ue(3);
        if (chromaFormat == 3)
            separatePlanes = r.bits(1) != 0;
        r.ue(6);  // bit depth of luma, less 8
        r.ue(6);  // of chroma
        r.skip(1);  // transform bypass
        if (r.bits(1)) {  // scaling matrices
            for (int i = 0; i < (chromaFormat != 3 ? 8 : 12) && r.ok(); ++i)
                if (r.bits(1))
                    skipScalingList(r, i < 6 ? 16 : 64);
        }
        break;
    default:
        break;
    }
    r.ue(12);  // log2 of the largest frame number, less 4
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
    r.ue(16);  // reference frames
    r.skip(1);
    const std::uint64_t widthMbs = r.ue() + 1;
    const std::uint64_t heightUnits = r.ue() + 1;
    const bool frameMbsOnly = r.bits(1) != 0;
    if (!frameMbsOnly)
        r.skip(1);  // adaptive frame/field
    r.skip(1);      // direct 8x8 inference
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

std::optional<PictureSize> parseHevcSps(const std::uint8_t *nal, std::size_t size)
{
    if (size < 3 || (nal[0] & 0x80) != 0 || ((nal[0] >> 1) & 0x3F) != 33)
        return std::nullopt;
    RbspReader r(nal + 2, size - 2);
    r.skip(4);  // video parameter set id
    const std::uint32_t subLayers = r.bits(3);  // less one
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
    r.ue(15);  // seq_parameter_set_id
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

VideoSampleChecker::VideoSampleChecker(const MovieVideoTrack &track)
{
    switch (track.codec) {
    case fourcc("avc1"): case fourcc("avc3"):
        family_ = Family::h264;
        if (track.codecConfigType == fourcc("avcC"))
            readAvcConfig(track.codecConfig);
        break;
    case fourcc("hvc1"): case fourcc("hev1"): case fourcc("dvh1"): case fourcc("dvhe"):
        family_ = Family::hevc;
        if (track.codecConfigType == fourcc("hvcC"))
            readHevcConfig(track.codecConfig);
        break;
    case fourcc("apch"): case fourcc("apcn"): case fourcc("apcs"): case fourcc("apco"):
    case fourcc("ap4h"): case fourcc("ap4x"):
        family_ = Family::prores;
        break;
    case fourcc("jpeg"): case fourcc("mjpa"):
        family_ = Family::jpeg;
        break;
    case fourcc("mp4v"):
        family_ = Family::mpeg4;
        break;
    default:
        configVerdict_ = SampleVerdict::malformed;
        break;
    }
    // Length-prefixed NAL units are unreadable without the configuration
    // that gives the length size.
    if ((family_ == Family::h264 || family_ == Family::hevc) && lengthSize_ == 0
        && configVerdict_ == SampleVerdict::ok)
        configVerdict_ = SampleVerdict::malformed;
}

// avcC: version 1, profile, compatibility, level, the length size less one
// (low two bits), then the sequence and the picture parameter sets, each
// with a 16-bit length.
void VideoSampleChecker::readAvcConfig(const std::vector<std::uint8_t> &c)
{
    const auto malformed = [this] { configVerdict_ = SampleVerdict::malformed; };
    if (c.size() < 7 || c[0] != 1)
        return malformed();
    lengthSize_ = (c[4] & 0x03) + 1;
    std::size_t pos = 5;
    for (int kind = 0; kind < 2; ++kind) {
        if (pos >= c.size())
            return malformed();
        const int count = kind == 0 ? (c[pos] & 0x1F) : c[pos];
        ++pos;
        for (int i = 0; i < count; ++i) {
            if (c.size() - pos < 2)
                return malformed();
            const std::size_t length = u16(c.data() + pos);
            pos += 2;
            if (length == 0 || length > c.size() - pos)
                return malformed();
            const SampleVerdict v = checkParameterSet(c.data() + pos, length, true);
            if (v != SampleVerdict::ok) {
                configVerdict_ = v;
                return;
            }
            pos += length;
        }
    }
}

// hvcC: 22 bytes of profile and format fields, the length size less one in
// the low two bits of the last, then arrays of NAL units by type.
void VideoSampleChecker::readHevcConfig(const std::vector<std::uint8_t> &c)
{
    const auto malformed = [this] { configVerdict_ = SampleVerdict::malformed; };
    if (c.size() < 23)
        return malformed();
    lengthSize_ = (c[21] & 0x03) + 1;
    const int arrays = c[22];
    std::size_t pos = 23;
    for (int a = 0; a < arrays; ++a) {
        if (c.size() - pos < 3)
            return malformed();
        const int count = u16(c.data() + pos + 1);
        pos += 3;
        for (int i = 0; i < count; ++i) {
            if (c.size() - pos < 2)
                return malformed();
            const std::size_t length = u16(c.data() + pos);
            pos += 2;
            if (length == 0 || length > c.size() - pos)
                return malformed();
            const SampleVerdict v = checkParameterSet(c.data() + pos, length, true);
            if (v != SampleVerdict::ok) {
                configVerdict_ = v;
                return;
            }
            pos += length;
        }
    }
}

SampleVerdict VideoSampleChecker::judge(const PictureSize &picture, bool widen)
{
    if (picture.width > maxFramePixels || picture.height > maxFramePixels
        || picture.width * picture.height > maxFramePixels)
        return SampleVerdict::tooLarge;
    if (!streamSize_) {
        streamSize_ = picture;
    } else if (widen) {
        streamSize_->width = std::max(streamSize_->width, picture.width);
        streamSize_->height = std::max(streamSize_->height, picture.height);
    } else if (picture.width > streamSize_->width || picture.height > streamSize_->height) {
        return SampleVerdict::tooLarge;
    }
    return SampleVerdict::ok;
}

// One NAL unit: its header, and when it is a sequence parameter set (of the
// base layer, which is all the decoder here shows), the picture size it sets.
SampleVerdict VideoSampleChecker::checkParameterSet(const std::uint8_t *nal, std::size_t size, bool widen)
{
    if (size == 0 || (nal[0] & 0x80) != 0)
        return SampleVerdict::malformed;
    std::optional<PictureSize> picture;
    if (family_ == Family::h264) {
        if ((nal[0] & 0x1F) != 7)
            return SampleVerdict::ok;
        picture = parseH264Sps(nal, size);
    } else {
        if (size < 2)
            return SampleVerdict::malformed;
        const int layer = (nal[0] & 0x01) << 5 | nal[1] >> 3;
        const int temporalIdPlus1 = nal[1] & 0x07;
        if (temporalIdPlus1 == 0 || layer == 63)
            return SampleVerdict::malformed;
        if (((nal[0] >> 1) & 0x3F) != 33 || layer != 0)
            return SampleVerdict::ok;
        picture = parseHevcSps(nal, size);
    }
    if (!picture)
        return SampleVerdict::malformed;
    return judge(*picture, widen);
}

// Length-prefixed NAL units that tile the sample exactly.
SampleVerdict VideoSampleChecker::checkNalUnits(const std::uint8_t *data, std::size_t size)
{
    std::size_t pos = 0;
    const auto ls = static_cast<std::size_t>(lengthSize_);
    while (pos < size) {
        if (size - pos < ls)
            return SampleVerdict::malformed;
        std::size_t length = 0;
        for (std::size_t i = 0; i < ls; ++i)
            length = length << 8 | data[pos + i];
        pos += ls;
        if (length == 0 || length > size - pos)
            return SampleVerdict::malformed;
        const SampleVerdict v = checkParameterSet(data + pos, length, false);
        if (v != SampleVerdict::ok)
            return v;
        pos += length;
    }
    return SampleVerdict::ok;
}

SampleVerdict VideoSampleChecker::check(const std::uint8_t *data, std::size_t size)
{
    if (configVerdict_ != SampleVerdict::ok)
        return configVerdict_;
    if (size == 0 || size > maxVideoSampleSize)
        return SampleVerdict::malformed;
    switch (family_) {
    case Family::h264:
    case Family::hevc:
        return checkNalUnits(data, size);
    case Family::prores: {
        // Frame size, 'icpf', then the frame header: its size, version,
        // creator, width, height, ..., and at byte 19 which of the two
        // quantisation matrices (64 bytes each) follow.
        if (size < 28 || u32(data + 4) != fourcc("icpf"))
            return SampleVerdict::malformed;
        const std::uint32_t frameSize = u32(data);
        const std::uint16_t headerSize = u16(data + 8);
        const std::uint8_t matrices = data[8 + 19];
        const int matrixCount = ((matrices >> 1) & 1) + (matrices & 1);
        if (frameSize < 28 || frameSize > size || headerSize < 20 + 64 * matrixCount || headerSize > frameSize - 8
            || u16(data + 10) > 1)
            return SampleVerdict::malformed;
        const std::uint64_t width = u16(data + 16), height = u16(data + 18);
        if (width == 0 || height == 0)
            return SampleVerdict::malformed;
        return width * height > maxFramePixels ? SampleVerdict::tooLarge : SampleVerdict::ok;
    }
    case Family::jpeg: {
        // SOI, then marker segments up to the scan, one of them a frame
        // header with the picture's size.
        if (size < 4 || data[0] != 0xFF || data[1] != 0xD8)
            return SampleVerdict::malformed;
        bool frameHeader = false;
        std::size_t pos = 2;
        for (int segment = 0; segment < maxJpegSegments; ++segment) {
            if (pos >= size || data[pos] != 0xFF)
                return SampleVerdict::malformed;
            while (pos < size && data[pos] == 0xFF)  // fill bytes
                ++pos;
            if (pos >= size)
                return SampleVerdict::malformed;
            const std::uint8_t marker = data[pos++];
            if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
                continue;  // no length
            if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || size - pos < 2)
                return SampleVerdict::malformed;
            const std::size_t length = u16(data + pos);
            if (length < 2 || length > size - pos)
                return SampleVerdict::malformed;
            if (marker == 0xDA)
                return frameHeader ? SampleVerdict::ok : SampleVerdict::malformed;
            const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
            if (sof) {
                if (length < 8)
                    return SampleVerdict::malformed;
                const std::uint64_t height = u16(data + pos + 3), width = u16(data + pos + 5);
                const std::size_t components = data[pos + 7];
                if (frameHeader || width == 0 || height == 0 || components == 0 || length < 8 + 3 * components)
                    return SampleVerdict::malformed;
                if (width * height > maxFramePixels)
                    return SampleVerdict::tooLarge;
                frameHeader = true;
            }
            pos += length;
        }
        return SampleVerdict::malformed;
    }
    case Family::mpeg4:
        // Kept minimal: a start code opens every sample (a visual object
        // sequence, an object layer or a picture).
        return size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1 ? SampleVerdict::ok : SampleVerdict::malformed;
    case Family::unknown:
        break;
    }
    return SampleVerdict::malformed;
}

VideoSweep sweepVideoSamples(ByteSource &source, const MovieVideoTrack &track, const FirstSyncReady &firstSyncReady)
{
    VideoSweep out;
    VideoSampleChecker checker(track);
    if (track.sampleTable != SampleTableState::ok || track.samples.empty()) {
        out.verdict = SampleVerdict::malformed;
        return out;
    }
    if (checker.configVerdict() != SampleVerdict::ok) {
        out.verdict = checker.configVerdict();
        return out;
    }

    // File order; each sample must end before the next one starts.
    struct Placed {
        std::uint64_t offset;
        std::uint32_t size;
        std::uint32_t index;
    };
    std::vector<Placed> order;
    order.reserve(track.samples.size());
    for (std::size_t i = 0; i < track.samples.size(); ++i)
        order.push_back({track.samples[i].offset, track.samples[i].size, static_cast<std::uint32_t>(i)});
    std::stable_sort(order.begin(), order.end(), [](const Placed &a, const Placed &b) { return a.offset < b.offset; });
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i].size > maxVideoSampleSize || !source.contains(order[i].offset, order[i].size)
            || (i > 0 && order[i].offset < order[i - 1].offset + order[i - 1].size)) {
            out.failedSample = order[i].index;
            return out;
        }
    }

    const std::uint64_t total = source.size();
    // Not zeroed: every byte used is read first.
    const std::size_t blockSize = static_cast<std::size_t>(std::min<std::uint64_t>(sweepBlockSize, total));
    const std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[std::max<std::size_t>(blockSize, 1)]);
    std::vector<std::uint8_t> gathered;  // a sample that spans blocks
    std::size_t next = 0;
    for (std::uint64_t pos = 0; pos < total;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(blockSize, total - pos));
        if (source.readAt(pos, block.get(), n) != n) {
            out.verdict = SampleVerdict::ok;  // nothing judged wrong; the read is what failed
            return out;
        }
        const std::uint64_t end = pos + n;
        while (next < order.size() && order[next].offset < end) {
            const Placed &s = order[next];
            const std::uint64_t sampleEnd = s.offset + s.size;
            const std::uint8_t *bytes = nullptr;
            if (s.offset >= pos && sampleEnd <= end) {
                bytes = block.get() + (s.offset - pos);
            } else {
                const std::uint64_t from = std::max(s.offset, pos), to = std::min(sampleEnd, end);
                gathered.insert(gathered.end(), block.get() + (from - pos), block.get() + (to - pos));
                if (sampleEnd > end)
                    break;
                bytes = gathered.data();
            }
            const SampleVerdict verdict = checker.check(bytes, s.size);
            if (verdict != SampleVerdict::ok) {
                out.verdict = verdict;
                out.failedSample = s.index;
                return out;
            }
            if (s.index == track.firstSyncSample) {
                out.firstSync = std::make_shared<const std::vector<std::uint8_t>>(bytes, bytes + s.size);
                if (firstSyncReady)
                    firstSyncReady(out.firstSync);
            }
            gathered.clear();
            ++next;
        }
        pos = end;
    }
    out.readWhole = true;
    out.verdict = next == order.size() ? SampleVerdict::ok : SampleVerdict::malformed;
    return out;
}

} // namespace jiyu::media
