/*
 * Opens a photo library the way a change does and returns the UUIDs of its catalogued assets,
 * sorted. An empty performChanges runs first, and its completion is awaited through a promise. The
 * catalogue file is then opened read-only with SQLite, and the uuid of each asset row is
 * collected. On a failure the reason goes to *error, when given, and the list is empty.
 */
#include "libraryinspect.h"

#include "catalogue.h"
#include "sqlitephotolibrary.h"

#include <sqlite3.h>

#include <algorithm>
#include <future>

namespace jiyu::library {

namespace {

void setError(QString *error, const QString &why)
{
    if (error)
        *error = why;
}

} // namespace

std::vector<std::string> openAndListAssets(const std::filesystem::path &library, QString *error)
{
    {
        // An empty change opens the library the way every change does:
        // authorization, recovery, the catalogue's health check.
        SqlitePhotoLibrary photos(library);
        // The scope ends before the catalogue is opened directly, so photos is destroyed first.
        std::promise<QString> opened;
        photos.performChanges([](platform::PhotoChangeRequests &) {},
                              [&opened](bool success, const std::optional<platform::PhotoLibraryError> &why) {
                                  opened.set_value(success ? QString()
                                                           : why ? why->message : QStringLiteral("the open failed"));
                              });
        // Blocks this thread until the completion has set the promise.
        const QString why = opened.get_future().get();
        if (!why.isEmpty()) {
            setError(error, why);
            return {};
        }
    }

    const std::filesystem::path file = library / Catalogue::fileName;
    sqlite3 *db = nullptr;
    std::vector<std::string> uuids;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_stmt *statement = nullptr;
    if (rc == SQLITE_OK) {
        // Waits up to 15 seconds while another connection holds a lock, rather than failing at
        // once with SQLITE_BUSY.
        sqlite3_busy_timeout(db, 15000);
        rc = sqlite3_prepare_v2(db, "SELECT uuid FROM asset", -1, &statement, nullptr);
    }
    // One loop covers prepare and steps: it runs while steps give rows and stops on SQLITE_DONE or
    // the first error. A failed open or prepare never steps and so ends with an error code.
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
        rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            const auto *text = sqlite3_column_text(statement, 0);
            // A NULL uuid is kept as an empty string.
            uuids.emplace_back(text ? reinterpret_cast<const char *>(text) : "");
        }
    }
    // The message is read before the handle is closed; sqlite3_open_v2 leaves db null only when it
    // could not allocate one.
    const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
    sqlite3_finalize(statement);
    sqlite3_close(db);
    if (rc != SQLITE_DONE) {
        setError(error, QStringLiteral("reading the catalogue: ") + message);
        return {};
    }
    std::sort(uuids.begin(), uuids.end());
    return uuids;
}

} // namespace jiyu::library
