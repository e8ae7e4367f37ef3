#pragma once

#include "manifest.h"
#include "outcome.h"
#include "stagedasset.h"
#include "stager.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace jiyu::library {

class LibraryFileOps;
class LibraryFolder;

// Recovery and adoption: finishing or removing what this computer's
// unfinished changes left in staging/, and reading asset folders back (to
// take in a folder the catalogue does not know: one saved on another
// computer, copied in, or every folder when the catalogue is built anew). It
// never removes anything from assets/, never touches what another computer
// may be writing, and removes from staging/ only what is provably this
// computer's and never reached assets/.
//
// Worker thread only, but for the folders of readFolders, which run on
// helper threads.
class Recovery final {
public:
    Recovery(LibraryFolder &folder, Stager &stager, std::shared_ptr<LibraryFileOps> ops,
             const std::atomic<bool> &cancelled);
    Q_DISABLE_COPY_MOVE(Recovery)

    // What recoverStaging left to its caller.
    struct StagingRecovery final {
        // Earlier versions' whole staged folders, published now: to be recorded.
        std::vector<StagedAsset> unrecorded;
        QStringList problems;
    };
    // Finishes what changes left in staging/; the caller holds the
    // exclusion, so no change of this computer is under way. A change's
    // commit point is its folder's move into assets/, so:
    // - this computer's staged folders ("<uuid>.<id>", the id provably this
    //   computer's) never reached it and are removed, unless a sync tool is
    //   writing into one;
    // - those an earlier version left ("<uuid>.<its id>" with the id it kept
    //   in the state folder, or a bare UUID) were reported saved once their
    //   catalogue committed: each that is whole is taken in by the one rule
    //   (check) and published, never removed; one that is not is left;
    // - anything else (another computer's, or this one's without a provable
    //   id) is left exactly as it is.
    StagingRecovery recoverStaging(const VerifyPair &check);

    // An asset folder read back by the one rule: a folder whose files match
    // its manifest (sizes and SHA-256), whose photo and movie are a JPEG and
    // a QuickTime movie by their first bytes, and whose identifier is well
    // formed, is taken as the manifest says; any other gets the full Live
    // Photo check with check and is hashed. Files over maxResourceBytes are
    // not read; a file with other links is first replaced by a copy of its
    // own. problem says why it cannot be taken in.
    struct FolderReading final {
        StagedAsset asset;
        QString problem;
        // The problem may pass (an I/O error, the library closing): the
        // folder is to be read again later, unlike one judged not to be an
        // asset.
        bool transient = false;
        // Not whole yet: a sync tool's temporary file in it, a file missing,
        // or a file shorter or longer than its manifest says. Neither an
        // asset nor damage: read again at a later open, without a warning.
        bool arriving = false;
        std::string catalogueId; // from its manifest, if it had a whole one
    };
    std::vector<FolderReading> readFolders(const std::vector<std::string> &uuids, const VerifyPair &check);

private:
    struct HashResult final {
        int error = 0;
        std::int64_t size = 0;
        QByteArray sha256;
    };
    struct FolderFiles;
    HashResult hashFile(int fd, std::int64_t size) const;
    FolderReading readFolder(int parentFd, const std::string &name, const std::string &uuid, const VerifyPair *check);
    bool listFiles(int parentFd, const std::string &folderName, FolderFiles &files, FolderReading &reading);
    bool lookAtFiles(FolderFiles &files, FolderReading &reading);
    static std::optional<AssetManifest> readManifest(int dirFd, const std::string &uuid);
    std::optional<bool> matchManifest(const FolderFiles &files, const AssetManifest &manifest, FolderReading &reading);
    bool checkLivePhoto(const FolderFiles &files, const VerifyPair &check, FolderReading &reading);
    QString hashListed(const FolderFiles &files, int index, HashResult *result) const;
    int copyOutLink(int dirFd, const std::string &name);
    std::optional<StagedAsset> adoptEarlierStaged(const std::string &name, const std::string &uuid,
                                                  const VerifyPair &check, QStringList *problems);
    static bool holdsSyncTemporary(int parentFd, const std::string &name);

    LibraryFolder &folder_;
    Stager &stager_;
    // Earlier versions' staged folders that failed the check: looked at once
    // per process, not at every change.
    std::set<std::string> refusedStaged_;
    const std::shared_ptr<LibraryFileOps> ops_;
    const std::atomic<bool> &cancelled_;
};

} // namespace jiyu::library
