#pragma once

#include "assetkey.h"
#include "libraryfileops.h"
#include "outcome.h"

#include "platform/livephotolibrary.h"

#include <QtGlobal>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace jiyu::library {

class LibraryFileOps;

// The library folder on disk: creating it, its layout (assets/, staging/),
// whether this user may write it, and the exclusion that keeps the changes
// and recoveries of all processes of this machine apart: a lock on the
// library folder's own descriptor, which no file deleted or replaced can
// take away. What goes into the folders is the stager's and recovery's job;
// this class never removes anything (what sits at a layout folder's name and
// is not a folder is moved aside).
//
// Worker thread only; the descriptors it hands out are read from helper
// threads while a stage or a folder reading runs.
class LibraryFolder final {
public:
    LibraryFolder(std::filesystem::path location, std::shared_ptr<LibraryFileOps> ops,
                  const std::atomic<bool> &cancelled);
    ~LibraryFolder();
    Q_DISABLE_COPY_MOVE(LibraryFolder)

    static constexpr char assetsFolder[] = "assets";
    static constexpr char stagingFolder[] = "staging";
    // The largest file a save stores; a rebuild or an adoption skips larger
    // ones rather than hash them for minutes.
    static constexpr std::int64_t maxResourceBytes = std::int64_t(64) << 30;

    const std::filesystem::path &location() const { return location_; }

    // Whether saves may add to the folder (docs/library.md's table); creates
    // it when missing.
    platform::PhotoAccess addAccess();

    // Creates what is missing of the layout and opens its folders. A file, a
    // link or anything else but a folder at assets' or staging's name is
    // moved aside (to <name>.moved-aside-<UTC time>) and a folder made.
    Outcome open();
    void close();
    bool isOpen() const { return root_.valid(); }
    // Whether the library folder is still the one opened.
    bool stillInPlace() const;
    int rootFd() const { return root_.get(); }
    int assetsFd() const { return assets_.get(); }
    int stagingFd() const { return staging_.get(); }
    // The UUID-named entries of assets/, sorted; nothing when the folder
    // cannot be read to its end.
    std::optional<std::vector<AssetKey>> assetFolders() const;

    // Held by every change, and by every recovery and rebuild, from start to
    // end: what this machine staged and no process holds is then stale.
    // Waits at most the file ops' lockWaitLimit for other processes.
    Outcome lockExclusive();
    void unlock();

private:
    int createLibraryFolder();
    int healLayoutName(const char *name);

    const std::filesystem::path location_;
    const std::shared_ptr<LibraryFileOps> ops_;
    const std::atomic<bool> &cancelled_;

    UniqueFd root_;
    UniqueFd staging_;
    UniqueFd assets_;
    dev_t rootDevice_ = 0;
    ino_t rootInode_ = 0;
};

} // namespace jiyu::library
