#pragma once

#include "changerequests.h"
#include "librarysupport.h"
#include "stagedasset.h"

#include "platform/livephoto.h"
#include "platform/photolibrary.h"

#include <QStringList>

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

    // What recoverStaging left to its caller.
    struct StagingRecovery final {
        // Committed folders whose publish failed again.
        std::vector<std::string> unfinished;
        // Whole staged folders of changes that another catalogue (one since
        // lost) may have committed: published where possible, to be recorded.
        std::vector<StagedAsset> unrecorded;
        QStringList problems;
    };
    // Finishes the publish of each staged folder the catalogue committed.
    // Of the others, removes only what provably never committed: a folder
    // without a whole manifest matching its files, or one whose manifest
    // names this very catalogue (which does not hold it: rolled back). A
    // whole folder staged against another catalogue is published instead.
    // committed says whether the catalogue holds a UUID (nothing: unknown).
    StagingRecovery recoverStaging(const std::function<std::optional<bool>(const std::string &)> &committed,
                                   const std::string &catalogueId);

    // An asset folder read back by the one rule: a folder whose files match
    // its manifest (sizes and SHA-256) is taken as the manifest says; any
    // other gets the full Live Photo check with check and is hashed. Files
    // over maxResourceBytes are not read; a file with other links is first
    // replaced by a copy of its own. problem says why it cannot be taken in.
    struct FolderReading final {
        StagedAsset asset;
        QString problem;
        // The problem may pass (an I/O error, the library closing): the
        // folder is to be read again later, unlike one judged not to be an
        // asset.
        bool transient = false;
        std::string catalogueId;    // from its manifest, if it had a whole one
    };
    std::vector<FolderReading> readFolders(const std::vector<std::string> &uuids, const Verify &check);

    // Copies the request's pair into staging/<uuid>/ with its manifest,
    // durably: the verified files' own descriptors when the request carries
    // them, else those of verify's answer; fails when what was copied is not
    // what was verified.
    Outcome stage(const CreationRequest &request, const Verify &verify, const std::string &catalogueId,
                  StagedAsset &asset);
    // Moves a staged folder into assets/, durably. Safe to repeat.
    Outcome publish(StagedAsset &asset);
    // Removes what stage wrote for these assets, unless it was published.
    void discard(std::vector<StagedAsset> &assets);

private:
    int createLibraryFolder();
    CopyResult copyResource(const OpenSource &source, int assetDirFd, const char *name, const std::atomic<bool> &abort) const;
    struct HashResult final {
        int error = 0;
        std::int64_t size = 0;
        QByteArray sha256;
    };
    HashResult hashFile(int fd, std::int64_t size) const;
    FolderReading readFolder(int parentFd, const std::string &uuid, const Verify *check);
    int copyOutLink(int dirFd, const std::string &name);
    Outcome writeManifest(int assetDirFd, const StagedAsset &asset, const std::string &catalogueId);
    Outcome lockBounded(int operation);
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
