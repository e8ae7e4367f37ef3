#include "machinestate.h"

#include "sha256pipe.h"
#include "posix/files.h"

#include <QByteArray>
#include <QDateTime>
#include <QLoggingCategory>
#include <QRandomGenerator>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace jiyu::library {

namespace {

Q_LOGGING_CATEGORY(lcMachine, "jiyu.library.machine", QtInfoMsg)

constexpr char machineIdFile[] = "machine-id";
constexpr char recordMagic[] = "jiyu-library-bookkeeping 1";

// mkdir -p, each new level 0700: the bookkeeping is this user's alone.
int makeFolders(const std::filesystem::path &path)
{
    std::filesystem::path done;
    for (const std::filesystem::path &part : path) {
        done /= part;
        if (::mkdir(done.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return errno;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

// At most 4 KiB of a regular file below dirFd, without blocking on a FIFO;
// empty when there is none.
QByteArray readSmall(int dirFd, const char *name)
{
    UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    char buffer[4096];
    const ssize_t got = ::pread(fd.get(), buffer, sizeof buffer, 0);
    return got > 0 ? QByteArray(buffer, got) : QByteArray();
}

// Written aside and moved into place: whole or absent. With replace false an
// existing file wins (link(2) does not replace), so that two processes
// making the machine's identity at once agree on one.
int writeWhole(int dirFd, const char *name, const QByteArray &bytes, bool replace)
{
    const std::string temporary = std::string(name) + ".new-" + std::to_string(::getpid()) + '-'
        + std::to_string(QRandomGenerator::global()->generate());
    UniqueFd fd(::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (!fd.valid())
        return errno;
    int error = ::write(fd.get(), bytes.constData(), std::size_t(bytes.size())) == bytes.size() ? 0 : EIO;
    if (error == 0 && ::fsync(fd.get()) != 0)
        error = errno;
    if (const int closed = fd.closeChecked(); error == 0 && closed != 0)
        error = closed;
    if (error == 0) {
        const int moved = replace ? ::renameat(dirFd, temporary.c_str(), dirFd, name)
                                  : ::linkat(dirFd, temporary.c_str(), dirFd, name, 0);
        if (moved != 0 && !(errno == EEXIST && !replace))
            error = errno;
    }
    ::unlinkat(dirFd, temporary.c_str(), 0);
    if (error == 0)
        ::fsync(dirFd);
    return error;
}

} // namespace

std::string homeDirectory()
{
    if (const char *home = std::getenv("HOME"); home && *home == '/')
        return home;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd *found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && *found->pw_dir == '/')
        return found->pw_dir;
    return "/";
}

std::filesystem::path stateFolder()
{
    // The base directory specification: a relative value is to be ignored.
    if (const char *state = std::getenv("XDG_STATE_HOME"); state && *state == '/')
        return std::filesystem::path(state) / "jiyu";
    return std::filesystem::path(homeDirectory()) / ".local" / "state" / "jiyu";
}

std::filesystem::path bookkeepingFolderFor(const std::string &canonicalPath)
{
    const QByteArray digest = Sha256Pipe::digest(canonicalPath.data(), canonicalPath.size());
    return stateFolder() / "libraries" / digest.toHex().left(32).toStdString();
}

bool looksLikeMachineId(const std::string &text)
{
    if (text.size() != 32)
        return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

Outcome machineId(std::string *id)
{
    const std::filesystem::path folder = stateFolder();
    if (const int error = makeFolders(folder); error != 0)
        return failure(error, QStringLiteral("make this machine's state folder"));
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return failure(errno, QStringLiteral("open this machine's state folder"));
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string text = readSmall(dir.get(), machineIdFile).trimmed().toStdString();
        if (looksLikeMachineId(text)) {
            *id = text;
            return std::nullopt;
        }
        struct stat info {};
        if (::fstatat(dir.get(), machineIdFile, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            // Something else at the name (a folder, a link, a file cut short):
            // kept aside, and a new identity made.
            const std::string aside = std::string(machineIdFile) + ".moved-aside-"
                + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")).toStdString();
            if (::renameat(dir.get(), machineIdFile, dir.get(), aside.c_str()) != 0)
                return failure(errno, QStringLiteral("move an unreadable machine identity aside"));
            qCWarning(lcMachine).noquote() << QStringLiteral("This machine's identity for the photo library was unreadable; "
                                                             "it was kept as %1 and a new one made.")
                                                  .arg(QString::fromStdString(aside));
        }
        const QByteArray fresh = QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0')
            + QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0') + '\n';
        if (const int error = writeWhole(dir.get(), machineIdFile, fresh, false); error != 0)
            return failure(error, QStringLiteral("write this machine's identity"));
    }
    return failure(EIO, QStringLiteral("this machine's identity cannot be kept"));
}

Outcome Bookkeeping::open(int rootFd, bool *stale)
{
    close();
    *stale = false;
    struct stat root {};
    if (::fstat(rootFd, &root) != 0)
        return failure(errno, QStringLiteral("stat library folder"));
    // The path the folder is reached by now, links resolved: the same
    // folder named by two paths keeps one bookkeeping.
    char target[8192];
    const std::string link = posix::pathThrough(rootFd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    if (length <= 0 || std::size_t(length) >= sizeof target)
        return failure(length < 0 ? errno : ENAMETOOLONG, QStringLiteral("resolve the library folder's path"));
    const std::string canonical(target, std::size_t(length));
    if (canonical.front() != '/')
        return failure(ENOENT, QStringLiteral("the library folder was removed"));

    path_ = bookkeepingFolderFor(canonical);
    if (const int error = makeFolders(path_); error != 0)
        return failure(error, QStringLiteral("make the library's bookkeeping folder"));
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    if (!fd_.valid() || ::fstat(fd_.get(), &info) != 0) {
        const int error = errno;
        close();
        return failure(error, QStringLiteral("open the library's bookkeeping folder"));
    }
    device_ = info.st_dev;
    inode_ = info.st_ino;

    const QByteArray record = QByteArray(recordMagic) + "\npath " + QByteArray::fromStdString(canonical).toHex()
        + "\ndevice " + QByteArray::number(quint64(root.st_dev)) + "\ninode " + QByteArray::number(quint64(root.st_ino))
        + '\n';
    const QByteArray kept = readSmall(fd_.get(), recordFile);
    if (kept == record)
        return std::nullopt;
    *stale = !kept.isEmpty();
    if (const int error = writeWhole(fd_.get(), recordFile, record, true); error != 0) {
        close();
        return failure(error, QStringLiteral("write the library's bookkeeping record"));
    }
    return std::nullopt;
}

void Bookkeeping::close()
{
    fd_.reset();
}

bool Bookkeeping::stillInPlace() const
{
    struct stat info {};
    return fd_.valid() && ::stat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
}

} // namespace jiyu::library
