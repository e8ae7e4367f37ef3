#include "stager.h"

#include "libraryfileops.h"
#include "libraryfolder.h"
#include "manifest.h"
#include "posix/files.h"
#include "posix/threads.h"
#include "sha256pipe.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QUuid>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace jiyu::library {

using namespace platform;

namespace {

Q_LOGGING_CATEGORY(lcStager, "jiyu.library.stager", QtInfoMsg)

constexpr std::int64_t writeBackBytes = std::int64_t(8) << 20;

CopyResult failed(int error, const QString &what)
{
    CopyResult result;
    result.error = error;
    result.what = what;
    return result;
}

CopyResult failed(int error, const char *what)
{
    return failed(error, QString::fromLatin1(what));
}

// Writes all of data to fd; what names the step in a failure.
CopyResult writeAll(LibraryFileOps &ops, int fd, const char *data, std::size_t size, const char *what)
{
    for (std::size_t done = 0; done < size;) {
        std::size_t written = 0;
        if (const int error = ops.write(fd, data + done, size - done, &written); error != 0)
            return failed(error, what);
        if (written == 0)
            return failed(EIO, QString::fromLatin1(what) + QStringLiteral(" made no progress"));
        done += written;
    }
    return {};
}

} // namespace

Stager::Stager(LibraryFolder &folder, std::shared_ptr<LibraryFileOps> ops, const std::atomic<bool> &cancelled)
    : folder_(folder)
    , ops_(std::move(ops))
    , cancelled_(cancelled)
{
}

Outcome Stager::prepare(const PairToStore &pair, Sources &prepared)
{
    std::vector<OpenSource> &sources = prepared.files;
    sources.clear();
    sources.resize(2);
    sources[0].recorded = &pair.photo;
    sources[1].recorded = &pair.movie;
    // The bytes stored are the bytes that were verified, read through the
    // descriptors the check read them through.
    const LivePhotoPtr &live = pair.verified;
    if (!live || !live->photoFile || !live->movieFile)
        return failure(EINVAL, QStringLiteral("the Live Photo carries no verified files"));
    prepared.live = live;
    if (auto error = settleSource(sources[0], live->photoFile))
        return error;
    return settleSource(sources[1], live->movieFile);
}

// One source as it will be copied: through the verified descriptor, a
// regular file the library takes, and still what was checked.
Outcome Stager::settleSource(OpenSource &source, const VerifiedFilePtr &verified) const
{
    source.fd = verified->descriptor.get();
    if (::fstat(source.fd, &source.info) != 0)
        return failure(errno, QStringLiteral("stat source"));
    if (!S_ISREG(source.info.st_mode))
        return failure(EINVAL, QStringLiteral("source is not a regular file"));
    if (source.info.st_size > LibraryFolder::maxResourceBytes)
        return failure(EFBIG, QStringLiteral("source larger than the library takes"));
    source.size = source.info.st_size;
    // A cheap early look; the digest of the copy is the proof.
    if (verified->size != std::uint64_t(source.info.st_size))
        return failure(ESTALE, QStringLiteral("source changed since it was verified"));
    source.verifiedSha256 = QByteArray(reinterpret_cast<const char *>(verified->sha256.data()), 32);
    return std::nullopt;
}

Outcome Stager::stage(const Sources &prepared, const std::string &catalogueId, StagedAsset &asset)
{
    const std::vector<OpenSource> &sources = prepared.files;
    if (identity_.id.empty())
        return failure(EINVAL, QStringLiteral("no machine identity to stage under"));
    asset.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    asset.stagedName = stagedNameOf(asset.uuid, identity_.id);
    asset.contentIdentifier = prepared.live->contentIdentifier;
    asset.createdAtMs = QDateTime::currentMSecsSinceEpoch();

    const int staging = folder_.stagingFd();
    if (const int error = ops_->makeDirectory(staging, asset.stagedName.c_str()); error != 0)
        return failure(error, QStringLiteral("create staging folder"));
    asset.folderCreated = true;
    int opened = -1;
    const int openError = ops_->openDirectory(staging, asset.stagedName.c_str(), &opened);
    UniqueFd assetDir(opened);
    if (openError != 0)
        return failure(openError, QStringLiteral("open staging folder"));

    std::vector<CopyResult> results;
    if (auto error = copyAll(sources, assetDir.get(), results))
        return error;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        // The hash of what was written, against the hash of what was
        // checked: a write through a shared mapping of the source after the
        // check moves no timestamp, but it changes the digest.
        if (!sources[i].verifiedSha256.isEmpty() && results[i].sha256 != sources[i].verifiedSha256)
            return failure(ESTALE, QStringLiteral("the copy differs from the bytes that were verified"));
        StagedResource resource;
        resource.type = sources[i].recorded->type;
        resource.storedName = sources[i].recorded->storedName;
        resource.size = results[i].size;
        resource.sha256 = results[i].sha256;
        if (!results[i].storedAs.empty()) {
            resource.originalName = resource.storedName;
            resource.storedName = results[i].storedAs;
        }
        asset.resources.push_back(std::move(resource));
    }
    if (asset.resources.size() == 2 && asset.resources[0].storedName == asset.resources[1].storedName)
        return failure(EEXIST, QStringLiteral("the disk stores both files under one name"));

    if (auto error = writeManifest(assetDir.get(), asset, catalogueId))
        return error;
    if (const int error = ops_->syncDirectory(assetDir.get()); error != 0)
        return failure(error, QStringLiteral("sync staged asset folder"));
    if (const int error = ops_->syncDirectory(staging); error != 0)
        return failure(error, QStringLiteral("sync staging folder"));
    return std::nullopt;
}

// Copies every source into the asset folder, side by side where the file
// operations allow it. The first failure stops the others; it is the one
// reported, rather than the cancellations it caused.
Outcome Stager::copyAll(const std::vector<OpenSource> &sources, int assetDirFd, std::vector<CopyResult> &results) const
{
    results.assign(sources.size(), CopyResult{});
    std::atomic<bool> abort{false};
    // A copy that gets no thread of its own runs in get(), here, in order.
    std::vector<posix::Awaited<CopyResult>> pending;
    for (std::size_t i = 1; i < sources.size() && ops_->copiesInParallel(); ++i) {
        pending.push_back(posix::runAside([this, &sources, assetDirFd, &abort, i] {
            return copy(sources[i], assetDirFd, sources[i].recorded->storedName.c_str(), abort);
        }));
    }
    results[0] = copy(sources[0], assetDirFd, sources[0].recorded->storedName.c_str(), abort);
    if (results[0].error != 0)
        abort = true;
    for (std::size_t i = 1; i < sources.size(); ++i) {
        results[i] = i <= pending.size() ? pending[i - 1].get()
                                         : copy(sources[i], assetDirFd, sources[i].recorded->storedName.c_str(), abort);
        if (results[i].error != 0)
            abort = true;
    }
    for (const CopyResult &result : results) {
        if (result.error != 0 && result.error != ECANCELED)
            return failure(result.error, result.what);
    }
    for (const CopyResult &result : results) {
        if (result.error != 0)
            return failure(result.error, result.what);
    }
    return std::nullopt;
}

Outcome Stager::writeManifest(int assetDirFd, StagedAsset &asset, const std::string &catalogueId)
{
    AssetManifest manifest;
    manifest.asset = asset;
    manifest.catalogueId = catalogueId;
    const QByteArray bytes = manifest.serialize();
    asset.manifest = bytes;
    int fd = -1;
    const int createError = ops_->createFile(assetDirFd, AssetManifest::fileName, &fd);
    UniqueFd file(fd);
    if (createError != 0)
        return failure(createError, QStringLiteral("create manifest"));
    if (const CopyResult written =
            writeAll(*ops_, file.get(), bytes.constData(), std::size_t(bytes.size()), "write manifest");
        written.error != 0)
        return failure(written.error, written.what);
    if (const int error = ops_->syncFile(file.get()); error != 0)
        return failure(error, QStringLiteral("sync manifest"));
    if (const int error = file.closeChecked(); error != 0)
        return failure(error, QStringLiteral("close manifest"));
    return std::nullopt;
}

// The commit point. A save is saved once its whole folder is in assets/
// and that is durable; until then a failure moves it back (if it got
// there) and the caller removes it from staging/, so nothing is left that a
// later change would publish unannounced.
Outcome Stager::publish(StagedAsset &asset)
{
    const int assets = folder_.assetsFd();
    const int staging = folder_.stagingFd();
    const std::string &staged = asset.stagedName.empty() ? asset.uuid : asset.stagedName;
    bool fellBack = false;
    if (const int error = moveNoReplace(*ops_, staging, staged.c_str(), assets, asset.uuid.c_str(), &fellBack);
        error != 0)
        return failure(error, QStringLiteral("move asset folder into place"));
    // Without RENAME_NOREPLACE the move was a look and a plain rename: what
    // is at assets/<uuid> must be the folder that was moved, with the
    // manifest this change wrote.
    if (fellBack && !holdsOwnManifest(asset))
        return failure(EEXIST, QStringLiteral("another folder is at the asset's name"));
    asset.published = true;
    int error = ops_->syncDirectory(assets);
    if (error != 0)
        error = ops_->syncDirectory(assets);
    if (error != 0) {
        // Not known to be durable: not saved, and taken back.
        if (auto stuck = withdraw(asset))
            qCWarning(lcStager).noquote()
                << QStringLiteral("A save that failed could not be taken back out of assets/%1 (%2)")
                       .arg(QString::fromStdString(asset.uuid), stuck->message);
        return failure(error, QStringLiteral("sync assets folder"));
    }
    // The folder is saved; staging/'s entry is gone already, so a failure
    // to sync it loses nothing.
    if (const int synced = ops_->syncDirectory(staging); synced != 0)
        qCDebug(lcStager) << "staging folder not synced:" << errnoName(synced);
    return std::nullopt;
}

Outcome Stager::withdraw(StagedAsset &asset)
{
    if (!asset.published)
        return std::nullopt;
    const std::string &staged = asset.stagedName.empty() ? asset.uuid : asset.stagedName;
    if (const int error =
            moveNoReplace(*ops_, folder_.assetsFd(), asset.uuid.c_str(), folder_.stagingFd(), staged.c_str());
        error != 0)
        return failure(error, QStringLiteral("move asset folder back"));
    asset.published = false;
    ops_->syncDirectory(folder_.assetsFd());
    return std::nullopt;
}

bool Stager::holdsOwnManifest(const StagedAsset &asset) const
{
    if (asset.manifest.isEmpty()) {
        // A folder of an earlier version without a manifest: it left
        // staging/, and a folder is where it went.
        struct stat info {};
        const std::string &staged = asset.stagedName.empty() ? asset.uuid : asset.stagedName;
        return ::fstatat(folder_.stagingFd(), staged.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT
            && ::fstatat(folder_.assetsFd(), asset.uuid.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISDIR(info.st_mode);
    }
    const std::string path = asset.uuid + '/' + AssetManifest::fileName;
    const UniqueFd fd = posix::openRegularFile(path, false, folder_.assetsFd()).fd;
    if (!fd.valid())
        return false;
    QByteArray bytes(qsizetype(AssetManifest::maxBytes) + 1, Qt::Uninitialized);
    const ssize_t got = ::pread(fd.get(), bytes.data(), std::size_t(bytes.size()), 0);
    return got == asset.manifest.size() && bytes.left(got) == asset.manifest;
}

// Copies source into dirFd as name: the bytes (copyChunks), then what makes
// the copy the source's and durable (settle), then the digest of what was
// written.
CopyResult Stager::copy(const OpenSource &source, int dirFd, const char *name, const std::atomic<bool> &abort) const
{
    int fd = -1;
    std::string storedAs;
    const int createError = createStoredFile(dirFd, name, &fd, &storedAs);
    UniqueFd destination(fd);
    if (createError != 0)
        return failed(createError, "create staged file");
    // A shared-extent clone costs no data writes where the file system has
    // them. The hash then reads the clone itself, so that it covers exactly
    // the bytes that end up in the library, still in one pass.
    const bool cloned = source.size > 0 && ops_->cloneFile(destination.get(), source.fd) == 0;
    // Hashed a chunk behind the copy (see Sha256Pipe).
    Sha256Pipe hash(ops_->copyChunkBytes(), source.size);
    if (!hash.valid())
        return failed(ENOMEM, "start hash");
    if (CopyResult copied = copyChunks(source, destination.get(), cloned, hash, abort); copied.error != 0)
        return copied;
    if (CopyResult settled = settle(source, destination); settled.error != 0)
        return settled;
    CopyResult result;
    result.sha256 = hash.finish();
    if (result.sha256.isEmpty())
        return failed(EIO, "finish hash");
    result.size = source.size;
    result.storedAs = std::move(storedAs);
    return result;
}

// The original name where the disk takes it; else, only then, the name with
// the characters such disks refuse replaced. exFAT and FAT answer EINVAL,
// exfat-fuse ENOENT (the folder is open, so nothing else is missing), some
// EILSEQ.
int Stager::createStoredFile(int dirFd, const char *name, int *fd, std::string *storedAs) const
{
    const int error = ops_->createFile(dirFd, name, fd);
    if (error != EINVAL && error != ENOENT && error != EILSEQ)
        return error;
    const std::string safe = diskSafeName(name);
    if (safe == name || !isAcceptableFileName(safe))
        return error;
    const int again = ops_->createFile(dirFd, safe.c_str(), fd);
    if (again == 0) {
        *storedAs = safe;
        qCDebug(lcStager) << "the disk refused a file name; stored as" << QString::fromStdString(safe);
    }
    return again;
}

std::string diskSafeName(const std::string &name)
{
    std::string safe;
    for (const char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        char32_t replacement = 0;
        switch (c) {
        case ':':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
        case '*':
        case '\\':
            replacement = 0xff00 + char32_t(u) - 0x20; // the fullwidth forms block
            break;
        default:
            if (u >= 0x01 && u < 0x20)
                replacement = 0x2400 + u; // control pictures
        }
        if (replacement == 0) {
            safe += c;
            continue;
        }
        safe += char(0xe0 | (replacement >> 12));
        safe += char(0x80 | ((replacement >> 6) & 0x3f));
        safe += char(0x80 | (replacement & 0x3f));
    }
    return safe;
}

// Reads the source (or the clone) a chunk at a time into the hash, writing
// each chunk to destination unless it is a clone already.
CopyResult Stager::copyChunks(const OpenSource &source, int destination, bool cloned, Sha256Pipe &hash,
                              const std::atomic<bool> &abort) const
{
    const int readFd = cloned ? destination : source.fd;
    const std::int64_t expected = source.size;
    std::int64_t offset = 0;
    std::int64_t flushedUpTo = 0;
    while (offset < expected) {
        if (abort || cancelled_)
            return failed(ECANCELED, "copy abandoned");
        char *buffer = hash.take();
        const std::size_t want =
            std::size_t(std::min<std::int64_t>(expected - offset, std::int64_t(hash.chunkBytes())));
        std::size_t got = 0;
        CopyResult step;
        if (const int error = ops_->read(readFd, buffer, want, offset, &got); error != 0)
            step = failed(error, "read source");
        else if (got == 0)
            step = failed(ESTALE, "source shrank while copying");
        else if (!cloned)
            step = writeAll(*ops_, destination, buffer, got, "write staged file");
        if (step.error != 0) {
            hash.hand(buffer, 0);
            return step;
        }
        hash.hand(buffer, got);
        offset += std::int64_t(got);
        // Start the write-back while the rest is copied, so that the fsync
        // below waits for little more than the last chunks. Only a hint:
        // errors surface at the fsync.
        if (!cloned && offset - flushedUpTo >= writeBackBytes) {
            ::sync_file_range(destination, flushedUpTo, offset - flushedUpTo, SYNC_FILE_RANGE_WRITE);
            flushedUpTo = offset;
        }
    }
    return {};
}

// The copy is whole and the source did not change under it; then it gets the
// source's times and is synced and closed.
CopyResult Stager::settle(const OpenSource &source, UniqueFd &destination) const
{
    struct stat after {};
    if (::fstat(destination.get(), &after) != 0)
        return failed(errno, "stat staged file");
    if (after.st_size != source.size)
        return failed(EIO, "staged file size differs from the source");
    if (::fstat(source.fd, &after) != 0)
        return failed(errno, "stat source");
    if (!sameContent(after, source.info) || after.st_ctim.tv_sec != source.info.st_ctim.tv_sec
        || after.st_ctim.tv_nsec != source.info.st_ctim.tv_nsec)
        return failed(ESTALE, "source changed while copying");
    // The original keeps the time it was taken, as cp -p keeps it; after the
    // last write (which would move it again) and before the sync, so that
    // the time is as durable as the bytes.
    const struct timespec times[2] = {source.info.st_atim, source.info.st_mtim};
    if (const int error = ops_->setTimes(destination.get(), times); error != 0)
        return failed(error, "keep the source's times");
    if (const int error = ops_->syncFile(destination.get()); error != 0)
        return failed(error, "sync staged file");
    if (const int error = destination.closeChecked(); error != 0)
        return failed(error, "close staged file");
    return {};
}

void Stager::discard(std::vector<StagedAsset> &assets)
{
    // Only what never left staging/: a published folder is the user's.
    int removed = 0;
    for (StagedAsset &asset : assets) {
        if (asset.folderCreated && !asset.published && folder_.stagingFd() >= 0) {
            removeTree(folder_.stagingFd(), (asset.stagedName.empty() ? asset.uuid : asset.stagedName).c_str(),
                       maxRemoveDepth - 1);
            ++removed;
        }
    }
    if (removed > 0)
        qCDebug(lcStager) << "removed the copies of" << removed << "staged assets that were not kept";
    assets.clear();
}

} // namespace jiyu::library
