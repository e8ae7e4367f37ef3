#pragma once

// What of the library belongs to this computer alone: its identity, and the
// folder that holds one library's bookkeeping (the catalogue and its
// journal). Neither lives in the library folder, which a folder-sync tool
// carries to other computers; docs/library.md says why.

#include "libraryfileops.h"
#include "outcome.h"

#include <QtGlobal>

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace jiyu::library {

// The user's home as bytes: HOME as given, or the account's entry when HOME
// is unset (a service, a bare sudo), never "/" unless nothing else is known.
std::string homeDirectory();

// $XDG_STATE_HOME/jiyu, or ~/.local/state/jiyu when it is unset or relative.
std::filesystem::path stateFolder();

// The bookkeeping folder of the library folder at this canonical path:
// stateFolder()/libraries/<key>, the key a digest of the path's bytes.
std::filesystem::path bookkeepingFolderFor(const std::string &canonicalPath);

// Creates path and its missing parents. From stateFolder() down, every
// level is this computer's own: anything but a folder there (a file, a
// symbolic link, a FIFO) is moved aside (<name>.moved-aside-<UTC time>) and
// a folder made. 0 or an errno value.
int makeOwnFolders(LibraryFileOps &ops, const std::filesystem::path &path);

// What names this computer in staged folders' names ("<uuid>.<id>").
struct ComputerIdentity final {
    // 32 lower-case hex digits.
    std::string id;
    // Derived from the system's machine-id, so no other computer has it: a
    // staged folder with it is this computer's, and (under the library's
    // lock) stale. Without a machine-id the id is one made at random and
    // kept in the state folder, which travels with a copied home: nothing
    // named by it can be proved this computer's, so none is removed.
    bool provable = false;
    // The id earlier versions kept in stateFolder()/machine-id, if any: their
    // whole staged folders are published (after the full check), never removed.
    std::string earlierId;
};
// machine-id(5): an application-specific HMAC-SHA256 of the machine's id,
// never the id itself; see ComputerIdentity for the fallback.
ComputerIdentity computerIdentity(LibraryFileOps &ops);
bool looksLikeMachineId(const std::string &text);

// One library's bookkeeping folder, open. It records which library folder
// it keeps (device and inode): a different folder at the same path gets
// bookkeeping of its own, built again from its asset folders.
//
// Worker thread only.
class Bookkeeping final {
public:
    Bookkeeping() = default;
    Q_DISABLE_COPY_MOVE(Bookkeeping)

    static constexpr char recordFile[] = "library";

    // rootFd: the library folder, open. Creates what is missing, and moves
    // aside whatever odd entry sits at one of its names. *stale is set when
    // the folder kept the bookkeeping of another library folder: the caller
    // throws its catalogue away.
    Outcome open(LibraryFileOps &ops, int rootFd, bool *stale);
    void close();
    bool isOpen() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    const std::filesystem::path &path() const { return path_; }
    // Whether the path still names the folder opened.
    bool stillInPlace() const;

private:
    UniqueFd fd_;
    std::filesystem::path path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

} // namespace jiyu::library
