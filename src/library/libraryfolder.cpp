#include "libraryfolder.h"

#include "libraryfileops.h"
#include "machinestate.h"
#include "posix/files.h"

#include <QDateTime>
#include <QLoggingCategory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace jiyu::library {

using namespace platform;

namespace {

Q_LOGGING_CATEGORY(lcFolder, "jiyu.library.folder", QtInfoMsg)

} // namespace

LibraryFolder::LibraryFolder(std::filesystem::path location, std::shared_ptr<LibraryFileOps> ops,
                             const std::atomic<bool> &cancelled)
    : location_(std::move(location))
    , ops_(std::move(ops))
    , cancelled_(cancelled)
{
}

LibraryFolder::~LibraryFolder() = default;

// --- the folder and its layout

int LibraryFolder::createLibraryFolder()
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
        const UniqueFd parentFd = posix::openFolder(parent);
        if (parentFd.valid())
            ops_->syncDirectory(parentFd.get());
    }
    return 0;
}

platform::PhotoAccess LibraryFolder::addAccess()
{
    struct stat info {};
    if (::stat(location_.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return platform::PhotoAccess::denied;
        const int error = createLibraryFolder();
        if (error == EROFS)
            return platform::PhotoAccess::restricted;
        if (error != 0 && error != EEXIST)
            return platform::PhotoAccess::denied;
        if (::stat(location_.c_str(), &info) != 0)
            return platform::PhotoAccess::denied;
    }
    // A file where the folder should be: the user can move it away, as with
    // a folder they cannot write, so it reads as denied rather than restricted.
    if (!S_ISDIR(info.st_mode))
        return platform::PhotoAccess::denied;
    unsigned long flags = 0;
    if (ops_->fileSystemFlags(location_, &flags) == 0 && (flags & ST_RDONLY))
        return platform::PhotoAccess::restricted;
    int error = ops_->checkWritable(location_);
    // A change writes into these too: any of them that this user cannot
    // write makes every save fail, which the user mends as above. Anything
    // but a folder at their names is moved aside by the next change.
    for (const char *folder : {assetsFolder, stagingFolder}) {
        if (error == 0 && ::lstat((location_ / folder).c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            error = ops_->checkWritable(location_ / folder);
    }
    // And the library's bookkeeping on this machine: without it no change
    // can be recorded.
    if (error == 0) {
        const std::filesystem::path state = stateFolder();
        error = makeOwnFolders(*ops_, state);
        if (error == 0)
            error = ops_->checkWritable(state);
    }
    if (error == 0)
        return platform::PhotoAccess::granted;
    return error == EROFS ? platform::PhotoAccess::restricted : platform::PhotoAccess::denied;
}

bool LibraryFolder::stillInPlace() const
{
    struct stat info {};
    return ::stat(location_.c_str(), &info) == 0 && info.st_dev == rootDevice_ && info.st_ino == rootInode_;
}

void LibraryFolder::close()
{
    assets_.reset();
    staging_.reset();
    root_.reset();
}

Outcome LibraryFolder::open()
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
    root_ = posix::openFolder(location_);
    if (!root_.valid())
        return failure(errno, QStringLiteral("open library folder"));
    if (::fstat(root_.get(), &info) != 0)
        return failure(errno, QStringLiteral("stat library folder"));
    rootDevice_ = info.st_dev;
    rootInode_ = info.st_ino;

    bool created = false;
    for (auto [name, fd] : {std::pair{stagingFolder, &staging_}, std::pair{assetsFolder, &assets_}}) {
        if (const int error = healLayoutName(name); error != 0)
            return failure(error, QStringLiteral("move aside what sits at %1").arg(QLatin1String(name)));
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

// A symbolic link, file, FIFO or device where a layout folder belongs would
// fail every change for ever: it is moved aside, as it is, under a name that
// says what happened, and the folder is made.
int LibraryFolder::healLayoutName(const char *name)
{
    struct stat info {};
    if (::fstatat(root_.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(info.st_mode))
        return 0;
    std::string aside;
    const int error = moveAsideEntry(*ops_, root_.get(), name, &aside);
    if (error == 0)
        qCWarning(lcFolder).noquote() << QStringLiteral(
                                             "Something other than a folder sat at %1 in the photo library; it was "
                                             "kept as %2 and a new folder made.")
                                             .arg(QLatin1String(name), QString::fromStdString(aside));
    return error;
}

// One listing of assets/ through a description of its own (the folder's
// offset is not shared with anyone), kept as 16 bytes per name: cheap at
// any number of assets.
std::optional<std::vector<AssetKey>> LibraryFolder::assetFolders() const
{
    std::vector<AssetKey> keys;
    const bool read = posix::walkFolder(posix::openFolder(".", assets_.get()),
                                        [&keys](std::string_view name, const posix::EntryType &) {
                                            if (const std::optional<AssetKey> key = AssetKey::parse(name))
                                                keys.push_back(*key);
                                        });
    if (!read)
        return std::nullopt;
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Another process may hold the lock for as long as it lives (a rebuild of a
// huge library, or a process stopped in one): waiting is bounded, and the
// library closing ends the wait too.
Outcome LibraryFolder::lockExclusive()
{
    const int operation = LOCK_EX;
    const auto deadline = std::chrono::steady_clock::now() + ops_->lockWaitLimit();
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(root_.get(), operation | LOCK_NB) == 0)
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

void LibraryFolder::unlock()
{
    if (root_.valid())
        ::flock(root_.get(), LOCK_UN);
}

} // namespace jiyu::library
