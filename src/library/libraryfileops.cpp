#include "libraryfileops.h"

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

} // namespace jiyu::library
