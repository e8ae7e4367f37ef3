#include "quicktimemeta.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

namespace jiyu::media {

namespace {

// Bounds on what a hostile movie can make us do. Real movies stay far below.
constexpr int maxTopLevelAtoms = 1024;
constexpr int maxAtomsInMoov = 4096;
constexpr std::size_t maxTracks = 64;
constexpr std::uint64_t maxSmallAtom = 64 * 1024;   // stsd, keys, elst, one ilst item
constexpr std::uint32_t maxTableEntries = 64;        // of a metadata track's sample tables
constexpr std::uint32_t maxMetadataSampleSize = 4096;

std::uint16_t u16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t u32(const std::uint8_t *p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint64_t u64(const std::uint8_t *p) { return std::uint64_t{u32(p)} << 32 | u32(p + 4); }

struct Atom {
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;        // header included
    std::uint64_t headerSize = 0;

    std::uint64_t payload() const { return offset + headerSize; }
    std::uint64_t payloadSize() const { return size - headerSize; }
    std::uint64_t end() const { return offset + size; }
};

// Walks atoms in [begin, end) of one source, sharing one budget of atoms.
class Walker {
public:
    explicit Walker(ByteSource &source) : source_(source) {}

    ByteSource &source() { return source_; }

    // Reads the header of the atom at `offset`, which must end by `end`.
    bool header(std::uint64_t offset, std::uint64_t end, Atom &atom)
    {
        std::uint8_t h[16];
        if (offset > end || end - offset < 8 || source_.readAt(offset, h, 8) != 8)
            return false;
        atom.offset = offset;
        atom.type = u32(h + 4);
        atom.headerSize = 8;
        std::uint64_t size = u32(h);
        if (size == 1) {
            if (end - offset < 16 || source_.readAt(offset + 8, h + 8, 8) != 8)
                return false;
            size = u64(h + 8);
            atom.headerSize = 16;
        } else if (size == 0) {
            size = end - offset;  // runs to the end of its parent
        }
        if (size < atom.headerSize || size > end - offset)
            return false;
        atom.size = size;
        return true;
    }

    // Calls f(atom) for each child in [begin, end) until f returns false.
    // False when a child is malformed or the budget of atoms is spent.
    template <typename F>
    bool children(std::uint64_t begin, std::uint64_t end, F &&f)
    {
        std::uint64_t pos = begin;
        while (end - pos >= 8) {
            if (--budget_ < 0)
                return false;
            Atom atom;
            if (!header(pos, end, atom))
                return false;
            if (!f(atom))
                return true;
            pos = atom.end();
        }
        return true;
    }

    // The first n bytes of an atom's payload.
    bool prefix(const Atom &atom, std::uint64_t n, std::vector<std::uint8_t> &out)
    {
        return atom.payloadSize() >= n && source_.readExact(atom.payload(), static_cast<std::size_t>(n), out);
    }

    bool whole(const Atom &atom, std::uint64_t cap, std::vector<std::uint8_t> &out)
    {
        return atom.payloadSize() <= cap && prefix(atom, atom.payloadSize(), out);
    }

private:
    ByteSource &source_;
    int budget_ = maxAtomsInMoov;
};

std::optional<std::int64_t> toMicros(long double value, std::uint32_t timescale)
{
    if (timescale == 0)
        return std::nullopt;
    const long double micros = std::round(value * 1'000'000.0L / timescale);
    if (!std::isfinite(micros) || micros < 0 || micros > static_cast<long double>(std::numeric_limits<std::int64_t>::max() / 2))
        return std::nullopt;
    return static_cast<std::int64_t>(micros);
}

struct EditEntry {
    std::uint64_t duration = 0;  // movie timescale
    std::int64_t mediaTime = 0;  // media timescale; -1 for an empty edit
};

struct TableRef {
    std::optional<Atom> stts, stsc, stsz, stco, stss;
    bool co64 = false;
};

struct TrackInfo {
    std::uint32_t handler = 0;
    std::uint32_t mediaTimescale = 0;
    std::uint32_t codec = 0;
    int entryWidth = 0, entryHeight = 0;
    int headerWidth = 0, headerHeight = 0;
    int rotation = 0;
    std::uint32_t codecConfigType = 0;
    std::vector<std::uint8_t> codecConfig;
    std::vector<std::uint32_t> stillImageTimeKeyIds;  // local key ids of a `mebx` entry
    std::optional<std::vector<EditEntry>> edits;
    TableRef tables;
};

int rotationFromMatrix(const std::uint8_t *m)
{
    // a b u / c d v / x y w, a..d in 16.16. Only right angles are used by cameras;
    // anything else is shown unrotated.
    const auto a = static_cast<std::int32_t>(u32(m));
    const auto b = static_cast<std::int32_t>(u32(m + 4));
    const auto c = static_cast<std::int32_t>(u32(m + 12));
    const auto d = static_cast<std::int32_t>(u32(m + 16));
    if (a == 0 && d == 0 && b > 0 && c < 0)
        return 90;
    if (a == 0 && d == 0 && b < 0 && c > 0)
        return 270;
    if (b == 0 && c == 0 && a < 0 && d < 0)
        return 180;
    return 0;
}

void parseTkhd(Walker &w, const Atom &atom, TrackInfo &track)
{
    std::vector<std::uint8_t> p;
    if (!w.prefix(atom, 4, p))
        return;
    const std::uint64_t matrixAt = p[0] == 1 ? 52 : 40;
    if (!w.prefix(atom, matrixAt + 44, p))
        return;
    track.rotation = rotationFromMatrix(p.data() + matrixAt);
    track.headerWidth = static_cast<int>(u32(p.data() + matrixAt + 36) >> 16);
    track.headerHeight = static_cast<int>(u32(p.data() + matrixAt + 40) >> 16);
}

void parseElst(Walker &w, const Atom &atom, TrackInfo &track)
{
    std::vector<std::uint8_t> p;
    if (!w.whole(atom, maxSmallAtom, p) || p.size() < 8)
        return;
    const bool wide = p[0] == 1;
    const std::size_t entrySize = wide ? 20 : 12;
    const std::uint32_t count = u32(p.data() + 4);
    if (count > (p.size() - 8) / entrySize)
        return;
    std::vector<EditEntry> edits;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t *e = p.data() + 8 + i * entrySize;
        EditEntry edit;
        if (wide) {
            edit.duration = u64(e);
            edit.mediaTime = static_cast<std::int64_t>(u64(e + 8));
        } else {
            edit.duration = u32(e);
            edit.mediaTime = static_cast<std::int32_t>(u32(e + 4));
        }
        edits.push_back(edit);
    }
    track.edits = std::move(edits);
}

// The key ids that a `mebx` sample entry declares for the still-image time.
// Its `keys` atom has no version; each child is named by its local key id and
// holds a `keyd` atom with the key's namespace and name.
void parseMebxEntry(Walker &w, const Atom &entry, TrackInfo &track)
{
    if (entry.payloadSize() < 8)
        return;
    w.children(entry.payload() + 8, entry.end(), [&](const Atom &keys) {
        if (keys.type != fourcc("keys"))
            return true;
        w.children(keys.payload(), keys.end(), [&](const Atom &key) {
            w.children(key.payload(), key.end(), [&](const Atom &keyd) {
                if (keyd.type != fourcc("keyd"))
                    return true;
                std::vector<std::uint8_t> p;
                constexpr std::size_t nameLength = sizeof stillImageTimeKey - 1;
                if (keyd.payloadSize() == 4 + nameLength && w.prefix(keyd, 4 + nameLength, p)
                    && u32(p.data()) == fourcc("mdta")
                    && std::memcmp(p.data() + 4, stillImageTimeKey, nameLength) == 0
                    && track.stillImageTimeKeyIds.size() < 16) {
                    track.stillImageTimeKeyIds.push_back(key.type);
                }
                return false;
            });
            return true;
        });
        return false;
    });
}

void parseStsd(Walker &w, const Atom &atom, TrackInfo &track)
{
    // version/flags, entry count, then sample entries; only the first is used.
    if (atom.payloadSize() < 8)
        return;
    Atom entry;
    if (!w.header(atom.payload() + 8, atom.end(), entry))
        return;
    track.codec = entry.type;
    if (entry.type == fourcc("mebx")) {
        parseMebxEntry(w, entry, track);
        return;
    }
    std::vector<std::uint8_t> p;
    if (track.handler == fourcc("vide") && entry.payloadSize() >= 28 && w.prefix(entry, 28, p)) {
        track.entryWidth = u16(p.data() + 24);
        track.entryHeight = u16(p.data() + 26);
    }
    // A visual sample entry's fixed fields take 78 bytes; the decoder's
    // configuration follows among its child atoms.
    constexpr std::uint64_t visualEntryFields = 78;
    if (track.handler != fourcc("vide") || entry.payloadSize() < visualEntryFields)
        return;
    w.children(entry.payload() + visualEntryFields, entry.end(), [&](const Atom &child) {
        if (child.type != fourcc("avcC") && child.type != fourcc("hvcC") && child.type != fourcc("glbl"))
            return true;
        if (w.whole(child, maxCodecConfigSize, p)) {
            track.codecConfigType = child.type;
            track.codecConfig = p;
        }
        return false;
    });
}

void parseTrak(Walker &w, const Atom &trak, TrackInfo &track)
{
    const auto stbl = [&](const Atom &table) {
        const std::uint32_t t = table.type;
        if (t == fourcc("stsd"))
            parseStsd(w, table, track);
        else if (t == fourcc("stts"))
            track.tables.stts = table;
        else if (t == fourcc("stsc"))
            track.tables.stsc = table;
        else if (t == fourcc("stsz"))
            track.tables.stsz = table;
        else if (t == fourcc("stss"))
            track.tables.stss = table;
        else if (t == fourcc("stco") || t == fourcc("co64")) {
            track.tables.stco = table;
            track.tables.co64 = t == fourcc("co64");
        }
        return true;
    };
    const auto minf = [&](const Atom &a) {
        if (a.type == fourcc("stbl"))
            w.children(a.payload(), a.end(), stbl);
        return true;
    };
    const auto mdia = [&](const Atom &a) {
        std::vector<std::uint8_t> p;
        if (a.type == fourcc("mdhd") && w.prefix(a, 4, p)) {
            const std::uint64_t at = p[0] == 1 ? 20 : 12;
            if (w.prefix(a, at + 4, p))
                track.mediaTimescale = u32(p.data() + at);
        } else if (a.type == fourcc("hdlr") && w.prefix(a, 12, p)) {
            track.handler = u32(p.data() + 8);
        } else if (a.type == fourcc("minf")) {
            // Handler first: the sample entry's layout depends on it. `hdlr`
            // precedes `minf` in every writer seen; if it does not, the entry
            // is read as if it were not video.
            w.children(a.payload(), a.end(), minf);
        }
        return true;
    };
    w.children(trak.payload(), trak.end(), [&](const Atom &a) {
        if (a.type == fourcc("tkhd"))
            parseTkhd(w, a, track);
        else if (a.type == fourcc("mdia"))
            w.children(a.payload(), a.end(), mdia);
        else if (a.type == fourcc("edts"))
            w.children(a.payload(), a.end(), [&](const Atom &e) {
                if (e.type == fourcc("elst"))
                    parseElst(w, e, track);
                return true;
            });
        return true;
    });
}

// A metadata `meta` atom, QuickTime style (children at once) or ISO style
// (version and flags first), with an `mdta` handler, `keys` and `ilst`.
std::optional<std::string> parseMetaIdentifier(Walker &w, const Atom &meta)
{
    std::vector<std::uint8_t> p;
    if (!w.prefix(meta, 4, p))
        return std::nullopt;
    // A child atom cannot be sized 0 here, so a zero word is the ISO version/flags.
    const std::uint64_t begin = meta.payload() + (u32(p.data()) == 0 ? 4 : 0);

    bool mdta = false;
    std::optional<std::uint32_t> keyIndex;
    std::optional<Atom> ilst;
    w.children(begin, meta.end(), [&](const Atom &a) {
        if (a.type == fourcc("hdlr") && w.prefix(a, 12, p)) {
            mdta = u32(p.data() + 8) == fourcc("mdta");
        } else if (a.type == fourcc("keys") && !keyIndex && w.whole(a, maxSmallAtom, p) && p.size() >= 8) {
            const std::uint32_t count = u32(p.data() + 4);
            std::size_t pos = 8;
            constexpr std::string_view wanted = contentIdentifierKey;
            for (std::uint32_t i = 1; i <= count && p.size() - pos >= 8; ++i) {
                const std::uint32_t size = u32(p.data() + pos);
                if (size < 8 || size > p.size() - pos)
                    break;
                const std::string_view name(reinterpret_cast<const char *>(p.data() + pos + 8), size - 8);
                if (u32(p.data() + pos + 4) == fourcc("mdta") && name == wanted) {
                    keyIndex = i;
                    break;
                }
                pos += size;
            }
        } else if (a.type == fourcc("ilst")) {
            ilst = a;
        }
        return true;
    });
    if (!mdta || !keyIndex || !ilst)
        return std::nullopt;

    std::optional<std::string> value;
    w.children(ilst->payload(), ilst->end(), [&](const Atom &item) {
        if (item.type != *keyIndex)
            return true;
        w.children(item.payload(), item.end(), [&](const Atom &data) {
            if (data.type != fourcc("data"))
                return true;
            // type indicator (0 then a 24-bit well-known type; 1 is UTF-8), locale, value
            if (data.payloadSize() >= 8 && w.whole(data, maxSmallAtom, p) && p[0] == 0
                && (u32(p.data()) & 0xFFFFFF) == 1)
                value = std::string(reinterpret_cast<const char *>(p.data() + 8), p.size() - 8);
            return false;
        });
        return false;
    });
    return value;
}

// How far a sample-table walk may go. A table past the bounds is refused,
// or, with `firstOnly`, walked for as many of its first samples as the
// bounds allow: a metadata track needs only its first few samples.
struct SampleTableBounds {
    std::uint32_t samples = 0;
    std::uint32_t chunks = 0;
    bool firstOnly = false;
};

// Places the samples of a track (offset and size, in decode order) from its
// stsz, stco/co64 and stsc, chunk by chunk as stsc says; every sample must lie
// inside the file. Opening reads and checks the tables; placing walks them.
class SampleTableWalk final {
public:
    SampleTableState open(Walker &w, const TableRef &t, const SampleTableBounds &bounds)
    {
        if (!t.stsz || !t.stsc || !t.stco)
            return SampleTableState::missing;

        // stsz: version/flags, a common size (0: one size per sample), count, sizes.
        if (!w.prefix(*t.stsz, 12, stsz_))
            return SampleTableState::malformed;
        commonSize_ = u32(stsz_.data() + 4);
        const std::uint32_t declaredSamples = u32(stsz_.data() + 8);
        if (declaredSamples == 0)
            return SampleTableState::missing;
        if (declaredSamples > bounds.samples && !bounds.firstOnly)
            return SampleTableState::malformed;
        sampleCount_ = std::min(declaredSamples, bounds.samples);
        if (commonSize_ == 0 && !w.prefix(*t.stsz, 12 + std::uint64_t{sampleCount_} * 4, stsz_))
            return SampleTableState::malformed;

        // stco/co64: version/flags, count, offsets.
        co64_ = t.co64;
        const std::uint64_t offsetSize = co64_ ? 8 : 4;
        if (!w.prefix(*t.stco, 8, stco_))
            return SampleTableState::malformed;
        declaredChunks_ = u32(stco_.data() + 4);
        if (declaredChunks_ == 0)
            return SampleTableState::missing;
        if (declaredChunks_ > bounds.chunks && !bounds.firstOnly)
            return SampleTableState::malformed;
        chunkCount_ = std::min(declaredChunks_, bounds.chunks);
        if (!w.prefix(*t.stco, 8 + chunkCount_ * offsetSize, stco_))
            return SampleTableState::malformed;

        // stsc: version/flags, count, entries of (first chunk, samples per
        // chunk, description index). First chunks start at 1 and rise
        // strictly, so no more runs than chunks; when the chunks are cut
        // short, one run past them still tells where the last one ends.
        if (!w.prefix(*t.stsc, 8, stsc_))
            return SampleTableState::malformed;
        runCount_ = u32(stsc_.data() + 4);
        if (runCount_ == 0 || runCount_ > declaredChunks_)
            return SampleTableState::malformed;
        // Run i starts at chunk i + 1 or later, so runs from chunkCount_ on
        // hold no chunk whose offset was read.
        walkedRuns_ = std::min(runCount_, chunkCount_);
        const std::uint32_t readRuns = std::min<std::uint64_t>(runCount_, std::uint64_t{walkedRuns_} + 1);
        if (!w.prefix(*t.stsc, 8 + std::uint64_t{readRuns} * 12, stsc_))
            return SampleTableState::malformed;
        return SampleTableState::ok;
    }

    // Samples the walk will place: the declared count, or within the bounds.
    std::uint32_t sampleCount() const { return sampleCount_; }

    // Places every sample into `out`; on failure `out` keeps the samples
    // placed before the one at fault.
    SampleTableState place(const ByteSource &source, std::vector<VideoSample> &out) const
    {
        out.clear();
        out.reserve(sampleCount_);
        const std::uint64_t offsetSize = co64_ ? 8 : 4;
        for (std::uint32_t run = 0; run < walkedRuns_ && out.size() < sampleCount_; ++run) {
            const std::uint8_t *e = stsc_.data() + 8 + std::size_t{run} * 12;
            const std::uint32_t first = u32(e);
            const std::uint32_t perChunk = u32(e + 4);
            const std::uint64_t next = run + 1 < runCount_ ? u32(e + 12) : std::uint64_t{declaredChunks_} + 1;
            if ((run == 0 && first != 1) || first == 0 || next <= first || next > std::uint64_t{declaredChunks_} + 1
                || perChunk == 0)
                return SampleTableState::malformed;
            for (std::uint64_t chunk = first; chunk < next && chunk <= chunkCount_ && out.size() < sampleCount_; ++chunk) {
                const std::uint8_t *c = stco_.data() + 8 + (chunk - 1) * offsetSize;
                std::uint64_t offset = co64_ ? u64(c) : u32(c);
                for (std::uint32_t k = 0; k < perChunk && out.size() < sampleCount_; ++k) {
                    const std::uint32_t size = commonSize_ != 0 ? commonSize_ : u32(stsz_.data() + 12 + out.size() * 4);
                    if (!source.contains(offset, size))
                        return SampleTableState::outsideFile;
                    out.push_back({offset, size});
                    offset += size;  // cannot overflow: offset + size lies inside the file
                }
            }
        }
        if (out.size() < sampleCount_)  // samples that no chunk holds
            return SampleTableState::malformed;
        return SampleTableState::ok;
    }

private:
    std::vector<std::uint8_t> stsz_, stco_, stsc_;
    std::uint32_t commonSize_ = 0;
    std::uint32_t sampleCount_ = 0;
    std::uint32_t declaredChunks_ = 0;
    std::uint32_t chunkCount_ = 0;   // offsets read: the declared ones, within the bounds
    std::uint32_t runCount_ = 0;
    std::uint32_t walkedRuns_ = 0;
    bool co64_ = false;
};

SampleTableState walkSampleTable(Walker &w, const TableRef &t, const SampleTableBounds &bounds,
                                 std::vector<VideoSample> &out)
{
    SampleTableWalk walk;
    const SampleTableState opened = walk.open(w, t, bounds);
    return opened != SampleTableState::ok ? opened : walk.place(w.source(), out);
}

// Reads up to maxTableEntries entries of a sample table: `header` bytes after
// version/flags precede entries of `entrySize` bytes; the first header word is
// the entry count.
bool readTable(Walker &w, const std::optional<Atom> &atom, std::size_t header, std::size_t entrySize,
               std::vector<std::uint8_t> &out, std::size_t &count)
{
    if (!atom || !w.prefix(*atom, 4 + header, out))
        return false;
    const std::uint32_t declared = u32(out.data() + 4 + header - 4);
    const std::uint64_t fits = (atom->payloadSize() - 4 - header) / entrySize;
    count = static_cast<std::size_t>(std::min<std::uint64_t>({declared, fits, maxTableEntries}));
    return w.prefix(*atom, 4 + header + count * entrySize, out);
}

// Which of the samples first carries one of the track's still-image-time
// keys.
std::optional<std::size_t> firstStillImageTimeSample(Walker &w, const TrackInfo &track,
                                                     const std::vector<VideoSample> &samples)
{
    std::vector<std::uint8_t> data;
    for (std::size_t s = 0; s < samples.size(); ++s) {
        if (samples[s].size > maxMetadataSampleSize || !w.source().readExact(samples[s].offset, samples[s].size, data))
            continue;
        // A sample is a run of items: size, local key id, value.
        for (std::size_t pos = 0; data.size() - pos >= 8;) {
            const std::uint32_t size = u32(data.data() + pos);
            if (size < 8 || size > data.size() - pos)
                break;
            const std::uint32_t id = u32(data.data() + pos + 4);
            if (std::find(track.stillImageTimeKeyIds.begin(), track.stillImageTimeKeyIds.end(), id)
                != track.stillImageTimeKeyIds.end())
                return s;
            pos += size;
        }
    }
    return std::nullopt;
}

// A media time, in the track's timescale, mapped through the track's edit
// list to microseconds into the movie: empty edits shift the media, other
// edits show a window of it starting at their media time.
std::optional<std::int64_t> movieTimeOf(long double mediaTime, const TrackInfo &track, std::uint32_t movieTimescale)
{
    if (!track.edits || track.edits->empty())
        return toMicros(mediaTime, track.mediaTimescale);
    if (movieTimescale == 0)
        return std::nullopt;
    long double start = 0;  // seconds into the movie
    for (const EditEntry &edit : *track.edits) {
        const long double length = static_cast<long double>(edit.duration) / movieTimescale;
        if (edit.mediaTime >= 0) {
            const long double from = static_cast<long double>(edit.mediaTime) / track.mediaTimescale;
            const long double at = mediaTime / track.mediaTimescale;
            if (at >= from && (at < from + length || edit.duration == 0))
                return toMicros((start + at - from) * 1'000'000.0L, 1'000'000);
        }
        start += length;
    }
    return std::nullopt;
}

// The presentation time, in microseconds, of the first sample of a `mebx`
// track that carries one of its still-image-time keys.
std::optional<std::int64_t> stillImageTime(Walker &w, const TrackInfo &track, std::uint32_t movieTimescale)
{
    std::vector<std::uint8_t> stts;
    std::size_t sttsCount = 0;
    if (!readTable(w, track.tables.stts, 4, 8, stts, sttsCount))
        return std::nullopt;
    // The still-image time sits in one of the track's first samples.
    std::vector<VideoSample> samples;
    if (walkSampleTable(w, track.tables, {maxTableEntries, maxTableEntries, true}, samples) != SampleTableState::ok)
        return std::nullopt;
    const std::optional<std::size_t> found = firstStillImageTimeSample(w, track, samples);
    if (!found)
        return std::nullopt;

    // Decode times from stts; a metadata track has no composition offsets.
    long double mediaTime = 0;
    std::size_t before = *found;
    for (std::size_t i = 0; i < sttsCount && before > 0; ++i) {
        const std::uint8_t *e = stts.data() + 8 + i * 8;
        const std::size_t n = std::min<std::size_t>(u32(e), before);
        mediaTime += static_cast<long double>(n) * u32(e + 4);
        before -= n;
    }
    if (before > 0 || track.mediaTimescale == 0)
        return std::nullopt;
    return movieTimeOf(mediaTime, track, movieTimescale);
}

// Checks that every sample of a video track lies inside the file, places
// every one (offset and size, in decode order) and finds its first sync
// sample, within the bounds of maxVideoSamples and maxVideoChunks.
void checkVideoSamples(Walker &w, const TrackInfo &track, MovieVideoTrack &video)
{
    SampleTableWalk walk;
    const SampleTableState opened = walk.open(w, track.tables, {maxVideoSamples, maxVideoChunks, false});
    if (opened != SampleTableState::ok) {
        video.sampleTable = opened;
        return;
    }
    const std::uint32_t sampleCount = walk.sampleCount();

    // stss: version/flags, count, 1-based sample numbers; only the first counts.
    std::uint32_t firstSync = 1;
    if (track.tables.stss) {
        std::vector<std::uint8_t> stss;
        if (!w.prefix(*track.tables.stss, 12, stss) || u32(stss.data() + 4) == 0) {
            video.sampleTable = SampleTableState::malformed;
            return;
        }
        firstSync = u32(stss.data() + 8);
        if (firstSync == 0 || firstSync > sampleCount) {
            video.sampleTable = SampleTableState::malformed;
            return;
        }
    }

    std::vector<VideoSample> placed;
    const SampleTableState state = walk.place(w.source(), placed);
    // An empty sync sample is a fault as soon as it is placed, before any
    // later sample is looked at.
    if (firstSync <= placed.size() && placed[firstSync - 1].size == 0) {
        video.sampleTable = SampleTableState::malformed;
        return;
    }
    if (state != SampleTableState::ok) {
        video.sampleTable = state;
        return;
    }
    video.firstSyncOffset = placed[firstSync - 1].offset;
    video.firstSyncSize = placed[firstSync - 1].size;
    video.firstSyncSample = firstSync - 1;
    video.sampleCount = sampleCount;
    video.samples = std::move(placed);
    video.sampleTable = SampleTableState::ok;
}

void parseMoov(Walker &w, const Atom &moov, MovieMetadata &meta)
{
    std::uint32_t movieTimescale = 0;
    std::vector<TrackInfo> tracks;
    std::optional<std::string> fromMeta, fromUdta;

    w.children(moov.payload(), moov.end(), [&](const Atom &a) {
        std::vector<std::uint8_t> p;
        if (a.type == fourcc("mvhd") && w.prefix(a, 4, p)) {
            const bool wide = p[0] == 1;
            if (w.prefix(a, wide ? 32 : 20, p)) {
                movieTimescale = u32(p.data() + (wide ? 20 : 12));
                const std::uint64_t duration = wide ? u64(p.data() + 24) : u32(p.data() + 16);
                const bool unknown = wide ? duration == ~std::uint64_t{0} : duration == 0xFFFFFFFFu;
                if (!unknown)
                    meta.durationMicros = toMicros(static_cast<long double>(duration), movieTimescale);
            }
        } else if (a.type == fourcc("trak") && tracks.size() < maxTracks) {
            parseTrak(w, a, tracks.emplace_back());
        } else if (a.type == fourcc("meta") && !fromMeta) {
            fromMeta = parseMetaIdentifier(w, a);
        } else if (a.type == fourcc("udta") && !fromUdta) {
            w.children(a.payload(), a.end(), [&](const Atom &u) {
                if (u.type != fourcc("meta"))
                    return true;
                fromUdta = parseMetaIdentifier(w, u);
                return false;
            });
        }
        return true;
    });

    meta.contentIdentifier = fromMeta ? fromMeta : fromUdta;
    for (const TrackInfo &track : tracks) {
        if (track.handler == fourcc("vide") && track.codec != 0) {
            MovieVideoTrack video;
            video.codec = track.codec;
            video.width = track.entryWidth > 0 ? track.entryWidth : track.headerWidth;
            video.height = track.entryHeight > 0 ? track.entryHeight : track.headerHeight;
            video.rotationDegrees = track.rotation;
            video.codecConfigType = track.codecConfigType;
            video.codecConfig = track.codecConfig;
            checkVideoSamples(w, track, video);
            meta.videoTracks.push_back(std::move(video));
        } else if (!meta.stillImageTimeMicros && !track.stillImageTimeKeyIds.empty()) {
            meta.stillImageTimeMicros = stillImageTime(w, track, movieTimescale);
        }
    }
}

// The whole atom structure under one top-level atom, walked as far as any
// reader of the movie descends, within maxAtomDepth and maxMovieAtoms.
//
// The preview's demuxer (GStreamer's qtdemux) builds a tree of every atom
// under `moov` (and under `moof` and `mfra` in fragmented files) by calling
// itself once per level, with no bound on the depth: 50,000 nested `udta`
// atoms overflow an 8 MiB stack. Which atoms it descends into depends on
// their type alone, wherever they sit, and so does this walk: every type it
// treats as a list of children, at the same offset, with the same
// conditions. Where it stops reading a list (a size of 0 or below 8, or one
// past the end of the parent) it sees nothing further of that list, and this
// walk stops there too, except in the containers a QuickTime movie defines as
// lists of atoms (those the check reads itself), where such a child is a
// fault and refuses the movie. Walking more than the demuxer never lets it
// descend further than the bounds checked here.
class StructureWalk final {
public:
    explicit StructureWalk(ByteSource &source) : source_(source) {}

    // False when the subtree of the top-level atom breaks the bounds.
    bool walk(const Atom &top)
    {
        if (++atoms_ > maxMovieAtoms)
            return false;
        stack_.clear();
        stack_.reserve(maxAtomDepth + 1);
        return enter(top, 1) && run();
    }

private:
    struct List {
        std::uint64_t pos = 0;
        std::uint64_t end = 0;
        bool strict = false;  // a child that does not fit is a fault, not the end
        int depth = 0;        // of the children
    };

    // Where the children of an atom at `depth` begin, if it has any.
    bool enter(const Atom &atom, int depth)
    {
        if (atom.type == fourcc("cmov"))
            return false;
        std::uint64_t begin = 0;
        bool strict = false;
        if (!childrenOf(atom, begin, strict) || begin >= atom.end())
            return true;
        stack_.push_back({begin, atom.end(), strict, depth + 1});
        return true;
    }

    bool run()
    {
        while (!stack_.empty()) {
            List &list = stack_.back();
            Atom child;
            const Next next = nextChild(list, child);
            if (next == Next::fault)
                return false;
            if (next == Next::done) {
                stack_.pop_back();
                continue;
            }
            if (list.depth > maxAtomDepth || ++atoms_ > maxMovieAtoms)
                return false;
            list.pos = child.end();
            if (!enter(child, list.depth))  // may reallocate: `list` is not used after
                return false;
        }
        return true;
    }

    enum class Next { child, done, fault };

    Next nextChild(const List &list, Atom &child)
    {
        // Fewer than 8 bytes left (a 32-bit zero ends some lists), or a
        // size of 0: the list ends, for the demuxer as here.
        if (list.end - list.pos < 8)
            return Next::done;
        std::uint8_t h[16];
        if (source_.readAt(list.pos, h, 8) != 8)
            return Next::fault;
        std::uint64_t size = u32(h);
        std::uint64_t headerSize = 8;
        if (size == 0)
            return Next::done;
        if (size == 1) {
            if (list.end - list.pos < 16 || source_.readAt(list.pos + 8, h + 8, 8) != 8)
                return list.strict ? Next::fault : Next::done;
            size = u64(h + 8);
            headerSize = 16;
        }
        if (size < headerSize || size > list.end - list.pos)
            return list.strict ? Next::fault : Next::done;
        child.type = u32(h + 4);
        child.offset = list.pos;
        child.size = size;
        child.headerSize = headerSize;
        return Next::child;
    }

    // The demuxer's view of which atoms hold children and where they begin
    // (offsets from the atom's start, for an 8-byte header).
    bool childrenOf(const Atom &atom, std::uint64_t &begin, bool &strict)
    {
        const std::uint32_t t = atom.type;
        const std::uint64_t at = atom.offset + atom.headerSize - 8;  // where an 8-byte header would start
        const std::uint64_t size = atom.size - (atom.headerSize - 8);
        strict = false;
        // Lists of atoms by definition, read by the check itself.
        for (const char *name : {"moov", "trak", "mdia", "minf", "stbl", "dinf", "edts", "udta", "ilst"}) {
            if (t == fourcc4(name)) {
                begin = at + 8;
                strict = true;
                return true;
            }
        }
        if (t == fourcc("stsd")) {
            begin = at + 16;
            strict = true;
            return size >= 20;
        }
        if (t == fourcc("meta"))
            return metaChildren(at, size, begin, strict);
        // Further lists the demuxer descends into; some (the `©nam`-style
        // user data) hold text in QuickTime files, so the walk stops where
        // the demuxer does.
        static constexpr const char *lists[] = {
            "clip", "matt", "tref", "imap", "gmhd", "mhdr", "jp2h", "wave", "appl", "cfhd", "hnti", "\xA9nam", "titl",
            "\xA9" "ART", "aART", "auth", "perf", "\xA9wrt", "\xA9grp", "\xA9" "alb", "albm", "\xA9" "day", "\xA9" "cpy",
            "\xA9" "cmt", "\xA9" "des", "desc", "dscp", "\xA9lyr", "\xA9req", "\xA9" "enc", "gnre", "trkn", "disc",
            "disk", "cprt", "cpil", "pgap", "pcst", "tmpo", "covr", "sonm", "soal", "soar", "soaa", "soco", "sosn",
            "tvsh", "tven", "tvsn", "tves", "keyw", "kywd", "\xA9too", "\xA9swr", "----", "rmra", "rmda", "\xA9gen",
            "mfra", "moof", "traf", "mvex", "sinf", "schi", "vttc"};
        for (const char *name : lists) {
            if (t == fourcc4(name)) {
                begin = at + 8;
                return true;
            }
        }
        return sampleEntryChildren(t, at, size, begin);
    }

    // QuickTime's `meta` starts with `hdlr`; ISO's with a zero version and flags.
    bool metaChildren(std::uint64_t at, std::uint64_t size, std::uint64_t &begin, bool &strict)
    {
        std::uint8_t p[8];
        if (size < 16 || source_.readAt(at + 8, p, 8) != 8)
            return false;
        strict = true;
        if (u32(p + 4) == fourcc("hdlr")) {
            begin = at + 8;
            return true;
        }
        begin = at + 12;
        return u32(p) == 0;
    }

    // Where the children of a sample entry begin, after the entry's fixed
    // fields, for the entries the demuxer descends into.
    bool sampleEntryChildren(std::uint32_t t, std::uint64_t at, std::uint64_t size, std::uint64_t &begin)
    {
        // Sample entries: video ones after their 86 bytes of fixed fields.
        static constexpr const char *video[] = {"mp4v", "MP4V", "fmp4", "FMP4", "apcs", "apch", "apcn", "apco",
                                                "ap4h", "xvid", "XVID", "H264", "avc1", "avc3", "H265", "hvc1",
                                                "hev1", "dvh1", "dvhe", "mjp2", "encv"};
        for (const char *name : video) {
            if (t == fourcc4(name)) {
                begin = at + 86;
                return size >= 86;
            }
        }
        // Sound ones after fields whose length depends on their version.
        if (t == fourcc("mp4a") || t == fourcc("alac") || t == fourcc("fLaC") || t == fourcc("aavd")) {
            const std::uint64_t least = t == fourcc("mp4a") ? 20 : t == fourcc("fLaC") ? 86 : 40;
            std::uint8_t v[2];
            if (size < least || source_.readAt(at + 16, v, 2) != 2)
                return false;
            const std::uint16_t version = u16(v);
            if (version > 2)
                return false;
            begin = at + (version == 0 ? 0x24 : version == 1 ? 0x34 : 0x48);
            return true;
        }
        if (t == fourcc("mp4s")) {
            begin = at + 16;
            return true;
        }
        if (t == fourcc("XiTh")) {
            std::uint8_t v[4];
            if (size < 0x62 || source_.readAt(at + 12, v, 4) != 4 || u32(v) != 1)
                return false;
            begin = at + 0x62;
            return true;
        }
        if (t == fourcc("in24")) {
            begin = at + 0x34;
            return true;
        }
        if (t == fourcc("enca")) {
            begin = at + 36;
            return true;
        }
        return false;
    }

    static std::uint32_t fourcc4(const char *s)
    {
        return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16
            | std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
    }

    ByteSource &source_;
    std::vector<List> stack_;
    int atoms_ = 0;
};

} // namespace

MovieMetadata readMovieMetadata(ByteSource &source)
{
    MovieMetadata meta;
    Walker walker(source);
    const std::uint64_t end = source.size();

    // The top-level atoms must tile the file: one that runs past the end means
    // a truncated movie, even when its `moov` came early and is whole.
    std::optional<Atom> moov;
    std::vector<Atom> topLevel;
    std::uint64_t pos = 0;
    int count = 0;
    while (end - pos >= 8) {
        if (++count > maxTopLevelAtoms)
            return meta;
        std::uint8_t h[8];
        if (source.readAt(pos, h, 8) != 8)
            return meta;
        for (int i = 4; i < 8; ++i)
            if (h[i] < 0x20 || h[i] > 0x7E)  // atom types are printable; text and images are not atoms
                return meta;
        Atom atom;
        if (!walker.header(pos, end, atom))
            return meta;
        if (atom.type == fourcc("moov") && !moov)
            moov = atom;
        topLevel.push_back(atom);
        pos = atom.end();
    }
    if (!moov || pos != end)
        return meta;
    meta.isQuickTime = true;
    StructureWalk structure(source);
    for (const Atom &atom : topLevel) {
        if (!structure.walk(atom)) {
            meta.structureRefused = true;
            return meta;
        }
    }
    parseMoov(walker, *moov, meta);
    return meta;
}

} // namespace jiyu::media
