// Writes the committed seed corpus from the test fixture builders:
//   fuzz/make-seeds.sh   (compiles this against tests/support and runs it)
// Each metadata photo seed is cut right after its SOS segment header, since
// the reader stops there; the still decoder's seeds are whole small JPEGs;
// movie seeds keep one tiny frame, or a few for the sweep.
#include "library/manifest.h"
#include "support/livephotofixtures.h"

#include <QCoreApplication>
#include <QDir>

using namespace jiyu::testing;

namespace {

// Keeps everything up to the first FF DA marker plus the 14 bytes from it: the marker, the
// two-byte length and ten more, which is a whole scan header when its length field is 12 (three
// components). For example, with FF DA at offset 600, left(614) keeps bytes 0 to 613. A JPEG
// without that marker is returned whole.
QByteArray headerOnly(const QByteArray &jpeg)
{
    const qsizetype sos = jpeg.indexOf("\xFF\xDA");
    return sos < 0 ? jpeg : jpeg.left(sos + 4 + 10);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The sole argument is the corpus root; exit code 2 marks wrong usage, apart from the 1
    // returned when a write fails.
    if (argc != 2)
        return 2;
    const QDir root(QString::fromLocal8Bit(argv[1]));
    root.mkpath(QStringLiteral("makernote"));
    root.mkpath(QStringLiteral("moviemeta"));
    root.mkpath(QStringLiteral("bitstream"));
    // Each directory is made under the root, and every seed below is written into one of them.
    for (const char *dir : {"moviesweep", "frameguard", "still", "manifest"})
        root.mkpath(QLatin1String(dir));

    // The recipe is taken by value, so forcing 16x16 here leaves the caller's recipe as it was.
    // Only the cut header goes to makernote/.
    const auto photo = [&](const char *name, JpegRecipe recipe) {
        recipe.size = QSize(16, 16);
        return writeFile(root.filePath(QStringLiteral("makernote/") + QLatin1String(name)),
                         headerOnly(makeJpeg(recipe)));
    };
    // Every write is folded in with &=, so one failure does not stop the later seeds but still
    // ends in exit code 1.
    bool ok = true;
    JpegRecipe recipe;
    // The recipe carries over: all five photo seeds have orientation 6, and the first keeps the
    // recipe's default maker note kind.
    recipe.orientation = 6;
    ok &= photo("apple-mm", recipe);
    recipe.makerNote = MakerNoteKind::appleLittleEndian;
    ok &= photo("apple-ii", recipe);
    recipe.makerNote = MakerNoteKind::truncated;
    ok &= photo("apple-truncated", recipe);
    recipe.makerNote = MakerNoteKind::foreign;
    ok &= photo("foreign", recipe);
    recipe.makerNote = MakerNoteKind::none;
    ok &= photo("exif-only", recipe);

    const auto movie = [&](const char *name, MovieRecipe m) {
        m.frames = 1;
        m.videoSize = QSize(16, 16);
        return writeFile(root.filePath(QStringLiteral("moviemeta/") + QLatin1String(name)), makeMovie(m));
    };
    MovieRecipe m;
    m.stillImageTimeSeconds = 1.6;
    m.rotationDegrees = 90;
    ok &= movie("iphone-layout", m);
    // m carries over too, so "no-video" keeps the moov-first layout, udta metadata and rotation
    // 180.
    m.moovFirst = true;
    m.meta = MetaPlacement::udta;
    m.rotationDegrees = 180;
    ok &= movie("moov-first-udta", m);
    m.video = false;
    m.stillImageTimeSeconds.reset();
    ok &= movie("no-video", m);

    // bitstream: codec selector, 2-byte configuration length, the
    // configuration, then samples with 2-byte lengths (fuzz_bitstream.cpp).
    const auto be = [](quint32 v, int bytes) {
        QByteArray b;
        // Writes the low `bytes` bytes of v, most significant first; for example be(36, 4) gives
        // 00 00 00 24 and be(0x0102, 2) gives 01 02.
        for (int i = bytes - 1; i >= 0; --i)
            b += static_cast<char>(v >> (8 * i));
        return b;
    };
    // A four-byte length prefix, the length size the frameguard target falls back to when it has
    // no configuration record it can read.
    const auto nal = [&](const QByteArray &unit) { return be(static_cast<quint32>(unit.size()), 4) + unit; };
    const auto track = [&](const char *name, char selector, const QByteArray &config,
                           const QList<QByteArray> &samples) {
        // The selector indexes the videosamples target's codec list modulo 10: 1 gives avc3, 3
        // hev1, 4 apcn and 6 jpeg. An empty configuration writes a zero length, which that target
        // treats as having no avcC/hvcC.
        QByteArray bytes = QByteArray(1, selector) + be(static_cast<quint32>(config.size()), 2) + config;
        for (const QByteArray &sample : samples)
            bytes += be(static_cast<quint32>(sample.size()), 2) + sample;
        return writeFile(root.filePath(QStringLiteral("bitstream/") + QLatin1String(name)), bytes);
    };
    // Twenty-three bytes, zero except the two set below, used as the HEVC configuration by both
    // the bitstream and the frameguard seeds.
    QByteArray hvcC(23, '\0');
    hvcC[0] = 1;
    hvcC[21] = 0x03;
    // Written without framing, since the videosamples target runs both parameter set parsers on
    // the whole input; its first byte also serves as the selector.
    ok &= writeFile(root.filePath(QStringLiteral("bitstream/h264-sps-alone")), makeH264Sps(120, 68));
    ok &=
        track("h264-in-band-sps", 1, QByteArray::fromHex("01640028FFE000"),
              {nal(makeH264Sps(4, 3)) + nal(QByteArray::fromHex("6588840021")), nal(QByteArray::fromHex("419A0021"))});
    ok &= track("hevc-in-band-sps", 3, hvcC, {nal(makeHevcSps(64, 48)) + nal(QByteArray::fromHex("2601AF"))});
    // The leading length matches the sample's whole size: 4 + 4 + 4 + 4 + 4 + 8 + 8 = 36 bytes.
    ok &= track("prores", 4, {},
                {be(36, 4) + "icpf" + QByteArray::fromHex("00140000") + "apl0" + QByteArray::fromHex("00400030")
                 + QByteArray(8, '\0') + QByteArray(8, '\x11')});
    ok &= track("jpeg", 6, {},
                {QByteArray::fromHex("FFD8FFC0001108003000400301220002110103110"
                                     "1FFDA000C03010002110311003F00A5A5FFD9")});

    // moviesweep: the block size less one (2 bytes), then a movie whose
    // samples span several blocks of it.
    const auto sweep = [&](const char *name, int blockSize, MovieRecipe movieRecipe) {
        return writeFile(root.filePath(QStringLiteral("moviesweep/") + QLatin1String(name)),
                         be(static_cast<quint32>(blockSize - 1), 2) + makeMovie(movieRecipe));
    };
    MovieRecipe s;
    s.frames = 3;
    s.videoSize = QSize(16, 16);
    s.stillImageTimeSeconds = 0.1;
    ok &= sweep("jpeg-blocks-7", 7, s);
    s.moovFirst = true;
    ok &= sweep("jpeg-moov-first-blocks-100", 100, s);
    ok &= sweep("jpeg-blocks-1", 1, s);

    // frameguard: codec and start-code flags, declared width and height (8
    // bytes each), configuration length and record, then length-prefixed
    // buffers (fuzz_frameguard.cpp).
    const auto guard = [&](const char *name, quint8 flags, qint64 width, qint64 height, const QByteArray &config,
                           const QList<QByteArray> &buffers) {
        QByteArray bytes(1, static_cast<char>(flags));
        // Each 64-bit size is split into high and low 32-bit halves, giving the eight big-endian
        // bytes readI64 rebuilds; 1920 becomes 00 00 00 00 00 00 07 80, and a negative value keeps
        // its two's complement bits.
        bytes += be(static_cast<quint32>(quint64(width) >> 32), 4) + be(static_cast<quint32>(width), 4);
        bytes += be(static_cast<quint32>(quint64(height) >> 32), 4) + be(static_cast<quint32>(height), 4);
        bytes += be(static_cast<quint32>(config.size()), 2) + config;
        for (const QByteArray &buffer : buffers)
            bytes += be(static_cast<quint32>(buffer.size()), 2) + buffer;
        return writeFile(root.filePath(QStringLiteral("frameguard/") + QLatin1String(name)), bytes);
    };
    const QByteArray sps = makeH264Sps(120, 68);
    QByteArray avcC = QByteArray::fromHex("0164002AFFE1") + be(static_cast<quint32>(sps.size()), 2) + sps
        + QByteArray::fromHex("01000468EE3C80");
    // Flags pick codecs[(flags & 0x7F) % 5]: 0 is h264, 1 hevc, 2 prores and 3 jpeg; 0x80 below is
    // h264 with a four-byte start code before every other unit.
    ok &= guard("h264-avcc", 0, 1920, 1080, avcC,
                {nal(QByteArray::fromHex("6588840021")), nal(QByteArray::fromHex("419A0021"))});
    // A declared size of 0 by 0 with no configuration passes declaredSizeFits, so the target
    // requires both guards to open; the parameter sets then arrive in band.
    ok &=
        guard("h264-annexb-long", 0x80, 0, 0, {},
              {nal(makeH264Sps(4, 3)) + nal(QByteArray::fromHex("68CE3C80")) + nal(QByteArray::fromHex("6588840021"))});
    ok &= guard("hevc-in-band", 1, 64, 48, hvcC, {nal(makeHevcSps(64, 48)) + nal(QByteArray::fromHex("2601AF"))});
    // With no configuration and no buffers, only acceptFormat is run on this seed.
    ok &= guard("h264-declared-8k-plus", 0, 7681, 4320, {}, {});
    ok &= guard("prores", 2, 64, 48, {},
                {be(36, 4) + "icpf" + QByteArray::fromHex("00140000") + "apl0" + QByteArray::fromHex("00400030")
                 + QByteArray(8, '\0') + QByteArray(8, '\x11')});
    ok &= guard("jpeg", 3, 64, 48, {},
                {QByteArray::fromHex("FFD8FFC0001108003000400301220002110103110"
                                     "1FFDA000C03010002110311003F00A5A5FFD9")});

    // still: orientation, fit box and read size selectors, then a whole JPEG.
    const auto still = [&](const char *name, quint8 orientation, quint8 box, quint8 step, const QByteArray &jpeg) {
        QByteArray bytes;
        bytes += static_cast<char>(orientation);
        bytes += static_cast<char>(box);
        bytes += static_cast<char>(step);
        return writeFile(root.filePath(QStringLiteral("still/") + QLatin1String(name)), bytes + jpeg);
    };
    JpegRecipe j;
    j.size = QSize(24, 16);
    ok &= still("baseline", 0, 0, 3, makeJpeg(j));
    j.orientation = 6;
    j.progressive = true;
    ok &= still("progressive-turned", 5, 4, 2, makeJpeg(j));
    j.progressive = false;
    j.grayscale = true;
    ok &= still("grayscale", 0, 2, 0, makeJpeg(j));
    j.grayscale = false;
    ok &= still("declared-1600x1200-two-scans", 0, 1, 5,
                makeDeclaredSizeProgressiveJpeg(QSize(1600, 1200), exifSegmentOf(makeJpeg(j)), 2));
    // The bounds: a declared size past the side and pixel bounds, a
    // progressive still whose coefficients would pass the memory budget, more
    // scans than any encoder writes, and a still cut short.
    const auto declaring = [](QByteArray jpeg, quint16 width, quint16 height) {
        // Rewrites only the first SOF0 or SOF2 marker found from offset 2: after the marker, the
        // two-byte length and the precision byte come height then width, big-endian. The bound i +
        // 9 < size keeps i + 8 in range, and a JPEG with neither marker is returned unchanged.
        for (qsizetype i = 2; i + 9 < jpeg.size(); ++i) {
            const auto marker = static_cast<quint8>(jpeg[i + 1]);
            if (static_cast<quint8>(jpeg[i]) == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
                jpeg[i + 5] = static_cast<char>(height >> 8);
                jpeg[i + 6] = static_cast<char>(height);
                jpeg[i + 7] = static_cast<char>(width >> 8);
                jpeg[i + 8] = static_cast<char>(width);
                break;
            }
        }
        return jpeg;
    };
    // j is still baseline colour with orientation 6 here, carried from the seeds above.
    j.progressive = false;
    ok &= still("declared-60000-square", 0, 0, 9, declaring(makeJpeg(j), 60000, 60000));
    j.progressive = true;
    ok &= still("progressive-declared-12000x9000", 0, 0, 4, declaring(makeJpeg(j), 12000, 9000));
    // An empty segment is passed, so this seed carries no EXIF.
    ok &= still("too-many-scans", 2, 3, 6, makeDeclaredSizeProgressiveJpeg(QSize(16, 16), {}, 120));
    j.progressive = false;
    const QByteArray whole = makeJpeg(j);
    const qsizetype scan = jpegImageDataOffset(whole);
    // Keeps the headers and half the image data after them. For example, with a scan offset of 300
    // in 900 bytes, left(600) is kept, and step index 1 reads it two bytes at a time.
    ok &= still("cut-short", 0, 0, 1, whole.left(scan + (whole.size() - scan) / 2));

    // manifest: one as the library writes it.
    jiyu::library::AssetManifest manifest;
    // Fixed values make each run write the same bytes.
    manifest.asset.uuid = "0b7e2c1a-5d3f-4e6a-9c8b-1f2e3d4c5b6a";
    manifest.catalogueId = "4f1d2c3b-6a5e-4b7c-8d9e-0a1b2c3d4e5f";
    manifest.asset.contentIdentifier = QStringLiteral("9F0C6F3B-3C1E-4D8B-A1C2-5D7E6F809A1B");
    manifest.asset.createdAtMs = 1700000000123;
    // Two resources of different types and names, with 32-byte digests and non-negative sizes, as
    // the manifest target requires of anything that parses.
    manifest.asset.resources = {
        {jiyu::platform::AssetResourceType::photo, "IMG_0001.JPG", 2048000, QByteArray(32, '\x5a')},
        {jiyu::platform::AssetResourceType::pairedVideo, "IMG_0001.MOV", 3100000, QByteArray(32, '\xa5')}};
    ok &= writeFile(root.filePath(QStringLiteral("manifest/as-written")), manifest.serialize());
    // Nonzero if any seed failed to write.
    return ok ? 0 : 1;
}
