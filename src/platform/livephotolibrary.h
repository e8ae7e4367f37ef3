#pragma once

#include "livephoto.h"

#include <QString>

#include <filesystem>
#include <functional>

namespace jiyu::platform {

// What the library says when asked for add-only access. Denied and
// restricted are both refusals the user meets; denied can be mended (the
// permissions, a file in the folder's place), restricted cannot from here (a
// read-only file system).
enum class PhotoAccess { granted, denied, restricted };

// How a save ended. Saved carries where the photo now lives; failed carries a
// reason for developers, never shown to the user.
struct SaveResult final {
    enum class Outcome { saved, failed };

    Outcome outcome = Outcome::failed;
    // Saved: the stored photo's absolute path inside the library (its movie
    // sits beside it).
    std::filesystem::path storedPhoto;
    // Failed: what went wrong, with an errno name where one applies.
    QString developerMessage;

    static SaveResult saved(std::filesystem::path storedPhoto) { return {Outcome::saved, std::move(storedPhoto), {}}; }
    static SaveResult failed(QString why) { return {Outcome::failed, {}, std::move(why)}; }
};

// The user's photo library, as the controller uses it: ask for add-only
// access, then save the Live Photo the verifier returned.
//
// Threads: both calls may be made from any thread and return at once. The
// access answer comes exactly once, on the library's worker thread, or
// inside the call when no thread is to be had. A save runs on that worker
// after every save submitted before it; it stores exactly the bytes the
// verifier read (through the Live Photo's VerifiedFiles, never the paths
// again), all or nothing, and answers exactly once, on a worker thread or
// inside the call when no thread is to be had, after the asset was stored
// durably (saved) or nothing was left behind (failed). A save that was submitted is finished, not dropped, when
// the process ends (see the composition root).
class LivePhotoLibrary {
public:
    using AccessAnswer = std::function<void(PhotoAccess access)>;
    using SaveAnswer = std::function<void(const SaveResult &result)>;

    LivePhotoLibrary() = default;
    virtual ~LivePhotoLibrary() = default;
    LivePhotoLibrary(const LivePhotoLibrary &) = delete;
    LivePhotoLibrary &operator=(const LivePhotoLibrary &) = delete;

    virtual void requestAddAccess(AccessAnswer answer) = 0;
    // verified: an answer of the full check (with its VerifiedFiles); a null
    // one, or one without files, fails.
    virtual void saveLivePhoto(LivePhotoPtr verified, SaveAnswer answer) = 0;
};

} // namespace jiyu::platform
