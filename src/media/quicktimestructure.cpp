#include "quicktimestructure.h"

#include "quicktimemeta.h"

namespace jiyu::media::quicktime {

namespace {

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
        bool strict = false; // a child that does not fit is a fault, not the end
        int depth = 0;       // of the children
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
            if (!enter(child, list.depth)) // may reallocate: `list` is not used after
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
        const std::uint64_t at = atom.offset + atom.headerSize - 8; // where an 8-byte header would start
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
        static constexpr const char *lists[] = {"clip",
                                                "matt",
                                                "tref",
                                                "imap",
                                                "gmhd",
                                                "mhdr",
                                                "jp2h",
                                                "wave",
                                                "appl",
                                                "cfhd",
                                                "hnti",
                                                "\xA9nam",
                                                "titl",
                                                "\xA9"
                                                "ART",
                                                "aART",
                                                "auth",
                                                "perf",
                                                "\xA9wrt",
                                                "\xA9grp",
                                                "\xA9"
                                                "alb",
                                                "albm",
                                                "\xA9"
                                                "day",
                                                "\xA9"
                                                "cpy",
                                                "\xA9"
                                                "cmt",
                                                "\xA9"
                                                "des",
                                                "desc",
                                                "dscp",
                                                "\xA9lyr",
                                                "\xA9req",
                                                "\xA9"
                                                "enc",
                                                "gnre",
                                                "trkn",
                                                "disc",
                                                "disk",
                                                "cprt",
                                                "cpil",
                                                "pgap",
                                                "pcst",
                                                "tmpo",
                                                "covr",
                                                "sonm",
                                                "soal",
                                                "soar",
                                                "soaa",
                                                "soco",
                                                "sosn",
                                                "tvsh",
                                                "tven",
                                                "tvsn",
                                                "tves",
                                                "keyw",
                                                "kywd",
                                                "\xA9too",
                                                "\xA9swr",
                                                "----",
                                                "rmra",
                                                "rmda",
                                                "\xA9gen",
                                                "mfra",
                                                "moof",
                                                "traf",
                                                "mvex",
                                                "sinf",
                                                "schi",
                                                "vttc"};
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
        static constexpr const char *video[] = {"mp4v", "MP4V", "fmp4", "FMP4", "apcs", "apch", "apcn",
                                                "apco", "ap4h", "xvid", "XVID", "H264", "avc1", "avc3",
                                                "H265", "hvc1", "hev1", "dvh1", "dvhe", "mjp2", "encv"};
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

bool structureWithinBounds(ByteSource &source, const std::vector<Atom> &topLevel)
{
    StructureWalk structure(source);
    for (const Atom &atom : topLevel) {
        if (!structure.walk(atom))
            return false;
    }
    return true;
}

} // namespace jiyu::media::quicktime
