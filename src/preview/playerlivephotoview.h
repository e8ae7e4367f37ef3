#pragma once

#include "movieplayback.h"

#include "platform/livephotoview.h"

#include <QImage>

namespace jiyu::preview {

using platform::LivePhoto;
using platform::LivePhotoPtr;
using platform::LivePhotoView;
using platform::LivePhotoViewContentMode;
using platform::LivePhotoViewPlaybackStyle;

// The Live Photo preview: draws the still the loader decoded, turned by its
// EXIF orientation and placed in the view, and plays the movie over it through
// GStreamer, once on request or for as long as the left button or Space is
// held on it. It never opens the photo: a Live Photo without a decoded
// still shows nothing until a frame arrives.
//
// Frames are drawn here as pictures rather than by a video widget, so a grab
// of the window shows them, with or without OpenGL. The pipeline is made
// when a Live Photo with a movie is set and kept, paused on the movie's first
// frame between runs, until the Live Photo changes.
class PlayerLivePhotoView final : public LivePhotoView {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PlayerLivePhotoView)

public:
    // deadlines: how long a movie may take to show its frames before the
    // still is shown again.
    explicit PlayerLivePhotoView(QWidget *parent = nullptr, PlaybackDeadlines deadlines = {});
    ~PlayerLivePhotoView() override;

    // Loads GStreamer and reads its plugin registry now, on the calling
    // thread (any), instead of on the GUI thread when the first movie starts.
    static void preparePlayback();

    void setLivePhoto(LivePhotoPtr livePhoto) override;
    LivePhotoPtr livePhoto() const override;
    void setContentMode(LivePhotoViewContentMode mode) override;
    LivePhotoViewContentMode contentMode() const override;
    void startPlaybackWithStyle(LivePhotoViewPlaybackStyle style) override;
    void stopPlayback() override;

    QSize sizeHint() const override;

    // Whether the picture last drawn is a frame of the movie rather than the
    // still: read by assistive technology as the state "animated", which
    // changes once the picture on the screen has.
    bool showsMovie() const { return showsMovie_; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    QSize deviceBox() const;
    void ensureStill();
    void startPlayback();
    MoviePlayback *ensurePlayback();
    void dropPlayback();
    void refitPlayback();
    void showMovie(bool movie);
    void hold(bool mouse);
    void release(bool mouse);

    const PlaybackDeadlines deadlines_;
    LivePhotoPtr livePhoto_;
    LivePhotoViewContentMode contentMode_ = LivePhotoViewContentMode::aspectFit;

    // The loader's still turned upright and scaled for stillBox_ in
    // stillMode_; made on the first paint that needs it, kept until the box,
    // the mode or the Live Photo changes.
    QImage still_;
    QSize stillBox_;
    LivePhotoViewContentMode stillMode_ = LivePhotoViewContentMode::aspectFit;
    bool stillMade_ = false;

    MoviePlayback *playback_ = nullptr;
    QImage frame_; // the latest frame of the run under way, already fitted
    bool mouseHeld_ = false;
    bool keyHeld_ = false;
    // The focus ring shows when focus came from the keyboard, not from a
    // click: a press already shows where the user is.
    bool focusVisible_ = false;
    bool showsMovie_ = false;
};

// The still turned upright by its EXIF orientation (1..8; anything else
// counts as 1).
QImage orientedImage(const QImage &stored, int orientation);

} // namespace jiyu::preview
