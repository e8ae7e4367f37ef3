/*
 * Declares a LivePhotoView that keeps its Live Photo and content mode in two fields; the content
 * mode starts as aspectFit until setContentMode changes it.
 */
#pragma once

#include "platform/livephotoview.h"

namespace jiyu::platform {

// PLACEHOLDER until the player view lands.
class PlayerLivePhotoView final : public LivePhotoView {
    Q_OBJECT

public:
    explicit PlayerLivePhotoView(QWidget *parent = nullptr);
    ~PlayerLivePhotoView() override;

    void setLivePhoto(LivePhotoPtr livePhoto) override;
    LivePhotoPtr livePhoto() const override;
    void setContentMode(LivePhotoViewContentMode mode) override;
    LivePhotoViewContentMode contentMode() const override;
    void startPlaybackWithStyle(LivePhotoViewPlaybackStyle style) override;
    void stopPlayback() override;

private:
    // A shared pointer to an immutable LivePhoto, so the view shares ownership with whoever handed
    // it over.
    LivePhotoPtr livePhoto_;
    LivePhotoViewContentMode contentMode_ = LivePhotoViewContentMode::aspectFit;
};

} // namespace jiyu::platform
