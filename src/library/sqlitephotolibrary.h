#pragma once

#include "platform/livephoto.h"
#include "platform/photolibrary.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace jiyu::library {

using platform::LivePhotoPtr;
using platform::PhotoAccessLevel;
using platform::PhotoLibrary;

class LibraryFileOps;

// The user's photo library on Linux: a folder holding each asset's original
// files, byte for byte, in a folder named by the asset's UUID, and a SQLite
// catalogue of the assets and their resources. The README's "The photo library"
// section describes the layout and how a change stays all or nothing.
//
// Threads: as PhotoLibrary. One worker thread, started on first use, runs
// every authorization request and every change in submission order, so the
// changes of one process never overlap; changes of other processes are kept
// apart by the catalogue's transactions and a lock file.
class SqlitePhotoLibrary final : public PhotoLibrary {
public:
    // Decides whether the pair still forms a Live Photo at save time. Called
    // on the worker thread, and on up to four threads at once while asset
    // folders are read back.
    using Verifier = std::function<LivePhotoPtr(const std::filesystem::path &photo,
                                                const std::filesystem::path &movie)>;

    // Reads what an asset folder holds when the catalogue is built anew from
    // the folders: the pair's identifier, by the same rules, without the
    // cost of the full check at save time.
    using IdentifierReader = Verifier;

    // location: the library folder; it is created on first use.
    explicit SqlitePhotoLibrary(std::filesystem::path location);
    // verifier: null means readLivePhoto; it also checks an asset folder the
    // catalogue does not know before it is taken in. fileOps: null means the
    // real calls. identifierReader: null means the verifier when one is
    // given, else the library's own metadata check.
    SqlitePhotoLibrary(std::filesystem::path location, Verifier verifier,
                       std::shared_ptr<LibraryFileOps> fileOps = nullptr, IdentifierReader identifierReader = nullptr);
    // Waits for the change under way, which gives up at its next step and
    // reports failure; changes not started yet fail without running.
    ~SqlitePhotoLibrary() override;

    // The folder under the user's Pictures location.
    static std::filesystem::path defaultLocation();

    const std::filesystem::path &location() const;

    // Blocks until every change submitted so far has committed or failed;
    // nothing is cancelled. For the end of the process, so that a save the
    // user asked for is not cut short by quitting. Call it from any thread
    // but the library's worker (from a completion it returns at once).
    void finishSubmittedChanges();

    void requestAuthorization(PhotoAccessLevel level, AuthorizationHandler handler) override;
    void performChanges(ChangeBlock changeBlock, ChangeCompletion completion) override;

private:
    class Worker;
    std::unique_ptr<Worker> worker_;
};

} // namespace jiyu::library
