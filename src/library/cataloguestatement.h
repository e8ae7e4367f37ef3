#pragma once

#include <QByteArray>

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

namespace jiyu::library {

// One prepared statement of the catalogue. A failure to prepare or to bind
// is kept and answered by step(), so that a caller checks once.
class CatalogueStatement final {
public:
    CatalogueStatement(sqlite3 *db, const char *sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~CatalogueStatement() { sqlite3_finalize(stmt_); }
    CatalogueStatement(const CatalogueStatement &) = delete;
    CatalogueStatement &operator=(const CatalogueStatement &) = delete;

    sqlite3_stmt *get() const { return stmt_; }

    void bindText(int index, const QByteArray &utf8)
    {
        track(sqlite3_bind_text(stmt_, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT));
    }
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

} // namespace jiyu::library
