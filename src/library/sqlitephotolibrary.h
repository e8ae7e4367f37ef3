#pragma once

#include "platform/livephoto.h"
#include "platform/livephotolibrary.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace jiyu::media {
class VerifiedPairs;
}

namespace jiyu::library {

class LibraryFileOps;

// The user's photo library on Linux: a folder holding each asset's original
// files, byte for byte, in a folder named by the asset's UUID with a manifest
// that describes it; and, on each machine that saves into it, a SQLite
// catalogue of the assets and their resources kept outside the folder
// (machinestate.h). The asset folders are the truth; the catalogue is this
// machine's index of them. docs/library.md describes the layout, where each
// part lives and why, and how a change stays all or nothing.
//
// The app, its tests and its tools reach it through platform::LivePhotoLibrary
// (add-only access, save a verified Live Photo).
//
// Threads: as that interface says. One worker thread (a posix::TaskQueue of
// one), started on first use, runs every access request and every save in
// submission order, or each inside its call when no thread is to
// be had, so the changes of one process never overlap; changes of other
// processes of this machine are kept apart by a lock on the library folder
// itself, and what other machines do reaches this one only as asset folders
// (and staged folders of theirs, which are left alone).
class SqlitePhotoLibrary final : public platform::LivePhotoLibrary {
public:
    // Decides whether a pair forms a Live Photo, for an asset folder that
    // does not match its manifest before it is taken in. Called on the
    // worker thread, and on up to four threads at once while asset folders
    // are read back.
    using Verifier =
        std::function<platform::LivePhotoPtr(const std::filesystem::path &photo, const std::filesystem::path &movie)>;

    // location: the library folder; it is created on first use.
    // remembered: the pairs verified lately, shared with the loader, so that
    // a check of the same unchanged files answers at once; null checks in full.
    explicit SqlitePhotoLibrary(std::filesystem::path location,
                                std::shared_ptr<media::VerifiedPairs> remembered = nullptr);
    // verifier: null means readLivePhoto, the full check. fileOps: null
    // means the real calls.
    SqlitePhotoLibrary(std::filesystem::path location, Verifier verifier,
                       std::shared_ptr<LibraryFileOps> fileOps = nullptr);
    // Waits for the change under way, which gives up at its next step and
    // reports failure; changes not started yet fail without running.
    ~SqlitePhotoLibrary() override;

    // The folder under the user's Pictures location.
    static std::filesystem::path defaultLocation();
    // Where this machine keeps the bookkeeping (the catalogue) of the library
    // folder at location: under $XDG_STATE_HOME, keyed by the folder's path
    // with links resolved. Empty when location cannot be resolved.
    static std::filesystem::path bookkeepingFolder(const std::filesystem::path &location);
    const std::filesystem::path &location() const;

    // Blocks until every change submitted so far has committed or failed;
    // nothing is cancelled. For the end of the process, so that a save the
    // user asked for is not cut short by quitting. Call it from any thread
    // but the library's worker (from a completion it returns at once).
    void finishSubmittedChanges();

    // For tools and test drivers: opens the library as a save does (recovery
    // and the comparison with the asset folders included), blocking until
    // that is done, and returns the asset UUIDs the catalogue then holds,
    // sorted. On failure returns nothing and sets *error. Not from the
    // library's own callbacks.
    std::vector<std::string> openAndListAssets(QString *error);

    // LivePhotoLibrary. Access is the folder check (docs/library.md's
    // table).
    void requestAddAccess(AccessAnswer answer) override;
    void saveLivePhoto(platform::LivePhotoPtr verified, SaveAnswer answer) override;

private:
    class Worker;
    std::unique_ptr<Worker> worker_;
};

} // namespace jiyu::library
