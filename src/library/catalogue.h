#pragma once

#include "librarysupport.h"
#include "stagedasset.h"

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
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
    // The names SQLite may open beside the catalogue, suffixed to fileName;
    // the first is the catalogue itself.
    static constexpr const char *names[] = {"", "-journal", "-wal", "-shm"};

    // Why something other than a regular file (a FIFO, a device, a folder,
    // a symbolic link) sits at one of the catalogue's names; empty when
    // nothing does. Looked at before SQLite opens anything: reading a FIFO
    // would block the worker for ever.
    static QString strayNames(int rootFd);

    // What opening an existing catalogue found.
    struct Health final {
        Outcome error;          // could not be looked at now (busy, I/O): nothing to heal
        bool missing = false;   // no catalogue, or one that was never filled in
        QString damage;         // why it cannot be trusted; empty when it can
        int rowsWithoutFiles = 0;
    };
    // Opens the catalogue in the library folder open as rootFd and checks
    // it: its names (strayNames), its format and version, and its identity;
    // with thorough, also SQLite's integrity check and every resource row's
    // file in place with its size. Stays open only when healthy.
    Health open(int rootFd, bool thorough);
    // Creates a new catalogue (none may exist) holding these assets, in one
    // transaction, and stays open on it.
    Outcome create(int rootFd, const std::vector<StagedAsset> &assets);
    // Moves the catalogue file and whatever sits at its other names to a name
    // that says what happened and when; *movedTo gets that name (empty when
    // there was nothing to keep). An empty catalogue file holds nothing and
    // is removed instead.
    Outcome moveAside(int rootFd, std::string *movedTo);
    void close();
    bool isOpen() const { return db_ != nullptr; }
    // Whether the catalogue file in the folder is still the one opened.
    bool stillInPlace(int rootFd) const;
    // A random name the catalogue was given when it was made: a staged
    // folder that names the open catalogue but is not in it belongs to a
    // change that rolled back.
    const std::string &identity() const { return identity_; }
    // What the catalogue file looks like on disk now (device, inode, size,
    // modification time), to tell whether anyone changed it since.
    std::string fileStamp(int rootFd) const;

    // The asset UUIDs the catalogue holds; nothing when it cannot be read.
    std::optional<std::set<std::string>> assetUuids();
    // Whether it holds this asset; nothing when it cannot be read. Costs the
    // same at any size, unlike reading every UUID.
    std::optional<bool> holdsAsset(const std::string &uuid);

    // The stored path (relative to the library) of the photo of an asset
    // whose photo and paired video have exactly these sizes and SHA-256
    // digests; *storedPhoto stays empty when there is none. One indexed
    // lookup, at any size of library.
    Outcome findSameBytes(const std::vector<StagedResource> &resources, std::optional<std::string> *storedPhoto);

    // Inserts the assets and their resources in one transaction and commits
    // it durably; rolls back on any failure. *commitTried is set once COMMIT
    // itself ran: after it fails the outcome is not known until the
    // catalogue is read again.
    Outcome record(const std::vector<StagedAsset> &assets, const std::atomic<bool> &cancelled, bool *commitTried = nullptr);

    // After an I/O error the connection is not worth trusting: the caller
    // closes it once the change's files are gone.
    bool takeReopenRequest() { return std::exchange(reopenPending_, false); }
    // Whether the last failure came from the file being deleted or renamed
    // under the open connection (SQLite then refuses to write to it).
    bool lastFailureWasMoved() const;

private:
    Outcome sqlite(int rc, const char *what);
    Outcome exec(const char *sql, const char *what);
    Outcome connect(int rootFd, bool create);
    Outcome insert(const std::vector<StagedAsset> &assets);
    QString checkRows(int rootFd, int *rowsWithoutFiles);
    Outcome readIdentity();
    void ensureHashIndex();

    const std::shared_ptr<LibraryFileOps> ops_;
    sqlite3 *db_ = nullptr;
    ino_t inode_ = 0;
    std::string identity_;
    bool reopenPending_ = false;
    int lastRc_ = 0;
};

} // namespace jiyu::library
