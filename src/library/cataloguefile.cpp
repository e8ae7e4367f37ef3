#include "cataloguefile.h"

#include "cataloguestatement.h"
#include "libraryfileops.h"
#include "posix/files.h"

#include <QDateTime>
#include <QStringList>
#include <QUuid>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace jiyu::library {

namespace {


// 2 added the catalogue's identity; a version-1 catalogue gets one when it
// is first opened. Catalogues now live on the machine that made them and
// are never shared with earlier versions.
constexpr int schemaVersion = 2;
constexpr int busyTimeoutMs = 15000;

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
    case SQLITE_FULL: return ENOSPC;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return EBUSY;
    case SQLITE_READONLY: return EROFS;
    case SQLITE_PERM:
    case SQLITE_AUTH: return EACCES;
    case SQLITE_NOMEM: return ENOMEM;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
        if (db && sqlite3_system_errno(db) > 0)
            return sqlite3_system_errno(db);
        return EIO;
    default: return EIO;
    }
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
    if (std::strncmp(name, CatalogueFile::fileName, std::strlen(CatalogueFile::fileName)) != 0)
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

} // namespace

// What the file holds is wrong, as opposed to a lock or an I/O error that
// may pass.
bool CatalogueFile::isDamage(int rc)
{
    switch (rc & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
    case SQLITE_ERROR: // also a schema that does not parse
    case SQLITE_MISMATCH:
    case SQLITE_RANGE: return true;
    default: return false;
    }
}

CatalogueFile::CatalogueFile(std::shared_ptr<LibraryFileOps> ops) : ops_(std::move(ops)) {}

CatalogueFile::~CatalogueFile()
{
    close();
}

void CatalogueFile::close()
{
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

bool CatalogueFile::stillInPlace(int rootFd) const
{
    struct stat info {};
    return ::fstatat(rootFd, fileName, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)
        && info.st_ino == inode_;
}

bool CatalogueFile::lastFailureWasMoved() const
{
    return lastRc_ == SQLITE_READONLY_DBMOVED;
}

QString CatalogueFile::strayNames(int dirFd)
{
    QStringList found;
    for (const char *suffix : names) {
        const std::string name = std::string(fileName) + suffix;
        struct stat info {};
        if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(info.st_mode))
            continue;
        const char *what = S_ISFIFO(info.st_mode)            ? "a FIFO"
            : S_ISDIR(info.st_mode)                          ? "a folder"
            : S_ISLNK(info.st_mode)                          ? "a symbolic link"
            : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? "a device"
                                                             : "not a regular file";
        found << QStringLiteral("%1 at %2").arg(QLatin1String(what), QString::fromStdString(name));
    }
    return found.join(QStringLiteral(", "));
}

Outcome CatalogueFile::sqlite(int rc, const char *what)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        lastRc_ = rc;
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW)
        return std::nullopt;
    const int code = errnoFromSqlite(db_, rc);
    LibraryError error = failure(code, QString::fromLatin1(what));
    error.message += QStringLiteral(": %1").arg(QString::fromUtf8(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
    return error;
}

Outcome CatalogueFile::exec(const char *sql, const char *what)
{
    return sqlite(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), what);
}

Outcome CatalogueFile::connect(int rootFd, bool create)
{
    close();
    lastRc_ = SQLITE_OK;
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
    Outcome outcome = rc == SQLITE_OK ? configure(rootFd) : sqlite(rc, "open catalogue");
    if (outcome)
        close();
    return outcome;
}

// The connection's settings, and the inode of the file it opened.
Outcome CatalogueFile::configure(int rootFd)
{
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
    if (auto error = exec("PRAGMA journal_mode = DELETE", "catalogue: journal mode"))
        return error;
    if (auto error = exec("PRAGMA synchronous = EXTRA", "catalogue: synchronous"))
        return error;
    if (auto error = exec("PRAGMA foreign_keys = ON", "catalogue: foreign keys"))
        return error;
    struct stat info {};
    if (::fstatat(rootFd, fileName, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return failure(errno, QStringLiteral("stat catalogue"));
    inode_ = info.st_ino;
    return std::nullopt;
}

// Each step below either carries on (true) or has said in health why not
// (false), closing what it opened.
CatalogueFile::Health CatalogueFile::open(int rootFd)
{
    Health health;
    if (lookAtNames(rootFd, health) && connectExisting(rootFd, health) && checkVersion(health))
        checkIdentity(health);
    return health;
}

bool CatalogueFile::damaged(Health &health, const QString &why)
{
    close();
    health.damage = why;
    return false;
}

bool CatalogueFile::unusable(Health &health, Outcome error)
{
    health.error = std::move(error);
    close();
    return false;
}

// Nothing SQLite would open may be other than a regular file: that is
// damage like any other, healed by moving it aside.
bool CatalogueFile::lookAtNames(int rootFd, Health &health)
{
    if (const QString stray = strayNames(rootFd); !stray.isEmpty())
        return damaged(health, stray);
    struct stat info {};
    if (::fstatat(rootFd, fileName, &info, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno == ENOENT)
        health.missing = true;
    else
        health.error = failure(errno, QStringLiteral("stat catalogue"));
    return false;
}

bool CatalogueFile::connectExisting(int rootFd, Health &health)
{
    auto error = connect(rootFd, false);
    if (!error)
        return true;
    // Only what the file holds counts as damage; a locked or unreadable
    // catalogue is left alone.
    if (isDamage(lastRc_))
        return damaged(health, QString::fromUtf8(sqlite3_errstr(lastRc_)));
    // Moved aside by another process mending it meanwhile.
    struct stat info {};
    if (::fstatat(rootFd, fileName, &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        health.missing = true;
        return false;
    }
    health.error = error;
    return false;
}

bool CatalogueFile::checkVersion(Health &health)
{
    int rc = SQLITE_OK;
    QString version;
    {
        CatalogueStatement statement(db_, "PRAGMA user_version");
        rc = statement.step();
        if (rc == SQLITE_ROW)
            version = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement.get(), 0)));
    }
    if (rc != SQLITE_ROW) {
        if (isDamage(rc))
            return damaged(health, QStringLiteral("unreadable: %1").arg(QString::fromUtf8(sqlite3_errstr(rc))));
        return unusable(health, sqlite(rc, "catalogue: read version"));
    }
    if (version.toInt() > schemaVersion)
        return unusable(health,
                        failure(EPROTO, QStringLiteral("catalogue written by a newer version (%1)").arg(version)));
    if (version.toInt() == 0) {
        // Never filled in: a first open cut short before its schema committed.
        close();
        health.missing = true;
        return false;
    }
    return true;
}

bool CatalogueFile::checkIdentity(Health &health)
{
    auto error = readIdentity();
    if (!error)
        return true;
    if (isDamage(lastRc_))
        return damaged(health, QStringLiteral("identity unreadable: %1").arg(error->message));
    return unusable(health, error);
}

// The identity of a version-2 catalogue; a version-1 catalogue is given one,
// in a transaction of its own that checks the version again, since another
// process may be doing the same.
Outcome CatalogueFile::readIdentity()
{
    identity_.clear();
    auto read = [this]() -> Outcome {
        CatalogueStatement select(db_, "SELECT id FROM catalogue_identity LIMIT 1");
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
    CatalogueStatement version(db_, "PRAGMA user_version");
    if (version.step() == SQLITE_ROW && sqlite3_column_int(version.get(), 0) >= 2) {
        version.reset();
        return read();
    }
    version.reset();
    if (auto error = exec("BEGIN IMMEDIATE", "catalogue: begin"))
        return error;
    Outcome outcome;
    CatalogueStatement again(db_, "PRAGMA user_version");
    const bool upgrade = again.step() == SQLITE_ROW && sqlite3_column_int(again.get(), 0) == 1;
    again.reset();
    if (upgrade) {
        outcome = exec(identitySql, "catalogue: add identity");
        if (!outcome) {
            CatalogueStatement insert(db_, "INSERT INTO catalogue_identity (id) VALUES (?1)");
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

Outcome CatalogueFile::create(int rootFd)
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
            + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")).toStdString()
            + ".sqlite-journal";
        if (const int error = moveNoReplace(*ops_, rootFd, journal.c_str(), rootFd, aside.c_str()); error != 0)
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
        CatalogueStatement insertIdentity(db_, "INSERT INTO catalogue_identity (id) VALUES (?1)");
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

Outcome CatalogueFile::moveAside(int rootFd, std::string *movedTo)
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
        const std::string base =
            "catalogue.damaged-" + stamp + (attempt > 1 ? '-' + std::to_string(attempt) : std::string()) + ".sqlite";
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
            if (const int error = moveNoReplace(*ops_, rootFd, from.c_str(), rootFd, to.c_str()); error != 0)
                return failure(error, QStringLiteral("move %1 aside").arg(QString::fromStdString(from)));
        }
        if (const int synced = ops_->syncDirectory(rootFd); synced != 0)
            return failure(synced, QStringLiteral("sync library folder"));
        *movedTo = base;
        return std::nullopt;
    }
    return failure(EEXIST, QStringLiteral("no free name for the damaged catalogue"));
}

} // namespace jiyu::library
