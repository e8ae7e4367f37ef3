/*
 * Tests readLivePhoto end to end. It is handed a photo path and a movie path, and must either
 * return a verified pair or return null with a failure code in LivePhotoReadStats. A verified pair
 * carries the identifier, the sizes, a decoded still, and open file handles with their SHA-256
 * digests. Pairs come from a real fixture directory when one is configured, from byte-level
 * builders, or from ffmpeg when it is available. Data-driven rows then damage them one step at a
 * time, each naming the failure expected. Helpers edit movies sample by sample, so the damage
 * lands in media data while metadata stays sound. Other tests cover the sample checker alone, the
 * choice of still scale, the cache of verified pairs, cancellation, and what the held descriptors
 * still read after the files change on disk.
 */
#include "media/livephotoreader.h"
#include "media/quicktimemeta.h"
#include "media/stilldecoder.h"
#include "media/videosamples.h"
#include "support/livephotofixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

using namespace jiyu::platform;
using namespace jiyu::media;
using namespace jiyu::testing;

// Registered so these types can be test data columns and be read back with QFETCH.
Q_DECLARE_METATYPE(LivePhotoReadFailure)
Q_DECLARE_METATYPE(SampleVerdict)
Q_DECLARE_METATYPE(JpegRecipe)
Q_DECLARE_METATYPE(MovieRecipe)
Q_DECLARE_METATYPE(FfmpegMovieRecipe)

namespace jiyu::media {
// Lets QCOMPARE name the failures it compares.
char *toString(LivePhotoReadFailure failure)
{
    // QTest frees the string it receives with delete[], so describe's text is copied to the heap
    // with qstrdup.
    return qstrdup(describe(failure));
}
} // namespace jiyu::media

namespace {

// The identifier that both built files carry by default. Rows that need a disagreement pass a
// different one.
const QByteArray kId = "0B8D3E7A-52C4-4F19-9E2B-7C1D0A6F3B58";

// A JPEG recipe in which only the MakerNote kind and the content identifier vary. Everything else
// is left at the builder's defaults, which later tests read back through photoRecipe.size and
// photoRecipe.orientation.
JpegRecipe photo(MakerNoteKind kind = MakerNoteKind::apple, QByteArray id = kId)
{
    JpegRecipe recipe;
    recipe.makerNote = kind;
    recipe.contentIdentifier = std::move(id);
    return recipe;
}

// A movie recipe with the given identifier and a still-image time of half a second, which the
// built-pair rows expect back as 500,000 microseconds.
MovieRecipe movie(QByteArray id = kId)
{
    MovieRecipe recipe;
    recipe.contentIdentifier = std::move(id);
    recipe.stillImageTimeSeconds = 0.5;
    return recipe;
}

// Truncates the movie just before its last moov atom. lastIndexOf finds the type field, and four
// bytes back is the size field that opens the atom, so the whole atom goes, header included.
QByteArray withoutMoov(const QByteArray &movieBytes)
{
    // The builder puts `moov` last unless asked otherwise.
    const qsizetype at = movieBytes.lastIndexOf("moov") - 4;
    return movieBytes.left(at);
}

QByteArray sha256Of(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

// Copies the reader's digest array into a QByteArray so that it compares directly with
// QCryptographicHash output.
QByteArray digestBytes(const Sha256Digest &digest)
{
    return QByteArray(reinterpret_cast<const char *>(digest.data()), static_cast<qsizetype>(digest.size()));
}

// Everything the descriptor's file holds now, read with pread (its offset is shared).
QByteArray readThrough(int fd)
{
    QByteArray bytes;
    char block[65536];
    for (off_t at = 0;;) {
        // pread leaves the descriptor's shared offset where it was, so the reader's own handle is
        // undisturbed. The loop ends at end of file (0) or on an error (-1); either way, the bytes
        // gathered so far are returned.
        const ssize_t got = ::pread(fd, block, sizeof block, at);
        if (got <= 0)
            return bytes;
        bytes.append(block, got);
        at += got;
    }
}

// A file that cannot be opened yields an empty array rather than an error.
QByteArray fileBytes(const QString &name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// `movie` with each video sample from the `from`-th (0-based) on passed to
// `edit`, which may change its bytes but not their number (else: nothing).
QByteArray withSamplesEdited(const QByteArray &movie, qsizetype from, const std::function<void(QByteArray &)> &edit,
                             bool largestOnly = false)
{
    QByteArray out = movie;
    const QList<ByteSpan> spans = videoSampleSpans(movie);
    // The first pass finds the largest sample from from onward. Only a strictly larger size moves
    // the choice, so ties keep the earlier sample: for sizes 10, 30, 30, the first 30 wins.
    qsizetype largest = from;
    for (qsizetype i = from; i < spans.size(); ++i)
        largest = spans[i].size > spans[largest].size ? i : largest;
    // The spans come from the unedited movie and stay valid only because every edit keeps its
    // sample's length.
    for (qsizetype i = from; i < spans.size(); ++i) {
        if (largestOnly && i != largest)
            continue;
        QByteArray sample = out.mid(spans[i].offset, spans[i].size);
        edit(sample);
        // A resized sample would shift every later offset and the tables pointing at them, so the
        // whole result is abandoned and an empty movie is returned.
        if (sample.size() != spans[i].size)
            return {};
        out.replace(spans[i].offset, spans[i].size, sample);
    }
    return out;
}

// Only the largest of the samples from the `from`-th on edited.
QByteArray withLargestSampleEdited(const QByteArray &movie, qsizetype from,
                                   const std::function<void(QByteArray &)> &edit)
{
    return withSamplesEdited(movie, from, edit, true);
}

// A fixed seed, so every run produces the same bytes and a failing row fails the same way again.
void fillRandom(QByteArray &bytes)
{
    QRandomGenerator random(20261217);
    for (char &c : bytes)
        c = static_cast<char>(random.generate() & 0xFF);
}

// Most significant byte first: 0x01020304 becomes the bytes 01 02 03 04, the order of MP4 atom
// sizes and NAL length prefixes.
QByteArray bigEndian32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<char>(v >> (24 - 8 * i));
    return b;
}

// The sample's first NAL unit made one byte longer than the bytes it has left.
void lengthenFirstNalUnit(QByteArray &sample)
{
    // The first four bytes are read as a big-endian length prefix and written back one larger. For
    // example, a length of 1000 becomes 1001.
    quint32 length = 0;
    for (int i = 0; i < 4; ++i)
        length = length << 8 | static_cast<unsigned char>(sample[i]);
    sample.replace(0, 4, bigEndian32(length + 1));
}

// An H.264 sample of the same size, now holding `sps` and filler data.
void putInBandSps(QByteArray &sample, const QByteArray &sps)
{
    // Room left after two 4-byte length prefixes and the SPS. For a 100-byte sample and a 20-byte
    // SPS, this is 72 bytes: the second unit's header byte plus 71 bytes of 0xFF, which brings the
    // total back to 100.
    const qsizetype filler = sample.size() - 8 - sps.size();
    // Too small to hold both units. The sample is emptied instead, and for a non-empty sample the
    // changed length makes withSamplesEdited give up.
    if (filler < 1)
        return sample.clear();
    sample = bigEndian32(static_cast<quint32>(sps.size())) + sps + bigEndian32(static_cast<quint32>(filler)) + '\x0C'
        + QByteArray(filler - 1, '\xFF');
}

// Writes an ffmpeg movie into dir and returns its bytes. If writing fails, it returns an empty
// array, and the rows below then leave out that encoder's cases.
QByteArray ffmpegMovie(const QString &dir, const char *encoder, const char *tag)
{
    FfmpegMovieRecipe recipe;
    recipe.encoder = QString::fromLatin1(encoder);
    recipe.tag = QString::fromLatin1(tag);
    // The prores_ks encoder gets an empty pixel format; every other encoder is asked for 4:2:0.
    recipe.pixelFormat = recipe.encoder == QStringLiteral("prores_ks") ? QString() : QStringLiteral("yuv420p");
    const QString file = dir + QStringLiteral("/source-") + recipe.encoder + QStringLiteral(".mov");
    if (!writeFfmpegMovie(file, QString::fromLatin1(kId), recipe))
        return {};
    return fileBytes(file);
}

// A real 8x8 PNG for the row that names it .jpg, so that the check must judge by content and not
// by the file extension.
QByteArray pngBytes()
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

class TestLivePhotoReader final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void testVerifiesRealPair();
    void testRejectsRealPhotoWithForeignMovie();
    void testVerifiesBuiltPair_data();
    void testVerifiesBuiltPair();
    void testVerifiesFfmpegMovie_data();
    void testVerifiesFfmpegMovie();
    void testRejectsWhatIsNotALivePhoto_data();
    void testRejectsWhatIsNotALivePhoto();
    void testRejectsPairThatDoesNotPlay_data();
    void testRejectsPairThatDoesNotPlay();
    void testRejectsDamagedRealPair_data();
    void testRejectsDamagedRealPair();
    void testBoundsRealMovieStructure_data();
    void testBoundsRealMovieStructure();
    void testJudgesEachSampleByItsFormat_data();
    void testJudgesEachSampleByItsFormat();
    void testVerifiesMovieWith64BitChunkOffsets();
    void testChoosesSmallestScaleCoveringThePreview_data();
    void testChoosesSmallestScaleCoveringThePreview();
    void testRemembersVerifiedPairOnlyWhileFilesAreUnchanged();
    void testVerifiedAnswerCarriesWhatWasRead();
    void testRefusesNonRegularFilesWithoutHanging();
    void testOpensRawAndProtocolLikeNames();
    void testVerifiedFilesHoldTheBytesJudged_data();
    void testVerifiedFilesHoldTheBytesJudged();
    void testHugeMovieMetadataSkipsMediaDataAndFullReadCancels();
    void testCancelledReadGivesNothing();

private:
    // One directory for the whole test case. Rows reuse the same file names, so each row writes
    // its files before reading them.
    QTemporaryDir dir_;
    QString path(const QString &name) const { return dir_.filePath(name); }
};

void TestLivePhotoReader::testVerifiesRealPair()
{
    JIYU_REAL_PAIR_OR_SKIP(fixtures);
    LivePhotoReadStats stats;
    const std::filesystem::path photoPath = fsPath(fixtures + QStringLiteral("/test.JPG"));
    const std::filesystem::path moviePath = fsPath(fixtures + QStringLiteral("/test.mov"));
    const LivePhotoPtr live = readLivePhoto(photoPath, moviePath, nullptr, &stats);
    QVERIFY2(live, describe(stats.failure));
    QCOMPARE(live->photo, photoPath);
    QCOMPARE(live->movie, moviePath);
    QCOMPARE(live->contentIdentifier, QStringLiteral("17080089-0117-45A3-9948-DB051BBF87C0"));
    QCOMPARE(live->photoPixelSize, QSize(4032, 3024));
    // EXIF orientation 6, meaning the stored picture is turned. The still checked below stays in
    // stored orientation, landscape at 1008x756.
    QCOMPARE(live->photoOrientation, 6);
    QCOMPARE(live->videoPixelSize, QSize(1440, 1080));
    QCOMPARE(live->videoRotationDegrees, 90);
    QCOMPARE(live->durationMicros, std::optional<std::int64_t>(3'400'000));
    QCOMPARE(live->stillImageTimeMicros, std::optional<std::int64_t>(1'600'000));
    // Both read whole, once: the digests are of the files, the bytes counted no more than needed.
    QVERIFY(live->photoFile && live->movieFile);
    QCOMPARE(digestBytes(live->photoFile->sha256), sha256Of(fileBytes(fixtures + QStringLiteral("/test.JPG"))));
    QCOMPARE(digestBytes(live->movieFile->sha256), sha256Of(fileBytes(fixtures + QStringLiteral("/test.mov"))));
    QCOMPARE(live->movieFile->size,
             static_cast<std::uint64_t>(QFileInfo(fixtures + QStringLiteral("/test.mov")).size()));
    // At least the whole file, and at most 256 KiB more. The metadata walk may reread a little,
    // but the movie is not read twice.
    QVERIFY(stats.movieBytesRead >= live->movieFile->size);
    QVERIFY(stats.movieBytesRead < live->movieFile->size + 256 * 1024);

    // Decoded at 2/8, the smallest scale whose picture, turned upright
    // (756x1008), still covers its fit into the preview at scale 2 (540x720);
    // in stored orientation, and the real picture, as Qt's own reader decodes it.
    QVERIFY(live->still);
    QCOMPARE(live->still->size(), QSize(1008, 756));
    QImageReader reader(fixtures + QStringLiteral("/test.JPG"));
    reader.setAutoTransform(false);
    reader.setScaledSize(QSize(1008, 756));
    const QImage reference = reader.read().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(reference.size(), QSize(1008, 756));
    // Sampled on a coarse grid, stepping 97 rows and 101 columns. The largest per-channel
    // difference from Qt's decode must stay within 24, which allows for small differences between
    // the two decoders.
    int worst = 0;
    for (int y = 10; y < 756; y += 97)
        for (int x = 10; x < 1008; x += 101) {
            const QRgb a = live->still->pixel(x, y), b = reference.pixel(x, y);
            worst = std::max(
                {worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
        }
    QVERIFY2(worst <= 24, QByteArray::number(worst).constData());

    // For screens at scale 1 the preview needs half that each way: 1/8.
    const LivePhotoPtr forScaleOne = readLivePhoto(photoPath, moviePath, nullptr, nullptr, nullptr, QSize(380, 360));
    QVERIFY(forScaleOne && forScaleOne->still);
    QCOMPARE(forScaleOne->still->size(), QSize(504, 378));
}

void TestLivePhotoReader::testRejectsRealPhotoWithForeignMovie()
{
    JIYU_REAL_PAIR_OR_SKIP(fixtures);
    QVERIFY(writeFile(path(QStringLiteral("other.mov")), makeMovie(movie())));
    LivePhotoReadStats stats;
    QVERIFY(!readLivePhoto(fsPath(fixtures + QStringLiteral("/test.JPG")), fsPath(path(QStringLiteral("other.mov"))),
                           nullptr, &stats));
    // The real photo's identifier differs from kId, so the built movie's identifier cannot match
    // it.
    QCOMPARE(stats.failure, LivePhotoReadFailure::identifiersDiffer);
}

void TestLivePhotoReader::testVerifiesBuiltPair_data()
{
    QTest::addColumn<JpegRecipe>("photoRecipe");
    QTest::addColumn<MovieRecipe>("movieRecipe");
    QTest::addColumn<int>("rotation");
    QTest::addColumn<qint64>("stillMicros"); // -1: none

    // The default recipes: the default MakerNote, identifier kId, and a still at 0.5 s.
    QTest::newRow("iPhone layout") << photo() << movie() << 0 << qint64(500'000);

    JpegRecipe progressive = photo();
    progressive.progressive = true;
    QTest::newRow("progressive photo") << progressive << movie() << 0 << qint64(500'000);
    JpegRecipe grey = photo();
    grey.grayscale = true;
    QTest::newRow("greyscale photo") << grey << movie() << 0 << qint64(500'000);

    // A little-endian MakerNote, with orientation 8 to show that the orientation still reads back
    // unchanged.
    JpegRecipe littleEndian = photo(MakerNoteKind::appleLittleEndian);
    littleEndian.orientation = 8;
    QTest::newRow("II MakerNote") << littleEndian << movie() << 0 << qint64(500'000);

    MovieRecipe udta = movie();
    udta.meta = MetaPlacement::udta;
    // With no still-image time, the reader reports none, so the expected column holds -1.
    udta.stillImageTimeSeconds.reset();
    QTest::newRow("identifier only in udta/meta") << photo() << udta << 0 << qint64(-1);

    MovieRecipe early = movie();
    early.moovFirst = true;
    early.rotationDegrees = 270;
    // 1.25 s reads back as 1,250,000 microseconds.
    early.stillImageTimeSeconds = 1.25;
    QTest::newRow("moov first, rotated 270") << photo() << early << 270 << qint64(1'250'000);

    MovieRecipe turned = movie();
    turned.rotationDegrees = 90;
    QTest::newRow("rotated 90") << photo() << turned << 90 << qint64(500'000);
    turned.rotationDegrees = 180;
    QTest::newRow("rotated 180") << photo() << turned << 180 << qint64(500'000);

    // Structure at the bounds the preview's demuxer is held to: the deepest
    // atom exactly at maxAtomDepth (moov is at depth 1).
    MovieRecipe deepMeta = movie();
    // The same helper with maxAtomDepth - 4 appears among the rejection rows as one past the
    // limit, so the two rows pin the bound from both sides.
    deepMeta.moovTail = deepUserData(maxAtomDepth - 5);
    QTest::newRow("camera metadata nested to the depth limit") << photo() << deepMeta << 0 << qint64(500'000);
    MovieRecipe deepUdta = movie();
    // Since moov is at depth 1, maxAtomDepth - 1 nested udta put the innermost one at maxAtomDepth
    // exactly. maxAtomDepth of them, in the rejection rows, go one past.
    deepUdta.moovTail = nestedAtoms("udta", maxAtomDepth - 1);
    QTest::newRow("udta nested to the depth limit") << photo() << deepUdta << 0 << qint64(500'000);
    deepUdta.moovTail = nestedAtoms("udta", maxAtomDepth - 2);
    QTest::newRow("udta nested one short of the depth limit") << photo() << deepUdta << 0 << qint64(500'000);
    // QuickTime's user data text: not atoms inside, and the demuxer, which
    // takes `©nam` for a list, stops at its first word; so does the check.
    MovieRecipe classicText = movie();
    // Built with an explicit length of 9 so that the embedded zero bytes stay in; built from a C
    // string, the data would stop at the first zero.
    classicText.moovTail = atom("udta", atom("\xA9nam", QByteArray("\0\x05\x55\xC4hello", 9)));
    QTest::newRow("QuickTime user data text") << photo() << classicText << 0 << qint64(500'000);
}

void TestLivePhotoReader::testVerifiesBuiltPair()
{
    QFETCH(JpegRecipe, photoRecipe);
    QFETCH(MovieRecipe, movieRecipe);
    QFETCH(int, rotation);
    QFETCH(qint64, stillMicros);
    QVERIFY(writeFile(path(QStringLiteral("p.jpg")), makeJpeg(photoRecipe)));
    QVERIFY(writeFile(path(QStringLiteral("p.mov")), makeMovie(movieRecipe)));

    LivePhotoReadStats stats;
    const LivePhotoPtr live =
        readLivePhoto(fsPath(path(QStringLiteral("p.jpg"))), fsPath(path(QStringLiteral("p.mov"))), nullptr, &stats);
    QVERIFY2(live, describe(stats.failure));
    QCOMPARE(live->contentIdentifier, QString::fromLatin1(kId));
    QCOMPARE(live->photoPixelSize, photoRecipe.size);
    QCOMPARE(live->photoOrientation, photoRecipe.orientation);
    QCOMPARE(live->videoPixelSize, movieRecipe.videoSize);
    QCOMPARE(live->videoRotationDegrees, rotation);
    // Every row expects the built movie to last exactly one second.
    QCOMPARE(live->durationMicros, std::optional<std::int64_t>(1'000'000));
    // value_or(-1) lets the -1 column stand for "no still-image time".
    QCOMPARE(live->stillImageTimeMicros.value_or(-1), stillMicros);
    QVERIFY(live->still);
    QCOMPARE(live->still->size(), photoRecipe.size); // small enough to decode at full scale
    // The picture itself, not a fill: the builder's gradient runs dark to light downwards.
    QVERIFY(qGray(live->still->pixel(32, 44)) > qGray(live->still->pixel(32, 3)) + 40);
}

void TestLivePhotoReader::testVerifiesFfmpegMovie_data()
{
    QTest::addColumn<FfmpegMovieRecipe>("recipe");
    // Tag and pixel format default to empty strings. The MJPEG row passes neither, and the ProRes
    // row passes only a tag.
    const auto with = [](const char *encoder, const char *tag = "", const char *pixelFormat = "") {
        FfmpegMovieRecipe r;
        r.encoder = QString::fromLatin1(encoder);
        r.tag = QString::fromLatin1(tag);
        r.pixelFormat = QString::fromLatin1(pixelFormat);
        return r;
    };
    QTest::newRow("MJPEG") << with("mjpeg");
    QTest::newRow("H.264 4:2:0") << with("libx264", "avc1", "yuv420p");
    QTest::newRow("H.264 4:2:2") << with("libx264", "avc1", "yuv422p");
    QTest::newRow("HEVC hvc1") << with("libx265", "hvc1", "yuv420p");
    QTest::newRow("HEVC 4:2:2 10 bit") << with("libx265", "hvc1", "yuv422p10le");
    QTest::newRow("ProRes 422") << with("prores_ks", "apcn");
    FfmpegMovieRecipe early = with("libx264", "avc1", "yuv420p");
    early.moovFirst = true;
    QTest::newRow("H.264, moov before mdat") << early;
}

void TestLivePhotoReader::testVerifiesFfmpegMovie()
{
    // ffmpeg writes no audio track here, and the identifier in moov/udta/meta.
    JIYU_FFMPEG_OR_SKIP();
    QFETCH(FfmpegMovieRecipe, recipe);
    QString error;
    // If writing fails, the helper's error text becomes the failure message.
    QVERIFY2(writeFfmpegMovie(path(QStringLiteral("ff.mov")), QString::fromLatin1(kId), recipe, &error),
             qPrintable(error));
    QVERIFY(writeFile(path(QStringLiteral("ff.jpg")), makeJpeg(photo())));
    LivePhotoReadStats stats;
    const LivePhotoPtr live =
        readLivePhoto(fsPath(path(QStringLiteral("ff.jpg"))), fsPath(path(QStringLiteral("ff.mov"))), nullptr, &stats);
    QVERIFY2(live, describe(stats.failure));
    // Every encoder row expects 64x48, the size the built movies also use.
    QCOMPARE(live->videoPixelSize, QSize(64, 48));
}

void TestLivePhotoReader::testRejectsWhatIsNotALivePhoto_data()
{
    QTest::addColumn<QString>("photoName");
    QTest::addColumn<QByteArray>("photoBytes");
    QTest::addColumn<QString>("movieName");
    QTest::addColumn<QByteArray>("movieBytes");
    QTest::addColumn<LivePhotoReadFailure>("failure");
    using F = LivePhotoReadFailure;
    const QString jpg = QStringLiteral("r.jpg"), mov = QStringLiteral("r.mov");
    // Each row changes one thing from this sound pair and names the single failure it must cause.
    const QByteArray goodPhoto = makeJpeg(photo()), goodMovie = makeMovie(movie());

    QTest::newRow("identifiers differ") << jpg << goodPhoto << mov
                                        << makeMovie(movie("0B8D3E7A-52C4-4F19-9E2B-7C1D0A6F3B59"))
                                        << F::identifiersDiffer;
    // Identifiers are compared as written: a lowercase copy of the same identifier counts as a
    // different one.
    QTest::newRow("identifiers differ in case")
        << jpg << makeJpeg(photo(MakerNoteKind::apple, kId.toLower())) << mov << goodMovie << F::identifiersDiffer;
    QTest::newRow("EXIF without MakerNote")
        << jpg << makeJpeg(photo(MakerNoteKind::none)) << mov << goodMovie << F::photoWithoutAppleMakerNote;
    QTest::newRow("no EXIF") << jpg << makeJpeg(photo(MakerNoteKind::noExif)) << mov << goodMovie
                             << F::photoWithoutAppleMakerNote;
    QTest::newRow("non-Apple MakerNote") << jpg << makeJpeg(photo(MakerNoteKind::foreign)) << mov << goodMovie
                                         << F::photoWithoutAppleMakerNote;
    QTest::newRow("MakerNote truncated") << jpg << makeJpeg(photo(MakerNoteKind::truncated)) << mov << goodMovie
                                         << F::photoWithoutAppleMakerNote;
    // A null identifier leaves the tag out, while the next row's empty string is present with
    // nothing in it. The row names show this difference, and both rows expect
    // photoWithoutIdentifier.
    QTest::newRow("MakerNote without tag 0x0011")
        << jpg << makeJpeg(photo(MakerNoteKind::apple, QByteArray())) << mov << goodMovie << F::photoWithoutIdentifier;
    QTest::newRow("photo identifier empty")
        << jpg << makeJpeg(photo(MakerNoteKind::apple, "")) << mov << goodMovie << F::photoWithoutIdentifier;
    // A trailing newline makes the identifier unusable, not merely different, so the failure is
    // photoWithoutIdentifier and not identifiersDiffer.
    QTest::newRow("photo identifier with control bytes")
        << jpg << makeJpeg(photo(MakerNoteKind::apple, kId + "\n")) << mov << goodMovie << F::photoWithoutIdentifier;
    QTest::newRow("movie identifier empty")
        << jpg << goodPhoto << mov << makeMovie(movie("")) << F::movieWithoutIdentifier;
    MovieRecipe noMeta = movie();
    noMeta.meta = MetaPlacement::none;
    QTest::newRow("movie without metadata")
        << jpg << goodPhoto << mov << makeMovie(noMeta) << F::movieWithoutIdentifier;
    // Empty files fail on type: not a JPEG for the photo, not QuickTime for the movie.
    QTest::newRow("empty photo") << jpg << QByteArray() << mov << goodMovie << F::photoNotJpeg;
    QTest::newRow("empty movie") << jpg << goodPhoto << mov << QByteArray() << F::movieNotQuickTime;
    QTest::newRow("PNG named .jpg") << jpg << pngBytes() << mov << goodMovie << F::photoNotJpeg;
    QTest::newRow("text named .mov") << jpg << goodPhoto << mov << QByteArray("not a movie\n").repeated(40)
                                     << F::movieNotQuickTime;
    QTest::newRow("photo cut inside EXIF") << jpg << goodPhoto.left(200) << mov << goodMovie << F::photoNotJpeg;
    // Cut at the first FF DA marker, the JPEG start of scan, so the headers are complete but no
    // image data follows.
    QTest::newRow("photo cut before image data")
        << jpg << goodPhoto.left(goodPhoto.indexOf("\xFF\xDA")) << mov << goodMovie << F::photoNotJpeg;
    MovieRecipe noVideo = movie();
    noVideo.video = false;
    QTest::newRow("movie without video") << jpg << goodPhoto << mov << makeMovie(noVideo) << F::movieWithoutVideo;
    MovieRecipe unknownCodec = movie();
    unknownCodec.videoCodec = "zq9x";
    QTest::newRow("video without decoder")
        << jpg << goodPhoto << mov << makeMovie(unknownCodec) << F::movieWithoutVideo;
    QTest::newRow("moov missing") << jpg << goodPhoto << mov << withoutMoov(goodMovie) << F::movieNotQuickTime;
    // The last 40 bytes fall inside moov, because the builder places it last by default.
    QTest::newRow("movie cut inside moov") << jpg << goodPhoto << mov << goodMovie.chopped(40) << F::movieNotQuickTime;
    MovieRecipe early = movie();
    early.moovFirst = true;
    // With moov first, mdat is the last atom. Chopping 100 bytes therefore shortens the media data
    // while the metadata stays whole, and this must still be refused as not QuickTime.
    QTest::newRow("movie cut inside mdat")
        << jpg << goodPhoto << mov << makeMovie(early).chopped(100) << F::movieNotQuickTime;
    // The paths are swapped, so the photo slot gets movie bytes under a .mov name and fails as not
    // a JPEG.
    QTest::newRow("movie and photo swapped") << mov << goodMovie << jpg << goodPhoto << F::photoNotJpeg;

    // What the preview's demuxer would recurse into without end, or cannot be walked here.
    const auto withTail = [&](const QByteArray &atoms) { return withAtomsAtEndOfMoov(goodMovie, atoms); };
    QTest::newRow("50,000 udta nested at the end of moov")
        << jpg << goodPhoto << mov << withTail(nestedAtoms("udta", 50'000)) << F::movieStructureRefused;
    QTest::newRow("udta nested one past the depth limit")
        << jpg << goodPhoto << mov << withTail(nestedAtoms("udta", maxAtomDepth)) << F::movieStructureRefused;
    QTest::newRow("camera metadata nested one past the depth limit")
        << jpg << goodPhoto << mov << withTail(deepUserData(maxAtomDepth - 4)) << F::movieStructureRefused;
    // maxMovieAtoms free atoms on top of the movie's own atoms, so the total goes past the bound.
    QTest::newRow("more atoms than the bound")
        << jpg << goodPhoto << mov << withTail(atom("udta", atom("free").repeated(maxMovieAtoms)))
        << F::movieStructureRefused;
    // The child's header declares a size of 64 bytes, but its udta holds only those 8 header
    // bytes.
    QTest::newRow("child overrunning its udta") << jpg << goodPhoto << mov
                                                << withTail(atom("udta",
                                                                 QByteArray("\0\0\0\x40"
                                                                            "free",
                                                                            8)))
                                                << F::movieStructureRefused;
    // A cmov atom holding a compressed header. The expected answer is a refusal, not an attempt to
    // read it.
    QTest::newRow("compressed movie header")
        << jpg << goodPhoto << mov << withTail(atom("cmov", atom("dcom", "zlib") + atom("cmvd", QByteArray(12, 'x'))))
        << F::movieStructureRefused;
}

void TestLivePhotoReader::testRejectsWhatIsNotALivePhoto()
{
    QFETCH(QString, photoName);
    QFETCH(QByteArray, photoBytes);
    QFETCH(QString, movieName);
    QFETCH(QByteArray, movieBytes);
    QFETCH(LivePhotoReadFailure, failure);
    // In the swapped row, photoName is r.mov, so the photo slot really points at movie bytes.
    QVERIFY(writeFile(path(photoName), photoBytes));
    QVERIFY(writeFile(path(movieName), movieBytes));

    LivePhotoReadStats stats;
    QVERIFY(!readLivePhoto(fsPath(path(photoName)), fsPath(path(movieName)), nullptr, &stats));
    QCOMPARE(stats.failure, failure);
}

void TestLivePhotoReader::testRejectsPairThatDoesNotPlay_data()
{
    // Pairs whose metadata is all right but whose media is not: each passed
    // the metadata check, and each must fail the full one.
    QTest::addColumn<QByteArray>("photoBytes");
    QTest::addColumn<QByteArray>("movieBytes");
    QTest::addColumn<LivePhotoReadFailure>("failure");
    using F = LivePhotoReadFailure;
    JpegRecipe big = photo();
    big.size = QSize(320, 240); // image data long enough to cut in several places
    const QByteArray goodPhoto = makeJpeg(big), goodMovie = makeMovie(movie());
    // Offset where the scan data starts. The cuts below are placed at fractions of the scan,
    // measured from here.
    const qsizetype data = jpegImageDataOffset(goodPhoto);
    QVERIFY(data > 0);
    const qsizetype scan = goodPhoto.size() - 2 - data; // without EOI

    for (const double at : {0.0, 0.3, 0.9}) {
        // At 0.0 the photo ends exactly where image data starts. For a 10,000-byte scan, 0.3 cuts
        // 3,000 bytes in.
        const qsizetype cut = data + static_cast<qsizetype>(scan * at);
        QTest::addRow("photo cut at %d%% of its image data", int(at * 100))
            << goodPhoto.left(cut) << goodMovie << F::photoUndecodable;
    }
    QTest::newRow("photo without its end marker") << goodPhoto.chopped(2) << goodMovie << F::photoUndecodable;
    QByteArray zeroedPhoto = goodPhoto;
    // Zeroes the middle half of the scan, starting a quarter of the way in.
    zeroedPhoto.replace(data + scan / 4, scan / 2, QByteArray(scan / 2, '\0'));
    QTest::newRow("photo with zeroed image data") << zeroedPhoto << goodMovie << F::photoUndecodable;
    // The good photo's EXIF segment is carried over, so the metadata check passes and only the
    // declared size is at fault.
    QTest::newRow("photo declaring 40000x40000, progressive")
        << makeDeclaredSizeProgressiveJpeg(QSize(40000, 40000), exifSegmentOf(goodPhoto)) << goodMovie
        << F::photoTooLarge;
    // Within the pixel bound, but its coefficients would take 864 MB.
    QTest::newRow("photo declaring 12000x12000, progressive")
        << makeDeclaredSizeProgressiveJpeg(QSize(12000, 12000), exifSegmentOf(goodPhoto)) << goodMovie
        << F::photoTooLarge;

    // Small, but each of its 150 scans is a pass over all its coefficients.
    QTest::newRow("photo with 150 scans")
        << makeDeclaredSizeProgressiveJpeg(QSize(64, 48), exifSegmentOf(goodPhoto), 150) << goodMovie
        << F::photoTooLarge;

    // Structure sound, every sample zero. This is caught by the per-sample check, unlike the next
    // row, which only the decoder catches.
    QTest::newRow("movie with zeroed media data")
        << goodPhoto << withMediaDataZeroed(goodMovie) << F::movieSampleMalformed;
    // Sound structure, but the first picture's coded data zeroed: only the decoder sees it.
    QTest::newRow("movie whose first picture's scan is zeroed")
        << goodPhoto
        << withSamplesEdited(goodMovie, 0,
                             [](QByteArray &sample) {
                                 // Keeps the sample's headers and its final two bytes, the end
                                 // marker, and zeroes everything between, so the sample length is
                                 // unchanged.
                                 const qsizetype scan = jpegImageDataOffset(sample);
                                 sample.replace(scan, sample.size() - scan - 2,
                                                QByteArray(sample.size() - scan - 2, '\0'));
                             })
        << F::movieVideoUndecodable;
    QTest::newRow("MJPEG movie, later pictures without SOI")
        << goodPhoto << withSamplesEdited(goodMovie, 1, [](QByteArray &sample) { sample[1] = '\0'; })
        << F::movieSampleMalformed;
    QTest::newRow("MJPEG movie, last picture random")
        << goodPhoto << withSamplesEdited(goodMovie, videoSampleSpans(goodMovie).size() - 1, fillRandom)
        << F::movieSampleMalformed;
    QTest::newRow("MJPEG movie, a later frame header declaring 7681x4320")
        << goodPhoto
        << withSamplesEdited(goodMovie, 5,
                             [](QByteArray &sample) {
                                 const qsizetype sof = sample.indexOf("\xFF\xC0");
                                 // sof + 5 skips the two marker bytes, the two length bytes and
                                 // the precision byte, which lands on the height with the width
                                 // right after it.
                                 sample.replace(sof + 5, 4, QByteArray::fromHex("10E01E01")); // height 4320, width 7681
                             })
        << F::movieFrameTooLarge;
    QTest::newRow("movie whose samples lie past its end")
        << goodPhoto << withChunkOffsetsMoved(goodMovie, goodMovie.size()) << F::movieSamplesInvalid;
    MovieRecipe early = movie();
    early.moovFirst = true; // `mdat` last: moved on, the last frames run past the end
    QTest::newRow("movie whose last samples run past its end")
        << goodPhoto << withChunkOffsetsMoved(makeMovie(early), 100) << F::movieSamplesInvalid;
    MovieRecipe empty = movie();
    // A video track with no samples at all.
    empty.frames = 0;
    QTest::newRow("movie without media data") << goodPhoto << makeMovie(empty) << F::movieSamplesInvalid;
    // Retagged only: the samples are still MJPEG, so when judged as H.264 or ProRes they are
    // malformed.
    QTest::newRow("MJPEG movie tagged H.264")
        << goodPhoto << withVideoCodecTag(goodMovie, "avc1") << F::movieSampleMalformed;
    QTest::newRow("MJPEG movie tagged ProRes")
        << goodPhoto << withVideoCodecTag(goodMovie, "apcn") << F::movieSampleMalformed;

    // Movies ffmpeg writes (when it is here), each sound but for the samples named.
    const QString dir = dir_.path();
    const QByteArray h264 = ffmpegMovie(dir, "libx264", "avc1");
    if (!h264.isEmpty()) {
        // Builds an editor that puts an in-band SPS of the given size into a sample. The sizes are
        // in macroblocks, going by the checker rows, so 960x540 gives 15360x8640 pixels.
        const auto sps = [](int w, int h) {
            return [sps = makeH264Sps(w, h)](QByteArray &sample) { putInBandSps(sample, sps); };
        };
        QTest::newRow("H.264, in-band switch from 64x48 to 15360x8640")
            << goodPhoto << withLargestSampleEdited(h264, 1, sps(960, 540)) << F::movieFrameTooLarge;
        QTest::newRow("H.264, in-band switch from 64x48 to 128x96")
            << goodPhoto << withLargestSampleEdited(h264, 1, sps(8, 6)) << F::movieFrameTooLarge;
        QTest::newRow("H.264, a NAL length past the end of its sample")
            << goodPhoto << withSamplesEdited(h264, 3, lengthenFirstNalUnit) << F::movieSampleMalformed;
        QTest::newRow("H.264, a NAL unit with its forbidden bit set")
            << goodPhoto
            << withSamplesEdited(h264, 3, [](QByteArray &sample) { sample[4] = static_cast<char>(sample[4] | 0x80); })
            << F::movieSampleMalformed;
        QTest::newRow("H.264, later frames random")
            << goodPhoto << withSamplesEdited(h264, 1, fillRandom) << F::movieSampleMalformed;
    }
    const QByteArray hevc = ffmpegMovie(dir, "libx265", "hvc1");
    if (!hevc.isEmpty()) {
        QTest::newRow("HEVC, a later NAL unit with temporal id 0")
            << goodPhoto
            << withSamplesEdited(hevc, 4, [](QByteArray &sample) { sample[5] = static_cast<char>(sample[5] & 0xF8); })
            << F::movieSampleMalformed;
        QTest::newRow("HEVC, in-band switch to 7688x4320")
            << goodPhoto
            << withLargestSampleEdited(
                   hevc, 1, [sps = makeHevcSps(7688, 4320)](QByteArray &sample) { putInBandSps(sample, sps); })
            << F::movieFrameTooLarge;
    }
    const QByteArray prores = ffmpegMovie(dir, "prores_ks", "apcn");
    if (!prores.isEmpty()) {
        QTest::newRow("ProRes, a later frame without its 'icpf'")
            << goodPhoto << withSamplesEdited(prores, 9, [](QByteArray &sample) { sample[4] = 'x'; })
            << F::movieSampleMalformed;
        QTest::newRow("ProRes, a later frame size past its sample")
            << goodPhoto
            << withSamplesEdited(prores, 9,
                                 [](QByteArray &sample) {
                                     // A frame size one byte larger than the sample holding it.
                                     sample.replace(0, 4, bigEndian32(static_cast<quint32>(sample.size() + 1)));
                                 })
            << F::movieSampleMalformed;
        QTest::newRow("ProRes, a later frame header declaring 8192x4320")
            << goodPhoto
            << withSamplesEdited(prores, 9,
                                 [](QByteArray &sample) { sample.replace(16, 4, QByteArray::fromHex("200010E0")); })
            << F::movieFrameTooLarge;
    }
}

void TestLivePhotoReader::testRejectsPairThatDoesNotPlay()
{
    QFETCH(QByteArray, photoBytes);
    QFETCH(QByteArray, movieBytes);
    QFETCH(LivePhotoReadFailure, failure);
    const std::filesystem::path photoPath = fsPath(path(QStringLiteral("d.jpg"))),
                                moviePath = fsPath(path(QStringLiteral("d.mov")));
    QVERIFY(writeFile(path(QStringLiteral("d.jpg")), photoBytes));
    QVERIFY(writeFile(path(QStringLiteral("d.mov")), movieBytes));

    // Each of these reasons is given only once the metadata of both files
    // has been found sound: the fault lies past it.
    LivePhotoReadStats stats;
    QVERIFY(!readLivePhoto(photoPath, moviePath, nullptr, &stats));
    QCOMPARE(stats.failure, failure);
}

void TestLivePhotoReader::testRejectsDamagedRealPair_data()
{
    QTest::addColumn<QByteArray>("photoBytes");
    QTest::addColumn<QByteArray>("movieBytes");
    QTest::addColumn<LivePhotoReadFailure>("failure");
    // Without the real files, no rows are added.
    const QString fixtures = realFixturesDir();
    if (fixtures.isEmpty())
        return;
    using F = LivePhotoReadFailure;
    QFile photoFile(fixtures + QStringLiteral("/test.JPG")), movieFile(fixtures + QStringLiteral("/test.mov"));
    QVERIFY(photoFile.open(QIODevice::ReadOnly) && movieFile.open(QIODevice::ReadOnly));
    const QByteArray realPhoto = photoFile.readAll(), realMovie = movieFile.readAll();
    const qsizetype data = jpegImageDataOffset(realPhoto);
    QVERIFY(data > 0);
    const qsizetype scan = realPhoto.size() - 2 - data;

    for (const double at : {0.1, 0.6, 0.999}) {
        const qsizetype cut = data + static_cast<qsizetype>(scan * at);
        // %.1f prints 0.999 as 99.9, so the three row names stay distinct.
        QTest::addRow("photo cut at %.1f%% of its image data", at * 100)
            << realPhoto.left(cut) << realMovie << F::photoUndecodable;
    }
    QByteArray zeroedPhoto = realPhoto;
    // 4 KiB zeroed, starting from the middle of the scan.
    zeroedPhoto.replace(data + scan / 2, 4096, QByteArray(4096, '\0'));
    QTest::newRow("photo with 4 KiB of image data zeroed") << zeroedPhoto << realMovie << F::photoUndecodable;
    QTest::newRow("its EXIF on a 40000x40000 progressive still")
        << makeDeclaredSizeProgressiveJpeg(QSize(40000, 40000), exifSegmentOf(realPhoto)) << realMovie
        << F::photoTooLarge;
    QTest::newRow("movie with zeroed media data")
        << realPhoto << withMediaDataZeroed(realMovie) << F::movieSampleMalformed;
    // The first picture as it was: it decodes, and the check must not stop there.
    QTest::newRow("its other frames zeroed")
        << realPhoto << withSamplesEdited(realMovie, 1, [](QByteArray &sample) { sample.fill('\0'); })
        << F::movieSampleMalformed;
    QTest::newRow("its other frames random")
        << realPhoto << withSamplesEdited(realMovie, 1, fillRandom) << F::movieSampleMalformed;
    // Only the last frame is edited: its first NAL length is raised by one.
    QTest::newRow("its last frame cut short by a NAL length one too long")
        << realPhoto << withSamplesEdited(realMovie, videoSampleSpans(realMovie).size() - 1, lengthenFirstNalUnit)
        << F::movieSampleMalformed;
    // Every sample from the 31st (index 30) on gets an in-band SPS of 15360x8640.
    QTest::newRow("an in-band switch to 15360x8640")
        << realPhoto
        << withSamplesEdited(realMovie, 30,
                             [sps = makeH264Sps(960, 540)](QByteArray &sample) { putInBandSps(sample, sps); })
        << F::movieFrameTooLarge;
    QTest::newRow("movie whose samples lie past its end")
        << realPhoto << withChunkOffsetsMoved(realMovie, realMovie.size()) << F::movieSamplesInvalid;
    QTest::newRow("H.264 movie tagged HEVC")
        << realPhoto << withVideoCodecTag(realMovie, "hvc1") << F::movieSampleMalformed;
}

void TestLivePhotoReader::testRejectsDamagedRealPair()
{
    JIYU_REAL_PAIR_OR_SKIP(fixtures);
    // Reuses the other test's body. QFETCH reads the columns of whichever test is running, so this
    // test's own rows feed it.
    testRejectsPairThatDoesNotPlay();
}

void TestLivePhotoReader::testBoundsRealMovieStructure_data()
{
    QTest::addColumn<QByteArray>("moovTail");
    QTest::addColumn<LivePhotoReadFailure>("failure"); // none: verified
    using F = LivePhotoReadFailure;
    // The same depth bounds as the built-pair rows, now on the real movie's structure.
    QTest::newRow("camera metadata nested to the depth limit") << deepUserData(maxAtomDepth - 5) << F::none;
    QTest::newRow("camera metadata nested one past the depth limit")
        << deepUserData(maxAtomDepth - 4) << F::movieStructureRefused;
    QTest::newRow("50,000 udta nested at the end of moov") << nestedAtoms("udta", 50'000) << F::movieStructureRefused;
}

void TestLivePhotoReader::testBoundsRealMovieStructure()
{
    QFETCH(QByteArray, moovTail);
    QFETCH(LivePhotoReadFailure, failure);
    JIYU_REAL_PAIR_OR_SKIP(fixtures);
    QVERIFY(writeFile(path(QStringLiteral("deep.jpg")), fileBytes(fixtures + QStringLiteral("/test.JPG"))));
    QVERIFY(writeFile(path(QStringLiteral("deep.mov")),
                      withAtomsAtEndOfMoov(fileBytes(fixtures + QStringLiteral("/test.mov")), moovTail)));

    LivePhotoReadStats stats;
    const LivePhotoPtr live = readLivePhoto(fsPath(path(QStringLiteral("deep.jpg"))),
                                            fsPath(path(QStringLiteral("deep.mov"))), nullptr, &stats);
    QCOMPARE(stats.failure, failure);
    // A pair is returned exactly when no failure is recorded.
    QCOMPARE(bool(live), failure == LivePhotoReadFailure::none);
}

void TestLivePhotoReader::testJudgesEachSampleByItsFormat_data()
{
    // The sample check alone, on samples made to the byte: picture sizes at
    // the 8K bound pass and one step beyond fails; structure that a decoder
    // would trip on fails.
    QTest::addColumn<QByteArray>("codec");
    QTest::addColumn<QByteArray>("config"); // avcC or hvcC payload, by codec; empty: none
    QTest::addColumn<QByteArray>("sample");
    QTest::addColumn<SampleVerdict>("verdict");
    using V = SampleVerdict;
    // Prefixes a unit with its 4-byte big-endian length, the length size that both configs here
    // declare.
    const auto nal = [](const QByteArray &unit) { return bigEndian32(static_cast<quint32>(unit.size())) + unit; };
    const QByteArray avcC = QByteArray::fromHex("016400 28FFE000"); // 4-byte lengths, no parameter sets
    const QByteArray slice = QByteArray::fromHex("6588840021");

    // 480x270 macroblocks is 7680x4320 pixels; 481 is one macroblock, 16 pixels, past that.
    QTest::newRow("H.264 SPS at 8K") << QByteArray("avc3") << avcC << nal(makeH264Sps(480, 270)) + nal(slice) << V::ok;
    QTest::newRow("H.264 SPS one macroblock wider")
        << QByteArray("avc3") << avcC << nal(makeH264Sps(481, 270)) << V::tooLarge;
    QTest::newRow("H.264 SPS 1 x 2M macroblocks")
        << QByteArray("avc3") << avcC << nal(makeH264Sps(1, 2'000'000)) << V::tooLarge;
    // A repeated SPS of the same size is accepted; only a change of size is refused.
    QTest::newRow("H.264 SPS repeated") << QByteArray("avc3") << avcC << nal(makeH264Sps(4, 3)) + nal(makeH264Sps(4, 3))
                                        << V::ok;
    QTest::newRow("H.264 SPS growing") << QByteArray("avc3") << avcC << nal(makeH264Sps(4, 3)) + nal(makeH264Sps(4, 4))
                                       << V::tooLarge;
    // Only the first four bytes of the SPS are kept.
    QTest::newRow("H.264 SPS cut short") << QByteArray("avc3") << avcC << nal(makeH264Sps(4, 3).left(4))
                                         << V::malformed;
    QTest::newRow("H.264 stray bytes after the last NAL unit")
        << QByteArray("avc3") << avcC << nal(slice) + QByteArray(2, '\0') << V::malformed;
    QTest::newRow("H.264 empty NAL unit") << QByteArray("avc3") << avcC << nal(slice) + nal({}) << V::malformed;
    // avc1 with no avcC, unlike the avc3 rows, which carry one.
    QTest::newRow("H.264 without avcC") << QByteArray("avc1") << QByteArray() << nal(slice) << V::malformed;
    QTest::newRow("empty sample") << QByteArray("avc3") << avcC << QByteArray() << V::malformed;

    QByteArray hvcC(23, '\0');
    hvcC[0] = 1;
    hvcC[21] = 0x03; // 4-byte lengths; no arrays
    const QByteArray hevcSlice = QByteArray::fromHex("2601AF");
    QTest::newRow("HEVC SPS at 8K") << QByteArray("hev1") << hvcC << nal(makeHevcSps(7680, 4320)) + nal(hevcSlice)
                                    << V::ok;
    // 4328 is eight rows past 4320.
    QTest::newRow("HEVC SPS beyond 8K") << QByteArray("hev1") << hvcC << nal(makeHevcSps(7680, 4328)) << V::tooLarge;
    QTest::newRow("HEVC layer 63") << QByteArray("hev1") << hvcC << nal(QByteArray::fromHex("27F9AF")) << V::malformed;
    // Cut to 20 bytes, before byte 21, which holds the length size.
    QTest::newRow("HEVC hvcC cut short") << QByteArray("hvc1") << hvcC.left(20) << nal(hevcSlice) << V::malformed;

    // Lays out a 36-byte frame. The frame size and icpf come first, the header size at byte 8, and
    // the width and height at 16 and 18. Seven zero bytes follow, then the matrices byte at 27,
    // and finally 8 bytes of 0x11.
    const auto prores = [](int width, int height, int headerSize = 20, char matrices = 0) {
        QByteArray frame = bigEndian32(36) + "icpf";
        frame += static_cast<char>(headerSize >> 8);
        frame += static_cast<char>(headerSize);
        frame += QByteArray::fromHex("0000") + "apl0";
        frame += static_cast<char>(width >> 8);
        frame += static_cast<char>(width);
        frame += static_cast<char>(height >> 8);
        frame += static_cast<char>(height);
        frame += QByteArray(7, '\0') + matrices;
        return frame + QByteArray(8, '\x11');
    };
    QTest::newRow("ProRes at 8K") << QByteArray("apcn") << QByteArray() << prores(7680, 4320) << V::ok;
    QTest::newRow("ProRes beyond 8K") << QByteArray("apch") << QByteArray() << prores(7680, 4321) << V::tooLarge;
    QTest::newRow("ProRes header shorter than its fields")
        << QByteArray("apcn") << QByteArray() << prores(64, 48, 12) << V::malformed;
    QTest::newRow("ProRes matrices without room")
        << QByteArray("apcn") << QByteArray() << prores(64, 48, 20, 3) << V::malformed;
    QTest::newRow("ProRes zero width") << QByteArray("ap4h") << QByteArray() << prores(0, 48) << V::malformed;

    // A small JPEG: the SOI marker, then an SOF0 frame header with the height before the width,
    // then a fixed tail that ends in the EOI marker.
    const auto jpeg = [](int width, int height) {
        QByteArray j = QByteArray::fromHex("FFD8FFC0001108");
        j += static_cast<char>(height >> 8);
        j += static_cast<char>(height);
        j += static_cast<char>(width >> 8);
        j += static_cast<char>(width);
        return j + QByteArray::fromHex("030122000211010311 01 FFDA000C03010002110311003F00 A5A5FFD9");
    };
    QTest::newRow("JPEG at 8K") << QByteArray("jpeg") << QByteArray() << jpeg(7680, 4320) << V::ok;
    // The 7681 rows exceed the bound even though the width is small.
    QTest::newRow("JPEG beyond 8K") << QByteArray("mjpa") << QByteArray() << jpeg(4320, 7681) << V::tooLarge;
    QTest::newRow("JPEG scan before its frame header")
        << QByteArray("jpeg") << QByteArray() << QByteArray::fromHex("FFD8FFDA000C03010002110311003F00A5")
        << V::malformed;
    // The frame header's length field asks for 17 bytes after the marker, but the 12 bytes kept
    // end well before that.
    QTest::newRow("JPEG segment past the sample")
        << QByteArray("jpeg") << QByteArray() << jpeg(64, 48).left(12) << V::malformed;
    // Starts with a 00 00 01 start code; the next row's 00 00 02 has none.
    QTest::newRow("MPEG-4 picture") << QByteArray("mp4v") << QByteArray() << QByteArray::fromHex("000001B6105A")
                                    << V::ok;
    QTest::newRow("MPEG-4 without a start code")
        << QByteArray("mp4v") << QByteArray() << QByteArray::fromHex("000002B6105A") << V::malformed;
}

void TestLivePhotoReader::testJudgesEachSampleByItsFormat()
{
    QFETCH(QByteArray, codec);
    QFETCH(QByteArray, config);
    QFETCH(QByteArray, sample);
    QFETCH(SampleVerdict, verdict);
    MovieVideoTrack track;
    // The four codec bytes plus a terminating zero.
    track.codec = fourcc({codec[0], codec[1], codec[2], codec[3], '\0'});
    if (!config.isEmpty()) {
        // The config type follows the codec prefix: codecs starting with avc get avcC, and all
        // others get hvcC.
        track.codecConfigType = codec.startsWith("avc") ? fourcc("avcC") : fourcc("hvcC");
        track.codecConfig.assign(config.begin(), config.end());
    }
    VideoSampleChecker checker(track);
    const SampleVerdict got = checker.check(reinterpret_cast<const std::uint8_t *>(sample.constData()),
                                            static_cast<std::size_t>(sample.size()));
    // Compared as int, so a mismatch prints numbers.
    QCOMPARE(int(got), int(verdict));
}

void TestLivePhotoReader::testVerifiesMovieWith64BitChunkOffsets()
{
    // Large movies use `co64`; the same samples through 64-bit offsets must
    // pass, and past the end must fail, as with `stco`.
    QByteArray movieBytes = makeMovie(movie());
    QByteArray photoBytes = makeJpeg(photo());
    // When present, the real pair replaces the built one.
    const QString fixtures = realFixturesDir();
    if (!fixtures.isEmpty()) {
        QFile photoFile(fixtures + QStringLiteral("/test.JPG")), movieFile(fixtures + QStringLiteral("/test.mov"));
        QVERIFY(photoFile.open(QIODevice::ReadOnly) && movieFile.open(QIODevice::ReadOnly));
        photoBytes = photoFile.readAll();
        movieBytes = movieFile.readAll();
    }
    const QByteArray wide = withChunkOffsetsAs64Bit(movieBytes);
    // Only the part from the last moov on is searched, so bytes inside mdat cannot produce a false
    // match.
    const QByteArray wideMoov = wide.mid(wide.lastIndexOf("moov"));
    QVERIFY(wideMoov.contains("co64") && !wideMoov.contains("stco"));
    QVERIFY(writeFile(path(QStringLiteral("w.jpg")), photoBytes));
    QVERIFY(writeFile(path(QStringLiteral("w.mov")), wide));
    LivePhotoReadStats stats;
    QVERIFY2(
        readLivePhoto(fsPath(path(QStringLiteral("w.jpg"))), fsPath(path(QStringLiteral("w.mov"))), nullptr, &stats),
        describe(stats.failure));

    // Shifted by 2^32, the offsets need all 64 bits and point past the end of the file.
    QVERIFY(writeFile(path(QStringLiteral("w.mov")), withChunkOffsetsMoved(wide, qint64(1) << 32)));
    QVERIFY(
        !readLivePhoto(fsPath(path(QStringLiteral("w.jpg"))), fsPath(path(QStringLiteral("w.mov"))), nullptr, &stats));
    QCOMPARE(stats.failure, LivePhotoReadFailure::movieSamplesInvalid);
}

void TestLivePhotoReader::testChoosesSmallestScaleCoveringThePreview_data()
{
    // The preview is 380x360 logical pixels: the still, turned upright, must
    // be at least as large as its fit into that many device pixels at the
    // screens' scale factor (760x720 at 2, the default; 475x450 at 1.25).
    QTest::addColumn<QSize>("stored");
    QTest::addColumn<int>("orientation");
    QTest::addColumn<int>("eighths");
    QTest::addColumn<QSize>("box");
    QTest::newRow("12 MP, upright") << QSize(4032, 3024) << 1 << 2 << stillFitBox;    // fit 760x570: 1008x756
    QTest::newRow("12 MP, turned (6)") << QSize(4032, 3024) << 6 << 2 << stillFitBox; // fit 540x720: 756x1008
    QTest::newRow("48 MP, upright") << QSize(8064, 6048) << 1 << 1 << stillFitBox;    // fit 760x570: 1008x756
    QTest::newRow("48 MP, turned (8)") << QSize(8064, 6048) << 8 << 1 << stillFitBox;
    QTest::newRow("just too small at 1/4") << QSize(3000, 2000) << 1 << 3 << stillFitBox; // fit 760x507: 1/4 gives 750
    QTest::newRow("panorama") << QSize(16000, 3000) << 1 << 1 << stillFitBox;             // fit 760x143
    QTest::newRow("smaller than the preview") << QSize(640, 480) << 1 << 8 << stillFitBox;
    QTest::newRow("12 MP, turned (6), scale 1")
        << QSize(4032, 3024) << 6 << 1 << QSize(380, 360); // fit 270x360: 378x504
    QTest::newRow("12 MP, upright, scale 1.25")
        << QSize(4032, 3024) << 1 << 1 << QSize(475, 450);                                 // box 475x450, fit 475x356
    QTest::newRow("3000x2000, scale 1") << QSize(3000, 2000) << 1 << 2 << QSize(380, 360); // fit 380x253: 1/8 gives 375
    QTest::newRow("tall, turned (5)") << QSize(1000, 4000) << 5 << 2 << stillFitBox; // upright 4000x1000, fit 760x190
}

void TestLivePhotoReader::testChoosesSmallestScaleCoveringThePreview()
{
    QFETCH(QSize, stored);
    QFETCH(int, orientation);
    QFETCH(int, eighths);
    QFETCH(QSize, box);
    // eighths is the numerator of the scale over 8: for example, 2 means the still is decoded at
    // 2/8.
    QCOMPARE(stillScaleEighths(stored.width(), stored.height(), orientation, box), eighths);
}

void TestLivePhotoReader::testRemembersVerifiedPairOnlyWhileFilesAreUnchanged()
{
    const PairFiles pair = writeLivePhotoPair(dir_.path(), QStringLiteral("again"), QString::fromLatin1(kId));
    QVERIFY(!pair.photo.isEmpty());
    LivePhotoReadStats stats;
    VerifiedPairs remembered;
    const LivePhotoPtr first = readLivePhoto(fsPath(pair.photo), fsPath(pair.movie), nullptr, &stats, &remembered);
    QVERIFY2(first, describe(stats.failure));
    // The first read decodes and hashes; nothing was remembered before it.
    QVERIFY(!stats.remembered);
    QVERIFY(stats.photoBytesRead >= static_cast<std::uint64_t>(QFileInfo(pair.photo).size()));

    const LivePhotoPtr again = readLivePhoto(fsPath(pair.photo), fsPath(pair.movie), nullptr, &stats, &remembered);
    QVERIFY(stats.remembered);
    QCOMPARE(again, first);
    // Remembered: the very same object comes back and no photo bytes are read at all.
    QCOMPARE(stats.photoBytesRead, 0u);

    // The same files through a link: the same answer, under the names asked about.
    const QString link = path(QStringLiteral("again-link.jpg"));
    // A symlink to the photo, under a different name.
    QVERIFY(QFile::link(pair.photo, link));
    const LivePhotoPtr linked = readLivePhoto(fsPath(link), fsPath(pair.movie), nullptr, &stats, &remembered);
    QVERIFY(stats.remembered);
    QVERIFY(linked);
    QCOMPARE(linked->photo, fsPath(link));
    QCOMPARE(linked->still, first->still);
    QCOMPARE(linked->photoFile, first->photoFile); // the descriptors opened by the first check

    // Cut in place, the photo is the same inode with another size and times:
    // checked again, and refused.
    QFile photoFile(pair.photo);
    // Shortening keeps the inode but changes the size and times, so the remembered entry no longer
    // applies. With 100 bytes gone from the end, the full check gives photoUndecodable.
    QVERIFY(photoFile.resize(photoFile.size() - 100));
    QVERIFY(!readLivePhoto(fsPath(pair.photo), fsPath(pair.movie), nullptr, &stats, &remembered));
    QVERIFY(!stats.remembered);
    QCOMPARE(stats.failure, LivePhotoReadFailure::photoUndecodable);

    // A movie rewritten with the same size: its times alone tell it apart.
    const PairFiles other = writeLivePhotoPair(dir_.path(), QStringLiteral("same-size"), QString::fromLatin1(kId));
    QVERIFY(readLivePhoto(fsPath(other.photo), fsPath(other.movie), nullptr, &stats, &remembered));
    QFile movieFile(other.movie);
    // Opened read-write and overwritten from offset 0, the file keeps its size; only its times
    // change.
    QVERIFY(movieFile.open(QIODevice::ReadWrite));
    const QByteArray zeroed = withMediaDataZeroed(movieFile.readAll());
    QVERIFY(movieFile.seek(0) && movieFile.write(zeroed) == zeroed.size());
    movieFile.close();
    QVERIFY(!readLivePhoto(fsPath(other.photo), fsPath(other.movie), nullptr, &stats, &remembered));
    QCOMPARE(stats.failure, LivePhotoReadFailure::movieSampleMalformed);
}

void TestLivePhotoReader::testVerifiedAnswerCarriesWhatWasRead()
{
    const QByteArray movieBytes = makeMovie(movie());
    QVERIFY(writeFile(path(QStringLiteral("m.jpg")), makeJpeg(photo())));
    QVERIFY(writeFile(path(QStringLiteral("m.mov")), movieBytes));
    LivePhotoReadStats stats;
    const LivePhotoPtr live =
        readLivePhoto(fsPath(path(QStringLiteral("m.jpg"))), fsPath(path(QStringLiteral("m.mov"))), nullptr, &stats);
    QVERIFY2(live, describe(stats.failure));
    QCOMPARE(live->contentIdentifier, QString::fromLatin1(kId));
    QCOMPARE(live->videoPixelSize, QSize(64, 48));
    QVERIFY(live->still);
    // A verified answer always vouches for both files.
    QVERIFY(live->photoFile && live->movieFile);
    QCOMPARE(live->movieFile->size, std::uint64_t(movieBytes.size()));
    // The movie is read whole once; its metadata walk adds only the few
    // atoms it looks at again.
    QVERIFY2(stats.movieBytesRead < std::uint64_t(movieBytes.size()) + 64 * 1024,
             QByteArray::number(quint64(stats.movieBytesRead)).constData());
}

void TestLivePhotoReader::testRefusesNonRegularFilesWithoutHanging()
{
    const PairFiles pair = writeLivePhotoPair(dir_.path(), QStringLiteral("fifo"), QString::fromLatin1(kId));
    QVERIFY(!pair.photo.isEmpty());
    // A FIFO without a writer blocks a plain open(); the reader must not.
    const QString fifo = path(QStringLiteral("pipe.mov"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    LivePhotoReadStats stats;
    QVERIFY(!readLivePhoto(fsPath(pair.photo), fsPath(fifo), nullptr, &stats));
    QCOMPARE(stats.failure, LivePhotoReadFailure::movieUnreadable);

    // A directory, a device that never ends and a missing file each fail as an unreadable photo.
    QVERIFY(!readLivePhoto(fsPath(dir_.path()), fsPath(pair.movie), nullptr, &stats));
    QCOMPARE(stats.failure, LivePhotoReadFailure::photoUnreadable);
    QVERIFY(!readLivePhoto("/dev/zero", fsPath(pair.movie), nullptr, &stats));
    QCOMPARE(stats.failure, LivePhotoReadFailure::photoUnreadable);
    QVERIFY(!readLivePhoto(fsPath(path(QStringLiteral("missing.jpg"))), fsPath(pair.movie), nullptr, &stats));
    QCOMPARE(stats.failure, LivePhotoReadFailure::photoUnreadable);
}

void TestLivePhotoReader::testOpensRawAndProtocolLikeNames()
{
    // A name that is not UTF-8, and one that libavformat would take for a
    // protocol, reach the files unchanged; an explicit symlink is followed.
    const std::filesystem::path base = fsPath(dir_.path());
    const std::filesystem::path photoPath = base / std::string("caf\xE9\xFF.jpg");
    const std::filesystem::path moviePath = base / std::string("http:x.mov");
    const std::filesystem::path link = base / std::string("link.mov");
    const QByteArray photoBytes = makeJpeg(photo()), movieBytes = makeMovie(movie());
    // Written with open and write on the raw byte path, so the names reach the filesystem without
    // passing through QString.
    for (const auto &[p, bytes] : {std::pair{photoPath, photoBytes}, std::pair{moviePath, movieBytes}}) {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    // The movie is reached through this link, and the answer must keep the link's path.
    QCOMPARE(::symlink(moviePath.c_str(), link.c_str()), 0);

    LivePhotoReadStats stats;
    const LivePhotoPtr live = readLivePhoto(photoPath, link, nullptr, &stats);
    QVERIFY2(live, describe(stats.failure));
    QCOMPARE(live->photo, photoPath);
    QCOMPARE(live->movie, link);
}

void TestLivePhotoReader::testVerifiedFilesHoldTheBytesJudged_data()
{
    QTest::addColumn<bool>("realPair");
    QTest::newRow("built pair") << false;
    if (!realFixturesDir().isEmpty())
        QTest::newRow("real pair") << true;
}

void TestLivePhotoReader::testVerifiedFilesHoldTheBytesJudged()
{
    QFETCH(bool, realPair);
    const QString photoName = path(QStringLiteral("held.jpg")), movieName = path(QStringLiteral("held.mov"));
    if (realPair) {
        QVERIFY(writeFile(photoName, fileBytes(realFixturesDir() + QStringLiteral("/test.JPG"))));
        QVERIFY(writeFile(movieName, fileBytes(realFixturesDir() + QStringLiteral("/test.mov"))));
    } else {
        QVERIFY(writeFile(photoName, makeJpeg(photo())));
        QVERIFY(writeFile(movieName, makeMovie(movie())));
    }
    const QByteArray photoBytes = fileBytes(photoName), movieBytes = fileBytes(movieName);
    LivePhotoReadStats stats;
    const LivePhotoPtr live = readLivePhoto(fsPath(photoName), fsPath(movieName), nullptr, &stats);
    QVERIFY2(live, describe(stats.failure));
    QVERIFY(live->photoFile && live->movieFile);
    for (const auto &[file, bytes, name] :
         {std::tuple{live->photoFile, photoBytes, photoName}, std::tuple{live->movieFile, movieBytes, movieName}}) {
        QCOMPARE(file->path, fsPath(name));
        QCOMPARE(file->size, static_cast<std::uint64_t>(bytes.size()));
        QCOMPARE(digestBytes(file->sha256), sha256Of(bytes));
        // Read-only, closed on exec, and blocking again for whoever reads it.
        const int flags = ::fcntl(file->descriptor.get(), F_GETFL);
        QVERIFY(flags >= 0);
        QCOMPARE(flags & O_ACCMODE, O_RDONLY);
        QCOMPARE(flags & O_NONBLOCK, 0);
        QVERIFY(::fcntl(file->descriptor.get(), F_GETFD) & FD_CLOEXEC);
    }

    // Another file renamed over the movie's name: the descriptor still reads
    // the file that was judged.
    const QString intruder = path(QStringLiteral("intruder.mov"));
    QVERIFY(writeFile(intruder, withMediaDataZeroed(movieBytes)));
    // rename replaces the directory entry, while the judged file stays alive through the reader's
    // descriptor.
    QCOMPARE(::rename(QFile::encodeName(intruder).constData(), QFile::encodeName(movieName).constData()), 0);
    QCOMPARE(readThrough(live->movieFile->descriptor.get()), movieBytes);
    QVERIFY(fileBytes(movieName) != movieBytes);

    // A write through a shared mapping of the photo moves no time the
    // remembered pair is keyed by; what shows it is the digest, which no
    // longer matches the bytes behind the descriptor.
    const int rw = ::open(QFile::encodeName(photoName).constData(), O_RDWR);
    QVERIFY(rw >= 0);
    // Writes through a MAP_SHARED mapping reach the file itself. The mapping survives the
    // descriptor being closed right after it is made.
    void *const map =
        ::mmap(nullptr, static_cast<size_t>(photoBytes.size()), PROT_READ | PROT_WRITE, MAP_SHARED, rw, 0);
    ::close(rw);
    QVERIFY(map != MAP_FAILED);
    // Flips one byte, ten from the end. msync pushes the change to the file before the descriptor
    // reads it.
    static_cast<char *>(map)[photoBytes.size() - 10] ^= 0x5A;
    QCOMPARE(::msync(map, static_cast<size_t>(photoBytes.size()), MS_SYNC), 0);
    ::munmap(map, static_cast<size_t>(photoBytes.size()));
    const QByteArray nowHeld = readThrough(live->photoFile->descriptor.get());
    // The size is unchanged; only the content differs.
    QCOMPARE(nowHeld.size(), photoBytes.size());
    QVERIFY(sha256Of(nowHeld) != digestBytes(live->photoFile->sha256));
}

namespace {

// `small` with its `mdat` grown to 5 GiB under a 64-bit size, kept sparse but
// for the samples at its start, and `moov` after it.
bool writeHugeMovie(const QString &moviePath, const QByteArray &small)
{
    const qsizetype moovAt = small.lastIndexOf("moov") - 4;
    const qsizetype mdatAt = small.indexOf("mdat") - 4;
    // The 64-bit header is 8 bytes longer, and so moves every sample.
    const QByteArray moovBytes = withChunkOffsetsMoved(small.mid(moovAt), 8);
    QByteArray header = small.left(mdatAt);
    // 5 << 30 is 5 GiB, more than a 32-bit atom size can hold.
    const quint64 mdatSize = 5ull << 30;
    // A size field of 1 means the real size follows as 64 bits after the type, which is why this
    // header is 8 bytes longer.
    header += QByteArray::fromHex("00000001") + "mdat";
    for (int shift = 56; shift >= 0; shift -= 8)
        header += static_cast<char>((mdatSize >> shift) & 0xFF);
    // Copies the original mdat contents after its 8-byte header, so the samples sit at the start
    // and the rest of the 5 GiB is left unwritten.
    header += small.mid(mdatAt + 8, moovAt - mdatAt - 8);

    QFile file(moviePath);
    // resize extends the file to mdatAt + 5 GiB, leaving a hole where the filesystem allows one,
    // and moov is written exactly where the 64-bit size says mdat ends.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(header) == header.size()
        && file.resize(mdatAt + static_cast<qint64>(mdatSize)) && file.seek(mdatAt + static_cast<qint64>(mdatSize))
        && file.write(moovBytes) == moovBytes.size();
}

} // namespace

void TestLivePhotoReader::testHugeMovieMetadataSkipsMediaDataAndFullReadCancels()
{
    // A 5 GiB `mdat` with a 64-bit size before `moov`: the metadata walk
    // skips the atom rather than reading it, and its size does not overflow
    // 32 bits. The full check reads the movie whole, and a cancel stops that
    // read at once.
    QVERIFY(writeFile(path(QStringLiteral("huge.jpg")), makeJpeg(photo())));
    const std::filesystem::path photoPath = fsPath(path(QStringLiteral("huge.jpg")));

    // With its samples zeroed, the sweep refuses the first one at the start
    // of `mdat`: a reason given only once the metadata walk has found `moov`
    // behind the 5 GiB, having read little of the file on the way.
    const QString zeroedPath = path(QStringLiteral("huge-zeroed.mov"));
    QVERIFY(writeHugeMovie(zeroedPath, withMediaDataZeroed(makeMovie(movie()))));
    LivePhotoReadStats stats;
    QVERIFY(!readLivePhoto(photoPath, fsPath(zeroedPath), nullptr, &stats));
    QCOMPARE(stats.failure, LivePhotoReadFailure::movieSampleMalformed);
    // Under 8 MiB read, far less than the 5 GiB mdat, so that atom was skipped rather than read.
    QVERIFY2(stats.movieBytesRead < 8 * 1024 * 1024, QByteArray::number(quint64(stats.movieBytesRead)).constData());
    QVERIFY(QFile::remove(zeroedPath));

    const QString moviePath = path(QStringLiteral("huge.mov"));
    QVERIFY(writeHugeMovie(moviePath, makeMovie(movie())));
    const std::filesystem::path moviePathFs = fsPath(moviePath);

    std::atomic<bool> cancelled{false};
    // Sets the flag from another thread 50 ms after starting, while readLivePhoto is running on
    // this one.
    std::thread canceller([&cancelled] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancelled = true;
    });
    const LivePhotoPtr live = readLivePhoto(photoPath, moviePathFs, &cancelled, &stats);
    canceller.join();
    QVERIFY(!live);
    QCOMPARE(stats.failure, LivePhotoReadFailure::cancelled);
    // Stopped within a block or two of the cancel, far from the end of 5 GiB.
    QVERIFY2(stats.movieBytesRead < (1ull << 32), QByteArray::number(quint64(stats.movieBytesRead)).constData());
}

void TestLivePhotoReader::testCancelledReadGivesNothing()
{
    const PairFiles pair = writeLivePhotoPair(dir_.path(), QStringLiteral("cancel"), QString::fromLatin1(kId));
    QVERIFY(!pair.photo.isEmpty());
    // Already set, so the read must report cancelled.
    const std::atomic<bool> cancelled{true};
    LivePhotoReadStats stats;
    QVERIFY(!readLivePhoto(fsPath(pair.photo), fsPath(pair.movie), &cancelled, &stats));
    QCOMPARE(stats.failure, LivePhotoReadFailure::cancelled);
    // A clear flag changes nothing: the same pair then verifies.
    const std::atomic<bool> running{false};
    QVERIFY(readLivePhoto(fsPath(pair.photo), fsPath(pair.movie), &running, &stats));
}

QTEST_GUILESS_MAIN(TestLivePhotoReader)
#include "tst_livephotoreader.moc"
