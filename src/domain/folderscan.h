#pragma once

#include "platform/livephoto.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiyu::domain {

struct FolderScanResult final {
    enum class Outcome { unreadable, noUniquePair, found };

    Outcome outcome = Outcome::noUniquePair;
    std::optional<platform::LivePair> pair; // present exactly when found

    static FolderScanResult unreadable() { return {Outcome::unreadable, std::nullopt}; }
    static FolderScanResult noUniquePair() { return {Outcome::noUniquePair, std::nullopt}; }
    static FolderScanResult found(platform::LivePair pair) { return {Outcome::found, std::move(pair)}; }

    friend bool operator==(const FolderScanResult &, const FolderScanResult &) = default;
};

// Where the names of a folder come from: the file system for the app, a
// listing a test writes for orders and entry types no real folder can be made
// to give.
class FolderListing {
public:
    // Tells whether the entry itself (never what a symbolic link points to) is
    // a regular file; nothing when its type cannot be read. Asked only for
    // names that could be half of a pair, so that its cost (a stat where the
    // listing carries no type) is paid only for those.
    using IsRegularFile = std::function<std::optional<bool>()>;
    using Visit = std::function<void(std::string_view name, const IsRegularFile &isRegularFile)>;

    FolderListing() = default;
    virtual ~FolderListing() = default;
    FolderListing(const FolderListing &) = delete;
    FolderListing &operator=(const FolderListing &) = delete;

    // Calls visit for each entry one level deep, in the order the source
    // gives, "." and ".." left out. False when the folder cannot be opened or
    // read to its end.
    virtual bool list(const std::filesystem::path &folder, const Visit &visit) const = 0;
};

// The folder as the file system lists it (readdir).
const FolderListing &fileSystemListing();

// Looks for exactly one photo (jpg, jpeg) and movie (mov) with the same stem
// directly inside folder; hidden entries (a leading dot) and anything but a
// regular file do not count. Synchronous; reads only the listing and entry
// types.
FolderScanResult findLivePair(const std::filesystem::path &folder, const FolderListing &listing = fileSystemListing());

// A file name split at its last dot: "clip.final.jpg" gives stem "clip.final"
// and extension "jpg". A name without a dot has an empty extension.
struct NameParts final {
    std::string_view stem;
    std::string_view extension;
};
NameParts splitFileName(std::string_view name);

bool isValidUtf8(std::string_view bytes);

} // namespace jiyu::domain
