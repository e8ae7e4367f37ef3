#include "sqlitephotolibrary.h"

#include "libraryfileops.h"
#include "media/livephotoreader.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QUuid>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace jiyu::library {

using namespace platform;

namespace {

Q_LOGGING_CATEGORY(lcLibrary, "jiyu.platform.library")

constexpr char catalogueName[] = "catalogue.sqlite";
constexpr char lockName[] = "library.lock";
constexpr char stagingName[] = "staging";
constexpr char assetsName[] = "assets";
constexpr int schemaVersion = 1;

// The app records one asset with two resources; these only bound what a
// misbehaving change block can make the worker hold.
constexpr std::size_t maxCreationRequests = 64;
constexpr std::size_t maxResourcesPerRequest = 8;
constexpr std::int64_t maxResourceBytes = std::int64_t(64) << 30;
constexpr std::size_t copyChunkBytes = std::size_t(1) << 20;
constexpr std::int64_t writeBackBytes = std::int64_t(8) << 20;
constexpr int busyTimeoutMs = 15000;
// staging/<uuid>/<file> and assets/<uuid>/<file>: nothing of ours is deeper.
constexpr int maxRemoveDepth = 3;

constexpr const char *schemaSql = R"sql(
CREATE TABLE asset (
    id INTEGER PRIMARY KEY,
    uuid TEXT NOT NULL UNIQUE CHECK (length(uuid) = 36),
    created_at_ms INTEGER NOT NULL,
    content_identifier TEXT NOT NULL
) STRICT;
CREATE TABLE resource (
    id INTEGER PRIMARY KEY,
    asset_id INTEGER NOT NULL REFERENCES asset(id) ON DELETE CASCADE,
    type INTEGER NOT NULL CHECK (type IN (1, 9)),
    original_filename BLOB NOT NULL CHECK (length(original_filename) BETWEEN 1 AND 255),
    original_filename_text TEXT,
    stored_path BLOB NOT NULL,
    size INTEGER NOT NULL CHECK (size >= 0),
    sha256 BLOB NOT NULL CHECK (length(sha256) = 32),
    UNIQUE (asset_id, type)
) STRICT;
CREATE TABLE adopted_folder (
    uuid TEXT PRIMARY KEY
) STRICT;
)sql";

using Outcome = std::optional<PhotoLibraryError>;

QString errnoName(int code)
{
    if (code < 0)
        return QStringLiteral("no errno");
    const char *name = ::strerrorname_np(code);
    return name ? QString::fromLatin1(name) : QString::number(code);
}

PhotoLibraryError failure(int code, const QString &what)
{
    return PhotoLibraryError{code, QStringLiteral("%1 (%2)").arg(what, errnoName(code))};
}

class UniqueFd final {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes and reports what close says: for a file just written, a late
    // write-back error can surface only here.
    int closeChecked()
    {
        if (fd_ < 0)
            return 0;
        const int result = ::close(std::exchange(fd_, -1));
        return result == 0 || errno == EINTR ? 0 : errno;
    }

private:
    int fd_ = -1;
};

bool looksLikeUuid(const char *name)
{
    if (std::strlen(name) != 36)
        return false;
    for (int i = 0; i < 36; ++i) {
        const char c = name[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// A stored name must stay one entry inside the asset folder.
bool isAcceptableFileName(const std::string &name)
{
    return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".."
        && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool sameContent(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Removes name below dirFd and, for a directory, what it holds, never
// following a symbolic link. Errors are logged and left for the next sweep.
void removeTree(int dirFd, const char *name, int depth)
{
    struct stat info {};
    if (::fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (S_ISDIR(info.st_mode)) {
        if (depth <= 0) {
            qCWarning(lcLibrary) << "left a directory nested deeper than the library makes";
            return;
        }
        const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            return;
        DIR *dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return;
        }
        std::vector<std::string> entries;
        while (const dirent *entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                entries.emplace_back(entry->d_name);
        }
        for (const std::string &entry : entries)
            removeTree(::dirfd(dir), entry.c_str(), depth - 1);
        ::closedir(dir);
        if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0)
            qCWarning(lcLibrary) << "could not remove a directory:" << errnoName(errno);
    } else if (::unlinkat(dirFd, name, 0) != 0) {
        qCWarning(lcLibrary) << "could not remove a file:" << errnoName(errno);
    }
}

std::vector<std::string> uuidEntries(int dirFd)
{
    std::vector<std::string> names;
    const int fd = ::dup(dirFd);
    if (fd < 0)
        return names;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent *entry = ::readdir(dir)) {
        if (looksLikeUuid(entry->d_name))
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

int errnoFromSqlite(sqlite3 *db, int rc)
{
    switch (rc & 0xff) {
    case SQLITE_FULL:
        return ENOSPC;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return EBUSY;
    case SQLITE_READONLY:
        return EROFS;
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return EACCES;
    case SQLITE_NOMEM:
        return ENOMEM;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
        if (db && sqlite3_system_errno(db) > 0)
            return sqlite3_system_errno(db);
        return EIO;
    default:
        return EIO;
    }
}

// --- what a change block records

struct RecordedResource final {
    AssetResourceType type = AssetResourceType::photo;
    std::filesystem::path source;
    std::string storedName;
};

class CreationRequest final : public AssetCreationRequest {
public:
    void addResource(AssetResourceType type, const std::filesystem::path &fileURL,
                     const AssetResourceCreationOptions *options) override
    {
        if (sealed_)
            return;
        if (resources.size() >= maxResourcesPerRequest) {
            tooMany = true;
            return;
        }
        RecordedResource resource;
        resource.type = type;
        resource.source = fileURL;
        resource.storedName = options && options->originalFilename
            ? QFile::encodeName(*options->originalFilename).toStdString()
            : fileURL.filename().native();
        resources.push_back(std::move(resource));
    }

    void seal() { sealed_ = true; }

    std::vector<RecordedResource> resources;
    bool tooMany = false;

private:
    bool sealed_ = false;
};

class ChangeRequests final : public PhotoChangeRequests {
public:
    AssetCreationRequest &creationRequestForAsset() override
    {
        if (sealed_ || requests.size() >= maxCreationRequests) {
            tooMany = !sealed_;
            return overflow_;
        }
        return requests.emplace_back();
    }

    // Calls through a reference kept past the block are ignored.
    void seal()
    {
        sealed_ = true;
        overflow_.seal();
        for (CreationRequest &request : requests)
            request.seal();
    }

    std::deque<CreationRequest> requests;
    bool tooMany = false;

private:
    CreationRequest overflow_;
    bool sealed_ = false;
};

// --- what a change has put on disk so far

struct StagedResource final {
    AssetResourceType type = AssetResourceType::photo;
    std::string storedName;
    std::int64_t size = 0;
    QByteArray sha256;
};

struct StagedAsset final {
    std::string uuid;
    QString contentIdentifier;
    std::int64_t createdAtMs = 0;
    std::vector<StagedResource> resources;
    bool folderCreated = false;     // staging/<uuid> exists
    bool published = false;         // moved to assets/<uuid>
};

struct OpenSource final {
    const RecordedResource *recorded = nullptr;
    UniqueFd fd;
    struct stat info {};
};

struct CopyResult final {
    int error = 0;
    QString what;
    std::int64_t size = 0;
    QByteArray sha256;
};

class Statement final {
public:
    Statement(sqlite3 *db, const char *sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool ok() const { return rc_ == SQLITE_OK; }
    int rc() const { return rc_; }
    sqlite3_stmt *get() const { return stmt_; }

    void bindText(int index, const QByteArray &utf8) { track(sqlite3_bind_text(stmt_, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT)); }
    void bindBlob(int index, const void *data, std::size_t size)
    {
        // A zero-length blob still has to be a blob, not NULL.
        static const char empty = 0;
        track(sqlite3_bind_blob64(stmt_, index, size ? data : &empty, size, SQLITE_TRANSIENT));
    }
    void bindInt(int index, std::int64_t value) { track(sqlite3_bind_int64(stmt_, index, value)); }
    void bindNull(int index) { track(sqlite3_bind_null(stmt_, index)); }
    int step()
    {
        if (rc_ != SQLITE_OK)
            return rc_;
        return sqlite3_step(stmt_);
    }

private:
    void track(int rc)
    {
        if (rc_ == SQLITE_OK && rc != SQLITE_OK)
            rc_ = rc;
    }

    sqlite3 *db_ = nullptr;
    sqlite3_stmt *stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

} // namespace

// Everything the worker thread owns. Shared with the thread itself, so that a
// library dropped from inside one of its own callbacks still finishes safely.
class SqlitePhotoLibraryState final {
public:
    SqlitePhotoLibraryState(std::filesystem::path location, SqlitePhotoLibrary::Verifier verifier,
                            std::shared_ptr<LibraryFileOps> fileOps)
        : location_(std::move(location))
        , verifier_(std::move(verifier))
        , ops_(fileOps ? std::move(fileOps) : std::make_shared<LibraryFileOps>())
    {
    }
    ~SqlitePhotoLibraryState() { closeLibrary(); }
    SqlitePhotoLibraryState(const SqlitePhotoLibraryState &) = delete;
    SqlitePhotoLibraryState &operator=(const SqlitePhotoLibraryState &) = delete;

    struct Task final {
        std::function<void()> run;
        std::function<void()> abandon;  // instead of run once the library is closing
    };

    void post(Task task)
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        wake_.notify_one();
    }

    void stop()
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        cancelled_ = true;
        wake_.notify_one();
    }

    void runLoop()
    {
        for (;;) {
            Task task;
            bool closing = false;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty())
                    return;
                task = std::move(queue_.front());
                queue_.pop_front();
                closing = stopping_;
            }
            if (closing)
                task.abandon();
            else
                task.run();
        }
    }

    const std::filesystem::path &location() const { return location_; }

    PhotoAuthorizationStatus authorizationStatus();
    Outcome applyChange(const PhotoLibrary::ChangeBlock &block);

private:
    Outcome ensureOpen();
    Outcome openLibrary();
    void closeLibrary();
    bool stillInPlace() const;
    void sweep();
    Outcome adoptExistingFolders();
    Outcome applyLocked(const ChangeRequests &changes);
    Outcome sqlite(int rc, const char *what);
    Outcome exec(const char *sql, const char *what);
    Outcome prepareSchema();

    Outcome stageAsset(const CreationRequest &request, StagedAsset &asset);
    CopyResult copyResource(const OpenSource &source, int assetDirFd, const std::atomic<bool> &abort) const;
    Outcome writeCatalogue(const std::vector<StagedAsset> &assets);
    void discard(std::vector<StagedAsset> &assets);
    LivePhotoPtr verify(const std::filesystem::path &photo, const std::filesystem::path &movie);
    int createLibraryFolder();

    const std::filesystem::path location_;
    const SqlitePhotoLibrary::Verifier verifier_;
    const std::shared_ptr<LibraryFileOps> ops_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    std::atomic<bool> cancelled_{false};

    // Worker thread only.
    UniqueFd root_;
    UniqueFd lock_;
    UniqueFd staging_;
    UniqueFd assets_;
    dev_t rootDevice_ = 0;
    ino_t rootInode_ = 0;
    ino_t catalogueInode_ = 0;
    sqlite3 *db_ = nullptr;
    bool sweepPending_ = false;
    bool reopenPending_ = false;
};

// --- opening and sweeping

int SqlitePhotoLibraryState::createLibraryFolder()
{
    std::error_code ec;
    const std::filesystem::path parent = location_.parent_path();
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
        std::filesystem::create_directories(parent, ec);
        if (ec)
            return ec.value();
    }
    const int error = ops_->makeDirectory(AT_FDCWD, location_.c_str());
    if (error != 0)
        return error;
    // The new folder's name must survive a crash together with what a first
    // change puts into it.
    if (!parent.empty()) {
        UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parentFd.valid())
            ops_->syncDirectory(parentFd.get());
    }
    return 0;
}

bool SqlitePhotoLibraryState::stillInPlace() const
{
    struct stat info {};
    if (::stat(location_.c_str(), &info) != 0 || info.st_dev != rootDevice_ || info.st_ino != rootInode_)
        return false;
    struct stat catalogue {};
    return ::fstatat(root_.get(), catalogueName, &catalogue, 0) == 0 && catalogue.st_ino == catalogueInode_;
}

Outcome SqlitePhotoLibraryState::ensureOpen()
{
    if (db_ && stillInPlace())
        return std::nullopt;
    if (db_)
        qCInfo(lcLibrary) << "library folder or catalogue was replaced; opening it again";
    closeLibrary();
    return openLibrary();
}

void SqlitePhotoLibraryState::closeLibrary()
{
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    assets_.reset();
    staging_.reset();
    lock_.reset();
    root_.reset();
}

Outcome SqlitePhotoLibraryState::sqlite(int rc, const char *what)
{
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW)
        return std::nullopt;
    const int code = errnoFromSqlite(db_, rc);
    PhotoLibraryError error = failure(code, QString::fromLatin1(what));
    error.message += QStringLiteral(": %1").arg(QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
    return error;
}

Outcome SqlitePhotoLibraryState::exec(const char *sql, const char *what)
{
    return sqlite(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), what);
}

Outcome SqlitePhotoLibraryState::prepareSchema()
{
    if (auto error = exec("BEGIN IMMEDIATE", "catalogue: begin schema"))
        return error;
    Outcome outcome;
    {
        Statement version(db_, "PRAGMA user_version");
        const int rc = version.step();
        const int current = rc == SQLITE_ROW ? sqlite3_column_int(version.get(), 0) : -1;
        if (rc != SQLITE_ROW) {
            outcome = sqlite(rc, "catalogue: read version");
        } else if (current == 0) {
            outcome = exec(schemaSql, "catalogue: create tables");
            if (!outcome)
                outcome = adoptExistingFolders();
            if (!outcome)
                outcome = exec("PRAGMA user_version = 1", "catalogue: set version");
        } else if (current > schemaVersion) {
            outcome = failure(EPROTO, QStringLiteral("catalogue written by a newer version (%1)").arg(current));
        }
    }
    if (outcome) {
        exec("ROLLBACK", "catalogue: roll back schema");
        return outcome;
    }
    return exec("COMMIT", "catalogue: commit schema");
}

// A new catalogue beside asset folders means the old one was lost. Those
// folders may hold the user's only copies: record them, so that no sweep ever
// takes them for leftovers of a crashed change.
Outcome SqlitePhotoLibraryState::adoptExistingFolders()
{
    const std::vector<std::string> existing = uuidEntries(assets_.get());
    if (existing.empty())
        return std::nullopt;
    qCWarning(lcLibrary) << "new catalogue beside" << existing.size() << "asset folders; keeping them";
    Statement adopt(db_, "INSERT OR IGNORE INTO adopted_folder (uuid) VALUES (?1)");
    for (const std::string &name : existing) {
        sqlite3_reset(adopt.get());
        adopt.bindText(1, QByteArray::fromStdString(name));
        if (auto error = sqlite(adopt.step(), "catalogue: adopt folder"))
            return error;
    }
    return std::nullopt;
}

Outcome SqlitePhotoLibraryState::openLibrary()
{
    struct stat info {};
    if (::stat(location_.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return failure(errno, QStringLiteral("library folder unreachable"));
        if (const int error = createLibraryFolder(); error != 0 && error != EEXIST)
            return failure(error, QStringLiteral("create library folder"));
    }
    // The library root itself may be a symbolic link (a library moved to
    // another disk); nothing inside it is followed.
    root_.reset(::open(location_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_.valid())
        return failure(errno, QStringLiteral("open library folder"));
    if (::fstat(root_.get(), &info) != 0)
        return failure(errno, QStringLiteral("stat library folder"));
    rootDevice_ = info.st_dev;
    rootInode_ = info.st_ino;

    lock_.reset(::openat(root_.get(), lockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (!lock_.valid())
        return failure(errno, QStringLiteral("open lock file"));

    bool created = false;
    for (auto [name, fd] : {std::pair{stagingName, &staging_}, std::pair{assetsName, &assets_}}) {
        int error = ops_->makeDirectory(root_.get(), name);
        created = created || error == 0;
        if (error != 0 && error != EEXIST)
            return failure(error, QStringLiteral("create %1 folder").arg(QLatin1String(name)));
        int opened = -1;
        error = ops_->openDirectory(root_.get(), name, &opened);
        fd->reset(opened);
        if (error != 0)
            return failure(error, QStringLiteral("open %1 folder").arg(QLatin1String(name)));
    }
    if (created) {
        if (const int error = ops_->syncDirectory(root_.get()); error != 0)
            return failure(error, QStringLiteral("sync library folder"));
    }

    struct stat catalogue {};
    const std::string cataloguePath = (location_ / catalogueName).native();
    const int rc = sqlite3_open_v2(cataloguePath.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX
                                       | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE,
                                   nullptr);
    if (rc != SQLITE_OK) {
        Outcome error = sqlite(rc, "open catalogue");
        closeLibrary();
        return error;
    }
    sqlite3_busy_timeout(db_, busyTimeoutMs);
    // The catalogue is a file in the user's folder: keep whatever it might
    // contain from running code of its own.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);

    // A rollback journal leaves no doubt after a failed commit: the journal
    // is still there and the next reader rolls it back. EXTRA also syncs the
    // folder once the journal is deleted, which is the commit point.
    Outcome outcome = exec("PRAGMA journal_mode = DELETE", "catalogue: journal mode");
    if (!outcome)
        outcome = exec("PRAGMA synchronous = EXTRA", "catalogue: synchronous");
    if (!outcome)
        outcome = exec("PRAGMA foreign_keys = ON", "catalogue: foreign keys");
    if (!outcome)
        outcome = prepareSchema();
    if (!outcome && ::fstatat(root_.get(), catalogueName, &catalogue, 0) != 0)
        outcome = failure(errno, QStringLiteral("stat catalogue"));
    if (outcome) {
        closeLibrary();
        return outcome;
    }
    catalogueInode_ = catalogue.st_ino;
    sweepPending_ = true;
    sweep();
    return std::nullopt;
}

// Removes what crashed or failed changes left: staged folders, and asset
// folders the catalogue does not know. Only while no change of any process is
// under way, which the exclusive lock proves; otherwise the next open or
// change tries again.
void SqlitePhotoLibraryState::sweep()
{
    if (!sweepPending_)
        return;
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0)
        return;
    sweepPending_ = false;
    int removed = 0;
    for (const std::string &name : uuidEntries(staging_.get())) {
        removeTree(staging_.get(), name.c_str(), maxRemoveDepth - 1);
        ++removed;
    }
    Statement known(db_, "SELECT 1 FROM asset WHERE uuid = ?1 UNION ALL SELECT 1 FROM adopted_folder WHERE uuid = ?1");
    for (const std::string &name : uuidEntries(assets_.get())) {
        sqlite3_reset(known.get());
        known.bindText(1, QByteArray::fromStdString(name));
        const int rc = known.step();
        if (rc == SQLITE_DONE) {
            removeTree(assets_.get(), name.c_str(), maxRemoveDepth - 1);
            ++removed;
        } else if (rc != SQLITE_ROW) {
            qCWarning(lcLibrary) << "sweep stopped: catalogue not readable:" << sqlite3_errmsg(db_);
            sweepPending_ = true;
            break;
        }
    }
    if (removed > 0)
        qCInfo(lcLibrary) << "removed" << removed << "unfinished asset folders";
    ::flock(lock_.get(), LOCK_UN);
}

// --- authorization

PhotoAuthorizationStatus SqlitePhotoLibraryState::authorizationStatus()
{
    struct stat info {};
    if (::stat(location_.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return authorization::denied;
        const int error = createLibraryFolder();
        if (error == EROFS)
            return authorization::restricted;
        if (error != 0 && error != EEXIST)
            return authorization::denied;
        if (::stat(location_.c_str(), &info) != 0)
            return authorization::denied;
    }
    // A file where the folder should be: the user can move it away, as with
    // a folder they cannot write, so it reads as denied rather than restricted.
    if (!S_ISDIR(info.st_mode))
        return authorization::denied;
    unsigned long flags = 0;
    if (ops_->fileSystemFlags(location_, &flags) == 0 && (flags & ST_RDONLY))
        return authorization::restricted;
    const int error = ops_->checkWritable(location_);
    if (error == 0)
        return authorization::authorized;
    return error == EROFS ? authorization::restricted : authorization::denied;
}

// --- one change

LivePhotoPtr SqlitePhotoLibraryState::verify(const std::filesystem::path &photo, const std::filesystem::path &movie)
{
    if (verifier_)
        return verifier_(photo, movie);
    return media::readLivePhoto(photo, movie, &cancelled_);
}

Outcome SqlitePhotoLibraryState::applyChange(const PhotoLibrary::ChangeBlock &block)
{
    ChangeRequests changes;
    try {
        if (block)
            block(changes);
    } catch (const std::exception &e) {
        return failure(-1, QStringLiteral("change block threw: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        return failure(-1, QStringLiteral("change block threw"));
    }
    changes.seal();
    if (changes.tooMany)
        return failure(E2BIG, QStringLiteral("more than %1 creation requests in one change").arg(maxCreationRequests));

    for (const CreationRequest &request : changes.requests) {
        if (request.tooMany)
            return failure(E2BIG, QStringLiteral("too many resources on one creation request"));
        int photos = 0;
        int videos = 0;
        for (const RecordedResource &resource : request.resources) {
            if (resource.type == AssetResourceType::photo)
                ++photos;
            else if (resource.type == AssetResourceType::pairedVideo)
                ++videos;
            if (!isAcceptableFileName(resource.storedName))
                return failure(EINVAL, QStringLiteral("a resource's file name cannot be stored"));
        }
        if (photos != 1 || videos != 1 || request.resources.size() != 2)
            return failure(EINVAL, QStringLiteral("a creation request needs one photo and one paired video"));
        if (request.resources[0].storedName == request.resources[1].storedName)
            return failure(EINVAL, QStringLiteral("photo and paired video have the same file name"));
    }

    if (auto error = ensureOpen())
        return error;
    sweep();
    if (changes.requests.empty())
        return std::nullopt;

    // Held shared for the whole change: a sweep (exclusive) in any process
    // then cannot take this change's files for leftovers of a crash.
    while (::flock(lock_.get(), LOCK_SH) != 0) {
        if (errno != EINTR)
            return failure(errno, QStringLiteral("lock library"));
    }
    const Outcome outcome = applyLocked(changes);
    ::flock(lock_.get(), LOCK_UN);
    if (std::exchange(reopenPending_, false))
        closeLibrary();
    return outcome;
}

Outcome SqlitePhotoLibraryState::applyLocked(const ChangeRequests &changes)
{
    std::vector<StagedAsset> staged;
    staged.reserve(changes.requests.size());
    for (const CreationRequest &request : changes.requests) {
        StagedAsset &asset = staged.emplace_back();
        if (auto error = stageAsset(request, asset)) {
            discard(staged);
            return error;
        }
    }
    if (cancelled_) {
        discard(staged);
        return failure(ECANCELED, QStringLiteral("library closed during the change"));
    }
    if (auto error = writeCatalogue(staged)) {
        discard(staged);
        return error;
    }
    ops_->committed();
    return std::nullopt;
}

Outcome SqlitePhotoLibraryState::stageAsset(const CreationRequest &request, StagedAsset &asset)
{
    std::vector<OpenSource> sources(request.resources.size());
    const std::filesystem::path *photo = nullptr;
    const std::filesystem::path *movie = nullptr;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        OpenSource &source = sources[i];
        source.recorded = &request.resources[i];
        int fd = -1;
        if (const int error = ops_->openSource(source.recorded->source, &fd); error != 0)
            return failure(error, QStringLiteral("open source"));
        source.fd.reset(fd);
        if (::fstat(fd, &source.info) != 0)
            return failure(errno, QStringLiteral("stat source"));
        if (!S_ISREG(source.info.st_mode))
            return failure(EINVAL, QStringLiteral("source is not a regular file"));
        if (source.info.st_size > maxResourceBytes)
            return failure(EFBIG, QStringLiteral("source larger than the library takes"));
        (source.recorded->type == AssetResourceType::photo ? photo : movie) = &source.recorded->source;
    }

    // The same rules as at verification: a pair edited on disk since then
    // must not be stored as a Live Photo.
    const LivePhotoPtr live = verify(*photo, *movie);
    if (cancelled_)
        return failure(ECANCELED, QStringLiteral("library closed during the change"));
    if (!live)
        return failure(EINVAL, QStringLiteral("the pair no longer forms a Live Photo"));
    // What was verified by name must be what is copied through the open
    // descriptors.
    for (const OpenSource &source : sources) {
        struct stat now {};
        if (::stat(source.recorded->source.c_str(), &now) != 0 || !sameContent(now, source.info))
            return failure(ESTALE, QStringLiteral("source changed during verification"));
    }

    asset.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    asset.contentIdentifier = live->contentIdentifier;
    asset.createdAtMs = QDateTime::currentMSecsSinceEpoch();

    if (const int error = ops_->makeDirectory(staging_.get(), asset.uuid.c_str()); error != 0)
        return failure(error, QStringLiteral("create staging folder"));
    asset.folderCreated = true;
    int opened = -1;
    const int openError = ops_->openDirectory(staging_.get(), asset.uuid.c_str(), &opened);
    UniqueFd assetDir(opened);
    if (openError != 0)
        return failure(openError, QStringLiteral("open staging folder"));

    std::vector<CopyResult> results(sources.size());
    std::atomic<bool> abort{false};
    std::vector<std::future<CopyResult>> pending;
    for (std::size_t i = 1; i < sources.size() && ops_->copiesInParallel(); ++i) {
        try {
            pending.push_back(std::async(std::launch::async, [this, &sources, &assetDir, &abort, i] {
                return copyResource(sources[i], assetDir.get(), abort);
            }));
        } catch (const std::system_error &) {
            break;   // no thread to be had: the rest is copied here
        }
    }
    results[0] = copyResource(sources[0], assetDir.get(), abort);
    if (results[0].error != 0)
        abort = true;
    for (std::size_t i = 1; i < sources.size(); ++i) {
        results[i] = i <= pending.size() ? pending[i - 1].get() : copyResource(sources[i], assetDir.get(), abort);
        if (results[i].error != 0)
            abort = true;
    }
    for (const CopyResult &result : results) {
        if (result.error != 0 && result.error != ECANCELED)
            return failure(result.error, result.what);
    }
    for (const CopyResult &result : results) {
        if (result.error != 0)
            return failure(result.error, result.what);
    }
    for (std::size_t i = 0; i < sources.size(); ++i)
        asset.resources.push_back({sources[i].recorded->type, sources[i].recorded->storedName, results[i].size,
                                   results[i].sha256});

    if (const int error = ops_->syncDirectory(assetDir.get()); error != 0)
        return failure(error, QStringLiteral("sync staged asset folder"));
    if (cancelled_)
        return failure(ECANCELED, QStringLiteral("library closed during the change"));
    if (const int error = ops_->renameNoReplace(staging_.get(), asset.uuid.c_str(), assets_.get(), asset.uuid.c_str());
        error != 0)
        return failure(error, QStringLiteral("move asset folder into place"));
    asset.published = true;
    if (const int error = ops_->syncDirectory(assets_.get()); error != 0)
        return failure(error, QStringLiteral("sync assets folder"));
    if (const int error = ops_->syncDirectory(staging_.get()); error != 0)
        return failure(error, QStringLiteral("sync staging folder"));
    return std::nullopt;
}

CopyResult SqlitePhotoLibraryState::copyResource(const OpenSource &source, int assetDirFd,
                                                 const std::atomic<bool> &abort) const
{
    CopyResult result;
    auto fail = [&result](int error, const char *what) {
        result.error = error;
        result.what = QString::fromLatin1(what);
        return result;
    };
    int fd = -1;
    const int createError = ops_->createFile(assetDirFd, source.recorded->storedName.c_str(), &fd);
    UniqueFd destination(fd);
    if (createError != 0)
        return fail(createError, "create staged file");

    const std::int64_t expected = source.info.st_size;
    // A shared-extent clone costs no data writes where the file system has
    // them; the bytes are still read once, for the hash.
    const bool cloned = expected > 0 && ops_->cloneFile(destination.get(), source.fd.get()) == 0;
    // OpenSSL's SHA-256 uses the CPU's SHA extensions; Qt's own is several
    // times slower, which shows on large movies.
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hash(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!hash || EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) != 1)
        return fail(ENOMEM, "start hash");
    const std::unique_ptr<char[]> buffer(new char[copyChunkBytes]);
    std::int64_t offset = 0;
    std::int64_t flushedUpTo = 0;
    while (offset < expected) {
        if (abort || cancelled_)
            return fail(ECANCELED, "copy abandoned");
        const std::size_t want = std::size_t(std::min<std::int64_t>(expected - offset, copyChunkBytes));
        std::size_t got = 0;
        if (const int error = ops_->read(source.fd.get(), buffer.get(), want, offset, &got); error != 0)
            return fail(error, "read source");
        if (got == 0)
            return fail(ESTALE, "source shrank while copying");
        if (EVP_DigestUpdate(hash.get(), buffer.get(), got) != 1)
            return fail(EIO, "hash source");
        for (std::size_t done = 0; !cloned && done < got;) {
            std::size_t written = 0;
            if (const int error = ops_->write(destination.get(), buffer.get() + done, got - done, &written); error != 0)
                return fail(error, "write staged file");
            if (written == 0)
                return fail(EIO, "write staged file made no progress");
            done += written;
        }
        offset += std::int64_t(got);
        // Start the write-back while the rest is hashed, so that the fsync
        // below waits for little more than the last chunks. Only a hint:
        // errors surface at the fsync.
        if (!cloned && offset - flushedUpTo >= writeBackBytes) {
            ::sync_file_range(destination.get(), flushedUpTo, offset - flushedUpTo, SYNC_FILE_RANGE_WRITE);
            flushedUpTo = offset;
        }
    }

    struct stat after {};
    if (::fstat(destination.get(), &after) != 0)
        return fail(errno, "stat staged file");
    if (after.st_size != expected)
        return fail(EIO, "staged file size differs from the source");
    if (::fstat(source.fd.get(), &after) != 0)
        return fail(errno, "stat source");
    if (!sameContent(after, source.info) || after.st_ctim.tv_sec != source.info.st_ctim.tv_sec
        || after.st_ctim.tv_nsec != source.info.st_ctim.tv_nsec)
        return fail(ESTALE, "source changed while copying");
    if (const int error = ops_->syncFile(destination.get()); error != 0)
        return fail(error, "sync staged file");
    if (const int error = destination.closeChecked(); error != 0)
        return fail(error, "close staged file");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(hash.get(), digest, &digestLength) != 1 || digestLength != 32)
        return fail(EIO, "finish hash");
    result.size = expected;
    result.sha256 = QByteArray(reinterpret_cast<const char *>(digest), int(digestLength));
    return result;
}

Outcome SqlitePhotoLibraryState::writeCatalogue(const std::vector<StagedAsset> &assets)
{
    auto hook = [this](CatalogueStep step, const char *what) -> Outcome {
        if (const int error = ops_->catalogueStep(step); error != 0)
            return failure(error, QString::fromLatin1(what));
        return std::nullopt;
    };
    auto rollBack = [this](Outcome error) {
        if (db_ && !sqlite3_get_autocommit(db_))
            exec("ROLLBACK", "catalogue: roll back");
        // After an I/O error the connection's state is not worth trusting:
        // once the change's files are gone the catalogue is opened afresh
        // (rolling back a journal left behind, if any).
        if (error && error->code != EBUSY)
            reopenPending_ = true;
        return error;
    };

    if (auto error = hook(CatalogueStep::begin, "catalogue: begin"))
        return rollBack(error);
    if (auto error = exec("BEGIN IMMEDIATE", "catalogue: begin"))
        return rollBack(error);
    for (const StagedAsset &asset : assets) {
        if (auto error = hook(CatalogueStep::insertAsset, "catalogue: insert asset"))
            return rollBack(error);
        {
            Statement insert(db_, "INSERT INTO asset (uuid, created_at_ms, content_identifier) VALUES (?1, ?2, ?3)");
            insert.bindText(1, QByteArray::fromStdString(asset.uuid));
            insert.bindInt(2, asset.createdAtMs);
            insert.bindText(3, asset.contentIdentifier.toUtf8());
            if (auto error = sqlite(insert.step(), "catalogue: insert asset"))
                return rollBack(error);
        }
        const sqlite3_int64 assetId = sqlite3_last_insert_rowid(db_);
        for (const StagedResource &resource : asset.resources) {
            if (auto error = hook(CatalogueStep::insertResource, "catalogue: insert resource"))
                return rollBack(error);
            Statement insert(db_, "INSERT INTO resource (asset_id, type, original_filename, original_filename_text,"
                                  " stored_path, size, sha256) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
            const std::string storedPath = std::string(assetsName) + '/' + asset.uuid + '/' + resource.storedName;
            insert.bindInt(1, assetId);
            insert.bindInt(2, static_cast<int>(resource.type));
            insert.bindBlob(3, resource.storedName.data(), resource.storedName.size());
            QStringDecoder utf8(QStringDecoder::Utf8);
            const QString text = utf8.decode(QByteArrayView(resource.storedName.data(), qsizetype(resource.storedName.size())));
            if (utf8.hasError())
                insert.bindNull(4);
            else
                insert.bindText(4, QByteArray::fromStdString(resource.storedName));
            insert.bindBlob(5, storedPath.data(), storedPath.size());
            insert.bindInt(6, resource.size);
            insert.bindBlob(7, resource.sha256.constData(), std::size_t(resource.sha256.size()));
            if (auto error = sqlite(insert.step(), "catalogue: insert resource"))
                return rollBack(error);
        }
    }
    if (cancelled_)
        return rollBack(failure(ECANCELED, QStringLiteral("library closed during the change")));
    if (auto error = hook(CatalogueStep::commit, "catalogue: commit"))
        return rollBack(error);
    if (auto error = exec("COMMIT", "catalogue: commit"))
        return rollBack(error);
    return std::nullopt;
}

void SqlitePhotoLibraryState::discard(std::vector<StagedAsset> &assets)
{
    for (StagedAsset &asset : assets) {
        if (asset.published && assets_.valid())
            removeTree(assets_.get(), asset.uuid.c_str(), maxRemoveDepth - 1);
        else if (asset.folderCreated && staging_.valid())
            removeTree(staging_.get(), asset.uuid.c_str(), maxRemoveDepth - 1);
    }
    assets.clear();
}

// --- the public object

class SqlitePhotoLibrary::Worker final {
public:
    explicit Worker(std::shared_ptr<SqlitePhotoLibraryState> state) : state_(std::move(state)) {}

    ~Worker()
    {
        state_->stop();
        std::lock_guard lock(startMutex_);
        if (!thread_.joinable())
            return;
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();   // dropped from its own callback: the thread holds the state
        else
            thread_.join();
    }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    void post(SqlitePhotoLibraryState::Task task)
    {
        {
            std::lock_guard lock(startMutex_);
            if (!thread_.joinable())
                thread_ = std::thread([state = state_] { state->runLoop(); });
        }
        state_->post(std::move(task));
    }

    const std::shared_ptr<SqlitePhotoLibraryState> &state() const { return state_; }

private:
    std::shared_ptr<SqlitePhotoLibraryState> state_;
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
        std::make_shared<SqlitePhotoLibraryState>(std::move(location), std::move(verifier), std::move(fileOps))))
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
    return worker_->state()->location();
}

void SqlitePhotoLibrary::requestAuthorization(PhotoAccessLevel, AuthorizationHandler handler)
{
    // Add-only and read-write ask the same of the folder: the app never reads
    // the library back.
    auto answer = [state = worker_->state().get(), handler = std::move(handler)] {
        const PhotoAuthorizationStatus status = state->authorizationStatus();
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
    SqlitePhotoLibraryState *state = worker_->state().get();
    worker_->post({[state, shared, finish] { finish(state->applyChange(shared->first)); },
                   [finish] { finish(failure(ECANCELED, QStringLiteral("library closed before the change ran"))); }});
}

} // namespace jiyu::library
