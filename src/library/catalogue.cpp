#include "catalogue.h"

#include "libraryfileops.h"

#include <QLoggingCategory>
#include <QStringDecoder>

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

namespace jiyu::library {

using namespace platform;

namespace {

Q_LOGGING_CATEGORY(lcCatalogue, "jiyu.library.catalogue")

constexpr int schemaVersion = 1;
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
CREATE TABLE adopted_folder (
    uuid TEXT PRIMARY KEY
) STRICT;
)sql";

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
    return ::fstatat(rootFd, fileName, &info, 0) == 0 && info.st_ino == inode_;
}

Outcome Catalogue::sqlite(int rc, const char *what)
{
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

Outcome Catalogue::open(const std::filesystem::path &location, int rootFd, const std::vector<std::string> &existingFolders)
{
    close();
    const std::string path = (location / fileName).native();
    const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX
                                       | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE,
                                   nullptr);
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
    if (!outcome)
        outcome = prepareSchema(existingFolders);
    struct stat info {};
    if (!outcome && ::fstatat(rootFd, fileName, &info, 0) != 0)
        outcome = failure(errno, QStringLiteral("stat catalogue"));
    if (outcome) {
        close();
        return outcome;
    }
    inode_ = info.st_ino;
    return std::nullopt;
}

Outcome Catalogue::prepareSchema(const std::vector<std::string> &existingFolders)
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
                outcome = adoptExistingFolders(existingFolders);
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
Outcome Catalogue::adoptExistingFolders(const std::vector<std::string> &existing)
{
    if (existing.empty())
        return std::nullopt;
    qCWarning(lcCatalogue) << "new catalogue beside" << existing.size() << "asset folders; keeping them";
    Statement adopt(db_, "INSERT OR IGNORE INTO adopted_folder (uuid) VALUES (?1)");
    for (const std::string &name : existing) {
        adopt.reset();
        adopt.bindText(1, QByteArray::fromStdString(name));
        if (auto error = sqlite(adopt.step(), "catalogue: adopt folder"))
            return error;
    }
    return std::nullopt;
}

Catalogue::Known Catalogue::knowsFolder(const std::string &uuid)
{
    Statement known(db_, "SELECT 1 FROM asset WHERE uuid = ?1 UNION ALL SELECT 1 FROM adopted_folder WHERE uuid = ?1");
    known.bindText(1, QByteArray::fromStdString(uuid));
    const int rc = known.step();
    if (rc == SQLITE_ROW)
        return Known::yes;
    if (rc == SQLITE_DONE)
        return Known::no;
    qCWarning(lcCatalogue) << "catalogue not readable:" << sqlite3_errmsg(db_);
    return Known::unreadable;
}

Outcome Catalogue::record(const std::vector<StagedAsset> &assets, const std::atomic<bool> &cancelled)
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
            const std::string storedPath = std::string(assetsFolder) + '/' + asset.uuid + '/' + resource.storedName;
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
    if (cancelled)
        return rollBack(failure(ECANCELED, QStringLiteral("library closed during the change")));
    if (auto error = hook(CatalogueStep::commit, "catalogue: commit"))
        return rollBack(error);
    if (auto error = exec("COMMIT", "catalogue: commit"))
        return rollBack(error);
    return std::nullopt;
}

} // namespace jiyu::library
