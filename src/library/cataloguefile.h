#pragma once

#include "outcome.h"

#include <QString>

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

struct sqlite3;

namespace jiyu::library {

class LibraryFileOps;

// The file of this machine's SQLite catalogue of one library, and the
// connection to it: opening it and judging whether it can be trusted,
// making a new one, moving a damaged one aside. It lives in the library's
// bookkeeping folder on this machine (machinestate.h), never in the library
// folder: it is an index of what the asset folders hold, which can always be
// built again from them. Catalogue (catalogue.h) reads and writes its rows.
//
// Every call takes that bookkeeping folder's descriptor (dirFd).
//
// Worker thread only.
class CatalogueFile final {
public:
    explicit CatalogueFile(std::shared_ptr<LibraryFileOps> ops);
    ~CatalogueFile();
    CatalogueFile(const CatalogueFile &) = delete;
    CatalogueFile &operator=(const CatalogueFile &) = delete;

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
        Outcome error;        // could not be looked at now (busy, I/O): nothing to heal
        bool missing = false; // no catalogue, or one that was never filled in
        QString damage;       // why it cannot be trusted; empty when it can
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

    // After an I/O error the connection is not worth trusting: the caller
    // closes it once the change's files are gone.
    void requestReopen() { reopenPending_ = true; }
    bool takeReopenRequest() { return std::exchange(reopenPending_, false); }
    // Whether the last failure came from the file being deleted or renamed
    // under the open connection (SQLite then refuses to write to it).
    bool lastFailureWasMoved() const;

    // The open connection, for the statements on the rows.
    sqlite3 *db() const { return db_; }
    // The outcome of a SQLite result code; what names the step.
    Outcome sqlite(int rc, const char *what);
    Outcome exec(const char *sql, const char *what);
    // What the file holds is wrong, as opposed to a lock or an I/O error that
    // may pass.
    static bool isDamage(int rc);

private:
    Outcome connect(int dirFd, bool create);
    Outcome configure(int dirFd);
    bool lookAtNames(int dirFd, Health &health);
    bool connectExisting(int dirFd, Health &health);
    bool checkVersion(Health &health);
    bool checkIdentity(Health &health);
    bool damaged(Health &health, const QString &why);
    bool unusable(Health &health, Outcome error);
    Outcome readIdentity();

    const std::shared_ptr<LibraryFileOps> ops_;
    sqlite3 *db_ = nullptr;
    ino_t inode_ = 0;
    std::string identity_;
    bool reopenPending_ = false;
    int lastRc_ = 0;
};

} // namespace jiyu::library
