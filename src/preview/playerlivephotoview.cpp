#include "playerlivephotoview.h"

#include "movieplayback.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTransform>

namespace jiyu::preview {

namespace {

constexpr QSize kPreferredSize(380, 360);
constexpr int kFocusRingWidth = 2;

// What assistive technology reads of the preview: besides its name and
// description, whether it shows the movie now (the state "animated") or the
// still.
class PreviewAccessible final : public QAccessibleWidget {
public:
    explicit PreviewAccessible(PlayerLivePhotoView *view) : QAccessibleWidget(view), view_(view) {}

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.animated = view_->showsMovie();
        return state;
    }

private:
    PlayerLivePhotoView *view_;
};

QAccessibleInterface *previewAccessible(const QString &, QObject *object)
{
    if (auto *view = qobject_cast<PlayerLivePhotoView *>(object))
        return new PreviewAccessible(view);
    return nullptr;
}

} // namespace

QImage orientedImage(const QImage &stored, int orientation)
{
    // EXIF: 2 mirrored, 3 upside down, 4 flipped; 5..8 lie on their side
    // (5 transposed, 6 turned clockwise to stand, 7 transversed, 8 turned
    // anticlockwise).
    switch (orientation) {
    case 2: return stored.mirrored(true, false);
    case 3: return stored.mirrored(true, true);
    case 4: return stored.mirrored(false, true);
    case 5: return stored.mirrored(false, true).transformed(QTransform().rotate(90));
    case 6: return stored.transformed(QTransform().rotate(90));
    case 7: return stored.mirrored(true, false).transformed(QTransform().rotate(90));
    case 8: return stored.transformed(QTransform().rotate(270));
    default: return stored;
    }
}

PlayerLivePhotoView::PlayerLivePhotoView(QWidget *parent, PlaybackDeadlines deadlines)
    : LivePhotoView(parent)
    , deadlines_(deadlines)
{
    // Empty, there is nothing to play: Tab passes it by (setLivePhoto gives
    // it focus once a Live Photo is shown). A screen reader names it.
    setFocusPolicy(Qt::NoFocus);
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(&previewAccessible);
        return true;
    }();
    Q_UNUSED(accessibleInstalled);
    setAccessibleName(QStringLiteral("实况照片预览"));
    setAccessibleDescription(QStringLiteral("按住空格键或鼠标左键播放实况照片"));
}

void PlayerLivePhotoView::preparePlayback()
{
    prepareMoviePlayback();
}

PlayerLivePhotoView::~PlayerLivePhotoView() = default;

QSize PlayerLivePhotoView::sizeHint() const
{
    return kPreferredSize;
}

void PlayerLivePhotoView::setLivePhoto(LivePhotoPtr livePhoto)
{
    stopPlayback();
    dropPlayback();
    livePhoto_ = std::move(livePhoto);
    still_ = QImage();
    stillMade_ = false;
    // A keyboard user reaches a shown Live Photo with Tab and plays it by
    // holding Space. An empty view would only draw its ring round nothing,
    // so it takes no focus, and hands on the focus it had.
    setFocusPolicy(livePhoto_ ? Qt::StrongFocus : Qt::NoFocus);
    if (!livePhoto_ && hasFocus()) {
        focusNextChild();
        if (hasFocus())
            clearFocus();
    }
    // The movie's pipeline is made now and waits paused on its first frame,
    // so that the first press only has to let it play.
    if (livePhoto_ && livePhoto_->movieFile)
        ensurePlayback()->prepare();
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
    refitPlayback();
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

MoviePlayback *PlayerLivePhotoView::ensurePlayback()
{
    // A pipeline that failed is not tried again; a run gets a new one.
    if (playback_ && playback_->broken())
        dropPlayback();
    if (playback_)
        return playback_;
    playback_ = new MoviePlayback(livePhoto_->movieFile, livePhoto_->videoRotationDegrees, deadlines_, this);
    playback_->setBox(deviceBox(), contentMode_);
    connect(playback_, &MoviePlayback::frameReady, this, [this](const QImage &frame) {
        frame_ = frame;
        update();
    });
    connect(playback_, &MoviePlayback::finished, this, &PlayerLivePhotoView::stopPlayback);
    return playback_;
}

void PlayerLivePhotoView::dropPlayback()
{
    if (!playback_)
        return;
    // finished() may arrive from inside the player's own signal, so the
    // player is torn down once control is back in the event loop; cut off
    // now, it can no longer reach the view.
    playback_->disconnect(this);
    playback_->deleteLater();
    playback_ = nullptr;
}

void PlayerLivePhotoView::startPlayback()
{
    stopPlayback();
    // Only the movie as verified plays; a Live Photo that carries no verified
    // movie (none a verifier gives) keeps its still, and its path is never
    // opened.
    if (!livePhoto_ || !livePhoto_->movieFile)
        return;
    ensurePlayback()->play();
}

void PlayerLivePhotoView::stopPlayback()
{
    // The pipeline stays, back at the start, for the next run.
    if (playback_) {
        playback_->stop();
        if (playback_->broken())
            dropPlayback();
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
    if (stillMade_ && stillBox_ == box && stillMode_ == contentMode_)
        return;
    stillMade_ = true;
    stillBox_ = box;
    stillMode_ = contentMode_;
    still_ = QImage();

    const std::shared_ptr<const QImage> stored = livePhoto_->still;
    if (!stored || stored->isNull())
        return;
    // Scaled in its stored orientation, then turned: turning the small
    // picture costs next to nothing.
    const int orientation = livePhoto_->photoOrientation;
    const int turn = orientation >= 5 && orientation <= 8 ? 90 : 0;
    const QSize target = sizeBeforeTurn(stored->size(), turn, box, contentMode_);
    if (target.isEmpty())
        return;
    still_ = orientedImage(stored->scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation), orientation);
}

void PlayerLivePhotoView::showMovie(bool movie)
{
    if (showsMovie_ == movie)
        return;
    showsMovie_ = movie;
    QAccessible::State changed;
    changed.animated = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

void PlayerLivePhotoView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    showMovie(livePhoto_ && !frame_.isNull());
    if (livePhoto_) {
        // Until the first frame of a run arrives the still stays up, so a
        // starting movie never blinks to an empty view.
        const QImage *image = &frame_;
        if (frame_.isNull()) {
            ensureStill();
            image = &still_;
        }
        if (!image->isNull()) {
            // The letterbox stays unpainted: the window's own background shows there.
            const qreal ratio = devicePixelRatioF();
            const QRect placed = placeInBox(image->size(), deviceBox(), contentMode_);
            const QRectF target(placed.x() / ratio, placed.y() / ratio, placed.width() / ratio,
                                placed.height() / ratio);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(target, *image);
        }
    }
    if (focusVisible_ && hasFocus()) {
        const qreal inset = kFocusRingWidth / 2.0;
        painter.setRenderHint(QPainter::Antialiasing, false);
        painter.setPen(QPen(palette().color(QPalette::Highlight), kFocusRingWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset));
    }
}

void PlayerLivePhotoView::resizeEvent(QResizeEvent *event)
{
    LivePhotoView::resizeEvent(event);
    refitPlayback();
}

void PlayerLivePhotoView::refitPlayback()
{
    // Frames come at the size the pipeline was made for. A run under way
    // keeps it (the painter fits its frames); a waiting pipeline made for
    // another box is made again.
    if (!playback_ || playback_->running() || (playback_->box() == deviceBox() && playback_->mode() == contentMode_))
        return;
    dropPlayback();
    if (livePhoto_ && livePhoto_->movieFile)
        ensurePlayback()->prepare();
}

void PlayerLivePhotoView::hold(bool mouse)
{
    (mouse ? mouseHeld_ : keyHeld_) = true;
    // A run that is already going carries on under the finger.
    if (!playback_ || !playback_->running())
        startPlayback();
}

void PlayerLivePhotoView::release(bool mouse)
{
    (mouse ? mouseHeld_ : keyHeld_) = false;
    // Letting go of one while the other is still held keeps the movie going.
    if (!mouseHeld_ && !keyHeld_)
        stopPlayback();
}

void PlayerLivePhotoView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !livePhoto_) {
        LivePhotoView::mousePressEvent(event);
        return;
    }
    event->accept();
    hold(true);
}

void PlayerLivePhotoView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !mouseHeld_) {
        LivePhotoView::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    release(true);
}

void PlayerLivePhotoView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() != Qt::Key_Space || event->modifiers() != Qt::NoModifier) {
        LivePhotoView::keyPressEvent(event);
        return;
    }
    event->accept();
    if (!focusVisible_) {
        focusVisible_ = true;
        update();
    }
    // Held down, the key repeats; only the first press starts the movie.
    if (!event->isAutoRepeat() && livePhoto_)
        hold(false);
}

void PlayerLivePhotoView::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() != Qt::Key_Space) {
        LivePhotoView::keyReleaseEvent(event);
        return;
    }
    event->accept();
    if (!event->isAutoRepeat() && keyHeld_)
        release(false);
}

void PlayerLivePhotoView::focusInEvent(QFocusEvent *event)
{
    LivePhotoView::focusInEvent(event);
    // Focus that comes back with the window keeps the ring it had.
    if (event->reason() != Qt::ActiveWindowFocusReason)
        focusVisible_ = event->reason() != Qt::MouseFocusReason && event->reason() != Qt::PopupFocusReason;
    update();
}

void PlayerLivePhotoView::focusOutEvent(QFocusEvent *event)
{
    LivePhotoView::focusOutEvent(event);
    // The key's release goes to whoever has focus now.
    if (keyHeld_)
        release(false);
    update();
}

} // namespace jiyu::preview
