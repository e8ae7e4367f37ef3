#include "librarysession.h"

#include "media/livephotoreader.h"

#include <QFile>
#include <QLoggingCategory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace jiyu::library {

using namespace platform;

namespace {

Q_LOGGING_CATEGORY(lcLibrary, "jiyu.library", QtInfoMsg)

} // namespace

void Session::closeLibrary()
{
    catalogueFile_.close();
    bookkeeping_.close();
    folder_.close();
}

// Every change, and every open, runs whole under the exclusion: the library
// folder's own descriptor locked, which no file deleted or replaced takes
// away. Under it, this machine's bookkeeping is opened (or built again),
// what this machine's unfinished changes left is finished, and the asset
// folders are compared with the catalogue, before the work itself. A
// folder replaced at the library's path, or bookkeeping lost, while the
// work ran, makes it run once more on what is there now.
Outcome Session::run(const LockedWork &work)
{
    Outcome outcome;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!folder_.isOpen() || !folder_.stillInPlace()) {
            if (folder_.isOpen())
                qCDebug(lcLibrary) << "library folder was replaced; opening it again";
            closeLibrary();
            if (auto error = folder_.open()) {
                closeLibrary();
                return error;
            }
        }
        if (auto error = folder_.lockExclusive())
            return error;
        bool reopen = !folder_.stillInPlace();
        if (!reopen) {
            openBookkeeping();
            beginRecovery();
            outcome = work(&reopen);
            finishRecovery();
        }
        folder_.unlock();
        if (catalogueFile_.takeReopenRequest())
            catalogueFile_.close();
        if (!reopen)
            return outcome;
        closeLibrary();
    }
    return outcome ? outcome : failure(ESTALE, QStringLiteral("the library folder kept changing during the change"));
}

// This computer's identity, the library's bookkeeping folder and its
// catalogue: opened once, and again whenever any of them was replaced. The
// catalogue is this computer's index and never costs a change: whatever
// keeps it from opening (damage, I/O, a lock) moves it aside and a new one
// is built from the asset folders; should even that fail, the change goes
// on without one, and the next change tries again.
void Session::openBookkeeping()
{
    if (stager_.machineId().empty())
        stager_.setIdentity(computerIdentity(*ops_));
    if (bookkeeping_.isOpen() && bookkeeping_.stillInPlace() && catalogueFile_.isOpen()
        && catalogueFile_.stillInPlace(bookkeeping_.fd()) && CatalogueFile::strayNames(bookkeeping_.fd()).isEmpty())
        return;
    catalogueFile_.close();
    if (!bookkeeping_.isOpen() || !bookkeeping_.stillInPlace()) {
        bool stale = false;
        if (auto error = bookkeeping_.open(*ops_, folder_.rootFd(), &stale)) {
            giveUpCatalogue(error->message);
            return;
        }
        if (stale) {
            // It kept another folder that was at this path: nothing of it
            // applies here.
            qCDebug(lcLibrary) << "a different folder is at the library's path now; its catalogue is built anew";
            for (const char *suffix : CatalogueFile::names)
                ::unlinkat(bookkeeping_.fd(), (std::string(CatalogueFile::fileName) + suffix).c_str(), 0);
        }
    }
    const CatalogueFile::Health health = catalogueFile_.open(bookkeeping_.fd());
    if (health.missing)
        newCatalogue({});
    else if (health.error)
        newCatalogue(health.error->message);
    else if (!health.damage.isEmpty())
        newCatalogue(health.damage);
}

// The catalogue that failed is kept aside, as it is, and a new, empty one
// made: the comparison with the asset folders that follows takes every
// whole folder in. False when no catalogue could be made.
bool Session::newCatalogue(const QString &why)
{
    catalogueFile_.close();
    if (!bookkeeping_.isOpen() || !bookkeeping_.stillInPlace()) {
        bool stale = false;
        if (auto error = bookkeeping_.open(*ops_, folder_.rootFd(), &stale)) {
            giveUpCatalogue(error->message);
            return false;
        }
    }
    std::string aside;
    Outcome error = catalogueFile_.moveAside(bookkeeping_.fd(), &aside);
    if (!error)
        error = catalogueFile_.create(bookkeeping_.fd());
    if (error) {
        giveUpCatalogue(error->message);
        return false;
    }
    if (!aside.empty() && !why.isEmpty())
        qCWarning(lcLibrary).noquote()
            << QStringLiteral("This computer's catalogue of the photo library could not be used (%1); it was kept as "
                              "%2 and a new one is built from the asset folders.")
                   .arg(why, QFile::decodeName(QByteArray::fromStdString((bookkeeping_.path() / aside).native())));
    else
        qCDebug(lcLibrary) << "new catalogue; taking in the asset folders";
    return true;
}

// The change goes on without a catalogue; the asset folders keep every save
// and the next change opens or builds one again.
void Session::giveUpCatalogue(const QString &why)
{
    catalogueFile_.close();
    qCWarning(lcLibrary).noquote() << QStringLiteral(
                                          "This computer's catalogue of the photo library cannot be kept now "
                                          "(%1); saving goes on, and it is built again at the next change.")
                                          .arg(why);
}

void Session::reportLeftOut(const std::vector<Recovery::FolderReading> &readings, const QStringList &more)
{
    QStringList left = more;
    for (const Recovery::FolderReading &reading : readings) {
        if (reading.problem.isEmpty())
            continue;
        if (reading.arriving) {
            qCDebug(lcLibrary) << "not whole yet, left for a later open:" << QString::fromStdString(reading.asset.uuid)
                               << reading.problem;
            continue;
        }
        if (warned_.insert(reading.asset.uuid).second)
            left << QStringLiteral("assets/%1 %2").arg(QString::fromStdString(reading.asset.uuid), reading.problem);
    }
    if (left.isEmpty())
        return;
    // One line, whatever the number: the first few are named.
    constexpr qsizetype named = 20;
    const qsizetype total = left.size();
    if (total > named)
        left = left.mid(0, named) << QStringLiteral("and %1 more").arg(total - named);
    qCWarning(lcLibrary).noquote()
        << QStringLiteral("%1 folders in the photo library were left where they are and are not in its catalogue: %2")
               .arg(total)
               .arg(left.join(QStringLiteral("; ")));
}

// Under the exclusion, so that nothing this machine staged belongs to a
// change under way: this machine's staged folders are finished or removed
// (recoverStaging), then the names in assets/ are compared with the
// catalogue's rows. A folder the catalogue does not know is read by the one
// rule and taken in when whole; one still arriving is left for a later
// open; a row whose folder is gone is dropped on its own. Only the
// differences are read.
//
// The comparison reads one listing of assets/ and the catalogue's rows,
// which at 10,000 assets costs about as much as a save's own copy: it is
// read on a thread of its own while the work stages its copies, and the
// work finishes the recovery (finishRecovery) before it touches the
// catalogue again. Until then nothing on the worker uses the catalogue.
void Session::beginRecovery()
{
    Recovery::StagingRecovery staged = recovery_.recoverStaging(verifyPair());
    recovered_ = std::move(staged.unrecorded);
    stagingProblems_ = std::move(staged.problems);
    // Without a catalogue the published folders wait for the next change's
    // comparison. Without a thread to be had, read when finishRecovery asks.
    if (catalogueFile_.isOpen())
        survey_ = posix::runAside([this] { return surveyNow(); });
}

Session::FolderSurvey Session::surveyNow()
{
    FolderSurvey found;
    found.rows = catalogue_.assetRows(&found.damaged);
    if (found.rows)
        found.folders = folder_.assetFolders();
    return found;
}

// Any failure of the catalogue here (it cannot be read, a statement fails)
// moves it aside and runs the comparison once more against a new one.
void Session::finishRecovery()
{
    std::vector<StagedAsset> adopted = std::exchange(recovered_, {});
    std::vector<Recovery::FolderReading> readings;
    if (survey_.valid()) {
        const FolderSurvey survey = survey_.get();
        if (catalogueFile_.isOpen() && !reconcile(survey, adopted, &readings)
            && newCatalogue(QStringLiteral("it could not be read or written"))) {
            if (!reconcile(surveyNow(), adopted, &readings))
                giveUpCatalogue(QStringLiteral("a new catalogue failed too"));
        }
    }
    reportLeftOut(readings, std::exchange(stagingProblems_, {}));
}

// Brings the catalogue in line with assets/: records the staged folders
// just published (adopted) and the folders it does not know, once read by
// the one rule, and drops the rows of folders that are gone. False on a
// failure of the catalogue (never of the folders: assets/ that cannot be
// listed now is compared at the next change).
bool Session::reconcile(const FolderSurvey &survey, std::vector<StagedAsset> adopted,
                        std::vector<Recovery::FolderReading> *readings)
{
    if (!survey.rows)
        return false;
    std::vector<std::string> unknown;
    std::vector<std::string> gone;
    // An earlier version's staged folder just published may have its row
    // already (its catalogue committed before the move).
    const std::vector<AssetKey> &keys = survey.rows->keys;
    std::erase_if(adopted, [&keys](const StagedAsset &asset) {
        const std::optional<AssetKey> key = AssetKey::parse(asset.uuid);
        return key && std::binary_search(keys.begin(), keys.end(), *key);
    });
    if (survey.folders)
        compareAssetFolders(*survey.rows, *survey.folders, adopted, &unknown, &gone);
    else
        qCDebug(lcLibrary) << "assets/ not readable now; the asset folders are compared at the next change";
    *readings = recovery_.readFolders(unknown, verifyPair());
    for (const Recovery::FolderReading &reading : *readings) {
        if (reading.problem.isEmpty())
            adopted.push_back(reading.asset);
    }
    if (!adopted.empty()) {
        if (auto error = catalogue_.record(adopted, cancelled_)) {
            qCDebug(lcLibrary) << "asset folders not taken in:" << error->message;
            return cancelled_.load();
        }
        qCDebug(lcLibrary) << "took in" << adopted.size() << "asset folders the catalogue did not know";
    }
    if (!gone.empty()) {
        if (auto error = catalogue_.forget(gone)) {
            qCDebug(lcLibrary) << "rows of removed folders not dropped:" << error->message;
            return false;
        }
        qCDebug(lcLibrary) << "dropped the rows of" << gone.size() << "asset folders that are gone";
    }
    return true;
}

// The sorted listing of assets/ against the catalogue's sorted rows, walked
// side by side. *unknown: folders neither in the catalogue nor among the
// staged ones just adopted; *gone: rows with no folder in assets/ and none
// committed and still waiting in staging/ for its publish.
void Session::compareAssetFolders(const Catalogue::AssetRows &rows, const std::vector<AssetKey> &folders,
                                  const std::vector<StagedAsset> &adopted, std::vector<std::string> *unknown,
                                  std::vector<std::string> *gone)
{
    // A row an earlier version committed whose folder still waits in
    // staging/ (not whole yet, or not movable now) is kept.
    auto noteGone = [this, gone](std::string uuid) {
        struct stat info {};
        const std::string &earlier = stager_.identity().earlierId;
        if ((earlier.empty()
             || ::fstatat(folder_.stagingFd(), stagedNameOf(uuid, earlier).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            && ::fstatat(folder_.stagingFd(), uuid.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            gone->push_back(std::move(uuid));
    };
    auto noteUnknown = [&adopted, unknown](std::string uuid) {
        if (std::none_of(adopted.begin(), adopted.end(), [&uuid](const StagedAsset &a) { return a.uuid == uuid; }))
            unknown->push_back(std::move(uuid));
    };
    auto row = rows.keys.cbegin();
    auto folder = folders.cbegin();
    while (row != rows.keys.cend() || folder != folders.cend()) {
        if (folder == folders.cend() || (row != rows.keys.cend() && *row < *folder)) {
            noteGone((row++)->text());
        } else if (row == rows.keys.cend() || *folder < *row) {
            noteUnknown((folder++)->text());
        } else {
            ++row;
            ++folder;
        }
    }
    for (const std::string &uuid : rows.malformed)
        noteGone(uuid);
}

LivePhotoPtr Session::verify(const std::filesystem::path &photo, const std::filesystem::path &movie)
{
    if (verifier_)
        return verifier_(photo, movie);
    return media::readLivePhoto(photo, movie, &cancelled_, nullptr, remembered_.get());
}

VerifyPair Session::verifyPair()
{
    return
        [this](const std::filesystem::path &photo, const std::filesystem::path &movie) { return verify(photo, movie); };
}

Outcome Session::saveLivePhoto(const LivePhotoPtr &livePhoto, std::filesystem::path *storedPhoto)
{
    PairToStore pair;
    if (auto error = pairToStore(livePhoto, &pair))
        return error;
    std::string stored;
    if (auto error = run([&](bool *) { return applyLocked(pair, &stored); }))
        return error;
    *storedPhoto = std::filesystem::absolute(folder_.location() / stored);
    return std::nullopt;
}

Outcome Session::listAssets(std::vector<std::string> *uuids)
{
    uuids->clear();
    return run([this, uuids](bool *) -> Outcome {
        finishRecovery();
        if (!catalogueFile_.isOpen())
            return failure(EIO, QStringLiteral("the catalogue cannot be opened"));
        const std::optional<Catalogue::AssetRows> rows = catalogue_.assetRows();
        if (!rows)
            return failure(EIO, QStringLiteral("the catalogue cannot be read"));
        for (const AssetKey &key : rows->keys)
            uuids->push_back(key.text());
        uuids->insert(uuids->end(), rows->malformed.begin(), rows->malformed.end());
        std::sort(uuids->begin(), uuids->end());
        return std::nullopt;
    });
}

// The folder is the commit point: a save is saved once its folder is whole
// in assets/ and that is durable. Before that, a failure removes what the
// save staged, so nothing is left that a later change would publish
// unannounced; after it, the catalogue is brought up to date, and nothing
// that happens to the catalogue changes the answer.
//
// Every save is a new asset, whatever the library already holds: the same
// pair saved twice is two assets.
Outcome Session::applyLocked(const PairToStore &pair, std::string *storedPhoto)
{
    std::vector<StagedAsset> staged;
    Outcome outcome = stageOne(pair, catalogueFile_.identity(), &staged, storedPhoto);
    if (!outcome)
        outcome = readyToPublish();
    if (!outcome)
        outcome = stager_.publish(staged.front());
    if (outcome) {
        stager_.discard(staged);
        return outcome;
    }
    ops_->committed();
    recordSaved(staged);
    if (!folder_.stillInPlace())
        return failure(ESTALE, QStringLiteral("the library folder was moved or replaced during the change"));
    return std::nullopt;
}

// Copies the pair into a staged folder of its own. *storedPhoto gets where
// the photo will be once published, relative to the library folder.
Outcome Session::stageOne(const PairToStore &pair, const std::string &catalogueId, std::vector<StagedAsset> *staged,
                          std::string *storedPhoto)
{
    Stager::Sources sources;
    if (auto error = stager_.prepare(pair, sources))
        return error;
    StagedAsset &asset = staged->emplace_back();
    if (auto error = stager_.stage(sources, catalogueId, asset))
        return error;
    for (const StagedResource &resource : asset.resources) {
        if (resource.type == AssetResourceType::photo)
            *storedPhoto = std::string(LibraryFolder::assetsFolder) + '/' + asset.uuid + '/' + resource.storedName;
    }
    return std::nullopt;
}

// What must still hold once the copies are staged, before they are moved.
Outcome Session::readyToPublish()
{
    // The comparison with the asset folders ran beside the copies.
    finishRecovery();
    if (cancelled_)
        return failure(ECANCELED, QStringLiteral("library closed during the change"));
    // The exclusion cannot be lost, but the folder can be moved away or
    // replaced at its path: then nothing is saved where the user would no
    // longer find it.
    if (!folder_.stillInPlace())
        return failure(ESTALE, QStringLiteral("the library folder was moved or replaced during the change"));
    return std::nullopt;
}

// Saved already: the catalogue follows. A statement that fails moves the
// catalogue aside and builds a new one from the folders, which takes these
// in with the rest; should that fail as well, the next change's comparison
// takes them in.
void Session::recordSaved(const std::vector<StagedAsset> &saved)
{
    if (!catalogueFile_.isOpen()) {
        qCDebug(lcLibrary) << "no catalogue now; the next change takes the saved folders in";
        return;
    }
    const Outcome error = catalogue_.record(saved, cancelled_);
    if (!error || cancelled_)
        return;
    if (!newCatalogue(QStringLiteral("recording a save failed: %1").arg(error->message)))
        return;
    std::vector<Recovery::FolderReading> readings;
    if (!reconcile(surveyNow(), {}, &readings))
        giveUpCatalogue(QStringLiteral("a new catalogue failed too"));
    reportLeftOut(readings);
}


} // namespace jiyu::library
