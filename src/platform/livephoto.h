#pragma once

#include "posix/sha256.h"
#include "posix/uniquefd.h"

#include <QSize>
#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QImage;

namespace jiyu::platform {

using posix::Sha256Digest;

// One file of a verified pair as the check read it. The descriptor was opened
// (read-only) before the first byte was read and stays open as long as this
// value lives; size and digest are of every byte the check read, in one pass.
// Whoever plays or stores the file reads it through this descriptor, never
// through the path again (renaming another file over the path changes
// nothing), and whoever stores it compares the digest of what it copied with
// `sha256`: a write through the descriptor's inode after the check (a shared
// mapping moves no timestamp) then fails the copy instead of storing bytes
// nobody checked.
//
// The descriptor's file offset is shared with every dup of it: read with
// pread only, or open posix::pathThrough(descriptor.get()) for a description of one's own.
struct VerifiedFile final {
    VerifiedFile(std::filesystem::path path_, posix::UniqueFd descriptor_, std::uint64_t size_,
                 const Sha256Digest &sha256_)
        : path(std::move(path_))
        , descriptor(std::move(descriptor_))
        , size(size_)
        , sha256(sha256_)
    {
    }
    Q_DISABLE_COPY_MOVE(VerifiedFile)

    const std::filesystem::path path; // as handed to the check
    const posix::UniqueFd descriptor; // owned: O_RDONLY | O_CLOEXEC, closed with this value; read through get()
    const std::uint64_t size;
    const Sha256Digest sha256;
};

using VerifiedFilePtr = std::shared_ptr<const VerifiedFile>;

// The pair as it travels from the folder scan to the library: the still and
// the movie with the same stem, exactly as the folder listing gave them
// (bytes, not text: names need not be UTF-8). The one shape of "two paths"
// in the app; nothing re-reads or re-orders them on the way.
struct LivePair {
    std::filesystem::path photo;
    std::filesystem::path movie;

    friend bool operator==(const LivePair &, const LivePair &) = default;
};

// What the verifier learnt about a pair that forms a Live Photo: the pair
// itself (as handed to the check) and, below, what was read from it. Immutable
// once made; shared between the verifier's worker, the GUI thread, the view
// and the library.
struct LivePhoto final : LivePair {
    const LivePair &pair() const { return *this; }

    QString contentIdentifier; // the identifier both files carry

    QSize photoPixelSize;     // as stored in the JPEG, before orientation
    int photoOrientation = 1; // EXIF orientation 1..8

    QSize videoPixelSize;         // as stored in the movie, before rotation
    int videoRotationDegrees = 0; // clockwise display rotation: 0, 90, 180 or 270
    std::optional<std::int64_t> durationMicros;
    std::optional<std::int64_t> stillImageTimeMicros; // from the still-image-time metadata track
    // The still as the loader decoded it on its worker thread, reduced for the
    // preview and in stored orientation (photoOrientation turns it). The view
    // draws only from this and never decodes the photo on the GUI thread. Held
    // through a pointer so that users of this type that never draw need no
    // image library.
    std::shared_ptr<const QImage> still;

    // The two files exactly as the check read and judged them; a verifier's
    // answer always carries both.
    VerifiedFilePtr photoFile;
    VerifiedFilePtr movieFile;
};

using LivePhotoPtr = std::shared_ptr<const LivePhoto>;

// One answer to a verification: the Live Photo, or null when the pair is not
// one.
struct Verification final {
    LivePhotoPtr livePhoto;
};

// The request a verification answers; positive, never reused in a process.
using VerificationID = std::int32_t;

// Decides whether a pair forms a Live Photo.
//
// Threads: verify and cancel are called on the GUI thread and return at once.
// The answer runs on a worker thread of the verifier's choosing, never inside
// verify itself, exactly once per request. A request
// cancelled while still pending is never answered; one whose answer is already
// under way when the cancel arrives may still be, so callers drop answers to
// requests they no longer want themselves.
class LivePhotoVerifier {
public:
    using Answer = std::function<void(Verification verification)>;

    LivePhotoVerifier() = default;
    virtual ~LivePhotoVerifier() = default;
    LivePhotoVerifier(const LivePhotoVerifier &) = delete;
    LivePhotoVerifier &operator=(const LivePhotoVerifier &) = delete;

    virtual VerificationID verify(const LivePair &pair, Answer answer) = 0;

    // Stops a pending request without an answer. Harmless for a finished or
    // unknown identifier.
    virtual void cancel(VerificationID id) = 0;
};

} // namespace jiyu::platform
