/*
 * Decides whether a photo and a movie form a Live Photo by reading only their metadata. The photo
 * must be a JPEG whose Apple MakerNote carries a usable content identifier. The movie must be
 * QuickTime, have a video track FFmpeg can decode, and carry the same identifier. Each file is
 * read through a FileSource capped by a per-file byte budget and watching the cancellation flag,
 * and the bytes read go into the stats. Any failure logs its reason and returns null with the
 * failure recorded; a set cancellation flag replaces whatever reason was found.
 */
#include "livephotoreader.h"

#include "bytesource.h"
#include "jpegmakernote.h"
#include "quicktimemeta.h"

#include <QLoggingCategory>

#include <algorithm>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

// Debug messages in this category appear only when the category is enabled.
Q_LOGGING_CATEGORY(lcLivePhotoReader, "jiyu.platform.livephotoreader")

namespace jiyu::platform {

namespace {

// Safety net over the parsers' own bounds: no file can make one check read
// more than this, whatever its layout.
constexpr std::uint64_t readBudgetPerFile = 4 * 1024 * 1024;

// Identifiers are UUID strings; anything outside printable ASCII is not one a
// camera wrote, and refusing it keeps odd bytes out of logs and the library.
bool isUsableIdentifier(const std::optional<std::string> &id)
{
    // Rejects a missing value, an empty one, one longer than maxContentIdentifierLength, and any
    // byte outside 0x20..0x7E. Where char is signed, bytes of 0x80 and above are negative and fail
    // the first test.
    return id && !id->empty() && id->size() <= maxContentIdentifierLength
        && std::all_of(id->begin(), id->end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// True only when FFmpeg maps the tag to a codec ID and this build has a decoder for that codec.
bool hasDecoder(std::uint32_t codecTag)
{
    // The mov tables store tags as read little-endian from the file.
    const unsigned int tag = (codecTag >> 24) | ((codecTag >> 8) & 0xFF00) | ((codecTag << 8) & 0xFF0000) | (codecTag << 24);
    // av_codec_get_id takes a null-terminated list of tables.
    const AVCodecTag *const tables[] = {avformat_get_mov_video_tags(), nullptr};
    const AVCodecID id = av_codec_get_id(tables, tag);
    return id != AV_CODEC_ID_NONE && avcodec_find_decoder(id) != nullptr;
}

} // namespace

const char *toString(LivePhotoReadFailure failure)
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
    // Reached only by a value that is none of the enumerators, such as one cast from an integer.
    return "unknown";
}

LivePhotoPtr readLivePhoto(const std::filesystem::path &photo, const std::filesystem::path &movie,
                           const std::atomic<bool> *cancelled, LivePhotoReadStats *stats)
{
    // The local sink lets the code write st unconditionally when the caller passes no stats;
    // resetting it means a reused struct carries no counts from an earlier call.
    LivePhotoReadStats local;
    LivePhotoReadStats &st = stats ? *stats : local;
    st = {};
    const auto fail = [&](LivePhotoReadFailure why) -> LivePhotoPtr {
        // The flag is rechecked because a read cut short by cancellation surfaces as an ordinary
        // parse failure.
        st.failure = cancelled && cancelled->load() ? LivePhotoReadFailure::cancelled : why;
        qCDebug(lcLivePhotoReader) << "not a Live Photo:" << toString(st.failure);
        return nullptr;
    };

    // Both files get the same budget, each counted separately by its own source.
    FileSource photoSource(photo, cancelled, readBudgetPerFile);
    if (!photoSource.isOpen())
        return fail(LivePhotoReadFailure::photoUnreadable);
    const JpegMetadata jpeg = readJpegMetadata(photoSource);
    // Recorded before the checks, so a failed read still reports how many bytes it took.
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
    // The first track with a decoder is used; its size and rotation feed the result, and later
    // tracks are ignored.
    const auto video = std::find_if(mov.videoTracks.begin(), mov.videoTracks.end(),
                                    [](const MovieVideoTrack &t) { return hasDecoder(t.codec); });
    if (video == mov.videoTracks.end())
        return fail(LivePhotoReadFailure::movieWithoutVideo);
    if (!isUsableIdentifier(mov.contentIdentifier))
        return fail(LivePhotoReadFailure::movieWithoutIdentifier);
    // The identifiers are compared byte for byte, with no case folding.
    if (*mov.contentIdentifier != *jpeg.appleMakerNote.contentIdentifier)
        return fail(LivePhotoReadFailure::identifiersDiffer);
    // A final check, since both files may have parsed fully before the flag was set.
    if (cancelled && cancelled->load())
        return fail(LivePhotoReadFailure::cancelled);

    auto live = std::make_shared<LivePhoto>();
    live->photo = photo;
    live->movie = movie;
    // fromLatin1 loses nothing here because the identifier was checked to be printable ASCII.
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

} // namespace jiyu::platform
