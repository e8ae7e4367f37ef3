#pragma once

// What the photo library's tests share: a library saved into, reopened and
// inspected from outside, with the sources and the fixture pair they save.

#include "library/libraryfolder.h"
#include "library/machinestate.h"
#include "library/manifest.h"
#include "library/sha256pipe.h"
#include "library/sqlitephotolibrary.h"
#include "media/livephotoreader.h"
#include "photolibrarysteps.h"
#include "support/livephotofixtures.h"
#include "support/verifiedpair.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>


namespace jiyu::librarytest {

using namespace jiyu::platform;
using namespace jiyu::library;
using jiyu::media::readLivePhoto;
using jiyu::testing::SteppedFileOps;
using jiyu::testing::testChunkBytes;
using jiyu::testing::testOps;

using Path = std::filesystem::path;

inline Path toPath(const QString &path)
{
    return Path(QFile::encodeName(path).toStdString());
}

// This machine's catalogue of the library at location:
// in its bookkeeping folder under XDG_STATE_HOME, which the test points at a
// temporary folder of its own.
inline Path catalogueOf(const Path &location)
{
    return SqlitePhotoLibrary::bookkeepingFolder(location) / "catalogue.sqlite";
}

// The id this computer's staged folders carry.
inline std::string machineIdentity()
{
    return computerIdentity(*testOps()).id;
}

// By bytes: some of the names under test are not UTF-8.
inline QByteArray readAll(const Path &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    QByteArray bytes;
    if (fd < 0)
        return bytes;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, n);
    ::close(fd);
    return bytes;
}

inline bool writeFile(const Path &path, const QByteArray &bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.constData(), std::size_t(bytes.size())) == bytes.size();
    return ::close(fd) == 0 && ok;
}

inline QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// With the library's own hashing: the checks re-hash whole libraries.
inline QByteArray sha256(const QByteArray &bytes)
{
    return Sha256Pipe::digest(bytes.constData(), std::size_t(bytes.size()));
}

// A check that takes any two regular files for a Live Photo, and keeps them
// as it read them, as the real check does.
inline LivePhotoPtr acceptAnyPair(const Path &photo, const Path &movie)
{
    return jiyu::testing::verifiedPair(photo, movie, QStringLiteral("TEST-PAIR-IDENTIFIER"));
}

// Two files to save as one Live Photo: verified first, then saved, as the
// app does.
struct PairToSave final {
    Path photo;
    Path movie;
};

inline PairToSave pairOf(const Path &photo, const Path &movie)
{
    return {photo, movie};
}

// How a pair is verified before it is saved.
enum class PairCheck {
    any,  // any two regular files, as acceptAnyPair
    real, // the real Live Photo reader
};

inline LivePhotoPtr verifyPair(const PairToSave &pair, PairCheck check = PairCheck::any)
{
    return check == PairCheck::real ? readLivePhoto(pair.photo, pair.movie) : acceptAnyPair(pair.photo, pair.movie);
}

// What an answer reported; shared with the answer, which may outlive the
// call that waits for it.
struct Completion final {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool success = false;
    QString message; // the developer message of a failure
    Path storedPhoto;
    std::thread::id thread;

    LivePhotoLibrary::SaveAnswer handler()
    {
        return [this](const SaveResult &result) {
            std::lock_guard lock(mutex);
            ++calls;
            success = result.outcome == SaveResult::Outcome::saved;
            message = result.developerMessage;
            storedPhoto = result.storedPhoto;
            thread = std::this_thread::get_id();
            changed.notify_all();
        };
    }
    bool wait()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(120), [this] { return calls > 0; });
    }
    // The errno value a failure's message names ("what (ENAME)"); -1 when it
    // names none, 0 after a success.
    int errorCode() const { return success ? 0 : jiyu::testing::errnoNamedIn(message); }
};

// Saves the verified Live Photo (null when it did not verify) and waits for
// the answer.
inline std::shared_ptr<Completion> saveVerified(LivePhotoLibrary &library, LivePhotoPtr verified)
{
    auto completion = std::make_shared<Completion>();
    library.saveLivePhoto(std::move(verified), completion->handler());
    if (!completion->wait())
        qFatal("a save never answered");
    return completion;
}

inline std::shared_ptr<Completion> perform(LivePhotoLibrary &library, const PairToSave &pair,
                                           PairCheck check = PairCheck::any)
{
    return saveVerified(library, verifyPair(pair, check));
}

// Opens the library as a save does (recovery and the comparison with the
// asset folders included), without saving.
inline std::shared_ptr<Completion> openLibrary(SqlitePhotoLibrary &library)
{
    auto completion = std::make_shared<Completion>();
    QString why;
    library.openAndListAssets(&why);
    completion->calls = 1;
    completion->success = why.isEmpty();
    completion->message = why;
    return completion;
}

// The asset identifiers the library at location lists once opened with the
// full check, as the app's.
inline std::vector<std::string> openAndListAssets(const Path &location, QString *error)
{
    SqlitePhotoLibrary library(location);
    return library.openAndListAssets(error);
}

// Opens the library the way the app does at its next start, which also
// recovers what an unfinished change left.
inline bool reopen(const Path &location)
{
    SqlitePhotoLibrary library(location, acceptAnyPair, testOps());
    return openLibrary(library)->success;
}

// The number of the first step named name in a whole save into a fresh
// library at location, counted as the fault loops count.
inline int stepNumber(const Path &location, const Path &photo, const Path &movie, const std::string &name)
{
    auto ops = std::make_shared<SteppedFileOps>();
    SqlitePhotoLibrary library(location, acceptAnyPair, ops);
    openLibrary(library);
    ops->armed = true;
    if (!perform(library, pairOf(photo, movie))->success)
        return 0;
    for (const std::string &entry : ops->log()) {
        if (entry.substr(entry.find(' ') + 1) == name)
            return std::stoi(entry);
    }
    return 0;
}

// The access answer, and how many times and on which thread it came.
inline PhotoAccess askAccess(LivePhotoLibrary &library, int *calls = nullptr, bool *onWorker = nullptr)
{
    std::promise<PhotoAccess> answer;
    auto count = std::make_shared<std::atomic<int>>(0);
    const std::thread::id caller = std::this_thread::get_id();
    auto worker = std::make_shared<bool>(false);
    library.requestAddAccess([&answer, count, caller, worker](PhotoAccess access) {
        *worker = std::this_thread::get_id() != caller;
        if (++*count == 1)
            answer.set_value(access);
    });
    const PhotoAccess access = answer.get_future().get();
    if (calls) {
        // A second call would come from the same worker; give it the chance.
        QTest::qWait(50);
        *calls = *count;
    }
    if (onWorker)
        *onWorker = *worker;
    return access;
}

// A library at `location` whose next change stops inside its copy until
// resume(): for what happens to a change under way.
struct PausedInCopy final {
    explicit PausedInCopy(const Path &location)
    {
        ops->onPause = [this, released = release.get_future().share()](int, const std::string &) {
            reached.set_value();
            released.wait();
        };
        library = std::make_unique<SqlitePhotoLibrary>(location, acceptAnyPair, ops);
        openLibrary(*library);
        ops->armed = true;
        ops->pauseAt = 6; // inside the copy
    }
    // A test that fails before resume() does not leave the worker waiting.
    ~PausedInCopy()
    {
        if (!resumed_)
            resume();
        library.reset();
    }
    PausedInCopy(const PausedInCopy &) = delete;
    PausedInCopy &operator=(const PausedInCopy &) = delete;

    void waitUntilPaused() { reached.get_future().wait(); }
    void resume()
    {
        resumed_ = true;
        release.set_value();
    }

    std::shared_ptr<SteppedFileOps> ops = std::make_shared<SteppedFileOps>();
    std::promise<void> reached;
    std::promise<void> release;
    std::unique_ptr<SqlitePhotoLibrary> library;

private:
    bool resumed_ = false;
};

// Every invariant the library promises, checked from outside: the catalogue
// is intact, every row's file is there with its size and hash, each asset is
// one photo and one paired video, and no file exists that no row names.
struct LibraryCheck final {
    QStringList problems;
    int assets = 0;
    QStringList contentIdentifiers;
};

// hashed: files already found intact, to be checked by size only.
// leftAlone: folders under assets/ or staging/ that are not the library's.
inline LibraryCheck inspect(const Path &location, std::set<std::string> *hashed = nullptr,
                            const std::set<std::string> &leftAlone = {})
{
    LibraryCheck check;
    sqlite3 *db = nullptr;
    const std::string catalogue = catalogueOf(location).native();
    if (sqlite3_open_v2(catalogue.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        check.problems << QStringLiteral("catalogue does not open: %1").arg(QString::fromUtf8(sqlite3_errmsg(db)));
        sqlite3_close(db);
        return check;
    }
    auto query = [db](const char *sql) {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        return std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)>(stmt, sqlite3_finalize);
    };
    {
        auto integrity = query("PRAGMA integrity_check");
        const QString verdict = sqlite3_step(integrity.get()) == SQLITE_ROW
            ? QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(integrity.get(), 0)))
            : QStringLiteral("no answer");
        if (verdict != QLatin1String("ok"))
            check.problems << QStringLiteral("integrity_check: %1").arg(verdict);
        auto keys = query("PRAGMA foreign_key_check");
        if (sqlite3_step(keys.get()) == SQLITE_ROW)
            check.problems << QStringLiteral("foreign_key_check reports rows");
    }
    std::set<std::string> knownAssets;
    std::set<std::string> knownFiles;
    // uuid -> "name size sha256" of each row, as its manifest must list them.
    std::map<std::string, std::set<QByteArray>> rowsOf;
    {
        auto assets = query("SELECT a.uuid, a.content_identifier, count(r.id), group_concat(r.type) "
                            "FROM asset a LEFT JOIN resource r ON r.asset_id = a.id GROUP BY a.id");
        while (sqlite3_step(assets.get()) == SQLITE_ROW) {
            const std::string uuid = reinterpret_cast<const char *>(sqlite3_column_text(assets.get(), 0));
            knownAssets.insert(uuid);
            ++check.assets;
            check.contentIdentifiers << QString::fromUtf8(
                reinterpret_cast<const char *>(sqlite3_column_text(assets.get(), 1)));
            const QByteArray types = reinterpret_cast<const char *>(sqlite3_column_text(assets.get(), 3));
            if (sqlite3_column_int(assets.get(), 2) != 2 || (types != "1,9" && types != "9,1"))
                check.problems << QStringLiteral("asset %1 has resources %2")
                                      .arg(QString::fromStdString(uuid), QString::fromLatin1(types));
        }
    }
    {
        auto resources = query("SELECT a.uuid, r.stored_path, r.original_filename, r.size, r.sha256 "
                               "FROM resource r JOIN asset a ON a.id = r.asset_id");
        while (sqlite3_step(resources.get()) == SQLITE_ROW) {
            const std::string uuid = reinterpret_cast<const char *>(sqlite3_column_text(resources.get(), 0));
            const std::string stored(static_cast<const char *>(sqlite3_column_blob(resources.get(), 1)),
                                     std::size_t(sqlite3_column_bytes(resources.get(), 1)));
            const std::string name(static_cast<const char *>(sqlite3_column_blob(resources.get(), 2)),
                                   std::size_t(sqlite3_column_bytes(resources.get(), 2)));
            const QByteArray hash(static_cast<const char *>(sqlite3_column_blob(resources.get(), 4)),
                                  sqlite3_column_bytes(resources.get(), 4));
            // Under its original name, or (a name the disk refused) its
            // disk-safe form.
            if (stored != "assets/" + uuid + "/" + name && stored != "assets/" + uuid + "/" + diskSafeName(name))
                check.problems << QStringLiteral("stored path not in the asset's folder");
            rowsOf[uuid].insert(QByteArray::fromStdString(name).toHex() + ' '
                                + QByteArray::number(sqlite3_column_int64(resources.get(), 3)) + ' ' + hash.toHex());
            knownFiles.insert(stored);
            struct stat info {};
            const bool known = hashed && hashed->count(stored);
            const QByteArray bytes = known ? QByteArray() : readAll(location / stored);
            if (::lstat((location / stored).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                check.problems << QStringLiteral("row without its file: %1").arg(QString::fromStdString(stored));
            else if (info.st_size != sqlite3_column_int64(resources.get(), 3) || (!known && sha256(bytes) != hash))
                check.problems << QStringLiteral("file differs from its row: %1").arg(QString::fromStdString(stored));
            else if (hashed)
                hashed->insert(stored);
        }
    }
    sqlite3_close(db);

    const Path assetsDir = location / "assets";
    for (const auto &folder : std::filesystem::directory_iterator(assetsDir)) {
        const std::string uuid = folder.path().filename().native();
        if (leftAlone.count(uuid))
            continue;
        if (!knownAssets.count(uuid))
            check.problems << QStringLiteral("unreferenced asset folder %1").arg(QString::fromStdString(uuid));
        if (!folder.is_directory())
            continue;
        for (const auto &file : std::filesystem::directory_iterator(folder.path())) {
            const std::string relative = "assets/" + uuid + "/" + file.path().filename().native();
            if (file.path().filename() == AssetManifest::fileName) {
                // The folder's own description must say what the rows say.
                const std::optional<AssetManifest> manifest = AssetManifest::parse(readAll(file.path()));
                std::set<QByteArray> listed;
                if (manifest) {
                    for (const StagedResource &resource : manifest->asset.resources)
                        listed.insert(QByteArray::fromStdString(resource.original()).toHex() + ' '
                                      + QByteArray::number(resource.size) + ' ' + resource.sha256.toHex());
                }
                if (!manifest || manifest->asset.uuid != uuid || listed != rowsOf[uuid])
                    check.problems
                        << QStringLiteral("manifest differs from the rows: %1").arg(QString::fromStdString(relative));
                continue;
            }
            if (!knownFiles.count(relative))
                check.problems << QStringLiteral("unreferenced file %1").arg(QString::fromStdString(relative));
        }
    }
    for (const auto &entry : std::filesystem::directory_iterator(location / "staging")) {
        if (!leftAlone.count(entry.path().filename().native()))
            check.problems
                << QStringLiteral("left in staging: %1").arg(QString::fromStdString(entry.path().filename().native()));
    }
    return check;
}

// Every file under assets/, by its path relative to the library, with its
// SHA-256.
inline std::map<std::string, QByteArray> publishedFiles(const Path &location)
{
    std::map<std::string, QByteArray> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(location / "assets")) {
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), location).native()] = sha256(readAll(entry.path()));
    }
    return files;
}

// The published files that are gone or changed.
inline QStringList missingFiles(const Path &location, const std::map<std::string, QByteArray> &files)
{
    QStringList missing;
    for (const auto &[relative, hash] : files) {
        if (sha256(readAll(location / relative)) != hash)
            missing << QString::fromStdString(relative);
    }
    return missing;
}

// Puts an odd entry at target: a "folder", a "symlink" to linkTo, a "fifo",
// or a "file".
inline bool plantOddEntry(const Path &target, const QString &kind, const Path &linkTo)
{
    std::error_code ec;
    if (kind == QLatin1String("folder"))
        return std::filesystem::create_directory(target, ec);
    if (kind == QLatin1String("symlink")) {
        std::filesystem::create_symlink(linkTo, target, ec);
        return !ec;
    }
    if (kind == QLatin1String("fifo"))
        return ::mkfifo(target.c_str(), 0600) == 0;
    return writeFile(target, "in the way");
}

inline std::vector<Path> damagedCatalogues(const Path &location)
{
    std::vector<Path> found;
    for (const auto &entry : std::filesystem::directory_iterator(SqlitePhotoLibrary::bookkeepingFolder(location))) {
        const std::string name = entry.path().filename().native();
        if (name.rfind("catalogue.damaged-", 0) == 0 && name.size() > 7 && name.substr(name.size() - 7) == ".sqlite")
            found.push_back(entry.path());
    }
    return found;
}

// The faults a test must steer that SteppedFileOps does not number: a
// publish the file system refuses (an immutable assets/ folder), and how
// long a change waits for another process's lock.
class SteeredOps final : public LibraryFileOps {
public:
    std::atomic<bool> refusePublish{false};
    std::atomic<int> lockWaitMs{60000};
    std::function<void()> beforeBegin;

    int renameNoReplace(int fromDirFd, const char *from, int toDirFd, const char *to) override
    {
        // Only the publish renames from one folder into another.
        if (refusePublish && fromDirFd != toDirFd)
            return EPERM;
        return LibraryFileOps::renameNoReplace(fromDirFd, from, toDirFd, to);
    }
    int catalogueStep(CatalogueStep step) override
    {
        if (step == CatalogueStep::begin && beforeBegin)
            std::exchange(beforeBegin, nullptr)();
        return 0;
    }
    std::chrono::milliseconds lockWaitLimit() const override { return std::chrono::milliseconds(lockWaitMs.load()); }
    std::size_t copyChunkBytes() const override { return testChunkBytes; }
    std::vector<std::filesystem::path> machineIdFiles() const override
    {
        return jiyu::testing::testMachineIdFiles(*this);
    }
};

// One save in a library opened for it at location, and closed again before
// the answer is looked at, as a run of the app would. With the real check,
// folders the library takes in are checked in full too.
inline std::shared_ptr<Completion> saveInto(const Path &location, const PairToSave &pair,
                                            PairCheck check = PairCheck::any)
{
    if (check == PairCheck::real) {
        SqlitePhotoLibrary library(location, nullptr, testOps());
        return perform(library, pair, check);
    }
    SqlitePhotoLibrary library(location, acceptAnyPair, testOps());
    return perform(library, pair, check);
}

} // namespace jiyu::librarytest

// The change succeeded; if not, its message says why. done is evaluated
// once, so it may be the save itself.
#define JIYU_VERIFY_SAVED(done)                                                                                        \
    do {                                                                                                               \
        const std::shared_ptr<::jiyu::librarytest::Completion> &saved_ = (done);                                       \
        QVERIFY2(saved_->success, qPrintable(saved_->message));                                                        \
    } while (false)

// A LibraryCheck found nothing wrong.
#define JIYU_VERIFY_INTACT(check) QVERIFY2((check).problems.isEmpty(), qPrintable((check).problems.join('\n')))

// The library at location keeps every promise and holds expectedAssets.
#define JIYU_VERIFY_LIBRARY(location, expectedAssets)                                                                  \
    do {                                                                                                               \
        const ::jiyu::librarytest::LibraryCheck libraryCheck_ = ::jiyu::librarytest::inspect(location);                \
        JIYU_VERIFY_INTACT(libraryCheck_);                                                                             \
        QCOMPARE(libraryCheck_.assets, expectedAssets);                                                                \
    } while (false)

// Every file published before (publishedFiles) is still there, unchanged.
#define JIYU_VERIFY_NOTHING_LOST(location, published)                                                                  \
    do {                                                                                                               \
        const QStringList missing_ = ::jiyu::librarytest::missingFiles(location, published);                           \
        QVERIFY2(missing_.isEmpty(), qPrintable(missing_.join('\n')));                                                 \
    } while (false)

namespace jiyu::librarytest {

// The sources every test class saves from, the libraries it makes, and this
// machine's bookkeeping, all in one temporary folder of its own.
class LibraryFixture {
protected:
    QTemporaryDir temp_;
    Path sources_;
    Path photo_;
    Path movie_;
    QByteArray photoBytes_;
    QByteArray movieBytes_;
    int libraries_ = 0;
    int pairs_ = 0;

    // The movie spans three copy chunks, so writes and reads are steps of
    // their own in the fault loops.
    static constexpr qsizetype movieBytesSize = 2 * qsizetype(testChunkBytes) + 512;

    // For initTestCase.
    void setUpFixture()
    {
        QVERIFY(temp_.isValid());
        sources_ = toPath(temp_.path()) / "sources";
        std::filesystem::create_directory(sources_);
        photo_ = sources_ / "IMG_0001.JPG";
        movie_ = sources_ / "IMG_0001.MOV";
        // This computer's bookkeeping goes to a folder of the test's own,
        // and its identity comes from a machine-id of the test's own.
        qputenv("XDG_STATE_HOME", QFile::encodeName(temp_.path() + QStringLiteral("/state")));
        const QString machineId = temp_.path() + QStringLiteral("/machine-id");
        QVERIFY(writeFile(toPath(machineId), "5c0ffee5c0ffee5c0ffee5c0ffee5c0f\n"));
        qputenv("JIYU_TEST_MACHINE_ID_FILE", QFile::encodeName(machineId));
        // Random bytes, but a JPEG and a QuickTime movie by their first
        // bytes, as a folder taken in by its manifest must be.
        photoBytes_ = randomBytes(3000);
        photoBytes_.replace(0, 4, QByteArray("\xff\xd8\xff\xe1", 4));
        movieBytes_ = randomBytes(movieBytesSize);
        movieBytes_.replace(4, 4, QByteArray("ftyp"));
        QVERIFY(writeFile(photo_, photoBytes_));
        QVERIFY(writeFile(movie_, movieBytes_));
    }

    // For cleanupTestCase.
    void tearDownFixture()
    {
        // QTemporaryDir cannot remove what has a name that is not UTF-8.
        std::error_code ec;
        std::filesystem::remove_all(toPath(temp_.path()), ec);
    }

    Path freshLibrary() { return toPath(temp_.path()) / ("library-" + std::to_string(++libraries_)); }

    // A pair no other save of the test run has: the photo's bytes after its
    // first marker numbered, its size and names those of the fixture, so
    // that every save takes the same steps and no two hold the same bytes.
    PairToSave nextPair()
    {
        const Path folder = sources_ / ("pair-" + std::to_string(++pairs_));
        std::filesystem::create_directory(folder);
        QByteArray bytes = photoBytes_;
        const QByteArray stamp = "pair " + QByteArray::number(pairs_) + ' ';
        bytes.replace(16, stamp.size(), stamp);
        if (!writeFile(folder / photo_.filename(), bytes))
            qFatal("cannot write a test pair");
        return pairOf(folder / photo_.filename(), movie_);
    }

    // The damaged libraries that a rebuild ("random") or an adoption
    // ("older") heals.
    static void rebuildOrAdoptionRows()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("rebuild of a damaged catalogue") << QStringLiteral("random");
        QTest::newRow("adoption beside an older catalogue") << QStringLiteral("older");
    }

    // The folder, and this machine's catalogue of it as it is (damaged or
    // not), as the catalogue of the copy.
    Path copyOfLibrary(const Path &from)
    {
        const Path location = freshLibrary();
        std::filesystem::copy(from, location, std::filesystem::copy_options::recursive);
        const Path bookkeeping = SqlitePhotoLibrary::bookkeepingFolder(location);
        std::filesystem::create_directories(bookkeeping);
        for (const auto &entry : std::filesystem::directory_iterator(SqlitePhotoLibrary::bookkeepingFolder(from))) {
            if (entry.path().filename().native().rfind("catalogue.", 0) == 0)
                std::filesystem::copy(entry.path(), bookkeeping / entry.path().filename());
        }
        return location;
    }

    // Three saved assets, then the catalogue overwritten with random bytes
    // ("random") or with its copy from after the first save ("older").
    Path damagedLibrary(const QString &damage)
    {
        const Path location = freshLibrary();
        const Path catalogue = catalogueOf(location);
        SqlitePhotoLibrary library(location, acceptAnyPair, testOps());
        if (!perform(library, nextPair())->success)
            return {};
        const QByteArray older = readAll(catalogue);
        if (!perform(library, nextPair())->success || !perform(library, nextPair())->success)
            return {};
        if (!writeFile(catalogue, damage == QLatin1String("older") ? older : randomBytes(older.size())))
            return {};
        return location;
    }
};

} // namespace jiyu::librarytest
