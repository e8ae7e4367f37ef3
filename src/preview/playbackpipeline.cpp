#include "playbackpipeline.h"

#include "framesizeguard.h"

#include <cstring>
#include <span>

namespace jiyu::preview {

namespace {

// The decoder's input queues hold no more coded data than this.
constexpr int kMaxQueuedInputBytes = 256 * 1024;

const GStreamerLibrary &gst()
{
    return GStreamerLibrary::instance();
}

// One guard per video decoder, fed by a probe on the decoder's sink pad.
struct DecoderGuard {
    FrameSizeGuard guard;
    std::shared_ptr<std::atomic<bool>> refused;
};

GuardedCodec guardedCodecOf(const gchar *mediaType)
{
    if (std::strcmp(mediaType, "video/x-h264") == 0)
        return GuardedCodec::h264;
    if (std::strcmp(mediaType, "video/x-h265") == 0)
        return GuardedCodec::hevc;
    if (std::strcmp(mediaType, "video/x-prores") == 0)
        return GuardedCodec::prores;
    if (std::strcmp(mediaType, "image/jpeg") == 0)
        return GuardedCodec::jpeg;
    return GuardedCodec::unknown;
}

bool acceptCaps(FrameSizeGuard &guard, GstCaps *caps)
{
    if (!caps || gst().gst_caps_get_size(caps) != 1) {
        guard.refuse();
        return false;
    }
    const GstStructure *format = gst().gst_caps_get_structure(caps, 0);
    gint width = 0, height = 0;
    gst().gst_structure_get_int(format, "width", &width);
    gst().gst_structure_get_int(format, "height", &height);
    const gchar *streamFormat = gst().gst_structure_get_string(format, "stream-format");
    const bool byteStream = streamFormat && std::strcmp(streamFormat, "byte-stream") == 0;

    const GValue *codecData = gst().gst_structure_get_value(format, "codec_data");
    GstBuffer *config = codecData && G_VALUE_TYPE(codecData) == gst().gst_buffer_get_type()
        ? static_cast<GstBuffer *>(gst().g_value_get_boxed(codecData))
        : nullptr;
    GstMapInfo map{};
    if (config && !gst().gst_buffer_map(config, &map, GST_MAP_READ)) {
        guard.refuse();
        return false;
    }
    const bool accepted = guard.acceptFormat(
        guardedCodecOf(gst().gst_structure_get_name(format)), width, height,
        config ? std::span<const std::uint8_t>(map.data, map.size) : std::span<const std::uint8_t>(), byteStream);
    if (config)
        gst().gst_buffer_unmap(config, &map);
    return accepted;
}

bool acceptBuffer(FrameSizeGuard &guard, GstBuffer *buffer)
{
    GstMapInfo map{};
    if (!buffer || !gst().gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        guard.refuse();
        return false;
    }
    const bool accepted = guard.acceptData(std::span<const std::uint8_t>(map.data, map.size));
    gst().gst_buffer_unmap(buffer, &map);
    return accepted;
}

// On the streaming thread that feeds the decoder, for every buffer and event
// before the decoder sees it. What the guard refuses never reaches the
// decoder, nor does anything after it: the decoder allocates its pictures
// from the sizes these declare.
GstPadProbeReturn onDecoderInput(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto &self = *static_cast<DecoderGuard *>(data);
    if (self.guard.refused())
        return GST_PAD_PROBE_DROP;
    bool accepted = true;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        accepted = acceptBuffer(self.guard, GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        for (guint i = 0, n = gst().gst_buffer_list_length(list); i < n && accepted; ++i)
            accepted = acceptBuffer(self.guard, gst().gst_buffer_list_get(list, i));
    } else if (GstEvent *event = GST_PAD_PROBE_INFO_EVENT(info); event && GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
        GstCaps *caps = nullptr;
        gst().gst_event_parse_caps(event, &caps);
        accepted = acceptCaps(self.guard, caps);
    }
    if (accepted)
        return GST_PAD_PROBE_OK;
    qCDebug(lcMoviePlayback) << "the movie declares pictures beyond" << kMaxDecodedPixels
                             << "pixels, or sizes that cannot be read; not decoded";
    *self.refused = true;
    return GST_PAD_PROBE_DROP;
}

void guardDecoder(GstElement *decoder, const std::shared_ptr<std::atomic<bool>> &refused)
{
    GstPad *pad = gst().gst_element_get_static_pad(decoder, "sink");
    if (!pad) {
        // A decoder whose input cannot be watched is not fed at all.
        qCDebug(lcMoviePlayback) << "decoder without a sink pad; not decoded";
        *refused = true;
        return;
    }
    gst().gst_pad_add_probe(pad,
                            GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST
                                            | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                            &onDecoderInput, new DecoderGuard{{}, refused},
                            [](gpointer data) { delete static_cast<DecoderGuard *>(data); });
    gst().gst_object_unref(pad);
}

} // namespace

GstElement *makeVideoSink(QSize limit, GstAppSinkCallbacks callbacks, gpointer data, GDestroyNotify destroy)
{
    GstElement *convert = gst().gst_element_factory_make("videoconvertscale", nullptr);
    GstElement *scale = nullptr;
    if (!convert) { // before GStreamer 1.22: the two halves as separate elements
        scale = gst().gst_element_factory_make("videoscale", nullptr);
        convert = gst().gst_element_factory_make("videoconvert", nullptr);
    }
    GstElement *sink = gst().gst_element_factory_make("appsink", nullptr);
    GstElement *sinkBin = gst().gst_bin_new("jiyu-video-sink");
    GstElement *first = scale ? scale : convert;
    if (!convert || !sink || !first || !sinkBin) {
        for (GstElement *element : {scale, convert, sink, sinkBin}) {
            if (element)
                gst().gst_object_unref(element);
        }
        destroy(data);
        return nullptr;
    }

    const GType intRange = gst().gst_int_range_get_type();
    GstCaps *caps = gst().gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", intRange, 1,
                                              limit.width(), "height", intRange, 1, limit.height(),
                                              "pixel-aspect-ratio", gst().gst_fraction_get_type(), 1, 1, nullptr);
    // One frame waits at most, and the sink keeps no last frame of its own.
    gst().g_object_set(sink, "caps", caps, "max-buffers", 1u, "drop", TRUE, "enable-last-sample", FALSE, "sync", TRUE,
                       nullptr);
    gst().gst_mini_object_unref(GST_MINI_OBJECT_CAST(caps));
    gst().gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, data, destroy);

    gst().gst_bin_add_many(GST_BIN(sinkBin), first, sink, nullptr);
    if (scale) {
        gst().gst_bin_add(GST_BIN(sinkBin), convert);
        gst().gst_element_link_many(scale, convert, sink, nullptr);
    } else {
        gst().gst_element_link(convert, sink);
    }
    GstPad *pad = gst().gst_element_get_static_pad(first, "sink");
    gst().gst_element_add_pad(sinkBin, gst().gst_ghost_pad_new("sink", pad));
    gst().gst_object_unref(pad);
    return sinkBin;
}

void setUpPlaybinElement(GstElement *element, const std::shared_ptr<std::atomic<bool>> &refused)
{
    GstElementFactory *factory = gst().gst_element_get_factory(element);
    const gchar *name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
    if (!name)
        return;
    qCDebug(lcMoviePlayback) << "element" << name << GST_OBJECT_NAME(element);
    const gchar *klass = gst().gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
    if (klass && std::strstr(klass, "Decoder") && (std::strstr(klass, "Video") || std::strstr(klass, "Image")))
        guardDecoder(element, refused);
    if (g_str_has_prefix(name, "avdec_")) {
        GObjectClass *decoderClass = G_OBJECT_GET_CLASS(element);
        // libav's decoders start a thread per core by default, and with
        // frame threading every thread keeps full-size frames of its own. One
        // thread decodes a Live Photo's movie many times faster than it plays.
        if (gst().g_object_class_find_property(decoderClass, "max-threads"))
            gst().g_object_set(element, "max-threads", 1, nullptr);
        // In the strict mode GStreamer asks for by default, libav's H.264
        // decoder holds back as many frames as the stream's level allows
        // whenever the stream does not state how far it reorders, as the
        // iPhone's does not: six full-size frames for a 1440x1080 movie that
        // never reorders. In normal mode it holds back only what the stream
        // turns out to need. Streams that state their depth, HEVC among them,
        // decode the same either way.
        if (gst().g_object_class_find_property(decoderClass, "std-compliance"))
            gst().gst_util_set_object_arg(G_OBJECT(element), "std-compliance", "normal");
    }
    // The queue in front of the video sink holds full-size decoded frames
    // (three by default); the sink keeps time, and one is enough for a movie
    // that decodes many times faster than it plays.
    if (std::strcmp(name, "queue") == 0 && std::strcmp(GST_OBJECT_NAME(element), "vqueue") == 0)
        gst().g_object_set(element, "max-size-buffers", 1u, nullptr);
    // Between runs the pipeline waits paused, and the demuxer fills the
    // decoder's input queues while it waits: 2 MB of coded data each by
    // default, a second of a Live Photo's movie that is read again anyway
    // after going back to the start. A quarter megabyte keeps the decoder fed
    // (the queue takes a larger sample whole, and lets a queue grow when
    // another runs dry).
    if (std::strcmp(name, "decodebin") == 0)
        gst().g_object_set(element, "max-size-bytes", guint(kMaxQueuedInputBytes), nullptr);
}

} // namespace jiyu::preview
