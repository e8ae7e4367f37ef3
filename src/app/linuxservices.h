#pragma once

#include "platform/platform.h"

#include <memory>

namespace jiyu::library {
class SqlitePhotoLibrary;
}

namespace jiyu::app {

// The composition root: the one place that builds the real Linux services
// (the media loader, the preview, the photo library and the folder sheet) and
// hands them to the controller. Owned by whoever keeps this object, which must
// outlive the controller.
class LinuxServices final {
public:
    LinuxServices();
    ~LinuxServices();
    LinuxServices(const LinuxServices &) = delete;
    LinuxServices &operator=(const LinuxServices &) = delete;

    platform::PlatformServices services();

    // Starts, off the GUI thread, what the first playback would otherwise
    // start on it. The entry point calls it once the window has drawn its
    // first frame, so that nothing competes with that frame.
    void prepareAfterFirstFrame();

    // Blocks until the saves submitted to the photo library have committed
    // or failed. The entry point calls it once the event loop has ended.
    void finishSubmittedSaves();

private:
    // The queue outlives the services whose callbacks post to it, and both
    // workers are stopped before it goes.
    std::unique_ptr<platform::MainQueue> mainQueue_;
    std::unique_ptr<platform::LivePhotoLoader> loader_;
    std::unique_ptr<library::SqlitePhotoLibrary> library_;
};

} // namespace jiyu::app
