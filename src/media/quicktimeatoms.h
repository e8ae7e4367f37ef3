#pragma once

// The pieces every reader of a QuickTime movie's atoms shares: big-endian
// fields, an atom's header, and the walker over a list of atoms with its one
// budget of atoms.

#include "bytesource.h"

#include <cstdint>
#include <vector>

namespace jiyu::media::quicktime {

// Bounds on what a hostile movie can make us do. Real movies stay far below.
constexpr int maxTopLevelAtoms = 1024;
constexpr int maxAtomsInMoov = 4096;
constexpr std::uint64_t maxSmallAtom = 64 * 1024; // stsd, keys, elst, one ilst item

inline std::uint16_t u16(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t u32(const std::uint8_t *p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint64_t u64(const std::uint8_t *p)
{
    return std::uint64_t{u32(p)} << 32 | u32(p + 4);
}

struct Atom {
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0; // header included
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
            size = end - offset; // runs to the end of its parent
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

} // namespace jiyu::media::quicktime
