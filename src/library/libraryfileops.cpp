/*
 * Implements the real file system calls behind LibraryFileOps, which return 0 or an errno value,
 * and the helpers the folder, the stager and recovery share. read and write retry on EINTR; most
 * other calls turn a negative result into errno through errorOf. moveNoReplace prefers renameat2
 * with RENAME_NOREPLACE and, where the file system lacks it, checks the target and then renames
 * plainly. moveAsideEntry builds time-stamped names on top of moveNoReplace, and removeTree walks
 * folders through entriesOf down to a bounded depth.
 */
#include "libraryfileops.h"

#include "outcome.h"
#include "posix/files.h"

#include <QDateTime>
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
    // Only a negative result reads errno; a non-negative one (a descriptor or 0) gives 0, so an
    // errno left over from an earlier call never turns a success into a failure.
    return result < 0 ? errno : 0;
}

} // namespace

int LibraryFileOps::openSource(const std::filesystem::path &path, int *fd)
{
    // A FIFO planted under a photo's name never stalls the worker.
    posix::OpenedFile opened = posix::openRegularFile(path);
    *fd = opened.fd.release();
    // release hands the descriptor to the caller, who must close it from then on.
    return opened.error;
}

int LibraryFileOps::openDirectory(int dirFd, const char *name, int *fd)
{
    *fd = posix::openFolder(name, dirFd, false).release();
    // The failure is judged by a negative descriptor and read from errno as openFolder left it.
    return *fd < 0 ? errno : 0;
}

int LibraryFileOps::setTimes(int fd, const struct timespec times[2])
{
    return errorOf(::futimens(fd, times));
}

int LibraryFileOps::makeDirectory(int dirFd, const char *name)
{
    // Mode 0700 before the umask: the library's folders are for this user only.
    return errorOf(::mkdirat(dirFd, name, 0700));
}

// O_EXCL makes an existing entry of that name fail with EEXIST instead of being opened, and
// O_NOFOLLOW refuses a symbolic link there; the mode is 0644 before the umask.
int LibraryFileOps::createFile(int dirFd, const char *name, int *fd)
{
    *fd = ::openat(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    return errorOf(*fd);
}

int LibraryFileOps::read(int fd, void *buffer, std::size_t size, std::int64_t offset, std::size_t *got)
{
    for (;;) {
        // pread takes the offset explicitly, so the descriptor's own position is neither used nor
        // moved. A return of 0 is end of file and is reported as success with *got set to 0.
        const ssize_t n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (n >= 0) {
            *got = static_cast<std::size_t>(n);
            return 0;
        }
        // Only an interrupted call is retried; any other errno goes back as it is.
        if (errno != EINTR)
            return errno;
    }
}

int LibraryFileOps::write(int fd, const void *buffer, std::size_t size, std::size_t *written)
{
    for (;;) {
        // Unlike read, this advances the descriptor's position, so a chunked copy depends on its
        // calls coming in order.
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
    // FICLONE makes the destination share the source's extents; where reflinks are missing it
    // fails, typically with EOPNOTSUPP or, across devices, EXDEV.
    return errorOf(::ioctl(destinationFd, FICLONE, sourceFd));
}

int LibraryFileOps::syncFile(int fd)
{
    return errorOf(::fsync(fd));
}

int LibraryFileOps::syncDirectory(int fd)
{
    // An fsync on a directory descriptor makes the entries created or renamed in it durable.
    return errorOf(::fsync(fd));
}

int LibraryFileOps::renameNoReplace(int fromDirFd, const char *from, int toDirFd, const char *to)
{
    return errorOf(::renameat2(fromDirFd, from, toDirFd, to, RENAME_NOREPLACE));
}

int LibraryFileOps::renamePlain(int fromDirFd, const char *from, int toDirFd, const char *to)
{
    return errorOf(::renameat(fromDirFd, from, toDirFd, to));
}

std::vector<std::filesystem::path> LibraryFileOps::machineIdFiles() const
{
    // Order matters: the first of these found is used, so /etc/machine-id comes before D-Bus's
    // copy.
    return {"/etc/machine-id", "/var/lib/dbus/machine-id"};
}

int LibraryFileOps::catalogueStep(CatalogueStep)
{
    // Returning 0 lets every catalogue statement run; an override may return an errno value to
    // fail one.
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
    // On failure *flags is 0, so a caller that ignores the error never sees ST_RDONLY.
    const int result = ::statvfs(path.c_str(), &info);
    *flags = result == 0 ? info.f_flag : 0;
    return errorOf(result);
}

// --- shared file operations

bool sameContent(const struct stat &a, const struct stat &b)
{
    // Device and inode say it is the same file; size and the mtime to the nanosecond say it was
    // not rewritten in between.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void removeTree(int dirFd, const char *name, int depth)
{
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW looks at a link itself, so it is unlinked below and its target is never
    // touched. A name that has vanished is left silently.
    if (::fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (S_ISDIR(info.st_mode)) {
        // depth counts the levels still allowed to be entered: removeTree(staging, uuid, 3) enters
        // uuid with 3, its entries get 2, and a folder met with 0 left is kept whole.
        if (depth <= 0) {
            qCDebug(lcFiles) << "left a directory nested deeper than the library makes";
            return;
        }
        const UniqueFd folder = posix::openFolder(name, dirFd, false);
        if (!folder.valid())
            return;
        // Children go first, because AT_REMOVEDIR only removes an empty directory; if any child
        // stays, the unlink below fails and is logged.
        for (const std::string &entry : entriesOf(folder.get()))
            removeTree(folder.get(), entry.c_str(), depth - 1);
        if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0)
            qCDebug(lcFiles) << "could not remove a directory:" << errnoName(errno);
    } else if (::unlinkat(dirFd, name, 0) != 0) {
        qCDebug(lcFiles) << "could not remove a file:" << errnoName(errno);
    }
}

int moveNoReplace(LibraryFileOps &ops, int fromDirFd, const char *from, int toDirFd, const char *to, bool *fellBack)
{
    if (fellBack)
        *fellBack = false;
    const int error = ops.renameNoReplace(fromDirFd, from, toDirFd, to);
    // Only these three errors mean the rename itself is unsupported; success, EEXIST and every
    // other error return at once.
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
        return error;
    // No RENAME_NOREPLACE here. Whatever is at the target stays: a plain
    // rename would replace a file or an empty folder there. What is moved is
    // named by a fresh random UUID (or a time), so nothing can appear at the
    // target between this look and the rename but by another process
    // choosing the same random name; and onto a folder that is not empty a
    // rename fails (ENOTEMPTY, EEXIST) instead of merging.
    struct stat info {};
    // Anything at the target, even a dangling link, counts as taken.
    if (::fstatat(toDirFd, to, &info, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    // A missing source fails here, before *fellBack is set.
    if (::fstatat(fromDirFd, from, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (fellBack)
        *fellBack = true;
    const int moved = ops.renamePlain(fromDirFd, from, toDirFd, to);
    // A folder that is not empty at the target gives ENOTEMPTY, which is reported as EEXIST, as on
    // the RENAME_NOREPLACE path, so callers test for one code.
    return moved == ENOTEMPTY ? EEXIST : moved;
}

int moveAsideEntry(LibraryFileOps &ops, int dirFd, const std::string &name, std::string *aside)
{
    // One stamp serves every attempt: names run <name>.moved-aside-<stamp>, then <stamp>-2 and so
    // on, up to <stamp>-99.
    const std::string stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")).toStdString();
    // Attempts 1 to 99 are tried; when all of them give EEXIST, EEXIST is returned.
    for (int attempt = 1; attempt < 100; ++attempt) {
        const std::string to =
            name + ".moved-aside-" + stamp + (attempt > 1 ? '-' + std::to_string(attempt) : std::string());
        const int error = moveNoReplace(ops, dirFd, name.c_str(), dirFd, to.c_str());
        if (error == EEXIST)
            continue;
        if (error == 0 && aside)
            *aside = to;
        return error;
    }
    return EEXIST;
}

std::vector<std::string> entriesOf(int dirFd, bool *complete)
{
    std::vector<std::string> names;
    // openFolder(".", dirFd) gives a description of its own, so the listing neither moves nor
    // depends on dirFd's read offset.
    const bool read =
        posix::walkFolder(posix::openFolder(".", dirFd),
                          [&names](std::string_view name, const posix::EntryType &) { names.emplace_back(name); });
    if (complete)
        *complete = read;
    return names;
}

} // namespace jiyu::library
