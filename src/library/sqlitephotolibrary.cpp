#include "sqlitephotolibrary.h"

#include "assetstore.h"
#include "catalogue.h"
#include "changerequests.h"
#include "libraryfileops.h"
#include "librarysupport.h"
#include "workqueue.h"
#include "media/livephotoreader.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace jiyu::library {

using namespace platform;

namespace {

Q_LOGGING_CATEGORY(lcLibrary, "jiyu.library")

// Everything the worker thread owns: the queue, the folder and the catalogue,
// and the order in which a change goes through them. Shared with the thread
// itself, so that a library dropped from inside one of its own callbacks
// still finishes safely.
class Session final {
public:
    Session(std::filesystem::path location, SqlitePhotoLibrary::Verifier verifier,
            std::shared_ptr<LibraryFileOps> fileOps)
        : ops_(fileOps ? std::move(fileOps) : std::make_shared<LibraryFileOps>())
        , verifier_(std::move(verifier))
        , store_(std::move(location), ops_, cancelled_)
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

    const std::filesystem::path &location() const { return store_.location(); }
    PhotoAuthorizationStatus authorizationStatus() { return store_.authorizationStatus(); }
    Outcome applyChange(const PhotoLibrary::ChangeBlock &block);

private:
    Outcome ensureOpen();
    Outcome openLibrary();
    void closeLibrary();
    void sweep();
    Outcome applyLocked(const ChangeRequests &changes);
    LivePhotoPtr verify(const std::filesystem::path &photo, const std::filesystem::path &movie);

    std::atomic<bool> cancelled_{false};
    const std::shared_ptr<LibraryFileOps> ops_;
    const SqlitePhotoLibrary::Verifier verifier_;
    // Worker thread only.
    AssetStore store_;
    Catalogue catalogue_;
    bool sweepPending_ = false;
};

Outcome Session::ensureOpen()
{
    if (catalogue_.isOpen() && store_.stillInPlace() && catalogue_.stillInPlace(store_.rootFd()))
        return std::nullopt;
    if (catalogue_.isOpen())
        qCInfo(lcLibrary) << "library folder or catalogue was replaced; opening it again";
    closeLibrary();
    return openLibrary();
}

void Session::closeLibrary()
{
    catalogue_.close();
    store_.close();
}

Outcome Session::openLibrary()
{
    Outcome outcome = store_.open();
    if (!outcome)
        outcome = catalogue_.open(store_.location(), store_.rootFd(), store_.assetFolders());
    if (outcome) {
        closeLibrary();
        return outcome;
    }
    sweepPending_ = true;
    sweep();
    return std::nullopt;
}

// Removes what crashed or failed changes left. Only while no change of any
// process is under way, which the exclusive lock proves; otherwise the next
// open or change tries again.
void Session::sweep()
{
    if (!sweepPending_ || !store_.tryLockExclusive())
        return;
    sweepPending_ = !store_.sweep([this](const std::string &uuid) -> std::optional<bool> {
        switch (catalogue_.knowsFolder(uuid)) {
        case Catalogue::Known::yes:
            return true;
        case Catalogue::Known::no:
            return false;
        case Catalogue::Known::unreadable:
            break;
        }
        return std::nullopt;
    });
    store_.unlock();
}

LivePhotoPtr Session::verify(const std::filesystem::path &photo, const std::filesystem::path &movie)
{
    if (verifier_)
        return verifier_(photo, movie);
    return media::readLivePhoto(photo, movie, &cancelled_);
}

Outcome Session::applyChange(const PhotoLibrary::ChangeBlock &block)
{
    ChangeRequests changes;
    if (auto error = changes.record(block))
        return error;
    if (auto error = ensureOpen())
        return error;
    sweep();
    if (changes.requests.empty())
        return std::nullopt;

    // Held shared for the whole change: a sweep (exclusive) in any process
    // then cannot take this change's files for leftovers of a crash.
    if (auto error = store_.lockShared())
        return error;
    const Outcome outcome = applyLocked(changes);
    store_.unlock();
    if (catalogue_.takeReopenRequest())
        closeLibrary();
    return outcome;
}

Outcome Session::applyLocked(const ChangeRequests &changes)
{
    const AssetStore::Verify check = [this](const std::filesystem::path &photo, const std::filesystem::path &movie) {
        return verify(photo, movie);
    };
    std::vector<StagedAsset> staged;
    staged.reserve(changes.requests.size());
    for (const CreationRequest &request : changes.requests) {
        StagedAsset &asset = staged.emplace_back();
        if (auto error = store_.stage(request, check, asset)) {
            store_.discard(staged);
            return error;
        }
    }
    if (cancelled_) {
        store_.discard(staged);
        return failure(ECANCELED, QStringLiteral("library closed during the change"));
    }
    if (auto error = catalogue_.record(staged, cancelled_)) {
        store_.discard(staged);
        return error;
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

private:
    std::shared_ptr<Session> session_;
    std::mutex startMutex_;
    std::thread thread_;
};

SqlitePhotoLibrary::SqlitePhotoLibrary(std::filesystem::path location)
    : SqlitePhotoLibrary(std::move(location), nullptr, nullptr)
{
}

SqlitePhotoLibrary::SqlitePhotoLibrary(std::filesystem::path location, Verifier verifier,
                                       std::shared_ptr<LibraryFileOps> fileOps)
    : worker_(std::make_unique<Worker>(
        std::make_shared<Session>(std::move(location), std::move(verifier), std::move(fileOps))))
{
}

SqlitePhotoLibrary::~SqlitePhotoLibrary() = default;

std::filesystem::path SqlitePhotoLibrary::defaultLocation()
{
    QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (pictures.isEmpty())
        pictures = QDir::homePath() + QStringLiteral("/Pictures");
    return std::filesystem::path(QFile::encodeName(pictures).toStdString())
        / QFile::encodeName(QStringLiteral("霁屿照片库")).toStdString();
}

const std::filesystem::path &SqlitePhotoLibrary::location() const
{
    return worker_->session()->location();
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
            qCWarning(lcLibrary) << "authorization handler threw";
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
            qCInfo(lcLibrary) << "change failed:" << outcome->message;
        if (!shared->second)
            return;
        try {
            shared->second(!outcome.has_value(), outcome);
        } catch (...) {
            qCWarning(lcLibrary) << "change completion threw";
        }
    };
    Session *session = worker_->session().get();
    worker_->post({[session, shared, finish] { finish(session->applyChange(shared->first)); },
                   [finish] { finish(failure(ECANCELED, QStringLiteral("library closed before the change ran"))); }});
}

} // namespace jiyu::library
