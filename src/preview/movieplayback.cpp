#include "movieplayback.h"

#include "gstreamerlibrary.h"
#include "h26xdecoder.h"
#include "playbackpipeline.h"
#include "previewfile.h"

#include "posix/files.h"
#include "posix/threads.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutex>
#include <QTransform>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <utility>

namespace jiyu::preview {

// Debug output only on request (QT_LOGGING_RULES): normal playback is quiet.
Q_LOGGING_CATEGORY(lcMoviePlayback, "jiyu.preview.movieplayback", QtInfoMsg)

namespace {

// A Live Photo's movie lasts about three seconds. These bound what a hostile
// or broken one can do: never more than a minute of playing, and a pipeline
// that stops delivering frames ends the run instead of freezing the preview
// (PlaybackDeadlines).
constexpr std::int64_t kMaxMovieBytes = std::int64_t(4) << 30;
constexpr qint64 kMaxRunMillis = 60'000;
constexpr auto kBusPollInterval = std::chrono::milliseconds(50);

// Scaling up a frame to fill a box with an extreme aspect ratio is left to
// the painter beyond this factor.
constexpr int kMaxFillFactor = 4;

// playbin's GstPlayFlags (not in an installed header; stable values).
constexpr guint kPlayVideo = 1u << 0;
constexpr guint kPlayAudio = 1u << 1;
constexpr guint kPlaySoftVolume = 1u << 4;
constexpr guint kPlayNativeVideo = 1u << 6;

const GStreamerLibrary &gst()
{
    return GStreamerLibrary::instance();
}

int normalisedQuarterTurns(int degrees)
{
    return (((degrees / 90) % 4) + 4) % 4;
}

// Without a sound server there is nothing to play the sound on, and looking
// for an output anyway (ALSA's probing) prints to stderr: the movie then plays
// silently, with its audio not even decoded.
bool soundServerMayAnswer()
{
    if (!qEnvironmentVariableIsEmpty("PULSE_SERVER"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/pulse/native")))
        return true;
    return QFileInfo::exists(QStringLiteral("/run/pulse/native")); // system-wide server
}

bool gstreamerReady()
{
    static const bool ready = [] {
        if (!gst().loaded())
            return false;
        GError *error = nullptr;
        if (gst().gst_init_check(nullptr, nullptr, &error)) {
            registerH26xDecoder();
            return true;
        }
        qCDebug(lcMoviePlayback) << "GStreamer cannot start:" << (error ? error->message : "");
        g_clear_error(&error);
        return false;
    }();
    return ready;
}

// The frame as a picture of its own, turned upright.
QImage imageFromSample(GstSample *sample, int rotationDegrees)
{
    GstVideoInfo info;
    GstCaps *caps = gst().gst_sample_get_caps(sample);
    GstBuffer *buffer = gst().gst_sample_get_buffer(sample);
    if (!caps || !buffer || !gst().gst_video_info_from_caps(&info, caps)
        || GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_BGRx)
        return {};
    GstVideoFrame frame;
    if (!gst().gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ))
        return {};
    // BGRx in memory is Qt's 0xffRRGGBB on a little-endian machine.
    const QImage mapped(static_cast<const uchar *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
                        GST_VIDEO_FRAME_WIDTH(&frame), GST_VIDEO_FRAME_HEIGHT(&frame),
                        GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0), QImage::Format_RGB32);
    QImage image = rotationDegrees != 0 ? mapped.transformed(QTransform().rotate(rotationDegrees)) : mapped.copy();
    gst().gst_video_frame_unmap(&frame);
    return image;
}

} // namespace

// What the pipeline's streaming threads and the GUI thread share. The
// pipeline's sink and bus keep it alive until the pipeline is gone; the
// playback cuts itself off (owner) before it is destroyed.
struct MoviePlayback::Shared {
    QMutex mutex;
    MoviePlayback *owner = nullptr;
    int rotationDegrees = 0;
    QImage latest; // converted, not yet delivered
    bool latestValid = false;
    bool deliveryPosted = false;
    bool delivering = false; // a run is under way: its frames go to the view
    QImage preroll;          // the frame the pipeline paused on, converted
    bool prerollWanted = false;
    bool prerolled = false; // the wanted preroll came (its picture may be null)
    // Going back to the start: the frame the sink prerolls on is wanted only
    // once the seek's flush has passed it. Before, it may still be the one
    // the run was paused on; right after, it may come before the seek call
    // has returned to the GUI thread.
    bool rewindFlushPending = false;
    bool busPosted = false;
    // Set on a streaming thread when a decoder's input declared pictures
    // beyond the cap (or could not be read); the GUI thread then ends the run.
    std::atomic<bool> refused{false};

    static void onElementSetup(GstElement *playbin, GstElement *element, gpointer data);
    static GstElement *makeVideoSink(const std::shared_ptr<Shared> &self, QSize limit);

    // On the streaming thread, for each frame that reaches the sink while
    // the pipeline plays.
    static GstFlowReturn onNewSample(GstAppSink *sink, gpointer data)
    {
        Shared &self = **static_cast<std::shared_ptr<Shared> *>(data);
        GstSample *sample = gst().gst_app_sink_pull_sample(sink);
        if (!sample)
            return GST_FLOW_FLUSHING;
        {
            // Between runs nothing is converted: the frame would be dropped.
            const QMutexLocker lock(&self.mutex);
            if (!self.owner) {
                gst().gst_mini_object_unref(GST_MINI_OBJECT_CAST(sample));
                return GST_FLOW_FLUSHING;
            }
            if (!self.delivering) {
                gst().gst_mini_object_unref(GST_MINI_OBJECT_CAST(sample));
                return GST_FLOW_OK;
            }
        }
        QImage image = imageFromSample(sample, self.rotationDegrees);
        gst().gst_mini_object_unref(GST_MINI_OBJECT_CAST(sample));
        if (image.isNull())
            qCDebug(lcMoviePlayback) << "frame cannot be drawn";

        // A frame that cannot be drawn still counts as the movie moving on;
        // the picture shown stays as it is.
        const QMutexLocker lock(&self.mutex);
        if (!self.owner)
            return GST_FLOW_FLUSHING;
        if (!self.delivering)
            return GST_FLOW_OK;
        self.latest = std::move(image);
        self.latestValid = true;
        if (!std::exchange(self.deliveryPosted, true))
            QMetaObject::invokeMethod(self.owner, &MoviePlayback::deliverFrame, Qt::QueuedConnection);
        return GST_FLOW_OK;
    }

    // On the streaming thread, when the paused pipeline holds its first
    // frame: converted now, so that a press can show it at once.
    static GstFlowReturn onNewPreroll(GstAppSink *sink, gpointer data)
    {
        Shared &self = **static_cast<std::shared_ptr<Shared> *>(data);
        {
            const QMutexLocker lock(&self.mutex);
            if (!self.owner)
                return GST_FLOW_FLUSHING;
            if (!self.prerollWanted)
                return GST_FLOW_OK;
        }
        GstSample *sample = gst().gst_app_sink_pull_preroll(sink);
        if (!sample)
            return GST_FLOW_OK;
        QImage image = imageFromSample(sample, self.rotationDegrees);
        gst().gst_mini_object_unref(GST_MINI_OBJECT_CAST(sample));
        const QMutexLocker lock(&self.mutex);
        if (self.prerollWanted) {
            self.preroll = std::move(image);
            self.prerolled = true;
        }
        return GST_FLOW_OK;
    }

    // On the thread that sends the seek, as its flush reaches the sink:
    // whatever the sink prerolls on from now on is the movie's start.
    static GstPadProbeReturn onSinkFlush(GstPad *, GstPadProbeInfo *info, gpointer data)
    {
        Shared &self = **static_cast<std::shared_ptr<Shared> *>(data);
        GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info);
        if (event && GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
            const QMutexLocker lock(&self.mutex);
            if (std::exchange(self.rewindFlushPending, false))
                self.prerollWanted = true;
        }
        return GST_PAD_PROBE_OK;
    }

    // On whichever thread posts a message: wakes the GUI thread to read the
    // bus, so an end or an error is seen at once rather than at the next
    // poll. The message itself stays on the bus for the GUI thread.
    static GstBusSyncReply onBusMessage(GstBus *, GstMessage *, gpointer data)
    {
        Shared &self = **static_cast<std::shared_ptr<Shared> *>(data);
        const QMutexLocker lock(&self.mutex);
        if (self.owner && !std::exchange(self.busPosted, true))
            QMetaObject::invokeMethod(self.owner, &MoviePlayback::pollBus, Qt::QueuedConnection);
        return GST_BUS_PASS;
    }
};

// Called for every element playbin adds, on whichever thread adds it, before
// the element is linked or started.
void MoviePlayback::Shared::onElementSetup(GstElement *, GstElement *element, gpointer data)
{
    const std::shared_ptr<Shared> &self = *static_cast<std::shared_ptr<Shared> *>(data);
    setUpPlaybinElement(element, std::shared_ptr<std::atomic<bool>>(self, &self->refused));
}

void prepareMoviePlayback()
{
    gstreamerReady();
}

QRect placeInBox(QSize content, QSize box, LivePhotoViewContentMode mode)
{
    if (content.isEmpty() || box.isEmpty())
        return {};
    const QSize size = content.scaled(
        box, mode == LivePhotoViewContentMode::aspectFill ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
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

MoviePlayback::MoviePlayback(VerifiedFilePtr movie, int rotationDegrees, PlaybackDeadlines deadlines, QObject *parent)
    : QObject(parent)
    , movie_(std::move(movie))
    , rotationDegrees_(normalisedQuarterTurns(rotationDegrees) * 90)
    , deadlines_(deadlines)
    , shared_(std::make_shared<Shared>())
{
    shared_->owner = this;
    shared_->rotationDegrees = rotationDegrees_;
    watchdog_.setSingleShot(true);
    connect(&watchdog_, &QTimer::timeout, this,
            [this] { fail(running_ ? "no frame in time" : "the pipeline does not pause on its first frame in time"); });
    busPoll_.setInterval(kBusPollInterval);
    connect(&busPoll_, &QTimer::timeout, this, &MoviePlayback::pollBus);
}

MoviePlayback::~MoviePlayback()
{
    {
        const QMutexLocker lock(&shared_->mutex);
        shared_->owner = nullptr;
    }
    tearDown();
}

void MoviePlayback::setBox(QSize deviceBox, LivePhotoViewContentMode mode)
{
    box_ = deviceBox;
    mode_ = mode;
}

// The video sink, handing each frame to the shared part.
GstElement *MoviePlayback::Shared::makeVideoSink(const std::shared_ptr<Shared> &self, QSize limit)
{
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &Shared::onNewSample;
    callbacks.new_preroll = &Shared::onNewPreroll;
    GstElement *sinkBin =
        preview::makeVideoSink(limit, callbacks, new std::shared_ptr<Shared>(self),
                               [](gpointer data) { delete static_cast<std::shared_ptr<Shared> *>(data); });
    GstPad *pad = sinkBin ? gst().gst_element_get_static_pad(sinkBin, "sink") : nullptr;
    if (pad) {
        gst().gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_FLUSH, &Shared::onSinkFlush,
                                new std::shared_ptr<Shared>(self),
                                [](gpointer data) { delete static_cast<std::shared_ptr<Shared> *>(data); });
        gst().gst_object_unref(pad);
    }
    return sinkBin;
}

bool MoviePlayback::build()
{
    if (!movie_ || !isPlayableMovie(movie_->descriptor.get(), movie_->size, kMaxMovieBytes) || !gstreamerReady()) {
        qCDebug(lcMoviePlayback) << "no verified movie to play";
        return false;
    }

    // The sink asks for no more than the size shown. The frame is turned
    // afterwards, so the limits are the box turned back. An aspect fill is
    // bounded by the cap sizeBeforeTurn applies.
    QSize limit = box_.isEmpty() ? QSize(1, 1) : box_;
    if (mode_ == LivePhotoViewContentMode::aspectFill)
        limit *= kMaxFillFactor;
    if (rotationDegrees_ == 90 || rotationDegrees_ == 270)
        limit.transpose();
    GstElement *playbin = gst().gst_element_factory_make("playbin", nullptr);
    GstElement *sinkBin = playbin ? Shared::makeVideoSink(shared_, limit) : nullptr;
    if (!sinkBin) {
        qCDebug(lcMoviePlayback) << "GStreamer elements missing";
        if (playbin)
            gst().gst_object_unref(playbin);
        return false;
    }

    // The movie goes in by the descriptor the verifier read it through: the
    // URI names only that descriptor, never the path, so whatever has been
    // renamed over the path since is not what plays. filesrc opens the path
    // through the descriptor, which gives it a file description (and offset)
    // of its own on the same inode; the verified descriptor itself is never
    // read here. Audio is only decoded when there is somewhere to play it.
    const QByteArray uri = "file://" + QByteArray::fromStdString(posix::pathThrough(movie_->descriptor.get()));
    const guint flags = kPlayVideo | kPlayNativeVideo | (soundServerMayAnswer() ? kPlayAudio | kPlaySoftVolume : 0u);
    gst().g_signal_connect_data(
        playbin, "element-setup", G_CALLBACK(&Shared::onElementSetup), new std::shared_ptr<Shared>(shared_),
        [](gpointer data, GClosure *) { delete static_cast<std::shared_ptr<Shared> *>(data); }, GConnectFlags(0));
    gst().g_object_set(playbin, "uri", uri.constData(), "video-sink", sinkBin, "flags", flags, nullptr);

    pipeline_ = GST_ELEMENT(gst().gst_object_ref_sink(playbin));
    bus_ = gst().gst_element_get_bus(pipeline_);
    gst().gst_bus_set_sync_handler(bus_, &Shared::onBusMessage, new std::shared_ptr<Shared>(shared_),
                                   [](gpointer data) { delete static_cast<std::shared_ptr<Shared> *>(data); });
    return true;
}

void MoviePlayback::prepare()
{
    if (pipeline_ || broken_)
        return;
    if (!build()) {
        broken_ = true;
        return;
    }
    {
        const QMutexLocker lock(&shared_->mutex);
        shared_->prerollWanted = true;
    }
    // Paused, the pipeline opens the movie, finds its streams, makes and
    // starts the decoders and decodes the first frame, then waits.
    watchdog_.start(deadlines_.firstFrame);
    busPoll_.start();
    if (gst().gst_element_set_state(pipeline_, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE)
        fail("pipeline does not pause");
}

void MoviePlayback::play()
{
    if (running_)
        return;
    running_ = true;
    prepare();
    if (broken_) {
        // Queued so that finished() never reaches the caller inside play().
        QMetaObject::invokeMethod(this, &MoviePlayback::endRun, Qt::QueuedConnection);
        return;
    }
    QImage first;
    {
        const QMutexLocker lock(&shared_->mutex);
        shared_->delivering = true;
        shared_->latestValid = false;
        shared_->prerollWanted = false;
        shared_->prerolled = false;
        shared_->rewindFlushPending = false;
        // Only ever the first frame: the slot is filled only once a
        // pipeline paused at the start has prerolled, and emptied as soon as
        // it moves.
        first = std::exchange(shared_->preroll, QImage());
    }
    runClock_.start();
    watchdog_.start(deadlines_.firstFrame);
    busPoll_.start();
    if (gst().gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        fail("pipeline does not start");
        return;
    }
    // The frame the pipeline paused on is the movie's first: shown now, it
    // is on the screen within the press's own repaint. The sink renders it
    // again as playing starts, which changes nothing.
    if (!first.isNull()) {
        watchdog_.start(deadlines_.nextFrame);
        Q_EMIT frameReady(first);
    }
}

bool MoviePlayback::ready() const
{
    const QMutexLocker lock(&shared_->mutex);
    return pipeline_ && !running_ && !shared_->preroll.isNull();
}

bool MoviePlayback::prerolled() const
{
    const QMutexLocker lock(&shared_->mutex);
    return shared_->prerolled;
}

void MoviePlayback::stop()
{
    if (!running_)
        return;
    running_ = false;
    {
        const QMutexLocker lock(&shared_->mutex);
        shared_->delivering = false;
        shared_->latestValid = false;
        shared_->latest = QImage();
    }
    watchdog_.stop();
    rewind();
}

void MoviePlayback::endRun()
{
    if (!running_)
        return;
    stop();
    Q_EMIT finished();
}

void MoviePlayback::rewind()
{
    if (!pipeline_)
        return;
    {
        const QMutexLocker lock(&shared_->mutex);
        shared_->preroll = QImage();
        shared_->prerolled = false;
        shared_->prerollWanted = false;
        shared_->rewindFlushPending = true;
    }
    // Paused and sent back to the start with a flush: the decoder drops what
    // it holds, and the sink prerolls on the first frame again. A flushing
    // seek waits only for the demuxer's thread to let go, not for a decoder.
    if (gst().gst_element_set_state(pipeline_, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE
        || !gst().gst_element_seek_simple(pipeline_, GST_FORMAT_TIME,
                                          GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0)) {
        // Not at the start: the next run builds a pipeline afresh.
        qCDebug(lcMoviePlayback) << "the pipeline does not go back to the start; it is rebuilt for the next run";
        tearDown();
        return;
    }
    watchdog_.start(deadlines_.firstFrame);
    busPoll_.start();
}

void MoviePlayback::fail(const char *why)
{
    qCDebug(lcMoviePlayback) << why << "; the pipeline is torn down";
    broken_ = true;
    tearDown();
    if (running_)
        QMetaObject::invokeMethod(this, &MoviePlayback::endRun, Qt::QueuedConnection);
}

void MoviePlayback::pollBus()
{
    {
        const QMutexLocker lock(&shared_->mutex);
        shared_->busPosted = false;
    }
    // Read on the GUI thread: nothing from GStreamer's side calls into this
    // object, whatever main loop Qt runs; the bus only wakes it.
    while (bus_) {
        GstMessage *message = gst().gst_bus_pop(bus_);
        if (!message)
            break;
        const char *failure = nullptr;
        switch (GST_MESSAGE_TYPE(message)) {
        case GST_MESSAGE_EOS:
            qCDebug(lcMoviePlayback) << "end of movie";
            if (running_)
                endRun();
            break;
        case GST_MESSAGE_ASYNC_DONE:
            // Paused on the first frame (after preparing, or after going
            // back to the start): ready for the next run, nothing to watch.
            // Going back, the pipeline first pauses where the run was; that
            // pause is not the start, and the watch goes on.
            if (!running_ && GST_MESSAGE_SRC(message) == GST_OBJECT_CAST(pipeline_) && prerolled()) {
                watchdog_.stop();
                busPoll_.stop();
            }
            break;
        case GST_MESSAGE_ERROR: {
            GError *error = nullptr;
            gchar *detail = nullptr;
            gst().gst_message_parse_error(message, &error, &detail);
            qCDebug(lcMoviePlayback) << "pipeline error:" << (error ? error->message : "") << (detail ? detail : "");
            g_clear_error(&error);
            g_free(detail);
            failure = "pipeline error";
            break;
        }
        default: break;
        }
        gst().gst_mini_object_unref(GST_MINI_OBJECT_CAST(message));
        if (failure)
            fail(failure);
    }
    if (pipeline_ && shared_->refused)
        fail("a decoder's input was refused");
    if (running_ && runClock_.elapsed() > kMaxRunMillis)
        fail("run too long");
}

void MoviePlayback::deliverFrame()
{
    QImage image;
    {
        const QMutexLocker lock(&shared_->mutex);
        shared_->deliveryPosted = false;
        if (!std::exchange(shared_->latestValid, false))
            return;
        image = std::exchange(shared_->latest, QImage());
    }
    if (!running_)
        return;
    if (runClock_.elapsed() > kMaxRunMillis) {
        fail("run too long");
        return;
    }
    watchdog_.start(deadlines_.nextFrame);
    if (!image.isNull())
        Q_EMIT frameReady(image);
}

void MoviePlayback::tearDown()
{
    busPoll_.stop();
    watchdog_.stop();
    {
        const QMutexLocker lock(&shared_->mutex);
        shared_->preroll = QImage();
        shared_->prerollWanted = false;
        shared_->prerolled = false;
        shared_->rewindFlushPending = false;
    }
    if (bus_)
        gst().gst_object_unref(std::exchange(bus_, nullptr));
    GstElement *pipeline = std::exchange(pipeline_, nullptr);
    if (!pipeline)
        return;
    // Stopping waits for the streaming threads to leave the decoder and the
    // sink; that happens off the GUI thread. The sink's callbacks and the
    // bus's hold only the shared part, which outlives them. The verified
    // movie stays open until the pipeline is gone, so its descriptor's number
    // names it all along. Without a thread to be had it stops here.
    posix::startDetached(
        [pipeline, movie = movie_] {
            gst().gst_element_set_state(pipeline, GST_STATE_NULL);
            gst().gst_object_unref(pipeline);
        },
        posix::WhenRefused::runHere);
}

} // namespace jiyu::preview
