#include "linuxservices.h"

#include "endingsignals.h"
#include "heappolicy.h"
#include "qtmainqueue.h"

#include "desktop/freedesktopnotice.h"
#include "library/sqlitephotolibrary.h"
#include "media/livephotoreader.h"
#include "media/medialivephotoloader.h"
#include "posix/threads.h"
#include "preview/playerlivephotoview.h"
#include "ui/dialogfoldersheet.h"
#include "ui/mainwindow.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace jiyu::app {

namespace {

// The still is decoded for the sharpest screen there is, so that it stays
// sharp wherever the window goes; on ordinary screens that is half the
// pixels each way of a decode for a scale of 2, and a quicker first check.
QSize stillBoxForScreens()
{
    qreal ratio = 1.0;
    for (const QScreen *screen : QGuiApplication::screens())
        ratio = std::max(ratio, screen->devicePixelRatio());
    return {static_cast<int>(std::ceil(ui::previewSize.width() * ratio)),
            static_cast<int>(std::ceil(ui::previewSize.height() * ratio))};
}

} // namespace

LinuxServices::LinuxServices()
    : mainQueue_(std::make_unique<QtMainQueue>())
    , verifiedPairs_(std::make_shared<media::VerifiedPairs>())
    , loader_(std::make_unique<media::MediaLivePhotoLoader>(verifiedPairs_, 2, stillBoxForScreens()))
    , library_(
          std::make_unique<library::SqlitePhotoLibrary>(library::SqlitePhotoLibrary::defaultLocation(), verifiedPairs_))
    , countedSaves_(std::make_unique<CountedSaves>(*library_))
    , notice_(std::make_unique<desktop::FreedesktopNotice>())
{
}

LinuxServices::~LinuxServices() = default;

void LinuxServices::prepareAfterFirstFrame()
{
    // The first movie plays right after the first verification; GStreamer's
    // start (loading its libraries, reading its plugin registry) then no
    // longer holds up the GUI thread. Nothing waits for this thread: the
    // process ends without joining it, and playback waits for the start
    // itself if it is still under way. Without a thread to spare the first
    // playback starts GStreamer itself.
    posix::startDetached([] { preview::PlayerLivePhotoView::preparePlayback(); }, posix::WhenRefused::skip);
    // Likewise the first verification: loading libavcodec and opening its
    // decoders took most of the first check's time, and faulting in fresh
    // heap pages for its pictures and tables a third of what was left. A
    // thread of its own, so that it is ready even when the user picks a
    // folder at once. Without a thread to spare the first check loads them
    // itself.
    posix::startDetached(
        [] {
            media::prepareVerification();
            pretouchHeap(firstCheckHeapBytes);
        },
        posix::WhenRefused::skip);
}

void LinuxServices::finishStartedSaves()
{
    library_->finishSubmittedChanges();
}

void LinuxServices::withdrawNotices()
{
    notice_->withdrawShown(std::chrono::seconds(1));
}

platform::PlatformServices LinuxServices::services()
{
    platform::PlatformServices services;
    services.verifier = loader_.get();
    services.library = countedSaves_.get();
    services.mainQueue = mainQueue_.get();
    services.savedNotice = notice_.get();
    services.makeFolderSheet = [] { return std::make_shared<ui::DialogFolderSheet>(); };
    services.makeLivePhotoView = []() -> platform::LivePhotoView * { return new preview::PlayerLivePhotoView; };
    return services;
}

} // namespace jiyu::app
