#pragma once

#include "librarysupport.h"
#include "stagedasset.h"

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;

namespace jiyu::library {

class LibraryFileOps;

// The library's SQLite catalogue: the connection, the schema, the statements,
// and the one transaction that records a change's assets.
//
// Worker thread only.
class Catalogue final {
public:
    explicit Catalogue(std::shared_ptr<LibraryFileOps> ops);
    ~Catalogue();
    Catalogue(const Catalogue &) = delete;
    Catalogue &operator=(const Catalogue &) = delete;

    static constexpr char fileName[] = "catalogue.sqlite";

    // Opens (creating if need be) the catalogue in the library folder open as
    // rootFd at location. A new catalogue records existingFolders as adopted.
    Outcome open(const std::filesystem::path &location, int rootFd, const std::vector<std::string> &existingFolders);
    void close();
    bool isOpen() const { return db_ != nullptr; }
    // Whether the catalogue file in the folder is still the one opened.
    bool stillInPlace(int rootFd) const;

    enum class Known { yes, no, unreadable };
    // Whether an asset folder of this name belongs to the catalogue.
    Known knowsFolder(const std::string &uuid);

    // Inserts the assets and their resources in one transaction and commits
    // it durably; rolls back on any failure.
    Outcome record(const std::vector<StagedAsset> &assets, const std::atomic<bool> &cancelled);

    // After an I/O error the connection is not worth trusting: the caller
    // closes it once the change's files are gone.
    bool takeReopenRequest() { return std::exchange(reopenPending_, false); }

private:
    Outcome sqlite(int rc, const char *what);
    Outcome exec(const char *sql, const char *what);
    Outcome prepareSchema(const std::vector<std::string> &existingFolders);
    Outcome adoptExistingFolders(const std::vector<std::string> &existing);

    const std::shared_ptr<LibraryFileOps> ops_;
    sqlite3 *db_ = nullptr;
    ino_t inode_ = 0;
    bool reopenPending_ = false;
};

} // namespace jiyu::library
