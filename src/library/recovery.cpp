#include "recovery.h"

#include "libraryfileops.h"
#include "libraryfolder.h"
#include "machinestate.h"
#include "manifest.h"
#include "sha256pipe.h"
#include "posix/files.h"
#include "posix/threads.h"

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
    return name.size() > 4 && name.ends_with(".tmp") && (name.starts_with(".syncthing.") || name.starts_with("~syncthing~"));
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
    unsigned char head[12] {};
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
    if (!looksLikeUuid(uuid->c_str()))
        return false;
    if (name.size() == 36)
        return true;
    if (name[36] != '.')
        return false;
    *machine = name.substr(37);
    return looksLikeMachineId(*machine);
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

Recovery::StagingRecovery Recovery::recoverStaging(
    const std::function<std::optional<bool>(const std::string &)> &committed, const std::string &catalogueId)
{
    StagingRecovery recovery;
    int removed = 0;
    for (const std::string &name : entriesOf(folder_.stagingFd())) {
        if (cancelled_)
            break;
        std::string uuid;
        std::string machine;
        // Another machine's, arriving through a sync tool, or not a staged
        // folder at all: not this machine's to finish or remove.
        if (!parseStagedName(name, &uuid, &machine) || (!machine.empty() && machine != stager_.machineId()))
            continue;
        StagedAsset asset;
        asset.uuid = uuid;
        asset.stagedName = name;
        asset.folderCreated = true;
        const std::optional<bool> known = committed(uuid);
        if (!known) {
            recovery.problems << QStringLiteral("staging/%1 not looked at: the catalogue cannot be read").arg(QString::fromStdString(name));
            continue;
        }
        if (*known) {
            // Committed, then cut short before or during its publish.
            if (auto error = stager_.publish(asset))
                recovery.unfinished.push_back(name);
            continue;
        }
        FolderReading reading = readFolder(folder_.stagingFd(), name, uuid, nullptr);
        if (reading.transient) {
            // Not known to be incomplete: looked at again next time.
            recovery.problems << QStringLiteral("staging/%1 %2").arg(QString::fromStdString(name), reading.problem);
            continue;
        }
        if (!reading.problem.isEmpty() || reading.arriving || reading.catalogueId == catalogueId) {
            // Incomplete, so never committed; or staged against this very
            // catalogue, which does not hold it: its change rolled back.
            removeTree(folder_.stagingFd(), name.c_str(), maxRemoveDepth - 1);
            ++removed;
            continue;
        }
        // Whole, and staged against a catalogue that is gone: whether that
        // one committed it cannot be known any more, so it is kept.
        reading.asset.folderCreated = true;
        reading.asset.stagedName = name;
        if (auto error = stager_.publish(reading.asset)) {
            reading.asset.published = false;
            recovery.problems << QStringLiteral("staging/%1 could not be moved into assets/ (%2)")
                                     .arg(QString::fromStdString(name), error->message);
        }
        recovery.unrecorded.push_back(std::move(reading.asset));
    }
    if (removed > 0)
        qCDebug(lcRecovery) << "removed" << removed << "staged folders of changes that never committed";
    return recovery;
}

// A file that has other names (a hard link from outside the library) would
// let the asset be changed from there: it is replaced by a copy of its own,
// made in staging/ and renamed over it. The copy's folder has no manifest,
// so a crash leaves nothing recovery would keep.
int Recovery::copyOutLink(int dirFd, const std::string &name)
{
    // This machine's name: if it is left behind, this machine's recovery
    // removes it (it has no manifest).
    const std::string scratch = stagedNameOf(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), stager_.machineId());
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

Recovery::FolderReading Recovery::readFolder(int parentFd, const std::string &folderName, const std::string &uuid,
                                             const VerifyPair *check)
{
    FolderReading reading;
    reading.asset.uuid = uuid;
    auto arriving = [&reading](const QString &why) {
        reading.problem = why;
        reading.arriving = true;
        return reading;
    };
    auto refuse = [&reading](const QString &why) {
        reading.problem = why;
        return reading;
    };
    auto retry = [&reading](const QString &why) {
        reading.problem = why;
        reading.transient = true;
        return reading;
    };
    int opened = -1;
    if (const int error = ops_->openDirectory(parentFd, folderName.c_str(), &opened); error != 0)
    {
        const QString why = QStringLiteral("cannot be opened (%1)").arg(errnoName(error));
        return error == ENOTDIR || error == ELOOP ? refuse(why) : retry(why);
    }
    UniqueFd dir(opened);
    std::vector<std::string> names;
    bool hasManifest = false;
    bool syncing = false;
    const bool listed = posix::walkFolder(posix::openFolder(".", dir.get()), [&](std::string_view entry, const posix::EntryType &) {
        if (entry == AssetManifest::fileName)
            hasManifest = true;
        else if (isSyncTemporary(entry))
            syncing = true;
        else if (names.size() < 3)
            names.emplace_back(entry);
    });
    if (!listed)
        return retry(QStringLiteral("cannot be listed"));
    if (syncing)
        return arriving(QStringLiteral("is still being written by a sync tool"));
    if (names.size() > 2)
        return refuse(QStringLiteral("holds more than 2 files, not a photo and its movie"));
    if (names.size() < 2)
        return arriving(QStringLiteral("holds %1 of its 2 files so far").arg(names.size()));
    struct stat infos[2] {};
    for (int i = 0; i < 2; ++i) {
        const std::string &name = names[std::size_t(i)];
        if (::fstatat(dir.get(), name.c_str(), &infos[i], AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(infos[i].st_mode)
            || !isAcceptableFileName(name))
            return refuse(QStringLiteral("holds something other than two regular files"));
        if (infos[i].st_size > LibraryFolder::maxResourceBytes)
            return refuse(QStringLiteral("holds a file larger than the library takes (%1 bytes)").arg(infos[i].st_size));
    }
    for (int i = 0; i < 2; ++i) {
        if (infos[i].st_nlink <= 1)
            continue;
        if (const int error = copyOutLink(dir.get(), names[std::size_t(i)]); error != 0)
            return retry(QStringLiteral("holds a file linked from elsewhere that could not be copied (%1)").arg(errnoName(error)));
        if (::fstatat(dir.get(), names[std::size_t(i)].c_str(), &infos[i], AT_SYMLINK_NOFOLLOW) != 0)
            return retry(QStringLiteral("changed while being read"));
    }

    std::optional<AssetManifest> manifest;
    if (hasManifest) {
        UniqueFd fd(::openat(dir.get(), AssetManifest::fileName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        struct stat info {};
        if (fd.valid() && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= qint64(AssetManifest::maxBytes)) {
            QByteArray bytes(qsizetype(info.st_size), Qt::Uninitialized);
            if (::pread(fd.get(), bytes.data(), std::size_t(bytes.size()), 0) == bytes.size())
                manifest = AssetManifest::parse(bytes);
        }
        if (manifest && manifest->asset.uuid != uuid)
            manifest.reset();
    }
    auto hashed = [&](int index, HashResult *result) -> QString {
        const std::string &name = names[std::size_t(index)];
        int fd = -1;
        if (const int error = ops_->openSource(posix::pathThrough(dir.get(), name), &fd); error != 0)
            return QStringLiteral("file cannot be read (%1)").arg(errnoName(error));
        UniqueFd owned(fd);
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !sameContent(info, infos[index]))
            return QStringLiteral("changed while being checked");
        *result = hashFile(fd, info.st_size);
        if (result->error != 0)
            return QStringLiteral("file cannot be read (%1)").arg(errnoName(result->error));
        return {};
    };

    // Files that match their manifest are what a save verified and wrote:
    // no need to decode them again. A file of another size than its
    // manifest says is taken for one still arriving.
    if (manifest) {
        bool matches = isWellFormedIdentifier(manifest->asset.contentIdentifier);
        for (const StagedResource &listed : manifest->asset.resources) {
            const int index = listed.storedName == names[0] ? 0 : listed.storedName == names[1] ? 1 : -1;
            if (index < 0) {
                matches = false;
                break;
            }
            if (infos[index].st_size != listed.size)
                return arriving(QStringLiteral("holds a file of another size than its manifest says"));
        }
        for (const StagedResource &listed : manifest->asset.resources) {
            if (!matches)
                break;
            const int index = listed.storedName == names[0] ? 0 : 1;
            int fd = -1;
            if (const int error = ops_->openSource(posix::pathThrough(dir.get(), names[std::size_t(index)]), &fd); error != 0)
                return retry(QStringLiteral("file cannot be read (%1)").arg(errnoName(error)));
            UniqueFd owned(fd);
            // The kind must be the type's: a manifest with the types swapped
            // does not make a movie of a photo.
            const FileKind kind = kindOf(fd);
            if (kind != (listed.type == AssetResourceType::photo ? FileKind::jpeg : FileKind::quickTime)) {
                matches = false;
                break;
            }
            HashResult result;
            if (const QString problem = hashed(index, &result); !problem.isEmpty())
                return retry(problem);
            matches = result.sha256 == listed.sha256;
        }
        if (matches) {
            reading.asset = manifest->asset;
            reading.asset.published = parentFd == folder_.assetsFd();
            reading.catalogueId = manifest->catalogueId;
            return reading;
        }
    }
    if (!check)
        return refuse(QStringLiteral("does not match a manifest"));

    // Which file is the photo is for the reader to say; the one that begins
    // as a JPEG is asked first.
    int photo = 0;
    {
        int fd = -1;
        if (ops_->openSource(posix::pathThrough(dir.get(), names[1]), &fd) == 0) {
            UniqueFd owned(fd);
            if (kindOf(fd) == FileKind::jpeg)
                photo = 1;
        }
    }
    LivePhotoPtr live = (*check)(posix::pathThrough(dir.get(), names[std::size_t(photo)]), posix::pathThrough(dir.get(), names[std::size_t(1 - photo)]));
    if (!live && !cancelled_) {
        photo = 1 - photo;
        live = (*check)(posix::pathThrough(dir.get(), names[std::size_t(photo)]), posix::pathThrough(dir.get(), names[std::size_t(1 - photo)]));
    }
    if (cancelled_)
        return retry(QStringLiteral("not checked: the library closed"));
    if (!live)
        return refuse(QStringLiteral("does not hold a Live Photo"));
    reading.asset.contentIdentifier = live->contentIdentifier;
    reading.asset.createdAtMs = std::min(infos[0].st_mtim.tv_sec, infos[1].st_mtim.tv_sec) * 1000;
    for (int index : {photo, 1 - photo}) {
        // The check hashed every byte it read: when it read this very file,
        // unchanged, its digest is the file's, without a second pass.
        HashResult result;
        const VerifiedFilePtr &checked = index == photo ? live->photoFile : live->movieFile;
        struct stat info {};
        if (checked && ::fstat(checked->descriptor.get(), &info) == 0 && sameContent(info, infos[index])
            && checked->size == std::uint64_t(info.st_size)) {
            result.size = info.st_size;
            result.sha256 = QByteArray(reinterpret_cast<const char *>(checked->sha256.data()), 32);
        } else if (const QString problem = hashed(index, &result); !problem.isEmpty()) {
            return retry(problem);
        }
        reading.asset.resources.push_back({index == photo ? AssetResourceType::photo : AssetResourceType::pairedVideo,
                                           names[std::size_t(index)], result.size, result.sha256});
    }
    reading.asset.published = parentFd == folder_.assetsFd();
    return reading;
}

std::vector<Recovery::FolderReading> Recovery::readFolders(const std::vector<std::string> &uuids, const VerifyPair &check)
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
    const unsigned threads = ops_->copiesInParallel() ? std::min(4u, std::max(1u, std::thread::hardware_concurrency())) : 1;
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
        const std::size_t want = std::size_t(std::min<std::int64_t>(expected - offset, std::int64_t(hash.chunkBytes())));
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
