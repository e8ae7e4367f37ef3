#pragma once

#include "foldersheet.h"
#include "livephoto.h"
#include "livephotolibrary.h"
#include "livephotoview.h"
#include "mainqueue.h"
#include "savednotice.h"

#include <functional>
#include <memory>

namespace jiyu::platform {

// Everything the controller needs from outside Qt. The referenced services
// outlive the controller that is handed them.
struct PlatformServices final {
    LivePhotoVerifier *verifier = nullptr;
    LivePhotoLibrary *library = nullptr;
    MainQueue *mainQueue = nullptr;
    // Tells the desktop where a saved Live Photo went; may be null.
    SavedNotice *savedNotice = nullptr;
    std::function<std::shared_ptr<FolderSheet>()> makeFolderSheet;
    std::function<LivePhotoView *()> makeLivePhotoView;
};

} // namespace jiyu::platform
