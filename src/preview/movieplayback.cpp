#include "movieplayback.h"

#include "framescaler.h"
#include "gstreamertuning.h"
#include "previewfile.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QTransform>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

#include <algorithm>
#include <chrono>
#include <utility>

namespace jiyu::preview {

// Debug output only on request (QT_LOGGING_RULES): normal playback is quiet.
Q_LOGGING_CATEGORY(lcMoviePlayback, "jiyu.preview.movieplayback", QtInfoMsg)

namespace {

// A Live Photo's movie lasts about three seconds. These bound what a hostile
// or broken one can do: never more than a minute of playing, and a pipeline
// that stops delivering frames ends the run instead of freezing the preview.
constexpr qint64 kMaxMovieBytes = qint64(4) << 30;
constexpr auto kFirstFrameTimeout = std::chrono::seconds(15);
constexpr auto kNextFrameTimeout = std::chrono::seconds(5);
constexpr qint64 kMaxRunMillis = 60'000;

// Frames beyond this are dropped: no Live Photo movie comes near it.
constexpr int kMaxFrameSide = 8192;

// Scaling up a frame to fill a box with an extreme aspect ratio is left to
// the painter beyond this factor.
constexpr int kMaxFillFactor = 4;

int normalisedQuarterTurns(int degrees)
{
    return (((degrees / 90) % 4) + 4) % 4;
}

// Qt's audio device list asks the PulseAudio server (PipeWire's too) and
// prints a warning when none answers, as on a machine without sound. Without
// its socket there is nothing to ask, and the movie plays silently.
bool soundServerMayAnswer()
{
    if (!qEnvironmentVariableIsEmpty("PULSE_SERVER"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/pulse/native")))
        return true;
    return QFileInfo::exists(QStringLiteral("/run/pulse/native"));  // system-wide server
}

} // namespace

QRect placeInBox(QSize content, QSize box, LivePhotoViewContentMode mode)
{
    if (content.isEmpty() || box.isEmpty())
        return {};
    const QSize size = content.scaled(box, mode == LivePhotoViewContentMode::aspectFill ? Qt::KeepAspectRatioByExpanding
                                                                                        : Qt::KeepAspectRatio);
    return QRect(QPoint((box.width() - size.width()) / 2, (box.height() - size.height()) / 2), size);
}

QSize sizeBeforeTurn(QSize picture, int turnDegrees, QSize box, LivePhotoViewContentMode mode)
{
    const bool sideways = turnDegrees == 90 || turnDegrees == 270;
    const QSize upright = sideways ? picture.transposed() : picture;
    QSize target = placeInBox(upright, box, mode).size();
    if (target.width() > box.width() * kMaxFillFactor || target.height() > box.height() * kMaxFillFactor)
        target = upright.scaled(box * kMaxFillFactor, Qt::KeepAspectRatio);
    return sideways ? target.transposed() : target;
}

void preferGStreamerMediaBackend()
{
    // Qt's FFmpeg backend crashes on machines without an audio device; the
    // GStreamer one plays silently there.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND"))
        qputenv("QT_MEDIA_BACKEND", "gstreamer");
}

MoviePlayback::MoviePlayback(const std::filesystem::path &movie, int rotationDegrees, QObject *parent)
    : QObject(parent), moviePath_(movie), rotationDegrees_(normalisedQuarterTurns(rotationDegrees) * 90)
{
    watchdog_.setSingleShot(true);
    connect(&watchdog_, &QTimer::timeout, this, [this] {
        qCDebug(lcMoviePlayback) << "no frame in time; ending the run";
        finish();
    });
}

MoviePlayback::~MoviePlayback()
{
    stopped_ = true;
    // The player goes first: its pipeline may still pull from the file and
    // push into the sink until it is torn down, and tearing it down waits for
    // a frame being converted on a streaming thread.
    delete player_;
    player_ = nullptr;
}

void MoviePlayback::setBox(QSize deviceBox, LivePhotoViewContentMode mode)
{
    const QMutexLocker lock(&mutex_);
    box_ = deviceBox;
    mode_ = mode;
}

void MoviePlayback::start()
{
    if (player_ || finished_)
        return;

    auto file = preview::openRegularFile(moviePath_, kMaxMovieBytes);
    if (!file) {
        qCDebug(lcMoviePlayback) << "movie cannot be opened";
        // Queued so that finished() never reaches the caller inside start().
        QMetaObject::invokeMethod(this, &MoviePlayback::finish, Qt::QueuedConnection);
        return;
    }
    file_ = file.release();
    file_->setParent(this);

    tuneGStreamerPipelines();

    sink_ = new QVideoSink(this);
    // Direct: the frame is converted where it arrives (see the class comment).
    connect(sink_, &QVideoSink::videoFrameChanged, this, &MoviePlayback::convertFrame, Qt::DirectConnection);

    player_ = new QMediaPlayer(this);
    player_->setVideoSink(sink_);
    if (soundServerMayAnswer() && !QMediaDevices::audioOutputs().isEmpty()) {
        audio_ = new QAudioOutput(this);
        player_->setAudioOutput(audio_);
    }
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::EndOfMedia || status == QMediaPlayer::InvalidMedia)
            finish();
    });
    connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error error, const QString &text) {
        qCDebug(lcMoviePlayback) << "player error" << error << text;
        finish();
    });

    // The movie goes in as an open device rather than a URL: the path's raw
    // bytes reach open() unchanged, where a URL would have to survive Qt's
    // and GStreamer's string handling. The URL only names the container for
    // the backend, which ignores a stream handed without one.
    player_->setSourceDevice(file_, QUrl(QStringLiteral("livephoto.mov")));
    running_.start();
    watchdog_.start(kFirstFrameTimeout);
    player_->play();
}

void MoviePlayback::convertFrame(const QVideoFrame &frame)
{
    if (stopped_ || !frame.isValid())
        return;

    QSize box;
    LivePhotoViewContentMode mode;
    {
        const QMutexLocker lock(&mutex_);
        box = box_;
        mode = mode_;
    }
    // Qt's frame may carry the track's display matrix as its rotation; the
    // loader's rotation is applied instead, so nothing is turned twice.
    QImage image;
    const QSize frameSize = frame.size();
    if (!frameSize.isEmpty() && frameSize.width() <= kMaxFrameSide && frameSize.height() <= kMaxFrameSide
        && !box.isEmpty()) {
        image = scaledFrameImage(frame, sizeBeforeTurn(frameSize, rotationDegrees_, box, mode));
        if (!image.isNull() && rotationDegrees_ != 0)
            image = image.transformed(QTransform().rotate(rotationDegrees_));
    }
    if (image.isNull())
        qCDebug(lcMoviePlayback) << "frame cannot be drawn:" << frame.pixelFormat() << frameSize;

    // A frame that cannot be drawn still counts as the movie moving on; the
    // picture shown stays as it is.
    bool post = false;
    {
        const QMutexLocker lock(&mutex_);
        latest_ = std::move(image);
        latestValid_ = true;
        post = !std::exchange(deliveryPosted_, true);
    }
    if (post)
        QMetaObject::invokeMethod(this, &MoviePlayback::deliverFrame, Qt::QueuedConnection);
}

void MoviePlayback::deliverFrame()
{
    QImage image;
    {
        const QMutexLocker lock(&mutex_);
        deliveryPosted_ = false;
        if (!std::exchange(latestValid_, false))
            return;
        image = std::move(latest_);
        latest_ = QImage();
    }
    if (finished_)
        return;
    if (running_.elapsed() > kMaxRunMillis) {
        qCDebug(lcMoviePlayback) << "run too long; ending it";
        finish();
        return;
    }
    watchdog_.start(kNextFrameTimeout);
    if (!image.isNull())
        Q_EMIT frameReady(image);
}

void MoviePlayback::finish()
{
    if (finished_)
        return;
    finished_ = true;
    stopped_ = true;
    watchdog_.stop();
    if (player_)
        player_->stop();
    Q_EMIT finished();
}

} // namespace jiyu::preview
