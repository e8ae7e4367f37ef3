// Writes the committed seed corpus from the test fixture builders:
//   fuzz/make-seeds.sh   (compiles this against tests/support and runs it)
// Each photo seed is cut right after its SOS segment header, since the
// reader stops there; movie seeds keep one tiny frame.
#include "support/livephotofixtures.h"

#include <QCoreApplication>
#include <QDir>

using namespace jiyu::testing;

namespace {

QByteArray headerOnly(const QByteArray &jpeg)
{
    const qsizetype sos = jpeg.indexOf("\xFF\xDA");
    return sos < 0 ? jpeg : jpeg.left(sos + 4 + 10);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    const QDir root(QString::fromLocal8Bit(argv[1]));
    root.mkpath(QStringLiteral("makernote"));
    root.mkpath(QStringLiteral("moviemeta"));
    root.mkpath(QStringLiteral("bitstream"));

    const auto photo = [&](const char *name, JpegRecipe recipe) {
        recipe.size = QSize(16, 16);
        return writeFile(root.filePath(QStringLiteral("makernote/") + QLatin1String(name)), headerOnly(makeJpeg(recipe)));
    };
    bool ok = true;
    JpegRecipe recipe;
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
        for (int i = bytes - 1; i >= 0; --i)
            b += static_cast<char>(v >> (8 * i));
        return b;
    };
    const auto nal = [&](const QByteArray &unit) { return be(static_cast<quint32>(unit.size()), 4) + unit; };
    const auto track = [&](const char *name, char selector, const QByteArray &config, const QList<QByteArray> &samples) {
        QByteArray bytes = QByteArray(1, selector) + be(static_cast<quint32>(config.size()), 2) + config;
        for (const QByteArray &sample : samples)
            bytes += be(static_cast<quint32>(sample.size()), 2) + sample;
        return writeFile(root.filePath(QStringLiteral("bitstream/") + QLatin1String(name)), bytes);
    };
    QByteArray hvcC(23, '\0');
    hvcC[0] = 1;
    hvcC[21] = 0x03;
    ok &= writeFile(root.filePath(QStringLiteral("bitstream/h264-sps-alone")), makeH264Sps(120, 68));
    ok &= track("h264-in-band-sps", 1, QByteArray::fromHex("01640028FFE000"),
                {nal(makeH264Sps(4, 3)) + nal(QByteArray::fromHex("6588840021")), nal(QByteArray::fromHex("419A0021"))});
    ok &= track("hevc-in-band-sps", 3, hvcC, {nal(makeHevcSps(64, 48)) + nal(QByteArray::fromHex("2601AF"))});
    ok &= track("prores", 4, {}, {be(36, 4) + "icpf" + QByteArray::fromHex("00140000") + "apl0"
                                  + QByteArray::fromHex("00400030") + QByteArray(8, '\0') + QByteArray(8, '\x11')});
    ok &= track("jpeg", 6, {}, {QByteArray::fromHex("FFD8FFC0001108003000400301220002110103110"
                                                    "1FFDA000C03010002110311003F00A5A5FFD9")});
    return ok ? 0 : 1;
}
