#include "libraryfolder.h"

#include "libraryfileops.h"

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
        UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parentFd.valid())
            ops_->syncDirectory(parentFd.get());
    }
    return 0;
}

PhotoAuthorizationStatus LibraryFolder::authorizationStatus()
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

bool LibraryFolder::stillInPlace() const
{
    struct stat info {};
    return ::stat(location_.c_str(), &info) == 0 && info.st_dev == rootDevice_ && info.st_ino == rootInode_;
}

void LibraryFolder::close()
{
    assets_.reset();
    staging_.reset();
    lock_.reset();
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

std::vector<std::string> LibraryFolder::assetFolders() const
{
    return uuidEntries(assets_.get());
}

std::string LibraryFolder::assetsStamp() const
{
    struct stat info {};
    if (!assets_.valid() || ::fstat(assets_.get(), &info) != 0)
        return {};
    return std::to_string(info.st_ino) + ':' + std::to_string(info.st_mtim.tv_sec) + '.'
        + std::to_string(info.st_mtim.tv_nsec);
}

std::string LibraryFolder::readState() const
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

void LibraryFolder::writeState(const std::string &state) const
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

Outcome LibraryFolder::lockShared()
{
    return lockBounded(LOCK_SH);
}

bool LibraryFolder::tryLockExclusive()
{
    return ::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0;
}

Outcome LibraryFolder::lockExclusive()
{
    return lockBounded(LOCK_EX);
}

// Another process may hold the lock for as long as it lives (a rebuild of a
// huge library, or a process stopped in one): waiting is bounded, and the
// library closing ends the wait too.
Outcome LibraryFolder::lockBounded(int operation)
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

void LibraryFolder::unlock()
{
    ::flock(lock_.get(), LOCK_UN);
}

} // namespace jiyu::library
