#pragma once

#include "libraryfileops.h"
#include "machinestate.h"
#include "outcome.h"
#include "pairtostore.h"
#include "stagedasset.h"

#include "platform/livephoto.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace jiyu::library {

class LibraryFileOps;
class LibraryFolder;
class Sha256Pipe;

// Decides whether two files form a Live Photo (the library's Verifier).
using VerifyPair =
    std::function<platform::LivePhotoPtr(const std::filesystem::path &photo, const std::filesystem::path &movie)>;

// One source of a request, open for copying.
struct OpenSource final {
    const RecordedResource *recorded = nullptr;
    int fd = -1; // owned, or a verified file's descriptor
    UniqueFd owned;
    struct stat info {};
    std::int64_t size = 0;     // what is copied
    QByteArray verifiedSha256; // what the copy must hash to; empty when nothing vouches for it
};

// What one copy wrote.
struct CopyResult final {
    int error = 0;
    QString what;
    std::int64_t size = 0;
    QByteArray sha256;
    // The name it was written under, when the disk refused the one asked
    // for (diskSafeName); empty otherwise.
    std::string storedAs = {};
};

// Staging and publishing: a request's pair, opened through the descriptors
// its check read, copied with its hashes (and its times) into
// staging/<uuid>.<computer id>/ with a manifest, durably; then moved into
// assets/<uuid>, the change's commit point. Removes only what it staged and
// never published.
//
// Worker thread only, but for the copies of one stage, which run on helper
// threads.
class Stager final {
public:
    Stager(LibraryFolder &folder, std::shared_ptr<LibraryFileOps> ops, const std::atomic<bool> &cancelled);
    Q_DISABLE_COPY_MOVE(Stager)

    // A request's two files, verified and open, before anything is written.
    struct Sources final {
        platform::LivePhotoPtr live; // keeps the verified descriptors open
        std::vector<OpenSource> files;
    };
    // Takes the pair through the descriptors of its verified answer, and
    // checks it is what was verified.
    Outcome prepare(const PairToStore &pair, Sources &sources);
    // This computer's identity; its id is what staged folders carry in their names.
    void setIdentity(ComputerIdentity identity) { identity_ = std::move(identity); }
    const ComputerIdentity &identity() const { return identity_; }
    const std::string &machineId() const { return identity_.id; }

    // Copies the prepared pair into staging/<uuid>.<machine id>/ with its manifest,
    // durably; fails when what was copied is not what was verified.
    Outcome stage(const Sources &sources, const std::string &catalogueId, StagedAsset &asset);
    // The commit point: moves a staged folder into assets/<uuid> without
    // replacing or merging into anything there, and makes the move durable
    // (assets/ synced). On failure nothing of it is in assets/ (published
    // false) unless even moving it back failed.
    Outcome publish(StagedAsset &asset);
    // Moves a published folder back into staging/, for a change of several
    // assets that failed after some were published.
    Outcome withdraw(StagedAsset &asset);
    // Removes what stage wrote for these assets, unless it was published.
    void discard(std::vector<StagedAsset> &assets);

    // Copies source into dirFd as name (or, when the disk refuses that
    // name, as diskSafeName(name)), hashing what ends up there, with the
    // source's times, synced; abort stops it between chunks.
    CopyResult copy(const OpenSource &source, int dirFd, const char *name, const std::atomic<bool> &abort) const;

private:
    CopyResult copyChunks(const OpenSource &source, int destination, bool cloned, Sha256Pipe &hash,
                          const std::atomic<bool> &abort) const;
    CopyResult settle(const OpenSource &source, UniqueFd &destination) const;
    Outcome settleSource(OpenSource &source, const platform::VerifiedFilePtr &verified) const;
    Outcome copyAll(const std::vector<OpenSource> &sources, int assetDirFd, std::vector<CopyResult> &results) const;
    Outcome writeManifest(int assetDirFd, StagedAsset &asset, const std::string &catalogueId);
    bool holdsOwnManifest(const StagedAsset &asset) const;
    int createStoredFile(int dirFd, const char *name, int *fd, std::string *storedAs) const;

    LibraryFolder &folder_;
    const std::shared_ptr<LibraryFileOps> ops_;
    const std::atomic<bool> &cancelled_;
    ComputerIdentity identity_;
};

} // namespace jiyu::library
