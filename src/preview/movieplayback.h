#pragma once

#include "platform/livephotoview.h"

#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QTimer>

#include <chrono>
#include <memory>

typedef struct _GstElement GstElement;
typedef struct _GstBus GstBus;

namespace jiyu::preview {

using platform::LivePhoto;
using platform::LivePhotoPtr;
using platform::LivePhotoViewContentMode;
using platform::VerifiedFilePtr;

// How long a pipeline may take before it is given up and the still shown
// again: to pause on the movie's first frame (it opens the file, finds the
// streams, makes and starts the decoders) or, playing, to show it; and,
// playing, from one frame to the next. A Live Photo's movie lasts about three
// seconds and decodes many times faster than it plays.
struct PlaybackDeadlines {
    std::chrono::milliseconds firstFrame{15'000};
    std::chrono::milliseconds nextFrame{5'000};
};

// A Live Photo's movie through a GStreamer pipeline of our own: playbin,
// with a video sink that scales and converts each frame to 32-bit RGB at the
// size it is shown and hands it over as a QImage. The decoder's full-size
// frames never leave the pipeline; only the small picture crosses to the GUI
// thread, and only the latest one.
//
// One pipeline serves every run of one Live Photo. prepare() builds it and
// lets it preroll, paused on the movie's first frame; play() then only sets
// it playing, and shows that first frame at once, so a press answers within
// a frame instead of after building and starting a pipeline (60 to 170 ms).
// When a run ends, by itself or by stop(), the pipeline is paused and sent
// back to the start, ready again. A pipeline that fails is torn down for good
// (broken()); the view makes a new one for the next run.
//
// The movie is read through the descriptor the verifier read and judged it
// by, never by its path: a file renamed over the path after verification is
// not what plays. A decoder never receives a stream that declares pictures
// larger than 8K (FrameSizeGuard, in front of every video decoder the
// pipeline makes); such a stream ends the run and breaks the pipeline.
//
// Threads: created, driven and destroyed on the GUI thread; frameReady and
// finished are emitted there. The streaming threads reach this object only
// through queued calls (a frame for the sink, a message on the bus), made
// through the shared part while the object lives. The pipeline is set to
// NULL on a thread of its own, so a decoder that is slow to stop never holds
// up the GUI; nothing it calls back can reach this object after that.
class MoviePlayback final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MoviePlayback)

public:
    // movie: the verified movie (a null one plays nothing); rotationDegrees:
    // the clockwise display rotation the movie asks for.
    MoviePlayback(VerifiedFilePtr movie, int rotationDegrees, PlaybackDeadlines deadlines = {},
                  QObject *parent = nullptr);
    ~MoviePlayback() override;

    // The box in device pixels and how frames are placed in it; frames are
    // sized for the box set before the pipeline is built, and the view fits
    // them into any later one.
    void setBox(QSize deviceBox, LivePhotoViewContentMode mode);
    QSize box() const { return box_; }
    LivePhotoViewContentMode mode() const { return mode_; }

    // Builds the pipeline, if there is none, and lets it preroll paused on
    // the first frame. Harmless to call again. Nothing is shown.
    void prepare();

    // Starts a run from the movie's start (preparing first if need be).
    // finished() follows exactly once per run, also when the movie cannot be
    // opened or played, unless stop() ends the run first.
    void play();

    // Ends the run under way, if any, without finished(); no frame of it
    // arrives afterwards. The pipeline goes back to the start, ready.
    void stop();

    bool running() const { return running_; }
    // Paused on the movie's first frame, which play() shows at once.
    bool ready() const;
    // Failed for good: the pipeline is gone and play() only reports the end.
    bool broken() const { return broken_; }

    // What the pipeline's streaming threads share with the GUI thread.
    struct Shared;

Q_SIGNALS:
    void frameReady(const QImage &frame);
    void finished();

private:
    bool build();
    // On the GUI thread: the latest converted picture, if any.
    void deliverFrame();
    void pollBus();
    // Paused on the movie's start (whether or not its frame could be drawn).
    bool prerolled() const;
    void endRun();
    void rewind();
    void fail(const char *why);
    void tearDown();

    // Held until the pipeline is gone: the pipeline opens it by its
    // descriptor's number, which must not name another file meanwhile.
    const VerifiedFilePtr movie_;
    const int rotationDegrees_ = 0;
    const PlaybackDeadlines deadlines_;
    QSize box_;
    LivePhotoViewContentMode mode_ = LivePhotoViewContentMode::aspectFit;
    bool running_ = false;
    bool broken_ = false;

    std::shared_ptr<Shared> shared_; // also held by the pipeline's sink and bus
    GstElement *pipeline_ = nullptr;
    GstBus *bus_ = nullptr;
    QTimer busPoll_;
    QTimer watchdog_;
    QElapsedTimer runClock_;
};

// Loads GStreamer and starts it (its plugin registry) if that has not been
// done; from any thread. Playback does it otherwise when it first starts.
void prepareMoviePlayback();

// The rectangle that content of the given size takes in box, centred.
QRect placeInBox(QSize content, QSize box, LivePhotoViewContentMode mode);

// The size to scale a picture to so that, turned clockwise by turnDegrees, it
// takes its place in box; an extreme fill is capped and left to the painter.
QSize sizeBeforeTurn(QSize picture, int turnDegrees, QSize box, LivePhotoViewContentMode mode);

} // namespace jiyu::preview
