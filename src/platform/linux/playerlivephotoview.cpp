/*
 * Keeps the Live Photo and content mode the view was given and returns them unchanged. Setting a
 * Live Photo also schedules a repaint through update(), while setting the content mode does not.
 */
#include "playerlivephotoview.h"

namespace jiyu::platform {

PlayerLivePhotoView::PlayerLivePhotoView(QWidget *parent) : LivePhotoView(parent) {}
PlayerLivePhotoView::~PlayerLivePhotoView() = default;

void PlayerLivePhotoView::setLivePhoto(LivePhotoPtr livePhoto) { livePhoto_ = std::move(livePhoto); update(); }
LivePhotoPtr PlayerLivePhotoView::livePhoto() const { return livePhoto_; }
void PlayerLivePhotoView::setContentMode(LivePhotoViewContentMode mode) { contentMode_ = mode; }
LivePhotoViewContentMode PlayerLivePhotoView::contentMode() const { return contentMode_; }
void PlayerLivePhotoView::startPlaybackWithStyle(LivePhotoViewPlaybackStyle) {}
void PlayerLivePhotoView::stopPlayback() {}

} // namespace jiyu::platform
