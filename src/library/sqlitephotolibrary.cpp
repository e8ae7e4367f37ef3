#include "sqlitephotolibrary.h"

#include "catalogue.h"
#include "changerequests.h"
#include "libraryfileops.h"
#include "libraryfolder.h"
#include "librarysupport.h"
#include "recovery.h"
#include "stager.h"
#include "workqueue.h"
#include "media/livephotoreader.h"

#include <QFile>
#include <QLoggingCategory>
#include <QStringList>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace jiyu::library {

using namespace platform;

namespace {

Q_LOGGING_CATEGORY(lcLibrary, "jiyu.library", QtInfoMsg)

// Everything the worker thread owns: the queue, the folder and the catalogue,
// and the order in which a change goes through them. Shared with the thread
// itself, so that a library dropped from inside one of its own callbacks
// still finishes safely.
class Session final {
public:
    Session(std::filesystem::path location, SqlitePhotoLibrary::Verifier verifier, std::shared_ptr<LibraryFileOps> fileOps,
            std::shared_ptr<media::VerifiedPairs> remembered)
        : ops_(fileOps ? std::move(fileOps) : std::make_shared<LibraryFileOps>())
        , verifier_(std::move(verifier))
        , remembered_(std::move(remembered))
        , folder_(std::move(location), ops_, cancelled_)
        , stager_(folder_, ops_, cancelled_)
        , recovery_(folder_, stager_, ops_, cancelled_)
        , catalogue_(ops_)
    {
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    WorkQueue queue;

    void stop()
    {
        cancelled_ = true;
        queue.stop();
    }

    const std::filesystem::path &location() const { return folder_.location(); }
    PhotoAuthorizationStatus authorizationStatus() { return folder_.authorizationStatus(); }
    // *storedPhotos gets, for each request of a change that succeeded, where
    // its photo is in the library: the new asset's, or that of the asset
    // that already held the same bytes.
    Outcome applyChange(const PhotoLibrary::ChangeBlock &block, std::vector<std::filesystem::path> *storedPhotos);
    // The one request of a verified Live Photo. Saved: where its photo is,
    // absolute (the new asset's, or that of the asset that already held the
    // same bytes).
    Outcome saveLivePhoto(const LivePhotoPtr &livePhoto, std::filesystem::path *storedPhoto);

private:
    Outcome ensureOpen();
    Outcome openLibrary();
    void closeLibrary();
    Outcome rebuild();
    void recover();
    Outcome apply(const ChangeRequests &changes, std::vector<std::filesystem::path> *storedPhotos);
    Outcome applyLocked(const ChangeRequests &changes, bool *catalogueLost, std::vector<std::string> *storedPhotos);
    Outcome findSameBytes(const std::vector<StagedResource> &resources, const std::vector<StagedAsset> &staged,
                          std::optional<std::string> *storedPhoto);
    std::string currentState() const;
    void noteState();
    LivePhotoPtr verify(const std::filesystem::path &photo, const std::filesystem::path &movie);
    static void reportUnadoptable(const std::vector<Recovery::FolderReading> &readings, const QStringList &more = {});

    std::atomic<bool> cancelled_{false};
    const std::shared_ptr<LibraryFileOps> ops_;
    const SqlitePhotoLibrary::Verifier verifier_;
    const std::shared_ptr<media::VerifiedPairs> remembered_;
    // Worker thread only.
    LibraryFolder folder_;
    Stager stager_;
    Recovery recovery_;
    Catalogue catalogue_;
    bool recoveryPending_ = false;
    // assets/ may hold folders the catalogue does not know.
    bool scanPending_ = false;
    // The last rebuild could not read some folders for now.
    bool rebuildLeftFolders_ = false;
};

Outcome Session::ensureOpen()
{
    if (catalogue_.isOpen() && folder_.stillInPlace() && catalogue_.stillInPlace(folder_.rootFd())
        && Catalogue::strayNames(folder_.rootFd()).isEmpty())
        return std::nullopt;
    if (catalogue_.isOpen())
        qCDebug(lcLibrary) << "library folder or catalogue was replaced; opening it again";
    closeLibrary();
    return openLibrary();
}

void Session::closeLibrary()
{
    catalogue_.close();
    folder_.close();
}

// What the library knew of itself when it last left it consistent: the
// catalogue's identity and file, and assets/. The same state at the next
// open means nobody changed either since, so opening costs the same at any
// size; anything else gets the full check, and assets/ is listed for folders
// the catalogue does not know (one copied in from another library).
std::string Session::currentState() const
{
    const std::string catalogue = catalogue_.fileStamp(folder_.rootFd());
    const std::string assets = folder_.assetsStamp();
    if (catalogue.empty() || assets.empty() || catalogue_.identity().empty())
        return {};
    return "jiyu-library-state 1 " + catalogue_.identity() + ' ' + catalogue + ' ' + assets + '\n';
}

void Session::noteState()
{
    if (recoveryPending_ || scanPending_ || !catalogue_.isOpen())
        return;
    if (const std::string state = currentState(); !state.empty() && state != folder_.readState())
        folder_.writeState(state);
}

Outcome Session::openLibrary()
{
    Outcome outcome = folder_.open();
    bool scan = false;
    if (!outcome) {
        const int root = folder_.rootFd();
        Catalogue::Health health = catalogue_.open(root, false);
        if (!health.error && !health.missing && health.damage.isEmpty()) {
            const std::string state = currentState();
            if (state.empty() || state != folder_.readState()) {
                health = catalogue_.open(root, true);
                scan = true;
            }
        }
        if (health.error) {
            outcome = health.error;
        } else if (health.missing || !health.damage.isEmpty()) {
            outcome = rebuild();
            scan = rebuildLeftFolders_;
        }
    }
    if (outcome) {
        closeLibrary();
        return outcome;
    }
    recoveryPending_ = true;
    scanPending_ = scan;
    recover();
    return std::nullopt;
}

// A catalogue that is missing or cannot be trusted is kept aside, as it is,
// and a new one is built from what the asset folders hold. Only while no
// change of any process is under way: their rows would be lost.
Outcome Session::rebuild()
{
    if (auto error = folder_.lockExclusive())
        return error;
    const int root = folder_.rootFd();
    Outcome outcome;
    rebuildLeftFolders_ = false;
    // Again under the lock: another process may have mended it meanwhile.
    const Catalogue::Health health = catalogue_.open(root, true);
    if (health.error) {
        outcome = health.error;
    } else if (health.missing || !health.damage.isEmpty()) {
        std::string aside;
        outcome = catalogue_.moveAside(root, &aside);
        std::vector<Recovery::FolderReading> readings;
        if (!outcome) {
            readings = recovery_.readFolders(folder_.assetFolders(), [this](const auto &photo, const auto &movie) {
                return verify(photo, movie);
            });
            if (cancelled_)
                outcome = failure(ECANCELED, QStringLiteral("library closed during the change"));
        }
        std::vector<StagedAsset> assets;
        for (const Recovery::FolderReading &reading : readings) {
            if (reading.problem.isEmpty())
                assets.push_back(reading.asset);
            rebuildLeftFolders_ = rebuildLeftFolders_ || reading.transient;
        }
        if (!outcome)
            outcome = catalogue_.create(root, assets);
        if (!outcome && !aside.empty()) {
            qCWarning(lcLibrary).noquote()
                << QStringLiteral("The photo library's catalogue could not be trusted (%1); it was kept as %2 and a new "
                                  "one was built from the %3 asset folders%4.")
                       .arg(health.missing ? QStringLiteral("it was never filled in") : health.damage,
                            QFile::decodeName(QByteArray::fromStdString(aside)))
                       .arg(assets.size())
                       .arg(health.rowsWithoutFiles > 0
                                ? QStringLiteral("; %1 rows whose files are gone were dropped").arg(health.rowsWithoutFiles)
                                : QString());
        } else if (!outcome) {
            qCDebug(lcLibrary) << "new catalogue built from" << assets.size() << "asset folders";
        }
        if (!outcome)
            reportUnadoptable(readings);
    }
    folder_.unlock();
    if (outcome)
        catalogue_.close();
    return outcome;
}

void Session::reportUnadoptable(const std::vector<Recovery::FolderReading> &readings, const QStringList &more)
{
    QStringList left = more;
    for (const Recovery::FolderReading &reading : readings) {
        if (!reading.problem.isEmpty())
            left << QStringLiteral("assets/%1 %2").arg(QString::fromStdString(reading.asset.uuid), reading.problem);
    }
    if (!left.isEmpty())
        qCWarning(lcLibrary).noquote()
            << QStringLiteral("%1 folders in the photo library were left where they are and are not in its catalogue: %2")
                   .arg(left.size())
                   .arg(left.join(QStringLiteral("; ")));
}

// Finishes what crashed or failed changes left: a committed change's publish
// is completed, a whole staged folder whose catalogue is gone is kept, what
// provably never committed is removed, and (when assets/ changed behind the
// library's back) asset folders the catalogue does not know are taken in
// once they check out. Only while no change of any process is under way,
// which the exclusive lock proves; otherwise the next open or change tries
// again.
void Session::recover()
{
    if (!recoveryPending_ || !folder_.tryLockExclusive())
        return;
    Recovery::StagingRecovery staged = recovery_.recoverStaging(
        [this](const std::string &uuid) { return catalogue_.holdsAsset(uuid); }, catalogue_.identity());
    bool complete = staged.unfinished.empty() && staged.problems.isEmpty();
    std::vector<StagedAsset> adopted = std::move(staged.unrecorded);
    std::vector<Recovery::FolderReading> readings;
    if (scanPending_) {
        // Every UUID only when assets/ may hold folders the catalogue does
        // not know: that costs time in the size of the library.
        const std::optional<std::set<std::string>> known = catalogue_.assetUuids();
        complete = complete && known.has_value();
        std::vector<std::string> unknown;
        for (const std::string &uuid : known ? folder_.assetFolders() : std::vector<std::string>()) {
            if (!known->count(uuid))
                unknown.push_back(uuid);
        }
        readings = recovery_.readFolders(unknown, [this](const auto &photo, const auto &movie) {
            return verify(photo, movie);
        });
        for (const Recovery::FolderReading &reading : readings) {
            if (reading.problem.isEmpty())
                adopted.push_back(reading.asset);
            complete = complete && !reading.transient;
        }
    }
    if (!adopted.empty()) {
        if (auto error = catalogue_.record(adopted, cancelled_)) {
            qCDebug(lcLibrary) << "asset folders not taken in yet:" << error->message;
            complete = false;
        } else {
            qCDebug(lcLibrary) << "took in" << adopted.size() << "asset folders the catalogue did not know";
        }
    }
    reportUnadoptable(readings, staged.problems);
    if (complete)
        scanPending_ = false;
    recoveryPending_ = !complete;
    noteState();
    folder_.unlock();
    if (catalogue_.takeReopenRequest())
        closeLibrary();
}

LivePhotoPtr Session::verify(const std::filesystem::path &photo, const std::filesystem::path &movie)
{
    if (verifier_)
        return verifier_(photo, movie);
    return media::readLivePhoto(photo, movie, &cancelled_, nullptr, remembered_.get());
}

Outcome Session::applyChange(const PhotoLibrary::ChangeBlock &block, std::vector<std::filesystem::path> *storedPhotos)
{
    storedPhotos->clear();
    ChangeRequests changes;
    if (auto error = changes.record(block))
        return error;
    return apply(changes, storedPhotos);
}

Outcome Session::saveLivePhoto(const LivePhotoPtr &livePhoto, std::filesystem::path *storedPhoto)
{
    ChangeRequests changes;
    if (auto error = changes.takeLivePhoto(livePhoto))
        return error;
    std::vector<std::filesystem::path> stored;
    if (auto error = apply(changes, &stored))
        return error;
    if (stored.size() != 1)
        return failure(-1, QStringLiteral("the save stored no asset"));
    *storedPhoto = std::filesystem::absolute(stored.front());
    return std::nullopt;
}

Outcome Session::apply(const ChangeRequests &changes, std::vector<std::filesystem::path> *storedPhotos)
{
    storedPhotos->clear();
    if (auto error = ensureOpen())
        return error;
    recover();
    if (!catalogue_.isOpen()) {
        if (auto error = ensureOpen())
            return error;
    }
    if (changes.requests.empty())
        return std::nullopt;

    Outcome outcome;
    std::vector<std::string> stored;
    // A catalogue deleted or replaced while the change ran took nothing of
    // it: the library is opened again (rebuilt) and the change runs once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) {
            qCDebug(lcLibrary) << "catalogue vanished during the change; opening the library again";
            closeLibrary();
            if (auto error = ensureOpen())
                return error;
        }
        // Held shared for the whole change: a recovery (exclusive) in any
        // process then cannot take this change's files for leftovers.
        if (auto error = folder_.lockShared())
            return error;
        bool catalogueLost = false;
        outcome = applyLocked(changes, &catalogueLost, &stored);
        if (!outcome)
            noteState();
        folder_.unlock();
        if (catalogue_.takeReopenRequest())
            closeLibrary();
        if (!catalogueLost)
            break;
    }
    if (!outcome) {
        for (const std::string &relative : stored)
            storedPhotos->push_back(folder_.location() / relative);
    }
    return outcome;
}

// An asset of the catalogue, or one staged earlier in this change, whose
// photo and movie are these very bytes.
Outcome Session::findSameBytes(const std::vector<StagedResource> &resources, const std::vector<StagedAsset> &staged,
                               std::optional<std::string> *storedPhoto)
{
    auto same = [](const std::vector<StagedResource> &a, const std::vector<StagedResource> &b) {
        if (a.size() != b.size())
            return false;
        for (const StagedResource &x : a) {
            if (std::none_of(b.begin(), b.end(), [&x](const StagedResource &y) {
                    return y.type == x.type && y.size == x.size && y.sha256 == x.sha256;
                }))
                return false;
        }
        return true;
    };
    for (const StagedAsset &asset : staged) {
        if (!same(resources, asset.resources))
            continue;
        for (const StagedResource &resource : asset.resources) {
            if (resource.type == AssetResourceType::photo)
                *storedPhoto = std::string(LibraryFolder::assetsFolder) + '/' + asset.uuid + '/' + resource.storedName;
        }
        return std::nullopt;
    }
    return catalogue_.findSameBytes(resources, storedPhoto);
}

// The catalogue's commit is the point of no return. Before it, a failure
// removes what the change staged, which was never published; after it, the
// staged folders are published, and whatever stops that is finished by the
// next recovery, which the rows (or, should the catalogue be lost, the
// folders' manifests) name. So nothing that reached assets/ is ever
// removed, and no row is left without its files.
//
// A pair whose two files are byte for byte those of an asset already in the
// library is that asset: nothing is stored again. With the verified digests
// in hand (the usual case) that is known before anything is written;
// otherwise once the copies are hashed, and they are removed.
Outcome Session::applyLocked(const ChangeRequests &changes, bool *catalogueLost, std::vector<std::string> *storedPhotos)
{
    const VerifyPair check = [this](const std::filesystem::path &photo, const std::filesystem::path &movie) {
        return verify(photo, movie);
    };
    storedPhotos->clear();
    std::vector<StagedAsset> staged;
    staged.reserve(changes.requests.size());
    for (const CreationRequest &request : changes.requests) {
        Stager::Sources sources;
        if (auto error = stager_.prepare(request, check, sources)) {
            stager_.discard(staged);
            return error;
        }
        std::optional<std::string> existing;
        if (sources.digestsKnown()) {
            if (auto error = findSameBytes(sources.expected(), staged, &existing)) {
                stager_.discard(staged);
                return error;
            }
        }
        if (!existing) {
            StagedAsset &asset = staged.emplace_back();
            if (auto error = stager_.stage(sources, catalogue_.identity(), asset)) {
                stager_.discard(staged);
                return error;
            }
            if (!sources.digestsKnown()) {
                const std::vector<StagedAsset> earlier(staged.begin(), staged.end() - 1);
                if (auto error = findSameBytes(asset.resources, earlier, &existing)) {
                    stager_.discard(staged);
                    return error;
                }
                if (existing) {
                    std::vector<StagedAsset> copies{std::move(asset)};
                    staged.pop_back();
                    stager_.discard(copies);
                }
            }
        }
        if (existing) {
            qCDebug(lcLibrary) << "the pair is already in the library; nothing stored again";
            storedPhotos->push_back(*existing);
            continue;
        }
        for (const StagedResource &resource : staged.back().resources) {
            if (resource.type == AssetResourceType::photo)
                storedPhotos->push_back(std::string(LibraryFolder::assetsFolder) + '/' + staged.back().uuid + '/'
                                        + resource.storedName);
        }
    }
    if (cancelled_) {
        stager_.discard(staged);
        return failure(ECANCELED, QStringLiteral("library closed during the change"));
    }
    if (staged.empty())
        return std::nullopt;   // every pair was in the library already
    bool commitTried = false;
    if (auto error = catalogue_.record(staged, cancelled_, &commitTried)) {
        if (catalogue_.lastFailureWasMoved() || !catalogue_.stillInPlace(folder_.rootFd())) {
            // Written, if at all, into a file no longer in the library.
            *catalogueLost = true;
            stager_.discard(staged);
        } else if (commitTried) {
            // A failed COMMIT may still have reached the disk: the next
            // recovery reads the catalogue and either publishes or removes.
            recoveryPending_ = true;
        } else {
            stager_.discard(staged);
        }
        return error;
    }
    for (StagedAsset &asset : staged) {
        Outcome published = stager_.publish(asset);
        if (published)
            published = stager_.publish(asset);
        if (published) {
            qCDebug(lcLibrary) << "publish left for the next recovery:" << published->message;
            recoveryPending_ = true;
        }
    }
    ops_->committed();
    return std::nullopt;
}

} // namespace

// --- the public object

class SqlitePhotoLibrary::Worker final {
public:
    explicit Worker(std::shared_ptr<Session> session) : session_(std::move(session)) {}

    ~Worker()
    {
        session_->stop();
        std::lock_guard lock(startMutex_);
        if (!thread_.joinable())
            return;
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();   // dropped from its own callback: the thread holds the session
        else
            thread_.join();
    }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    void post(WorkQueue::Task task)
    {
        {
            std::lock_guard lock(startMutex_);
            if (!thread_.joinable())
                thread_ = std::thread([session = session_] { session->queue.runLoop(); });
        }
        session_->queue.post(std::move(task));
    }

    const std::shared_ptr<Session> &session() const { return session_; }

    void waitUntilIdle()
    {
        {
            std::lock_guard lock(startMutex_);
            if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id())
                return;
        }
        session_->queue.waitUntilIdle();
    }

private:
    std::shared_ptr<Session> session_;
    std::mutex startMutex_;
    std::thread thread_;
};

SqlitePhotoLibrary::SqlitePhotoLibrary(std::filesystem::path location, std::shared_ptr<media::VerifiedPairs> remembered)
    : worker_(std::make_unique<Worker>(std::make_shared<Session>(std::move(location), nullptr, nullptr,
                                                                 std::move(remembered))))
{
}

SqlitePhotoLibrary::SqlitePhotoLibrary(std::filesystem::path location, Verifier verifier,
                                       std::shared_ptr<LibraryFileOps> fileOps)
    : worker_(std::make_unique<Worker>(std::make_shared<Session>(std::move(location), std::move(verifier),
                                                                 std::move(fileOps), nullptr)))
{
}

SqlitePhotoLibrary::~SqlitePhotoLibrary() = default;

namespace {

// The user's home as bytes: HOME as given, or the account's entry when HOME
// is unset (a service, a bare sudo), never "/".
std::string homeDirectory()
{
    if (const char *home = std::getenv("HOME"); home && *home == '/')
        return home;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd *found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && *found->pw_dir == '/')
        return found->pw_dir;
    return "/";
}

// XDG_PICTURES_DIR from user-dirs.dirs, read as bytes: "$HOME/..." or an
// absolute path, in double quotes, with shell backslash escapes.
std::string picturesDirectory(const std::string &home)
{
    std::string config;
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        config = xdg;
    else
        config = home + "/.config";
    std::ifstream dirs(config + "/user-dirs.dirs", std::ios::binary);
    std::string line;
    const std::string key = "XDG_PICTURES_DIR=\"";
    while (std::getline(dirs, line)) {
        if (line.rfind(key, 0) != 0)
            continue;
        std::string value;
        for (std::size_t i = key.size(); i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\' && i + 1 < line.size())
                ++i;
            value += line[i];
        }
        if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/'))
            value = home + value.substr(5);
        // The home folder itself means "no Pictures folder" to xdg-user-dirs.
        if (!value.empty() && value.front() == '/' && value != home && value != home + '/')
            return value;
    }
    return home + (home.back() == '/' ? "" : "/") + "Pictures";
}

} // namespace

std::filesystem::path SqlitePhotoLibrary::defaultLocation()
{
    // Built from bytes: a home whose name is not UTF-8 stays the same folder.
    return std::filesystem::path(picturesDirectory(homeDirectory()))
        / QFile::encodeName(QStringLiteral("霁屿照片库")).toStdString();
}

const std::filesystem::path &SqlitePhotoLibrary::location() const
{
    return worker_->session()->location();
}

void SqlitePhotoLibrary::finishSubmittedChanges()
{
    worker_->waitUntilIdle();
}

void SqlitePhotoLibrary::requestAuthorization(PhotoAccessLevel, AuthorizationHandler handler)
{
    // Add-only and read-write ask the same of the folder: the app never reads
    // the library back.
    auto answer = [session = worker_->session().get(), handler = std::move(handler)] {
        const PhotoAuthorizationStatus status = session->authorizationStatus();
        if (!handler)
            return;
        try {
            handler(status);
        } catch (...) {
            qCDebug(lcLibrary) << "authorization handler threw";
        }
    };
    // Cheap and side-effect free but for creating the folder: it is answered
    // even while the library closes.
    worker_->post({answer, answer});
}

void SqlitePhotoLibrary::performChanges(ChangeBlock changeBlock, ChangeCompletion completion)
{
    auto shared = std::make_shared<std::pair<ChangeBlock, ChangeCompletion>>(std::move(changeBlock), std::move(completion));
    auto finish = [shared](const Outcome &outcome) {
        if (outcome)
            qCDebug(lcLibrary) << "change failed:" << outcome->message;
        if (!shared->second)
            return;
        try {
            shared->second(!outcome.has_value(), outcome);
        } catch (...) {
            qCDebug(lcLibrary) << "change completion threw";
        }
    };
    Session *session = worker_->session().get();
    worker_->post({[session, shared, finish] {
                       std::vector<std::filesystem::path> storedPhotos;
                       const Outcome outcome = session->applyChange(shared->first, &storedPhotos);
                       for (const std::filesystem::path &photo : storedPhotos)
                           qCDebug(lcLibrary) << "photo stored at" << QFile::decodeName(QByteArray::fromStdString(photo.native()));
                       finish(outcome);
                   },
                   [finish] { finish(failure(ECANCELED, QStringLiteral("library closed before the change ran"))); }});
}


void SqlitePhotoLibrary::requestAddAccess(AccessAnswer answer)
{
    requestAuthorization(PhotoAccessLevel::addOnly, [answer = std::move(answer)](PhotoAuthorizationStatus status) {
        if (!answer)
            return;
        switch (status) {
        case authorization::authorized: answer(PhotoAccess::granted); return;
        case authorization::restricted: answer(PhotoAccess::restricted); return;
        default: answer(PhotoAccess::denied); return;
        }
    });
}

void SqlitePhotoLibrary::saveLivePhoto(LivePhotoPtr verified, SaveAnswer answer)
{
    auto finish = [answer = std::move(answer)](const SaveResult &result) {
        if (result.outcome == SaveResult::Outcome::failed)
            qCDebug(lcLibrary) << "save failed:" << result.developerMessage;
        if (!answer)
            return;
        try {
            answer(result);
        } catch (...) {
            qCDebug(lcLibrary) << "save answer threw";
        }
    };
    Session *session = worker_->session().get();
    worker_->post({[session, verified = std::move(verified), finish] {
                       std::filesystem::path storedPhoto;
                       const Outcome outcome = session->saveLivePhoto(verified, &storedPhoto);
                       finish(outcome ? SaveResult::failed(outcome->message) : SaveResult::saved(std::move(storedPhoto)));
                   },
                   [finish] { finish(SaveResult::failed(QStringLiteral("library closed before the save ran"))); }});
}


} // namespace jiyu::library
