/*
 * Creates the Linux queue, loader and library once and hands them out as raw pointers, so the
 * LinuxPlatform must outlive whoever holds the services. Folder sheets and views are made anew on
 * each call of their factories.
 */
#include "platform.h"

#include "linux/dialogfoldersheet.h"
#include "linux/medialivephotoloader.h"
#include "linux/playerlivephotoview.h"
#include "linux/sqlitephotolibrary.h"

namespace jiyu::platform {

LinuxPlatform::LinuxPlatform()
    : mainQueue_(std::make_unique<QtMainQueue>())
    , loader_(std::make_unique<MediaLivePhotoLoader>())
    , library_(std::make_unique<SqlitePhotoLibrary>(SqlitePhotoLibrary::defaultLocation()))
{
}

LinuxPlatform::~LinuxPlatform() = default;

PlatformServices LinuxPlatform::services()
{
    PlatformServices services;
    services.loader = loader_.get();
    services.sharedPhotoLibrary = library_.get();
    services.mainQueue = mainQueue_.get();
    services.makeFolderSheet = [] { return std::make_shared<DialogFolderSheet>(); };
    // Each call returns a new widget with no parent; the caller must give it a parent or delete
    // it.
    services.makeLivePhotoView = []() -> LivePhotoView * { return new PlayerLivePhotoView; };
    return services;
}

} // namespace jiyu::platform
