#pragma once

#include "platform/livephotoview.h"

#include <QImage>

namespace jiyu::preview {

using platform::LivePhoto;
using platform::LivePhotoPtr;
using platform::LivePhotoView;
using platform::LivePhotoViewContentMode;
using platform::LivePhotoViewPlaybackStyle;

class MoviePlayback;

// The Live Photo preview: draws the still, turned by its EXIF orientation and
// placed in the view, and plays the movie over it through Qt Multimedia,
// once on request or for as long as the left button is held on it.
//
// Frames are drawn here from a video sink rather than by a QVideoWidget, so a
// grab of the window shows them. The player exists only while the movie plays.
class PlayerLivePhotoView final : public LivePhotoView {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PlayerLivePhotoView)

public:
    explicit PlayerLivePhotoView(QWidget *parent = nullptr);
    ~PlayerLivePhotoView() override;

    void setLivePhoto(LivePhotoPtr livePhoto) override;
    LivePhotoPtr livePhoto() const override;
    void setContentMode(LivePhotoViewContentMode mode) override;
    LivePhotoViewContentMode contentMode() const override;
    void startPlaybackWithStyle(LivePhotoViewPlaybackStyle style) override;
    void stopPlayback() override;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QSize deviceBox() const;
    void ensureStill();
    void startPlayback();

    LivePhotoPtr livePhoto_;
    LivePhotoViewContentMode contentMode_ = LivePhotoViewContentMode::aspectFit;

    // The still as decoded for stillBox_ in stillMode_; stillTried_ keeps a
    // still that does not decode from being read again on every paint.
    QImage still_;
    QSize stillBox_;
    LivePhotoViewContentMode stillMode_ = LivePhotoViewContentMode::aspectFit;
    bool stillTried_ = false;

    MoviePlayback *playback_ = nullptr;
    QImage frame_;   // the latest frame of the run under way, already fitted
    bool held_ = false;
};

} // namespace jiyu::preview
