#pragma once

#include "foldersheet.h"
#include "livephoto.h"
#include "livephotoview.h"
#include "mainqueue.h"
#include "photolibrary.h"

#include <functional>
#include <memory>

namespace jiyu::platform {

// Everything the controller needs from outside Qt. The referenced services
// outlive the controller that is handed them.
struct PlatformServices final {
    LivePhotoLoader *loader = nullptr;
    PhotoLibrary *sharedPhotoLibrary = nullptr;
    MainQueue *mainQueue = nullptr;
    std::function<std::shared_ptr<FolderSheet>()> makeFolderSheet;
    std::function<LivePhotoView *()> makeLivePhotoView;
};

// The real Linux services, owned by whoever keeps this object.
class LinuxPlatform final {
public:
    LinuxPlatform();
    ~LinuxPlatform();
    LinuxPlatform(const LinuxPlatform &) = delete;
    LinuxPlatform &operator=(const LinuxPlatform &) = delete;

    PlatformServices services();

private:
    // The queue outlives the services whose callbacks post to it, and both
    // workers are stopped before it goes.
    std::unique_ptr<MainQueue> mainQueue_;
    std::unique_ptr<LivePhotoLoader> loader_;
    std::unique_ptr<PhotoLibrary> library_;
};

} // namespace jiyu::platform
