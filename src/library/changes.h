#pragma once

#include "platform/livephoto.h"

#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace jiyu::library {

using platform::LivePhotoPtr;

// The photo library's own change vocabulary: what its tests and tools drive
// it with (several assets in one change, names of their own, resources that
// are not a pair). Nothing outside the library speaks it: the app asks for
// access and saves a verified Live Photo through platform::LivePhotoLibrary.

enum class PhotoAccessLevel : int { addOnly = 1, readWrite = 2 };

// The folder check's verdict. 3 (authorized) and 4 (limited) are granted;
// every other value is a refusal, among them 0 (not determined), 1
// (restricted) and 2 (denied), and any negative value or one above 4.
using PhotoAuthorizationStatus = std::int64_t;
namespace authorization {
inline constexpr PhotoAuthorizationStatus notDetermined = 0;
inline constexpr PhotoAuthorizationStatus restricted = 1;
inline constexpr PhotoAuthorizationStatus denied = 2;
inline constexpr PhotoAuthorizationStatus authorized = 3;
inline constexpr PhotoAuthorizationStatus limited = 4;
} // namespace authorization

enum class AssetResourceType : int { photo = 1, pairedVideo = 9 };

// Options for one resource: a stored name other than the source's own.
struct AssetResourceCreationOptions final {
    std::optional<QString> originalFilename;
};

struct PhotoLibraryError final {
    int code = 0;       // an errno value, or -1 when none applies
    QString message;    // for developers; never shown to the user
};

// One new asset, recorded inside a change block.
class AssetCreationRequest {
public:
    virtual ~AssetCreationRequest() = default;
    virtual void addResource(AssetResourceType type, const std::filesystem::path &file,
                             const AssetResourceCreationOptions *options) = 0;
    // The Live Photo the loader verified for these resources (its photo and
    // movie are the two files added). The library then stores exactly the
    // bytes that were verified, read through its descriptors, and fails the
    // change when what it copied differs from their digests. Without it the
    // library checks the files at the paths itself.
    virtual void useVerifiedLivePhoto(LivePhotoPtr verified) = 0;
};

// What a change block may ask for. Valid only while the block runs.
class PhotoChangeRequests {
public:
    virtual ~PhotoChangeRequests() = default;
    virtual AssetCreationRequest &creationRequestForAsset() = 0;
};

// The photo library's change interface.
//
// Threads: both calls may be made from any thread and return at once. The
// authorization handler is called exactly once, on the library's worker
// thread. The change block runs on that worker; everything it requests is
// applied as one change, all or nothing. The completion is called exactly
// once, on the worker, after the change was applied durably
// (success) or undone (failure, with an error). When no thread is to be
// had, all of it runs inside the call.
class PhotoLibrary {
public:
    using AuthorizationHandler = std::function<void(PhotoAuthorizationStatus status)>;
    using ChangeBlock = std::function<void(PhotoChangeRequests &changes)>;
    using ChangeCompletion = std::function<void(bool success, const std::optional<PhotoLibraryError> &error)>;

    PhotoLibrary() = default;
    virtual ~PhotoLibrary() = default;
    PhotoLibrary(const PhotoLibrary &) = delete;
    PhotoLibrary &operator=(const PhotoLibrary &) = delete;

    virtual void requestAuthorization(PhotoAccessLevel level, AuthorizationHandler handler) = 0;
    virtual void performChanges(ChangeBlock changeBlock, ChangeCompletion completion) = 0;
};

} // namespace jiyu::library
