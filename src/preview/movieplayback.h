#pragma once

#include "platform/livephotoview.h"

#include <QElapsedTimer>
#include <QImage>
#include <QMutex>
#include <QObject>
#include <QSize>
#include <QTimer>

#include <atomic>
#include <filesystem>

class QAudioOutput;
class QFile;
class QMediaPlayer;
class QVideoFrame;
class QVideoSink;

namespace jiyu::preview {

using platform::LivePhoto;
using platform::LivePhotoPtr;
using platform::LivePhotoViewContentMode;

// One run of a Live Photo's movie through Qt Multimedia, from its start to its
// end. Each frame is turned upright and scaled to the box it is shown in on
// the thread that delivers it, so the decoder's full-size buffer goes back to
// its pool at once instead of waiting in the GUI thread's event queue; only
// the small picture crosses over, and only the latest one.
// Made for one run and thrown away after it: a player and its pipeline hold
// tens of megabytes that an idle preview has no use for.
//
// Threads: created, driven and destroyed on the GUI thread; frameReady and
// finished are emitted there.
class MoviePlayback final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MoviePlayback)

public:
    // rotationDegrees: the clockwise display rotation the movie asks for.
    MoviePlayback(const std::filesystem::path &movie, int rotationDegrees, QObject *parent = nullptr);
    ~MoviePlayback() override;

    // The box in device pixels and how frames are placed in it; later frames
    // follow a change.
    void setBox(QSize deviceBox, LivePhotoViewContentMode mode);

    // Starts the run. finished() follows exactly once, also when the movie
    // cannot be opened or played.
    void start();

Q_SIGNALS:
    void frameReady(const QImage &frame);
    void finished();

private:
    // On the thread that delivers the frame: converts it and hands the
    // picture to the GUI thread.
    void convertFrame(const QVideoFrame &frame);
    // On the GUI thread: the latest converted picture, if any.
    void deliverFrame();
    void finish();

    std::filesystem::path moviePath_;
    const int rotationDegrees_ = 0;
    bool finished_ = false;
    std::atomic<bool> stopped_{false};  // finished_, readable from the delivering thread

    // Guards what both threads touch.
    QMutex mutex_;
    QSize box_;
    LivePhotoViewContentMode mode_ = LivePhotoViewContentMode::aspectFit;
    QImage latest_;          // converted, not yet delivered
    bool latestValid_ = false;
    bool deliveryPosted_ = false;

    QFile *file_ = nullptr;
    QVideoSink *sink_ = nullptr;
    QAudioOutput *audio_ = nullptr;
    QMediaPlayer *player_ = nullptr;
    QTimer watchdog_;
    QElapsedTimer running_;
};

// The rectangle that content of the given size takes in box, centred.
QRect placeInBox(QSize content, QSize box, LivePhotoViewContentMode mode);

// The size to scale a picture to so that, turned clockwise by turnDegrees, it
// takes its place in box; an extreme fill is capped and left to the painter.
QSize sizeBeforeTurn(QSize picture, int turnDegrees, QSize box, LivePhotoViewContentMode mode);

// Sets QT_MEDIA_BACKEND to GStreamer unless the user chose a backend. Only has
// an effect before Qt Multimedia is first used in the process.
void preferGStreamerMediaBackend();

} // namespace jiyu::preview
