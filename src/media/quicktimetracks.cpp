#include "quicktimetracks.h"

#include <cstring>

namespace jiyu::media::quicktime {

namespace {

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
                    && u32(p.data()) == fourcc("mdta") && std::memcmp(p.data() + 4, stillImageTimeKey, nameLength) == 0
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

// Where a sample table lies, or the sample description read at once.
void parseStblChild(Walker &w, const Atom &table, TrackInfo &track)
{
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
}

void parseMdiaChild(Walker &w, const Atom &a, TrackInfo &track)
{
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
        w.children(a.payload(), a.end(), [&](const Atom &m) {
            if (m.type == fourcc("stbl"))
                w.children(m.payload(), m.end(), [&](const Atom &table) {
                    parseStblChild(w, table, track);
                    return true;
                });
            return true;
        });
    }
}

} // namespace

void parseTrak(Walker &w, const Atom &trak, TrackInfo &track)
{
    w.children(trak.payload(), trak.end(), [&](const Atom &a) {
        if (a.type == fourcc("tkhd"))
            parseTkhd(w, a, track);
        else if (a.type == fourcc("mdia"))
            w.children(a.payload(), a.end(), [&](const Atom &m) {
                parseMdiaChild(w, m, track);
                return true;
            });
        else if (a.type == fourcc("edts"))
            w.children(a.payload(), a.end(), [&](const Atom &e) {
                if (e.type == fourcc("elst"))
                    parseElst(w, e, track);
                return true;
            });
        return true;
    });
}

} // namespace jiyu::media::quicktime
