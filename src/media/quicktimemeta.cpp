#include "quicktimemeta.h"

#include "quicktimeatoms.h"
#include "quicktimesampletable.h"
#include "quicktimestructure.h"
#include "quicktimetracks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace jiyu::media {

namespace {

using namespace quicktime;

constexpr std::size_t maxTracks = 64;
constexpr std::uint32_t maxTableEntries = 64; // of a metadata track's sample tables
constexpr std::uint32_t maxMetadataSampleSize = 4096;

std::optional<std::int64_t> toMicros(long double value, std::uint32_t timescale)
{
    if (timescale == 0)
        return std::nullopt;
    const long double micros = std::round(value * 1'000'000.0L / timescale);
    if (!std::isfinite(micros) || micros < 0
        || micros > static_cast<long double>(std::numeric_limits<std::int64_t>::max() / 2))
        return std::nullopt;
    return static_cast<std::int64_t>(micros);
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
    long double start = 0; // seconds into the movie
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

// What `moov` holds, as its children are read.
struct MoovContents {
    std::uint32_t movieTimescale = 0;
    std::vector<TrackInfo> tracks;
    std::optional<std::string> fromMeta, fromUdta;
};

// `mvhd`: the movie's timescale, and its duration unless that is unknown.
void parseMvhd(Walker &w, const Atom &a, MoovContents &moov, MovieMetadata &meta)
{
    std::vector<std::uint8_t> p;
    if (!w.prefix(a, 4, p))
        return;
    const bool wide = p[0] == 1;
    if (!w.prefix(a, wide ? 32 : 20, p))
        return;
    moov.movieTimescale = u32(p.data() + (wide ? 20 : 12));
    const std::uint64_t duration = wide ? u64(p.data() + 24) : u32(p.data() + 16);
    const bool unknown = wide ? duration == ~std::uint64_t{0} : duration == 0xFFFFFFFFu;
    if (!unknown)
        meta.durationMicros = toMicros(static_cast<long double>(duration), moov.movieTimescale);
}

// The content identifier in the first `meta` of a `udta`.
void parseUdta(Walker &w, const Atom &udta, MoovContents &moov)
{
    w.children(udta.payload(), udta.end(), [&](const Atom &u) {
        if (u.type != fourcc("meta"))
            return true;
        moov.fromUdta = parseMetaIdentifier(w, u);
        return false;
    });
}

void readMoovChildren(Walker &w, const Atom &moovAtom, MoovContents &moov, MovieMetadata &meta)
{
    w.children(moovAtom.payload(), moovAtom.end(), [&](const Atom &a) {
        if (a.type == fourcc("mvhd"))
            parseMvhd(w, a, moov, meta);
        else if (a.type == fourcc("trak") && moov.tracks.size() < maxTracks)
            parseTrak(w, a, moov.tracks.emplace_back());
        else if (a.type == fourcc("meta") && !moov.fromMeta)
            moov.fromMeta = parseMetaIdentifier(w, a);
        else if (a.type == fourcc("udta") && !moov.fromUdta)
            parseUdta(w, a, moov);
        return true;
    });
}

MovieVideoTrack videoTrackOf(Walker &w, const TrackInfo &track)
{
    MovieVideoTrack video;
    video.codec = track.codec;
    video.width = track.entryWidth > 0 ? track.entryWidth : track.headerWidth;
    video.height = track.entryHeight > 0 ? track.entryHeight : track.headerHeight;
    video.rotationDegrees = track.rotation;
    video.codecConfigType = track.codecConfigType;
    video.codecConfig = track.codecConfig;
    checkVideoSamples(w, track.tables, video);
    return video;
}

void parseMoov(Walker &w, const Atom &moovAtom, MovieMetadata &meta)
{
    MoovContents moov;
    readMoovChildren(w, moovAtom, moov, meta);
    meta.contentIdentifier = moov.fromMeta ? moov.fromMeta : moov.fromUdta;
    for (const TrackInfo &track : moov.tracks) {
        if (track.handler == fourcc("vide") && track.codec != 0)
            meta.videoTracks.push_back(videoTrackOf(w, track));
        else if (!meta.stillImageTimeMicros && !track.stillImageTimeKeyIds.empty())
            meta.stillImageTimeMicros = stillImageTime(w, track, moov.movieTimescale);
    }
}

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
            if (h[i] < 0x20 || h[i] > 0x7E) // atom types are printable; text and images are not atoms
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
    if (!structureWithinBounds(source, topLevel)) {
        meta.structureRefused = true;
        return meta;
    }
    parseMoov(walker, *moov, meta);
    return meta;
}

} // namespace jiyu::media
