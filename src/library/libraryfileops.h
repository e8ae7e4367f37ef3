#pragma once

#include "posix/uniquefd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace jiyu::library {

// The catalogue statements of a change, in the order a change runs them (the
// asset folders taken in by an open run the same).
enum class CatalogueStep : int { begin, insertAsset, insertResource, commit };

// Every file system call a library change makes, and a hook in front of each
// catalogue statement. The library goes through this object so that a test can
// fail any single step (or stop the process there) and check what is left.
//
// Each call returns 0 or an errno value; none of them touches errno's meaning
// for the caller. Implementations must be safe to call from several threads.
class LibraryFileOps {
public:
    LibraryFileOps() = default;
    virtual ~LibraryFileOps() = default;
    LibraryFileOps(const LibraryFileOps &) = delete;
    LibraryFileOps &operator=(const LibraryFileOps &) = delete;

    // A source file, read-only and without blocking on a FIFO or a device.
    virtual int openSource(const std::filesystem::path &path, int *fd);
    // A directory below dirFd, never through a symbolic link.
    virtual int openDirectory(int dirFd, const char *name, int *fd);
    virtual int makeDirectory(int dirFd, const char *name);
    // A new file that must not exist yet, open for reading too: a cloned
    // file is hashed from its own blocks.
    virtual int createFile(int dirFd, const char *name, int *fd);
    virtual int read(int fd, void *buffer, std::size_t size, std::int64_t offset, std::size_t *got);
    // Writes at most size bytes; *written may be short.
    virtual int write(int fd, const void *buffer, std::size_t size, std::size_t *written);
    // Shares the source's blocks (reflink). Failure is expected on most file
    // systems and only means the bytes are copied instead.
    virtual int cloneFile(int destinationFd, int sourceFd);
    // Gives a copy the source's access and modification times (times[0]
    // and times[1]), as cp -p does: the original keeps the time it was taken.
    virtual int setTimes(int fd, const struct timespec times[2]);
    virtual int syncFile(int fd);
    virtual int syncDirectory(int fd);
    // renameat2(RENAME_NOREPLACE): fails with EEXIST rather than replace
    // anything; EINVAL, ENOSYS or EOPNOTSUPP where the file system has no
    // such rename (FUSE: exfat-fuse, ntfs-3g, sshfs; older NFS and SMB
    // servers). Callers go through moveNoReplace below.
    virtual int renameNoReplace(int fromDirFd, const char *from, int toDirFd, const char *to);
    // Plain renameat(2), for moveNoReplace's fallback only: it replaces an
    // empty folder or any file at the target.
    virtual int renamePlain(int fromDirFd, const char *from, int toDirFd, const char *to);
    // Called right before each catalogue statement; a non-zero errno value
    // fails the statement as if the database had.
    virtual int catalogueStep(CatalogueStep step);
    // Called once the change's folders are durably in assets/ (its commit
    // point), before the catalogue records them. Nothing can fail here.
    virtual void committed() {}
    // Whether the effective user may create entries in the directory:
    // 0, or the errno value faccessat(AT_EACCESS) gives.
    virtual int checkWritable(const std::filesystem::path &directory);
    // statvfs's f_flag for the file system holding path.
    virtual int fileSystemFlags(const std::filesystem::path &path, unsigned long *flags);
    // Whether the resources of one change may be copied, and asset folders
    // read back, on parallel threads. That hides most of the hashing time,
    // but makes the order of the calls above vary from run to run.
    virtual bool copiesInParallel() const { return true; }
    // How long a change waits for the library's lock while another process
    // holds it (a rebuild under way, or a process stuck in one); then the
    // change fails with EBUSY instead of waiting for ever.
    virtual std::chrono::milliseconds lockWaitLimit() const { return std::chrono::minutes(1); }
    // How many bytes a copy or a hash reads and writes at a time. Each chunk
    // is a step of its own above, so a test can cut a copy between chunks
    // with files of a few kilobytes.
    virtual std::size_t copyChunkBytes() const { return std::size_t(1) << 20; }
    // The files that name this computer, first found first (machine-id(5)):
    // /etc/machine-id, then D-Bus's copy. Tests give each "computer" its own.
    virtual std::vector<std::filesystem::path> machineIdFiles() const;
};

// --- the few file operations the folder, the stager and recovery share,
// beside the calls above that tests steer.

using posix::UniqueFd;

// staging/<uuid>/<file> and assets/<uuid>/<file>: nothing of ours is deeper.
inline constexpr int maxRemoveDepth = 3;

// The same file, unchanged as far as its inode tells.
bool sameContent(const struct stat &a, const struct stat &b);
// Removes name below dirFd and, for a directory, what it holds down to depth
// levels, never following a symbolic link. Errors are logged and left for
// the next recovery.
void removeTree(int dirFd, const char *name, int depth);
// Moves from to to, never replacing or merging into anything at to:
// renameat2(RENAME_NOREPLACE), or on a file system without it (see
// renameNoReplace) a look that nothing is at to, then a plain rename, which
// onto a folder that is not empty fails rather than merge. *fellBack says
// whether the plain rename ran: the caller then checks that what is at to is
// what it moved (docs/library.md, "File systems without RENAME_NOREPLACE").
int moveNoReplace(LibraryFileOps &ops, int fromDirFd, const char *from, int toDirFd, const char *to,
                  bool *fellBack = nullptr);
// Moves what sits at name below dirFd aside, as it is, to
// "<name>.moved-aside-<UTC time>[-N]"; *aside gets that name.
int moveAsideEntry(LibraryFileOps &ops, int dirFd, const std::string &name, std::string *aside = nullptr);
// Every entry of an open folder but . and .., read through a description of
// its own; *complete says whether the folder could be read to its end.
std::vector<std::string> entriesOf(int dirFd, bool *complete = nullptr);

} // namespace jiyu::library
