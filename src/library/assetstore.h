#pragma once

#include "changerequests.h"
#include "librarysupport.h"
#include "stagedasset.h"

#include "platform/livephoto.h"
#include "platform/photolibrary.h"

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace jiyu::library {

class LibraryFileOps;
struct OpenSource;
struct CopyResult;

// The library folder on disk: its layout (assets/, staging/, the lock file),
// staging a request's copies with their hashes, the publish rename into
// assets/, and recovery: finishing or removing what unfinished changes left
// in staging/, and reading asset folders back. It never removes anything
// from assets/.
//
// Worker thread only, but for the copies of a stage and the folders of
// readFolders, which run on helper threads.
class AssetStore final {
public:
    using Verify = std::function<platform::LivePhotoPtr(const std::filesystem::path &photo,
                                                        const std::filesystem::path &movie)>;

    AssetStore(std::filesystem::path location, std::shared_ptr<LibraryFileOps> ops, const std::atomic<bool> &cancelled);
    ~AssetStore();
    AssetStore(const AssetStore &) = delete;
    AssetStore &operator=(const AssetStore &) = delete;

    static constexpr char assetsFolder[] = "assets";
    static constexpr char stagingFolder[] = "staging";
    static constexpr char lockFile[] = "library.lock";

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
    // The UUID-named folders in assets/.
    std::vector<std::string> assetFolders() const;

    // Held shared by every change while it writes, exclusive by recovery:
    // a change under way in any process is never taken for leftovers.
    Outcome lockShared();
    bool tryLockExclusive();
    // Waits, a bounded time, for the changes under way in other processes.
    Outcome lockExclusive();
    void unlock();

    // Finishes the publish of each staged folder the catalogue committed and
    // removes every other one: it never left staging/. Returns the committed
    // ones that could not be published yet.
    std::vector<std::string> recoverStaging(const std::set<std::string> &committed);

    // An asset folder read back: its Live Photo checked with check, each
    // file's size and SHA-256; or why it cannot be taken in.
    struct FolderReading final {
        StagedAsset asset;
        QString problem;
    };
    std::vector<FolderReading> readFolders(const std::vector<std::string> &uuids, const Verify &check) const;

    // Checks the request's sources again with verify and copies them into
    // staging/<uuid>/, durably.
    Outcome stage(const CreationRequest &request, const Verify &verify, StagedAsset &asset);
    // Moves a staged folder into assets/, durably. Safe to repeat.
    Outcome publish(StagedAsset &asset);
    // Removes what stage wrote for these assets, unless it was published.
    void discard(std::vector<StagedAsset> &assets);

private:
    int createLibraryFolder();
    CopyResult copyResource(const OpenSource &source, int assetDirFd, const std::atomic<bool> &abort) const;
    struct HashResult final {
        int error = 0;
        std::int64_t size = 0;
        QByteArray sha256;
    };
    HashResult hashFile(const OpenSource &source) const;
    FolderReading readFolder(const std::string &uuid, const Verify &check) const;
    std::string pathBelow(int dirFd, const std::string &relative) const;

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
