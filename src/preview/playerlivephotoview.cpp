#include "playerlivephotoview.h"

#include "movieplayback.h"
#include "previewfile.h"

#include <QFile>
#include <QImageReader>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace jiyu::preview {

Q_LOGGING_CATEGORY(lcLivePhotoView, "jiyu.platform.livephotoview")

namespace {

constexpr QSize kPreferredSize(380, 360);

// An iPhone still is a few megabytes; this leaves ample room and still keeps a
// hostile file from being read whole.
constexpr qint64 kMaxStillBytes = qint64(128) << 20;
constexpr int kStillAllocationLimitMB = 128;
constexpr int kMaxFillFactor = 4;

// libjpeg pads a cut-off JPEG with grey and reports success, so a truncated
// still would show as a picture with its lower part missing. Only a file whose
// last marker is End Of Image counts as whole; some writers pad with zeros.
bool endsWithEndOfImage(QFile &file)
{
    constexpr qint64 kTail = 4096;
    const qint64 size = file.size();
    if (size < 4 || !file.seek(std::max<qint64>(0, size - kTail)))
        return false;
    QByteArray tail = file.read(kTail);
    while (!tail.isEmpty() && tail.back() == '\0')
        tail.chop(1);
    return tail.endsWith("\xFF\xD9") && file.seek(0);
}

QImage decodeStill(const std::filesystem::path &path, QSize deviceBox, LivePhotoViewContentMode mode)
{
    auto file = preview::openRegularFile(path, kMaxStillBytes);
    if (!file || !endsWithEndOfImage(*file))
        return {};

    QImageReader reader(file.get(), "jpeg");
    reader.setAutoDetectImageFormat(false);
    reader.setAllocationLimit(kStillAllocationLimitMB);
    const QSize stored = reader.size();
    if (stored.isEmpty())
        return {};

    // Decoding at the shown size lets libjpeg skip most of the work of a
    // 12-megapixel still, which would otherwise stall the GUI thread and
    // cost 50 MB for a picture shown at 380 pixels.
    const bool sideways = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
    const QSize upright = sideways ? stored.transposed() : stored;
    QSize target = placeInBox(upright, deviceBox, mode).size();
    if (target.width() > deviceBox.width() * kMaxFillFactor || target.height() > deviceBox.height() * kMaxFillFactor)
        target = upright.scaled(deviceBox * kMaxFillFactor, Qt::KeepAspectRatio);
    if (target.isEmpty())
        return {};
    reader.setScaledSize(sideways ? target.transposed() : target);
    reader.setAutoTransform(true);

    QImage image = reader.read();
    if (image.isNull())
        qCDebug(lcLivePhotoView) << "still does not decode:" << reader.errorString();
    return image;
}

} // namespace

PlayerLivePhotoView::PlayerLivePhotoView(QWidget *parent) : LivePhotoView(parent)
{
    // Before anything in the process touches Qt Multimedia; the view is made
    // while the window is built, long before the first playback.
    preferGStreamerMediaBackend();
}

PlayerLivePhotoView::~PlayerLivePhotoView() = default;

QSize PlayerLivePhotoView::sizeHint() const
{
    return kPreferredSize;
}

void PlayerLivePhotoView::setLivePhoto(LivePhotoPtr livePhoto)
{
    stopPlayback();
    livePhoto_ = std::move(livePhoto);
    still_ = QImage();
    stillTried_ = false;
    update();
}

LivePhotoPtr PlayerLivePhotoView::livePhoto() const
{
    return livePhoto_;
}

void PlayerLivePhotoView::setContentMode(LivePhotoViewContentMode mode)
{
    if (contentMode_ == mode)
        return;
    contentMode_ = mode;
    if (playback_)
        playback_->setBox(deviceBox(), contentMode_);
    update();
}

LivePhotoViewContentMode PlayerLivePhotoView::contentMode() const
{
    return contentMode_;
}

void PlayerLivePhotoView::startPlaybackWithStyle(LivePhotoViewPlaybackStyle style)
{
    if (style == LivePhotoViewPlaybackStyle::undefined)
        return;
    startPlayback();
}

void PlayerLivePhotoView::startPlayback()
{
    stopPlayback();
    if (!livePhoto_)
        return;

    playback_ = new MoviePlayback(livePhoto_->movie, livePhoto_->videoRotationDegrees, this);
    playback_->setBox(deviceBox(), contentMode_);
    connect(playback_, &MoviePlayback::frameReady, this, [this](const QImage &frame) {
        frame_ = frame;
        update();
    });
    connect(playback_, &MoviePlayback::finished, this, &PlayerLivePhotoView::stopPlayback);
    playback_->start();
}

void PlayerLivePhotoView::stopPlayback()
{
    if (playback_) {
        // finished() may arrive from inside the player's own signal, so the
        // player is torn down once control is back in the event loop; cut off
        // now, it can no longer reach the view.
        playback_->disconnect(this);
        playback_->deleteLater();
        playback_ = nullptr;
    }
    if (!frame_.isNull()) {
        frame_ = QImage();
        update();
    }
}

QSize PlayerLivePhotoView::deviceBox() const
{
    const QSize logical = size().isEmpty() ? sizeHint() : size();
    return logical * devicePixelRatioF();
}

void PlayerLivePhotoView::ensureStill()
{
    const QSize box = deviceBox();
    if (stillTried_ && stillBox_ == box && stillMode_ == contentMode_)
        return;
    stillTried_ = true;
    stillBox_ = box;
    stillMode_ = contentMode_;
    still_ = decodeStill(livePhoto_->photo, box, contentMode_);
}

void PlayerLivePhotoView::paintEvent(QPaintEvent *)
{
    if (!livePhoto_)
        return;

    // Until the first frame of a run arrives the still stays up, so a
    // starting movie never blinks to an empty view.
    const QImage *image = &frame_;
    if (frame_.isNull()) {
        ensureStill();
        image = &still_;
    }
    if (image->isNull())
        return;

    // The letterbox stays unpainted: the window's own background shows there.
    const qreal ratio = devicePixelRatioF();
    const QRect placed = placeInBox(image->size(), deviceBox(), contentMode_);
    const QRectF target(placed.x() / ratio, placed.y() / ratio, placed.width() / ratio, placed.height() / ratio);
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, *image);
}

void PlayerLivePhotoView::resizeEvent(QResizeEvent *event)
{
    LivePhotoView::resizeEvent(event);
    if (playback_)
        playback_->setBox(deviceBox(), contentMode_);
}

void PlayerLivePhotoView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !livePhoto_) {
        LivePhotoView::mousePressEvent(event);
        return;
    }
    event->accept();
    held_ = true;
    // A run that is already going carries on under the finger.
    if (!playback_)
        startPlayback();
}

void PlayerLivePhotoView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !held_) {
        LivePhotoView::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    held_ = false;
    stopPlayback();
}

} // namespace jiyu::preview
