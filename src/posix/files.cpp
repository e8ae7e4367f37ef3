/*
 * Opens files and folders and walks folders through POSIX descriptors. openRegularFile opens
 * without blocking, checks that the result is a regular file, then puts the descriptor back into
 * blocking mode. openFolder gives a descriptor that walkFolder hands over to a directory stream.
 * pathThrough turns a descriptor into a /proc name for libraries that take only paths.
 */
#include "files.h"

#include <dirent.h>
#include <fcntl.h>

namespace jiyu::posix {

OpenedFile openRegularFile(const std::filesystem::path &path, bool followLinks, int dirFd)
{
    OpenedFile opened;
    // O_NONBLOCK: opening a FIFO with no writer returns at once instead of
    // waiting for one; O_NOCTTY: a terminal never becomes ours.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (!followLinks)
        flags |= O_NOFOLLOW;
    opened.fd.reset(::openat(dirFd, path.c_str(), flags));
    if (!opened.fd.valid()) {
        opened.error = errno;
        return opened;
    }
    // fstat on the open descriptor rather than stat on the path, so the type checked belongs to
    // the very file opened even if the name changes meanwhile.
    if (::fstat(opened.fd.get(), &opened.status) != 0) {
        opened.error = errno;
        opened.fd.reset();
        return opened;
    }
    if (!S_ISREG(opened.status.st_mode)) {
        opened.error = EINVAL;
        opened.fd.reset();
        return opened;
    }
    // Only O_NONBLOCK is cleared and the other status flags are kept, so later reads wait for data
    // as usual.
    const int status = ::fcntl(opened.fd.get(), F_GETFL);
    if (status == -1 || ::fcntl(opened.fd.get(), F_SETFL, status & ~O_NONBLOCK) == -1) {
        opened.error = errno;
        opened.fd.reset();
    }
    return opened;
}

UniqueFd openFolder(const std::filesystem::path &path, int dirFd, bool followLinks)
{
    return UniqueFd(::openat(dirFd, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
}

bool walkFolder(UniqueFd folderFd, const std::function<void(std::string_view name, const EntryType &type)> &visit)
{
    if (!folderFd.valid())
        return false;
    DIR *dir = ::fdopendir(folderFd.get());
    if (!dir)
        return false;
    folderFd.release(); // the stream owns it now
    bool failed = false;
    for (;;) {
        // readdir returns null both at the end and on error; only errno, cleared first, tells the
        // two apart.
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            failed = errno != 0;
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        // The lambda holds entry, which the next readdir may overwrite, so the type can be asked
        // for only during this visit call.
        const EntryType type = [dir, entry]() -> std::optional<mode_t> {
            switch (entry->d_type) {
            case DT_REG: return S_IFREG;
            case DT_DIR: return S_IFDIR;
            case DT_LNK: return S_IFLNK;
            case DT_FIFO: return S_IFIFO;
            case DT_SOCK: return S_IFSOCK;
            case DT_CHR: return S_IFCHR;
            case DT_BLK: return S_IFBLK;
            default: break;
            }
            // Reached when the listing gives no type (DT_UNKNOWN): lstat the name relative to the
            // stream's own folder.
            struct stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return std::nullopt;
            return st.st_mode & S_IFMT;
        };
        visit(name, type);
    }
    ::closedir(dir);
    return !failed;
}

std::string pathThrough(int dirFd, std::string_view relative)
{
    // Example: descriptor 7 and "a.db" give "/proc/self/fd/7/a.db".
    std::string path = "/proc/self/fd/" + std::to_string(dirFd);
    if (!relative.empty()) {
        path += '/';
        path += relative;
    }
    return path;
}

} // namespace jiyu::posix
