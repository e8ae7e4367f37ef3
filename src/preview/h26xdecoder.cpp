#include "h26xdecoder.h"

#include "framesizeguard.h"
#include "gstreamerlibrary.h"

#include "codec/avcodeclibrary.h"

#include <QLoggingCategory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace jiyu::preview {

Q_LOGGING_CATEGORY(lcH26xDecoder, "jiyu.preview.h26xdecoder", QtInfoMsg)

namespace {

const GStreamerLibrary &gst()
{
    return GStreamerLibrary::instance();
}

// The same libavcodec, already loaded and relocated, that the verifier
// decodes the movie's first picture with.
const codec::AvCodecLibrary &av()
{
    return codec::AvCodecLibrary::instance();
}

// The element: GStreamer's video decoder base class does the framing,
// timestamps, buffer pools and negotiation; this feeds libavcodec one access
// unit at a time and copies each picture it returns into a buffer of the
// pipeline's. A packet carries its frame's number as its timestamp, so that
// a picture that comes back reordered finds its frame.
struct H26xDecoder {
    GstVideoDecoder parent;
    AVCodecContext *context;
    AVPacket *packet;
    AVFrame *picture;
    GstVideoCodecState *input; // the format the context was opened for
    GstVideoInfo output;       // the negotiated output, when outputSet
    bool outputSet;
};

struct H26xDecoderClass {
    GstVideoDecoderClass parent;
};

GstVideoDecoderClass *parentClass = nullptr;

H26xDecoder *self(GstVideoDecoder *decoder)
{
    return reinterpret_cast<H26xDecoder *>(decoder);
}

void closeContext(H26xDecoder *d)
{
    if (d->context)
        av().freeContext(&d->context);
    if (d->packet)
        av().packetFree(&d->packet);
    if (d->picture)
        av().frameFree(&d->picture);
    if (d->input)
        gst().gst_video_codec_state_unref(std::exchange(d->input, nullptr));
    d->outputSet = false;
}

// Formats libavcodec's H.264 and HEVC decoders produce, as GStreamer names
// them; anything else ends the stream as not negotiated.
GstVideoFormat videoFormatOf(int format)
{
    switch (format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P: return GST_VIDEO_FORMAT_I420;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P: return GST_VIDEO_FORMAT_Y42B;
    case AV_PIX_FMT_YUV444P:
    case AV_PIX_FMT_YUVJ444P: return GST_VIDEO_FORMAT_Y444;
    case AV_PIX_FMT_GRAY8: return GST_VIDEO_FORMAT_GRAY8;
    case AV_PIX_FMT_YUV420P10LE: return GST_VIDEO_FORMAT_I420_10LE;
    case AV_PIX_FMT_YUV422P10LE: return GST_VIDEO_FORMAT_I422_10LE;
    case AV_PIX_FMT_YUV444P10LE: return GST_VIDEO_FORMAT_Y444_10LE;
    default: return GST_VIDEO_FORMAT_UNKNOWN;
    }
}

GstVideoColorMatrix matrixOf(AVColorSpace space)
{
    switch (space) {
    case AVCOL_SPC_BT709: return GST_VIDEO_COLOR_MATRIX_BT709;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return GST_VIDEO_COLOR_MATRIX_BT601;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return GST_VIDEO_COLOR_MATRIX_BT2020;
    default: return GST_VIDEO_COLOR_MATRIX_UNKNOWN;
    }
}

bool fullRange(const AVFrame &picture)
{
    return picture.color_range == AVCOL_RANGE_JPEG || picture.format == AV_PIX_FMT_YUVJ420P
        || picture.format == AV_PIX_FMT_YUVJ422P || picture.format == AV_PIX_FMT_YUVJ444P;
}

// Sets (or changes) the output format to the picture's.
GstFlowReturn negotiateFor(H26xDecoder *d, const AVFrame &picture)
{
    const GstVideoFormat format = videoFormatOf(picture.format);
    if (format == GST_VIDEO_FORMAT_UNKNOWN || picture.width <= 0 || picture.height <= 0) {
        qCDebug(lcH26xDecoder) << "pictures in a format the preview does not take:" << picture.format;
        return GST_FLOW_NOT_NEGOTIATED;
    }
    auto *decoder = &d->parent;
    if (d->outputSet && GST_VIDEO_INFO_FORMAT(&d->output) == format && GST_VIDEO_INFO_WIDTH(&d->output) == picture.width
        && GST_VIDEO_INFO_HEIGHT(&d->output) == picture.height)
        return GST_FLOW_OK;
    GstVideoCodecState *state = gst().gst_video_decoder_set_output_state(decoder, format, guint(picture.width),
                                                                         guint(picture.height), d->input);
    if (!state)
        return GST_FLOW_NOT_NEGOTIATED;
    // The base class guesses the colours from the size; the stream says.
    if (const GstVideoColorMatrix matrix = matrixOf(picture.colorspace); matrix != GST_VIDEO_COLOR_MATRIX_UNKNOWN)
        state->info.colorimetry.matrix = matrix;
    state->info.colorimetry.range = fullRange(picture) ? GST_VIDEO_COLOR_RANGE_0_255 : GST_VIDEO_COLOR_RANGE_16_235;
    d->output = state->info;
    gst().gst_video_codec_state_unref(state);
    d->outputSet = true;
    if (!gst().gst_video_decoder_negotiate(decoder)) {
        d->outputSet = false;
        return GST_FLOW_NOT_NEGOTIATED;
    }
    return GST_FLOW_OK;
}

// Hands on one picture libavcodec returned, copied into a buffer of the
// pipeline's, to the frame it came from.
GstFlowReturn pushPicture(H26xDecoder *d, const AVFrame &picture)
{
    auto *decoder = &d->parent;
    const std::int64_t number = picture.pts != AV_NOPTS_VALUE ? picture.pts : picture.best_effort_timestamp;
    GstVideoCodecFrame *frame =
        number >= 0 && number <= G_MAXINT ? gst().gst_video_decoder_get_frame(decoder, int(number)) : nullptr;
    if (!frame)
        return GST_FLOW_OK; // nothing waits for it (dropped, or flushed meanwhile)
    if (const GstFlowReturn negotiated = negotiateFor(d, picture); negotiated != GST_FLOW_OK) {
        gst().gst_video_decoder_drop_frame(decoder, frame);
        return negotiated;
    }
    if (const GstFlowReturn allocated = gst().gst_video_decoder_allocate_output_frame(decoder, frame);
        allocated != GST_FLOW_OK) {
        gst().gst_video_decoder_drop_frame(decoder, frame);
        return allocated;
    }
    GstVideoFrame out;
    if (!gst().gst_video_frame_map(&out, &d->output, frame->output_buffer, GST_MAP_WRITE)) {
        gst().gst_video_decoder_drop_frame(decoder, frame);
        return GST_FLOW_ERROR;
    }
    for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&out); ++plane) {
        // One component per plane in every format taken above.
        const auto rowBytes = std::size_t(GST_VIDEO_FRAME_COMP_WIDTH(&out, plane))
            * std::size_t(GST_VIDEO_FRAME_COMP_PSTRIDE(&out, plane));
        const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&out, plane);
        const int destStride = GST_VIDEO_FRAME_PLANE_STRIDE(&out, plane);
        const int sourceStride = picture.linesize[plane];
        auto *dest = static_cast<std::uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&out, plane));
        const std::uint8_t *source = picture.data[plane];
        if (!source || sourceStride <= 0)
            continue;
        const std::size_t bytes = std::min({rowBytes, std::size_t(destStride), std::size_t(sourceStride)});
        for (int row = 0; row < rows; ++row)
            std::memcpy(dest + std::ptrdiff_t(row) * destStride, source + std::ptrdiff_t(row) * sourceStride, bytes);
    }
    gst().gst_video_frame_unmap(&out);
    return gst().gst_video_decoder_finish_frame(decoder, frame);
}

// Every picture libavcodec has ready.
GstFlowReturn receivePictures(H26xDecoder *d)
{
    while (true) {
        const int received = av().receiveFrame(d->context, d->picture);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            return GST_FLOW_OK;
        if (received < 0) {
            qCDebug(lcH26xDecoder) << "libavcodec returns no picture:" << received;
            return GST_FLOW_OK; // a damaged picture is skipped, as libavcodec skips it
        }
        const GstFlowReturn flow = pushPicture(d, *d->picture);
        av().frameUnref(d->picture);
        if (flow != GST_FLOW_OK)
            return flow;
    }
}

gboolean onStop(GstVideoDecoder *decoder)
{
    closeContext(self(decoder));
    return TRUE;
}

gboolean onSetFormat(GstVideoDecoder *decoder, GstVideoCodecState *state)
{
    H26xDecoder *d = self(decoder);
    closeContext(d);
    const GstStructure *format = gst().gst_caps_get_structure(state->caps, 0);
    const gchar *media = format ? gst().gst_structure_get_name(format) : nullptr;
    const AVCodecID id = !media                   ? AV_CODEC_ID_NONE
        : std::strcmp(media, "video/x-h264") == 0 ? AV_CODEC_ID_H264
        : std::strcmp(media, "video/x-h265") == 0 ? AV_CODEC_ID_HEVC
                                                  : AV_CODEC_ID_NONE;
    const AVCodec *codec = id != AV_CODEC_ID_NONE ? av().findDecoder(id) : nullptr;
    if (!codec)
        return FALSE;
    d->context = av().allocContext(codec);
    d->packet = av().packetAlloc();
    d->picture = av().frameAlloc();
    if (!d->context || !d->packet || !d->picture) {
        closeContext(d);
        return FALSE;
    }
    // The avcC or hvcC record, when the stream is not in Annex B form.
    if (state->codec_data) {
        GstMapInfo map;
        if (gst().gst_buffer_map(state->codec_data, &map, GST_MAP_READ)) {
            if (map.size > 0 && map.size < (1u << 20)) {
                auto *extra = static_cast<std::uint8_t *>(av().mallocz(map.size + AV_INPUT_BUFFER_PADDING_SIZE));
                if (extra) {
                    std::memcpy(extra, map.data, map.size);
                    d->context->extradata = extra;
                    d->context->extradata_size = int(map.size);
                }
            }
            gst().gst_buffer_unmap(state->codec_data, &map);
        }
    }
    // One thread: with frame threading each thread keeps full-size pictures
    // of its own, and one decodes a Live Photo's movie many times faster
    // than it plays. In the normal mode the H.264 decoder holds back only as
    // many pictures as the stream turns out to reorder, not as many as its
    // level allows (six full-size pictures for an iPhone's 1440x1080 movie,
    // which never reorders).
    d->context->thread_count = 1;
    d->context->strict_std_compliance = FF_COMPLIANCE_NORMAL;
    d->context->max_pixels = kMaxDecodedPixels;
    if (av().open(d->context, codec, nullptr) < 0) {
        closeContext(d);
        return FALSE;
    }
    d->input = gst().gst_video_codec_state_ref(state);
    return TRUE;
}

GstFlowReturn onHandleFrame(GstVideoDecoder *decoder, GstVideoCodecFrame *frame)
{
    H26xDecoder *d = self(decoder);
    if (!d->context) {
        gst().gst_video_decoder_drop_frame(decoder, frame);
        return GST_FLOW_NOT_NEGOTIATED;
    }
    GstMapInfo map;
    if (!gst().gst_buffer_map(frame->input_buffer, &map, GST_MAP_READ)) {
        gst().gst_video_decoder_drop_frame(decoder, frame);
        return GST_FLOW_ERROR;
    }
    const bool copied = map.size <= std::size_t(G_MAXINT - AV_INPUT_BUFFER_PADDING_SIZE)
        && av().newPacket(d->packet, int(map.size)) == 0;
    if (copied)
        std::memcpy(d->packet->data, map.data, map.size);
    gst().gst_buffer_unmap(frame->input_buffer, &map);
    const int number = int(frame->system_frame_number);
    // The frame stays with the base class until its picture comes back.
    gst().gst_video_codec_frame_unref(frame);
    if (!copied)
        return GST_FLOW_ERROR;
    d->packet->pts = number;
    const int sent = av().sendPacket(d->context, d->packet);
    av().packetUnref(d->packet);
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
        // A damaged access unit: its frame is dropped, and decoding goes on.
        qCDebug(lcH26xDecoder) << "libavcodec refuses an access unit:" << sent;
        if (GstVideoCodecFrame *dropped = gst().gst_video_decoder_get_frame(decoder, number))
            gst().gst_video_decoder_drop_frame(decoder, dropped);
    }
    return receivePictures(d);
}

// What libavcodec still holds back is handed on, and it starts afresh.
GstFlowReturn drainContext(H26xDecoder *d)
{
    if (!d->context)
        return GST_FLOW_OK;
    av().sendPacket(d->context, nullptr);
    const GstFlowReturn flow = receivePictures(d);
    av().flushBuffers(d->context);
    return flow;
}

GstFlowReturn onDrain(GstVideoDecoder *decoder)
{
    return drainContext(self(decoder));
}

gboolean onFlush(GstVideoDecoder *decoder)
{
    if (H26xDecoder *d = self(decoder); d->context)
        av().flushBuffers(d->context);
    return TRUE;
}

void onInstanceInit(GTypeInstance *instance, gpointer)
{
    // GObject starts the instance zeroed.
    gst().gst_video_decoder_set_packetized(reinterpret_cast<GstVideoDecoder *>(instance), TRUE);
}

void onFinalize(GObject *object)
{
    closeContext(reinterpret_cast<H26xDecoder *>(object));
    G_OBJECT_CLASS(parentClass)->finalize(object);
}

void addTemplate(GstElementClass *elementClass, const char *name, GstPadDirection direction, const char *caps)
{
    GstCaps *parsed = gst().gst_caps_from_string(caps);
    gst().gst_element_class_add_pad_template(elementClass,
                                             gst().gst_pad_template_new(name, direction, GST_PAD_ALWAYS, parsed));
    gst().gst_mini_object_unref(GST_MINI_OBJECT_CAST(parsed));
}

void onClassInit(gpointer klass, gpointer)
{
    parentClass = static_cast<GstVideoDecoderClass *>(gst().g_type_class_peek_parent(klass));
    G_OBJECT_CLASS(klass)->finalize = &onFinalize;
    auto *elementClass = GST_ELEMENT_CLASS(klass);
    gst().gst_element_class_set_static_metadata(elementClass, "H.264 and HEVC decoder", "Codec/Decoder/Video",
                                                "Decodes a Live Photo's movie with libavcodec", "Jiyu");
    addTemplate(elementClass, "sink", GST_PAD_SINK,
                "video/x-h264, stream-format=(string){ avc, avc3, byte-stream }, alignment=(string)au; "
                "video/x-h265, stream-format=(string){ hvc1, hev1, byte-stream }, alignment=(string)au");
    addTemplate(elementClass, "src", GST_PAD_SRC,
                "video/x-raw, format=(string){ I420, Y42B, Y444, GRAY8, I420_10LE, I422_10LE, Y444_10LE }");
    auto *decoderClass = static_cast<GstVideoDecoderClass *>(klass);
    decoderClass->stop = &onStop;
    decoderClass->set_format = &onSetFormat;
    decoderClass->handle_frame = &onHandleFrame;
    decoderClass->drain = &onDrain;
    decoderClass->finish = &onDrain;
    decoderClass->flush = &onFlush;
}

} // namespace

bool registerH26xDecoder()
{
    static const bool registered = [] {
        if (!gst().loaded() || !av().loaded() || !av().findDecoder(AV_CODEC_ID_H264)
            || !av().findDecoder(AV_CODEC_ID_HEVC)) {
            qCDebug(lcH26xDecoder) << "libavcodec or its H.264 and HEVC decoders missing; GStreamer's decoders serve";
            return false;
        }
        const GType type = gst().g_type_register_static_simple(gst().gst_video_decoder_get_type(), "JiyuH26xDecoder",
                                                               sizeof(H26xDecoderClass), &onClassInit,
                                                               sizeof(H26xDecoder), &onInstanceInit, GTypeFlags(0));
        return type != 0 && gst().gst_element_register(nullptr, kH26xDecoderName, GST_RANK_PRIMARY + 1, type);
    }();
    return registered;
}

} // namespace jiyu::preview
