#include "jpegmakernote.h"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace jiyu::media {

namespace {

// A JPEG with more segments than this before its image data is not one a
// camera wrote; giving up keeps the walk short on a file of fill bytes.
constexpr int maxSegments = 1024;
constexpr std::size_t maxIfdEntries = 1024;

struct Endian {
    bool big = true;

    std::uint16_t u16(const std::uint8_t *p) const
    {
        return big ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
    }
    std::uint32_t u32(const std::uint8_t *p) const
    {
        return big ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
                   : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
    }
};

// The byte order a TIFF header names in its first two bytes ("MM" or "II").
std::optional<Endian> byteOrderAt(const std::uint8_t *p)
{
    if (p[0] == 'M' && p[1] == 'M')
        return Endian{true};
    if (p[0] == 'I' && p[1] == 'I')
        return Endian{false};
    return std::nullopt;
}

// One 12-byte IFD entry, with the bytes of its value located inside `base`.
struct IfdEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    const std::uint8_t *value = nullptr; // null when the value does not fit in the buffer
    std::size_t valueSize = 0;
};

std::size_t typeSize(std::uint16_t type)
{
    switch (type) {
    case 1:
    case 2:
    case 6:
    case 7: return 1; // BYTE, ASCII, SBYTE, UNDEFINED
    case 3:
    case 8: return 2; // SHORT, SSHORT
    case 4:
    case 9:
    case 11:
    case 13: return 4; // LONG, SLONG, FLOAT, IFD
    case 5:
    case 10:
    case 12: return 8; // RATIONAL, SRATIONAL, DOUBLE
    default: return 0;
    }
}

// Calls f for each entry of the IFD at `ifdOffset`; offsets in entries count
// from `base`. False when the IFD itself does not fit.
template <typename F>
bool forEachIfdEntry(const std::uint8_t *base, std::size_t size, std::size_t ifdOffset, Endian e, F &&f)
{
    if (ifdOffset > size || size - ifdOffset < 2)
        return false;
    const std::size_t count = e.u16(base + ifdOffset);
    if (count > maxIfdEntries || (size - ifdOffset - 2) / 12 < count)
        return false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t *p = base + ifdOffset + 2 + i * 12;
        IfdEntry entry;
        entry.tag = e.u16(p);
        entry.type = e.u16(p + 2);
        entry.count = e.u32(p + 4);
        const std::size_t unit = typeSize(entry.type);
        if (unit != 0 && entry.count <= size / unit) {
            const std::size_t total = unit * entry.count;
            if (total <= 4) {
                entry.value = p + 8;
                entry.valueSize = total;
            } else {
                const std::size_t offset = e.u32(p + 8);
                if (offset <= size && total <= size - offset) {
                    entry.value = base + offset;
                    entry.valueSize = total;
                }
            }
        }
        f(entry);
    }
    return true;
}

} // namespace

AppleMakerNote parseAppleMakerNote(const std::uint8_t *data, std::size_t size)
{
    AppleMakerNote note;
    static constexpr char signature[] = "Apple iOS"; // with its NUL: 10 bytes
    if (size < 16 || std::memcmp(data, signature, sizeof signature) != 0)
        return note;
    // Bytes 10..11 hold a version that has changed between iOS releases; the
    // layout that follows has not, so any version is read.
    const std::optional<Endian> order = byteOrderAt(data + 12);
    if (!order)
        return note;
    const Endian e = *order;

    std::optional<std::string> identifier;
    const bool ok = forEachIfdEntry(data, size, 14, e, [&](const IfdEntry &entry) {
        if (entry.tag != 0x0011 || entry.type != 2 || !entry.value || identifier)
            return;
        const auto *begin = reinterpret_cast<const char *>(entry.value);
        const void *nul = std::memchr(begin, 0, entry.valueSize);
        const std::size_t length =
            nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - begin) : entry.valueSize;
        identifier = std::string(begin, length);
    });
    if (!ok)
        return note;
    note.valid = true;
    note.contentIdentifier = std::move(identifier);
    return note;
}

void parseExif(const std::uint8_t *data, std::size_t size, JpegMetadata &into)
{
    if (size < 8)
        return;
    const std::optional<Endian> order = byteOrderAt(data);
    if (!order)
        return;
    const Endian e = *order;
    if (e.u16(data + 2) != 42)
        return;
    into.hasExif = true;

    std::optional<std::size_t> exifIfd;
    forEachIfdEntry(data, size, e.u32(data + 4), e, [&](const IfdEntry &entry) {
        if (entry.tag == 0x0112 && entry.type == 3 && entry.valueSize >= 2) {
            const int orientation = e.u16(entry.value);
            if (orientation >= 1 && orientation <= 8)
                into.orientation = orientation;
        } else if (entry.tag == 0x8769 && (entry.type == 4 || entry.type == 13) && entry.valueSize >= 4) {
            exifIfd = e.u32(entry.value);
        }
    });
    if (!exifIfd)
        return;
    forEachIfdEntry(data, size, *exifIfd, e, [&](const IfdEntry &entry) {
        if (entry.tag != 0x927C || into.hasMakerNote || !entry.value || (entry.type != 7 && entry.type != 1))
            return;
        into.hasMakerNote = true;
        into.appleMakerNote = parseAppleMakerNote(entry.value, entry.valueSize);
    });
}

namespace {

// A marker segment with a length field: its marker and where its body lies.
struct Segment {
    std::uint8_t marker = 0;
    std::uint64_t body = 0;
    std::size_t bodySize = 0;
};

// The next segment from pos on, past fill bytes and markers without a length
// field; each marker read takes one from budget. Nothing at the end of the
// image (EOI), on a break in the structure, or once the budget is spent.
std::optional<Segment> nextSegment(ByteSource &source, std::uint64_t &pos, int &budget)
{
    std::array<std::uint8_t, 4> head{};
    while (budget > 0) {
        --budget;
        if (source.readAt(pos, head.data(), 2) != 2 || head[0] != 0xFF)
            return std::nullopt;
        const std::uint8_t marker = head[1];
        if (marker == 0xFF) { // fill byte before a marker
            pos += 1;
            continue;
        }
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { // no length field
            pos += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0x00) // EOI or a stuffed byte: no image data follows
            return std::nullopt;
        if (source.readAt(pos + 2, head.data() + 2, 2) != 2)
            return std::nullopt;
        const std::size_t length = static_cast<std::size_t>(head[2] << 8 | head[3]);
        if (length < 2 || !source.contains(pos + 2, length))
            return std::nullopt;
        return Segment{marker, pos + 4, length - 2};
    }
    return std::nullopt;
}

bool isStartOfFrame(std::uint8_t marker)
{
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

} // namespace

JpegMetadata readJpegMetadata(ByteSource &source)
{
    JpegMetadata meta;
    std::array<std::uint8_t, 2> soi{};
    if (source.readAt(0, soi.data(), 2) != 2 || soi[0] != 0xFF || soi[1] != 0xD8)
        return meta;

    bool exifSeen = false;
    std::uint64_t pos = 2;
    int budget = maxSegments;
    std::vector<std::uint8_t> payload;
    while (const std::optional<Segment> segment = nextSegment(source, pos, budget)) {
        if (segment->marker == 0xDA) {
            // Image data starts here: the header is complete when a frame was seen.
            meta.isJpeg = meta.width > 0 && meta.height > 0;
            return meta;
        }
        if (isStartOfFrame(segment->marker) && meta.width == 0) {
            if (segment->bodySize < 6 || !source.readExact(segment->body, 6, payload))
                return meta;
            meta.height = payload[1] << 8 | payload[2];
            meta.width = payload[3] << 8 | payload[4];
            if (meta.width == 0 || meta.height == 0)
                return meta;
        } else if (segment->marker == 0xE1 && !exifSeen && segment->bodySize >= 6) {
            if (!source.readExact(segment->body, segment->bodySize, payload))
                return meta;
            if (std::memcmp(payload.data(), "Exif\0\0", 6) == 0) {
                exifSeen = true;
                parseExif(payload.data() + 6, payload.size() - 6, meta);
            }
        }
        pos = segment->body + segment->bodySize;
    }
    return meta;
}

} // namespace jiyu::media
