#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiyu::core {

// The photo first, the movie with the same stem second, both exactly as the
// folder listing gave them.
using ResourcePair = std::array<std::filesystem::path, 2>;

struct FolderScanResult final {
    enum class Outcome { unreadable, noUniquePair, found };

    Outcome outcome = Outcome::noUniquePair;
    std::optional<ResourcePair> pair;   // present exactly when found

    static FolderScanResult unreadable() { return {Outcome::unreadable, std::nullopt}; }
    static FolderScanResult noUniquePair() { return {Outcome::noUniquePair, std::nullopt}; }
    static FolderScanResult found(ResourcePair pair) { return {Outcome::found, std::move(pair)}; }

    friend bool operator==(const FolderScanResult &, const FolderScanResult &) = default;
};

// One entry of a folder listing. isRegularFile is empty when the entry's type
// could not be read.
struct FolderEntry final {
    std::filesystem::path url;
    std::optional<bool> isRegularFile;
};

// Looks for exactly one photo (jpg, jpeg) and movie (mov) with the same stem
// directly inside folder. Synchronous; reads only the listing and entry types.
FolderScanResult findLivePair(const std::filesystem::path &folder);

// The folder's entries one level deep, in the order the file system lists
// them, without hidden entries; empty optional when the folder can't be listed.
std::optional<std::vector<FolderEntry>> listFolder(const std::filesystem::path &folder);

// The matching on a listing already made.
FolderScanResult matchLivePair(const std::vector<FolderEntry> &listing);

// A file name split at its last dot: "clip.final.jpg" gives stem "clip.final"
// and extension "jpg". A name without a dot has an empty extension.
struct NameParts final {
    std::string_view stem;
    std::string_view extension;
};
NameParts splitFileName(std::string_view name);

bool isValidUtf8(std::string_view bytes);

} // namespace jiyu::core
