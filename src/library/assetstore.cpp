#include "assetstore.h"

#include "libraryfileops.h"
#include "manifest.h"
#include "sha256pipe.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QUuid>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <system_error>
#include <thread>

namespace jiyu::library {

using namespace platform;

namespace {

Q_LOGGING_CATEGORY(lcStore, "jiyu.library.store", QtInfoMsg)

constexpr std::int64_t writeBackBytes = std::int64_t(8) << 20;
// staging/<uuid>/<file> and assets/<uuid>/<file>: nothing of ours is deeper.
constexpr int maxRemoveDepth = 3;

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

bool sameContent(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Removes name below dirFd and, for a directory, what it holds, never
// following a symbolic link. Errors are logged and left for the next recovery.
void removeTree(int dirFd, const char *name, int depth)
{
    struct stat info {};
    if (::fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (S_ISDIR(info.st_mode)) {
        if (depth <= 0) {
            qCDebug(lcStore) << "left a directory nested deeper than the library makes";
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
            qCDebug(lcStore) << "could not remove a directory:" << errnoName(errno);
    } else if (::unlinkat(dirFd, name, 0) != 0) {
        qCDebug(lcStore) << "could not remove a file:" << errnoName(errno);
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

} // namespace

struct OpenSource final {
    const RecordedResource *recorded = nullptr;
    int fd = -1;                // owned, or a verified file's descriptor
    UniqueFd owned;
    struct stat info {};
    std::int64_t size = 0;      // what is copied
    QByteArray verifiedSha256;  // what the copy must hash to; empty when nothing vouches for it
};

struct CopyResult final {
    int error = 0;
    QString what;
    std::int64_t size = 0;
    QByteArray sha256;
};

AssetStore::AssetStore(std::filesystem::path location, std::shared_ptr<LibraryFileOps> ops,
                       const std::atomic<bool> &cancelled)
    : location_(std::move(location))
    , ops_(std::move(ops))
    , cancelled_(cancelled)
{
}

AssetStore::~AssetStore() = default;

// --- the folder and its layout

int AssetStore::createLibraryFolder()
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

PhotoAuthorizationStatus AssetStore::authorizationStatus()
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
    int error = ops_->checkWritable(location_);
    // A change writes into these too: any of them that this user cannot
    // write makes every save fail, which the user mends as above.
    for (const char *folder : {assetsFolder, stagingFolder}) {
        if (error == 0 && ::stat((location_ / folder).c_str(), &info) == 0)
            error = S_ISDIR(info.st_mode) ? ops_->checkWritable(location_ / folder) : EACCES;
    }
    if (error == 0 && ::faccessat(AT_FDCWD, (location_ / "catalogue.sqlite").c_str(), W_OK, AT_EACCESS) != 0
        && errno != ENOENT)
        error = errno;
    if (error == 0)
        return authorization::authorized;
    return error == EROFS ? authorization::restricted : authorization::denied;
}

bool AssetStore::stillInPlace() const
{
    struct stat info {};
    return ::stat(location_.c_str(), &info) == 0 && info.st_dev == rootDevice_ && info.st_ino == rootInode_;
}

void AssetStore::close()
{
    assets_.reset();
    staging_.reset();
    lock_.reset();
    root_.reset();
}

Outcome AssetStore::open()
{
    close();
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

    lock_.reset(::openat(root_.get(), lockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (!lock_.valid())
        return failure(errno, QStringLiteral("open lock file"));

    bool created = false;
    for (auto [name, fd] : {std::pair{stagingFolder, &staging_}, std::pair{assetsFolder, &assets_}}) {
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
    return std::nullopt;
}

std::vector<std::string> AssetStore::assetFolders() const
{
    return uuidEntries(assets_.get());
}

std::string AssetStore::assetsStamp() const
{
    struct stat info {};
    if (!assets_.valid() || ::fstat(assets_.get(), &info) != 0)
        return {};
    return std::to_string(info.st_ino) + ':' + std::to_string(info.st_mtim.tv_sec) + '.'
        + std::to_string(info.st_mtim.tv_nsec);
}

std::string AssetStore::readState() const
{
    // O_NONBLOCK: a FIFO planted at this name reads as empty at once.
    UniqueFd fd(::openat(root_.get(), stateFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    char buffer[512];
    const ssize_t got = ::pread(fd.get(), buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, std::size_t(got)) : std::string();
}

void AssetStore::writeState(const std::string &state) const
{
    // Not synced: a state lost in a crash only costs the next open a full
    // check. Written aside and renamed, so that it is whole or absent.
    static constexpr char temporary[] = "library.state.new";
    ::unlinkat(root_.get(), temporary, 0);
    UniqueFd fd(::openat(root_.get(), temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (!fd.valid())
        return;
    const bool written = ::write(fd.get(), state.data(), state.size()) == ssize_t(state.size());
    if (fd.closeChecked() != 0 || !written || ::renameat(root_.get(), temporary, root_.get(), stateFile) != 0)
        ::unlinkat(root_.get(), temporary, 0);
}

Outcome AssetStore::lockShared()
{
    return lockBounded(LOCK_SH);
}

bool AssetStore::tryLockExclusive()
{
    return ::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0;
}

Outcome AssetStore::lockExclusive()
{
    return lockBounded(LOCK_EX);
}

// Another process may hold the lock for as long as it lives (a rebuild of a
// huge library, or a process stopped in one): waiting is bounded, and the
// library closing ends the wait too.
Outcome AssetStore::lockBounded(int operation)
{
    const auto deadline = std::chrono::steady_clock::now() + ops_->lockWaitLimit();
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(lock_.get(), operation | LOCK_NB) == 0)
            return std::nullopt;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return failure(errno, QStringLiteral("lock library"));
        if (cancelled_)
            return failure(ECANCELED, QStringLiteral("library closed during the change"));
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return failure(EBUSY, QStringLiteral("library busy: another process held its lock too long"));
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

void AssetStore::unlock()
{
    ::flock(lock_.get(), LOCK_UN);
}

// --- recovery

AssetStore::StagingRecovery AssetStore::recoverStaging(
    const std::function<std::optional<bool>(const std::string &)> &committed, const std::string &catalogueId)
{
    StagingRecovery recovery;
    int removed = 0;
    for (const std::string &name : uuidEntries(staging_.get())) {
        if (cancelled_)
            break;
        StagedAsset asset;
        asset.uuid = name;
        asset.folderCreated = true;
        const std::optional<bool> known = committed(name);
        if (!known) {
            recovery.problems << QStringLiteral("staging/%1 not looked at: the catalogue cannot be read").arg(QString::fromStdString(name));
            continue;
        }
        if (*known) {
            // Committed, then cut short before or during its publish.
            if (auto error = publish(asset))
                recovery.unfinished.push_back(name);
            continue;
        }
        FolderReading reading = readFolder(staging_.get(), name, nullptr);
        if (reading.transient) {
            // Not known to be incomplete: looked at again next time.
            recovery.problems << QStringLiteral("staging/%1 %2").arg(QString::fromStdString(name), reading.problem);
            continue;
        }
        if (!reading.problem.isEmpty() || reading.catalogueId == catalogueId) {
            // Incomplete, so never committed; or staged against this very
            // catalogue, which does not hold it: its change rolled back.
            removeTree(staging_.get(), name.c_str(), maxRemoveDepth - 1);
            ++removed;
            continue;
        }
        // Whole, and staged against a catalogue that is gone: whether that
        // one committed it cannot be known any more, so it is kept.
        reading.asset.folderCreated = true;
        if (auto error = publish(reading.asset)) {
            reading.asset.published = false;
            recovery.problems << QStringLiteral("staging/%1 could not be moved into assets/ (%2)")
                                     .arg(QString::fromStdString(name), error->message);
        }
        recovery.unrecorded.push_back(std::move(reading.asset));
    }
    if (removed > 0)
        qCDebug(lcStore) << "removed" << removed << "staged folders of changes that never committed";
    return recovery;
}

std::string AssetStore::pathBelow(int dirFd, const std::string &relative) const
{
    // A short name for a file below an open folder, whatever the length of
    // the library's own path: the reader is handed a path, not a descriptor.
    return "/proc/self/fd/" + std::to_string(dirFd) + '/' + relative;
}

// A file that has other names (a hard link from outside the library) would
// let the asset be changed from there: it is replaced by a copy of its own,
// made in staging/ and renamed over it. The copy's folder has no manifest,
// so a crash leaves nothing recovery would keep.
int AssetStore::copyOutLink(int dirFd, const std::string &name)
{
    const std::string scratch = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    if (const int error = ops_->makeDirectory(staging_.get(), scratch.c_str()); error != 0)
        return error;
    int result = 0;
    {
        int opened = -1;
        result = ops_->openDirectory(staging_.get(), scratch.c_str(), &opened);
        UniqueFd scratchDir(opened);
        int fd = -1;
        if (result == 0)
            result = ops_->openSource(pathBelow(dirFd, name), &fd);
        OpenSource source;
        source.owned.reset(fd);
        source.fd = fd;
        RecordedResource recorded;
        recorded.storedName = name;
        source.recorded = &recorded;
        if (result == 0 && (::fstat(fd, &source.info) != 0 || !S_ISREG(source.info.st_mode)))
            result = EINVAL;
        source.size = source.info.st_size;
        std::atomic<bool> abort{false};
        if (result == 0)
            result = copyResource(source, scratchDir.get(), name.c_str(), abort).error;
        if (result == 0)
            result = ops_->syncDirectory(scratchDir.get());
        if (result == 0 && ::renameat(scratchDir.get(), name.c_str(), dirFd, name.c_str()) != 0)
            result = errno;
        if (result == 0)
            result = ops_->syncDirectory(dirFd);
    }
    removeTree(staging_.get(), scratch.c_str(), maxRemoveDepth - 1);
    return result;
}

AssetStore::FolderReading AssetStore::readFolder(int parentFd, const std::string &uuid, const Verify *check)
{
    FolderReading reading;
    reading.asset.uuid = uuid;
    auto refuse = [&reading](const QString &why) {
        reading.problem = why;
        return reading;
    };
    auto retry = [&reading](const QString &why) {
        reading.problem = why;
        reading.transient = true;
        return reading;
    };
    int opened = -1;
    if (const int error = ops_->openDirectory(parentFd, uuid.c_str(), &opened); error != 0)
    {
        const QString why = QStringLiteral("cannot be opened (%1)").arg(errnoName(error));
        return error == ENOTDIR || error == ELOOP ? refuse(why) : retry(why);
    }
    UniqueFd dir(opened);
    const int listFd = ::dup(dir.get());
    DIR *listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!listing) {
        if (listFd >= 0)
            ::close(listFd);
        return retry(QStringLiteral("cannot be listed"));
    }
    std::vector<std::string> names;
    bool hasManifest = false;
    while (const dirent *entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        if (std::strcmp(entry->d_name, AssetManifest::fileName) == 0)
            hasManifest = true;
        else if (names.size() < 3)
            names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    if (names.size() != 2)
        return refuse(QStringLiteral("holds %1%2 files, not a photo and its movie")
                          .arg(names.size() > 2 ? QStringLiteral("more than ") : QString())
                          .arg(names.size() > 2 ? 2 : names.size()));
    struct stat infos[2] {};
    for (int i = 0; i < 2; ++i) {
        const std::string &name = names[std::size_t(i)];
        if (::fstatat(dir.get(), name.c_str(), &infos[i], AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(infos[i].st_mode)
            || !isAcceptableFileName(name))
            return refuse(QStringLiteral("holds something other than two regular files"));
        if (infos[i].st_size > maxResourceBytes)
            return refuse(QStringLiteral("holds a file larger than the library takes (%1 bytes)").arg(infos[i].st_size));
    }
    for (int i = 0; i < 2; ++i) {
        if (infos[i].st_nlink <= 1)
            continue;
        if (const int error = copyOutLink(dir.get(), names[std::size_t(i)]); error != 0)
            return retry(QStringLiteral("holds a file linked from elsewhere that could not be copied (%1)").arg(errnoName(error)));
        if (::fstatat(dir.get(), names[std::size_t(i)].c_str(), &infos[i], AT_SYMLINK_NOFOLLOW) != 0)
            return retry(QStringLiteral("changed while being read"));
    }

    std::optional<AssetManifest> manifest;
    if (hasManifest) {
        UniqueFd fd(::openat(dir.get(), AssetManifest::fileName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        struct stat info {};
        if (fd.valid() && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= qint64(AssetManifest::maxBytes)) {
            QByteArray bytes(qsizetype(info.st_size), Qt::Uninitialized);
            if (::pread(fd.get(), bytes.data(), std::size_t(bytes.size()), 0) == bytes.size())
                manifest = AssetManifest::parse(bytes);
        }
        if (manifest && manifest->asset.uuid != uuid)
            manifest.reset();
    }
    auto hashed = [&](int index, HashResult *result) -> QString {
        const std::string &name = names[std::size_t(index)];
        int fd = -1;
        if (const int error = ops_->openSource(pathBelow(dir.get(), name), &fd); error != 0)
            return QStringLiteral("file cannot be read (%1)").arg(errnoName(error));
        UniqueFd owned(fd);
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !sameContent(info, infos[index]))
            return QStringLiteral("changed while being checked");
        *result = hashFile(fd, info.st_size);
        if (result->error != 0)
            return QStringLiteral("file cannot be read (%1)").arg(errnoName(result->error));
        return {};
    };

    // Files that match their manifest are what a save of this library
    // verified and wrote: no need to decode them again.
    if (manifest) {
        bool matches = true;
        std::vector<StagedResource> resources;
        for (const StagedResource &listed : manifest->asset.resources) {
            const int index = listed.storedName == names[0] ? 0 : listed.storedName == names[1] ? 1 : -1;
            if (index < 0 || infos[index].st_size != listed.size) {
                matches = false;
                break;
            }
            HashResult result;
            if (const QString problem = hashed(index, &result); !problem.isEmpty())
                return retry(problem);
            if (result.sha256 != listed.sha256) {
                matches = false;
                break;
            }
        }
        if (matches) {
            reading.asset = manifest->asset;
            reading.asset.published = parentFd == assets_.get();
            reading.catalogueId = manifest->catalogueId;
            return reading;
        }
    }
    if (!check)
        return refuse(QStringLiteral("does not match a manifest"));

    // Which file is the photo is for the reader to say.
    int photo = 0;
    LivePhotoPtr live = (*check)(pathBelow(dir.get(), names[0]), pathBelow(dir.get(), names[1]));
    if (!live && !cancelled_) {
        photo = 1;
        live = (*check)(pathBelow(dir.get(), names[1]), pathBelow(dir.get(), names[0]));
    }
    if (cancelled_)
        return retry(QStringLiteral("not checked: the library closed"));
    if (!live)
        return refuse(QStringLiteral("does not hold a Live Photo"));
    reading.asset.contentIdentifier = live->contentIdentifier;
    reading.asset.createdAtMs = std::min(infos[0].st_mtim.tv_sec, infos[1].st_mtim.tv_sec) * 1000;
    for (int index : {photo, 1 - photo}) {
        // The check hashed every byte it read: when it read this very file,
        // unchanged, its digest is the file's, without a second pass.
        HashResult result;
        const VerifiedFilePtr &checked = index == photo ? live->photoFile : live->movieFile;
        struct stat info {};
        if (checked && ::fstat(checked->fd, &info) == 0 && sameContent(info, infos[index])
            && checked->size == std::uint64_t(info.st_size)) {
            result.size = info.st_size;
            result.sha256 = QByteArray(reinterpret_cast<const char *>(checked->sha256.data()), 32);
        } else if (const QString problem = hashed(index, &result); !problem.isEmpty()) {
            return retry(problem);
        }
        reading.asset.resources.push_back({index == photo ? AssetResourceType::photo : AssetResourceType::pairedVideo,
                                           names[std::size_t(index)], result.size, result.sha256});
    }
    reading.asset.published = parentFd == assets_.get();
    return reading;
}

std::vector<AssetStore::FolderReading> AssetStore::readFolders(const std::vector<std::string> &uuids, const Verify &check)
{
    std::vector<FolderReading> readings(uuids.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < uuids.size(); i = next++)
            readings[i] = readFolder(assets_.get(), uuids[i], &check);
    };
    // Hashing is the cost of a rebuild; the folders are independent.
    std::vector<std::future<void>> helpers;
    const unsigned threads = ops_->copiesInParallel() ? std::min(4u, std::max(1u, std::thread::hardware_concurrency())) : 1;
    for (unsigned i = 1; i < threads && uuids.size() > 1; ++i) {
        try {
            helpers.push_back(std::async(std::launch::async, work));
        } catch (const std::system_error &) {
            break;
        }
    }
    work();
    for (auto &helper : helpers)
        helper.get();
    return readings;
}

AssetStore::HashResult AssetStore::hashFile(int fd, std::int64_t expected) const
{
    HashResult result;
    Sha256Pipe hash;
    if (!hash.valid()) {
        result.error = ENOMEM;
        return result;
    }
    std::int64_t offset = 0;
    while (offset < expected) {
        if (cancelled_) {
            result.error = ECANCELED;
            return result;
        }
        char *buffer = hash.take();
        const std::size_t want = std::size_t(std::min<std::int64_t>(expected - offset, Sha256Pipe::chunkBytes));
        std::size_t got = 0;
        const int error = ops_->read(fd, buffer, want, offset, &got);
        hash.hand(buffer, error == 0 ? got : 0);
        if (error != 0 || got == 0) {
            result.error = error != 0 ? error : ESTALE;
            return result;
        }
        offset += std::int64_t(got);
    }
    result.sha256 = hash.finish();
    if (result.sha256.isEmpty()) {
        result.error = EIO;
        return result;
    }
    result.size = expected;
    return result;
}

// --- one asset

Outcome AssetStore::stage(const CreationRequest &request, const Verify &verify, const std::string &catalogueId,
                          StagedAsset &asset)
{
    std::vector<OpenSource> sources(request.resources.size());
    const RecordedResource *photo = nullptr;
    const RecordedResource *movie = nullptr;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        sources[i].recorded = &request.resources[i];
        (request.resources[i].type == AssetResourceType::photo ? photo : movie) = &request.resources[i];
    }

    // The bytes stored are the bytes that were verified, read through the
    // descriptors the check read them through: the loader's, when the
    // request carries its answer, or those of the check run here.
    LivePhotoPtr live = request.verified;
    if (live && (!live->photoFile || !live->movieFile))
        live.reset();   // an answer that kept no files vouches for no bytes
    if (live && (live->photo != photo->source || live->movie != movie->source))
        return failure(EINVAL, QStringLiteral("the verified Live Photo is not of these files"));
    if (!live) {
        // Opened before the check: a verifier that keeps no files of its
        // own is then at least checked against what is copied (below).
        for (OpenSource &source : sources) {
            int fd = -1;
            if (const int error = ops_->openSource(source.recorded->source, &fd); error != 0)
                return failure(error, QStringLiteral("open source"));
            source.owned.reset(fd);
            source.fd = fd;
        }
        live = verify(photo->source, movie->source);
        if (cancelled_)
            return failure(ECANCELED, QStringLiteral("library closed during the change"));
        if (!live)
            return failure(EINVAL, QStringLiteral("the pair no longer forms a Live Photo"));
        if ((live->photoFile || live->movieFile) && (!live->photoFile || !live->movieFile))
            return failure(EINVAL, QStringLiteral("the check kept only one of the two files"));
    }
    for (OpenSource &source : sources) {
        const VerifiedFilePtr &verified = source.recorded == photo ? live->photoFile : live->movieFile;
        if (verified) {
            source.owned.reset();
            source.fd = verified->fd;
        }
        if (::fstat(source.fd, &source.info) != 0)
            return failure(errno, QStringLiteral("stat source"));
        if (!S_ISREG(source.info.st_mode))
            return failure(EINVAL, QStringLiteral("source is not a regular file"));
        if (source.info.st_size > maxResourceBytes)
            return failure(EFBIG, QStringLiteral("source larger than the library takes"));
        source.size = source.info.st_size;
        if (verified) {
            // A cheap early look; the digest of the copy is the proof.
            if (verified->size != std::uint64_t(source.info.st_size))
                return failure(ESTALE, QStringLiteral("source changed since it was verified"));
            source.verifiedSha256 = QByteArray(reinterpret_cast<const char *>(verified->sha256.data()), 32);
        } else {
            // What was verified by name must be what is copied through the
            // open descriptors.
            struct stat now {};
            if (::stat(source.recorded->source.c_str(), &now) != 0 || !sameContent(now, source.info))
                return failure(ESTALE, QStringLiteral("source changed during verification"));
        }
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
                return copyResource(sources[i], assetDir.get(), sources[i].recorded->storedName.c_str(), abort);
            }));
        } catch (const std::system_error &) {
            break;   // no thread to be had: the rest is copied here
        }
    }
    results[0] = copyResource(sources[0], assetDir.get(), sources[0].recorded->storedName.c_str(), abort);
    if (results[0].error != 0)
        abort = true;
    for (std::size_t i = 1; i < sources.size(); ++i) {
        results[i] = i <= pending.size() ? pending[i - 1].get()
                                         : copyResource(sources[i], assetDir.get(), sources[i].recorded->storedName.c_str(), abort);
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
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // The hash of what was written, against the hash of what was
        // checked: a write through a shared mapping of the source after the
        // check moves no timestamp, but it changes the digest.
        if (!sources[i].verifiedSha256.isEmpty() && results[i].sha256 != sources[i].verifiedSha256)
            return failure(ESTALE, QStringLiteral("the copy differs from the bytes that were verified"));
        asset.resources.push_back({sources[i].recorded->type, sources[i].recorded->storedName, results[i].size,
                                   results[i].sha256});
    }

    if (auto error = writeManifest(assetDir.get(), asset, catalogueId))
        return error;
    if (const int error = ops_->syncDirectory(assetDir.get()); error != 0)
        return failure(error, QStringLiteral("sync staged asset folder"));
    if (const int error = ops_->syncDirectory(staging_.get()); error != 0)
        return failure(error, QStringLiteral("sync staging folder"));
    return std::nullopt;
}

Outcome AssetStore::writeManifest(int assetDirFd, const StagedAsset &asset, const std::string &catalogueId)
{
    AssetManifest manifest;
    manifest.asset = asset;
    manifest.catalogueId = catalogueId;
    const QByteArray bytes = manifest.serialize();
    int fd = -1;
    const int createError = ops_->createFile(assetDirFd, AssetManifest::fileName, &fd);
    UniqueFd file(fd);
    if (createError != 0)
        return failure(createError, QStringLiteral("create manifest"));
    for (qsizetype done = 0; done < bytes.size();) {
        std::size_t written = 0;
        if (const int error = ops_->write(file.get(), bytes.constData() + done, std::size_t(bytes.size() - done), &written);
            error != 0)
            return failure(error, QStringLiteral("write manifest"));
        if (written == 0)
            return failure(EIO, QStringLiteral("write manifest made no progress"));
        done += qsizetype(written);
    }
    if (const int error = ops_->syncFile(file.get()); error != 0)
        return failure(error, QStringLiteral("sync manifest"));
    if (const int error = file.closeChecked(); error != 0)
        return failure(error, QStringLiteral("close manifest"));
    return std::nullopt;
}

// Idempotent, so that a publish cut short is finished by the next recovery:
// the folder is either still in staging/ or already in assets/.
Outcome AssetStore::publish(StagedAsset &asset)
{
    struct stat info {};
    if (::fstatat(assets_.get(), asset.uuid.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (const int error = ops_->renameNoReplace(staging_.get(), asset.uuid.c_str(), assets_.get(), asset.uuid.c_str());
            error != 0)
            return failure(error, QStringLiteral("move asset folder into place"));
    }
    asset.published = true;
    if (const int error = ops_->syncDirectory(assets_.get()); error != 0)
        return failure(error, QStringLiteral("sync assets folder"));
    if (const int error = ops_->syncDirectory(staging_.get()); error != 0)
        return failure(error, QStringLiteral("sync staging folder"));
    return std::nullopt;
}

CopyResult AssetStore::copyResource(const OpenSource &source, int assetDirFd, const char *name,
                                    const std::atomic<bool> &abort) const
{
    CopyResult result;
    auto fail = [&result](int error, const char *what) {
        result.error = error;
        result.what = QString::fromLatin1(what);
        return result;
    };
    int fd = -1;
    const int createError = ops_->createFile(assetDirFd, name, &fd);
    UniqueFd destination(fd);
    if (createError != 0)
        return fail(createError, "create staged file");

    const std::int64_t expected = source.size;
    // A shared-extent clone costs no data writes where the file system has
    // them. The hash then reads the clone itself, so that it covers exactly
    // the bytes that end up in the library, still in one pass.
    const bool cloned = expected > 0 && ops_->cloneFile(destination.get(), source.fd) == 0;
    const int readFd = cloned ? destination.get() : source.fd;
    // Hashed a chunk behind the copy, on a thread of its own.
    Sha256Pipe hash;
    if (!hash.valid())
        return fail(ENOMEM, "start hash");
    std::int64_t offset = 0;
    std::int64_t flushedUpTo = 0;
    while (offset < expected) {
        if (abort || cancelled_)
            return fail(ECANCELED, "copy abandoned");
        char *buffer = hash.take();
        const std::size_t want = std::size_t(std::min<std::int64_t>(expected - offset, Sha256Pipe::chunkBytes));
        std::size_t got = 0;
        if (const int error = ops_->read(readFd, buffer, want, offset, &got); error != 0) {
            hash.hand(buffer, 0);
            return fail(error, "read source");
        }
        if (got == 0) {
            hash.hand(buffer, 0);
            return fail(ESTALE, "source shrank while copying");
        }
        for (std::size_t done = 0; !cloned && done < got;) {
            std::size_t written = 0;
            if (const int error = ops_->write(destination.get(), buffer + done, got - done, &written); error != 0) {
                hash.hand(buffer, 0);
                return fail(error, "write staged file");
            }
            if (written == 0) {
                hash.hand(buffer, 0);
                return fail(EIO, "write staged file made no progress");
            }
            done += written;
        }
        hash.hand(buffer, got);
        offset += std::int64_t(got);
        // Start the write-back while the rest is copied, so that the fsync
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
    if (::fstat(source.fd, &after) != 0)
        return fail(errno, "stat source");
    if (!sameContent(after, source.info) || after.st_ctim.tv_sec != source.info.st_ctim.tv_sec
        || after.st_ctim.tv_nsec != source.info.st_ctim.tv_nsec)
        return fail(ESTALE, "source changed while copying");
    if (const int error = ops_->syncFile(destination.get()); error != 0)
        return fail(error, "sync staged file");
    if (const int error = destination.closeChecked(); error != 0)
        return fail(error, "close staged file");
    result.sha256 = hash.finish();
    if (result.sha256.isEmpty())
        return fail(EIO, "finish hash");
    result.size = expected;
    return result;
}

void AssetStore::discard(std::vector<StagedAsset> &assets)
{
    // Only what never left staging/: a published folder is the user's.
    for (StagedAsset &asset : assets) {
        if (asset.folderCreated && !asset.published && staging_.valid())
            removeTree(staging_.get(), asset.uuid.c_str(), maxRemoveDepth - 1);
    }
    assets.clear();
}

} // namespace jiyu::library
