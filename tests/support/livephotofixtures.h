#pragma once

// Builders for Live Photo test files: JPEGs with an Apple MakerNote and small
// QuickTime movies with the content identifier and still-image-time metadata
// that iPhones write. Every builder returns bytes or writes a file; none reads
// the real pair, which realFixturesDir() only locates.

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QtTest/QTest>

#include <filesystem>
#include <optional>

namespace jiyu::testing {

// The folder holding the real iPhone pair (test.JPG, test.mov), or an empty
// string when either file is missing.
QString realFixturesDir();

#define JIYU_REAL_PAIR_OR_SKIP(dirVar)                                                                                 \
    const QString dirVar = ::jiyu::testing::realFixturesDir();                                                         \
    if (dirVar.isEmpty())                                                                                              \
    QSKIP("the real iPhone pair (test.JPG, test.mov) is not in JIYU_FIXTURES_DIR=" JIYU_FIXTURES_DIR)

// A path for the platform APIs, with the file name's bytes as the OS sees them.
std::filesystem::path fsPath(const QString &path);
bool writeFile(const QString &path, const QByteArray &bytes);

// ---- Photos

enum class MakerNoteKind {
    apple,             // "Apple iOS\0", version 1, "MM", IFD at 14 with tag 0x0011
    appleLittleEndian, // the same with "II" and little-endian numbers
    foreign,           // Apple's layout under a Nikon signature
    truncated,         // Apple header whose IFD is cut off inside its entries
    none,              // EXIF without a MakerNote
    noExif,            // no APP1 segment at all
};

struct JpegRecipe {
    // Tag 0x0011 as stored (without NUL); a null QByteArray leaves the tag out.
    QByteArray contentIdentifier = "9F0C6F3B-3C1E-4D8B-A1C2-5D7E6F809A1B";
    int orientation = 1; // EXIF 0x0112; 0 leaves the tag out
    QSize size{64, 48};
    MakerNoteKind makerNote = MakerNoteKind::apple;
    bool progressive = false;
    bool grayscale = false; // one component
};

// A JPEG that Qt decodes, with an EXIF APP1 segment as the recipe asks.
QByteArray makeJpeg(const JpegRecipe &recipe);
bool writeLivePhotoJpeg(const QString &path, const QString &contentIdentifier, int orientation = 1);

// The first APP1 segment of `jpeg` holding EXIF, marker and length included;
// empty when there is none.
QByteArray exifSegmentOf(const QByteArray &jpeg);

// A progressive 4:2:0 JPEG that declares `size` but holds only one DC scan of
// zero differences, so that it stays small (about size/1500 bytes) whatever
// it declares; `app1` (a whole segment, e.g. from exifSegmentOf) follows SOI.
// A decoder buffers the coefficients of every pixel it declares. `acScans`
// (at most 189) adds that many valid AC scans of one coefficient each, all
// zero: a grey picture whose decode passes over the image once per scan.
QByteArray makeDeclaredSizeProgressiveJpeg(QSize size, const QByteArray &app1, int acScans = 0);

// The offset of the image data: the first byte after the SOS segment.
qsizetype jpegImageDataOffset(const QByteArray &jpeg);

// ---- Movies

enum class MetaPlacement {
    moov, // moov/meta, QuickTime style (no version/flags), as iPhones write it
    udta, // moov/udta/meta, ISO style, as ffmpeg writes it
    none,
};

struct MovieRecipe {
    // com.apple.quicktime.content.identifier; a null QByteArray leaves the key out.
    QByteArray contentIdentifier = "9F0C6F3B-3C1E-4D8B-A1C2-5D7E6F809A1B";
    MetaPlacement meta = MetaPlacement::moov;
    bool video = true;
    QByteArray videoCodec = "jpeg"; // sample entry fourcc; frames are real JPEGs only for "jpeg"
    QSize videoSize{64, 48};
    int rotationDegrees = 0; // 0, 90, 180 or 270, as the track matrix
    int frames = 15;         // at 15 frames per second
    // Adds a timed metadata track (`mebx`) whose one sample is placed at this
    // time by an empty edit, like an iPhone's still-image-time track.
    std::optional<double> stillImageTimeSeconds;
    bool moovFirst = false; // iPhones put `moov` after `mdat`
    QByteArray moovTail;    // atoms appended inside `moov` after its last child
};

// A QuickTime movie built byte by byte. With the default codec it plays.
QByteArray makeMovie(const MovieRecipe &recipe);
bool writeLivePhotoMovie(const QString &path, const QString &contentIdentifier);

// Edits of a movie's bytes, made through its atom tree (moov/trak/mdia/minf/stbl):
// every chunk offset (stco, co64) of every track moved by `delta`;
QByteArray withChunkOffsetsMoved(const QByteArray &movie, qint64 delta);
// the video track's sample entry type replaced by `tag` (4 bytes);
QByteArray withVideoCodecTag(const QByteArray &movie, const QByteArray &tag);
// every `stco` turned into a `co64` with the same offsets (for movies whose
// `moov` follows their media data, whose offsets this does not move);
QByteArray withChunkOffsetsAs64Bit(const QByteArray &movie);
// every byte of every `mdat` payload set to zero.
QByteArray withMediaDataZeroed(const QByteArray &movie);
// `atoms` appended inside the top-level `moov`, after its last child (its
// size grown, and every chunk offset moved when media data follows it).
QByteArray withAtomsAtEndOfMoov(const QByteArray &movie, const QByteArray &atoms);

// One atom: a 32-bit size, the type (4 bytes) and the payload.
QByteArray atom(const QByteArray &type, const QByteArray &payload = {});
// `levels` atoms of `type` nested inside each other around `innermost`.
QByteArray nestedAtoms(const QByteArray &type, int levels, const QByteArray &innermost = {});
// The deepest metadata layout cameras and taggers write, `udtaLevels` user
// data atoms down: udta/.../udta/meta (QuickTime style: hdlr, keys, ilst)
// with an iTunes-style `©nam` item holding a `data` atom, 4 levels below
// the innermost udta.
QByteArray deepUserData(int udtaLevels);

// Where each sample of the (first) video track lies in `movie`, in decode
// order, as its stsz, stsc and stco/co64 place it; empty when the tables are
// not found.
struct ByteSpan {
    qsizetype offset = 0;
    qsizetype size = 0;
};
QList<ByteSpan> videoSampleSpans(const QByteArray &movie);

// Parameter sets of the given coded size, as an encoder writes them (the NAL
// unit header included, emulation prevention applied): H.264 Baseline with
// width and height in macroblocks, and HEVC Main with width and height in
// luma samples.
QByteArray makeH264Sps(int widthMbs, int heightMbs);
QByteArray makeHevcSps(int width, int height);

// ffmpeg, looked up in PATH; empty when absent.
QString ffmpegPath();

#define JIYU_FFMPEG_OR_SKIP()                                                                                          \
    if (::jiyu::testing::ffmpegPath().isEmpty())                                                                       \
    QSKIP("ffmpeg is not in PATH; this test needs it to write a movie")

// A 1 s 64x48 MJPEG movie written by ffmpeg, carrying the identifier in
// moov/udta/meta. False (with the reason in `error`) when ffmpeg fails or is absent.
bool writeFfmpegLivePhotoMovie(const QString &path, const QString &contentIdentifier, QString *error = nullptr);

struct FfmpegMovieRecipe {
    QString encoder = QStringLiteral("mjpeg"); // libx264, libx265, prores_ks, ...
    QString tag;                               // -tag:v, e.g. hvc1; empty: ffmpeg's choice
    QString pixelFormat;                       // -pix_fmt; empty: the encoder's choice
    bool moovFirst = false;                    // -movflags +faststart
    int frames = 15;                           // of a 64x48 test pattern at 15 fps
};

// A movie written by ffmpeg, with the identifier in moov/udta/meta and no
// audio. False (with the reason in `error`) when ffmpeg fails or is absent.
bool writeFfmpegMovie(const QString &path, const QString &contentIdentifier, const FfmpegMovieRecipe &recipe,
                      QString *error = nullptr);

// ---- Pairs

struct PairFiles {
    QString photo; // dir/stem.jpg
    QString movie; // dir/stem.mov
};

// A verifiable pair made by the builders above (no ffmpeg needed), with the
// still-image time at 0.5 s. Empty paths when a file cannot be written.
PairFiles writeLivePhotoPair(const QString &dir, const QString &stem, const QString &contentIdentifier);

} // namespace jiyu::testing
