/*
 * Reads and writes the asset and resource rows of one library's SQLite catalogue over
 * CatalogueFile's connection. assetRows and holdsAsset only read. record opens an IMMEDIATE
 * transaction, has insert write every row, and then commits. forget drops rows in its own
 * transaction. Before begin, before each inserted row and before commit, ops_->catalogueStep is
 * asked first, and a nonzero answer fails that step. insert opens no transaction of its own and
 * relies on record's.
 */
#include "catalogue.h"

#include "cataloguestatement.h"
#include "libraryfileops.h"

#include <QLoggingCategory>
#include <QStringDecoder>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace jiyu::library {

namespace {

Q_LOGGING_CATEGORY(lcCatalogue, "jiyu.library.catalogue", QtInfoMsg)

constexpr char assetsFolder[] = "assets";

} // namespace

Catalogue::Catalogue(CatalogueFile &file, std::shared_ptr<LibraryFileOps> ops) : file_(file), ops_(std::move(ops)) {}

std::optional<Catalogue::AssetRows> Catalogue::assetRows(bool *damaged)
{
    // Reset up front, so a successful read always leaves *damaged false.
    if (damaged)
        *damaged = false;
    // The UUID index covers the query and gives the rows in key order.
    CatalogueStatement all(file_.db(), "SELECT uuid FROM asset ORDER BY uuid");
    AssetRows rows;
    int rc = SQLITE_OK;
    while ((rc = all.step()) == SQLITE_ROW) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(all.get(), 0));
        // A row whose uuid is NULL is skipped: it lands in neither keys nor malformed.
        if (!text)
            continue;
        const std::string_view uuid(text, std::size_t(sqlite3_column_bytes(all.get(), 0)));
        // A UUID that AssetKey cannot parse is kept as its text in malformed, not dropped.
        if (const std::optional<AssetKey> key = AssetKey::parse(uuid))
            rows.keys.push_back(*key);
        else
            rows.malformed.emplace_back(uuid);
    }
    // Any code but SQLITE_DONE ends the read, and the rows gathered so far are discarded; isDamage
    // tells damage apart from a busy or failing read.
    if (rc != SQLITE_DONE) {
        qCDebug(lcCatalogue) << "catalogue not readable:" << sqlite3_errmsg(file_.db());
        if (damaged)
            *damaged = CatalogueFile::isDamage(rc);
        return std::nullopt;
    }
    // The sort runs only when index order and AssetKey order disagree, so the usual case costs one
    // linear pass.
    if (!std::is_sorted(rows.keys.begin(), rows.keys.end()))
        std::sort(rows.keys.begin(), rows.keys.end());
    return rows;
}

std::optional<bool> Catalogue::holdsAsset(const std::string &uuid)
{
    CatalogueStatement one(file_.db(), "SELECT 1 FROM asset WHERE uuid = ?1");
    one.bindText(1, QByteArray::fromStdString(uuid));
    const int rc = one.step();
    // SQLITE_ROW means found and SQLITE_DONE means no such row; any other code means the answer is
    // unknown.
    if (rc == SQLITE_ROW || rc == SQLITE_DONE)
        return rc == SQLITE_ROW;
    qCDebug(lcCatalogue) << "catalogue not readable:" << sqlite3_errmsg(file_.db());
    return std::nullopt;
}

Outcome Catalogue::insert(const std::vector<StagedAsset> &assets)
{
    CatalogueStatement insertAsset(file_.db(),
                                   "INSERT INTO asset (uuid, created_at_ms, content_identifier) VALUES (?1, ?2, ?3)");
    CatalogueStatement insertResource(file_.db(),
                                      "INSERT INTO resource (asset_id, type, original_filename, original_filename_text,"
                                      " stored_path, size, sha256) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    // A failure here returns at once with earlier rows still inserted; record's rollBack undoes
    // them.
    for (const StagedAsset &asset : assets) {
        if (const int error = ops_->catalogueStep(CatalogueStep::insertAsset); error != 0)
            return failure(error, QStringLiteral("catalogue: insert asset"));
        insertAsset.reset();
        insertAsset.bindText(1, QByteArray::fromStdString(asset.uuid));
        insertAsset.bindInt(2, asset.createdAtMs);
        insertAsset.bindText(3, asset.contentIdentifier.toUtf8());
        if (auto error = file_.sqlite(insertAsset.step(), "catalogue: insert asset"))
            return error;
        // The asset row's rowid becomes asset_id for each of its resources.
        const sqlite3_int64 assetId = sqlite3_last_insert_rowid(file_.db());
        for (const StagedResource &resource : asset.resources) {
            if (const int error = ops_->catalogueStep(CatalogueStep::insertResource); error != 0)
                return failure(error, QStringLiteral("catalogue: insert resource"));
            // Relative to the library folder: uuid "ab" and stored name "x.heic" give
            // "assets/ab/x.heic".
            const std::string storedPath = std::string(assetsFolder) + '/' + asset.uuid + '/' + resource.storedName;
            insertResource.reset();
            insertResource.bindInt(1, assetId);
            insertResource.bindInt(2, static_cast<int>(resource.type));
            // The original name byte for byte; the stored path has the name
            // the disk took.
            const std::string &original = resource.original();
            insertResource.bindBlob(3, original.data(), original.size());
            // Column 3 always keeps the exact bytes as a blob; column 4 gets them as text only
            // when they decode as valid UTF-8, and is NULL otherwise.
            QStringDecoder utf8(QStringDecoder::Utf8);
            const QString text = utf8.decode(QByteArrayView(original.data(), qsizetype(original.size())));
            if (utf8.hasError())
                insertResource.bindNull(4);
            else
                insertResource.bindText(4, QByteArray::fromStdString(original));
            insertResource.bindBlob(5, storedPath.data(), storedPath.size());
            insertResource.bindInt(6, resource.size);
            insertResource.bindBlob(7, resource.sha256.constData(), std::size_t(resource.sha256.size()));
            if (auto error = file_.sqlite(insertResource.step(), "catalogue: insert resource"))
                return error;
        }
    }
    return std::nullopt;
}

Outcome Catalogue::record(const std::vector<StagedAsset> &assets, const std::atomic<bool> &cancelled, bool *commitTried)
{
    // ROLLBACK is issued only while a transaction is open (autocommit off), so a failed BEGIN does
    // not trigger it.
    auto rollBack = [this](Outcome error) {
        if (file_.db() && !sqlite3_get_autocommit(file_.db()))
            file_.exec("ROLLBACK", "catalogue: roll back");
        // After an I/O error the connection's state is not worth trusting:
        // the catalogue is opened afresh (rolling back a journal left
        // behind, if any).
        if (error && error->code != EBUSY)
            file_.requestReopen();
        return error;
    };

    if (const int error = ops_->catalogueStep(CatalogueStep::begin); error != 0)
        return rollBack(failure(error, QStringLiteral("catalogue: begin")));
    if (auto error = file_.exec("BEGIN IMMEDIATE", "catalogue: begin"))
        return rollBack(error);
    if (auto error = insert(assets))
        return rollBack(error);
    // Checked after the inserts but before commit, so a library closing mid-change records none of
    // its assets.
    if (cancelled)
        return rollBack(failure(ECANCELED, QStringLiteral("library closed during the change")));
    if (const int error = ops_->catalogueStep(CatalogueStep::commit); error != 0)
        return rollBack(failure(error, QStringLiteral("catalogue: commit")));
    // Set before COMMIT runs: if COMMIT then fails, the caller knows the rows may or may not have
    // landed.
    if (commitTried)
        *commitTried = true;
    if (auto error = file_.exec("COMMIT", "catalogue: commit"))
        return rollBack(error);
    return std::nullopt;
}

Outcome Catalogue::forget(const std::vector<std::string> &uuids)
{
    // An empty list opens no transaction.
    if (uuids.empty())
        return std::nullopt;
    if (auto error = file_.exec("BEGIN IMMEDIATE", "catalogue: begin"))
        return error;
    Outcome outcome;
    {
        CatalogueStatement drop(file_.db(), "DELETE FROM asset WHERE uuid = ?1");
        for (const std::string &uuid : uuids) {
            drop.reset();
            drop.bindText(1, QByteArray::fromStdString(uuid));
            // The first failing delete stops the loop, and no COMMIT follows.
            if ((outcome = file_.sqlite(drop.step(), "catalogue: drop rows")))
                break;
        }
    }
    if (!outcome)
        outcome = file_.exec("COMMIT", "catalogue: commit");
    // Unlike record, a failure here rolls back with sqlite3_exec, ignores that call's result and
    // asks for no reopen.
    if (outcome && file_.db() && !sqlite3_get_autocommit(file_.db()))
        sqlite3_exec(file_.db(), "ROLLBACK", nullptr, nullptr, nullptr);
    return outcome;
}

} // namespace jiyu::library
