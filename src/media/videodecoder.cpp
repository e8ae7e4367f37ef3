#include "videodecoder.h"

#include "videosamples.h"

#include "posix/sharedlibrary.h"

#include <QLoggingCategory>

#include <algorithm>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

Q_LOGGING_CATEGORY(lcVideoDecoder, "jiyu.media.videodecoder", QtInfoMsg)

namespace jiyu::media {

namespace {

// The sample entry types cameras and editors write for the formats a Live
// Photo's movie comes in, with the decoder each needs.
AVCodecID codecIdFor(std::uint32_t codec)
{
    switch (codec) {
    case fourcc("avc1"): case fourcc("avc3"):
        return AV_CODEC_ID_H264;
    case fourcc("hvc1"): case fourcc("hev1"): case fourcc("dvh1"): case fourcc("dvhe"):
        return AV_CODEC_ID_HEVC;
    case fourcc("jpeg"): case fourcc("mjpa"):
        return AV_CODEC_ID_MJPEG;
    case fourcc("apch"): case fourcc("apcn"): case fourcc("apcs"): case fourcc("apco"):
    case fourcc("ap4h"): case fourcc("ap4x"):
        return AV_CODEC_ID_PRORES;
    case fourcc("mp4v"):
        return AV_CODEC_ID_MPEG4;
    default:
        return AV_CODEC_ID_NONE;
    }
}

// libavcodec is loaded on first use, on the worker that verifies, rather than
// linked: linked, it and its hundred-odd dependent libraries would be loaded
// and relocated before the window's first frame (over 100 ms). The sonames
// are those of the major versions whose ABI the headers describe; the
// packages that hold them are installed by scripts/deps.sh. When one is
// missing, that is said once, as an installation fault.
class AvLibrary final {
public:
    static const AvLibrary &instance()
    {
        static const AvLibrary library;
        return library;
    }

    bool loaded() const { return loaded_; }

    decltype(&avcodec_find_decoder) findDecoder = nullptr;
    decltype(&avcodec_alloc_context3) allocContext = nullptr;
    decltype(&avcodec_free_context) freeContext = nullptr;
    decltype(&avcodec_open2) open = nullptr;
    decltype(&avcodec_send_packet) sendPacket = nullptr;
    decltype(&avcodec_receive_frame) receiveFrame = nullptr;
    decltype(&av_packet_alloc) packetAlloc = nullptr;
    decltype(&av_packet_free) packetFree = nullptr;
    decltype(&av_new_packet) newPacket = nullptr;
    decltype(&av_frame_alloc) frameAlloc = nullptr;
    decltype(&av_frame_free) frameFree = nullptr;
    decltype(&av_mallocz) mallocz = nullptr;
    decltype(&av_strerror) strerror = nullptr;

private:
    AvLibrary()
    {
        const posix::SharedLibrary avutil = load("libavutil", LIBAVUTIL_VERSION_MAJOR);
        if (!avutil.loaded())
            return;
        const posix::SharedLibrary avcodec = load("libavcodec", LIBAVCODEC_VERSION_MAJOR);
        if (!avcodec.loaded())
            return;
        loaded_ = avcodec.resolve(findDecoder, "avcodec_find_decoder")
            && avcodec.resolve(allocContext, "avcodec_alloc_context3") && avcodec.resolve(freeContext, "avcodec_free_context")
            && avcodec.resolve(open, "avcodec_open2") && avcodec.resolve(sendPacket, "avcodec_send_packet")
            && avcodec.resolve(receiveFrame, "avcodec_receive_frame") && avcodec.resolve(packetAlloc, "av_packet_alloc")
            && avcodec.resolve(packetFree, "av_packet_free") && avcodec.resolve(newPacket, "av_new_packet")
            && avutil.resolve(frameAlloc, "av_frame_alloc") && avutil.resolve(frameFree, "av_frame_free")
            && avutil.resolve(mallocz, "av_mallocz") && avutil.resolve(strerror, "av_strerror");
        if (!loaded_)
            qCWarning(lcVideoDecoder).noquote() << "libavcodec.so." + QString::number(LIBAVCODEC_VERSION_MAJOR)
                                                << "lacks a function:"
                                                << QString::fromStdString(posix::SharedLibrary::lastError());
    }

    // FFmpeg's library of that name and major version (Debian packages name
    // them alike), or a warning that names the package to install.
    static posix::SharedLibrary load(const char *name, int major)
    {
        const QString soname = QString::fromLatin1(name) + ".so." + QString::number(major);
        posix::SharedLibrary library(soname.toLatin1().constData());
        if (!library.loaded())
            qCWarning(lcVideoDecoder).noquote()
                << QStringLiteral("cannot load %1 (FFmpeg's %2, Debian package %2%3): no movie can be checked until it is installed")
                       .arg(soname, QLatin1String(name), QString::number(major));
        return library;
    }

    ~AvLibrary() = default;
    AvLibrary(const AvLibrary &) = delete;
    AvLibrary &operator=(const AvLibrary &) = delete;

    bool loaded_ = false;
};

const AvLibrary &av()
{
    return AvLibrary::instance();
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
    ctx->thread_count = 1;  // one picture: threads would only add start-up and memory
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
        ctx->extradata = static_cast<std::uint8_t *>(av().mallocz(static_cast<std::size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE));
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
