#pragma once

#include "platform/platform.h"

#include <memory>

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

private:
    // The queue outlives the services whose callbacks post to it, and both
    // workers are stopped before it goes.
    std::unique_ptr<platform::MainQueue> mainQueue_;
    std::unique_ptr<platform::LivePhotoLoader> loader_;
    std::unique_ptr<platform::PhotoLibrary> library_;
};

} // namespace jiyu::app
