#include "videodecoder.h"

#include "videosamples.h"

#include "codec/avcodeclibrary.h"

#include <QLoggingCategory>

#include <algorithm>
#include <memory>

Q_LOGGING_CATEGORY(lcVideoDecoder, "jiyu.media.videodecoder", QtInfoMsg)

namespace jiyu::media {

namespace {

// The sample entry types cameras and editors write for the formats a Live
// Photo's movie comes in, with the decoder each needs.
AVCodecID codecIdFor(std::uint32_t codec)
{
    switch (codec) {
    case fourcc("avc1"):
    case fourcc("avc3"): return AV_CODEC_ID_H264;
    case fourcc("hvc1"):
    case fourcc("hev1"):
    case fourcc("dvh1"):
    case fourcc("dvhe"): return AV_CODEC_ID_HEVC;
    case fourcc("jpeg"):
    case fourcc("mjpa"): return AV_CODEC_ID_MJPEG;
    case fourcc("apch"):
    case fourcc("apcn"):
    case fourcc("apcs"):
    case fourcc("apco"):
    case fourcc("ap4h"):
    case fourcc("ap4x"): return AV_CODEC_ID_PRORES;
    case fourcc("mp4v"): return AV_CODEC_ID_MPEG4;
    default: return AV_CODEC_ID_NONE;
    }
}

// libavcodec, loaded on first use on the worker that verifies. When it cannot
// be, that is said once, as an installation fault naming the package.
const codec::AvCodecLibrary &av()
{
    static const codec::AvCodecLibrary &library = []() -> const codec::AvCodecLibrary & {
        const codec::AvCodecLibrary &loaded = codec::AvCodecLibrary::instance();
        if (!loaded.missingLibrary().empty()) {
            // Debian names the packages as FFmpeg names the libraries:
            // libavcodec.so.59 is in libavcodec59.
            QString package = QString::fromStdString(loaded.missingLibrary());
            package.replace(QLatin1String(".so."), QString());
            qCWarning(lcVideoDecoder).noquote()
                << QStringLiteral("cannot load %1 (Debian package %2): no movie can be checked until it is installed")
                       .arg(QString::fromStdString(loaded.missingLibrary()), package);
        } else if (!loaded.loaded()) {
            qCWarning(lcVideoDecoder).noquote() << "libavcodec.so." + QString::number(LIBAVCODEC_VERSION_MAJOR)
                                                << "lacks a function:" << QString::fromStdString(loaded.loaderError());
        }
        return loaded;
    }();
    return library;
}

struct CodecContextDeleter {
    void operator()(AVCodecContext *c) const { av().freeContext(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket *p) const { av().packetFree(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame *f) const { av().frameFree(&f); }
};

QString avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av().strerror(code, text, sizeof text);
    return QString::fromLocal8Bit(text);
}

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;

// A decoder for the track, opened strictly: one thread, pictures no larger
// than 8K, damage an error rather than concealed, and quiet.
CodecContextPtr openDecoder(const AVCodec *decoder, const MovieVideoTrack &track)
{
    CodecContextPtr ctx(av().allocContext(decoder));
    if (!ctx)
        return nullptr;
    // The mov tables hold tags as read little-endian from the file; ProRes
    // tells its profiles apart by it.
    const std::uint32_t c = track.codec;
    ctx->codec_tag = (c >> 24) | ((c >> 8) & 0xFF00) | ((c << 8) & 0xFF0000) | (c << 24);
    ctx->width = track.width;
    ctx->height = track.height;
    ctx->thread_count = 1; // one picture: threads would only add start-up and memory
    // A movie no Live Photo comes in is larger than 8K; the decoder refuses
    // to allocate pictures beyond this whatever the bitstream declares (the
    // sample check holds every declared size to the same count).
    ctx->max_pixels = static_cast<std::int64_t>(maxFramePixels);
    // Damage the decoder would conceal is a failure here: the picture must be
    // what the file holds.
    ctx->err_recognition = AV_EF_EXPLODE;
    // The decoder's complaints about a bad file are ours to report, once, as
    // a failed check; moved below the levels anyone prints.
    ctx->log_level_offset = AV_LOG_TRACE * 2;
    if (!track.codecConfig.empty()) {
        const auto size = static_cast<int>(track.codecConfig.size());
        ctx->extradata =
            static_cast<std::uint8_t *>(av().mallocz(static_cast<std::size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata)
            return nullptr;
        std::copy(track.codecConfig.begin(), track.codecConfig.end(), ctx->extradata);
        ctx->extradata_size = size;
    }
    const int ret = av().open(ctx.get(), decoder, nullptr);
    if (ret < 0) {
        qCDebug(lcVideoDecoder) << "open:" << avError(ret);
        return nullptr;
    }
    return ctx;
}

// The picture an opened decoder makes of one sample, sent as a key frame and
// drained; null when it makes none.
std::unique_ptr<AVFrame, FrameDeleter> decodeOne(AVCodecContext *ctx, const std::vector<std::uint8_t> &sample)
{
    std::unique_ptr<AVPacket, PacketDeleter> packet(av().packetAlloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av().frameAlloc());
    if (!packet || !frame || av().newPacket(packet.get(), static_cast<int>(sample.size())) < 0)
        return nullptr;
    std::copy(sample.begin(), sample.end(), packet->data);
    packet->flags |= AV_PKT_FLAG_KEY;

    int ret = av().sendPacket(ctx, packet.get());
    if (ret < 0) {
        qCDebug(lcVideoDecoder) << "send:" << avError(ret);
        return nullptr;
    }
    // Drain: a decoder with reordering holds the picture until told that no
    // more data comes.
    av().sendPacket(ctx, nullptr);
    ret = av().receiveFrame(ctx, frame.get());
    if (ret < 0) {
        qCDebug(lcVideoDecoder) << "receive:" << avError(ret);
        return nullptr;
    }
    return frame;
}

} // namespace

bool videoDecoderLibraryLoaded()
{
    return av().loaded();
}

bool hasVideoDecoder(std::uint32_t codec)
{
    const AVCodecID id = codecIdFor(codec);
    return id != AV_CODEC_ID_NONE && av().loaded() && av().findDecoder(id) != nullptr;
}

FirstFrame decodeFirstFrame(const MovieVideoTrack &track, const std::vector<std::uint8_t> &sample)
{
    FirstFrame out;
    if (!av().loaded()) {
        out.result = FrameDecodeResult::libraryMissing;
        return out;
    }
    const AVCodecID id = codecIdFor(track.codec);
    const AVCodec *decoder = id == AV_CODEC_ID_NONE ? nullptr : av().findDecoder(id);
    if (!decoder) {
        out.result = FrameDecodeResult::noDecoder;
        return out;
    }
    if (sample.empty() || sample.size() > maxVideoSampleSize)
        return out;
    const CodecContextPtr ctx = openDecoder(decoder, track);
    if (!ctx)
        return out;
    const std::unique_ptr<AVFrame, FrameDeleter> frame = decodeOne(ctx.get(), sample);
    if (!frame)
        return out;
    if (frame->width <= 0 || frame->height <= 0 || frame->decode_error_flags != 0
        || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
        qCDebug(lcVideoDecoder) << "picture damaged: flags" << frame->decode_error_flags << frame->flags;
        return out;
    }
    out.result = FrameDecodeResult::ok;
    out.width = frame->width;
    out.height = frame->height;
    return out;
}

void prepareVideoDecoder()
{
    if (!av().loaded())
        return;
    // Opening a decoder once builds its static tables; an iPhone's movie is
    // H.264 or HEVC.
    for (const AVCodecID id : {AV_CODEC_ID_H264, AV_CODEC_ID_HEVC}) {
        const AVCodec *decoder = av().findDecoder(id);
        if (!decoder)
            continue;
        const CodecContextPtr ctx(av().allocContext(decoder));
        if (!ctx)
            continue;
        ctx->thread_count = 1;
        ctx->log_level_offset = AV_LOG_TRACE * 2;
        av().open(ctx.get(), decoder, nullptr);
    }
}

} // namespace jiyu::media
