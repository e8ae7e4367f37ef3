#pragma once

#include <QSize>
#include <QString>
#include <QVariantMap>
#include <QtGlobal>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QImage;

namespace jiyu::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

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
// pread only, or open /proc/self/fd/N for a description of one's own.
struct VerifiedFile final {
    VerifiedFile(std::filesystem::path path_, int fd_, std::uint64_t size_, const Sha256Digest &sha256_)
        : path(std::move(path_)), fd(fd_), size(size_), sha256(sha256_)
    {
    }
    ~VerifiedFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Q_DISABLE_COPY_MOVE(VerifiedFile)

    const std::filesystem::path path;  // as handed to the check
    const int fd;                      // owned; O_RDONLY | O_CLOEXEC
    const std::uint64_t size;
    const Sha256Digest sha256;
};

using VerifiedFilePtr = std::shared_ptr<const VerifiedFile>;

// What the loader learnt about a pair that forms a Live Photo. Immutable once
// made; shared between the loader's worker, the GUI thread and the view.
struct LivePhoto final {
    std::filesystem::path photo;    // the still, exactly as handed to the request
    std::filesystem::path movie;    // the paired movie, exactly as handed to the request
    QString contentIdentifier;      // the identifier both files carry

    QSize photoPixelSize;           // as stored in the JPEG, before orientation
    int photoOrientation = 1;       // EXIF orientation 1..8

    QSize videoPixelSize;           // as stored in the movie, before rotation
    int videoRotationDegrees = 0;   // clockwise display rotation: 0, 90, 180 or 270
    std::optional<std::int64_t> durationMicros;
    std::optional<std::int64_t> stillImageTimeMicros;  // from the still-image-time metadata track
    // The still as the loader decoded it on its worker thread, reduced for the
    // preview and in stored orientation (photoOrientation turns it). The view
    // draws only from this and never decodes the photo on the GUI thread. Held
    // through a pointer so that users of this type that never draw need no
    // image library.
    std::shared_ptr<const QImage> still;

    // The two files exactly as the full check read and judged them; null in
    // an answer of the metadata-only check, which reads no image data.
    VerifiedFilePtr photoFile;
    VerifiedFilePtr movieFile;
};

using LivePhotoPtr = std::shared_ptr<const LivePhoto>;

// Info key of a loader answer; its value is a bool, true for an interim answer.
inline constexpr char LivePhotoInfoIsDegradedKey[] = "LivePhotoInfoIsDegradedKey";

enum class ImageContentMode : int { aspectFit = 0, aspectFill = 1 };

// Builds Live Photos from resource files.
//
// Threads: requestLivePhoto and cancelLivePhotoRequest are called on the GUI
// thread and return at once. The result handler runs on a worker thread of the
// loader's choosing, never inside requestLivePhoto itself. It may run more than
// once for one request: interim answers carry the degraded key set to true, and
// a request delivers at most one final answer. A cancelled request delivers no
// further answer from the real loader, but callers must not rely on that: an
// answer may already be on its way when the cancel arrives.
class LivePhotoLoader {
public:
    using ResultHandler = std::function<void(LivePhotoPtr livePhoto, const QVariantMap &info)>;

    LivePhotoLoader() = default;
    virtual ~LivePhotoLoader() = default;
    LivePhotoLoader(const LivePhotoLoader &) = delete;
    LivePhotoLoader &operator=(const LivePhotoLoader &) = delete;

    // resourceFileURLs: the photo first, the movie second. placeholderImage may
    // be null; a target size of 0x0 asks for the full size. Returns the new
    // request's identifier.
    virtual std::int32_t requestLivePhoto(const std::vector<std::filesystem::path> &resourceFileURLs,
                                          const QImage *placeholderImage, QSize targetSize,
                                          ImageContentMode contentMode, ResultHandler resultHandler) = 0;

    // Stops a pending request without an answer. Harmless for a finished or
    // unknown identifier.
    virtual void cancelLivePhotoRequest(std::int32_t requestID) = 0;
};

} // namespace jiyu::platform
