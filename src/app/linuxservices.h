#pragma once

#include "platform/platform.h"

#include <memory>

namespace jiyu::library {
class SqlitePhotoLibrary;
}
namespace jiyu::media {
class VerifiedPairs;
}
namespace jiyu::desktop {
class FreedesktopNotice;
}

namespace jiyu::app {

class CountedSaves;

// The composition root: the one place that builds the real Linux services
// (the media loader, the preview, the photo library and the folder sheet) and
// hands them to the controller. The pairs verified lately are one object made
// here and shared by the loader and the library: the library then does not
// check again the files the loader has just checked. Owned by whoever keeps this object, which must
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

    // Blocks until every save the user started has finished: one whose
    // access answer is still pending (the answer submits the save on the
    // library's worker before that task ends) as well as one already
    // submitted. The run calls it once the event loop has ended.
    void finishStartedSaves();

    // Takes back the notices after saves that the desktop still shows: once
    // the app has gone, their click would have nothing to answer it. Waits a
    // second at most for the desktop. The run calls it as the app ends.
    void withdrawNotices();

private:
    // The queue outlives the services whose callbacks post to it, and both
    // workers are stopped before it goes.
    std::unique_ptr<platform::MainQueue> mainQueue_;
    std::shared_ptr<media::VerifiedPairs> verifiedPairs_;
    std::unique_ptr<platform::LivePhotoVerifier> loader_;
    std::unique_ptr<library::SqlitePhotoLibrary> library_;
    // The library as the controller gets it: its saves counted for the
    // ending signals (endingsignals.h).
    std::unique_ptr<CountedSaves> countedSaves_;
    std::unique_ptr<desktop::FreedesktopNotice> notice_;
};

} // namespace jiyu::app
