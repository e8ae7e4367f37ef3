#pragma once

// The parts of a video bitstream that say how large its pictures are, read
// from untrusted bytes: H.264 and HEVC sequence parameter sets, their decoder
// configuration records (avcC, hvcC) and NAL unit framing, ProRes frame
// headers and JPEG frame headers. The verifier judges every sample of a movie
// with these, and the preview's guard everything that reaches a decoder, so
// both read the same bytes the same way. Every read is bounded; nothing here
// allocates more than a parameter set's few kilobytes. What a caller makes of
// a size (the 8K bound, a size that grows) is the caller's rule.
//
// No dependency beyond the standard library: the fuzz target compiles it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace jiyu::codec {

using Bytes = std::span<const std::uint8_t>;

// The largest picture the app lets anything decode: 8K UHD, 7680x4320,
// counted as pixels (width times height) as libavcodec's max_pixels counts
// them. A wider and lower picture with no more pixels passes. For H.264 and
// HEVC the coded size counts (whole macroblocks, before cropping).
inline constexpr std::uint64_t maxFramePixels = 7680ull * 4320ull;

struct PictureSize final {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// Within maxFramePixels; each side is checked alone first, so the product
// cannot overflow.
constexpr bool withinFramePixels(const PictureSize &size)
{
    return size.width <= maxFramePixels && size.height <= maxFramePixels && size.width * size.height <= maxFramePixels;
}

// --- H.264 and HEVC

// The coded picture size of an H.264 sequence parameter set (the whole NAL
// unit, its one-byte header included, emulation prevention bytes still in),
// or nothing when it is malformed: a field out of its range, cropping that
// leaves no picture, or bits missing.
std::optional<PictureSize> parseH264Sps(Bytes nal);
// The same for an HEVC sequence parameter set (with its two-byte header).
std::optional<PictureSize> parseHevcSps(Bytes nal);

inline bool isH264Sps(Bytes nal)
{
    return !nal.empty() && (nal[0] & 0x1F) == 7;
}
inline bool isHevcSps(Bytes nal)
{
    return !nal.empty() && ((nal[0] >> 1) & 0x3F) == 33;
}

// A decoder configuration record: the size of each NAL unit's length prefix
// in the samples, and the NAL units it carries (parameter sets), as views
// into the record.
struct NalConfig final {
    int lengthSize = 0;
    std::vector<Bytes> units;
};

// avcC (version 1): nothing when it is cut short, of another version, or
// holds an empty or overlong unit.
std::optional<NalConfig> readAvcConfig(Bytes record);
// hvcC: nothing when it is cut short or holds an empty or overlong unit.
std::optional<NalConfig> readHevcConfig(Bytes record);

// Calls `unit` with each NAL unit of `data`: each behind a big-endian length
// of lengthSize bytes (1 to 4), or, with lengthSize 0, between Annex B start
// codes (00 00 01). Units may be empty. False when a length runs past the
// data or leaves bytes over, or as soon as `unit` returns false.
bool forEachNalUnit(Bytes data, int lengthSize, const std::function<bool(Bytes)> &unit);

// --- ProRes

// A ProRes frame: its size, 'icpf', then the frame header: its size, version,
// creator, width, height, and which quantisation matrices (64 bytes each)
// follow it.
struct ProResFrameHeader final {
    std::uint32_t frameSize = 0;
    std::uint16_t headerSize = 0;
    std::uint16_t version = 0;
    PictureSize size;
    int matrixCount = 0;
};

// Nothing when the frame is shorter than the fields read or has no 'icpf'.
std::optional<ProResFrameHeader> readProResFrameHeader(Bytes frame);
// Whether the header's own sizes hold together in a sample of sampleSize
// bytes: a known version, a header long enough for its fields and matrices,
// a frame that fits the sample, a picture of at least one pixel.
bool proResFrameSound(const ProResFrameHeader &header, std::size_t sampleSize);

// --- JPEG

// SOF0..SOF15 but DHT (C4), JPG (C8) and DAC (CC).
constexpr bool isJpegFrameHeaderMarker(std::uint8_t marker)
{
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

struct JpegFrameHeader final {
    PictureSize size;
    int components = 0;
};

// A frame header segment from its length field on (the bytes after the
// marker): nothing when it is shorter than its fields, declares no pixel or
// no component, or is too short for its components.
std::optional<JpegFrameHeader> readJpegFrameHeader(Bytes segment);

enum class JpegWalk {
    complete, // SOI, segments, one frame header, then the scan
    malformed,
    stopped, // `frameHeader` returned false
};

// One picture's header: SOI, then marker segments up to the start of the
// scan, exactly one of them a frame header, which `frameHeader` sees.
JpegWalk walkJpegHeaders(Bytes picture, const std::function<bool(const JpegFrameHeader &)> &frameHeader);

// Every frame header anywhere in `data`, which may hold several pictures one
// after the other (two fields, as Motion-JPEG A stores them): segments are
// skipped by their lengths and entropy-coded data byte by byte. False when a
// segment's length cannot be read, a frame header is unreadable, or
// `frameHeader` returns false; `count`, when given, is how many were seen.
bool scanJpegFrameHeaders(Bytes data, const std::function<bool(const JpegFrameHeader &)> &frameHeader,
                          int *count = nullptr);

} // namespace jiyu::codec
