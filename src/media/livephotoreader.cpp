#include "livephotoreader.h"

#include "bytesource.h"
#include "jpegmakernote.h"
#include "quicktimemeta.h"

#include <QLoggingCategory>

#include <algorithm>
#include <string>
#include <string_view>

#include <dlfcn.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

Q_LOGGING_CATEGORY(lcLivePhotoReader, "jiyu.platform.livephotoreader", QtInfoMsg)

namespace jiyu::media {

namespace {

// Safety net over the parsers' own bounds: no file can make one check read
// more than this, whatever its layout.
constexpr std::uint64_t readBudgetPerFile = 4 * 1024 * 1024;

// Identifiers are UUID strings; anything outside printable ASCII is not one a
// camera wrote, and refusing it keeps odd bytes out of logs and the library.
bool isUsableIdentifier(const std::optional<std::string> &id)
{
    return id && !id->empty() && id->size() <= maxContentIdentifierLength
        && std::all_of(id->begin(), id->end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// FFmpeg is loaded on first use, on the worker that verifies: linked into the
// program, its hundred-odd dependent libraries would be loaded and relocated
// before the window's first frame.
class FfmpegCodecs final {
public:
    static const FfmpegCodecs &instance()
    {
        static const FfmpegCodecs codecs;
        return codecs;
    }

    bool hasDecoderForMovTag(unsigned int tag) const
    {
        if (!movVideoTags_ || !codecGetId_ || !findDecoder_)
            return false;
        const AVCodecTag *const tables[] = {movVideoTags_(), nullptr};
        const AVCodecID id = codecGetId_(tables, tag);
        return id != AV_CODEC_ID_NONE && findDecoder_(id) != nullptr;
    }

private:
    FfmpegCodecs()
    {
        // The major versions this was built against: their ABI is what the
        // declarations below describe.
        const std::string avformat = "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR);
        const std::string avcodec = "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR);
        avformat_ = ::dlopen(avformat.c_str(), RTLD_NOW | RTLD_LOCAL);
        avcodec_ = ::dlopen(avcodec.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!avformat_ || !avcodec_) {
            qCWarning(lcLivePhotoReader) << "FFmpeg is not available:" << ::dlerror();
            return;
        }
        movVideoTags_ = reinterpret_cast<decltype(movVideoTags_)>(::dlsym(avformat_, "avformat_get_mov_video_tags"));
        codecGetId_ = reinterpret_cast<decltype(codecGetId_)>(::dlsym(avformat_, "av_codec_get_id"));
        findDecoder_ = reinterpret_cast<decltype(findDecoder_)>(::dlsym(avcodec_, "avcodec_find_decoder"));
    }
    // Never unloaded: workers may still ask while the process ends.
    ~FfmpegCodecs() = default;
    FfmpegCodecs(const FfmpegCodecs &) = delete;
    FfmpegCodecs &operator=(const FfmpegCodecs &) = delete;

    void *avformat_ = nullptr;
    void *avcodec_ = nullptr;
    decltype(&avformat_get_mov_video_tags) movVideoTags_ = nullptr;
    decltype(&av_codec_get_id) codecGetId_ = nullptr;
    decltype(&avcodec_find_decoder) findDecoder_ = nullptr;
};

bool hasDecoder(std::uint32_t codecTag)
{
    // The mov tables store tags as read little-endian from the file.
    const unsigned int tag = (codecTag >> 24) | ((codecTag >> 8) & 0xFF00) | ((codecTag << 8) & 0xFF0000) | (codecTag << 24);
    return FfmpegCodecs::instance().hasDecoderForMovTag(tag);
}

} // namespace

const char *describe(LivePhotoReadFailure failure)
{
    switch (failure) {
    case LivePhotoReadFailure::none: return "none";
    case LivePhotoReadFailure::cancelled: return "cancelled";
    case LivePhotoReadFailure::photoUnreadable: return "photo unreadable";
    case LivePhotoReadFailure::photoNotJpeg: return "photo not a JPEG";
    case LivePhotoReadFailure::photoWithoutAppleMakerNote: return "photo without Apple MakerNote";
    case LivePhotoReadFailure::photoWithoutIdentifier: return "photo without content identifier";
    case LivePhotoReadFailure::movieUnreadable: return "movie unreadable";
    case LivePhotoReadFailure::movieNotQuickTime: return "movie not QuickTime";
    case LivePhotoReadFailure::movieWithoutVideo: return "movie without decodable video";
    case LivePhotoReadFailure::movieWithoutIdentifier: return "movie without content identifier";
    case LivePhotoReadFailure::identifiersDiffer: return "content identifiers differ";
    }
    return "unknown";
}

LivePhotoPtr readLivePhoto(const std::filesystem::path &photo, const std::filesystem::path &movie,
                           const std::atomic<bool> *cancelled, LivePhotoReadStats *stats)
{
    LivePhotoReadStats local;
    LivePhotoReadStats &st = stats ? *stats : local;
    st = {};
    const auto fail = [&](LivePhotoReadFailure why) -> LivePhotoPtr {
        st.failure = cancelled && cancelled->load() ? LivePhotoReadFailure::cancelled : why;
        qCDebug(lcLivePhotoReader) << "not a Live Photo:" << describe(st.failure);
        return nullptr;
    };

    FileSource photoSource(photo, cancelled, readBudgetPerFile);
    if (!photoSource.isOpen())
        return fail(LivePhotoReadFailure::photoUnreadable);
    const JpegMetadata jpeg = readJpegMetadata(photoSource);
    st.photoBytesRead = photoSource.bytesRead();
    if (!jpeg.isJpeg)
        return fail(LivePhotoReadFailure::photoNotJpeg);
    if (!jpeg.appleMakerNote.valid)
        return fail(LivePhotoReadFailure::photoWithoutAppleMakerNote);
    if (!isUsableIdentifier(jpeg.appleMakerNote.contentIdentifier))
        return fail(LivePhotoReadFailure::photoWithoutIdentifier);

    FileSource movieSource(movie, cancelled, readBudgetPerFile);
    if (!movieSource.isOpen())
        return fail(LivePhotoReadFailure::movieUnreadable);
    const MovieMetadata mov = readMovieMetadata(movieSource);
    st.movieBytesRead = movieSource.bytesRead();
    if (!mov.isQuickTime)
        return fail(LivePhotoReadFailure::movieNotQuickTime);
    const auto video = std::find_if(mov.videoTracks.begin(), mov.videoTracks.end(),
                                    [](const MovieVideoTrack &t) { return hasDecoder(t.codec); });
    if (video == mov.videoTracks.end())
        return fail(LivePhotoReadFailure::movieWithoutVideo);
    if (!isUsableIdentifier(mov.contentIdentifier))
        return fail(LivePhotoReadFailure::movieWithoutIdentifier);
    if (*mov.contentIdentifier != *jpeg.appleMakerNote.contentIdentifier)
        return fail(LivePhotoReadFailure::identifiersDiffer);
    if (cancelled && cancelled->load())
        return fail(LivePhotoReadFailure::cancelled);

    auto live = std::make_shared<LivePhoto>();
    live->photo = photo;
    live->movie = movie;
    live->contentIdentifier = QString::fromLatin1(mov.contentIdentifier->data(),
                                                  static_cast<qsizetype>(mov.contentIdentifier->size()));
    live->photoPixelSize = QSize(jpeg.width, jpeg.height);
    live->photoOrientation = jpeg.orientation;
    live->videoPixelSize = QSize(video->width, video->height);
    live->videoRotationDegrees = video->rotationDegrees;
    live->durationMicros = mov.durationMicros;
    live->stillImageTimeMicros = mov.stillImageTimeMicros;
    return live;
}

} // namespace jiyu::media
