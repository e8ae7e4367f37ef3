#include "movieplayback.h"

#include "framescaler.h"
#include "gstreamertuning.h"
#include "previewfile.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QFile>
#include <QLoggingCategory>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QTransform>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>

#include <algorithm>
#include <chrono>

namespace jiyu::preview {

Q_LOGGING_CATEGORY(lcMoviePlayback, "jiyu.platform.movieplayback")

namespace {

// A Live Photo's movie lasts about three seconds. These bound what a hostile
// or broken one can do: never more than a minute of playing, and a pipeline
// that stops delivering frames ends the run instead of freezing the preview.
constexpr qint64 kMaxMovieBytes = qint64(4) << 30;
constexpr auto kFirstFrameTimeout = std::chrono::seconds(15);
constexpr auto kNextFrameTimeout = std::chrono::seconds(5);
constexpr qint64 kMaxRunMillis = 60'000;

// Frames beyond this are dropped: no Live Photo movie comes near it, and
// toImage(), the fallback for unusual pixel formats, would allocate gigabytes
// for a forged frame size.
constexpr int kMaxFrameSide = 8192;

// Scaling up a frame to fill a box with an extreme aspect ratio is left to
// the painter beyond this factor.
constexpr int kMaxFillFactor = 4;

int normalisedQuarterTurns(int degrees)
{
    return (((degrees / 90) % 4) + 4) % 4;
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
    // The player goes first: its pipeline may still pull from the file and
    // push into the sink until it is torn down.
    delete player_;
    player_ = nullptr;
}

void MoviePlayback::setBox(QSize deviceBox, LivePhotoViewContentMode mode)
{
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
    connect(sink_, &QVideoSink::videoFrameChanged, this, &MoviePlayback::handleFrame);

    player_ = new QMediaPlayer(this);
    player_->setVideoSink(sink_);
    if (!QMediaDevices::audioOutputs().isEmpty()) {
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

void MoviePlayback::handleFrame(const QVideoFrame &frame)
{
    if (finished_ || !frame.isValid())
        return;
    if (running_.elapsed() > kMaxRunMillis) {
        qCDebug(lcMoviePlayback) << "run too long; ending it";
        finish();
        return;
    }
    watchdog_.start(kNextFrameTimeout);

    const QSize frameSize = frame.size();
    if (frameSize.isEmpty() || frameSize.width() > kMaxFrameSide || frameSize.height() > kMaxFrameSide || box_.isEmpty())
        return;
    const QImage image = uprightFrame(frame);
    if (!image.isNull())
        Q_EMIT frameReady(image);
}

QSize MoviePlayback::sizeBeforeTurn(QSize picture, int turnDegrees) const
{
    const bool sideways = turnDegrees == 90 || turnDegrees == 270;
    const QSize upright = sideways ? picture.transposed() : picture;
    QSize target = placeInBox(upright, box_, mode_).size();
    if (target.width() > box_.width() * kMaxFillFactor || target.height() > box_.height() * kMaxFillFactor)
        target = upright.scaled(box_ * kMaxFillFactor, Qt::KeepAspectRatio);
    return sideways ? target.transposed() : target;
}

QImage MoviePlayback::uprightFrame(const QVideoFrame &frame) const
{
    int turn = rotationDegrees_;
    QImage image = scaledFrameImage(frame, sizeBeforeTurn(frame.size(), turn));
    if (image.isNull()) {
        // A pixel format the direct path does not read. Qt's GStreamer backend
        // reads the track's display matrix into the frame, and toImage() turns
        // the picture by it; only what is left of the movie's rotation after
        // that is applied here.
        image = frame.toImage();
        if (image.isNull())
            return {};
        int applied = static_cast<int>(frame.rotationAngle());
        if ((applied == 90 || applied == 270) && image.size() == frame.size() && image.width() != image.height())
            applied = 0;
        turn = normalisedQuarterTurns(rotationDegrees_ - applied) * 90;
        const QSize target = sizeBeforeTurn(image.size(), turn);
        if (target.isEmpty())
            return {};
        image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    if (turn != 0)
        image = image.transformed(QTransform().rotate(turn));
    return image;
}

void MoviePlayback::finish()
{
    if (finished_)
        return;
    finished_ = true;
    watchdog_.stop();
    if (player_)
        player_->stop();
    Q_EMIT finished();
}

} // namespace jiyu::preview
