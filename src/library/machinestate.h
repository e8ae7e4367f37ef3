#pragma once

// What of the library belongs to this machine alone: its identity, and the
// folder that holds one library's bookkeeping (the catalogue and its
// journal). Neither lives in the library folder, which a folder-sync tool
// carries to other machines; docs/library.md says why.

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

// This machine's identity: 32 lower-case hex digits, made once at random and
// kept in stateFolder()/machine-id. Staged folders carry it in their names.
Outcome machineId(std::string *id);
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

    // rootFd: the library folder, open. Creates what is missing. *stale is
    // set when the folder kept the bookkeeping of another library folder:
    // the caller throws its catalogue away.
    Outcome open(int rootFd, bool *stale);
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
