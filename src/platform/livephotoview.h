#pragma once

#include "livephoto.h"

#include <QWidget>

namespace jiyu::platform {

enum class LivePhotoViewContentMode : int { aspectFit = 0, aspectFill = 1 };
enum class LivePhotoViewPlaybackStyle : int { undefined = 0, full = 1 };

// A view that shows a Live Photo's still and plays its movie.
//
// Threads: GUI thread only, like every widget.
class LivePhotoView : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;
    ~LivePhotoView() override = default;

    // Shows the Live Photo's still, or nothing when livePhoto is null; stops
    // any playback under way.
    virtual void setLivePhoto(LivePhotoPtr livePhoto) = 0;
    virtual LivePhotoPtr livePhoto() const = 0;

    virtual void setContentMode(LivePhotoViewContentMode mode) = 0;
    virtual LivePhotoViewContentMode contentMode() const = 0;

    // Plays the movie once from its start, then shows the still again.
    virtual void startPlaybackWithStyle(LivePhotoViewPlaybackStyle style) = 0;
    virtual void stopPlayback() = 0;
};

} // namespace jiyu::platform
