#pragma once

#include "platform/livephotoview.h"

#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QTimer>

#include <memory>

typedef struct _GstElement GstElement;
typedef struct _GstBus GstBus;

namespace jiyu::preview {

using platform::LivePhoto;
using platform::LivePhotoPtr;
using platform::LivePhotoViewContentMode;
using platform::VerifiedFilePtr;

// One run of a Live Photo's movie through a GStreamer pipeline of our own,
// from its start to its end: playbin, with a video sink that scales and
// converts each frame to 32-bit RGB at the size it is shown and hands it over
// as a QImage. The decoder's full-size frames never leave the pipeline; only
// the small picture crosses to the GUI thread, and only the latest one.
// Made for one run and thrown away after it: a pipeline holds megabytes that
// an idle preview has no use for.
//
// The movie is read through the descriptor the verifier read and judged it
// by, never by its path: a file renamed over the path after verification is
// not what plays. A decoder never receives a stream that declares pictures
// larger than 8K (FrameSizeGuard, in front of every video decoder the
// pipeline makes); such a stream ends the run.
//
// Threads: created, driven and destroyed on the GUI thread; frameReady and
// finished are emitted there. The pipeline is set to NULL on a thread of its
// own once the run ends, so a decoder that is slow to stop never holds up the
// GUI; nothing it calls back can reach this object after that.
class MoviePlayback final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MoviePlayback)

public:
    // movie: the verified movie (a null one plays nothing); rotationDegrees:
    // the clockwise display rotation the movie asks for.
    MoviePlayback(VerifiedFilePtr movie, int rotationDegrees, QObject *parent = nullptr);
    ~MoviePlayback() override;

    // The box in device pixels and how frames are placed in it; the run's
    // frames are sized for the box set before start(), and the view fits
    // them into any later one.
    void setBox(QSize deviceBox, LivePhotoViewContentMode mode);

    // Starts the run. finished() follows exactly once, also when the movie
    // cannot be opened or played.
    void start();

    // What the pipeline's streaming threads share with the GUI thread.
    struct Shared;

Q_SIGNALS:
    void frameReady(const QImage &frame);
    void finished();

private:

    // On the GUI thread: the latest converted picture, if any.
    void deliverFrame();
    void pollBus();
    void finish();
    void tearDown();

    // Held until the pipeline is gone: the pipeline opens it by its
    // descriptor's number, which must not name another file meanwhile.
    const VerifiedFilePtr movie_;
    const int rotationDegrees_ = 0;
    QSize box_;
    LivePhotoViewContentMode mode_ = LivePhotoViewContentMode::aspectFit;
    bool finished_ = false;

    std::shared_ptr<Shared> shared_;  // also held by the pipeline's sink
    GstElement *pipeline_ = nullptr;
    GstBus *bus_ = nullptr;
    QTimer busPoll_;
    QTimer watchdog_;
    QElapsedTimer running_;
};

// Loads GStreamer and starts it (its plugin registry) if that has not been
// done; from any thread. Playback does it otherwise when it first starts.
void prepareMoviePlayback();

// Pipelines built and not yet torn down, in this process.
int livePipelineCount();

// The rectangle that content of the given size takes in box, centred.
QRect placeInBox(QSize content, QSize box, LivePhotoViewContentMode mode);

// The size to scale a picture to so that, turned clockwise by turnDegrees, it
// takes its place in box; an extreme fill is capped and left to the painter.
QSize sizeBeforeTurn(QSize picture, int turnDegrees, QSize box, LivePhotoViewContentMode mode);

} // namespace jiyu::preview
