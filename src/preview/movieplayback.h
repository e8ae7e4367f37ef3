#pragma once

#include "platform/livephotoview.h"

#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QTimer>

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
// end. Each frame arrives turned upright and already scaled to the box it is
// shown in, so nothing larger than the box outlives the frame's own handler.
// Made for one run and thrown away after it: a player and its pipeline hold
// tens of megabytes that an idle preview has no use for.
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
    void handleFrame(const QVideoFrame &frame);
    // The frame turned upright and scaled for the box; null when it cannot be read.
    QImage uprightFrame(const QVideoFrame &frame) const;
    // The size to scale a picture to so that, turned, it takes its place in the box.
    QSize sizeBeforeTurn(QSize picture, int turnDegrees) const;
    void finish();

    std::filesystem::path moviePath_;
    int rotationDegrees_ = 0;
    QSize box_;
    LivePhotoViewContentMode mode_ = LivePhotoViewContentMode::aspectFit;
    bool finished_ = false;

    QFile *file_ = nullptr;
    QVideoSink *sink_ = nullptr;
    QAudioOutput *audio_ = nullptr;
    QMediaPlayer *player_ = nullptr;
    QTimer watchdog_;
    QElapsedTimer running_;
};

// The rectangle that content of the given size takes in box, centred.
QRect placeInBox(QSize content, QSize box, LivePhotoViewContentMode mode);

// Sets QT_MEDIA_BACKEND to GStreamer unless the user chose a backend. Only has
// an effect before Qt Multimedia is first used in the process.
void preferGStreamerMediaBackend();

} // namespace jiyu::preview
