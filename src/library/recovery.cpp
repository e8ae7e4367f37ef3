#include "recovery.h"

#include "assetkey.h"
#include "libraryfileops.h"
#include "libraryfolder.h"
#include "machinestate.h"
#include "manifest.h"
#include "posix/files.h"
#include "posix/threads.h"
#include "sha256pipe.h"

#include <QLoggingCategory>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

namespace jiyu::library {

using namespace platform;

namespace {

Q_LOGGING_CATEGORY(lcRecovery, "jiyu.library.recovery", QtInfoMsg)

// What a sync tool writes beside a file it is still receiving: Syncthing's
// ".syncthing.<name>.tmp" and, on file systems that refuse leading dots,
// "~syncthing~<name>.tmp".
bool isSyncTemporary(std::string_view name)
{
    return name.size() > 4 && name.ends_with(".tmp")
        && (name.starts_with(".syncthing.") || name.starts_with("~syncthing~"));
}

// Printable ASCII without spaces, at most 128 characters: what a camera
// writes (a UUID), and nothing a person would mistake for one.
bool isWellFormedIdentifier(const QString &identifier)
{
    if (identifier.isEmpty() || identifier.size() > 128)
        return false;
    for (const QChar c : identifier) {
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f)
            return false;
    }
    return true;
}

enum class FileKind { other, jpeg, quickTime };

// A JPEG starts with SOI and a marker; a QuickTime movie with an atom of one
// of the top-level types a movie begins with.
FileKind kindOf(int fd)
{
    unsigned char head[12]{};
    if (::pread(fd, head, sizeof head, 0) != ssize_t(sizeof head))
        return FileKind::other;
    if (head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff)
        return FileKind::jpeg;
    for (const char *type : {"ftyp", "moov", "mdat", "wide", "free", "skip", "pnot", "uuid"}) {
        if (std::memcmp(head + 4, type, 4) == 0)
            return FileKind::quickTime;
    }
    return FileKind::other;
}

// A staged folder's name: "<uuid>.<machine id>" (*machine gets the id) or,
// from earlier versions, a bare UUID (*machine stays empty).
bool parseStagedName(const std::string &name, std::string *uuid, std::string *machine)
{
    machine->clear();
    *uuid = name.substr(0, 36);
    if (!AssetKey::parse(*uuid))
        return false;
    if (name.size() == 36)
        return true;
    if (name[36] != '.')
        return false;
    *machine = name.substr(37);
    return looksLikeMachineId(*machine);
}

// The manifest's bytes as they are, at most its largest size.
QByteArray readSmallManifest(int dirFd)
{
    const UniqueFd fd = posix::openRegularFile(AssetManifest::fileName, false, dirFd).fd;
    if (!fd.valid())
        return {};
    QByteArray bytes(qsizetype(AssetManifest::maxBytes), Qt::Uninitialized);
    const ssize_t got = ::pread(fd.get(), bytes.data(), std::size_t(bytes.size()), 0);
    return got > 0 ? bytes.left(got) : QByteArray();
}

} // namespace

Recovery::Recovery(LibraryFolder &folder, Stager &stager, std::shared_ptr<LibraryFileOps> ops,
                   const std::atomic<bool> &cancelled)
    : folder_(folder)
    , stager_(stager)
    , ops_(std::move(ops))
    , cancelled_(cancelled)
{
}

// --- recovery

Recovery::StagingRecovery Recovery::recoverStaging(const VerifyPair &check)
{
    StagingRecovery recovery;
    const ComputerIdentity &identity = stager_.identity();
    int removed = 0;
    for (const std::string &name : entriesOf(folder_.stagingFd())) {
        if (cancelled_)
            break;
        std::string uuid;
        std::string machine;
        if (!parseStagedName(name, &uuid, &machine))
            continue; // not a staged folder at all
        if (!machine.empty() && machine == identity.id) {
            // This computer's, and no change of its is under way: it never
            // reached its commit point. Without a provable id it may be
            // another computer's with the same copied home: left alone.
            if (identity.provable && !holdsSyncTemporary(folder_.stagingFd(), name)) {
                removeTree(folder_.stagingFd(), name.c_str(), maxRemoveDepth - 1);
                ++removed;
            }
            continue;
        }
        if (!machine.empty() && machine != identity.earlierId)
            continue; // another computer's
        if (auto published = adoptEarlierStaged(name, uuid, check, &recovery.problems))
            recovery.unrecorded.push_back(std::move(*published));
    }
    if (removed > 0)
        qCDebug(lcRecovery) << "removed" << removed << "staged folders of changes that never reached assets/";
    return recovery;
}

// A staged folder an earlier version left, which it may have reported saved
// (its catalogue committed before the move, and on a disk without
// RENAME_NOREPLACE the move never happened). It may as well be another
// computer's (a bare UUID says nothing; an id kept in a copied home is on
// both) still being written: only a whole one is taken, by the one rule,
// and published; nothing of it is ever removed.
std::optional<StagedAsset> Recovery::adoptEarlierStaged(const std::string &name, const std::string &uuid,
                                                        const VerifyPair &check, QStringList *problems)
{
    if (refusedStaged_.count(name))
        return std::nullopt;
    FolderReading reading = readFolder(folder_.stagingFd(), name, uuid, &check);
    if (!reading.problem.isEmpty()) {
        if (!reading.arriving)
            *problems << QStringLiteral("staging/%1 %2").arg(QString::fromStdString(name), reading.problem);
        if (!reading.arriving && !reading.transient)
            refusedStaged_.insert(name);
        return std::nullopt;
    }
    reading.asset.folderCreated = true;
    reading.asset.stagedName = name;
    // Its manifest, if it has one that matched, is what it is recognised by
    // should the move need the fallback.
    {
        const UniqueFd dir = posix::openFolder(name, folder_.stagingFd(), false);
        if (dir.valid() && readManifest(dir.get(), uuid))
            reading.asset.manifest = readSmallManifest(dir.get());
    }
    if (auto error = stager_.publish(reading.asset)) {
        *problems << QStringLiteral("staging/%1 could not be moved into assets/ (%2)")
                         .arg(QString::fromStdString(name), error->message);
        return std::nullopt;
    }
    qCDebug(lcRecovery) << "published a staged folder an earlier version left:" << QString::fromStdString(name);
    return std::move(reading.asset);
}

bool Recovery::holdsSyncTemporary(int parentFd, const std::string &name)
{
    const UniqueFd dir = posix::openFolder(name, parentFd, false);
    if (!dir.valid())
        return false;
    bool syncing = false;
    posix::walkFolder(posix::openFolder(".", dir.get()), [&syncing](std::string_view entry, const posix::EntryType &) {
        syncing = syncing || isSyncTemporary(entry);
    });
    return syncing;
}

// A file that has other names (a hard link from outside the library) would
// let the asset be changed from there: it is replaced by a copy of its own,
// made in staging/ and renamed over it. The copy's folder has no manifest,
// so a crash leaves nothing recovery would keep.
int Recovery::copyOutLink(int dirFd, const std::string &name)
{
    // This machine's name: if it is left behind, this machine's recovery
    // removes it (it has no manifest).
    const std::string scratch =
        stagedNameOf(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), stager_.machineId());
    if (const int error = ops_->makeDirectory(folder_.stagingFd(), scratch.c_str()); error != 0)
        return error;
    int result = 0;
    {
        int opened = -1;
        result = ops_->openDirectory(folder_.stagingFd(), scratch.c_str(), &opened);
        UniqueFd scratchDir(opened);
        int fd = -1;
        if (result == 0)
            result = ops_->openSource(posix::pathThrough(dirFd, name), &fd);
        OpenSource source;
        source.owned.reset(fd);
        source.fd = fd;
        RecordedResource recorded;
        recorded.storedName = name;
        source.recorded = &recorded;
        if (result == 0 && (::fstat(fd, &source.info) != 0 || !S_ISREG(source.info.st_mode)))
            result = EINVAL;
        source.size = source.info.st_size;
        std::atomic<bool> abort{false};
        if (result == 0)
            result = stager_.copy(source, scratchDir.get(), name.c_str(), abort).error;
        if (result == 0)
            result = ops_->syncDirectory(scratchDir.get());
        if (result == 0 && ::renameat(scratchDir.get(), name.c_str(), dirFd, name.c_str()) != 0)
            result = errno;
        if (result == 0)
            result = ops_->syncDirectory(dirFd);
    }
    removeTree(folder_.stagingFd(), scratch.c_str(), maxRemoveDepth - 1);
    return result;
}

// A folder's two files, listed and looked at, but not read yet.
struct Recovery::FolderFiles final {
    UniqueFd dir;
    std::vector<std::string> names;
    struct stat infos[2]{};
    bool hasManifest = false;
};

namespace {

enum class Verdict { refused, transient, arriving };

// Says why a folder is not taken in; false, so that a step can return it.
bool holdBack(Recovery::FolderReading &reading, Verdict verdict, const QString &why)
{
    reading.problem = why;
    reading.transient = verdict == Verdict::transient;
    reading.arriving = verdict == Verdict::arriving;
    return false;
}

} // namespace

// The one rule, step by step: the folder's files, then its manifest when
// they match it, else the full check.
Recovery::FolderReading Recovery::readFolder(int parentFd, const std::string &folderName, const std::string &uuid,
                                             const VerifyPair *check)
{
    FolderReading reading;
    reading.asset.uuid = uuid;
    FolderFiles files;
    if (!listFiles(parentFd, folderName, files, reading) || !lookAtFiles(files, reading))
        return reading;
    // Files that match their manifest are what a save verified and wrote:
    // no need to decode them again.
    if (files.hasManifest) {
        if (const std::optional<AssetManifest> manifest = readManifest(files.dir.get(), uuid)) {
            const std::optional<bool> matches = matchManifest(files, *manifest, reading);
            if (!matches)
                return reading;
            if (*matches) {
                reading.asset = manifest->asset;
                reading.asset.published = parentFd == folder_.assetsFd();
                reading.catalogueId = manifest->catalogueId;
                return reading;
            }
        }
    }
    if (!check) {
        holdBack(reading, Verdict::refused, QStringLiteral("does not match a manifest"));
        return reading;
    }
    if (checkLivePhoto(files, *check, reading))
        reading.asset.published = parentFd == folder_.assetsFd();
    return reading;
}

// Lists the folder: a manifest, and at most two other files; a sync tool's
// temporary file, or fewer files, means it is still arriving.
bool Recovery::listFiles(int parentFd, const std::string &folderName, FolderFiles &files, FolderReading &reading)
{
    int opened = -1;
    if (const int error = ops_->openDirectory(parentFd, folderName.c_str(), &opened); error != 0) {
        return holdBack(reading, error == ENOTDIR || error == ELOOP ? Verdict::refused : Verdict::transient,
                        QStringLiteral("cannot be opened (%1)").arg(errnoName(error)));
    }
    files.dir.reset(opened);
    bool syncing = false;
    const bool listed = posix::walkFolder(posix::openFolder(".", files.dir.get()),
                                          [&](std::string_view entry, const posix::EntryType &) {
                                              if (entry == AssetManifest::fileName)
                                                  files.hasManifest = true;
                                              else if (isSyncTemporary(entry))
                                                  syncing = true;
                                              else if (files.names.size() < 3)
                                                  files.names.emplace_back(entry);
                                          });
    if (!listed)
        return holdBack(reading, Verdict::transient, QStringLiteral("cannot be listed"));
    if (syncing)
        return holdBack(reading, Verdict::arriving, QStringLiteral("is still being written by a sync tool"));
    if (files.names.size() > 2)
        return holdBack(reading, Verdict::refused,
                        QStringLiteral("holds more than 2 files, not a photo and its movie"));
    if (files.names.size() < 2)
        return holdBack(reading, Verdict::arriving,
                        QStringLiteral("holds %1 of its 2 files so far").arg(files.names.size()));
    return true;
}

// Two regular files the library takes, each with no other name (one that
// has is replaced by a copy of its own first).
bool Recovery::lookAtFiles(FolderFiles &files, FolderReading &reading)
{
    for (int i = 0; i < 2; ++i) {
        const std::string &name = files.names[std::size_t(i)];
        if (::fstatat(files.dir.get(), name.c_str(), &files.infos[i], AT_SYMLINK_NOFOLLOW) != 0
            || !S_ISREG(files.infos[i].st_mode) || !isAcceptableFileName(name))
            return holdBack(reading, Verdict::refused, QStringLiteral("holds something other than two regular files"));
        if (files.infos[i].st_size > LibraryFolder::maxResourceBytes)
            return holdBack(
                reading, Verdict::refused,
                QStringLiteral("holds a file larger than the library takes (%1 bytes)").arg(files.infos[i].st_size));
    }
    for (int i = 0; i < 2; ++i) {
        if (files.infos[i].st_nlink <= 1)
            continue;
        const std::string &name = files.names[std::size_t(i)];
        if (const int error = copyOutLink(files.dir.get(), name); error != 0)
            return holdBack(reading, Verdict::transient,
                            QStringLiteral("holds a file linked from elsewhere that could not be copied (%1)")
                                .arg(errnoName(error)));
        if (::fstatat(files.dir.get(), name.c_str(), &files.infos[i], AT_SYMLINK_NOFOLLOW) != 0)
            return holdBack(reading, Verdict::transient, QStringLiteral("changed while being read"));
    }
    return true;
}

// The folder's manifest, when it is whole and names this folder.
std::optional<AssetManifest> Recovery::readManifest(int dirFd, const std::string &uuid)
{
    const posix::OpenedFile opened = posix::openRegularFile(AssetManifest::fileName, false, dirFd);
    const UniqueFd &fd = opened.fd;
    if (!fd.valid() || opened.status.st_size > qint64(AssetManifest::maxBytes))
        return std::nullopt;
    QByteArray bytes(qsizetype(opened.status.st_size), Qt::Uninitialized);
    if (::pread(fd.get(), bytes.data(), std::size_t(bytes.size()), 0) != bytes.size())
        return std::nullopt;
    std::optional<AssetManifest> manifest = AssetManifest::parse(bytes);
    if (manifest && manifest->asset.uuid != uuid)
        return std::nullopt;
    return manifest;
}

// Whether the files are the manifest's: its names, sizes, kinds and digests,
// with a well-formed identifier. Nothing when the reading stops here: a file
// of another size than the manifest says is taken for one still arriving.
std::optional<bool> Recovery::matchManifest(const FolderFiles &files, const AssetManifest &manifest,
                                            FolderReading &reading)
{
    const std::vector<StagedResource> &resources = manifest.asset.resources;
    for (const StagedResource &listed : resources) {
        const int index = listed.storedName == files.names[0] ? 0 : listed.storedName == files.names[1] ? 1 : -1;
        if (index < 0)
            return false;
        if (files.infos[index].st_size != listed.size) {
            holdBack(reading, Verdict::arriving, QStringLiteral("holds a file of another size than its manifest says"));
            return std::nullopt;
        }
    }
    if (!isWellFormedIdentifier(manifest.asset.contentIdentifier))
        return false;
    for (const StagedResource &listed : resources) {
        const int index = listed.storedName == files.names[0] ? 0 : 1;
        int fd = -1;
        if (const int error =
                ops_->openSource(posix::pathThrough(files.dir.get(), files.names[std::size_t(index)]), &fd);
            error != 0) {
            holdBack(reading, Verdict::transient, QStringLiteral("file cannot be read (%1)").arg(errnoName(error)));
            return std::nullopt;
        }
        UniqueFd owned(fd);
        // The kind must be the type's: a manifest with the types swapped
        // does not make a movie of a photo.
        if (kindOf(fd) != (listed.type == AssetResourceType::photo ? FileKind::jpeg : FileKind::quickTime))
            return false;
        HashResult result;
        if (const QString problem = hashListed(files, index, &result); !problem.isEmpty()) {
            holdBack(reading, Verdict::transient, problem);
            return std::nullopt;
        }
        if (result.sha256 != listed.sha256)
            return false;
    }
    return true;
}

// The full check, which also says which file is the photo; the one that
// begins as a JPEG is asked first. Then each file's digest: the check's own
// where it read this very file, unchanged, else a second pass.
bool Recovery::checkLivePhoto(const FolderFiles &files, const VerifyPair &check, FolderReading &reading)
{
    const int dirFd = files.dir.get();
    int photo = 0;
    {
        int fd = -1;
        if (ops_->openSource(posix::pathThrough(dirFd, files.names[1]), &fd) == 0) {
            UniqueFd owned(fd);
            if (kindOf(fd) == FileKind::jpeg)
                photo = 1;
        }
    }
    auto ask = [&] {
        return check(posix::pathThrough(dirFd, files.names[std::size_t(photo)]),
                     posix::pathThrough(dirFd, files.names[std::size_t(1 - photo)]));
    };
    LivePhotoPtr live = ask();
    if (!live && !cancelled_) {
        photo = 1 - photo;
        live = ask();
    }
    if (cancelled_)
        return holdBack(reading, Verdict::transient, QStringLiteral("not checked: the library closed"));
    if (!live)
        return holdBack(reading, Verdict::refused, QStringLiteral("does not hold a Live Photo"));
    reading.asset.contentIdentifier = live->contentIdentifier;
    reading.asset.createdAtMs = std::min(files.infos[0].st_mtim.tv_sec, files.infos[1].st_mtim.tv_sec) * 1000;
    for (int index : {photo, 1 - photo}) {
        HashResult result;
        const VerifiedFilePtr &checked = index == photo ? live->photoFile : live->movieFile;
        struct stat info {};
        if (checked && ::fstat(checked->descriptor.get(), &info) == 0 && sameContent(info, files.infos[index])
            && checked->size == std::uint64_t(info.st_size)) {
            result.size = info.st_size;
            result.sha256 = QByteArray(reinterpret_cast<const char *>(checked->sha256.data()), 32);
        } else if (const QString problem = hashListed(files, index, &result); !problem.isEmpty()) {
            return holdBack(reading, Verdict::transient, problem);
        }
        reading.asset.resources.push_back({index == photo ? AssetResourceType::photo : AssetResourceType::pairedVideo,
                                           files.names[std::size_t(index)], result.size, result.sha256});
    }
    return true;
}

// Hashes one of the folder's files, opened again, if it is still the file
// that was looked at; the problem, or empty.
QString Recovery::hashListed(const FolderFiles &files, int index, HashResult *result) const
{
    int fd = -1;
    if (const int error = ops_->openSource(posix::pathThrough(files.dir.get(), files.names[std::size_t(index)]), &fd);
        error != 0)
        return QStringLiteral("file cannot be read (%1)").arg(errnoName(error));
    UniqueFd owned(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !sameContent(info, files.infos[index]))
        return QStringLiteral("changed while being checked");
    *result = hashFile(fd, info.st_size);
    if (result->error != 0)
        return QStringLiteral("file cannot be read (%1)").arg(errnoName(result->error));
    return {};
}

std::vector<Recovery::FolderReading> Recovery::readFolders(const std::vector<std::string> &uuids,
                                                           const VerifyPair &check)
{
    std::vector<FolderReading> readings(uuids.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < uuids.size(); i = next++)
            readings[i] = readFolder(folder_.assetsFd(), uuids[i], uuids[i], &check);
    };
    // Hashing is the cost of a rebuild; the folders are independent.
    // A helper that gets no thread finds nothing left when it runs in get().
    std::vector<posix::Awaited<void>> helpers;
    const unsigned threads =
        ops_->copiesInParallel() ? std::min(4u, std::max(1u, std::thread::hardware_concurrency())) : 1;
    for (unsigned i = 1; i < threads && uuids.size() > 1; ++i)
        helpers.push_back(posix::runAside(work));
    work();
    for (auto &helper : helpers)
        helper.get();
    return readings;
}

Recovery::HashResult Recovery::hashFile(int fd, std::int64_t expected) const
{
    HashResult result;
    Sha256Pipe hash(ops_->copyChunkBytes(), expected);
    if (!hash.valid()) {
        result.error = ENOMEM;
        return result;
    }
    std::int64_t offset = 0;
    while (offset < expected) {
        if (cancelled_) {
            result.error = ECANCELED;
            return result;
        }
        char *buffer = hash.take();
        const std::size_t want =
            std::size_t(std::min<std::int64_t>(expected - offset, std::int64_t(hash.chunkBytes())));
        std::size_t got = 0;
        const int error = ops_->read(fd, buffer, want, offset, &got);
        hash.hand(buffer, error == 0 ? got : 0);
        if (error != 0 || got == 0) {
            result.error = error != 0 ? error : ESTALE;
            return result;
        }
        offset += std::int64_t(got);
    }
    result.sha256 = hash.finish();
    if (result.sha256.isEmpty()) {
        result.error = EIO;
        return result;
    }
    result.size = expected;
    return result;
}

} // namespace jiyu::library
