#pragma once

#include "librarysupport.h"

#include "platform/photolibrary.h"

#include <QtGlobal>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace jiyu::library {

class LibraryFileOps;

// The library folder on disk: creating it, its layout (assets/, staging/),
// whether this user may write it, the lock file that keeps a recovery away
// from changes under way, and the state hint. What goes into the folders is
// the stager's and recovery's job; this class never removes anything.
//
// Worker thread only; the descriptors it hands out are read from helper
// threads while a stage or a folder reading runs.
class LibraryFolder final {
public:
    LibraryFolder(std::filesystem::path location, std::shared_ptr<LibraryFileOps> ops, const std::atomic<bool> &cancelled);
    ~LibraryFolder();
    Q_DISABLE_COPY_MOVE(LibraryFolder)

    static constexpr char assetsFolder[] = "assets";
    static constexpr char stagingFolder[] = "staging";
    static constexpr char lockFile[] = "library.lock";
    // What the library last saw of itself (see Session): a hint, never proof.
    static constexpr char stateFile[] = "library.state";
    // The largest file a save stores; a rebuild or an adoption skips larger
    // ones rather than hash them for minutes.
    static constexpr std::int64_t maxResourceBytes = std::int64_t(64) << 30;

    const std::filesystem::path &location() const { return location_; }

    // Add-only and read-write ask the same of the folder; creates it when
    // missing.
    platform::PhotoAuthorizationStatus authorizationStatus();

    // Creates what is missing of the layout and opens its folders.
    Outcome open();
    void close();
    bool isOpen() const { return root_.valid(); }
    // Whether the library folder is still the one opened.
    bool stillInPlace() const;
    int rootFd() const { return root_.get(); }
    int assetsFd() const { return assets_.get(); }
    int stagingFd() const { return staging_.get(); }
    // The UUID-named folders in assets/.
    std::vector<std::string> assetFolders() const;
    // assets/'s modification time: it moves whenever a folder is added to or
    // removed from assets/, by the library or by hand.
    std::string assetsStamp() const;
    // The hint file, read and written without blocking; empty when missing.
    std::string readState() const;
    void writeState(const std::string &state) const;

    // Held shared by every change while it writes, exclusive by recovery:
    // a change under way in any process is never taken for leftovers. Both
    // wait at most the file ops' lockWaitLimit for other processes.
    Outcome lockShared();
    bool tryLockExclusive();
    Outcome lockExclusive();
    void unlock();

private:
    int createLibraryFolder();
    Outcome lockBounded(int operation);

    const std::filesystem::path location_;
    const std::shared_ptr<LibraryFileOps> ops_;
    const std::atomic<bool> &cancelled_;

    UniqueFd root_;
    UniqueFd lock_;
    UniqueFd staging_;
    UniqueFd assets_;
    dev_t rootDevice_ = 0;
    ino_t rootInode_ = 0;
};

} // namespace jiyu::library
