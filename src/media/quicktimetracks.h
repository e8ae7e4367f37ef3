#pragma once

// What one `trak` atom says: its handler and timescale, its first sample
// description, its header's size and rotation, its edit list and where its
// sample tables are.

#include "quicktimeatoms.h"
#include "quicktimesampletable.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace jiyu::media::quicktime {

struct EditEntry {
    std::uint64_t duration = 0; // movie timescale
    std::int64_t mediaTime = 0; // media timescale; -1 for an empty edit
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
    std::vector<std::uint32_t> stillImageTimeKeyIds; // local key ids of a `mebx` entry
    std::optional<std::vector<EditEntry>> edits;
    TableRef tables;
};

void parseTrak(Walker &w, const Atom &trak, TrackInfo &track);

} // namespace jiyu::media::quicktime
