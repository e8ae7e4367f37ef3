/*
 * Drives SqlitePhotoLibrary through saves, refusals, injected faults, killed child processes,
 * hand-made damage and authorization questions, then checks the library on disk from outside. Each
 * change goes through perform, which submits a block and waits on a shared Completion until the
 * library's completion has run. inspect then opens the catalogue with SQLite directly and walks
 * assets/ and staging/ against its rows and manifests. SteppedFileOps numbers every step so the
 * loops can fail or pause each one in turn; SteeredOps refuses publishes, bounds lock waits and
 * runs a hook at a transaction's begin. initTestCase must run first: it points XDG_STATE_HOME at
 * the temporary folder and writes the fixture pair.
 */
#include "photolibrarysteps.h"
#include "support/livephotofixtures.h"
#include "support/verifiedpair.h"
#include "library/libraryfolder.h"
#include "library/sha256pipe.h"
#include "library/manifest.h"
#include "media/livephotoreader.h"
#include "library/sqlitephotolibrary.h"
#include "library/libraryinspect.h"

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
#include <limits>
#include <future>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <thread>

using namespace jiyu::platform;
using namespace jiyu::library;
using jiyu::media::readLivePhoto;
using jiyu::testing::SteppedFileOps;
using jiyu::testing::testChunkBytes;

// Registers the change block type with Qt's meta-type system, so a data row can carry a whole
// change as a column value and QFETCH can hand it back; testRefusesMalformedChange_data relies on
// this for every one of its rows.
Q_DECLARE_METATYPE(jiyu::library::PhotoLibrary::ChangeBlock)

namespace {

using Path = std::filesystem::path;

Path toPath(const QString &path)
{
    // Goes through QFile::encodeName, the local 8-bit file-name encoding, so a temporary folder
    // whose path holds non-ASCII characters becomes the same bytes the file system uses; the
    // std::string constructor of a POSIX path then keeps those bytes as they are.
    return Path(QFile::encodeName(path).toStdString());
}

// This machine's catalogue of the library at location:
// in its bookkeeping folder under XDG_STATE_HOME, which the test points at a
// temporary folder of its own.
Path catalogueOf(const Path &location)
{
    // Asks the library for its bookkeeping folder instead of building the path here, so the checks
    // find the catalogue wherever the library keeps it for this machine. The damage tests build
    // the -journal, -wal and -shm names by appending to this path.
    return SqlitePhotoLibrary::bookkeepingFolder(location) / "catalogue.sqlite";
}

// The machine identity the library made under XDG_STATE_HOME.
std::string machineIdentity()
{
    // Reads the identity file straight from disk rather than through the library, so the test sees
    // exactly what the library wrote there.
    QFile file(qEnvironmentVariable("XDG_STATE_HOME") + QStringLiteral("/jiyu/machine-id"));
    // A missing or unreadable file gives an empty string; trimmed() drops the trailing newline and
    // any surrounding whitespace.
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toStdString() : std::string();
}

// By bytes: some of the names under test are not UTF-8.
QByteArray readAll(const Path &path)
{
    // O_CLOEXEC keeps the descriptor out of the child processes several tests start while other
    // files are open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    QByteArray bytes;
    // An open failure returns an empty array, the same as an empty file. Callers that compare
    // bytes or hashes then see a mismatch, which is how a missing stored or published file shows
    // up in missingFiles and in the byte-for-byte checks.
    if (fd < 0)
        return bytes;
    // Reads in 64 KiB pieces until read returns 0 at end of file or -1 on an error; whatever
    // arrived before an error stays in the result.
    char buffer[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, n);
    ::close(fd);
    return bytes;
}

bool writeFile(const Path &path, const QByteArray &bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // One write must take the whole array: a short write counts as failure. Comparing the returned
    // ssize_t with the array's size also turns a -1 return into false.
    const bool ok = ::write(fd, bytes.constData(), std::size_t(bytes.size())) == bytes.size();
    // close runs whether or not the write succeeded, so the descriptor is released on both paths;
    // the result is true only when the write took every byte and the close reported no error.
    return ::close(fd) == 0 && ok;
}

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Qt::Uninitialized skips zero-filling because fillRange writes random 32-bit words over the
    // buffer: size / 4 of them, so 3000 bytes take 750 words.
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

// With the library's own hashing: the checks re-hash whole libraries.
QByteArray sha256(const QByteArray &bytes)
{
    // Returns the raw digest bytes, the form the catalogue's sha256 column holds, so inspect
    // compares them directly with the blobs it reads and with manifest hashes.
    return Sha256Pipe::digest(bytes.constData(), std::size_t(bytes.size()));
}

// A check that takes any two regular files for a Live Photo, and keeps them
// as it read them, as the real check does.
LivePhotoPtr acceptAnyPair(const Path &photo, const Path &movie)
{
    // The fixed content identifier is what the catalogue must record for every pair saved through
    // this check; testStoresPairByteForByteAsOneAsset expects exactly this string in the asset's
    // row.
    return jiyu::testing::verifiedPair(photo, movie, QStringLiteral("TEST-PAIR-IDENTIFIER"));
}

PhotoLibrary::ChangeBlock pairBlock(const Path &photo, const Path &movie)
{
    // Both paths are copied into the closure, since the library may run the block after pairBlock
    // has returned and the caller's paths are gone.
    return [photo, movie](PhotoChangeRequests &changes) {
        // One creation request with the photo and its paired video; nullptr options leave each
        // resource under its source's own file name, which is what the tests later look up under
        // the asset's folder.
        AssetCreationRequest &request = changes.creationRequestForAsset();
        request.addResource(AssetResourceType::photo, photo, nullptr);
        request.addResource(AssetResourceType::pairedVideo, movie, nullptr);
    };
}

// What a completion reported; shared with the completion, which may outlive
// the call that waits for it.
struct Completion final {
    // Guards every field below: the handler writes them from the library's side while the test
    // reads them after wait() returns.
    std::mutex mutex;
    std::condition_variable changed;
    // Counts every call, so tests can assert a change completes exactly once, for failures as well
    // as successes, and even when a library is destroyed with changes still queued.
    int calls = 0;
    bool success = false;
    std::optional<PhotoLibraryError> error;
    // The thread the completion ran on; testStoresPairByteForByteAsOneAsset compares it with the
    // test's own thread to show completions do not run on the caller.
    std::thread::id thread;

    // The closure captures this, not a shared pointer, so the Completion must stay alive until the
    // handler has run; perform and the tests keep it in a shared_ptr held past the library's
    // lifetime for that reason.
    PhotoLibrary::ChangeCompletion handler()
    {
        return [this](bool ok, const std::optional<PhotoLibraryError> &err) {
            std::lock_guard lock(mutex);
            ++calls;
            success = ok;
            error = err;
            thread = std::this_thread::get_id();
            // Wakes wait(); its predicate rechecks calls under the mutex, so a completion that
            // runs before anyone waits is not lost.
            changed.notify_all();
        };
    }
    bool wait()
    {
        std::unique_lock lock(mutex);
        // Waits at most 120 seconds for the first call and returns false on timeout, so a lost
        // completion turns into a failure the caller can report instead of a hang.
        return changed.wait_for(lock, std::chrono::seconds(120), [this] { return calls > 0; });
    }
    // 0 stands for no error, so a test can compare errorCode() against an expected errno value
    // where 0 means the change succeeded.
    int errorCode() const { return error ? error->code : 0; }
};

std::shared_ptr<Completion> perform(PhotoLibrary &library, PhotoLibrary::ChangeBlock block)
{
    // Made shared and returned, so a test may destroy the library right after perform and still
    // read what the completion reported.
    auto completion = std::make_shared<Completion>();
    library.performChanges(std::move(block), completion->handler());
    // qFatal stops the whole test binary: later tests would otherwise run against a library whose
    // worker may still be busy with the lost change.
    if (!completion->wait())
        qFatal("a change never completed");
    return completion;
}

// Opens the library the way the app does at its next start, which also
// recovers what an unfinished change left.
bool reopen(const Path &location)
{
    SqlitePhotoLibrary library(location, acceptAnyPair);
    // A new instance on the same location, as a process starting again would make; the empty
    // change is what makes it open and recover. Its success is returned, so a failed recovery
    // shows as false.
    return perform(library, [](PhotoChangeRequests &) {})->success;
}

// The number of the first step named name in a whole save into a fresh
// library at location, counted as the fault loops count.
int stepNumber(const Path &location, const Path &photo, const Path &movie, const std::string &name)
{
    auto ops = std::make_shared<SteppedFileOps>();
    SqlitePhotoLibrary library(location, acceptAnyPair, ops);
    // The empty change runs before arming, so the library's opening steps are not counted and the
    // numbers match the loops that arm after the same empty change.
    perform(library, [](PhotoChangeRequests &) {});
    ops->armed = true;
    // 0 means the step was not found, and also that the save failed; callers check for a positive
    // number before using it.
    if (!perform(library, pairBlock(photo, movie))->success)
        return 0;
    // Each log entry is a step number, a space and the step's name. The part after the first space
    // is compared whole and std::stoi reads the leading number: an entry "17 catalogue commit"
    // looked up as "catalogue commit" returns 17.
    for (const std::string &entry : ops->log()) {
        if (entry.substr(entry.find(' ') + 1) == name)
            return std::stoi(entry);
    }
    return 0;
}

PhotoAuthorizationStatus askStatus(PhotoLibrary &library, int *calls = nullptr, bool *onWorker = nullptr)
{
    std::promise<PhotoAuthorizationStatus> answer;
    // Counter and worker flag are shared pointers, since the library owns a copy of the callback
    // and may keep it after askStatus returns.
    auto count = std::make_shared<std::atomic<int>>(0);
    const std::thread::id caller = std::this_thread::get_id();
    auto worker = std::make_shared<bool>(false);
    library.requestAuthorization(PhotoAccessLevel::addOnly, [&answer, count, caller, worker](PhotoAuthorizationStatus s) {
        *worker = std::this_thread::get_id() != caller;
        // A promise may be satisfied only once, so only the first answer is passed on while every
        // answer is still counted for the calls check.
        if (++*count == 1)
            answer.set_value(s);
    });
    // Blocks until the first answer; unlike Completion::wait there is no time limit here.
    const PhotoAuthorizationStatus status = answer.get_future().get();
    if (calls) {
        // A second call would come from the same worker; give it the chance.
        QTest::qWait(50);
        *calls = *count;
    }
    if (onWorker)
        *onWorker = *worker;
    return status;
}

// A library at `location` whose next change stops inside its copy until
// resume(): for what happens to a change under way.
struct PausedInCopy final {
    explicit PausedInCopy(const Path &location)
    {
        // The hook blocks the library's thread at the chosen step until resume() sets release;
        // reached tells the test the worker has arrived there. The step's number and name are
        // ignored because pauseAt already picks the step.
        ops->onPause = [this, released = release.get_future().share()](int, const std::string &) {
            reached.set_value();
            released.wait();
        };
        // The library is made after onPause is set, so the hook is in place before the library can
        // call it.
        library = std::make_unique<SqlitePhotoLibrary>(location, acceptAnyPair, ops);
        // Opens and recovers with the ops not yet armed, so none of the opening's steps count
        // towards pauseAt.
        perform(*library, [](PhotoChangeRequests &) {});
        ops->armed = true;
        // The number counts from the moment of arming, so it holds only because the empty change
        // above has already run unarmed.
        ops->pauseAt = 6;   // inside the copy
    }
    // A test that fails before resume() does not leave the worker waiting.
    ~PausedInCopy()
    {
        // A second set_value on release would throw, so resumed_ records whether resume() already
        // ran.
        if (!resumed_)
            resume();
        // The library is reset only after release is set, so a worker held in the hook can finish
        // its step before the library goes away.
        library.reset();
    }
    // Not copyable: the hook captures this, so a copy would leave the library calling back into
    // the original.
    PausedInCopy(const PausedInCopy &) = delete;
    PausedInCopy &operator=(const PausedInCopy &) = delete;

    // Returns once the hook has run. get_future may be called only once per promise, so a test
    // calls this once.
    void waitUntilPaused() { reached.get_future().wait(); }
    void resume()
    {
        resumed_ = true;
        release.set_value();
    }

    // Shared with the library, so the test can still change armed and pauseAt through it while the
    // library runs.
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
    // One line per rule found broken; an empty list means the library passed every check below.
    QStringList problems;
    // The number of asset rows, counted whether or not each row turned out to be well formed.
    int assets = 0;
    // Each asset row's content identifier in the order the query returned them; single-asset tests
    // compare the list with the identifier the pair carried.
    QStringList contentIdentifiers;
};

// hashed: files already found intact, to be checked by size only.
// leftAlone: folders under assets/ or staging/ that are not the library's.
LibraryCheck inspect(const Path &location, std::set<std::string> *hashed = nullptr,
                     const std::set<std::string> &leftAlone = {})
{
    LibraryCheck check;
    sqlite3 *db = nullptr;
    const std::string catalogue = catalogueOf(location).native();
    // Opened read-write without SQLITE_OPEN_CREATE, so a missing catalogue is reported as a
    // problem instead of being created empty.
    if (sqlite3_open_v2(catalogue.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // A failed open still yields a handle that carries the error message and must be closed,
        // which the next line does.
        check.problems << QStringLiteral("catalogue does not open: %1").arg(QString::fromUtf8(sqlite3_errmsg(db)));
        sqlite3_close(db);
        return check;
    }
    // Each statement comes back owning itself: sqlite3_finalize runs when the unique_ptr goes out
    // of scope, which matters for the close further down.
    auto query = [db](const char *sql) {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        return std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)>(stmt, sqlite3_finalize);
    };
    {
        auto integrity = query("PRAGMA integrity_check");
        // Only the first row of integrity_check is read; a healthy database answers with a single
        // row reading ok, and anything else is recorded as a problem.
        const QString verdict = sqlite3_step(integrity.get()) == SQLITE_ROW
            ? QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(integrity.get(), 0)))
            : QStringLiteral("no answer");
        if (verdict != QLatin1String("ok"))
            check.problems << QStringLiteral("integrity_check: %1").arg(verdict);
        // Any row at all from foreign_key_check is a reference with no target, so one step is
        // enough to know.
        auto keys = query("PRAGMA foreign_key_check");
        if (sqlite3_step(keys.get()) == SQLITE_ROW)
            check.problems << QStringLiteral("foreign_key_check reports rows");
    }
    std::set<std::string> knownAssets;
    std::set<std::string> knownFiles;
    // uuid -> "name size sha256" of each row, as its manifest must list them.
    std::map<std::string, std::set<QByteArray>> rowsOf;
    {
        // One row per asset with its resource count and the resource types joined by commas; the
        // LEFT JOIN keeps assets with no resources, whose count of 0 is then reported.
        auto assets = query("SELECT a.uuid, a.content_identifier, count(r.id), group_concat(r.type) "
                            "FROM asset a LEFT JOIN resource r ON r.asset_id = a.id GROUP BY a.id");
        while (sqlite3_step(assets.get()) == SQLITE_ROW) {
            const std::string uuid = reinterpret_cast<const char *>(sqlite3_column_text(assets.get(), 0));
            knownAssets.insert(uuid);
            ++check.assets;
            check.contentIdentifiers << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(assets.get(), 1)));
            const QByteArray types = reinterpret_cast<const char *>(sqlite3_column_text(assets.get(), 3));
            // Exactly two resources, one of each of the two type codes, accepted in either order,
            // since group_concat guarantees none.
            if (sqlite3_column_int(assets.get(), 2) != 2 || (types != "1,9" && types != "9,1"))
                check.problems << QStringLiteral("asset %1 has resources %2").arg(QString::fromStdString(uuid), QString::fromLatin1(types));
        }
    }
    {
        // A second pass over every resource checks each stored file against its row and fills the
        // sets the walk of the folders compares against.
        auto resources = query("SELECT a.uuid, r.stored_path, r.original_filename, r.size, r.sha256 "
                               "FROM resource r JOIN asset a ON a.id = r.asset_id");
        while (sqlite3_step(resources.get()) == SQLITE_ROW) {
            const std::string uuid = reinterpret_cast<const char *>(sqlite3_column_text(resources.get(), 0));
            // Read as blobs with explicit lengths, because stored paths and original names may
            // hold bytes that are not UTF-8 and must be compared exactly.
            const std::string stored(static_cast<const char *>(sqlite3_column_blob(resources.get(), 1)),
                                     std::size_t(sqlite3_column_bytes(resources.get(), 1)));
            const std::string name(static_cast<const char *>(sqlite3_column_blob(resources.get(), 2)),
                                   std::size_t(sqlite3_column_bytes(resources.get(), 2)));
            const QByteArray hash(static_cast<const char *>(sqlite3_column_blob(resources.get(), 4)),
                                  sqlite3_column_bytes(resources.get(), 4));
            // A stored path must be assets/, the asset's uuid, a slash and the resource's original
            // name, so each asset folder holds only its own files under their own names.
            if (stored != "assets/" + uuid + "/" + name)
                check.problems << QStringLiteral("stored path not in the asset's folder");
            // Each entry is the name in hex, the size and the hash in hex, separated by spaces.
            // Hex keeps names that are not UTF-8 comparable as plain bytes; the manifest check
            // builds exactly the same form.
            rowsOf[uuid].insert(QByteArray::fromStdString(name).toHex() + ' '
                                + QByteArray::number(sqlite3_column_int64(resources.get(), 3)) + ' ' + hash.toHex());
            knownFiles.insert(stored);
            struct stat info {};
            // With a hashed set, a path already found intact is checked by size only from then on,
            // so the long fault loops do not re-hash every earlier asset on every pass.
            const bool known = hashed && hashed->count(stored);
            // The bytes are read before the lstat; for a missing file they come back empty, and
            // the lstat branch reports the file before its hash is looked at.
            const QByteArray bytes = known ? QByteArray() : readAll(location / stored);
            // lstat rather than stat, so a symlink in place of a stored file counts as a row
            // without its file instead of as the file it points to.
            if (::lstat((location / stored).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
                check.problems << QStringLiteral("row without its file: %1").arg(QString::fromStdString(stored));
            else if (info.st_size != sqlite3_column_int64(resources.get(), 3) || (!known && sha256(bytes) != hash))
                check.problems << QStringLiteral("file differs from its row: %1").arg(QString::fromStdString(stored));
            else if (hashed)
                hashed->insert(stored);
        }
    }
    // Every statement was finalized when its scope ended, so the close here has nothing left open
    // and succeeds.
    sqlite3_close(db);

    const Path assetsDir = location / "assets";
    // Every entry directly under assets/ must be the uuid of an asset row unless the caller named
    // it in leftAlone.
    for (const auto &folder : std::filesystem::directory_iterator(assetsDir)) {
        const std::string uuid = folder.path().filename().native();
        if (leftAlone.count(uuid))
            continue;
        // An entry with no row is reported even when it is a plain file; only folders are walked
        // any further.
        if (!knownAssets.count(uuid))
            check.problems << QStringLiteral("unreferenced asset folder %1").arg(QString::fromStdString(uuid));
        if (!folder.is_directory())
            continue;
        for (const auto &file : std::filesystem::directory_iterator(folder.path())) {
            const std::string relative = "assets/" + uuid + "/" + file.path().filename().native();
            // The manifest is the one file an asset folder may hold besides its resources, and it
            // has no row of its own.
            if (file.path().filename() == AssetManifest::fileName) {
                // The folder's own description must say what the rows say.
                const std::optional<AssetManifest> manifest = AssetManifest::parse(readAll(file.path()));
                std::set<QByteArray> listed;
                if (manifest) {
                    for (const StagedResource &resource : manifest->asset.resources)
                        listed.insert(QByteArray::fromStdString(resource.storedName).toHex() + ' '
                                      + QByteArray::number(resource.size) + ' ' + resource.sha256.toHex());
                }
                // rowsOf[uuid] inserts an empty set for a folder without rows, so such a folder's
                // manifest never matches and the folder is reported twice: as unreferenced, and
                // for its manifest.
                if (!manifest || manifest->asset.uuid != uuid || listed != rowsOf[uuid])
                    check.problems << QStringLiteral("manifest differs from the rows: %1").arg(QString::fromStdString(relative));
                continue;
            }
            if (!knownFiles.count(relative))
                check.problems << QStringLiteral("unreferenced file %1").arg(QString::fromStdString(relative));
        }
    }
    // Any entry left in staging/ after a finished change is a leftover, unless the caller passed
    // it in leftAlone.
    for (const auto &entry : std::filesystem::directory_iterator(location / "staging")) {
        if (!leftAlone.count(entry.path().filename().native()))
            check.problems << QStringLiteral("left in staging: %1").arg(QString::fromStdString(entry.path().filename().native()));
    }
    return check;
}

// Every file under assets/, by its path relative to the library, with its
// SHA-256.
std::map<std::string, QByteArray> publishedFiles(const Path &location)
{
    std::map<std::string, QByteArray> files;
    // Recursive, so each asset folder's resources and its manifest are all listed; three saved
    // assets give nine entries.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(location / "assets")) {
        // Keys are relative to the library, so a map taken from one library checks a copy of it
        // made elsewhere, as the rebuild and adoption loops do.
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), location).native()] = sha256(readAll(entry.path()));
    }
    return files;
}

// The published files that are gone or changed.
QStringList missingFiles(const Path &location, const std::map<std::string, QByteArray> &files)
{
    QStringList missing;
    for (const auto &[relative, hash] : files) {
        // A file that is gone reads as empty, so its hash differs and it is listed along with
        // files whose bytes changed.
        if (sha256(readAll(location / relative)) != hash)
            missing << QString::fromStdString(relative);
    }
    return missing;
}

std::vector<Path> damagedCatalogues(const Path &location)
{
    std::vector<Path> found;
    for (const auto &entry : std::filesystem::directory_iterator(SqlitePhotoLibrary::bookkeepingFolder(location))) {
        const std::string name = entry.path().filename().native();
        // The name must begin with catalogue.damaged- and end with .sqlite, whose seven characters
        // the size test and substr account for.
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
    // Atomic, since the test sets it while the library may read it in renameNoReplace on its own
    // thread.
    std::atomic<bool> refusePublish{false};
    // One minute by default; tests that want a quick refusal set 300 ms, after which the waiting
    // change fails with EBUSY.
    std::atomic<int> lockWaitMs{60000};
    // Runs once, as a change's transaction begins; tests use it to delete the catalogue or make a
    // FIFO at the journal's name right then.
    std::function<void()> beforeBegin;

    // Returns an errno value, 0 for success, as the base's rename does.
    int renameNoReplace(int fromDirFd, const char *from, int toDirFd, const char *to) override
    {
        // Only the publish renames from one folder into another.
        if (refusePublish && fromDirFd != toDirFd)
            return EPERM;
        // Every other rename goes to the real file system, so only the publish is refused and
        // everything else behaves as on disk.
        return LibraryFileOps::renameNoReplace(fromDirFd, from, toDirFd, to);
    }
    int catalogueStep(CatalogueStep step) override
    {
        // std::exchange moves the hook out and leaves beforeBegin empty before calling it, so it
        // fires exactly once even when later changes begin.
        if (step == CatalogueStep::begin && beforeBegin)
            std::exchange(beforeBegin, nullptr)();
        // 0 lets every catalogue step go ahead; this class injects no failure there.
        return 0;
    }
    // The library bounds its wait for another holder of the exclusion by this;
    // testLockWaitIsBounded expects EBUSY after it.
    std::chrono::milliseconds lockWaitLimit() const override { return std::chrono::milliseconds(lockWaitMs.load()); }
    // The same chunk size SteppedFileOps uses, so the test movie spans the same number of chunks
    // whichever ops a test picks.
    std::size_t copyChunkBytes() const override { return testChunkBytes; }
};

} // namespace

// All tests share one temporary folder, one fixture pair and counters that give every library and
// every pair a name of its own; initTestCase must run before any test.
class TestPhotoLibrary final : public QObject {
    Q_OBJECT

private:
    // Holds every library, every source copy and the state folder of the whole run.
    QTemporaryDir temp_;
    // Holds the fixture pair and the per-save copies nextPair writes, one folder each.
    Path sources_;
    Path photo_;
    Path movie_;
    // The fixture bytes, kept so stored files can be compared with their sources byte for byte.
    QByteArray photoBytes_;
    QByteArray movieBytes_;
    // Shared by freshLibrary and the folders the real, built, broken and lies tests make, so no
    // two folders of a run collide.
    int libraries_ = 0;

    // Counts pairs, so each one gets its own folder and its own stamp.
    int pairs_ = 0;

    // Pre-increment: the first library is library-1. The folder itself is not created here; the
    // library or the test makes it.
    Path freshLibrary() { return toPath(temp_.path()) / ("library-" + std::to_string(++libraries_)); }

    // A pair no other save of the test run has: the photo's bytes after its
    // first marker numbered, its size and names those of the fixture, so
    // that every save takes the same steps and no two hold the same bytes.
    PhotoLibrary::ChangeBlock nextPair()
    {
        // Each pair sits in a folder of its own so the photo keeps the fixture's file name, which
        // is what the stored names are checked against.
        const Path folder = sources_ / ("pair-" + std::to_string(++pairs_));
        std::filesystem::create_directory(folder);
        QByteArray bytes = photoBytes_;
        const QByteArray stamp = "pair " + QByteArray::number(pairs_) + ' ';
        // Overwrites from offset 16 in place, so the size stays 3000: pair 12 writes the eight
        // bytes "pair 12 " over bytes 16 to 23.
        bytes.replace(16, stamp.size(), stamp);
        if (!writeFile(folder / photo_.filename(), bytes))
            qFatal("cannot write a test pair");
        // Only the photo differs between pairs; every pair shares the one fixture movie.
        return pairBlock(folder / photo_.filename(), movie_);
    }

    // The damaged libraries that a rebuild ("random") or an adoption
    // ("older") heals.
    static void rebuildOrAdoptionRows()
    {
        // The two values damagedLibrary understands; any value but older makes it write random
        // bytes.
        QTest::addColumn<QString>("damage");
        QTest::newRow("rebuild of a damaged catalogue") << QStringLiteral("random");
        QTest::newRow("adoption beside an older catalogue") << QStringLiteral("older");
    }

    // The folder, and this machine's catalogue of it as it is (damaged or
    // not), as the catalogue of the copy.
    Path copyOfLibrary(const Path &from)
    {
        // A fresh location each time, so the template library stays as it was for the next pass of
        // a loop.
        const Path location = freshLibrary();
        // A recursive copy of the library folder; the catalogue lives in the bookkeeping folder
        // and is copied below.
        std::filesystem::copy(from, location, std::filesystem::copy_options::recursive);
        const Path bookkeeping = SqlitePhotoLibrary::bookkeepingFolder(location);
        std::filesystem::create_directories(bookkeeping);
        // Every entry whose name starts with catalogue. goes along, so a journal or a damaged copy
        // travels with the catalogue into the copy's own bookkeeping folder.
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
        SqlitePhotoLibrary library(location, acceptAnyPair);
        // An empty path reports a failed save; callers check that the result is not empty before
        // using it.
        if (!perform(library, nextPair())->success)
            return {};
        // The catalogue as it was after the first save: in the older row it will know one asset
        // while the folders hold three.
        const QByteArray older = readAll(catalogue);
        if (!perform(library, nextPair())->success || !perform(library, nextPair())->success)
            return {};
        // Random bytes of the catalogue's current length, so only the content is wrong, not the
        // size.
        if (!writeFile(catalogue, damage == QLatin1String("older") ? older : randomBytes(older.size())))
            return {};
        return location;
    }

private Q_SLOTS:
    void cleanupTestCase()
    {
        // QTemporaryDir cannot remove what has a name that is not UTF-8.
        std::error_code ec;
        // The error_code overload, so a failed removal does not throw out of the cleanup.
        std::filesystem::remove_all(toPath(temp_.path()), ec);
    }

    void initTestCase()
    {
        // Every path the tests use rests on this folder.
        QVERIFY(temp_.isValid());
        sources_ = toPath(temp_.path()) / "sources";
        std::filesystem::create_directory(sources_);
        photo_ = sources_ / "IMG_0001.JPG";
        movie_ = sources_ / "IMG_0001.MOV";
        // The movie spans three copy chunks, so writes and reads are steps
        // of their own in the fault loops.
        // This machine's bookkeeping goes to a folder of the test's own.
        qputenv("XDG_STATE_HOME", QFile::encodeName(temp_.path() + QStringLiteral("/state")));
        // Random bytes, but a JPEG and a QuickTime movie by their first
        // bytes, as a folder taken in by its manifest must be.
        photoBytes_ = randomBytes(3000);
        // Overwrites the first four bytes with the signature the overview of this fixture
        // describes, keeping the 3000-byte size.
        photoBytes_.replace(0, 4, QByteArray("\xff\xd8\xff\xe1", 4));
        // Its size is tied to testChunkBytes, so the number of chunks holds whatever that chunk
        // size is set to.
        movieBytes_ = randomBytes(movieBytesSize);
        // Bytes 4 to 7 become ftyp; the four random bytes in front of them stay.
        movieBytes_.replace(4, 4, QByteArray("ftyp"));
        // The fixture files are written once; tests that change a source write a copy of their own
        // instead.
        QVERIFY(writeFile(photo_, photoBytes_));
        QVERIFY(writeFile(movie_, movieBytes_));
    }

    // --- the store

    void testStoresPairByteForByteAsOneAsset()
    {
        const Path location = freshLibrary();
        // Taken before the save so the test can show afterwards that the source's inode and
        // modification time did not change.
        struct stat before {};
        QCOMPARE(::stat(movie_.c_str(), &before), 0);
        std::shared_ptr<Completion> done;
        {
            // The library is destroyed at the end of this block; done outlives it through its
            // shared pointer, and its fields are read only afterwards.
            SqlitePhotoLibrary library(location, acceptAnyPair);
            done = perform(library, pairBlock(photo_, movie_));
        }
        // On failure the message shows the library's own error text.
        QVERIFY2(done->success, qPrintable(done->error ? done->error->message : QString()));
        QVERIFY(!done->error);
        QCOMPARE(done->calls, 1);
        // The completion ran on a thread other than the test's.
        QVERIFY(done->thread != std::this_thread::get_id());

        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        QCOMPARE(check.assets, 1);
        QCOMPARE(check.contentIdentifiers, QStringList{QStringLiteral("TEST-PAIR-IDENTIFIER")});
        // The iterator and its end build a vector of every entry under assets/; one entry means
        // one asset folder.
        const std::vector<Path> folders{std::filesystem::directory_iterator(location / "assets"), {}};
        QCOMPARE(folders.size(), std::size_t(1));
        QVERIFY(readAll(folders[0] / "IMG_0001.JPG") == photoBytes_);
        QVERIFY(readAll(folders[0] / "IMG_0001.MOV") == movieBytes_);

        // The sources are read, never touched.
        struct stat after {};
        QCOMPARE(::stat(movie_.c_str(), &after), 0);
        // Same modification time and same inode: the source was neither written to nor replaced by
        // the save.
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        QCOMPARE(after.st_ino, before.st_ino);
        QVERIFY(readAll(movie_) == movieBytes_);
        QVERIFY(readAll(photo_) == photoBytes_);
    }

    // The originals keep the times they were taken, as cp -p keeps them:
    // the stored files' modification times are the sources'.
    void testStoredFilesKeepSourceTimes()
    {
        const Path folder = sources_ / "timed";
        std::filesystem::create_directory(folder);
        const Path photo = folder / "IMG_0001.JPG";
        const Path movie = folder / "IMG_0001.MOV";
        // The prefix makes this photo's bytes differ from the fixture's, so this save holds bytes
        // no other test stored.
        QVERIFY(writeFile(photo, "timed " + photoBytes_));
        QVERIFY(writeFile(movie, movieBytes_));
        // utimensat takes the access time first and the modification time second; distinct
        // nanoseconds make a lost fraction of a second show.
        const struct timespec photoTimes[2] = {{1000000000, 111111111}, {1234567890, 123456789}};
        const struct timespec movieTimes[2] = {{1000000000, 222222222}, {1234567891, 987654321}};
        QCOMPARE(::utimensat(AT_FDCWD, photo.c_str(), photoTimes, 0), 0);
        QCOMPARE(::utimensat(AT_FDCWD, movie.c_str(), movieTimes, 0), 0);
        const Path location = freshLibrary();
        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            QVERIFY(perform(library, pairBlock(photo, movie))->success);
        }
        // The first entry under assets/, which is the only one in this fresh library.
        const Path stored = *std::filesystem::directory_iterator(location / "assets");
        for (const auto &[name, times] : {std::pair{"IMG_0001.JPG", photoTimes}, std::pair{"IMG_0001.MOV", movieTimes}}) {
            struct stat info {};
            QCOMPARE(::stat((stored / name).c_str(), &info), 0);
            // times[1] is the modification time set above; access times are not checked.
            QCOMPARE(info.st_mtim.tv_sec, times[1].tv_sec);
            QCOMPARE(info.st_mtim.tv_nsec, times[1].tv_nsec);
        }
        QVERIFY(inspect(location).problems.isEmpty());
    }

    // Every save adds one asset, whatever the library holds already: the
    // same pair saved again is a second asset, whole, also when the first
    // one's stored movie was deleted or zeroed by hand meanwhile, or its
    // catalogue row edited to name another pair's bytes.
    void testSamePairSavedAgainIsASecondAsset_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<int>("requests");   // in the second change
        QTest::newRow("nothing happened") << QString() << 1;
        QTest::newRow("stored movie deleted") << QStringLiteral("delete") << 1;
        QTest::newRow("stored movie zeroed, same size") << QStringLiteral("zero") << 1;
        QTest::newRow("catalogue row names other bytes") << QStringLiteral("row") << 1;
        QTest::newRow("the same pair twice in one change") << QString() << 2;
    }

    void testSamePairSavedAgainIsASecondAsset()
    {
        QFETCH(QString, meanwhile);
        QFETCH(int, requests);
        const Path location = freshLibrary();
        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            QVERIFY(perform(library, pairBlock(photo_, movie_))->success);
        }
        // Taken before the edits; the later loop skips this folder by its path.
        const Path first = *std::filesystem::directory_iterator(location / "assets");
        if (meanwhile == QLatin1String("delete")) {
            QVERIFY(std::filesystem::remove(first / "IMG_0001.MOV"));
        } else if (meanwhile == QLatin1String("zero")) {
            // Zeroes of the same length, so a check by size alone would not see the change.
            QVERIFY(writeFile(first / "IMG_0001.MOV", QByteArray(movieBytes_.size(), '\0')));
        } else if (meanwhile == QLatin1String("row")) {
            sqlite3 *db = nullptr;
            QCOMPARE(sqlite3_open_v2(catalogueOf(location).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
            // Every row's hash becomes 32 zero bytes, so no row names the bytes on disk any more.
            QCOMPARE(sqlite3_exec(db, "UPDATE resource SET sha256 = zeroblob(32)", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            // With requests at 2, one change creates two assets from the same pair of paths.
            const auto done = perform(library, [this, requests](PhotoChangeRequests &changes) {
                for (int i = 0; i < requests; ++i) {
                    AssetCreationRequest &request = changes.creationRequestForAsset();
                    request.addResource(AssetResourceType::photo, photo_, nullptr);
                    request.addResource(AssetResourceType::pairedVideo, movie_, nullptr);
                }
            });
            QVERIFY2(done->success, qPrintable(done->error ? done->error->message : QString()));
        }
        // Each new asset holds the pair byte for byte, beside the first.
        int whole = 0;
        for (const auto &folder : std::filesystem::directory_iterator(location / "assets")) {
            if (folder.path() == first)
                continue;
            QVERIFY(readAll(folder.path() / "IMG_0001.JPG") == photoBytes_);
            QVERIFY(readAll(folder.path() / "IMG_0001.MOV") == movieBytes_);
            ++whole;
        }
        // Exactly as many new folders as requests, each holding the fixture bytes; the first
        // folder is skipped and not checked here.
        QCOMPARE(whole, requests);
        // Only an untouched library is inspected: in the other rows the first asset was damaged on
        // purpose and would be reported.
        if (meanwhile.isEmpty()) {
            const LibraryCheck check = inspect(location);
            QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
            QCOMPARE(check.assets, 1 + requests);
        }
    }

    void testStoresOriginalNamesExactly_data()
    {
        QTest::addColumn<QByteArray>("photoName");
        QTest::addColumn<bool>("validUtf8");
        QTest::newRow("ascii") << QByteArray("IMG_0042.jpeg") << true;
        QTest::newRow("chinese") << QByteArray("霁屿 照片.JPG") << true;
        QTest::newRow("latin-1 bytes") << QByteArray("caf\xe9 \xff.jpg") << false;
        QTest::newRow("sql quoting") << QByteArray("x'); DROP TABLE asset; --.jpg") << true;
        QTest::newRow("leading dash and newline") << QByteArray("-rf\nIMG.jpg") << true;
    }

    void testStoresOriginalNamesExactly()
    {
        QFETCH(QByteArray, photoName);
        QFETCH(bool, validUtf8);
        const Path location = freshLibrary();
        // toStdString on a QByteArray keeps the raw bytes, so the latin-1 row makes a file whose
        // name is not UTF-8.
        const Path photo = sources_ / photoName.toStdString();
        QVERIFY(writeFile(photo, photoBytes_));
        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            const auto done = perform(library, pairBlock(photo, movie_));
            QVERIFY2(done->success, qPrintable(done->error ? done->error->message : QString()));
        }
        // The source is removed after the save; from here on only the stored copy is checked.
        std::filesystem::remove(photo);

        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        QCOMPARE(check.assets, 1);
        const std::vector<Path> folders{std::filesystem::directory_iterator(location / "assets"), {}};
        // The stored file carries the source's exact name, byte for byte.
        QVERIFY(readAll(folders.at(0) / photoName.toStdString()) == photoBytes_);

        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open_v2(catalogueOf(location).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt *stmt = nullptr;
        // The row of type 1 carries the photo's name, which this test varies; both the raw name
        // and its text form are read.
        sqlite3_prepare_v2(db, "SELECT original_filename, original_filename_text FROM resource WHERE type = 1", -1, &stmt, nullptr);
        QCOMPARE(sqlite3_step(stmt), SQLITE_ROW);
        const QByteArray blob(static_cast<const char *>(sqlite3_column_blob(stmt, 0)), sqlite3_column_bytes(stmt, 0));
        // The text column holds a text value only for a name that is valid UTF-8; for the latin-1
        // row it must be something else.
        const bool hasText = sqlite3_column_type(stmt, 1) == SQLITE_TEXT;
        // For a value that is not text this may be a null pointer, which gives an empty array; it
        // is compared only in the UTF-8 rows.
        const QByteArray text(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1)));
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        QCOMPARE(blob, photoName);
        QCOMPARE(hasText, validUtf8);
        if (validUtf8)
            QCOMPARE(text, photoName);
    }

    // --- what a change may ask for

    void testRefusesMalformedChange_data()
    {
        QTest::addColumn<PhotoLibrary::ChangeBlock>("block");
        QTest::addColumn<int>("expectedError");
        // Copied into locals so the lambdas capture paths, not this.
        const Path photo = photo_;
        const Path movie = movie_;
        // Builds a block with one creation request holding the listed type codes and paths; a
        // given name is set as the original filename of every resource in it.
        auto resources = [](std::vector<std::pair<int, Path>> list, std::optional<QString> name = std::nullopt) {
            return PhotoLibrary::ChangeBlock([list, name](PhotoChangeRequests &changes) {
                AssetCreationRequest &request = changes.creationRequestForAsset();
                AssetResourceCreationOptions options;
                options.originalFilename = name;
                for (const auto &[type, path] : list)
                    request.addResource(AssetResourceType(type), path, name ? &options : nullptr);
            });
        };
        // Each row must be refused with the errno in its second column and nothing stored.
        QTest::newRow("no resources") << resources({}) << EINVAL;
        QTest::newRow("photo only") << resources({{1, photo}}) << EINVAL;
        QTest::newRow("two photos") << resources({{1, photo}, {1, movie}}) << EINVAL;
        QTest::newRow("third resource") << resources({{1, photo}, {9, movie}, {9, movie}}) << EINVAL;
        QTest::newRow("unknown type") << resources({{1, photo}, {5, movie}}) << EINVAL;
        // Names that leave the asset folder, and one name shared by both resources, are refused as
        // invalid.
        QTest::newRow("name is dot-dot") << resources({{1, photo}, {9, movie}}, QStringLiteral("..")) << EINVAL;
        QTest::newRow("name climbs out") << resources({{1, photo}, {9, movie}}, QStringLiteral("../../evil.jpg")) << EINVAL;
        QTest::newRow("same name for both") << resources({{1, photo}, {9, movie}}, QStringLiteral("same")) << EINVAL;
        // A path that ends in a slash has an empty file name.
        QTest::newRow("path without a name") << resources({{1, photo.parent_path() / ""}, {9, movie}}) << EINVAL;
        QTest::newRow("source is a folder") << resources({{1, photo.parent_path()}, {9, movie}}) << EINVAL;
        // A missing source is reported as ENOENT, not as invalid.
        QTest::newRow("source missing") << resources({{1, photo.parent_path() / "gone.jpg"}, {9, movie}}) << ENOENT;
        // An exception thrown by the block reaches the completion as a failure with code -1, after
        // the block had already started a request.
        QTest::newRow("block throws") << PhotoLibrary::ChangeBlock([](PhotoChangeRequests &changes) {
            changes.creationRequestForAsset();
            throw std::runtime_error("from the block");
        }) << -1;
        // 5000 requests in one change are refused as E2BIG with nothing stored.
        QTest::newRow("thousands of requests") << PhotoLibrary::ChangeBlock([photo, movie](PhotoChangeRequests &changes) {
            for (int i = 0; i < 5000; ++i) {
                AssetCreationRequest &request = changes.creationRequestForAsset();
                request.addResource(AssetResourceType::photo, photo, nullptr);
                request.addResource(AssetResourceType::pairedVideo, movie, nullptr);
            }
        }) << E2BIG;
    }

    void testRefusesMalformedChange()
    {
        QFETCH(PhotoLibrary::ChangeBlock, block);
        QFETCH(int, expectedError);
        const Path location = freshLibrary();
        std::shared_ptr<Completion> done;
        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            // perform waits for the completion; the library is then destroyed before any check.
            done = perform(library, block);
        }
        QCOMPARE(done->calls, 1);
        QVERIFY(!done->success);
        QVERIFY(done->error);
        QCOMPARE(done->error->code, expectedError);
        QVERIFY(!done->error->message.isEmpty());
        // Nothing stored: a library may not even have been made.
        if (std::filesystem::exists(location) && std::filesystem::exists(catalogueOf(location))) {
            // When the library got as far as making its catalogue, it must hold no asset and an
            // empty assets/.
            const LibraryCheck check = inspect(location);
            QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
            QCOMPARE(check.assets, 0);
            QVERIFY(std::filesystem::is_empty(location / "assets"));
        }
    }

    void testEmptyChangeSucceedsWithoutWriting()
    {
        const Path location = freshLibrary();
        SqlitePhotoLibrary library(location, acceptAnyPair);
        // Even an empty change creates the layout: inspect needs the catalogue and assets/ to
        // exist, and assets/ must be empty.
        const auto done = perform(library, [](PhotoChangeRequests &) {});
        QVERIFY(done->success);
        QCOMPARE(inspect(location).assets, 0);
        QVERIFY(std::filesystem::is_empty(location / "assets"));
    }

    // A FIFO under a photo's name must give a clean failure, not a worker
    // blocked for ever in open().
    void testRefusesFifoSourceWithoutBlocking()
    {
        const Path fifo = sources_ / "fifo.JPG";
        // A named pipe with nobody writing to it: opening it for reading in the usual blocking way
        // would wait for a writer.
        QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
        const Path location = freshLibrary();
        SqlitePhotoLibrary library(location, acceptAnyPair);
        const auto done = perform(library, pairBlock(fifo, movie_));
        // Removed before the checks, so a failing check does not leave a FIFO in sources/.
        std::filesystem::remove(fifo);
        QVERIFY(!done->success);
        // The same EINVAL a folder in the photo's place gets.
        QCOMPARE(done->errorCode(), EINVAL);
        QCOMPARE(inspect(location).assets, 0);
    }

    // --- the pair as it is at save time

    // What the library stores is what the check read, through the check's
    // own descriptors: whatever happens to the path afterwards changes
    // nothing, and a change to the checked file itself fails the save.
    void testStoresOnlyVerifiedBytes_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("handedIn");   // the loader's answer rides on the request
        QTest::addColumn<int>("expected");    // 0: saved with the verified bytes
        QTest::newRow("movie removed after the check") << QStringLiteral("remove") << false << 0;
        QTest::newRow("another movie renamed over it after the check") << QStringLiteral("replace") << false << 0;
        QTest::newRow("another movie renamed over it, answer handed in") << QStringLiteral("replace") << true << 0;
        QTest::newRow("movie truncated after the check") << QStringLiteral("truncate") << false << ESTALE;
        QTest::newRow("movie written through a shared mapping after the check") << QStringLiteral("mapped") << false << ESTALE;
        QTest::newRow("written through a shared mapping, answer handed in") << QStringLiteral("mapped") << true << ESTALE;
        QTest::newRow("answer handed in for other files") << QStringLiteral("other") << true << EINVAL;
    }

    void testStoresOnlyVerifiedBytes()
    {
        QFETCH(QString, change);
        QFETCH(bool, handedIn);
        QFETCH(int, expected);
        // A movie of its own, since every row changes or removes it.
        const Path movie = sources_ / "changing.MOV";
        QVERIFY(writeFile(movie, movieBytes_));
        // Captured by value; runs before the save when an answer is handed in, or inside the check
        // right after it read the pair.
        auto changeMovie = [change, movie] {
            if (change == QLatin1String("truncate")) {
                std::filesystem::resize_file(movie, 1000);
            } else if (change == QLatin1String("remove")) {
                std::filesystem::remove(movie);
            } else if (change == QLatin1String("replace")) {
                const Path other = movie.parent_path() / "other.MOV";
                // Same size as the real movie but other bytes, so a size check alone does not see
                // the swap.
                writeFile(other, QByteArray(movieBytesSize, 'x'));
                // rename puts another inode at the path; the inode the check read keeps its bytes,
                // so the save stores those.
                std::filesystem::rename(other, movie);
            } else if (change == QLatin1String("mapped")) {
                // Moves no timestamp the library could look at.
                const int fd = ::open(movie.c_str(), O_RDWR | O_CLOEXEC);
                // A shared mapping of the first 4096 bytes: a store through it changes the file's
                // content.
                void *map = fd >= 0 ? ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
                if (map != MAP_FAILED) {
                    // Flips bits of byte 100 in place, so the size stays and only the content
                    // differs.
                    static_cast<char *>(map)[100] ^= 0x5a;
                    ::munmap(map, 4096);
                }
                if (fd >= 0)
                    ::close(fd);
            }
        };
        LivePhotoPtr answer;
        if (handedIn) {
            // In the other row the answer is made for the fixture movie but handed in with the
            // changing movie, so it does not match the request's paths.
            answer = acceptAnyPair(photo_, change == QLatin1String("other") ? movie_ : movie);
            QVERIFY(answer);
            changeMovie();
        }
        // Without an answer the library runs the check; the file changes
        // right after it has read it.
        auto verifier = [&changeMovie](const Path &photo, const Path &m) {
            // Used as the library's check: returns what acceptAnyPair read, then changes the file
            // behind it.
            LivePhotoPtr live = acceptAnyPair(photo, m);
            changeMovie();
            return live;
        };
        const Path location = freshLibrary();
        std::shared_ptr<Completion> done;
        {
            SqlitePhotoLibrary library(location, verifier);
            // answer is captured by value; when set, the request carries it through
            // useVerifiedLivePhoto.
            done = perform(library, [this, movie, answer](PhotoChangeRequests &changes) {
                AssetCreationRequest &request = changes.creationRequestForAsset();
                request.addResource(AssetResourceType::photo, photo_, nullptr);
                request.addResource(AssetResourceType::pairedVideo, movie, nullptr);
                if (answer)
                    request.useVerifiedLivePhoto(answer);
            });
        }
        std::error_code ec;
        // The error_code form, since the movie is already gone in the remove row.
        std::filesystem::remove(movie, ec);
        // errorCode() is 0 on success, so one compare covers both outcomes.
        QCOMPARE(done->errorCode(), expected);
        QCOMPARE(done->success, expected == 0);
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        QCOMPARE(check.assets, expected == 0 ? 1 : 0);
        if (expected == 0) {
            const std::map<std::string, QByteArray> files = publishedFiles(location);
            std::set<QByteArray> hashes;
            for (const auto &[name, hash] : files)
                hashes.insert(hash);
            // Some published file has the fixture movie's hash, so the verified bytes were stored,
            // not the replacement.
            QVERIFY(hashes.count(sha256(movieBytes_)));
        } else {
            QVERIFY(std::filesystem::is_empty(location / "assets"));
        }
    }

    // The movie shrinks between two reads of the copy: the staged copy would
    // be a torn file, so the change must fail and leave nothing.
    void testRejectsSourceTruncatedDuringCopy()
    {
        // Shrinks the movie to the offset of the first read past its start, once, then reads as
        // the base does.
        class TruncatingOps final : public LibraryFileOps {
        public:
            Path victim;
            bool done = false;
            int read(int fd, void *buffer, std::size_t size, std::int64_t offset, std::size_t *got) override
            {
                // offset > 0 picks the read after the first chunk; done makes the cut happen only
                // once.
                if (offset > 0 && !done) {
                    done = true;
                    // Cut at the offset being read: the bytes before it were already read whole,
                    // and nothing is left after it.
                    std::filesystem::resize_file(victim, std::uintmax_t(offset));
                }
                return LibraryFileOps::read(fd, buffer, size, offset, got);
            }
            // Sequential copies, so the first read at an offset past zero comes after the first
            // chunk was read.
            bool copiesInParallel() const override { return false; }
            std::size_t copyChunkBytes() const override { return testChunkBytes; }
        };
        const Path movie = sources_ / "shrinking.MOV";
        QVERIFY(writeFile(movie, movieBytes_));
        auto ops = std::make_shared<TruncatingOps>();
        ops->victim = movie;
        const Path location = freshLibrary();
        std::shared_ptr<Completion> done;
        {
            SqlitePhotoLibrary library(location, acceptAnyPair, ops);
            done = perform(library, pairBlock(photo_, movie));
        }
        std::filesystem::remove(movie);
        // The truncation really happened; otherwise the test would show nothing.
        QVERIFY(ops->done);
        QVERIFY(!done->success);
        // ESTALE, as for a source that changed after the check.
        QCOMPARE(done->errorCode(), ESTALE);
        // An open after the failure must succeed, and the library must still be clean after it.
        QVERIFY(reopen(location));
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        QCOMPARE(check.assets, 0);
    }

    // With the real reader and the real iPhone pair: the pair is checked
    // again at save time, by the same rules as at verification.
    void testReverifiesRealPairAtSave_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("saves");
        QTest::newRow("intact") << QString() << true;
        QTest::newRow("identifier edited in movie") << QStringLiteral("identifier") << false;
        QTest::newRow("movie truncated") << QStringLiteral("truncate") << false;
    }

    void testReverifiesRealPairAtSave()
    {
        QFETCH(QString, damage);
        QFETCH(bool, saves);
        JIYU_REAL_PAIR_OR_SKIP(fixtures);
        const Path realPhoto = toPath(fixtures) / "test.JPG";
        const Path realMovie = toPath(fixtures) / "test.mov";
        // The untouched fixture must pass the reader first, or the damaged rows would show
        // nothing.
        QVERIFY(readLivePhoto(realPhoto, realMovie));

        // Copies in a folder of their own, so the damage never reaches the fixtures.
        const Path folder = toPath(temp_.path()) / ("real-" + std::to_string(++libraries_));
        std::filesystem::create_directory(folder);
        const Path photo = folder / "test.JPG";
        const Path movie = folder / "test.mov";
        std::filesystem::copy_file(realPhoto, photo);
        QByteArray movieBytes = readAll(realMovie);
        if (damage == QLatin1String("identifier")) {
            // Both occurrences in the movie: the still then no longer matches.
            const QByteArray id("17080089-0117-45A3-9948-DB051BBF87C0");
            // The identifier must be present in the movie for the edit to change anything.
            QVERIFY(movieBytes.contains(id));
            // One character changed in every occurrence, at the same length, so only the
            // identifier differs.
            movieBytes.replace(id, QByteArray("27080089-0117-45A3-9948-DB051BBF87C0"));
        } else if (damage == QLatin1String("truncate")) {
            // Half the bytes are kept.
            movieBytes.truncate(movieBytes.size() / 2);
        }
        QVERIFY(writeFile(movie, movieBytes));

        const Path location = folder / "library";
        std::shared_ptr<Completion> done;
        {
            // Made without a check function, so the library's own check reads these files.
            SqlitePhotoLibrary library(location);
            done = perform(library, pairBlock(photo, movie));
        }
        QCOMPARE(done->success, saves);
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        QCOMPARE(check.assets, saves ? 1 : 0);
        if (saves) {
            QCOMPARE(check.contentIdentifiers, QStringList{QStringLiteral("17080089-0117-45A3-9948-DB051BBF87C0")});
        } else {
            // Both damages are refused as invalid.
            QCOMPARE(done->errorCode(), EINVAL);
        }
    }

    // The same with pairs made by the fixture builders: verified first, as
    // the app does, then edited on disk before the save.
    void testReverifiesBuiltPairAtSave_data()
    {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<bool>("saves");
        QTest::newRow("unchanged") << QString() << true;
        QTest::newRow("movie now carries another identifier") << QStringLiteral("other") << false;
        QTest::newRow("movie lost its identifier") << QStringLiteral("none") << false;
        QTest::newRow("photo lost its maker note") << QStringLiteral("photo") << false;
    }

    void testReverifiesBuiltPairAtSave()
    {
        QFETCH(QString, edit);
        QFETCH(bool, saves);
        const QString id = QStringLiteral("6B1D2C3E-0F4A-4B5C-8D9E-A0B1C2D3E4F5");
        const QString dir = QFile::decodeName(toPath(temp_.path()).c_str()) + QStringLiteral("/built-%1").arg(++libraries_);
        QVERIFY(QDir().mkpath(dir));
        const jiyu::testing::PairFiles pair = jiyu::testing::writeLivePhotoPair(dir, QStringLiteral("IMG_0007"), id);
        QVERIFY(!pair.photo.isEmpty());
        const Path photo = jiyu::testing::fsPath(pair.photo);
        const Path movie = jiyu::testing::fsPath(pair.movie);
        // The built pair passes the reader before any edit.
        QVERIFY(readLivePhoto(photo, movie));

        if (edit == QLatin1String("other")) {
            // The movie is rewritten with another identifier while the photo keeps the first.
            QVERIFY(jiyu::testing::writeLivePhotoMovie(pair.movie, QStringLiteral("00000000-1111-2222-3333-444444444444")));
        } else if (edit == QLatin1String("none")) {
            jiyu::testing::MovieRecipe recipe;
            // No identifier at all, with a still-image time of half a second.
            recipe.contentIdentifier = QByteArray();
            recipe.stillImageTimeSeconds = 0.5;
            QVERIFY(jiyu::testing::writeFile(pair.movie, jiyu::testing::makeMovie(recipe)));
        } else if (edit == QLatin1String("photo")) {
            jiyu::testing::JpegRecipe recipe;
            // A default photo with no maker note replaces the built one.
            recipe.makerNote = jiyu::testing::MakerNoteKind::none;
            QVERIFY(jiyu::testing::writeFile(pair.photo, jiyu::testing::makeJpeg(recipe)));
        }

        const Path location = toPath(dir) / "library";
        std::shared_ptr<Completion> done;
        {
            SqlitePhotoLibrary library(location);
            done = perform(library, pairBlock(photo, movie));
        }
        QCOMPARE(done->success, saves);
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        QCOMPARE(check.assets, saves ? 1 : 0);
        if (saves)
            QCOMPARE(check.contentIdentifiers, QStringList{id});
        else
            QCOMPARE(done->errorCode(), EINVAL);
    }

    // --- failures at every step

    void testFailureAtAnyStepLeavesWholeAssetOrNothing_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("parallel");
        QTest::newRow("EIO") << EIO << false;
        QTest::newRow("ENOSPC") << ENOSPC << false;
        // Parallel copies number their steps differently from run to run;
        // every number still fails one step.
        QTest::newRow("EIO, parallel copies") << EIO << true;
    }

    void testFailureAtAnyStepLeavesWholeAssetOrNothing()
    {
        QFETCH(int, error);
        QFETCH(bool, parallel);
        const Path location = freshLibrary();

        // Opens a library on the shared location whose ops fail step failAt with error; library(0)
        // is only used to count steps.
        auto library = [&](int failAt) {
            auto ops = std::make_shared<SteppedFileOps>();
            ops->parallel = parallel;
            ops->failAt = failAt;
            ops->failError = error;
            auto opened = std::make_unique<SqlitePhotoLibrary>(location, acceptAnyPair, ops);
            // Opening is left out of the count: the change's own steps are numbered.
            const bool ok = perform(*opened, [](PhotoChangeRequests &) {})->success;
            // Armed only after a successful opening; callers check armed, so a failed opening
            // stops the test there.
            ops->armed = ok;
            return std::make_pair(std::move(opened), ops);
        };

        int total = 0;
        {
            // The counting run saves once and reads how many numbered steps one save took.
            auto [clean, ops] = library(0);
            QVERIFY(ops->armed);
            QVERIFY(perform(*clean, nextPair())->success);
            total = ops->steps();
        }
        // Opens, creates, reads and writes, syncs, the catalogue statements,
        // the publish rename and the committed point, which cannot fail.
        QVERIFY2(total >= 20, qPrintable(QString::number(total)));
        // Counted in a separate fresh library, in the same way these loops count.
        const int commitAt = stepNumber(freshLibrary(), photo_, movie_, "catalogue commit");
        // At least one step must follow the commit: with 30 steps and the commit at 25, failAt 26
        // to 29 fail after the commit.
        QVERIFY(commitAt > 0 && commitAt < total - 1);
        int assets = 1;
        std::set<std::string> hashed;
        // Every pass reopens the same location, so assets pile up: one from the counting run, one
        // per pass that got past the commit, one from each pass's follow-up save.
        for (int failAt = 1; failAt < total; ++failAt) {
            auto [failing, ops] = library(failAt);
            QVERIFY(ops->armed);
            const auto done = perform(*failing, nextPair());
            // Disarmed before the checks, so the library's later steps do not fail again.
            ops->armed = false;
            // The log entry of the failed step labels every message below, so a failing pass names
            // its step.
            const QByteArray where = QByteArray::fromStdString(ops->log().at(std::size_t(failAt - 1)));
            QCOMPARE(done->calls, 1);
            // With the commit at 25, failAt 26 fails a step after the commit; the completion still
            // reports success and the asset count goes up.
            if (failAt > commitAt) {
                // Past the commit the change is kept: its publish is tried
                // again, and never undone.
                QVERIFY2(done->success, where);
                ++assets;
            } else {
                QVERIFY2(!done->success, where);
                QVERIFY2(done->error && done->error->code == error, where + ": " + QByteArray::number(done->errorCode()));
            }

            // Undone (or finished) at once, before any recovery...
            LibraryCheck check = inspect(location, &hashed);
            // hashed is shared across passes, so earlier assets, already hashed once, are only
            // size-checked.
            QVERIFY2(check.problems.isEmpty(), where + ": " + check.problems.join('\n').toUtf8());
            QCOMPARE(check.assets, assets);
            // ...and still so after the next open.
            QVERIFY2(reopen(location), where);
            check = inspect(location, &hashed);
            QVERIFY2(check.problems.isEmpty(), where + ": " + check.problems.join('\n').toUtf8());
            QCOMPARE(check.assets, assets);
            // The library that failed takes the next change.
            QVERIFY2(perform(*failing, nextPair())->success, where);
            // The same library, still holding the failing ops but disarmed, must take the next
            // change; it adds one asset.
            ++assets;
            check = inspect(location, &hashed);
            QVERIFY2(check.problems.isEmpty(), where + ": " + check.problems.join('\n').toUtf8());
            QCOMPARE(check.assets, assets);
        }
    }

    // --- processes killed part-way

    void testKillAtAnyStepLeavesWholeAssetOrNothing()
    {
        const Path location = freshLibrary();
        QProcess counting;
        // A child process saving once with no pause reports its step count on its first line.
        counting.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD),
                       {QStringLiteral("save"), QFile::decodeName(location.c_str()), QFile::decodeName(photo_.c_str()),
                        QFile::decodeName(movie_.c_str())});
        QVERIFY(counting.waitForFinished(60000));
        QCOMPARE(counting.exitCode(), 0);
        const QByteArray report = counting.readAllStandardOutput();
        // The first line's text after its first six characters is the count.
        const int total = report.split('\n').first().mid(6).toInt();
        QVERIFY2(total >= 20, report);

        int assets = 1;
        // From the step after the catalogue's commit on, the asset must be
        // there after the next open even though its completion never ran:
        // that open finishes its publish.
        const int commitAt = stepNumber(freshLibrary(), photo_, movie_, "catalogue commit");
        QVERIFY(commitAt > 0);
        // pauseAt runs up to total inclusive, so even the last step is cut by a kill.
        for (int pauseAt = 1; pauseAt <= total; ++pauseAt) {
            QProcess child;
            child.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD),
                        {QStringLiteral("save"), QFile::decodeName(location.c_str()), QFile::decodeName(photo_.c_str()),
                         QFile::decodeName(movie_.c_str()), QStringLiteral("--pause"), QString::number(pauseAt)});
            QByteArray line;
            // Reads until a whole line arrives or a minute passes without output.
            while (!line.contains('\n') && child.waitForReadyRead(60000))
                line += child.readAllStandardOutput();
            // The child pauses at step pauseAt and says so; a different line means the numbering
            // moved.
            QVERIFY2(line.startsWith("paused " + QByteArray::number(pauseAt)), line);
            // QProcess::kill sends SIGKILL, so the child gets no chance to clean up, as in a
            // crash.
            child.kill();
            QVERIFY(child.waitForFinished(60000));
            // CrashExit confirms the child was killed, not finished.
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);

            QVERIFY2(reopen(location), line);
            const LibraryCheck check = inspect(location);
            QVERIFY2(check.problems.isEmpty(), line + check.problems.join('\n').toUtf8());
            // With the commit at 25, a kill at 26 or later leaves an asset the next open
            // completes; a kill at 25 or before leaves none.
            if (pauseAt > commitAt)
                ++assets;
            QVERIFY2(check.assets == assets, line);
        }
    }

    // --- two processes

    void testTwoProcessesSavingAtOnceBothSucceed()
    {
        const Path location = freshLibrary();
        const int times = 5;
        QProcess first;
        QProcess second;
        const QStringList arguments{QStringLiteral("save"), QFile::decodeName(location.c_str()),
                                    QFile::decodeName(photo_.c_str()), QFile::decodeName(movie_.c_str()),
                                    QStringLiteral("--times"), QString::number(times)};
        // Both children start together and save five times each, so their changes interleave on
        // one library.
        first.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD), arguments);
        second.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD), arguments);
        QVERIFY(first.waitForFinished(120000));
        QVERIFY(second.waitForFinished(120000));
        QCOMPARE(first.exitCode(), 0);
        QCOMPARE(second.exitCode(), 0);
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        // Ten assets: no save of either process was lost or refused.
        QCOMPARE(check.assets, 2 * times);
    }

    // A process opening the library recovers unfinished changes; it must tell
    // a crashed change from one another process has under way.
    void testOpeningLibraryKeepsOtherProcessChangeInFlight_data()
    {
        QTest::addColumn<QString>("pausedAt");
        QTest::newRow("files staged") << QStringLiteral("sync directory");
        QTest::newRow("asset folder in place") << QStringLiteral("catalogue begin");
    }

    void testOpeningLibraryKeepsOtherProcessChangeInFlight()
    {
        QFETCH(QString, pausedAt);
        const Path location = freshLibrary();
        // Find the step number of the wanted pause point from a full run.
        std::vector<std::string> log;
        {
            auto ops = std::make_shared<SteppedFileOps>();
            SqlitePhotoLibrary library(location, acceptAnyPair, ops);
            perform(library, [](PhotoChangeRequests &) {});
            ops->armed = true;
            QVERIFY(perform(library, nextPair())->success);
            log = ops->log();
        }
        int pauseAt = 0;
        // The first entry whose text ends with the wanted name gives the pause number; later
        // matches are ignored.
        for (const std::string &entry : log) {
            if (QString::fromStdString(entry).endsWith(pausedAt) && !pauseAt)
                pauseAt = std::stoi(entry);
        }
        QVERIFY(pauseAt > 0);

        // The child stops at that step and keeps its change under way while paused.
        QProcess slow;
        slow.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD),
                   {QStringLiteral("save"), QFile::decodeName(location.c_str()), QFile::decodeName(photo_.c_str()),
                    QFile::decodeName(movie_.c_str()), QStringLiteral("--pause"), QString::number(pauseAt)});
        QByteArray line;
        while (!line.contains('\n') && slow.waitForReadyRead(60000))
            line += slow.readAllStandardOutput();
        QVERIFY2(line.startsWith("paused"), line);

        // A change of this process waits for the exclusion while the other
        // change is half-way, and neither takes the other's files.
        SqlitePhotoLibrary library(location, acceptAnyPair);
        // Submitted without perform, so the test can look at the completion while this change is
        // still waiting.
        auto waiting = std::make_shared<Completion>();
        library.performChanges(nextPair(), waiting->handler());
        // 300 ms in which this change must not complete.
        QTest::qWait(300);
        QCOMPARE(waiting->calls, 0);
        // The child reads go on its standard input and carries on.
        slow.write("go\n");
        QVERIFY(slow.waitForFinished(60000));
        QVERIFY(waiting->wait());
        QVERIFY2(waiting->success, qPrintable(waiting->error ? waiting->error->message : QString()));
        const QByteArray rest = slow.readAllStandardOutput();
        QVERIFY2(slow.exitCode() == 0, rest);
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        // Three: the counting run's asset, the child's and this process's.
        QCOMPARE(check.assets, 3);
    }


    // --- damaged libraries

    // Whatever happened to the catalogue or the folders, nothing published
    // goes, the catalogue is whole again, and the next save succeeds.
    void testDamagedLibraryHeals_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<int>("assetsAfterSave");
        QTest::addColumn<bool>("movedAside");
        // The last column tells whether a damaged catalogue must be kept under a new name; only
        // the truncated and random ones are.
        QTest::newRow("catalogue truncated") << QStringLiteral("truncate") << 4 << true;
        QTest::newRow("catalogue overwritten with random bytes") << QStringLiteral("random") << 4 << true;
        QTest::newRow("older copy restored") << QStringLiteral("older") << 4 << false;
        QTest::newRow("catalogue deleted") << QStringLiteral("delete") << 4 << false;
        // A foreign folder adds a fifth asset; a removed one leaves three.
        QTest::newRow("asset folder from another library") << QStringLiteral("foreign") << 5 << false;
        QTest::newRow("junk under assets") << QStringLiteral("junk") << 4 << false;
        QTest::newRow("asset folder removed by hand") << QStringLiteral("removed") << 3 << false;
    }

    void testDamagedLibraryHeals()
    {
        QFETCH(QString, damage);
        QFETCH(int, assetsAfterSave);
        QFETCH(bool, movedAside);
        const Path location = freshLibrary();
        const Path catalogue = catalogueOf(location);
        QByteArray older;
        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            QVERIFY(perform(library, nextPair())->success);
            // The catalogue after the first save, written back later in the older row.
            older = readAll(catalogue);
            QVERIFY(perform(library, nextPair())->success);
            QVERIFY(perform(library, nextPair())->success);
        }
        std::map<std::string, QByteArray> published = publishedFiles(location);
        QCOMPARE(published.size(), std::size_t(9));   // two files and a manifest each
        std::set<std::string> leftAlone;
        const std::string junkUuid = "0badc0de-0000-4000-8000-000000000000";

        if (damage == QLatin1String("truncate")) {
            // Cut to half its size plus 100 bytes.
            QCOMPARE(::truncate(catalogue.c_str(), readAll(catalogue).size() / 2 + 100), 0);
        } else if (damage == QLatin1String("random")) {
            QVERIFY(writeFile(catalogue, randomBytes(readAll(catalogue).size())));
        } else if (damage == QLatin1String("older")) {
            QVERIFY(writeFile(catalogue, older));
        } else if (damage == QLatin1String("delete")) {
            QVERIFY(std::filesystem::remove(catalogue));
        } else if (damage == QLatin1String("foreign")) {
            const Path other = freshLibrary();
            {
                SqlitePhotoLibrary library(other, acceptAnyPair);
                QVERIFY(perform(library, nextPair())->success);
            }
            // The other library's only asset folder, copied whole into this one's assets/.
            const Path folder = *std::filesystem::directory_iterator(other / "assets");
            std::filesystem::copy(folder, location / "assets" / folder.filename(), std::filesystem::copy_options::recursive);
        } else if (damage == QLatin1String("junk")) {
            // A folder named like an asset, holding a file that is no resource, and one named
            // holiday: both must stay exactly as they are.
            std::filesystem::create_directories(location / "assets" / junkUuid);
            QVERIFY(writeFile(location / "assets" / junkUuid / "notes.txt", "mine"));
            std::filesystem::create_directories(location / "assets" / "holiday");
            QVERIFY(writeFile(location / "assets" / "holiday" / "IMG_0001.JPG", photoBytes_));
            leftAlone = {junkUuid, "holiday"};
        } else if (damage == QLatin1String("removed")) {
            const Path folder = *std::filesystem::directory_iterator(location / "assets");
            std::filesystem::remove_all(folder);
            // Listed again after the removal, so the removed files are not expected back.
            published = publishedFiles(location);
        }
        // The damaged catalogue's bytes, to compare with the copy kept aside.
        const QByteArray damaged = readAll(catalogue);
        if (damage != QLatin1String("removed"))
            published = publishedFiles(location);

        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            const auto done = perform(library, nextPair());
            QVERIFY2(done->success, qPrintable(done->error ? done->error->message : QString()));
        }
        // A second open after the save must succeed with nothing left to heal.
        QVERIFY(reopen(location));
        const QStringList missing = missingFiles(location, published);
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join('\n')));
        const LibraryCheck check = inspect(location, nullptr, leftAlone);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        QCOMPARE(check.assets, assetsAfterSave);

        // Kept aside intact, once, under a name a person can find.
        const std::vector<Path> aside = damagedCatalogues(location);
        QCOMPARE(aside.size(), std::size_t(movedAside ? 1 : 0));
        if (movedAside)
            QVERIFY(readAll(aside[0]) == damaged);
        if (damage == QLatin1String("junk")) {
            QCOMPARE(readAll(location / "assets" / junkUuid / "notes.txt"), QByteArray("mine"));
            QVERIFY(readAll(location / "assets" / "holiday" / "IMG_0001.JPG") == photoBytes_);
        }
    }

    // A rebuild or an adoption killed at any step: the next open finishes
    // the job and loses nothing that was published.
    void testKillDuringRebuildOrAdoptionLosesNothing_data() { rebuildOrAdoptionRows(); }

    void testKillDuringRebuildOrAdoptionLosesNothing()
    {
        QFETCH(QString, damage);
        // The damaged library is made once; each pass below works on a fresh copy of it.
        const Path templateLibrary = damagedLibrary(damage);
        QVERIFY(!templateLibrary.empty());
        const std::map<std::string, QByteArray> published = publishedFiles(templateLibrary);
        auto copyOfTemplate = [&] { return copyOfLibrary(templateLibrary); };
        auto child = [](const Path &location, const Path &photo, const Path &movie, int pauseAt) {
            auto process = std::make_unique<QProcess>();
            // --arm-open 1 makes the child count the opening's steps as well, so the pause can
            // land inside the healing.
            QStringList arguments{QStringLiteral("save"), QFile::decodeName(location.c_str()), QFile::decodeName(photo.c_str()),
                                  QFile::decodeName(movie.c_str()), QStringLiteral("--arm-open"), QStringLiteral("1")};
            if (pauseAt > 0)
                arguments << QStringLiteral("--pause") << QString::number(pauseAt);
            process->start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD), arguments);
            return process;
        };

        // Counts the steps of the open that heals, and of its save.
        auto counting = child(copyOfTemplate(), photo_, movie_, 0);
        QVERIFY(counting->waitForFinished(60000));
        const QByteArray report = counting->readAllStandardOutput();
        QCOMPARE(counting->exitCode(), 0);
        // The first line's text after its first eleven characters is the opening's step count.
        const int openSteps = report.split('\n').first().mid(11).toInt();
        // At least ten steps, so the loop does cut inside the healing.
        QVERIFY2(openSteps >= 10, report);

        // pauseAt covers only the opening's steps, so the child never gets to its own save.
        for (int pauseAt = 1; pauseAt <= openSteps; ++pauseAt) {
            const Path location = copyOfTemplate();
            auto paused = child(location, photo_, movie_, pauseAt);
            QByteArray line;
            while (!line.contains('\n') && paused->waitForReadyRead(60000))
                line += paused->readAllStandardOutput();
            QVERIFY2(line.startsWith("paused " + QByteArray::number(pauseAt)), line);
            paused->kill();
            QVERIFY(paused->waitForFinished(60000));

            {
                SqlitePhotoLibrary library(location, acceptAnyPair);
                // A library in this process heals what the killed child left, then saves.
                QVERIFY2(perform(library, nextPair())->success, line);
            }
            const QStringList missing = missingFiles(location, published);
            QVERIFY2(missing.isEmpty(), line + missing.join('\n').toUtf8());
            const LibraryCheck check = inspect(location);
            QVERIFY2(check.problems.isEmpty(), line + check.problems.join('\n').toUtf8());
            // Four: the three from the template and the one just saved here.
            QCOMPARE(check.assets, 4);
            std::error_code ec;
            // Each copy is removed after its pass, with an error_code so a failure does not throw.
            std::filesystem::remove_all(location, ec);
        }
    }


    // A failure at any step of a rebuild or an adoption: nothing published
    // goes, and the same library heals on its next change.
    void testFailureDuringRebuildOrAdoptionLosesNothing_data() { rebuildOrAdoptionRows(); }

    void testFailureDuringRebuildOrAdoptionLosesNothing()
    {
        QFETCH(QString, damage);
        const Path templateLibrary = damagedLibrary(damage);
        QVERIFY(!templateLibrary.empty());
        const std::map<std::string, QByteArray> published = publishedFiles(templateLibrary);
        auto copyOfTemplate = [&] { return copyOfLibrary(templateLibrary); };
        int total = 0;
        {
            auto ops = std::make_shared<SteppedFileOps>();
            // Armed before opening: here the opening itself is counted and failed.
            ops->armed = true;
            SqlitePhotoLibrary library(copyOfTemplate(), acceptAnyPair, ops);
            QVERIFY(perform(library, [](PhotoChangeRequests &) {})->success);
            total = ops->steps();
        }
        QVERIFY2(total >= 10, qPrintable(QString::number(total)));
        for (int failAt = 1; failAt <= total; ++failAt) {
            const Path location = copyOfTemplate();
            auto ops = std::make_shared<SteppedFileOps>();
            ops->armed = true;
            ops->failAt = failAt;
            SqlitePhotoLibrary library(location, acceptAnyPair, ops);
            // The empty change runs the healing with one step failing; its own result is not
            // checked.
            perform(library, [](PhotoChangeRequests &) {});
            const QByteArray where = QByteArray::fromStdString(ops->log().at(std::size_t(failAt - 1)));
            ops->armed = false;
            QStringList missing = missingFiles(location, published);
            QVERIFY2(missing.isEmpty(), where + ": " + missing.join('\n').toUtf8());
            // The same library, now disarmed, heals on its next change and saves.
            const auto next = perform(library, nextPair());
            QVERIFY2(next->success, where + ": " + (next->error ? next->error->message.toUtf8() : QByteArray()));
            QVERIFY2(reopen(location), where);
            missing = missingFiles(location, published);
            QVERIFY2(missing.isEmpty(), where + ": " + missing.join('\n').toUtf8());
            const LibraryCheck check = inspect(location);
            QVERIFY2(check.problems.isEmpty(), where + ": " + check.problems.join('\n').toUtf8());
            // Three from the template and the one just saved.
            QCOMPARE(check.assets, 4);
            std::error_code ec;
            std::filesystem::remove_all(location, ec);
        }
    }

    // Two processes open a damaged library at once: one heals it, the other
    // waits and finds it healed; both save.
    void testTwoProcessesHealingAtOnceBothSave()
    {
        const Path location = damagedLibrary(QStringLiteral("random"));
        QVERIFY(!location.empty());
        const std::map<std::string, QByteArray> published = publishedFiles(location);
        const QStringList arguments{QStringLiteral("save"), QFile::decodeName(location.c_str()),
                                    QFile::decodeName(photo_.c_str()), QFile::decodeName(movie_.c_str()),
                                    QStringLiteral("--times"), QStringLiteral("2")};
        QProcess first;
        QProcess second;
        first.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD), arguments);
        second.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD), arguments);
        QVERIFY(first.waitForFinished(120000));
        QVERIFY(second.waitForFinished(120000));
        QVERIFY2(first.exitCode() == 0, first.readAllStandardOutput());
        QVERIFY2(second.exitCode() == 0, second.readAllStandardOutput());
        const QStringList missing = missingFiles(location, published);
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join('\n')));
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        // Three published before the damage, and two saves from each of the two children.
        QCOMPARE(check.assets, 3 + 4);
        // Only one of the two kept the damaged catalogue aside.
        QCOMPARE(damagedCatalogues(location).size(), std::size_t(1));
    }

    // --- saves that must survive the loss of the catalogue

    // A save whose publish the file system refuses (or that a crash stops
    // between commit and publish) is reported saved and waits in staging/;
    // a catalogue lost or damaged then must not take it for the leftovers of
    // a change that never committed.
    void testSaveSurvivesCatalogueLostBeforePublish_data()
    {
        QTest::addColumn<QString>("cut");
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("stillRefused");   // assets/ still refuses during the rebuild
        QTest::newRow("publish refused, catalogue deleted") << QStringLiteral("refused") << QStringLiteral("delete") << false;
        QTest::newRow("publish refused, catalogue random bytes") << QStringLiteral("refused") << QStringLiteral("random") << false;
        QTest::newRow("publish refused also during the rebuild") << QStringLiteral("refused") << QStringLiteral("delete") << true;
        QTest::newRow("killed between commit and publish, catalogue deleted") << QStringLiteral("killed") << QStringLiteral("delete") << false;
    }

    void testSaveSurvivesCatalogueLostBeforePublish()
    {
        QFETCH(QString, cut);
        QFETCH(QString, damage);
        QFETCH(bool, stillRefused);
        const Path location = freshLibrary();
        const Path catalogue = catalogueOf(location);
        // The same ops serve both libraries below, so refusePublish set later applies to the
        // reopening library as well.
        auto ops = std::make_shared<SteeredOps>();
        {
            SqlitePhotoLibrary library(location, acceptAnyPair, ops);
            QVERIFY(perform(library, nextPair())->success);
            QVERIFY(perform(library, nextPair())->success);
            if (cut == QLatin1String("refused")) {
                // From here on the move from staging/ into assets/ is refused.
                ops->refusePublish = true;
                const auto third = perform(library, nextPair());
                QVERIFY(third->success);   // committed: the user is told it is saved
            }
        }
        if (cut == QLatin1String("killed")) {
            // The number of the first rename logged after the catalogue's commit: the publish.
            int publishAt = 0;
            {
                const Path probe = freshLibrary();
                auto counting = std::make_shared<SteppedFileOps>();
                SqlitePhotoLibrary library(probe, acceptAnyPair, counting);
                perform(library, [](PhotoChangeRequests &) {});
                counting->armed = true;
                QVERIFY(perform(library, nextPair())->success);
                bool committed = false;
                for (const std::string &entry : counting->log()) {
                    // committed turns true at the commit and stays true, so only renames after it
                    // count.
                    committed = committed || entry.find("catalogue commit") != std::string::npos;
                    if (committed && !publishAt && entry.find(" rename") != std::string::npos)
                        publishAt = std::stoi(entry);
                }
            }
            QVERIFY(publishAt > 0);
            QProcess child;
            child.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD),
                        {QStringLiteral("save"), QFile::decodeName(location.c_str()), QFile::decodeName(photo_.c_str()),
                         QFile::decodeName(movie_.c_str()), QStringLiteral("--pause"), QString::number(publishAt)});
            QByteArray line;
            while (!line.contains('\n') && child.waitForReadyRead(60000))
                line += child.readAllStandardOutput();
            // The child must report a pause at a rename step.
            QVERIFY2(line.startsWith("paused " + QByteArray::number(publishAt) + " rename"), line);
            child.kill();
            QVERIFY(child.waitForFinished(60000));
        }
        // Either cut leaves exactly one folder in staging/: the committed asset, not yet
        // published.
        QCOMPARE(std::distance(std::filesystem::directory_iterator(location / "staging"), {}), 1);
        const Path staged = *std::filesystem::directory_iterator(location / "staging");

        // The catalogue is then lost or unreadable, so the staged folder is the only record of
        // that save.
        if (damage == QLatin1String("delete"))
            QVERIFY(std::filesystem::remove(catalogue));
        else
            QVERIFY(writeFile(catalogue, randomBytes(readAll(catalogue).size())));
        // In the third row the publish is still refused while the catalogue is rebuilt; it is
        // allowed again before the final reopen.
        ops->refusePublish = stillRefused;
        {
            SqlitePhotoLibrary library(location, acceptAnyPair, ops);
            const auto next = perform(library, nextPair());
            QVERIFY2(next->success, qPrintable(next->error ? next->error->message : QString()));
        }
        ops->refusePublish = false;
        QVERIFY(reopen(location));
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        // Four: two published early, the staged one, and the save just made.
        QCOMPARE(check.assets, 4);
        // The first 36 characters of the staged folder's name are the asset's uuid; its movie must
        // end up under that uuid in assets/.
        QVERIFY(readAll(location / "assets" / staged.filename().native().substr(0, 36) / "IMG_0001.MOV") == movieBytes_);
    }

    // Whatever sits at one of the catalogue's names, the save neither hangs
    // nor stays disabled: the thing is moved aside, the catalogue is built
    // again from the folders, and the save goes on.
    void testNothingAtCatalogueNamesBlocks_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("kind");
        // Twelve rows: three kinds of entry at each of four names.
        for (const char *suffix : {"", "-journal", "-wal", "-shm"}) {
            for (const char *kind : {"fifo", "folder", "symlink"})
                QTest::addRow("%s at catalogue.sqlite%s", kind, suffix) << QString::fromLatin1(suffix) << QString::fromLatin1(kind);
        }
    }

    void testNothingAtCatalogueNamesBlocks()
    {
        QFETCH(QString, suffix);
        QFETCH(QString, kind);
        const Path location = freshLibrary();
        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            QVERIFY(perform(library, nextPair())->success);
        }
        const std::map<std::string, QByteArray> published = publishedFiles(location);
        // The catalogue's path with the suffix appended, so the -journal, -wal and -shm names sit
        // beside it.
        const Path target = Path(catalogueOf(location).native() + suffix.toStdString());
        if (suffix.isEmpty())
            std::filesystem::rename(target, location.parent_path() / (location.filename().native() + "-old-catalogue"));
        if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(target.c_str(), 0600), 0);
        else if (kind == QLatin1String("folder"))
            QVERIFY(std::filesystem::create_directory(target));
        else
            std::filesystem::create_symlink(location.parent_path() / (location.filename().native() + "-old-catalogue"), target);

        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            const auto done = perform(library, nextPair());
            QVERIFY2(done->success, qPrintable(done->error ? done->error->message : QString()));
        }
        QVERIFY(reopen(location));
        const QStringList missing = missingFiles(location, published);
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join('\n')));
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        // Two: the asset from before and the one just saved.
        QCOMPARE(check.assets, 2);
        // Kept aside, not removed; nothing but a catalogue is left at the name.
        const std::string wanted = ".sqlite" + suffix.toStdString();
        // The kind of entry that must be found kept aside.
        const auto type = kind == QLatin1String("fifo") ? std::filesystem::file_type::fifo
            : kind == QLatin1String("folder")           ? std::filesystem::file_type::directory
                                                        : std::filesystem::file_type::symlink;
        bool keptAside = false;
        for (const auto &entry : std::filesystem::directory_iterator(SqlitePhotoLibrary::bookkeepingFolder(location))) {
            const std::string name = entry.path().filename().native();
            // A kept name starts with catalogue.damaged- and ends with .sqlite and the suffix;
            // symlink_status looks at the entry itself, not at a symlink's target.
            if (name.rfind("catalogue.damaged-", 0) == 0 && name.size() > wanted.size()
                && name.compare(name.size() - wanted.size(), wanted.size(), wanted) == 0)
                keptAside = keptAside || std::filesystem::symlink_status(entry.path()).type() == type;
        }
        QVERIFY(keptAside);
        const auto now = std::filesystem::symlink_status(target).type();
        // At the name now: nothing, or a regular file such as a fresh catalogue.
        QVERIFY(now == std::filesystem::file_type::not_found || now == std::filesystem::file_type::regular);
    }

    // A FIFO that appears at the journal's name after the names were looked
    // at, right before a change's transaction: SQLite's own open of it must
    // neither block nor read it.
    void testFifoAppearingAtJournalDoesNotBlock()
    {
        const Path location = freshLibrary();
        auto ops = std::make_shared<SteeredOps>();
        SqlitePhotoLibrary library(location, acceptAnyPair, ops);
        QVERIFY(perform(library, nextPair())->success);
        // Built from the catalogue's native string, since the suffix joins the name itself.
        const Path journal = catalogueOf(location).native() + "-journal";
        // The FIFO appears as the next transaction begins, after the library has looked at the
        // names.
        ops->beforeBegin = [journal] { ::mkfifo(journal.c_str(), 0600); };
        // This save may succeed or fail; it must return, and its asset is counted either way
        // below.
        const auto raced = perform(library, nextPair());
        // The next change finds it and heals.
        const auto next = perform(library, nextPair());
        QVERIFY2(next->success, qPrintable(next->error ? next->error->message : QString()));
        struct stat info {};
        // Nothing is left at the journal's name after the next change.
        QVERIFY(::lstat(journal.c_str(), &info) != 0);
        QVERIFY(reopen(location));
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        // Two assets plus one more if the raced save succeeded.
        QCOMPARE(check.assets, raced->success ? 3 : 2);
    }

    // The catalogue deleted while the library is in use: the save that finds
    // it gone, or loses it half-way, builds it again and goes on.
    void testCatalogueDeletedUnderSavesRebuilds_data()
    {
        QTest::addColumn<bool>("duringSave");
        QTest::newRow("between two saves") << false;
        QTest::newRow("inside a save, before its transaction") << true;
    }

    void testCatalogueDeletedUnderSavesRebuilds()
    {
        QFETCH(bool, duringSave);
        const Path location = freshLibrary();
        auto ops = std::make_shared<SteeredOps>();
        SqlitePhotoLibrary library(location, acceptAnyPair, ops);
        QVERIFY(perform(library, nextPair())->success);
        const Path catalogue = catalogueOf(location);
        // In the during-save row the catalogue vanishes as the transaction begins, after the
        // library found it there.
        if (duringSave)
            ops->beforeBegin = [catalogue] { std::filesystem::remove(catalogue); };
        else
            QVERIFY(std::filesystem::remove(catalogue));
        const auto done = perform(library, nextPair());
        QVERIFY2(done->success, qPrintable(done->error ? done->error->message : QString()));
        QVERIFY(perform(library, nextPair())->success);
        QVERIFY(reopen(location));
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        // Three: the first save, the save that found the catalogue gone, and one more.
        QCOMPARE(check.assets, 3);
    }

    // A library written by earlier versions: its catalogue, state stamp and
    // lock file sit in the library folder, its asset folders may predate
    // manifests, and a staged folder (a bare UUID) of a change that never
    // committed may be left. This machine builds its own catalogue from the
    // asset folders once; the old files are left exactly as they were.
    void testLibraryFromEarlierVersionsKeepsWorking_data()
    {
        QTest::addColumn<bool>("manifests");
        QTest::newRow("asset folders with manifests") << true;
        QTest::newRow("asset folders from before manifests") << false;
    }

    void testLibraryFromEarlierVersionsKeepsWorking()
    {
        QFETCH(bool, manifests);
        const Path location = freshLibrary();
        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            QVERIFY(perform(library, nextPair())->success);
            QVERIFY(perform(library, nextPair())->success);
        }
        const Path bookkeeping = SqlitePhotoLibrary::bookkeepingFolder(location);
        // Puts the catalogue where earlier versions kept it, inside the library folder, and
        // removes this machine's bookkeeping.
        std::filesystem::rename(bookkeeping / "catalogue.sqlite", location / "catalogue.sqlite");
        std::filesystem::remove_all(bookkeeping);
        QVERIFY(writeFile(location / "library.state", "jiyu-library-state 1\n"));
        QVERIFY(writeFile(location / "library.lock", QByteArray()));
        // In the second row the manifests are removed, so the folders must be taken in by their
        // contents alone.
        if (!manifests) {
            for (const auto &folder : std::filesystem::directory_iterator(location / "assets"))
                QVERIFY(std::filesystem::remove(folder.path() / AssetManifest::fileName));
        }
        // A bare uuid under staging/: the form an earlier version's uncommitted change left.
        const Path leftover = location / "staging" / "0badc0de-0000-4000-8000-0000000057a9";
        std::filesystem::create_directory(leftover);
        QVERIFY(writeFile(leftover / "IMG_0001.JPG", photoBytes_));
        std::map<std::string, QByteArray> old;
        // The old files' bytes, which must stay exactly as they were.
        for (const char *name : {"catalogue.sqlite", "library.state", "library.lock"})
            old[name] = readAll(location / name);
        const std::map<std::string, QByteArray> published = publishedFiles(location);

        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            const auto done = perform(library, nextPair());
            QVERIFY2(done->success, qPrintable(done->error ? done->error->message : QString()));
        }
        QVERIFY(reopen(location));
        const QStringList missing = missingFiles(location, published);
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join('\n')));
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        // Three: the two old assets, taken in, and the new save.
        QCOMPARE(check.assets, 3);
        for (const auto &[name, bytes] : old)
            QVERIFY2(readAll(location / name) == bytes, name.c_str());
        // Nothing kept aside: the old catalogue was not treated as a damaged one.
        QVERIFY(damagedCatalogues(location).empty());
    }

    // --- what a rebuild or an adoption takes in

    // One rule for both: a folder that matches its manifest is taken as it
    // is; any other must pass the full Live Photo check, with the real
    // reader, or it stays where it is and out of the catalogue.
    void testBrokenFolderIsNotTakenIn_data()
    {
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<bool>("rebuild");
        QTest::newRow("no manifest, rebuild") << QStringLiteral("none") << true;
        QTest::newRow("no manifest, adoption") << QStringLiteral("none") << false;
        QTest::newRow("manifest of the whole photo, rebuild") << QStringLiteral("stale") << true;
        QTest::newRow("manifest of the whole photo, adoption") << QStringLiteral("stale") << false;
    }

    void testBrokenFolderIsNotTakenIn()
    {
        QFETCH(QString, manifest);
        QFETCH(bool, rebuild);
        const QString dir = QFile::decodeName(toPath(temp_.path()).c_str()) + QStringLiteral("/broken-%1").arg(++libraries_);
        QVERIFY(QDir().mkpath(dir));
        const jiyu::testing::PairFiles pair = jiyu::testing::writeLivePhotoPair(dir, QStringLiteral("IMG_0009"),
                                                                              QStringLiteral("6B1D2C3E-0F4A-4B5C-8D9E-A0B1C2D3E4F5"));
        QVERIFY(!pair.photo.isEmpty());
        const Path photo = jiyu::testing::fsPath(pair.photo);
        const Path movie = jiyu::testing::fsPath(pair.movie);
        QVERIFY(readLivePhoto(photo, movie));
        const Path location = toPath(dir) / "library";
        {
            // Made without a check function, so every folder taken in without its manifest passes
            // the library's own check.
            SqlitePhotoLibrary library(location);
            QVERIFY(perform(library, pairBlock(photo, movie))->success);
        }
        const Path good = *std::filesystem::directory_iterator(location / "assets");
        // A name in the uuid form, so the library treats the folder as one of its assets.
        const std::string brokenUuid = "0badc0de-0000-4000-8000-00000000cafe";
        const Path broken = location / "assets" / brokenUuid;
        std::filesystem::create_directory(broken);
        // Cut inside the image data: the markers, the EXIF and the maker
        // note with its identifier are all still there.
        QByteArray jpeg = readAll(photo);
        // The cut point follows the first occurrence of this two-byte marker.
        const qsizetype scan = jpeg.indexOf(QByteArray("\xff\xda", 2));
        QVERIFY(scan > 0);
        // Halfway into the bytes after the marker: with the marker at 600 in a 10000-byte file,
        // 600 + 4700 = 5300 bytes are kept.
        jpeg.truncate(scan + (jpeg.size() - scan) / 2);
        QVERIFY(writeFile(broken / photo.filename(), jpeg));
        std::filesystem::copy_file(movie, broken / movie.filename());
        if (manifest == QLatin1String("stale")) {
            QByteArray text = readAll(good / AssetManifest::fileName);
            // The good folder's manifest with its uuid swapped for the broken one: it lists the
            // whole photo's size and hash, which the cut file no longer has.
            text.replace(QByteArray::fromStdString(good.filename().native()), QByteArray::fromStdString(brokenUuid));
            QVERIFY(writeFile(broken / AssetManifest::fileName, text));
        }
        if (rebuild)
            QVERIFY(std::filesystem::remove(catalogueOf(location)));
        {
            SqlitePhotoLibrary library(location);
            QVERIFY(perform(library, pairBlock(photo, movie))->success);
        }
        // The good asset, and the pair saved again beside it.
        const LibraryCheck check = inspect(location, nullptr, {brokenUuid});
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        // Two: the good asset and the pair saved again; the broken folder stays out.
        QCOMPARE(check.assets, 2);
        // The broken file keeps its cut bytes.
        QVERIFY(readAll(broken / photo.filename()) == jpeg);
    }

    // A file that has other names outside the library would leave the asset
    // changeable from there: it is taken in as a copy of its own.
    void testHardLinkedFileIsCopiedIn_data()
    {
        QTest::addColumn<bool>("rebuild");
        QTest::newRow("adoption") << false;
        QTest::newRow("rebuild") << true;
    }

    void testHardLinkedFileIsCopiedIn()
    {
        QFETCH(bool, rebuild);
        const Path other = freshLibrary();
        {
            SqlitePhotoLibrary library(other, acceptAnyPair);
            QVERIFY(perform(library, nextPair())->success);
        }
        const Path location = freshLibrary();
        // Opens an empty library so its folders exist before the linked files go in.
        QVERIFY(reopen(location));
        const Path from = *std::filesystem::directory_iterator(other / "assets");
        const Path into = location / "assets" / from.filename();
        std::filesystem::create_directory(into);
        // Hard links, so both libraries name the same inodes.
        for (const auto &file : std::filesystem::directory_iterator(from))
            std::filesystem::create_hard_link(file.path(), into / file.path().filename());
        if (rebuild)
            QVERIFY(std::filesystem::remove(catalogueOf(location)));
        QVERIFY(reopen(location));
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        QCOMPARE(check.assets, 1);
        for (const char *name : {"IMG_0001.JPG", "IMG_0001.MOV"}) {
            struct stat mine {};
            struct stat theirs {};
            QCOMPARE(::lstat((into / name).c_str(), &mine), 0);
            QCOMPARE(::lstat((from / name).c_str(), &theirs), 0);
            // A different inode with a link count of one: the library holds a copy of its own.
            QVERIFY(mine.st_ino != theirs.st_ino);
            QCOMPARE(mine.st_nlink, nlink_t(1));
            // Its own copy keeps the file's time, as a save keeps a source's.
            QCOMPARE(mine.st_mtim.tv_sec, theirs.st_mtim.tv_sec);
            QCOMPARE(mine.st_mtim.tv_nsec, theirs.st_mtim.tv_nsec);
        }
        // A write to the other library's file leaves this one as it was.
        QVERIFY(writeFile(from / "IMG_0001.MOV", "changed"));
        QVERIFY(readAll(into / "IMG_0001.MOV") == movieBytes_);
    }

    // A file above what a save would take is not read at all: no rebuild or
    // adoption spends minutes hashing a sparse giant.
    void testOverCapFileIsSkipped_data()
    {
        QTest::addColumn<bool>("rebuild");
        QTest::newRow("adoption") << false;
        QTest::newRow("rebuild") << true;
    }

    void testOverCapFileIsSkipped()
    {
        QFETCH(bool, rebuild);
        const Path location = freshLibrary();
        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            QVERIFY(perform(library, nextPair())->success);
        }
        const std::string giantUuid = "0badc0de-0000-4000-8000-0000000019a7";
        const Path giant = location / "assets" / giantUuid;
        std::filesystem::create_directory(giant);
        QVERIFY(writeFile(giant / "IMG_0002.JPG", photoBytes_));
        // An empty file, then extended to one byte over maxResourceBytes by truncate without
        // writing any data.
        QVERIFY(writeFile(giant / "IMG_0002.MOV", {}));
        QCOMPARE(::truncate((giant / "IMG_0002.MOV").c_str(), off_t(LibraryFolder::maxResourceBytes) + 1), 0);
        if (rebuild)
            QVERIFY(std::filesystem::remove(catalogueOf(location)));
        QVERIFY(reopen(location));
        // The giant folder is left out of the check; it must not become an asset.
        const LibraryCheck check = inspect(location, nullptr, {giantUuid});
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        QCOMPARE(check.assets, 1);
        // Still there at its full size: skipped, neither removed nor cut.
        QCOMPARE(std::filesystem::file_size(giant / "IMG_0002.MOV"), std::uintmax_t(LibraryFolder::maxResourceBytes) + 1);
    }

    // Another process holding the library's lock (stopped inside a rebuild)
    // makes a save wait a bounded time, then fail; once it lets go, saves
    // work again.
    void testLockWaitIsBounded_data()
    {
        QTest::addColumn<bool>("rebuild");
        QTest::newRow("a change waits to write") << false;
        QTest::newRow("a rebuild waits to begin") << true;
    }

    void testLockWaitIsBounded()
    {
        QFETCH(bool, rebuild);
        const Path location = freshLibrary();
        QVERIFY(reopen(location));
        if (rebuild)
            QVERIFY(std::filesystem::remove(catalogueOf(location)));
        // The exclusion is a lock on the library folder itself.
        const int held = ::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(held >= 0);
        // LOCK_EX held by this test, as another process would hold it.
        QCOMPARE(::flock(held, LOCK_EX), 0);
        auto ops = std::make_shared<SteeredOps>();
        // 300 ms, so the refusal comes quickly.
        ops->lockWaitMs = 300;
        SqlitePhotoLibrary library(location, acceptAnyPair, ops);
        const auto refused = perform(library, nextPair());
        ::flock(held, LOCK_UN);
        ::close(held);
        QVERIFY(!refused->success);
        // EBUSY once the wait limit passes.
        QCOMPARE(refused->errorCode(), EBUSY);
        // The same library saves once the lock is let go.
        QVERIFY(perform(library, nextPair())->success);
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        QCOMPARE(check.assets, 1);
    }

    // --- shared between machines, and changed by hand

    // Folders added and removed by hand (or by a sync tool) while a process
    // runs: the next open sees both, whatever the process wrote meanwhile.
    // The folders and the catalogue's rows are compared as two sorted lists:
    // a folder added before, among or after the known ones, and the first or
    // the last known one removed.
    void testFoldersAddedAndRemovedWhileRunning_data()
    {
        QTest::addColumn<QString>("addedName");
        QTest::addColumn<bool>("removeFirst");
        QTest::newRow("a random name, one removed") << QString() << true;
        QTest::newRow("first of all, last removed") << QStringLiteral("00000000-0000-4000-8000-000000000000") << false;
        QTest::newRow("last of all, first removed") << QStringLiteral("ffffffff-ffff-4fff-bfff-ffffffffffff") << true;
    }

    void testFoldersAddedAndRemovedWhileRunning()
    {
        QFETCH(QString, addedName);
        QFETCH(bool, removeFirst);
        const Path location = freshLibrary();
        const Path other = freshLibrary();
        {
            SqlitePhotoLibrary library(other, acceptAnyPair);
            QVERIFY(perform(library, nextPair())->success);
        }
        const Path copied = *std::filesystem::directory_iterator(other / "assets");
        // Either the copied folder's own uuid, or a name chosen to sort before or after every
        // other folder.
        const std::string added = addedName.isEmpty() ? copied.filename().native() : addedName.toStdString();
        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            for (int i = 0; i < 3; ++i)
                QVERIFY(perform(library, nextPair())->success);
            std::vector<Path> known;
            for (const auto &folder : std::filesystem::directory_iterator(location / "assets"))
                known.push_back(folder.path());
            // Sorted by path, so front and back are the first and last folders in order.
            std::sort(known.begin(), known.end());
            std::filesystem::remove_all(removeFirst ? known.front() : known.back());
            std::filesystem::copy(copied, location / "assets" / added, std::filesystem::copy_options::recursive);
            // Under a new name the manifest's uuid is replaced to match the folder's name.
            if (added != copied.filename().native()) {
                QByteArray manifest = readAll(location / "assets" / added / AssetManifest::fileName);
                manifest.replace(QByteArray::fromStdString(copied.filename().native()), QByteArray::fromStdString(added));
                QVERIFY(writeFile(location / "assets" / added / AssetManifest::fileName, manifest));
            }
            // A save after the hand edits, from the process that made the earlier assets.
            QVERIFY(perform(library, nextPair())->success);
        }
        QString error;
        // The listed uuids are compared with the sorted folder names, so they must come back
        // sorted too.
        const std::vector<std::string> listed = openAndListAssets(location, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        std::vector<std::string> folders;
        for (const auto &folder : std::filesystem::directory_iterator(location / "assets"))
            folders.push_back(folder.path().filename().native());
        std::sort(folders.begin(), folders.end());
        QCOMPARE(listed, folders);
        // Four: three saved, one removed, one added and one saved after.
        QCOMPARE(listed.size(), std::size_t(4));
        QVERIFY(std::binary_search(listed.begin(), listed.end(), added));
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
    }

    // A folder that is not whole yet, as a sync tool delivers it, is neither
    // taken in nor moved nor removed, and distrusts nothing; once whole, the
    // next open takes it in.
    void testArrivingFolderWaitsUntilWhole_data()
    {
        QTest::addColumn<QString>("arriving");
        QTest::newRow("Syncthing's temporary file beside it") << QStringLiteral(".syncthing.IMG_0001.MOV.tmp");
        QTest::newRow("Syncthing's other temporary name") << QStringLiteral("~syncthing~IMG_0001.MOV.tmp");
        QTest::newRow("movie not there yet") << QStringLiteral("missing");
        QTest::newRow("movie shorter than its manifest says") << QStringLiteral("short");
    }

    void testArrivingFolderWaitsUntilWhole()
    {
        QFETCH(QString, arriving);
        const Path other = freshLibrary();
        {
            SqlitePhotoLibrary library(other, acceptAnyPair);
            QVERIFY(perform(library, nextPair())->success);
        }
        const Path from = *std::filesystem::directory_iterator(other / "assets");
        const Path location = freshLibrary();
        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            QVERIFY(perform(library, nextPair())->success);
        }
        const Path into = location / "assets" / from.filename();
        std::filesystem::create_directory(into);
        // The photo and the manifest go in now; the movie comes later.
        std::filesystem::copy_file(from / "IMG_0001.JPG", into / "IMG_0001.JPG");
        std::filesystem::copy_file(from / AssetManifest::fileName, into / AssetManifest::fileName);
        const QByteArray movie = readAll(from / "IMG_0001.MOV");
        Path partial;
        // In the short row half the movie sits at its own name; in the temporary-name rows half of
        // it sits under that name.
        if (arriving == QLatin1String("short"))
            partial = into / "IMG_0001.MOV";
        else if (arriving != QLatin1String("missing"))
            partial = into / arriving.toStdString();
        if (!partial.empty())
            QVERIFY(writeFile(partial, movie.left(movie.size() / 2)));

        QString error;
        // Only the asset saved before: the arriving folder is not taken in.
        QCOMPARE(openAndListAssets(location, &error).size(), std::size_t(1));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(std::filesystem::is_directory(into));
        QVERIFY(readAll(into / "IMG_0001.JPG") == readAll(from / "IMG_0001.JPG"));
        if (!partial.empty())
            QCOMPARE(readAll(partial), movie.left(movie.size() / 2));
        // Nothing kept aside either.
        QVERIFY(damagedCatalogues(location).empty());

        if (!partial.empty())
            QVERIFY(std::filesystem::remove(partial));
        // Now the whole movie is at its name.
        QVERIFY(writeFile(into / "IMG_0001.MOV", movie));
        // The next open takes it in: two assets.
        QCOMPARE(openAndListAssets(location, &error).size(), std::size_t(2));
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        QCOMPARE(check.assets, 2);
    }

    // Only this machine's staged folders are finished or removed, and only
    // what checks out is published: another machine's folder in staging/ is
    // left as it is, whole or not; a forged one (an earlier version's bare
    // name, random bytes for a movie, an empty identifier, or its types
    // swapped) is never published.
    void testStagingIsThisMachinesAlone_data()
    {
        QTest::addColumn<QString>("staged");
        QTest::addColumn<bool>("leftAlone");
        QTest::newRow("another machine's whole folder") << QStringLiteral("other-whole") << true;
        QTest::newRow("another machine's folder, its movie still arriving") << QStringLiteral("other-partial") << true;
        QTest::newRow("forged: random movie, empty identifier") << QStringLiteral("forged") << false;
        QTest::newRow("forged: types swapped in its manifest") << QStringLiteral("swapped") << false;
        QTest::newRow("this machine's, types swapped in its manifest") << QStringLiteral("own-swapped") << false;
    }

    void testStagingIsThisMachinesAlone()
    {
        QFETCH(QString, staged);
        QFETCH(bool, leftAlone);
        const Path other = freshLibrary();
        {
            SqlitePhotoLibrary library(other, acceptAnyPair);
            QVERIFY(perform(library, nextPair())->success);
        }
        const Path from = *std::filesystem::directory_iterator(other / "assets");
        const std::string uuid = from.filename().native();
        const Path location = freshLibrary();
        QVERIFY(reopen(location));
        std::string name = uuid;
        // The other rows give a dot and a fixed identifier after the uuid, one that is not this
        // machine's.
        if (staged.startsWith(QLatin1String("other")))
            name = uuid + ".0123456789abcdef0123456789abcdef";
        else if (staged == QLatin1String("own-swapped"))
            name = uuid + '.' + machineIdentity();
        // A name that is this machine's must be longer than a bare uuid's 36 characters.
        QVERIFY(name.size() > 36 || !staged.startsWith(QLatin1String("own")));
        const Path folder = location / "staging" / name;
        std::filesystem::copy(from, folder, std::filesystem::copy_options::recursive);
        QByteArray manifest = readAll(folder / AssetManifest::fileName);
        if (staged == QLatin1String("other-partial")) {
            // A hundred bytes under the temporary name and no movie at its own name.
            QVERIFY(writeFile(folder / ".syncthing.IMG_0001.MOV.tmp", readAll(folder / "IMG_0001.MOV").left(100)));
            QVERIFY(std::filesystem::remove(folder / "IMG_0001.MOV"));
        } else if (staged == QLatin1String("forged")) {
            const QByteArray random = randomBytes(1 << 20);
            QVERIFY(writeFile(folder / "IMG_0001.MOV", random));
            std::optional<AssetManifest> parsed = AssetManifest::parse(manifest);
            QVERIFY(parsed);
            // Identifier cleared, and the movie's size and hash made to match the random bytes, so
            // the manifest agrees with what is on disk.
            parsed->asset.contentIdentifier.clear();
            for (StagedResource &resource : parsed->asset.resources) {
                if (resource.type == AssetResourceType::pairedVideo) {
                    resource.size = random.size();
                    resource.sha256 = sha256(random);
                }
            }
            manifest = parsed->serialize();
            QVERIFY(AssetManifest::parse(manifest));
            QVERIFY(writeFile(folder / AssetManifest::fileName, manifest));
        } else if (staged.endsWith(QLatin1String("swapped"))) {
            // Swaps the two type codes on the manifest's resource lines through a placeholder.
            manifest.replace("resource 1 ", "resource X ").replace("resource 9 ", "resource 1 ").replace("resource X ", "resource 9 ");
            QVERIFY(AssetManifest::parse(manifest));
            QVERIFY(writeFile(folder / AssetManifest::fileName, manifest));
        }
        // The folder's files and their bytes before the open, for the rows that must leave it
        // alone.
        const std::map<std::string, QByteArray> before = [&] {
            std::map<std::string, QByteArray> files;
            for (const auto &file : std::filesystem::directory_iterator(folder))
                files[file.path().filename().native()] = readAll(file.path());
            return files;
        }();

        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            QVERIFY(perform(library, nextPair())->success);
        }
        QVERIFY(reopen(location));
        // The uuid never appears under assets/, whatever the row.
        QVERIFY(!std::filesystem::exists(location / "assets" / uuid));
        const LibraryCheck check = inspect(location, nullptr, {name});
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        // One asset: only the save just made.
        QCOMPARE(check.assets, 1);
        QCOMPARE(std::filesystem::exists(folder), leftAlone);
        if (leftAlone) {
            for (const auto &[file, bytes] : before)
                QVERIFY2(readAll(folder / file) == bytes, file.c_str());
        }
    }

    // A folder in assets/ whose manifest does not tell the truth enters only
    // through the full check, with the real reader: types swapped, it is
    // taken in with the photo as the photo; random bytes for a movie, it
    // stays where it is, out of the catalogue.
    void testManifestIsNotTakenOnTrust_data()
    {
        QTest::addColumn<QString>("lie");
        QTest::addColumn<int>("assets");
        QTest::newRow("types swapped") << QStringLiteral("swapped") << 2;
        QTest::newRow("random movie, empty identifier") << QStringLiteral("forged") << 1;
    }

    void testManifestIsNotTakenOnTrust()
    {
        QFETCH(QString, lie);
        QFETCH(int, assets);
        const QString dir = QFile::decodeName(toPath(temp_.path()).c_str()) + QStringLiteral("/lies-%1").arg(++libraries_);
        QVERIFY(QDir().mkpath(dir));
        const jiyu::testing::PairFiles pair = jiyu::testing::writeLivePhotoPair(dir, QStringLiteral("IMG_0009"),
                                                                              QStringLiteral("6B1D2C3E-0F4A-4B5C-8D9E-A0B1C2D3E4F5"));
        QVERIFY(!pair.photo.isEmpty());
        const Path photo = jiyu::testing::fsPath(pair.photo);
        const Path movie = jiyu::testing::fsPath(pair.movie);
        const Path location = toPath(dir) / "library";
        {
            SqlitePhotoLibrary library(location);
            QVERIFY(perform(library, pairBlock(photo, movie))->success);
        }
        const Path good = *std::filesystem::directory_iterator(location / "assets");
        const std::string uuid = "0badc0de-0000-4000-8000-00000000f00d";
        const Path folder = location / "assets" / uuid;
        std::filesystem::create_directory(folder);
        std::filesystem::copy_file(photo, folder / photo.filename());
        std::optional<AssetManifest> manifest = AssetManifest::parse(readAll(good / AssetManifest::fileName));
        QVERIFY(manifest);
        // The good folder's manifest, given the new uuid.
        manifest->asset.uuid = uuid;
        if (lie == QLatin1String("swapped")) {
            std::filesystem::copy_file(movie, folder / movie.filename());
            // Each resource's type flipped, photo to paired video and back.
            for (StagedResource &resource : manifest->asset.resources)
                resource.type = resource.type == AssetResourceType::photo ? AssetResourceType::pairedVideo : AssetResourceType::photo;
        } else {
            const QByteArray random = randomBytes(1 << 20);
            QVERIFY(writeFile(folder / movie.filename(), random));
            manifest->asset.contentIdentifier.clear();
            for (StagedResource &resource : manifest->asset.resources) {
                if (resource.type == AssetResourceType::pairedVideo) {
                    resource.size = random.size();
                    resource.sha256 = sha256(random);
                }
            }
        }
        QVERIFY(writeFile(folder / AssetManifest::fileName, manifest->serialize()));
        QString error;
        // Swapped: two assets, the folder taken in after the full check; forged: only the good
        // one.
        QCOMPARE(openAndListAssets(location, &error).size(), std::size_t(assets));
        const LibraryCheck check = inspect(location, nullptr, {uuid});
        // Problems are tolerated only in the swapped row.
        QVERIFY2(check.problems.isEmpty() || lie == QLatin1String("swapped"), qPrintable(check.problems.join('\n')));
        QVERIFY(std::filesystem::exists(folder / movie.filename()));
        if (lie == QLatin1String("swapped")) {
            sqlite3 *db = nullptr;
            QCOMPARE(sqlite3_open_v2(catalogueOf(location).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
            sqlite3_stmt *stmt = nullptr;
            sqlite3_prepare_v2(db, "SELECT r.type, r.original_filename FROM resource r JOIN asset a ON a.id = r.asset_id "
                                   "WHERE a.uuid = ?1 ORDER BY r.type", -1, &stmt, nullptr);
            sqlite3_bind_text(stmt, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
            QStringList rows;
            while (sqlite3_step(stmt) == SQLITE_ROW)
                rows << QStringLiteral("%1 %2").arg(sqlite3_column_int(stmt, 0)).arg(QString::fromUtf8(
                            static_cast<const char *>(sqlite3_column_blob(stmt, 1)), sqlite3_column_bytes(stmt, 1)));
            sqlite3_finalize(stmt);
            sqlite3_close(db);
            // The rows carry the true types: the photo's name under one code and the movie's under
            // the other, not what the manifest said.
            QCOMPARE(rows, (QStringList{QStringLiteral("1 ") + QFile::decodeName(photo.filename().c_str()),
                                        QStringLiteral("9 ") + QFile::decodeName(movie.filename().c_str())}));
        }
    }

    // Anything but a folder at assets' or staging's name is moved aside and
    // a folder made; the old lock's name means nothing any more. Access is
    // granted, and the save works, not the other way round.
    void testOddEntriesAtLayoutNamesHeal_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        // Folder kinds only at library.lock: at assets or staging a folder is what belongs there.
        for (const char *name : {"assets", "staging", "library.lock"}) {
            for (const char *kind : {"folder", "symlink", "file"}) {
                if (std::strcmp(kind, "folder") != 0 || std::strcmp(name, "library.lock") == 0)
                    QTest::addRow("%s at %s", kind, name) << QString::fromLatin1(name) << QString::fromLatin1(kind);
            }
        }
        // A FIFO only at staging.
        QTest::addRow("fifo at staging") << QStringLiteral("staging") << QStringLiteral("fifo");
    }

    void testOddEntriesAtLayoutNamesHeal()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        const Path location = freshLibrary();
        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            QVERIFY(perform(library, nextPair())->success);
        }
        const Path target = location / name.toStdString();
        const Path elsewhere = location.parent_path() / (location.filename().native() + "-elsewhere");
        std::filesystem::create_directory(elsewhere);
        // For assets and staging the real folder is moved out first; the library.lock rows just
        // put the entry in place.
        if (name != QLatin1String("library.lock"))
            std::filesystem::rename(target, elsewhere / "moved");
        if (kind == QLatin1String("folder"))
            QVERIFY(std::filesystem::create_directory(target));
        else if (kind == QLatin1String("symlink"))
            std::filesystem::create_symlink(elsewhere, target);
        else if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(target.c_str(), 0600), 0);
        else
            QVERIFY(writeFile(target, "in the way"));
        // symlink_status gives the kind of the entry itself, not of a symlink's target.
        const auto kindBefore = std::filesystem::symlink_status(target).type();

        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            // Access is asked first, so it must be granted with the odd entry still present.
            QCOMPARE(askStatus(library), qint64(authorization::authorized));
            const auto done = perform(library, nextPair());
            QVERIFY2(done->success, qPrintable(done->error ? done->error->message : QString()));
        }
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        // With assets/ moved away only the new save is there; otherwise two.
        QCOMPARE(check.assets, name == QLatin1String("assets") ? 1 : 2);
        if (name == QLatin1String("library.lock")) {
            // library.lock stays as it was, whatever kind of entry it is.
            QVERIFY(std::filesystem::symlink_status(target).type() == kindBefore);
            return;
        }
        QVERIFY(std::filesystem::is_directory(std::filesystem::symlink_status(target)));
        bool keptAside = false;
        for (const auto &entry : std::filesystem::directory_iterator(location)) {
            // The odd entry is kept under its name followed by .moved-aside- and more, as the same
            // kind of entry.
            if (entry.path().filename().native().rfind(name.toStdString() + ".moved-aside-", 0) == 0)
                keptAside = keptAside || std::filesystem::symlink_status(entry.path()).type() == kindBefore;
        }
        QVERIFY(keptAside);
    }

    // The exclusion cannot be lost: with a save paused after its manifest is
    // written, deleting the old lock file and this machine's whole
    // bookkeeping lets no other process in (it waits, then fails), nor takes
    // the staged folder; the save goes on and stores a whole asset. A
    // library folder replaced at its path during the pause fails the save.
    void testExclusionHoldsWhileASaveIsPaused_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::newRow("lock file and bookkeeping deleted") << QStringLiteral("delete");
        QTest::newRow("library folder replaced") << QStringLiteral("replace");
    }

    void testExclusionHoldsWhileASaveIsPaused()
    {
        QFETCH(QString, meanwhile);
        const Path location = freshLibrary();
        QVERIFY(reopen(location));
        // The step where the child stops, counted in a separate fresh library.
        const int pauseAt = stepNumber(freshLibrary(), photo_, movie_, "catalogue begin");
        QVERIFY(pauseAt > 0);
        QProcess child;
        child.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD),
                    {QStringLiteral("save"), QFile::decodeName(location.c_str()), QFile::decodeName(photo_.c_str()),
                     QFile::decodeName(movie_.c_str()), QStringLiteral("--pause"), QString::number(pauseAt)});
        QByteArray line;
        while (!line.contains('\n') && child.waitForReadyRead(60000))
            line += child.readAllStandardOutput();
        QVERIFY2(line.startsWith("paused " + QByteArray::number(pauseAt) + " catalogue begin"), line);
        // The staged folder of the paused save.
        QCOMPARE(std::distance(std::filesystem::directory_iterator(location / "staging"), {}), 1);

        const Path moved = location.native() + "-moved";
        if (meanwhile == QLatin1String("delete")) {
            std::filesystem::remove(location / "library.lock");
            std::filesystem::remove_all(SqlitePhotoLibrary::bookkeepingFolder(location));
            auto ops = std::make_shared<SteeredOps>();
            ops->lockWaitMs = 300;
            // A second library on the same location, with a 300 ms wait limit.
            SqlitePhotoLibrary library(location, acceptAnyPair, ops);
            const auto refused = perform(library, nextPair());
            QVERIFY(!refused->success);
            QCOMPARE(refused->errorCode(), EBUSY);
            // The staged folder is still the child's, untouched.
            QCOMPARE(std::distance(std::filesystem::directory_iterator(location / "staging"), {}), 1);
        } else {
            // The library folder moves away with the child's staged folder inside, and an empty
            // folder takes its path.
            std::filesystem::rename(location, moved);
            std::filesystem::create_directory(location);
        }
        child.write("go\n");
        QVERIFY(child.waitForFinished(60000));
        const QByteArray rest = child.readAllStandardOutput();
        QVERIFY(reopen(location));
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        if (meanwhile == QLatin1String("delete")) {
            QVERIFY2(child.exitCode() == 0 && rest.contains("saved"), rest);
            QCOMPARE(check.assets, 1);
            QVERIFY(readAll(std::filesystem::directory_iterator(location / "assets")->path() / "IMG_0001.MOV") == movieBytes_);
        } else {
            // The child reports ESTALE when the folder it was saving into was replaced.
            QVERIFY2(child.exitCode() != 0 && rest.contains("failed " + QByteArray::number(ESTALE)), rest);
            // Not saved where the user now finds the library; what reached the
            // folder that was moved away is whole there, nothing half-done.
            QCOMPARE(check.assets, 0);
            // Every asset folder in the moved library holds the whole movie.
            for (const auto &folder : std::filesystem::directory_iterator(moved / "assets"))
                QVERIFY(readAll(folder.path() / "IMG_0001.MOV") == movieBytes_);
            QVERIFY(std::filesystem::is_empty(moved / "staging"));
        }
    }

    // --- authorization

    // What the controller hears: 3 and 4 grant; everything else refuses.
    void testAccessStatusTable_data()
    {
        QTest::addColumn<qint64>("status");
        QTest::addColumn<int>("access");
        // Only 3 and 4 grant and only 1 restricts; every other value, the extremes of qint64
        // included, is denied.
        QTest::newRow("0 not determined") << qint64(0) << int(PhotoAccess::denied);
        QTest::newRow("1 restricted") << qint64(1) << int(PhotoAccess::restricted);
        QTest::newRow("2 denied") << qint64(2) << int(PhotoAccess::denied);
        QTest::newRow("3 authorized") << qint64(3) << int(PhotoAccess::granted);
        QTest::newRow("4 limited") << qint64(4) << int(PhotoAccess::granted);
        QTest::newRow("5") << qint64(5) << int(PhotoAccess::denied);
        QTest::newRow("-1") << qint64(-1) << int(PhotoAccess::denied);
        QTest::newRow("-3") << qint64(-3) << int(PhotoAccess::denied);
        QTest::newRow("largest") << std::numeric_limits<qint64>::max() << int(PhotoAccess::denied);
        QTest::newRow("smallest") << std::numeric_limits<qint64>::min() << int(PhotoAccess::denied);
    }

    void testAccessStatusTable()
    {
        QFETCH(qint64, status);
        QFETCH(int, access);
        // accessFor is static, so no library is made.
        QCOMPARE(int(SqlitePhotoLibrary::accessFor(status)), access);
    }

    void testAuthorizationAnswersOnceOnWorker_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("missing folder is created") << QStringLiteral("missing") << qint64(authorization::authorized);
        QTest::newRow("missing parents are created") << QStringLiteral("deep") << qint64(authorization::authorized);
        QTest::newRow("existing folder") << QStringLiteral("existing") << qint64(authorization::authorized);
        QTest::newRow("a file in its place") << QStringLiteral("file") << qint64(authorization::denied);
        QTest::newRow("a file in a parent's place") << QStringLiteral("file-parent") << qint64(authorization::denied);
    }

    void testAuthorizationAnswersOnceOnWorker()
    {
        QFETCH(QString, setup);
        QFETCH(qint64, expected);
        const Path base = freshLibrary();
        std::filesystem::create_directory(base);
        Path location = base / "Library";
        // The deep row needs three missing folders made.
        if (setup == QLatin1String("deep"))
            location = base / "Pictures" / "more" / "Library";
        else if (setup == QLatin1String("existing"))
            std::filesystem::create_directory(location);
        else if (setup == QLatin1String("file"))
            QVERIFY(writeFile(location, "not a folder"));
        else if (setup == QLatin1String("file-parent")) {
            QVERIFY(writeFile(base / "Pictures", "not a folder"));
            location = base / "Pictures" / "Library";
        }

        int calls = 0;
        bool onWorker = false;
        {
            SqlitePhotoLibrary library(location);
            QCOMPARE(askStatus(library, &calls, &onWorker), expected);
        }
        QCOMPARE(calls, 1);
        QVERIFY(onWorker);
        // The folder exists exactly when access was granted.
        QCOMPARE(std::filesystem::is_directory(location), expected == authorization::authorized);
        // The file in the folder's place keeps its content.
        if (setup == QLatin1String("file"))
            QCOMPARE(readAll(location), QByteArray("not a folder"));
    }

    // A folder its owner cannot write. Root writes anything, so as root the
    // question is asked by a child process running as nobody.
    void testAuthorizationDeniedForUnwritableFolder()
    {
        const Path base = freshLibrary();
        std::filesystem::create_directory(base);
        const Path locked = base / "locked";
        const Path open = base / "open";
        std::filesystem::create_directory(locked);
        std::filesystem::create_directory(open);
        // 0555: readable and searchable by all, writable by none.
        QCOMPARE(::chmod(locked.c_str(), 0555), 0);
        QCOMPARE(::chmod(open.c_str(), 0777), 0);

        // This machine's bookkeeping: one state folder its user may write, one
        // it may not.
        const Path state = base / "state";
        const Path stateLocked = base / "state-locked";
        std::filesystem::create_directory(state);
        std::filesystem::create_directory(stateLocked);
        QCOMPARE(::chmod(state.c_str(), 0777), 0);
        QCOMPARE(::chmod(stateLocked.c_str(), 0555), 0);
        // Sets XDG_STATE_HOME for one question and restores it; as root it asks a child process
        // running as nobody instead.
        auto statusOf = [](const Path &location, const Path &stateHome) -> qint64 {
            const QByteArray previous = qgetenv("XDG_STATE_HOME");
            if (::geteuid() != 0) {
                qputenv("XDG_STATE_HOME", QByteArray::fromStdString(stateHome.native()));
                qint64 status = 0;
                {
                    SqlitePhotoLibrary library(location);
                    status = askStatus(library);
                }
                qputenv("XDG_STATE_HOME", previous);
                return status;
            }
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("XDG_STATE_HOME"), QFile::decodeName(stateHome.c_str()));
            child.setProcessEnvironment(environment);
            child.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD),
                        {QStringLiteral("auth"), QFile::decodeName(location.c_str()), QStringLiteral("--as-nobody")});
            if (!child.waitForFinished(60000) || child.exitCode() != 0)
                return -1;
            // The text after the first seven characters of the child's trimmed output is the
            // status.
            return child.readAllStandardOutput().trimmed().mid(7).toLongLong();
        };
        if (::geteuid() == 0) {
            // nobody must be able to reach the folders: open up our own
            // temporary folders, and leave everything above them alone.
            const Path top = toPath(temp_.path());
            // Walks from base up to the root, adding search permission for others where it is
            // missing, but only on folders under the test's temporary folder.
            for (Path p = base;; p = p.parent_path()) {
                struct stat info {};
                QCOMPARE(::stat(p.c_str(), &info), 0);
                if (!(info.st_mode & S_IXOTH)) {
                    if (p != top && p.native().rfind(top.native(), 0) != 0)
                        QSKIP("user nobody cannot reach the temporary folder");
                    QCOMPARE(::chmod(p.c_str(), info.st_mode | S_IXOTH), 0);
                }
                // The root is its own parent, so the walk stops there.
                if (p == p.root_path())
                    break;
            }
        }
        const qint64 lockedStatus = statusOf(locked, state);
        const qint64 openStatus = statusOf(open, state);
        QCOMPARE(openStatus, qint64(authorization::authorized));
        QCOMPARE(lockedStatus, qint64(authorization::denied));
        // A library this user may write, but no bookkeeping for it on this
        // machine: no change could be recorded, so no access either.
        QCOMPARE(statusOf(open, stateLocked), qint64(authorization::denied));
        // Nothing was written into the unwritable folder.
        QVERIFY(std::filesystem::is_empty(locked));
    }

    // A library on a read-only file system: restricted, and a save fails
    // cleanly. Needs a mount, so it runs in a child with its own namespace.
    void testReadOnlyFileSystemIsRestricted()
    {
        const Path mountPoint = freshLibrary();
        std::filesystem::create_directory(mountPoint);
        QProcess child;
        child.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD),
                    {QStringLiteral("readonly"), QFile::decodeName(mountPoint.c_str()),
                     QFile::decodeName(photo_.c_str()), QFile::decodeName(movie_.c_str())});
        QVERIFY(child.waitForFinished(60000));
        // Exit code 77 from the child means it could not mount, and the test is skipped.
        if (child.exitCode() == 77)
            QSKIP("this process may not mount a read-only file system");
        QCOMPARE(child.exitCode(), 0);
        const QList<QByteArray> lines = child.readAllStandardOutput().trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], QByteArray("missing 1"));
        QCOMPARE(lines[1], QByteArray("existing 1"));
        // The third line: the save failed with EROFS.
        QCOMPARE(lines[2], QByteArray("save ") + QByteArray::number(EROFS));
        // The mount point is empty after the child exits.
        QVERIFY(std::filesystem::is_empty(mountPoint));
    }

    // The not-writable answer through the seam, for the effective-id check
    // that root cannot fail, and the read-only flag.
    void testAuthorizationMapsAccessErrors_data()
    {
        QTest::addColumn<int>("accessError");
        QTest::addColumn<bool>("readOnlyFlag");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("writable") << 0 << false << qint64(authorization::authorized);
        QTest::newRow("EACCES") << EACCES << false << qint64(authorization::denied);
        QTest::newRow("EPERM") << EPERM << false << qint64(authorization::denied);
        // Read-only by errno or by mount flag gives restricted; permission errors give denied.
        QTest::newRow("EROFS") << EROFS << false << qint64(authorization::restricted);
        QTest::newRow("ST_RDONLY") << 0 << true << qint64(authorization::restricted);
    }

    void testAuthorizationMapsAccessErrors()
    {
        class AccessOps final : public LibraryFileOps {
        public:
            int accessError = 0;
            bool readOnly = false;
            // Replaces the writability check with the row's error code.
            int checkWritable(const std::filesystem::path &) override { return accessError; }
            int fileSystemFlags(const std::filesystem::path &path, unsigned long *flags) override
            {
                // The real flags, with the read-only bit added when the row asks for it.
                const int error = LibraryFileOps::fileSystemFlags(path, flags);
                if (readOnly)
                    *flags |= ST_RDONLY;
                return error;
            }
        };
        QFETCH(int, accessError);
        QFETCH(bool, readOnlyFlag);
        QFETCH(qint64, expected);
        auto ops = std::make_shared<AccessOps>();
        ops->accessError = accessError;
        ops->readOnly = readOnlyFlag;
        const Path location = freshLibrary();
        std::filesystem::create_directory(location);
        SqlitePhotoLibrary library(location, acceptAnyPair, ops);
        QCOMPARE(askStatus(library), expected);
    }

    // --- the library's life

    void testVanishedLibraryFolderIsMadeAgain()
    {
        const Path location = freshLibrary();
        SqlitePhotoLibrary library(location, acceptAnyPair);
        QVERIFY(perform(library, nextPair())->success);
        // The folder removed under a live library; the next change makes it again.
        std::filesystem::remove_all(location);
        const auto done = perform(library, nextPair());
        QVERIFY2(done->success, qPrintable(done->error ? done->error->message : QString()));
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        QCOMPARE(check.assets, 1);

        // A file where the folder was: a failure, reported once.
        std::filesystem::remove_all(location);
        // A file at the library's path: a failure reported once, and the file left untouched.
        QVERIFY(writeFile(location, "x"));
        const auto refused = perform(library, nextPair());
        QVERIFY(!refused->success);
        QCOMPARE(refused->errorCode(), ENOTDIR);
        QCOMPARE(refused->calls, 1);
        QCOMPARE(readAll(location), QByteArray("x"));
    }

    // After the catalogue itself was lost, every asset folder is one the
    // catalogue does not know: they must stay, and be in the new catalogue.
    void testLostCatalogueKeepsAssetFolders()
    {
        const Path location = freshLibrary();
        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            QVERIFY(perform(library, pairBlock(photo_, movie_))->success);
        }
        const std::vector<Path> folders{std::filesystem::directory_iterator(location / "assets"), {}};
        QCOMPARE(folders.size(), std::size_t(1));
        QVERIFY(std::filesystem::remove(catalogueOf(location)));

        QVERIFY(reopen(location));   // makes a new catalogue
        QVERIFY(reopen(location));   // and recovers with it
        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            QVERIFY(perform(library, nextPair())->success);
        }
        QVERIFY(reopen(location));
        // The first folder still holds its files byte for byte.
        QVERIFY(readAll(folders[0] / "IMG_0001.JPG") == photoBytes_);
        QVERIFY(readAll(folders[0] / "IMG_0001.MOV") == movieBytes_);
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        // Two: the old asset taken back in and the new save.
        QCOMPARE(check.assets, 2);
    }

    // Destroyed at exit with a change half done and another queued: both
    // complete (as failures), the second without its block ever running, and
    // the library is left consistent.
    void testDestroyedMidChangeCompletesEverything()
    {
        const Path location = freshLibrary();
        PausedInCopy paused(location);
        // A reference into paused, so resetting it destroys the library paused owns.
        std::unique_ptr<SqlitePhotoLibrary> &library = paused.library;

        auto first = std::make_shared<Completion>();
        auto second = std::make_shared<Completion>();
        std::atomic<bool> secondBlockRan{false};
        library->performChanges(nextPair(), first->handler());
        // Queued behind the first change, which is held at its pause.
        library->performChanges([&secondBlockRan](PhotoChangeRequests &) { secondBlockRan = true; }, second->handler());
        paused.waitUntilPaused();

        // Destroyed on another thread, so this one can release the pause after 100 ms.
        std::thread destroyer([&library] { library.reset(); });
        QTest::qWait(100);
        paused.resume();
        destroyer.join();

        QCOMPARE(first->calls, 1);
        QCOMPARE(second->calls, 1);
        QVERIFY(!first->success);
        // ECANCELED for both changes.
        QCOMPARE(first->errorCode(), ECANCELED);
        QVERIFY(!second->success);
        QCOMPARE(second->errorCode(), ECANCELED);
        // The queued block never ran.
        QVERIFY(!secondBlockRan);
        QVERIFY(reopen(location));
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        // No asset: the paused change left nothing behind.
        QCOMPARE(check.assets, 0);
    }

    // Quitting waits for the change under way and lets it commit: the asset
    // is whole, and its completion reports success.
    void testFinishSubmittedChangesWaitsForCommit()
    {
        const Path location = freshLibrary();
        PausedInCopy paused(location);
        std::unique_ptr<SqlitePhotoLibrary> &library = paused.library;

        auto first = std::make_shared<Completion>();
        library->performChanges(nextPair(), first->handler());
        paused.waitUntilPaused();

        std::atomic<bool> finished{false};
        std::thread quitting([&library, &finished] {
            // finishSubmittedChanges returns only after the paused change has finished.
            library->finishSubmittedChanges();
            finished = true;
            library.reset();
        });
        QTest::qWait(200);
        // Still waiting after 200 ms, because the change is paused.
        QVERIFY(!finished);
        paused.resume();
        quitting.join();
        QVERIFY(finished);
        QCOMPARE(first->calls, 1);
        // The change committed and reported success.
        QVERIFY2(first->success, qPrintable(first->error ? first->error->message : QString()));
        const LibraryCheck check = inspect(location);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        QCOMPARE(check.assets, 1);
    }

    // The library's place, for homes the environment gets wrong.
    void testDefaultLocationFollowsTheAccount_data()
    {
        QTest::addColumn<QByteArray>("home");
        QTest::addColumn<QByteArray>("expectedPrefix");
        struct passwd *entry = ::getpwuid(::getuid());
        QVERIFY(entry && entry->pw_dir);
        // A dash tells the child to unset HOME, so the location must come from the account's
        // entry.
        QTest::newRow("HOME unset") << QByteArray("-") << QByteArray(entry->pw_dir) + '/';
        // A home path holding a byte that is not UTF-8.
        const QByteArray latin1 = QFile::encodeName(temp_.path()) + "/caf\xe9-home";
        QTest::newRow("HOME not UTF-8") << latin1 << latin1 + "/Pictures/";
    }

    void testDefaultLocationFollowsTheAccount()
    {
        QFETCH(QByteArray, home);
        QFETCH(QByteArray, expectedPrefix);
        QProcess child;
        // Any other home goes to the child in hex, so bytes that are not UTF-8 survive the
        // argument list.
        child.start(QStringLiteral(JIYU_PHOTOLIBRARY_CHILD),
                    {QStringLiteral("where"), home == "-" ? QStringLiteral("-") : QString::fromLatin1(home.toHex())});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitCode(), 0);
        // The child answers in hex as well.
        const QByteArray location = QByteArray::fromHex(child.readAllStandardOutput().trimmed());
        QVERIFY2(location.startsWith(expectedPrefix), location);
        QVERIFY2(location.endsWith("/" + QFile::encodeName(QStringLiteral("霁屿照片库"))), location);
        // Never a bare Pictures folder at the root.
        QVERIFY2(!location.startsWith("/Pictures"), location);
    }

    // Paths SQLite would read its own way: longer than its 512-byte limit,
    // and a relative one that looks like a URI.
    void testSavesIntoAnyPathLinuxAccepts_data()
    {
        QTest::addColumn<QByteArray>("relative");
        // Parts of 200, 200, 200 and 90 bytes with three slashes make 693 relative bytes, more
        // still once joined to base.
        QTest::newRow("700 bytes deep") << (QByteArray(200, 'd') + '/' + QByteArray(200, 'e') + '/' + QByteArray(200, 'f')
                                            + '/' + QByteArray(90, 'g'));
        // A relative path that starts with file: and carries a query.
        QTest::newRow("relative path beginning with file:") << QByteArray("file:library?mode=ro");
    }

    void testSavesIntoAnyPathLinuxAccepts()
    {
        QFETCH(QByteArray, relative);
        const Path base = freshLibrary();
        std::filesystem::create_directories(base);
        const QString previous = QDir::currentPath();
        // The working folder becomes base, so the relative row lands under it.
        QVERIFY(QDir::setCurrent(QFile::decodeName(base.c_str())));
        const Path location = relative.startsWith("file:") ? Path(relative.toStdString()) : base / relative.toStdString();
        {
            SqlitePhotoLibrary library(location, acceptAnyPair);
            QCOMPARE(askStatus(library), qint64(authorization::authorized));
            const auto done = perform(library, nextPair());
            QVERIFY2(done->success, qPrintable(done->error ? done->error->message : QString()));
        }
        QVERIFY(QDir::setCurrent(previous));
        // Where the relative library really is, for the checks after the working folder is
        // restored.
        const Path absolute = relative.startsWith("file:") ? base / relative.toStdString() : location;
        // The catalogue is a regular file at the expected path.
        QVERIFY(std::filesystem::is_regular_file(catalogueOf(absolute)));
        const LibraryCheck check = inspect(absolute);
        QVERIFY2(check.problems.isEmpty(), qPrintable(check.problems.join('\n')));
        QCOMPARE(check.assets, 1);
    }

    void testDefaultLocationIsUnderPictures()
    {
        const Path location = SqlitePhotoLibrary::defaultLocation();
        const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
        QVERIFY(!pictures.isEmpty());
        // Its parent is the Pictures folder Qt reports, after cleanPath.
        QCOMPARE(QFile::decodeName(location.parent_path().c_str()), QDir::cleanPath(pictures));
        QCOMPARE(QFile::decodeName(location.filename().c_str()), QStringLiteral("霁屿照片库"));
    }

private:
    // For a chunk size of C the movie is 2C + 512 bytes, one part-filled chunk past two full ones.
    static constexpr qsizetype movieBytesSize = 2 * qsizetype(testChunkBytes) + 512;
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestPhotoLibrary)
#include "tst_photolibrary.moc"
