#pragma once

#include "catalogue.h"
#include "cataloguefile.h"
#include "libraryfileops.h"
#include "libraryfolder.h"
#include "machinestate.h"
#include "outcome.h"
#include "pairtostore.h"
#include "posix/threads.h"
#include "recovery.h"
#include "sqlitephotolibrary.h"
#include "stager.h"

#include <QStringList>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace jiyu::library {

// Everything the worker thread owns: the queue, the folder, this machine's
// bookkeeping and catalogue, and the order in which a change goes through
// them. Shared with the thread itself, so that a library dropped from
// inside one of its own callbacks still finishes safely.
class Session final {
public:
    Session(std::filesystem::path location, SqlitePhotoLibrary::Verifier verifier,
            std::shared_ptr<LibraryFileOps> fileOps, std::shared_ptr<media::VerifiedPairs> remembered)
        : ops_(fileOps ? std::move(fileOps) : std::make_shared<LibraryFileOps>())
        , verifier_(std::move(verifier))
        , remembered_(std::move(remembered))
        , folder_(std::move(location), ops_, cancelled_)
        , stager_(folder_, ops_, cancelled_)
        , recovery_(folder_, stager_, ops_, cancelled_)
        , catalogueFile_(ops_)
        , catalogue_(catalogueFile_, ops_)
    {
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Makes the change under way give up at its next step.
    void stop() { cancelled_ = true; }

    const std::filesystem::path &location() const { return folder_.location(); }
    platform::PhotoAccess addAccess() { return folder_.addAccess(); }
    // A verified Live Photo as one new asset. Saved: where the new asset's
    // photo is, absolute.
    Outcome saveLivePhoto(const platform::LivePhotoPtr &livePhoto, std::filesystem::path *storedPhoto);
    // Opens the library as a change does, recovery included, and lists the
    // asset UUIDs the catalogue holds then, sorted.
    Outcome listAssets(std::vector<std::string> *uuids);

private:
    using LockedWork = std::function<Outcome(bool *reopen)>;
    struct FolderSurvey;
    Outcome run(const LockedWork &work);
    void openBookkeeping();
    bool newCatalogue(const QString &why);
    void giveUpCatalogue(const QString &why);
    void closeLibrary();
    void beginRecovery();
    void finishRecovery();
    FolderSurvey surveyNow();
    bool reconcile(const FolderSurvey &survey, std::vector<StagedAsset> adopted,
                   std::vector<Recovery::FolderReading> *readings);
    void compareAssetFolders(const Catalogue::AssetRows &rows, const std::vector<AssetKey> &folders,
                             const std::vector<StagedAsset> &adopted, std::vector<std::string> *unknown,
                             std::vector<std::string> *gone);
    Outcome applyLocked(const PairToStore &pair, std::string *storedPhoto);
    Outcome stageOne(const PairToStore &pair, const std::string &catalogueId, std::vector<StagedAsset> *staged,
                     std::string *storedPhoto);
    Outcome readyToPublish();
    void recordSaved(const std::vector<StagedAsset> &saved);
    platform::LivePhotoPtr verify(const std::filesystem::path &photo, const std::filesystem::path &movie);
    VerifyPair verifyPair();
    void reportLeftOut(const std::vector<Recovery::FolderReading> &readings, const QStringList &more = {});

    std::atomic<bool> cancelled_{false};
    const std::shared_ptr<LibraryFileOps> ops_;
    const SqlitePhotoLibrary::Verifier verifier_;
    const std::shared_ptr<media::VerifiedPairs> remembered_;
    // Worker thread only.
    LibraryFolder folder_;
    Stager stager_;
    Recovery recovery_;
    CatalogueFile catalogueFile_;
    Catalogue catalogue_;
    Bookkeeping bookkeeping_;
    // Folders already named in a warning by this process: each is named once.
    std::set<std::string> warned_;
    // Between beginRecovery and finishRecovery: what the staging recovery
    // found, and the comparison's reading under way.
    struct FolderSurvey final {
        std::optional<Catalogue::AssetRows> rows;
        bool damaged = false;
        std::optional<std::vector<AssetKey>> folders;
    };
    std::vector<StagedAsset> recovered_;
    QStringList stagingProblems_;
    posix::Awaited<FolderSurvey> survey_;
};

} // namespace jiyu::library
