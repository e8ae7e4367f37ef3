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
    return ok ? 0 : 1;
}
