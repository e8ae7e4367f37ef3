#include "livephotoreader.h"

#include "bytesource.h"
#include "jpegmakernote.h"
#include "quicktimemeta.h"
#include "stilldecoder.h"
#include "videodecoder.h"
#include "videosamples.h"

#include "posix/sha256.h"
#include "posix/threads.h"

#include <QImage>
#include <QLoggingCategory>
#include <QMutex>
#include <QMutexLocker>

#include <algorithm>
#include <string>

Q_LOGGING_CATEGORY(lcLivePhotoReader, "jiyu.media.livephotoreader", QtInfoMsg)

namespace jiyu::media {

namespace {

// Safety net over the parsers' own bounds: no movie can make the metadata
// walk read more than this, whatever its layout. The full check adds the one
// sample it decodes.
constexpr std::uint64_t metadataReadBudget = 4 * 1024 * 1024;
// The full check reads the whole photo; a JPEG of the largest still taken
// (maxStillPixels) at the highest quality stays below this.
constexpr std::uint64_t photoReadBudget = 256ull * 1024 * 1024;

// The SHA-256 of a file as FileSource hands it over, every byte once, in order.
class Sha256Sink final : public PrefixSink {
public:
    void take(const std::uint8_t *data, std::size_t size) override
    {
        sha_.update(data, size);
        hashed_ += size;
    }

    std::uint64_t hashed() const { return hashed_; }
    std::optional<platform::Sha256Digest> finish() { return sha_.finish(); }

private:
    posix::Sha256 sha_;
    std::uint64_t hashed_ = 0;
};

// Identifiers are UUID strings; anything outside printable ASCII is not one a
// camera wrote, and refusing it keeps odd bytes out of logs and the library.
bool isUsableIdentifier(const std::optional<std::string> &id)
{
    return id && !id->empty() && id->size() <= maxContentIdentifierLength
        && std::all_of(id->begin(), id->end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// What the metadata check found, for the full check to go on from.
struct CheckedPair {
    JpegMetadata jpeg;
    MovieMetadata movie;
    std::size_t videoTrack = 0;
    std::shared_ptr<LivePhoto> live;
};

class PairCheck {
public:
    PairCheck(const std::filesystem::path &photo, const std::filesystem::path &movie,
              const std::atomic<bool> *cancelled, LivePhotoReadStats &stats, std::uint64_t photoBudget,
              std::uint64_t movieBudget)
        : photoPath_(photo)
        , moviePath_(movie)
        , cancelled_(cancelled)
        , stats_(stats)
        , photo_(photo, cancelled, photoBudget)
        , movie_(movie, cancelled, movieBudget)
    {
        stats_ = {};
    }

    ~PairCheck() { count(); }
    PairCheck(const PairCheck &) = delete;
    PairCheck &operator=(const PairCheck &) = delete;

    FileSource &photo() { return photo_; }
    FileSource &movie() { return movie_; }

    LivePhotoPtr fail(LivePhotoReadFailure why)
    {
        count();
        stats_.failure = cancelled_ && cancelled_->load() ? LivePhotoReadFailure::cancelled : why;
        qCDebug(lcLivePhotoReader) << "not a Live Photo:" << describe(stats_.failure);
        return nullptr;
    }

    bool isCancelled() const { return cancelled_ && cancelled_->load(); }

    void count()
    {
        stats_.photoBytesRead = photo_.bytesRead();
        stats_.movieBytesRead = movie_.bytesRead();
    }

    // The metadata check. Fails (with the reason in the stats) or fills `out`.
    bool checkMetadata(CheckedPair &out)
    {
        if (!photo_.isOpen())
            return fail(LivePhotoReadFailure::photoUnreadable), false;
        out.jpeg = readJpegMetadata(photo_);
        const JpegMetadata &jpeg = out.jpeg;
        if (!jpeg.isJpeg)
            return fail(LivePhotoReadFailure::photoNotJpeg), false;
        if (!jpeg.appleMakerNote.valid)
            return fail(LivePhotoReadFailure::photoWithoutAppleMakerNote), false;
        if (!isUsableIdentifier(jpeg.appleMakerNote.contentIdentifier))
            return fail(LivePhotoReadFailure::photoWithoutIdentifier), false;

        if (!movie_.isOpen())
            return fail(LivePhotoReadFailure::movieUnreadable), false;
        out.movie = readMovieMetadata(movie_);
        const MovieMetadata &mov = out.movie;
        if (!mov.isQuickTime)
            return fail(LivePhotoReadFailure::movieNotQuickTime), false;
        if (mov.structureRefused)
            return fail(LivePhotoReadFailure::movieStructureRefused), false;
        if (!videoDecoderLibraryLoaded())
            return fail(LivePhotoReadFailure::videoDecoderMissing), false;
        const auto video = std::find_if(mov.videoTracks.begin(), mov.videoTracks.end(),
                                        [](const MovieVideoTrack &t) { return hasVideoDecoder(t.codec); });
        if (video == mov.videoTracks.end())
            return fail(LivePhotoReadFailure::movieWithoutVideo), false;
        out.videoTrack = static_cast<std::size_t>(video - mov.videoTracks.begin());
        if (!isUsableIdentifier(mov.contentIdentifier))
            return fail(LivePhotoReadFailure::movieWithoutIdentifier), false;
        if (*mov.contentIdentifier != *jpeg.appleMakerNote.contentIdentifier)
            return fail(LivePhotoReadFailure::identifiersDiffer), false;
        if (isCancelled())
            return fail(LivePhotoReadFailure::cancelled), false;

        auto live = std::make_shared<LivePhoto>();
        live->photo = photoPath_;
        live->movie = moviePath_;
        live->contentIdentifier =
            QString::fromLatin1(mov.contentIdentifier->data(), static_cast<qsizetype>(mov.contentIdentifier->size()));
        live->photoPixelSize = QSize(jpeg.width, jpeg.height);
        live->photoOrientation = jpeg.orientation;
        live->videoPixelSize = QSize(video->width, video->height);
        live->videoRotationDegrees = video->rotationDegrees;
        live->durationMicros = mov.durationMicros;
        live->stillImageTimeMicros = mov.stillImageTimeMicros;
        out.live = std::move(live);
        return true;
    }

private:
    std::filesystem::path photoPath_;
    std::filesystem::path moviePath_;
    const std::atomic<bool> *cancelled_;
    LivePhotoReadStats &stats_;
    FileSource photo_;
    FileSource movie_;
};


// A pair found among those verified before, answered with the names asked
// about (the same files may be asked about under other names: a link).
LivePhotoPtr rememberedAnswer(const VerifiedPairs &remembered, const FileIdentity &photoId, const FileIdentity &movieId,
                              const std::filesystem::path &photo, const std::filesystem::path &movie)
{
    LivePhotoPtr known = remembered.find(photoId, movieId);
    if (!known || (known->photo == photo && known->movie == movie))
        return known;
    auto renamed = std::make_shared<LivePhoto>(*known);
    renamed->photo = photo;
    renamed->movie = movie;
    return renamed;
}

// The movie's part of the full read.
struct MovieRead {
    VideoSweep sweep;
    FirstFrame frame;
    bool whole = false;
};

// Everything the full check read, for judging and sealing.
struct FullRead {
    Sha256Sink photoDigest;
    Sha256Sink movieDigest;
    CheckedPair pair;
    DecodedStill still;
    bool photoWhole = false;
    MovieRead movie;
};

// The movie is read once, from its start, in large blocks: every video
// sample is judged from those bytes as they pass, and the digest takes the
// same bytes. The first picture is decoded, on a thread of its own, from the
// copy of its sample the sweep kept, as soon as the sweep has passed it: the
// still, the sweep and the decoder run side by side.
MovieRead readMovie(FileSource &movie, const MovieVideoTrack &video, Sha256Sink &digest)
{
    MovieRead read;
    posix::Awaited<FirstFrame> frameFuture;
    movie.followPrefix(&digest);
    read.sweep = sweepVideoSamples(
        movie, video, [&frameFuture, &video](std::shared_ptr<const std::vector<std::uint8_t>> sample) {
            frameFuture =
                posix::runAside([&video, sample = std::move(sample)] { return decodeFirstFrame(video, *sample); });
        });
    if (read.sweep.verdict == SampleVerdict::ok && read.sweep.readWhole)
        read.whole = movie.readRest();
    if (frameFuture.valid())
        read.frame = frameFuture.get();
    return read;
}

// The metadata check, then both files read whole: the still decoded here
// while the movie is read and its first picture decoded aside, each from its
// own file, so that together they take about as long as the slower one.
// False, with the reason recorded, when the pair fails before that.
bool readBoth(PairCheck &check, QSize stillBox, FullRead &read)
{
    // The photo's digest follows its reads from the first: the metadata walk
    // and the decoder read it from its start, and the digest takes each byte
    // as the first of them reaches it.
    check.photo().followPrefix(&read.photoDigest);
    if (!check.checkMetadata(read.pair))
        return false;
    if (check.photo().size() > photoReadBudget)
        return check.fail(LivePhotoReadFailure::photoTooLarge), false;
    if (check.movie().size() > maxMovieBytes)
        return check.fail(LivePhotoReadFailure::movieTooLarge), false;
    check.movie().extendBudget(check.movie().size());
    const MovieVideoTrack &video = read.pair.movie.videoTracks[read.pair.videoTrack];
    if (video.sampleTable != SampleTableState::ok)
        return check.fail(LivePhotoReadFailure::movieSamplesInvalid), false;

    // Without a thread to spare the movie is read when its result is asked
    // for, after the still.
    posix::Awaited<MovieRead> movieFuture = posix::runAside(
        [&movie = check.movie(), &video, &digest = read.movieDigest] { return readMovie(movie, video, digest); });
    read.still = decodeStill(check.photo(), read.pair.jpeg.orientation, stillBox);
    read.photoWhole = read.still.result == StillDecodeResult::ok && check.photo().readRest();
    // A refused still decides the answer: the movie need not be read on.
    if (!read.photoWhole)
        check.movie().stop();
    read.movie = movieFuture.get();
    return true;
}

// What the decoders and the sample sweep said, in the order the reasons are
// told: the still first, then the samples, then the first picture.
LivePhotoReadFailure judge(const FullRead &read)
{
    switch (read.still.result) {
    case StillDecodeResult::ok: break;
    case StillDecodeResult::tooLarge: return LivePhotoReadFailure::photoTooLarge;
    case StillDecodeResult::undecodable: return LivePhotoReadFailure::photoUndecodable;
    }
    const VideoSweep &sweep = read.movie.sweep;
    switch (sweep.verdict) {
    case SampleVerdict::ok: break;
    case SampleVerdict::malformed:
        qCDebug(lcLivePhotoReader) << "video sample" << sweep.failedSample << "malformed";
        return LivePhotoReadFailure::movieSampleMalformed;
    case SampleVerdict::tooLarge:
        qCDebug(lcLivePhotoReader) << "video sample" << sweep.failedSample << "declares too large a picture";
        return LivePhotoReadFailure::movieFrameTooLarge;
    }
    if (!sweep.readWhole)
        return LivePhotoReadFailure::movieChangedWhileRead; // or cancelled: PairCheck::fail() tells
    switch (read.movie.frame.result) {
    case FrameDecodeResult::ok: break;
    case FrameDecodeResult::libraryMissing: return LivePhotoReadFailure::videoDecoderMissing;
    case FrameDecodeResult::noDecoder: return LivePhotoReadFailure::movieWithoutVideo;
    case FrameDecodeResult::undecodable: return LivePhotoReadFailure::movieVideoUndecodable;
    }
    return LivePhotoReadFailure::none;
}

// Read whole, to the size it had when opened, and still the same file in the
// same state: else what was judged and hashed is not what is there.
bool unchanged(FileSource &file, const Sha256Sink &digest, const std::optional<FileIdentity> &before)
{
    const std::optional<FileIdentity> after = file.identity();
    return before && after && *after == *before && file.prefixEnd() == after->size && digest.hashed() == after->size;
}

// The answer for a pair judged sound: both files, unchanged since they were
// opened, sealed with their digests and descriptors; null, with the reason
// recorded, when either changed on the way.
LivePhotoPtr seal(PairCheck &check, FullRead &read, const std::optional<FileIdentity> &photoId,
                  const std::optional<FileIdentity> &movieId)
{
    if (!read.photoWhole || !unchanged(check.photo(), read.photoDigest, photoId))
        return check.fail(LivePhotoReadFailure::photoChangedWhileRead);
    if (!read.movie.whole || !unchanged(check.movie(), read.movieDigest, movieId))
        return check.fail(LivePhotoReadFailure::movieChangedWhileRead);
    const std::optional<platform::Sha256Digest> photoSha = read.photoDigest.finish();
    const std::optional<platform::Sha256Digest> movieSha = read.movieDigest.finish();
    if (!photoSha || !movieSha) {
        qCWarning(lcLivePhotoReader) << "SHA-256 unavailable from libcrypto";
        return check.fail(LivePhotoReadFailure::photoUnreadable);
    }
    check.count();

    const std::shared_ptr<LivePhoto> &live = read.pair.live;
    live->still = std::make_shared<const QImage>(std::move(read.still.image));
    live->photoFile = std::make_shared<const platform::VerifiedFile>(live->photo, check.photo().releaseDescriptor(),
                                                                     photoId->size, *photoSha);
    live->movieFile = std::make_shared<const platform::VerifiedFile>(live->movie, check.movie().releaseDescriptor(),
                                                                     movieId->size, *movieSha);
    qCDebug(lcLivePhotoReader) << "verified; still decoded at" << read.still.scaleEighths << "/ 8, first picture"
                               << read.movie.frame.width << "x" << read.movie.frame.height;
    return live;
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
    case LivePhotoReadFailure::movieStructureRefused: return "movie's atoms nested too deep, too many or overrunning";
    case LivePhotoReadFailure::movieWithoutVideo: return "movie without decodable video";
    case LivePhotoReadFailure::movieWithoutIdentifier: return "movie without content identifier";
    case LivePhotoReadFailure::identifiersDiffer: return "content identifiers differ";
    case LivePhotoReadFailure::photoTooLarge: return "photo too large to decode";
    case LivePhotoReadFailure::photoUndecodable: return "photo does not decode";
    case LivePhotoReadFailure::movieSamplesInvalid: return "movie's video samples missing or outside the file";
    case LivePhotoReadFailure::movieSampleMalformed: return "movie's video samples malformed";
    case LivePhotoReadFailure::movieFrameTooLarge:
        return "movie's video declares a picture beyond 8K or a larger one midway";
    case LivePhotoReadFailure::movieVideoUndecodable: return "movie's first picture does not decode";
    case LivePhotoReadFailure::movieTooLarge: return "movie larger than is read whole";
    case LivePhotoReadFailure::photoChangedWhileRead: return "photo changed while it was read";
    case LivePhotoReadFailure::movieChangedWhileRead: return "movie changed while it was read";
    case LivePhotoReadFailure::videoDecoderMissing: return "libavcodec missing (an installation fault)";
    }
    return "unknown";
}

LivePhotoPtr readLivePhoto(const std::filesystem::path &photo, const std::filesystem::path &movie,
                           const std::atomic<bool> *cancelled, LivePhotoReadStats *stats, VerifiedPairs *remembered,
                           QSize stillBox)
{
    LivePhotoReadStats local;
    LivePhotoReadStats &st = stats ? *stats : local;
    // The photo's budget covers its metadata walk, the decoder's pass from
    // its start and the rest after the image data; the movie's grows to its
    // size once its metadata has been found sound.
    PairCheck check(photo, movie, cancelled, st, photoReadBudget + metadataReadBudget, metadataReadBudget);

    // Identities are taken from the open files, before anything is read, and
    // again after they have been read whole: a file changed in between fails
    // the check, and what is remembered below never stands for a later state.
    const std::optional<FileIdentity> photoId = check.photo().identity();
    const std::optional<FileIdentity> movieId = check.movie().identity();
    if (remembered && photoId && movieId) {
        if (LivePhotoPtr known = rememberedAnswer(*remembered, *photoId, *movieId, photo, movie)) {
            st.remembered = true;
            return known;
        }
    }

    FullRead read;
    if (!readBoth(check, stillBox, read))
        return nullptr;
    if (const LivePhotoReadFailure failure = judge(read); failure != LivePhotoReadFailure::none)
        return check.fail(failure);
    if (check.isCancelled())
        return check.fail(LivePhotoReadFailure::cancelled);
    LivePhotoPtr live = seal(check, read, photoId, movieId);
    if (live && remembered)
        remembered->remember(*photoId, *movieId, live);
    return live;
}

} // namespace jiyu::media
