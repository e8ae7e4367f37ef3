#include "videodecoder.h"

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

// A movie no Live Photo comes in is larger than 8K; the decoder refuses to
// allocate pictures beyond this whatever the bitstream declares.
constexpr std::int64_t maxFramePixels = 7680LL * 4320LL;

struct CodecContextDeleter {
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};

QString avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromLocal8Bit(text);
}

} // namespace

bool hasVideoDecoder(std::uint32_t codec)
{
    const AVCodecID id = codecIdFor(codec);
    return id != AV_CODEC_ID_NONE && avcodec_find_decoder(id) != nullptr;
}

FirstFrame decodeFirstFrame(ByteSource &movie, const MovieVideoTrack &track, const std::atomic<bool> *cancelled)
{
    FirstFrame out;
    const AVCodecID id = codecIdFor(track.codec);
    const AVCodec *decoder = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
    if (!decoder) {
        out.result = FrameDecodeResult::noDecoder;
        return out;
    }
    if (track.sampleTable != SampleTableState::ok || track.firstSyncSize == 0
        || track.firstSyncSize > maxFirstSampleSize)
        return out;

    std::unique_ptr<AVCodecContext, CodecContextDeleter> ctx(avcodec_alloc_context3(decoder));
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!ctx || !packet || !frame)
        return out;

    // The mov tables hold tags as read little-endian from the file; ProRes
    // tells its profiles apart by it.
    const std::uint32_t c = track.codec;
    ctx->codec_tag = (c >> 24) | ((c >> 8) & 0xFF00) | ((c << 8) & 0xFF0000) | (c << 24);
    ctx->width = track.width;
    ctx->height = track.height;
    ctx->thread_count = 1;  // one picture: threads would only add start-up and memory
    ctx->max_pixels = maxFramePixels;
    // Damage the decoder would conceal is a failure here: the picture must be
    // what the file holds.
    ctx->err_recognition = AV_EF_EXPLODE;
    // The decoder's complaints about a bad file are ours to report, once, as
    // a failed check; moved below the levels anyone prints.
    ctx->log_level_offset = AV_LOG_TRACE * 2;
    if (!track.codecConfig.empty()) {
        const auto size = static_cast<int>(track.codecConfig.size());
        ctx->extradata = static_cast<std::uint8_t *>(av_mallocz(static_cast<std::size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx->extradata)
            return out;
        std::copy(track.codecConfig.begin(), track.codecConfig.end(), ctx->extradata);
        ctx->extradata_size = size;
    }
    int ret = avcodec_open2(ctx.get(), decoder, nullptr);
    if (ret < 0) {
        qCDebug(lcVideoDecoder) << "open:" << avError(ret);
        return out;
    }

    if (av_new_packet(packet.get(), static_cast<int>(track.firstSyncSize)) < 0)
        return out;
    if (movie.readAt(track.firstSyncOffset, packet->data, track.firstSyncSize) != track.firstSyncSize) {
        out.result = cancelled && cancelled->load() ? FrameDecodeResult::cancelled : FrameDecodeResult::undecodable;
        return out;
    }
    packet->flags |= AV_PKT_FLAG_KEY;

    ret = avcodec_send_packet(ctx.get(), packet.get());
    if (ret < 0) {
        qCDebug(lcVideoDecoder) << "send:" << avError(ret);
        return out;
    }
    // Drain: a decoder with reordering holds the picture until told that no
    // more data comes.
    avcodec_send_packet(ctx.get(), nullptr);
    ret = avcodec_receive_frame(ctx.get(), frame.get());
    if (ret < 0) {
        qCDebug(lcVideoDecoder) << "receive:" << avError(ret);
        return out;
    }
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

} // namespace jiyu::media
