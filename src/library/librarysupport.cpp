/*
 * Helpers shared across the library: errno values turned into readable names and wrapped into
 * PhotoLibraryError messages, a check for the lower-case UUID names the library gives its folders,
 * an inode-based test that a file is unchanged, a bounded recursive removal that does not follow
 * symbolic links, and a folder listing. removeTree lists each directory through entriesOf and
 * calls itself on every entry with one level less.
 */
#include "librarysupport.h"

#include "posix/files.h"

#include <QLoggingCategory>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace jiyu::library {

namespace {

Q_LOGGING_CATEGORY(lcFiles, "jiyu.library.files", QtInfoMsg)

} // namespace

QString errnoName(int code)
{
    // A negative code stands for no errno at all; a value strerrorname_np does not know shows as
    // its number.
    if (code < 0)
        return QStringLiteral("no errno");
    const char *name = ::strerrorname_np(code);
    return name ? QString::fromLatin1(name) : QString::number(code);
}

PhotoLibraryError failure(int code, const QString &what)
{
    // For example failure(ENOENT, "open x") reads "open x (ENOENT)".
    return PhotoLibraryError{code, QStringLiteral("%1 (%2)").arg(what, errnoName(code))};
}

bool looksLikeUuid(const char *name)
{
    // 8-4-4-4-12 hex digits with dashes at 8, 13, 18 and 23; upper-case hex is refused.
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
    // Size and nanosecond modification time join device and inode, so a file rewritten in place
    // under the same inode counts as changed once either moves.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
        && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void removeTree(int dirFd, const char *name, int depth)
{
    struct stat info {};
    if (::fstatat(dirFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (S_ISDIR(info.st_mode)) {
        // depth is the levels still allowed; a directory met at 0 is logged and left, so each
        // folder holding it cannot be removed either.
        if (depth <= 0) {
            qCDebug(lcFiles) << "left a directory nested deeper than the library makes";
            return;
        }
        const UniqueFd folder(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!folder.valid())
            return;
        for (const std::string &entry : entriesOf(folder.get()))
            removeTree(folder.get(), entry.c_str(), depth - 1);
        // Only after its entries are gone: AT_REMOVEDIR removes an empty directory only.
        if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0)
            qCDebug(lcFiles) << "could not remove a directory:" << errnoName(errno);
    } else if (::unlinkat(dirFd, name, 0) != 0) {
        qCDebug(lcFiles) << "could not remove a file:" << errnoName(errno);
    }
}

std::vector<std::string> entriesOf(int dirFd, bool *complete)
{
    std::vector<std::string> names;
    // Opening "." below dirFd reads through a separate descriptor, leaving dirFd's own read
    // position untouched.
    const bool read = posix::walkFolder(posix::openFolder(".", dirFd), [&names](std::string_view name, const posix::EntryType &) {
        names.emplace_back(name);
    });
    if (complete)
        *complete = read;
    return names;
}

} // namespace jiyu::library
