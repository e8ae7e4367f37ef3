#pragma once

#include "assetkey.h"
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

// This machine's SQLite catalogue of one library: the connection, the
// schema, the statements, and the one transaction that records a change's
// assets. It lives in the library's bookkeeping folder on this machine
// (machinestate.h), never in the library folder: it is an index of what the
// asset folders hold, which can always be built again from them.
//
// Every call takes that bookkeeping folder's descriptor (dirFd).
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
    static QString strayNames(int dirFd);

    // What opening an existing catalogue found.
    struct Health final {
        Outcome error;          // could not be looked at now (busy, I/O): nothing to heal
        bool missing = false;   // no catalogue, or one that was never filled in
        QString damage;         // why it cannot be trusted; empty when it can
    };
    // Opens the catalogue and checks its names (strayNames), its format and
    // version, and its identity. Stays open only when healthy. What the rows
    // say is checked against the asset folders by the library at each change.
    Health open(int dirFd);
    // Creates a new, empty catalogue (none may exist) and stays open on it.
    Outcome create(int dirFd);
    // Moves the catalogue file and whatever sits at its other names to a name
    // that says what happened and when; *movedTo gets that name (empty when
    // there was nothing to keep). An empty catalogue file holds nothing and
    // is removed instead.
    Outcome moveAside(int dirFd, std::string *movedTo);
    void close();
    bool isOpen() const { return db_ != nullptr; }
    // Whether the catalogue file in the folder is still the one opened.
    bool stillInPlace(int dirFd) const;
    // A random name the catalogue was given when it was made: a staged
    // folder that names the open catalogue but is not in it belongs to a
    // change that rolled back.
    const std::string &identity() const { return identity_; }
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
    // it durably; rolls back on any failure. *commitTried is set once COMMIT
    // itself ran: after it fails the outcome is not known until the
    // catalogue is read again.
    Outcome record(const std::vector<StagedAsset> &assets, const std::atomic<bool> &cancelled, bool *commitTried = nullptr);
    // Drops the rows of these assets (their folders are gone), in one
    // transaction.
    Outcome forget(const std::vector<std::string> &uuids);

    // After an I/O error the connection is not worth trusting: the caller
    // closes it once the change's files are gone.
    bool takeReopenRequest() { return std::exchange(reopenPending_, false); }
    // Whether the last failure came from the file being deleted or renamed
    // under the open connection (SQLite then refuses to write to it).
    bool lastFailureWasMoved() const;

private:
    Outcome sqlite(int rc, const char *what);
    Outcome exec(const char *sql, const char *what);
    Outcome connect(int dirFd, bool create);
    Outcome insert(const std::vector<StagedAsset> &assets);
    Outcome readIdentity();

    const std::shared_ptr<LibraryFileOps> ops_;
    sqlite3 *db_ = nullptr;
    ino_t inode_ = 0;
    std::string identity_;
    bool reopenPending_ = false;
    int lastRc_ = 0;
};

} // namespace jiyu::library
