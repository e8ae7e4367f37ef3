#pragma once

#include "changerequests.h"
#include "libraryfileops.h"
#include "outcome.h"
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
using VerifyPair = std::function<platform::LivePhotoPtr(const std::filesystem::path &photo,
                                                        const std::filesystem::path &movie)>;

// One source of a request, open for copying.
struct OpenSource final {
    const RecordedResource *recorded = nullptr;
    int fd = -1;                // owned, or a verified file's descriptor
    UniqueFd owned;
    struct stat info {};
    std::int64_t size = 0;      // what is copied
    QByteArray verifiedSha256;  // what the copy must hash to; empty when nothing vouches for it
};

// What one copy wrote.
struct CopyResult final {
    int error = 0;
    QString what;
    std::int64_t size = 0;
    QByteArray sha256;
};

// Staging and publishing: a request's pair, opened through the descriptors
// its check read, copied with its hashes (and its times) into
// staging/<uuid>.<machine id>/ with a manifest, durably; then moved into
// assets/<uuid> once the catalogue has committed it. Removes only what it
// staged and never published.
//
// Worker thread only, but for the copies of one stage, which run on helper
// threads.
class Stager final {
public:
    Stager(LibraryFolder &folder, std::shared_ptr<LibraryFileOps> ops, const std::atomic<bool> &cancelled);
    Q_DISABLE_COPY_MOVE(Stager)

    // A request's two files, verified and open, before anything is written.
    struct Sources final {
        platform::LivePhotoPtr live;    // keeps the verified descriptors open
        std::vector<OpenSource> files;
    };
    // Opens the pair through the descriptors of its verified answer (or of
    // verify's), and checks it is what was verified.
    Outcome prepare(const PairToStore &pair, const VerifyPair &verify, Sources &sources);
    // This machine's identity, which staged folders carry in their names.
    void setMachineId(std::string id) { machineId_ = std::move(id); }
    const std::string &machineId() const { return machineId_; }

    // Copies the prepared pair into staging/<uuid>.<machine id>/ with its manifest,
    // durably; fails when what was copied is not what was verified.
    Outcome stage(const Sources &sources, const std::string &catalogueId, StagedAsset &asset);
    // Moves a staged folder into assets/, durably. Safe to repeat.
    Outcome publish(StagedAsset &asset);
    // Removes what stage wrote for these assets, unless it was published.
    void discard(std::vector<StagedAsset> &assets);

    // Copies source into dirFd as name, hashing what ends up there, with the
    // source's times, synced; abort stops it between chunks.
    CopyResult copy(const OpenSource &source, int dirFd, const char *name, const std::atomic<bool> &abort) const;

private:
    CopyResult copyChunks(const OpenSource &source, int destination, bool cloned, Sha256Pipe &hash,
                          const std::atomic<bool> &abort) const;
    CopyResult settle(const OpenSource &source, UniqueFd &destination) const;
    Outcome settleSource(OpenSource &source, const platform::VerifiedFilePtr &verified) const;
    Outcome copyAll(const std::vector<OpenSource> &sources, int assetDirFd, std::vector<CopyResult> &results) const;
    Outcome writeManifest(int assetDirFd, const StagedAsset &asset, const std::string &catalogueId);

    LibraryFolder &folder_;
    const std::shared_ptr<LibraryFileOps> ops_;
    const std::atomic<bool> &cancelled_;
    std::string machineId_;
};

} // namespace jiyu::library
