#pragma once

#include "assetkey.h"
#include "cataloguefile.h"
#include "outcome.h"
#include "stagedasset.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace jiyu::library {

class LibraryFileOps;

// The rows of this machine's catalogue of one library, in and out: which
// assets it holds, and the one transaction that records a change's assets.
// The file itself, its connection and its health are CatalogueFile's; every
// call here needs it open.
//
// Worker thread only.
class Catalogue final {
public:
    Catalogue(CatalogueFile &file, std::shared_ptr<LibraryFileOps> ops);
    Catalogue(const Catalogue &) = delete;
    Catalogue &operator=(const Catalogue &) = delete;

    // The assets the catalogue holds: the keys of their UUIDs, sorted, and
    // apart any UUID that is not one the library gives (it names no folder).
    struct AssetRows final {
        std::vector<AssetKey> keys;
        std::vector<std::string> malformed;
    };
    // Nothing when it cannot be read (*damaged then says whether what it
    // holds is wrong, rather than busy). One statement, no string per row.
    std::optional<AssetRows> assetRows(bool *damaged = nullptr);
    // Whether it holds this asset; nothing when it cannot be read. Costs the
    // same at any size, unlike reading every UUID.
    std::optional<bool> holdsAsset(const std::string &uuid);

    // Inserts the assets and their resources in one transaction and commits
    // it durably; rolls back on any failure (and, but for a busy catalogue,
    // asks the file to be opened afresh). *commitTried is set once COMMIT
    // itself ran: after it fails the outcome is not known until the
    // catalogue is read again.
    Outcome record(const std::vector<StagedAsset> &assets, const std::atomic<bool> &cancelled,
                   bool *commitTried = nullptr);
    // Drops the rows of these assets (their folders are gone), in one
    // transaction.
    Outcome forget(const std::vector<std::string> &uuids);

private:
    Outcome insert(const std::vector<StagedAsset> &assets);

    CatalogueFile &file_;
    const std::shared_ptr<LibraryFileOps> ops_;
};

} // namespace jiyu::library
