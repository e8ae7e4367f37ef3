#include "machinestate.h"

#include "posix/files.h"
#include "sha256pipe.h"

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QLoggingCategory>
#include <QRandomGenerator>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace jiyu::library {

namespace {

Q_LOGGING_CATEGORY(lcMachine, "jiyu.library.machine", QtInfoMsg)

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

// One level of this computer's own folders: made when missing; anything but
// a folder at its name is moved aside first.
int makeOwnFolder(LibraryFileOps &ops, const std::filesystem::path &path)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode))
                return 0;
            const UniqueFd parent = posix::openFolder(path.parent_path());
            if (!parent.valid())
                return errno;
            std::string aside;
            if (const int error = moveAsideEntry(ops, parent.get(), path.filename().native(), &aside); error != 0)
                return error;
            qCWarning(lcMachine).noquote()
                << QStringLiteral("Something other than a folder sat at %1; it was kept as %2 "
                                  "and a folder made.")
                       .arg(QFile::decodeName(path.c_str()), QFile::decodeName(aside.c_str()));
        } else if (errno != ENOENT) {
            return errno;
        }
        if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        return errno;
    }
    return ENOTDIR;
}

// At most 4 KiB of a regular file below dirFd, without blocking on a FIFO;
// empty when there is none.
// follow: the name may be a symbolic link (the system's files).
QByteArray readSmall(int dirFd, const char *name, bool follow = false)
{
    const UniqueFd fd = posix::openRegularFile(name, follow, dirFd).fd;
    if (!fd.valid())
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
    UniqueFd fd(
        ::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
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
    // XDG base directories: a relative value is to be ignored.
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

int makeOwnFolders(LibraryFileOps &ops, const std::filesystem::path &path)
{
    const std::filesystem::path state = stateFolder();
    const std::filesystem::path below = path.lexically_relative(state);
    if (below.empty() || *below.begin() == "..")
        return makeFolders(path);
    // Above the state folder: the user's own folders, made where missing.
    if (const int error = makeFolders(state.parent_path()); error != 0)
        return error;
    std::filesystem::path done = state;
    if (const int error = makeOwnFolder(ops, done); error != 0)
        return error;
    for (const std::filesystem::path &part : below) {
        if (part == ".")
            continue;
        done /= part;
        if (const int error = makeOwnFolder(ops, done); error != 0)
            return error;
    }
    return 0;
}

namespace {

// The machine's id as machine-id(5) gives it: 32 lower-case hex digits, not
// all zero ("uninitialized" during a first boot is not one either).
std::optional<QByteArray> systemMachineId(const LibraryFileOps &ops)
{
    for (const std::filesystem::path &file : ops.machineIdFiles()) {
        const QByteArray text = readSmall(AT_FDCWD, file.c_str(), true).trimmed();
        if (looksLikeMachineId(text.toStdString()) && text != QByteArray(32, '0'))
            return QByteArray::fromHex(text);
    }
    return std::nullopt;
}

// HMAC-SHA256 (RFC 2104) of message keyed with key (at most one block).
QByteArray hmacSha256(const QByteArray &key, const QByteArray &message)
{
    QByteArray inner(64, '\x36');
    QByteArray outer(64, '\x5c');
    for (qsizetype i = 0; i < key.size() && i < 64; ++i) {
        inner[i] = char(inner[i] ^ key[i]);
        outer[i] = char(outer[i] ^ key[i]);
    }
    const QByteArray innerDigest =
        Sha256Pipe::digest((inner + message).constData(), std::size_t(inner.size() + message.size()));
    const QByteArray both = outer + innerDigest;
    return Sha256Pipe::digest(both.constData(), std::size_t(both.size()));
}

// This application's key for the machine's id, as sd_id128_get_machine_app_specific
// takes one: the same machine gives every application another id.
constexpr char applicationKey[] = "\x20\xcf\x55\xc9\x6c\x55\x95\x69\x5b\x06\xb6\xce\x44\xb7\xb8\x46";

QByteArray randomId()
{
    return QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0')
        + QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0');
}

// Without a machine-id: an id made once at random and kept in the state
// folder; one for this process alone when that cannot be kept.
std::string fallbackId(LibraryFileOps &ops, int stateFd)
{
    constexpr char file[] = "computer-id";
    for (int attempt = 0; stateFd >= 0 && attempt < 3; ++attempt) {
        const std::string text = readSmall(stateFd, file).trimmed().toStdString();
        if (looksLikeMachineId(text))
            return text;
        struct stat info {};
        if (::fstatat(stateFd, file, &info, AT_SYMLINK_NOFOLLOW) == 0 && moveAsideEntry(ops, stateFd, file) != 0)
            break;
        if (writeWhole(stateFd, file, randomId() + '\n', false) != 0)
            break;
    }
    return randomId().toStdString();
}

} // namespace

ComputerIdentity computerIdentity(LibraryFileOps &ops)
{
    ComputerIdentity identity;
    const std::filesystem::path state = stateFolder();
    UniqueFd stateFd;
    if (makeOwnFolders(ops, state) == 0)
        stateFd = posix::openFolder(state, AT_FDCWD, false);
    // What earlier versions named this computer by; a copied home carries it
    // to another computer, so it is read, never trusted.
    if (stateFd.valid()) {
        const std::string earlier = readSmall(stateFd.get(), "machine-id").trimmed().toStdString();
        if (looksLikeMachineId(earlier))
            identity.earlierId = earlier;
    }
    if (const std::optional<QByteArray> machine = systemMachineId(ops)) {
        identity.id = hmacSha256(*machine, QByteArray(applicationKey, 16)).left(16).toHex().toStdString();
        identity.provable = true;
    } else {
        identity.id = fallbackId(ops, stateFd.valid() ? stateFd.get() : -1);
        qCDebug(lcMachine) << "no machine-id: staged folders of this computer cannot be proved its own";
    }
    if (identity.earlierId == identity.id)
        identity.earlierId.clear();
    return identity;
}

Outcome Bookkeeping::open(LibraryFileOps &ops, int rootFd, bool *stale)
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
    if (const int error = makeOwnFolders(ops, path_); error != 0)
        return failure(error, QStringLiteral("make the library's bookkeeping folder"));
    fd_ = posix::openFolder(path_, AT_FDCWD, false);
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
    struct stat odd {};
    if (::fstatat(fd_.get(), recordFile, &odd, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(odd.st_mode)) {
        // A folder, a link or a FIFO at the record's name: kept aside, and
        // the record written again.
        if (const int error = moveAsideEntry(ops, fd_.get(), recordFile); error != 0) {
            close();
            return failure(error, QStringLiteral("move aside what sits at the bookkeeping record"));
        }
    }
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
