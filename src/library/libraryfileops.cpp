#include "libraryfileops.h"

#include "outcome.h"
#include "posix/files.h"

#include <QLoggingCategory>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace jiyu::library {

namespace {

Q_LOGGING_CATEGORY(lcFiles, "jiyu.library.files", QtInfoMsg)

int errorOf(int result)
{
    return result < 0 ? errno : 0;
}

} // namespace

int LibraryFileOps::openSource(const std::filesystem::path &path, int *fd)
{
    // O_NONBLOCK keeps a FIFO planted under a photo's name from stalling the
    // worker; for regular files it changes nothing.
    *fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    return errorOf(*fd);
}

int LibraryFileOps::openDirectory(int dirFd, const char *name, int *fd)
{
    *fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    return errorOf(*fd);
}

int LibraryFileOps::setTimes(int fd, const struct timespec times[2])
{
    return errorOf(::futimens(fd, times));
}

int LibraryFileOps::makeDirectory(int dirFd, const char *name)
{
    return errorOf(::mkdirat(dirFd, name, 0700));
}

int LibraryFileOps::createFile(int dirFd, const char *name, int *fd)
{
    *fd = ::openat(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    return errorOf(*fd);
}

int LibraryFileOps::read(int fd, void *buffer, std::size_t size, std::int64_t offset, std::size_t *got)
{
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (n >= 0) {
            *got = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno != EINTR)
            return errno;
    }
}

int LibraryFileOps::write(int fd, const void *buffer, std::size_t size, std::size_t *written)
{
    for (;;) {
        const ssize_t n = ::write(fd, buffer, size);
        if (n >= 0) {
            *written = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno != EINTR)
            return errno;
    }
}

int LibraryFileOps::cloneFile(int destinationFd, int sourceFd)
{
    return errorOf(::ioctl(destinationFd, FICLONE, sourceFd));
}

int LibraryFileOps::syncFile(int fd)
{
    return errorOf(::fsync(fd));
}

int LibraryFileOps::syncDirectory(int fd)
{
    return errorOf(::fsync(fd));
}

int LibraryFileOps::renameNoReplace(int fromDirFd, const char *from, int toDirFd, const char *to)
{
    return errorOf(::renameat2(fromDirFd, from, toDirFd, to, RENAME_NOREPLACE));
}

int LibraryFileOps::catalogueStep(CatalogueStep)
{
    return 0;
}

int LibraryFileOps::checkWritable(const std::filesystem::path &directory)
{
    // AT_EACCESS: the effective ids decide what this process may do, and
    // glibc's faccessat also honours them for root, who passes on any
    // writable file system.
    return errorOf(::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS));
}

int LibraryFileOps::fileSystemFlags(const std::filesystem::path &path, unsigned long *flags)
{
    struct statvfs info {};
    const int result = ::statvfs(path.c_str(), &info);
    *flags = result == 0 ? info.f_flag : 0;
    return errorOf(result);
}

// --- shared file operations

bool sameContent(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void removeTree(int dirFd, const char *name, int depth)
{
    struct stat info {};
    if (::fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (S_ISDIR(info.st_mode)) {
        if (depth <= 0) {
            qCDebug(lcFiles) << "left a directory nested deeper than the library makes";
            return;
        }
        const UniqueFd folder(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!folder.valid())
            return;
        for (const std::string &entry : entriesOf(folder.get()))
            removeTree(folder.get(), entry.c_str(), depth - 1);
        if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0)
            qCDebug(lcFiles) << "could not remove a directory:" << errnoName(errno);
    } else if (::unlinkat(dirFd, name, 0) != 0) {
        qCDebug(lcFiles) << "could not remove a file:" << errnoName(errno);
    }
}

std::vector<std::string> entriesOf(int dirFd, bool *complete)
{
    std::vector<std::string> names;
    const bool read = posix::walkFolder(posix::openFolder(".", dirFd), [&names](std::string_view name, const posix::EntryType &) {
        names.emplace_back(name);
    });
    if (complete)
        *complete = read;
    return names;
}

} // namespace jiyu::library
