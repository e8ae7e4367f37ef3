#include "catalogue.h"

#include "posix/files.h"

#include "libraryfileops.h"

#include <QLoggingCategory>
#include <QDateTime>
#include <QStringDecoder>
#include <QStringList>
#include <QUuid>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace jiyu::library {

using namespace platform;

namespace {

Q_LOGGING_CATEGORY(lcCatalogue, "jiyu.library.catalogue", QtInfoMsg)

// 2 added the catalogue's identity; a version-1 catalogue gets one when it
// is first opened. Catalogues now live on the machine that made them and
// are never shared with earlier versions.
constexpr int schemaVersion = 2;
constexpr int busyTimeoutMs = 15000;
constexpr char assetsFolder[] = "assets";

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
)sql";

constexpr const char *identitySql = "CREATE TABLE catalogue_identity (id TEXT NOT NULL CHECK (length(id) = 36)) STRICT";

std::string newIdentity()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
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

// What the file holds is wrong, as opposed to a lock or an I/O error that
// may pass.
bool isDamage(int rc)
{
    switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
    case SQLITE_ERROR:   // also a schema that does not parse
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
        return true;
    default:
        return false;
    }
}

class Statement final {
public:
    Statement(sqlite3 *db, const char *sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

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
    void reset()
    {
        if (stmt_)
            sqlite3_reset(stmt_);
    }

private:
    void track(int rc)
    {
        if (rc_ == SQLITE_OK && rc != SQLITE_OK)
            rc_ = rc;
    }

    sqlite3_stmt *stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

} // namespace

Catalogue::Catalogue(std::shared_ptr<LibraryFileOps> ops) : ops_(std::move(ops)) {}

Catalogue::~Catalogue()
{
    close();
}

void Catalogue::close()
{
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

bool Catalogue::stillInPlace(int rootFd) const
{
    struct stat info {};
    return ::fstatat(rootFd, fileName, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) && info.st_ino == inode_;
}

bool Catalogue::lastFailureWasMoved() const
{
    return lastRc_ == SQLITE_READONLY_DBMOVED;
}

QString Catalogue::strayNames(int dirFd)
{
    QStringList found;
    for (const char *suffix : names) {
        const std::string name = std::string(fileName) + suffix;
        struct stat info {};
        if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(info.st_mode))
            continue;
        const char *what = S_ISFIFO(info.st_mode) ? "a FIFO"
            : S_ISDIR(info.st_mode)               ? "a folder"
            : S_ISLNK(info.st_mode)               ? "a symbolic link"
            : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? "a device"
                                                             : "not a regular file";
        found << QStringLiteral("%1 at %2").arg(QLatin1String(what), QString::fromStdString(name));
    }
    return found.join(QStringLiteral(", "));
}

Outcome Catalogue::sqlite(int rc, const char *what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        lastRc_ = rc;
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW)
        return std::nullopt;
    const int code = errnoFromSqlite(db_, rc);
    PhotoLibraryError error = failure(code, QString::fromLatin1(what));
    error.message += QStringLiteral(": %1").arg(QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
    return error;
}

Outcome Catalogue::exec(const char *sql, const char *what)
{
    return sqlite(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), what);
}

// The catalogue is opened through the library folder's descriptor, by a
// short plain path: SQLite's own path handling would refuse a library whose
// path is longer than 512 bytes, and a name that reads as a URI stays a name.
// This VFS is the system's "unix" one, but for taking the name as given.
using OpenCall = int (*)(const char *, int, int);
std::atomic<OpenCall> systemOpen{nullptr};

// Every file SQLite opens goes through the unix VFS's "open"; for the
// catalogue's own names it must never block, nor reach anything but a
// regular file: a FIFO planted at the journal's name between the check of
// the names and SQLite's open would otherwise stall the read of its header
// for ever. O_NONBLOCK changes nothing for a regular file.
int guardedOpen(const char *path, int flags, int mode)
{
    const char *slash = std::strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    const OpenCall open = systemOpen.load();
    if (std::strncmp(name, Catalogue::fileName, std::strlen(Catalogue::fileName)) != 0)
        return open(path, flags, mode);
    const int fd = open(path, flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY, mode);
    if (fd < 0)
        return fd;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0)
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

sqlite3_vfs *plainPathVfs()
{
    static sqlite3_vfs *const vfs = [] {
        sqlite3_vfs *base = sqlite3_vfs_find("unix");
        if (!base)
            return static_cast<sqlite3_vfs *>(nullptr);
        // The unix VFSes share one table of system calls; the guard passes
        // every other name through unchanged.
        if (base->iVersion >= 3 && base->xGetSystemCall && base->xSetSystemCall) {
            systemOpen = reinterpret_cast<OpenCall>(base->xGetSystemCall(base, "open"));
            if (systemOpen.load())
                base->xSetSystemCall(base, "open", reinterpret_cast<sqlite3_syscall_ptr>(&guardedOpen));
        }
        static sqlite3_vfs plain = *base;
        plain.zName = "jiyu-plain-path";
        plain.pNext = nullptr;
        plain.xFullPathname = [](sqlite3_vfs *, const char *name, int size, char *out) {
            const std::size_t length = std::strlen(name);
            if (name[0] != '/' || length + 1 > std::size_t(size))
                return SQLITE_CANTOPEN;
            std::memcpy(out, name, length + 1);
            return SQLITE_OK;
        };
        return sqlite3_vfs_register(&plain, 0) == SQLITE_OK ? &plain : nullptr;
    }();
    return vfs;
}

Outcome Catalogue::connect(int rootFd, bool create)
{
    close();
    lastRc_ = SQLITE_OK;
    struct stat info {};
    if (const QString stray = strayNames(rootFd); !stray.isEmpty())
        return failure(EINVAL, QStringLiteral("catalogue: %1").arg(stray));
    sqlite3_vfs *vfs = plainPathVfs();
    if (!vfs)
        return failure(ENOSYS, QStringLiteral("no unix VFS in this SQLite"));
    const std::string path = posix::pathThrough(rootFd, fileName);
    const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX
                                       | SQLITE_OPEN_EXRESCODE,
                                   vfs->zName);
    if (rc != SQLITE_OK) {
        Outcome error = sqlite(rc, "open catalogue");
        close();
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
    if (!outcome && ::fstatat(rootFd, fileName, &info, AT_SYMLINK_NOFOLLOW) != 0)
        outcome = failure(errno, QStringLiteral("stat catalogue"));
    if (outcome) {
        close();
        return outcome;
    }
    inode_ = info.st_ino;
    return std::nullopt;
}

Catalogue::Health Catalogue::open(int rootFd)
{
    Health health;
    auto damaged = [this, &health](const QString &why) {
        close();
        health.damage = why;
        return health;
    };
    // Nothing SQLite would open may be other than a regular file: that is
    // damage like any other, healed by moving it aside.
    if (const QString stray = strayNames(rootFd); !stray.isEmpty())
        return damaged(stray);
    struct stat info {};
    if (::fstatat(rootFd, fileName, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            health.missing = true;
        else
            health.error = failure(errno, QStringLiteral("stat catalogue"));
        return health;
    }
    if (auto error = connect(rootFd, false)) {
        // Only what the file holds counts as damage; a locked or unreadable
        // catalogue is left alone.
        if (isDamage(lastRc_))
            return damaged(QString::fromUtf8(sqlite3_errstr(lastRc_)));
        // Moved aside by another process mending it meanwhile.
        if (::fstatat(rootFd, fileName, &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            health.missing = true;
            return health;
        }
        health.error = error;
        return health;
    }
    auto firstText = [this](const char *sql, int *rc) {
        Statement statement(db_, sql);
        *rc = statement.step();
        return *rc == SQLITE_ROW ? QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement.get(), 0)))
                                 : QString();
    };
    int rc = SQLITE_OK;
    const QString version = firstText("PRAGMA user_version", &rc);
    if (rc != SQLITE_ROW) {
        if (isDamage(rc))
            return damaged(QStringLiteral("unreadable: %1").arg(QString::fromUtf8(sqlite3_errstr(rc))));
        health.error = sqlite(rc, "catalogue: read version");
        close();
        return health;
    }
    if (version.toInt() > schemaVersion) {
        health.error = failure(EPROTO, QStringLiteral("catalogue written by a newer version (%1)").arg(version));
        close();
        return health;
    }
    if (version.toInt() == 0) {
        // Never filled in: a first open cut short before its schema committed.
        close();
        health.missing = true;
        return health;
    }
    if (auto error = readIdentity()) {
        if (isDamage(lastRc_))
            return damaged(QStringLiteral("identity unreadable: %1").arg(error->message));
        health.error = error;
        close();
        return health;
    }
    return health;
}

// The identity of a version-2 catalogue; a version-1 catalogue is given one,
// in a transaction of its own that checks the version again, since another
// process may be doing the same.
Outcome Catalogue::readIdentity()
{
    identity_.clear();
    auto read = [this]() -> Outcome {
        Statement select(db_, "SELECT id FROM catalogue_identity LIMIT 1");
        const int rc = select.step();
        if (rc == SQLITE_ROW) {
            if (const unsigned char *id = sqlite3_column_text(select.get(), 0))
                identity_ = reinterpret_cast<const char *>(id);
            return std::nullopt;
        }
        if (rc == SQLITE_DONE) {
            lastRc_ = SQLITE_CORRUPT;
            return failure(EIO, QStringLiteral("catalogue has no identity"));
        }
        return sqlite(rc, "catalogue: read identity");
    };
    Statement version(db_, "PRAGMA user_version");
    if (version.step() == SQLITE_ROW && sqlite3_column_int(version.get(), 0) >= 2) {
        version.reset();
        return read();
    }
    version.reset();
    if (auto error = exec("BEGIN IMMEDIATE", "catalogue: begin"))
        return error;
    Outcome outcome;
    Statement again(db_, "PRAGMA user_version");
    const bool upgrade = again.step() == SQLITE_ROW && sqlite3_column_int(again.get(), 0) == 1;
    again.reset();
    if (upgrade) {
        outcome = exec(identitySql, "catalogue: add identity");
        if (!outcome) {
            Statement insert(db_, "INSERT INTO catalogue_identity (id) VALUES (?1)");
            insert.bindText(1, QByteArray::fromStdString(newIdentity()));
            outcome = sqlite(insert.step(), "catalogue: add identity");
        }
        if (!outcome)
            outcome = exec("PRAGMA user_version = 2", "catalogue: set version");
    }
    if (!outcome)
        outcome = exec("COMMIT", "catalogue: commit");
    if (outcome) {
        if (!sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return outcome;
    }
    return read();
}

Outcome Catalogue::create(int rootFd)
{
    struct stat info {};
    if (::fstatat(rootFd, fileName, &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_size > 0) {
        // Never over a catalogue that holds anything: that one is moved
        // aside first.
        return failure(EEXIST, QStringLiteral("catalogue exists"));
    }
    // A journal whose catalogue is gone would be rolled back into the new
    // one: it is kept aside with a name of its own instead.
    const std::string journal = std::string(fileName) + "-journal";
    if (::fstatat(rootFd, journal.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        const std::string aside = "catalogue.orphan-"
            + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")).toStdString() + ".sqlite-journal";
        if (const int error = ops_->renameNoReplace(rootFd, journal.c_str(), rootFd, aside.c_str()); error != 0)
            return failure(error, QStringLiteral("move an orphaned journal aside"));
    }
    if (auto error = connect(rootFd, true))
        return error;
    auto rollBack = [this](Outcome error) {
        if (db_ && !sqlite3_get_autocommit(db_))
            exec("ROLLBACK", "catalogue: roll back");
        close();
        return error;
    };
    if (auto error = exec("BEGIN IMMEDIATE", "catalogue: begin"))
        return rollBack(error);
    if (auto error = exec(schemaSql, "catalogue: create tables"))
        return rollBack(error);
    if (auto error = exec(identitySql, "catalogue: create tables"))
        return rollBack(error);
    const std::string identity = newIdentity();
    {
        Statement insertIdentity(db_, "INSERT INTO catalogue_identity (id) VALUES (?1)");
        insertIdentity.bindText(1, QByteArray::fromStdString(identity));
        if (auto error = sqlite(insertIdentity.step(), "catalogue: set identity"))
            return rollBack(error);
    }
    if (auto error = exec("PRAGMA user_version = 2", "catalogue: set version"))
        return rollBack(error);
    if (const int error = ops_->catalogueStep(CatalogueStep::commit); error != 0)
        return rollBack(failure(error, QStringLiteral("catalogue: commit")));
    if (auto error = exec("COMMIT", "catalogue: commit"))
        return rollBack(error);
    identity_ = identity;
    return std::nullopt;
}

Outcome Catalogue::moveAside(int rootFd, std::string *movedTo)
{
    close();
    movedTo->clear();
    std::vector<std::string> present;
    for (const char *suffix : names) {
        const std::string name = std::string(fileName) + suffix;
        struct stat info {};
        if (::fstatat(rootFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // A first open cut short leaves an empty file: nothing to keep.
        if (*suffix == '\0' && S_ISREG(info.st_mode) && info.st_size == 0 && ::unlinkat(rootFd, name.c_str(), 0) == 0)
            continue;
        present.push_back(suffix);
    }
    if (present.empty())
        return std::nullopt;
    const std::string stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss")).toStdString();
    for (int attempt = 1; attempt < 100; ++attempt) {
        const std::string base = "catalogue.damaged-" + stamp + (attempt > 1 ? '-' + std::to_string(attempt) : std::string()) + ".sqlite";
        bool taken = false;
        for (const char *suffix : names) {
            struct stat info {};
            taken = taken || ::fstatat(rootFd, (base + suffix).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        }
        if (taken)
            continue;
        // The catalogue's companions belong to it: the new catalogue must not
        // take a journal for its own.
        for (const std::string &suffix : present) {
            const std::string from = std::string(fileName) + suffix;
            const std::string to = base + suffix;
            if (const int error = ops_->renameNoReplace(rootFd, from.c_str(), rootFd, to.c_str()); error != 0)
                return failure(error, QStringLiteral("move %1 aside").arg(QString::fromStdString(from)));
        }
        if (const int synced = ops_->syncDirectory(rootFd); synced != 0)
            return failure(synced, QStringLiteral("sync library folder"));
        *movedTo = base;
        return std::nullopt;
    }
    return failure(EEXIST, QStringLiteral("no free name for the damaged catalogue"));
}

std::optional<Catalogue::AssetRows> Catalogue::assetRows(bool *damaged)
{
    if (damaged)
        *damaged = false;
    // The UUID index covers the query and gives the rows in key order.
    Statement all(db_, "SELECT uuid FROM asset ORDER BY uuid");
    AssetRows rows;
    int rc = SQLITE_OK;
    while ((rc = all.step()) == SQLITE_ROW) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(all.get(), 0));
        if (!text)
            continue;
        const std::string_view uuid(text, std::size_t(sqlite3_column_bytes(all.get(), 0)));
        if (const std::optional<AssetKey> key = AssetKey::parse(uuid))
            rows.keys.push_back(*key);
        else
            rows.malformed.emplace_back(uuid);
    }
    if (rc != SQLITE_DONE) {
        qCDebug(lcCatalogue) << "catalogue not readable:" << sqlite3_errmsg(db_);
        if (damaged)
            *damaged = isDamage(rc);
        return std::nullopt;
    }
    if (!std::is_sorted(rows.keys.begin(), rows.keys.end()))
        std::sort(rows.keys.begin(), rows.keys.end());
    return rows;
}

std::optional<bool> Catalogue::holdsAsset(const std::string &uuid)
{
    Statement one(db_, "SELECT 1 FROM asset WHERE uuid = ?1");
    one.bindText(1, QByteArray::fromStdString(uuid));
    const int rc = one.step();
    if (rc == SQLITE_ROW || rc == SQLITE_DONE)
        return rc == SQLITE_ROW;
    qCDebug(lcCatalogue) << "catalogue not readable:" << sqlite3_errmsg(db_);
    return std::nullopt;
}

Outcome Catalogue::insert(const std::vector<StagedAsset> &assets)
{
    Statement insertAsset(db_, "INSERT INTO asset (uuid, created_at_ms, content_identifier) VALUES (?1, ?2, ?3)");
    Statement insertResource(db_, "INSERT INTO resource (asset_id, type, original_filename, original_filename_text,"
                                  " stored_path, size, sha256) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    for (const StagedAsset &asset : assets) {
        if (const int error = ops_->catalogueStep(CatalogueStep::insertAsset); error != 0)
            return failure(error, QStringLiteral("catalogue: insert asset"));
        insertAsset.reset();
        insertAsset.bindText(1, QByteArray::fromStdString(asset.uuid));
        insertAsset.bindInt(2, asset.createdAtMs);
        insertAsset.bindText(3, asset.contentIdentifier.toUtf8());
        if (auto error = sqlite(insertAsset.step(), "catalogue: insert asset"))
            return error;
        const sqlite3_int64 assetId = sqlite3_last_insert_rowid(db_);
        for (const StagedResource &resource : asset.resources) {
            if (const int error = ops_->catalogueStep(CatalogueStep::insertResource); error != 0)
                return failure(error, QStringLiteral("catalogue: insert resource"));
            const std::string storedPath = std::string(assetsFolder) + '/' + asset.uuid + '/' + resource.storedName;
            insertResource.reset();
            insertResource.bindInt(1, assetId);
            insertResource.bindInt(2, static_cast<int>(resource.type));
            insertResource.bindBlob(3, resource.storedName.data(), resource.storedName.size());
            QStringDecoder utf8(QStringDecoder::Utf8);
            const QString text = utf8.decode(QByteArrayView(resource.storedName.data(), qsizetype(resource.storedName.size())));
            if (utf8.hasError())
                insertResource.bindNull(4);
            else
                insertResource.bindText(4, QByteArray::fromStdString(resource.storedName));
            insertResource.bindBlob(5, storedPath.data(), storedPath.size());
            insertResource.bindInt(6, resource.size);
            insertResource.bindBlob(7, resource.sha256.constData(), std::size_t(resource.sha256.size()));
            if (auto error = sqlite(insertResource.step(), "catalogue: insert resource"))
                return error;
        }
    }
    return std::nullopt;
}

Outcome Catalogue::record(const std::vector<StagedAsset> &assets, const std::atomic<bool> &cancelled, bool *commitTried)
{
    auto rollBack = [this](Outcome error) {
        if (db_ && !sqlite3_get_autocommit(db_))
            exec("ROLLBACK", "catalogue: roll back");
        // After an I/O error the connection's state is not worth trusting:
        // the catalogue is opened afresh (rolling back a journal left
        // behind, if any).
        if (error && error->code != EBUSY)
            reopenPending_ = true;
        return error;
    };

    if (const int error = ops_->catalogueStep(CatalogueStep::begin); error != 0)
        return rollBack(failure(error, QStringLiteral("catalogue: begin")));
    if (auto error = exec("BEGIN IMMEDIATE", "catalogue: begin"))
        return rollBack(error);
    if (auto error = insert(assets))
        return rollBack(error);
    if (cancelled)
        return rollBack(failure(ECANCELED, QStringLiteral("library closed during the change")));
    if (const int error = ops_->catalogueStep(CatalogueStep::commit); error != 0)
        return rollBack(failure(error, QStringLiteral("catalogue: commit")));
    if (commitTried)
        *commitTried = true;
    if (auto error = exec("COMMIT", "catalogue: commit"))
        return rollBack(error);
    return std::nullopt;
}

Outcome Catalogue::forget(const std::vector<std::string> &uuids)
{
    if (uuids.empty())
        return std::nullopt;
    if (auto error = exec("BEGIN IMMEDIATE", "catalogue: begin"))
        return error;
    Outcome outcome;
    {
        Statement drop(db_, "DELETE FROM asset WHERE uuid = ?1");
        for (const std::string &uuid : uuids) {
            drop.reset();
            drop.bindText(1, QByteArray::fromStdString(uuid));
            if ((outcome = sqlite(drop.step(), "catalogue: drop rows")))
                break;
        }
    }
    if (!outcome)
        outcome = exec("COMMIT", "catalogue: commit");
    if (outcome && db_ && !sqlite3_get_autocommit(db_))
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return outcome;
}

} // namespace jiyu::library
