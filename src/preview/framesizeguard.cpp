#include "framesizeguard.h"

#include <algorithm>
#include <array>
#include <vector>

namespace jiyu::preview {

namespace {

// The fields before the picture size sit in the first few hundred bytes even
// with every scaling list present; a parameter set whose size lies further
// out is not one a decoder would take either.
constexpr std::size_t kMaxRbspBytes = 4096;

bool fits(DeclaredSize size)
{
    return size.width > 0 && size.height > 0 && size.width <= kMaxDecodedPixels && size.height <= kMaxDecodedPixels
        && size.width * size.height <= kMaxDecodedPixels;
}

std::uint32_t readBigEndian(std::span<const std::uint8_t> bytes, std::size_t at, int count)
{
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | bytes[at + std::size_t(i)];
    return value;
}

// A NAL unit's payload without its emulation prevention bytes (00 00 03).
std::vector<std::uint8_t> rbspOf(std::span<const std::uint8_t> nal, std::size_t headerBytes)
{
    std::vector<std::uint8_t> out;
    out.reserve(std::min(nal.size(), kMaxRbspBytes));
    int zeros = 0;
    for (std::size_t i = headerBytes; i < nal.size() && out.size() < kMaxRbspBytes; ++i) {
        const std::uint8_t byte = nal[i];
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    return out;
}

// Reads bits most significant first; reading past the end sets failed and
// returns zeros, so a parse checks once at the end.
class BitReader final {
public:
    explicit BitReader(const std::vector<std::uint8_t> &bytes) : bytes_(bytes) {}

    std::uint64_t bits(int count)
    {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (position_ >= bytes_.size() * 8) {
                failed_ = true;
                return 0;
            }
            value = (value << 1) | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u);
            ++position_;
        }
        return value;
    }
    bool flag() { return bits(1) != 0; }
    void skip(int count) { bits(count); }

    // Exp-Golomb; values need at most 32 leading zeros.
    std::uint64_t ue()
    {
        int zeros = 0;
        while (!failed_ && bits(1) == 0) {
            if (++zeros > 32) {
                failed_ = true;
                return 0;
            }
        }
        return failed_ ? 0 : (std::uint64_t(1) << zeros) - 1 + bits(zeros);
    }
    std::int64_t se()
    {
        const std::uint64_t code = ue();
        return code & 1 ? std::int64_t((code + 1) / 2) : -std::int64_t(code / 2);
    }

    bool failed() const { return failed_; }

private:
    const std::vector<std::uint8_t> &bytes_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

void skipScalingList(BitReader &reader, int size)
{
    std::int64_t last = 8, next = 8;
    for (int j = 0; j < size && !reader.failed(); ++j) {
        if (next != 0)
            next = (last + reader.se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

bool isH264HighProfile(std::uint64_t profile)
{
    static constexpr std::array<std::uint64_t, 13> high{100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    return std::find(high.begin(), high.end(), profile) != high.end();
}

void skipHevcProfileTierLevel(BitReader &reader, int maxSubLayersMinus1)
{
    reader.skip(96);  // general profile, tier, compatibility, constraints, level
    std::array<bool, 8> profilePresent{}, levelPresent{};
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        profilePresent[std::size_t(i)] = reader.flag();
        levelPresent[std::size_t(i)] = reader.flag();
    }
    if (maxSubLayersMinus1 > 0)
        reader.skip(2 * (8 - maxSubLayersMinus1));
    for (int i = 0; i < maxSubLayersMinus1; ++i) {
        if (profilePresent[std::size_t(i)])
            reader.skip(88);
        if (levelPresent[std::size_t(i)])
            reader.skip(8);
    }
}

// The frame header of a ProRes frame: size, 'icpf', header size, version,
// creator, then width and height.
std::optional<DeclaredSize> proresFrameSize(std::span<const std::uint8_t> frame)
{
    if (frame.size() < 20 || readBigEndian(frame, 4, 4) != 0x69637066u)
        return std::nullopt;
    return DeclaredSize{readBigEndian(frame, 16, 2), readBigEndian(frame, 18, 2)};
}

bool isJpegFrameHeader(std::uint8_t marker)
{
    // SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Every frame header (SOF) in a buffer of JPEG data, which may hold more than
// one picture (two fields, as Motion-JPEG A stores them): each must fit, and
// there must be at least one.
bool jpegFramesFit(std::span<const std::uint8_t> data)
{
    bool seen = false;
    std::size_t i = 0;
    while (i + 1 < data.size()) {
        if (data[i] != 0xFF) {
            ++i;  // entropy-coded data between markers
            continue;
        }
        const std::uint8_t marker = data[i + 1];
        if (marker == 0x00 || marker == 0xFF || (marker >= 0xD0 && marker <= 0xD9) || marker == 0x01) {
            i += marker == 0xFF ? 1 : 2;  // stuffing, fill, restart, SOI/EOI, TEM: no length
            continue;
        }
        if (i + 4 > data.size())
            break;
        const std::size_t length = readBigEndian(data, i + 2, 2);
        if (length < 2)
            return false;
        if (isJpegFrameHeader(marker)) {
            if (i + 9 > data.size())
                return false;
            const DeclaredSize size{readBigEndian(data, i + 7, 2), readBigEndian(data, i + 5, 2)};
            if (!fits(size))
                return false;
            seen = true;
        }
        i += 2 + length;
    }
    return seen;
}

} // namespace

std::optional<DeclaredSize> h264SpsSize(std::span<const std::uint8_t> nal)
{
    if (nal.empty() || (nal[0] & 0x1F) != 7)
        return std::nullopt;
    const std::vector<std::uint8_t> rbsp = rbspOf(nal, 1);
    BitReader r(rbsp);
    const std::uint64_t profile = r.bits(8);
    r.skip(16);  // constraint flags, level
    r.ue();      // seq_parameter_set_id
    if (isH264HighProfile(profile)) {
        const std::uint64_t chromaFormat = r.ue();
        if (chromaFormat == 3)
            r.skip(1);  // separate_colour_plane_flag
        r.ue();         // bit depths
        r.ue();
        r.skip(1);      // qpprime_y_zero_transform_bypass_flag
        if (r.flag()) { // seq_scaling_matrix_present_flag
            const int lists = chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists && !r.failed(); ++i) {
                if (r.flag())
                    skipScalingList(r, i < 6 ? 16 : 64);
            }
        }
    }
    r.ue();  // log2_max_frame_num_minus4
    const std::uint64_t pocType = r.ue();
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.skip(1);
        r.se();
        r.se();
        const std::uint64_t cycle = r.ue();
        if (cycle > 255)
            return std::nullopt;
        for (std::uint64_t i = 0; i < cycle && !r.failed(); ++i)
            r.se();
    }
    r.ue();      // max_num_ref_frames
    r.skip(1);   // gaps_in_frame_num_value_allowed_flag
    const std::uint64_t widthInMbs = r.ue() + 1;
    const std::uint64_t heightInMapUnits = r.ue() + 1;
    const bool frameMbsOnly = r.flag();
    if (r.failed())
        return std::nullopt;
    return DeclaredSize{std::int64_t(widthInMbs) * 16, std::int64_t(heightInMapUnits) * 16 * (frameMbsOnly ? 1 : 2)};
}

std::optional<DeclaredSize> hevcSpsSize(std::span<const std::uint8_t> nal)
{
    if (nal.size() < 2 || ((nal[0] >> 1) & 0x3F) != 33)
        return std::nullopt;
    const std::vector<std::uint8_t> rbsp = rbspOf(nal, 2);
    BitReader r(rbsp);
    r.skip(4);  // sps_video_parameter_set_id
    const int maxSubLayersMinus1 = int(r.bits(3));
    r.skip(1);  // sps_temporal_id_nesting_flag
    if (maxSubLayersMinus1 > 6)
        return std::nullopt;
    skipHevcProfileTierLevel(r, maxSubLayersMinus1);
    r.ue();  // sps_seq_parameter_set_id
    if (r.ue() == 3)  // chroma_format_idc
        r.skip(1);
    const std::uint64_t width = r.ue();
    const std::uint64_t height = r.ue();
    if (r.failed())
        return std::nullopt;
    return DeclaredSize{std::int64_t(width), std::int64_t(height)};
}

bool FrameSizeGuard::reject()
{
    refused_ = true;
    return false;
}

bool FrameSizeGuard::acceptFormat(GuardedCodec codec, std::int64_t width, std::int64_t height,
                                  std::span<const std::uint8_t> codecConfig, bool byteStream)
{
    if (refused_ || codec == GuardedCodec::unknown)
        return reject();
    // A size the container leaves out is read from the data instead.
    if ((width != 0 || height != 0) && !fits({width, height}))
        return reject();
    codec_ = codec;
    formatKnown_ = true;
    nalLengthSize_ = byteStream ? 0 : 4;
    if (codecConfig.empty() || (codec != GuardedCodec::h264 && codec != GuardedCodec::hevc))
        return true;

    // The configuration record: the NAL length size, then the parameter sets
    // the decoder starts from, each behind a 16-bit length.
    const auto nalAt = [&](std::size_t &at) -> std::optional<std::span<const std::uint8_t>> {
        if (at + 2 > codecConfig.size())
            return std::nullopt;
        const std::size_t length = readBigEndian(codecConfig, at, 2);
        if (at + 2 + length > codecConfig.size())
            return std::nullopt;
        const auto nal = codecConfig.subspan(at + 2, length);
        at += 2 + length;
        return nal;
    };
    if (codec == GuardedCodec::h264) {
        if (codecConfig.size() < 7)
            return reject();
        nalLengthSize_ = byteStream ? 0 : (codecConfig[4] & 3) + 1;
        std::size_t at = 6;
        for (int i = 0, count = codecConfig[5] & 0x1F; i < count; ++i) {
            const auto nal = nalAt(at);
            if (!nal || !acceptNal(*nal))
                return reject();
        }
        return true;
    }
    if (codecConfig.size() < 23)
        return reject();
    nalLengthSize_ = byteStream ? 0 : (codecConfig[21] & 3) + 1;
    std::size_t at = 23;
    for (int array = 0, arrays = codecConfig[22]; array < arrays; ++array) {
        if (at + 3 > codecConfig.size())
            return reject();
        const int count = int(readBigEndian(codecConfig, at + 1, 2));
        at += 3;
        for (int i = 0; i < count; ++i) {
            const auto nal = nalAt(at);
            if (!nal || !acceptNal(*nal))
                return reject();
        }
    }
    return true;
}

bool FrameSizeGuard::acceptNal(std::span<const std::uint8_t> nal)
{
    std::optional<DeclaredSize> size;
    if (codec_ == GuardedCodec::h264 && !nal.empty() && (nal[0] & 0x1F) == 7)
        size = h264SpsSize(nal);
    else if (codec_ == GuardedCodec::hevc && !nal.empty() && ((nal[0] >> 1) & 0x3F) == 33)
        size = hevcSpsSize(nal);
    else
        return true;  // not a sequence parameter set
    return size && fits(*size);
}

bool FrameSizeGuard::acceptNalUnits(std::span<const std::uint8_t> data)
{
    if (nalLengthSize_ > 0) {
        const auto lengthSize = std::size_t(nalLengthSize_);
        std::size_t at = 0;
        while (at < data.size()) {
            if (at + lengthSize > data.size())
                return false;
            const std::size_t length = readBigEndian(data, at, nalLengthSize_);
            at += lengthSize;
            if (length > data.size() - at)
                return false;
            if (!acceptNal(data.subspan(at, length)))
                return false;
            at += length;
        }
        return true;
    }
    // Annex B: units between 00 00 01 start codes.
    constexpr std::size_t none = ~std::size_t(0);
    std::size_t start = none;
    for (std::size_t i = 0; i + 2 < data.size(); ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1)
            continue;
        if (start != none && !acceptNal(data.subspan(start, i - start)))
            return false;
        start = i + 3;
        i += 2;
    }
    return start == none || acceptNal(data.subspan(start));
}

bool FrameSizeGuard::acceptData(std::span<const std::uint8_t> data)
{
    if (refused_ || !formatKnown_)
        return reject();
    bool accepted = true;
    switch (codec_) {
    case GuardedCodec::h264:
    case GuardedCodec::hevc:
        accepted = acceptNalUnits(data);
        break;
    case GuardedCodec::prores: {
        const auto size = proresFrameSize(data);
        accepted = size && fits(*size);
        break;
    }
    case GuardedCodec::jpeg:
        accepted = jpegFramesFit(data);
        break;
    case GuardedCodec::unknown:
        accepted = false;
        break;
    }
    return accepted || reject();
}

} // namespace jiyu::preview
