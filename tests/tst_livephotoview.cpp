/*
 * Tests PlayerLivePhotoView by placing it in a fixed 380x360 window over a magenta background and
 * reading the grabbed pixels. Test stills are JPEGs with a coloured mark in one corner and an EXIF
 * orientation spliced in. Test movies are made by ffmpeg with the same kind of mark, and may have
 * their track matrix patched to a display rotation. The checks find where the picture sits and
 * which corner holds the mark, covering still orientation and fitting, stills that fail to decode,
 * clearing, playback and the return to the still, press and hold, replacement during playback,
 * broken movies, and YUV frame conversion through scaledFrameImage.
 */
#include "preview/framescaler.h"
#include "preview/playerlivephotoview.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMediaPlayer>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <filesystem>
#include <memory>

using jiyu::platform::LivePhoto;
using jiyu::platform::LivePhotoPtr;
using jiyu::platform::LivePhotoViewPlaybackStyle;
using jiyu::preview::PlayerLivePhotoView;
namespace fs = std::filesystem;

namespace {

// Fitting a 400x300 still scales it by 0.95 to 380x285; a turned 300x400 one is limited by the
// height, 360/400 = 0.9, giving 270x360.
constexpr QSize kViewSize(380, 360);
// Generous bound for a movie to start showing frames, or to finish, under a media backend on a
// slow machine.
constexpr int kPlayTimeoutMs = 30000;

// Colours far apart in every channel, so JPEG and YUV rounding never turns
// one into another.
const QColor kBackground(255, 0, 255);
const QColor kStillColour(0, 170, 0);
const QColor kMovieColour(0, 0, 230);
const QColor kMarkColour(230, 0, 0);

bool near(QRgb pixel, const QColor &colour)
{
    // Each channel may differ by up to 60, absorbing JPEG and YUV rounding while the test colours
    // stay far apart.
    constexpr int tolerance = 60;
    return std::abs(qRed(pixel) - colour.red()) <= tolerance && std::abs(qGreen(pixel) - colour.green()) <= tolerance
        && std::abs(qBlue(pixel) - colour.blue()) <= tolerance;
}

// Where the picture is: every pixel that is not the window's background.
QRect pictureRect(const QImage &shot)
{
    QRect box;
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            // An exact comparison: the background comes from the window palette and is grabbed
            // unchanged, so any other value belongs to the picture. With no such pixel the result
            // is an empty QRect.
            if (shot.pixel(x, y) != kBackground.rgb())
                box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

bool sameRect(const QRect &a, const QRect &b)
{
    // Centring an odd leftover may round either way.
    return std::abs(a.left() - b.left()) <= 1 && std::abs(a.top() - b.top()) <= 1
        && std::abs(a.right() - b.right()) <= 1 && std::abs(a.bottom() - b.bottom()) <= 1;
}

QRect centred(QSize size)
{
    // Integer halving of the leftover: 380x285 in 380x360 starts at (0, 37), since 75 / 2 is 37.
    return QRect(QPoint((kViewSize.width() - size.width()) / 2, (kViewSize.height() - size.height()) / 2), size);
}

enum class Corner { topLeft, topRight, bottomLeft, bottomRight };

QPoint insideCorner(const QRect &r, Corner corner)
{
    // The probe sits one eighth in from each edge. The mark covers a quarter of each side, so the
    // point lands in the middle of the mark rather than on its border; for 380x285 at (0, 37) the
    // top-left probe is (47, 72).
    const int dx = r.width() / 8;
    const int dy = r.height() / 8;
    switch (corner) {
    case Corner::topLeft: return {r.left() + dx, r.top() + dy};
    case Corner::topRight: return {r.right() - dx, r.top() + dy};
    case Corner::bottomLeft: return {r.left() + dx, r.bottom() - dy};
    case Corner::bottomRight: return {r.right() - dx, r.bottom() - dy};
    }
    // Reached only by a value outside the four enumerators.
    return {};
}

// True when the picture fills `expected`, the mark sits in `markCorner` and the
// three other corners show `fill`.
bool showsMarkedPicture(const QImage &shot, const QRect &expected, const QColor &fill, Corner markCorner)
{
    // The bounds must match first, so a shifted or wrongly scaled picture fails even if the corner
    // colours happen to agree.
    if (!sameRect(pictureRect(shot), expected))
        return false;
    for (Corner corner : {Corner::topLeft, Corner::topRight, Corner::bottomLeft, Corner::bottomRight}) {
        if (!near(shot.pixel(insideCorner(expected, corner)), corner == markCorner ? kMarkColour : fill))
            return false;
    }
    return true;
}

// A picture in its stored orientation: `fill` with a mark in the top-left
// quarter-by-quarter corner.
QImage markedPicture(QSize size, const QColor &fill)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(fill);
    // The temporary QPainter is destroyed at the end of this statement, finishing the painting
    // before the image is returned.
    QPainter(&image).fillRect(QRect(QPoint(0, 0), size / 4), kMarkColour);
    return image;
}

// JPEG bytes of image with an EXIF APP1 segment carrying only the orientation
// tag (0 writes no EXIF). Qt writes no orientation of its own.
QByteArray jpegWithOrientation(const QImage &image, int orientation)
{
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    // Quality 95 keeps the block colours close to their source.
    image.save(&buffer, "JPEG", 95);
    if (orientation == 0)
        return jpeg;
    QByteArray tiff("MM\0\x2A\0\0\0\x08", 8);
    tiff += QByteArray("\0\x01", 2);                                         // one entry
    tiff += QByteArray("\x01\x12\0\x03\0\0\0\x01", 8);                       // Orientation, SHORT, 1
    tiff += QByteArray("\0", 1) + char(orientation) + QByteArray("\0\0", 2);  // value, padded
    tiff += QByteArray("\0\0\0\0", 4);                                       // no next IFD
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    // The segment length counts the payload plus its own two length bytes, and it is written high
    // byte first.
    const int length = payload.size() + 2;
    QByteArray app1("\xFF\xE1", 2);
    app1 += char(length >> 8);
    app1 += char(length & 0xFF);
    // The APP1 segment goes right after the first two bytes of the JPEG, ahead of everything Qt
    // wrote.
    return jpeg.left(2) + app1 + payload + jpeg.mid(2);
}

bool writeBytes(const fs::path &path, const QByteArray &bytes)
{
    // decodeName maps the native path bytes to the QString that QFile encodes back to the same
    // bytes, so names that are not UTF-8 still reach the right file.
    QFile file(QFile::decodeName(path.c_str()));
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readBytes(const fs::path &path)
{
    QFile file(QFile::decodeName(path.c_str()));
    // A file that cannot be opened reads as an empty array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gives the first track (the video) a clockwise display rotation through its
// tkhd matrix, as an iPhone writes it. ffmpeg 5 no longer writes one on request.
bool setVideoRotation(QByteArray &movie, int degrees)
{
    // The first "tkhd" in the file; writeMovie's +faststart places moov, and with it the video
    // track's header, ahead of the sample data.
    const qsizetype tkhd = movie.indexOf("tkhd");
    // type, version/flags, 2 times, track, reserved, duration, 8 reserved,
    // layer, group, volume, reserved: the matrix follows.
    const qsizetype matrix = tkhd + 4 + 4 + 8 + 4 + 4 + 4 + 8 + 8;
    // The offsets assume the version-0 layout, so any other version byte is refused, as is a file
    // too short to hold the whole nine-value matrix.
    if (tkhd < 0 || movie.at(tkhd + 4) != 0 || matrix + 36 > movie.size())
        return false;
    const qint32 one = 0x10000;
    qint32 a = one, b = 0, c = 0, d = one;
    // Any other degree value leaves the identity matrix.
    if (degrees == 90) { a = 0; b = one; c = -one; d = 0; }
    else if (degrees == 180) { a = -one; d = -one; }
    else if (degrees == 270) { a = 0; b = -one; c = one; d = 0; }
    const qint32 values[9] = {a, b, 0, c, d, 0, 0, 0, 0x40000000};
    for (int i = 0; i < 9; ++i) {
        for (int k = 0; k < 4; ++k)
            movie[matrix + i * 4 + k] = char((quint32(values[i]) >> (24 - 8 * k)) & 0xFF);
    }
    return true;
}

LivePhotoPtr livePhoto(const fs::path &photo, const fs::path &movie, int orientation = 1, int rotation = 0)
{
    // Defaults of orientation 1 and rotation 0 describe an upright pair.
    auto lp = std::make_shared<LivePhoto>();
    lp->photo = photo;
    lp->movie = movie;
    lp->photoOrientation = orientation;
    lp->videoRotationDegrees = rotation;
    return lp;
}

fs::path realFixture(const char *name)
{
    const fs::path path = fs::path(JIYU_FIXTURES_DIR) / name;
    // An empty path means the real pair is absent, and tests that need it skip.
    return fs::is_regular_file(path) ? path : fs::path();
}

// The view placed in a window the size the main window gives it, over a
// background no picture uses.
struct Stage {
    QWidget window;
    PlayerLivePhotoView *view = nullptr;

    Stage()
    {
        // With auto-filled background, every pixel the view does not paint shows kBackground,
        // which is how pictureRect tells the picture apart.
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, kBackground);
        window.setPalette(palette);
        window.setAutoFillBackground(true);
        window.setFixedSize(kViewSize);
        view = new PlayerLivePhotoView(&window);
        view->setGeometry(QRect(QPoint(0, 0), kViewSize));
        window.show();
        // A failure here returns from the constructor and records the test as failed.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    // Converted to RGB32 so pixel values compare directly with kBackground.rgb().
    QImage shot() { return window.grab().toImage().convertToFormat(QImage::Format_RGB32); }
    // findChildren searches recursively, so this holds while any QMediaPlayer exists anywhere
    // under the view; the tests use it to see that playback has created or torn down its player.
    bool playerAlive() const { return !view->findChildren<QMediaPlayer *>().isEmpty(); }
};

} // namespace

class TestLivePhotoView final : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    fs::path landscapeStill_;  // 400x300, orientation 1: shown at 380x285
    fs::path shortMovie_;      // 1 s, 160x120, upright
    fs::path turnedMovie_;     // 1 s, 160x120, display matrix turned 90 degrees
    fs::path longMovie_;       // 6 s, 160x120, upright
    // Empty when ffmpeg was found; otherwise the reason every movie test skips with.
    QString ffmpegMissing_;

    // The name's bytes go into the path unchanged, which lets tests create files whose names are
    // not UTF-8.
    fs::path file(const QByteArray &name) const { return fs::path(dir_.path().toStdString()) / name.toStdString(); }

    bool writeMovie(const fs::path &path, int seconds, int rotation)
    {
        // A coloured movie with a marked corner and a sound track, like the
        // real pair; +faststart puts moov first so its tkhd is found first.
        const QString source = QStringLiteral("color=c=0x%1:s=160x120:r=15:d=%2,drawbox=x=0:y=0:w=40:h=30:color=0x%3:t=fill")
                                   .arg(kMovieColour.rgb() & 0xFFFFFF, 6, 16, QLatin1Char('0'))
                                   .arg(seconds)
                                   .arg(kMarkColour.rgb() & 0xFFFFFF, 6, 16, QLatin1Char('0'));
        const QString out = QFile::decodeName(path.c_str());
        QProcess ffmpeg;
        ffmpeg.start(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")),
                     {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
                      QStringLiteral("lavfi"), QStringLiteral("-i"), source, QStringLiteral("-f"), QStringLiteral("lavfi"),
                      QStringLiteral("-i"), QStringLiteral("sine=frequency=440:duration=%1").arg(seconds),
                      QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-pix_fmt"),
                      QStringLiteral("yuv420p"), QStringLiteral("-c:a"), QStringLiteral("pcm_s16le"),
                      QStringLiteral("-movflags"), QStringLiteral("+faststart"), out});
        // Waits up to a minute; a timeout or a non-zero exit prints ffmpeg's errors and fails the
        // fixture.
        if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) {
            qWarning() << "ffmpeg failed:" << ffmpeg.readAllStandardError();
            return false;
        }
        if (rotation == 0)
            return true;
        QByteArray bytes = readBytes(path);
        // The patched bytes replace the file only if a version-0 tkhd was found and patched.
        return setVideoRotation(bytes, rotation) && writeBytes(path, bytes);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        landscapeStill_ = file("still.jpg");
        // Orientation 1 is written explicitly, so the landscape still carries an EXIF segment like
        // a camera picture.
        QVERIFY(writeBytes(landscapeStill_, jpegWithOrientation(markedPicture({400, 300}, kStillColour), 1)));

        // Without ffmpeg the movie paths stay empty and the tests that need a movie skip.
        if (QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty()) {
            ffmpegMissing_ = QStringLiteral("ffmpeg is not in PATH; it writes the test movies");
            return;
        }
        shortMovie_ = file("short.mov");
        turnedMovie_ = file("turned.mov");
        longMovie_ = file("long.mov");
        QVERIFY(writeMovie(shortMovie_, 1, 0));
        QVERIFY(writeMovie(turnedMovie_, 1, 90));
        QVERIFY(writeMovie(longMovie_, 6, 0));
    }

    void cleanupTestCase()
    {
        // QTemporaryDir cannot name files whose names are not UTF-8.
        std::error_code error;
        // The error_code overload keeps a failed listing or removal from throwing; the directory
        // itself is left to QTemporaryDir.
        for (const auto &entry : fs::directory_iterator(dir_.path().toStdString(), error))
            fs::remove(entry.path(), error);
    }

    void testStillIsTurnedAndFitted_data()
    {
        QTest::addColumn<int>("orientation");
        QTest::addColumn<QSize>("shownSize");
        QTest::addColumn<int>("markCorner");

        // The stored picture is 400x300 with its mark top left.
        QTest::newRow("1 upright") << 1 << QSize(380, 285) << int(Corner::topLeft);
        // Mirrored left to right, the top-left mark ends up top right; upside down, it ends up
        // bottom right.
        QTest::newRow("2 mirrored") << 2 << QSize(380, 285) << int(Corner::topRight);
        QTest::newRow("3 upside down") << 3 << QSize(380, 285) << int(Corner::bottomRight);
        // Turned clockwise, the top-left mark moves to the top right, and the 300x400 result is
        // fitted to 270x360; turned anticlockwise it moves to the bottom left.
        QTest::newRow("6 turned clockwise") << 6 << QSize(270, 360) << int(Corner::topRight);
        QTest::newRow("8 turned anticlockwise") << 8 << QSize(270, 360) << int(Corner::bottomLeft);
    }

    void testStillIsTurnedAndFitted()
    {
        QFETCH(int, orientation);
        QFETCH(QSize, shownSize);
        QFETCH(int, markCorner);

        // Each orientation gets its own file, so a still decoded earlier can never stand in for
        // this one.
        const fs::path photo = file("oriented-" + QByteArray::number(orientation) + ".jpg");
        QVERIFY(writeBytes(photo, jpegWithOrientation(markedPicture({400, 300}, kStillColour), orientation)));

        Stage stage;
        // The movie file is never created; showing the still must not depend on it.
        stage.view->setLivePhoto(livePhoto(photo, file("unused.mov"), orientation));
        const QImage shot = stage.shot();
        // On failure the message gives the rectangle the picture actually covers.
        QVERIFY2(showsMarkedPicture(shot, centred(shownSize), kStillColour, Corner(markCorner)),
                 qPrintable(QStringLiteral("picture at %1,%2 %3x%4")
                                .arg(pictureRect(shot).x()).arg(pictureRect(shot).y())
                                .arg(pictureRect(shot).width()).arg(pictureRect(shot).height())));
        // Showing a still must not bring up a player.
        QVERIFY(!stage.playerAlive());
    }

    void testRealStillStandsUpright()
    {
        const fs::path photo = realFixture("test.JPG");
        if (photo.empty())
            QSKIP("the real iPhone pair is not in JIYU_FIXTURES_DIR=" JIYU_FIXTURES_DIR);

        // 4032x3024 stored, EXIF orientation 6: a portrait picture.
        Stage stage;
        // The real still is 4032x3024 with orientation 6, and its movie carries a 90-degree
        // rotation.
        stage.view->setLivePhoto(livePhoto(photo, realFixture("test.mov"), 6, 90));
        QVERIFY(sameRect(pictureRect(stage.shot()), centred({270, 360})));
    }

    void testStillThatDoesNotDecodeShowsNothing_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("bytes");

        const QByteArray good = jpegWithOrientation(markedPicture({400, 300}, kStillColour), 1);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        markedPicture({400, 300}, kStillColour).save(&buffer, "PNG");
        // Ends like a JPEG, so only the choice of decoder keeps it out.
        png += QByteArray("\xFF\xD9", 2);

        // Repeated bytes with no JPEG structure at all.
        QTest::newRow("garbage") << QByteArray("garbage.jpg") << QByteArray(5000, '\x5A');
        QTest::newRow("cut off in the scan") << QByteArray("cut.jpg") << good.left(good.size() / 2);
        // Only the first two bytes of a valid JPEG.
        QTest::newRow("header only") << QByteArray("header.jpg") << good.left(2);
        QTest::newRow("PNG under a jpg name") << QByteArray("png.jpg") << png;
        // An empty array means no file is written, so the path does not exist.
        QTest::newRow("missing") << QByteArray("missing.jpg") << QByteArray();
    }

    void testStillThatDoesNotDecodeShowsNothing()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, bytes);

        const fs::path photo = file("bad-" + name);
        // Empty rows write nothing, leaving the path missing.
        if (!bytes.isEmpty())
            QVERIFY(writeBytes(photo, bytes));

        Stage stage;
        stage.view->setLivePhoto(livePhoto(photo, shortMovie_));
        // An empty rectangle means only the background was drawn.
        QVERIFY(pictureRect(stage.shot()).isEmpty());
        // A second paint must not bring up a picture either.
        stage.view->update();
        QVERIFY(pictureRect(stage.shot()).isEmpty());
    }

    void testClearedViewShowsOnlyBackground()
    {
        Stage stage;
        stage.view->setLivePhoto(livePhoto(landscapeStill_, shortMovie_));
        QVERIFY(!pictureRect(stage.shot()).isEmpty());

        // Clearing must also drop the live photo that the view reports.
        stage.view->setLivePhoto(nullptr);
        QVERIFY(!stage.view->livePhoto());
        QVERIFY(pictureRect(stage.shot()).isEmpty());

        // Nothing to play: no player comes up and nothing is drawn.
        stage.view->startPlaybackWithStyle(LivePhotoViewPlaybackStyle::full);
        // A press would normally start press-and-hold playback; with nothing set it must do
        // nothing. The release below keeps the press and release paired.
        QTest::mousePress(stage.view, Qt::LeftButton, {}, QPoint(190, 180));
        QTest::qWait(300);
        QVERIFY(!stage.playerAlive());
        QVERIFY(pictureRect(stage.shot()).isEmpty());
        QTest::mouseRelease(stage.view, Qt::LeftButton, {}, QPoint(190, 180));
    }

    void testPlaysMovieThenShowsStillAgain_data()
    {
        QTest::addColumn<QByteArray>("movie");
        QTest::addColumn<int>("rotation");
        QTest::addColumn<QSize>("frameSize");
        QTest::addColumn<int>("markCorner");

        // The still is landscape and green; the movie is blue or portrait.
        QTest::newRow("upright") << QByteArray("short") << 0 << QSize(380, 285) << int(Corner::topLeft);
        // The 160x120 frame turned by 90 degrees is 120x160, and fitting it into 380x360 scales it
        // by 2.25 to 270x360; the top-left mark turns to the top right.
        QTest::newRow("turned by its display matrix") << QByteArray("turned") << 90 << QSize(270, 360)
                                                       << int(Corner::topRight);
        QTest::newRow("names that are not UTF-8") << QByteArray("non-utf8") << 0 << QSize(380, 285)
                                                   << int(Corner::topLeft);
        // -1 means the real movie's content is unknown, so only its placement is checked.
        QTest::newRow("real iPhone movie") << QByteArray("real") << 90 << QSize(270, 360) << -1;
    }

    void testPlaysMovieThenShowsStillAgain()
    {
        QFETCH(QByteArray, movie);
        QFETCH(int, rotation);
        QFETCH(QSize, frameSize);
        QFETCH(int, markCorner);

        fs::path photo = landscapeStill_;
        fs::path moviePath;
        // The real movie keeps the generated landscape still as its photo.
        if (movie == "real") {
            moviePath = realFixture("test.mov");
            if (moviePath.empty())
                QSKIP("the real iPhone pair is not in JIYU_FIXTURES_DIR=" JIYU_FIXTURES_DIR);
        } else {
            if (!ffmpegMissing_.isEmpty())
                QSKIP(qPrintable(ffmpegMissing_));
            moviePath = movie == "turned" ? turnedMovie_ : shortMovie_;
            if (movie == "non-utf8") {
                // Latin-1 bytes: invalid as UTF-8, so no QString round trip keeps them.
                photo = file("still-\xE9t\xE9.jpg");
                const fs::path renamed = file("movie-\xE9t\xE9\xFF.mov");
                fs::copy_file(landscapeStill_, photo, fs::copy_options::overwrite_existing);
                fs::copy_file(moviePath, renamed, fs::copy_options::overwrite_existing);
                moviePath = renamed;
            }
        }

        Stage stage;
        stage.view->setLivePhoto(livePhoto(photo, moviePath, 1, rotation));
        const QRect stillRect = centred({380, 285});
        // Before playback the still is shown with its mark upright.
        QVERIFY(showsMarkedPicture(stage.shot(), stillRect, kStillColour, Corner::topLeft));

        stage.view->startPlaybackWithStyle(LivePhotoViewPlaybackStyle::full);
        // The player must exist right after playback is asked for, without waiting for a frame.
        QVERIFY(stage.playerAlive());
        const QRect frameRect = centred(frameSize);
        if (markCorner >= 0) {
            QTRY_VERIFY_WITH_TIMEOUT(showsMarkedPicture(stage.shot(), frameRect, kMovieColour, Corner(markCorner)),
                                     kPlayTimeoutMs);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(sameRect(pictureRect(stage.shot()), frameRect), kPlayTimeoutMs);
        }

        // After the one-second movie ends, the still comes back and the player is torn down.
        QTRY_VERIFY_WITH_TIMEOUT(showsMarkedPicture(stage.shot(), stillRect, kStillColour, Corner::topLeft),
                                 kPlayTimeoutMs);
        QTRY_VERIFY(!stage.playerAlive());
    }

    void testPressAndHoldPlaysUntilRelease()
    {
        if (!ffmpegMissing_.isEmpty())
            QSKIP(qPrintable(ffmpegMissing_));

        Stage stage;
        stage.view->setLivePhoto(livePhoto(landscapeStill_, longMovie_));
        const QRect rect = centred({380, 285});

        QTest::mousePress(stage.view, Qt::LeftButton, {}, QPoint(190, 180));
        // A press starts the player at once.
        QVERIFY(stage.playerAlive());
        QTRY_VERIFY_WITH_TIMEOUT(showsMarkedPicture(stage.shot(), rect, kMovieColour, Corner::topLeft), kPlayTimeoutMs);

        // The 6 s movie is still playing when the button comes up.
        QTest::mouseRelease(stage.view, Qt::LeftButton, {}, QPoint(190, 180));
        // Checked without polling: the still must be back by the time the release has been
        // handled.
        QVERIFY(showsMarkedPicture(stage.shot(), rect, kStillColour, Corner::topLeft));
        QTRY_VERIFY(!stage.playerAlive());
        // No frame of the stopped run comes through afterwards.
        QTest::qWait(500);
        QVERIFY(showsMarkedPicture(stage.shot(), rect, kStillColour, Corner::topLeft));
    }

    void testNewLivePhotoStopsPlayback_data()
    {
        QTest::addColumn<bool>("replace");
        QTest::newRow("cleared") << false;
        QTest::newRow("replaced") << true;
    }

    void testNewLivePhotoStopsPlayback()
    {
        QFETCH(bool, replace);
        if (!ffmpegMissing_.isEmpty())
            QSKIP(qPrintable(ffmpegMissing_));

        const fs::path portrait = file("portrait.jpg");
        QVERIFY(writeBytes(portrait, jpegWithOrientation(markedPicture({400, 300}, kStillColour), 6)));

        Stage stage;
        stage.view->setLivePhoto(livePhoto(landscapeStill_, longMovie_));
        stage.view->startPlaybackWithStyle(LivePhotoViewPlaybackStyle::full);
        QTRY_VERIFY_WITH_TIMEOUT(showsMarkedPicture(stage.shot(), centred({380, 285}), kMovieColour, Corner::topLeft),
                                 kPlayTimeoutMs);

        // The replacement still is orientation 6, so it shows at 270x360 with its mark top right;
        // clearing leaves only the background.
        stage.view->setLivePhoto(replace ? livePhoto(portrait, longMovie_, 6) : nullptr);
        auto showsNewState = [&] {
            const QImage shot = stage.shot();
            return replace ? showsMarkedPicture(shot, centred({270, 360}), kStillColour, Corner::topRight)
                           : pictureRect(shot).isEmpty();
        };
        // The new state must show at once, before the old player has gone.
        QVERIFY(showsNewState());
        QTRY_VERIFY(!stage.playerAlive());
        QTest::qWait(500);
        QVERIFY(showsNewState());
    }

    void testFrameConversionReadsEachYuvLayout_data()
    {
        QTest::addColumn<int>("pixelFormat");
        QTest::newRow("I420") << int(QVideoFrameFormat::Format_YUV420P);
        QTest::newRow("YV12") << int(QVideoFrameFormat::Format_YV12);
        QTest::newRow("NV12") << int(QVideoFrameFormat::Format_NV12);
        QTest::newRow("NV21") << int(QVideoFrameFormat::Format_NV21);
    }

    void testFrameConversionReadsEachYuvLayout()
    {
        QFETCH(int, pixelFormat);
        const auto format = QVideoFrameFormat::PixelFormat(pixelFormat);

        // Left half red, right half blue (BT.601, video range); a swapped
        // chroma plane or interleave order turns one into the other.
        constexpr int width = 64, height = 48;
        struct Yuv { uchar y, u, v; };
        constexpr Yuv red{81, 90, 240}, blue{41, 240, 110};
        QVideoFrame frame(QVideoFrameFormat(QSize(width, height), format));
        // Rows are addressed through bytesPerLine, since a plane's rows may be longer than its
        // visible width.
        QVERIFY(frame.map(QVideoFrame::WriteOnly));
        const bool semiPlanar = format == QVideoFrameFormat::Format_NV12 || format == QVideoFrameFormat::Format_NV21;
        const bool vFirst = format == QVideoFrameFormat::Format_YV12 || format == QVideoFrameFormat::Format_NV21;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x)
                frame.bits(0)[y * frame.bytesPerLine(0) + x] = x < width / 2 ? red.y : blue.y;
        }
        for (int y = 0; y < height / 2; ++y) {
            for (int x = 0; x < width / 2; ++x) {
                const Yuv &c = x < width / 4 ? red : blue;
                // NV12 and NV21 hold chroma as interleaved pairs in plane 1, NV21 with V first;
                // I420 and YV12 keep two separate planes, YV12 with V first.
                if (semiPlanar) {
                    uchar *pair = frame.bits(1) + y * frame.bytesPerLine(1) + 2 * x;
                    pair[0] = vFirst ? c.v : c.u;
                    pair[1] = vFirst ? c.u : c.v;
                } else {
                    frame.bits(1)[y * frame.bytesPerLine(1) + x] = vFirst ? c.v : c.u;
                    frame.bits(2)[y * frame.bytesPerLine(2) + x] = vFirst ? c.u : c.v;
                }
            }
        }
        // Unmapped before conversion so the written bytes belong to the frame.
        frame.unmap();

        // Scaled to 16x12, the colour boundary falls at x = 8; pixels 3 and 12 lie well to either
        // side of any blending there.
        const QImage image = jiyu::preview::scaledFrameImage(frame, QSize(16, 12));
        QCOMPARE(image.size(), QSize(16, 12));
        QVERIFY(near(image.pixel(3, 6), QColor(255, 0, 0)));
        QVERIFY(near(image.pixel(12, 6), QColor(0, 0, 255)));
    }

    void testBrokenMovieFallsBackToStill_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("bytes");

        QByteArray good;
        // Without ffmpeg there is no long movie to cut, and the two cut rows are left out.
        if (ffmpegMissing_.isEmpty())
            good = readBytes(longMovie_);
        QTest::newRow("missing") << QByteArray("missing.mov") << QByteArray();
        // QByteArray("") is empty but not null, so this row writes a zero-byte file, whereas the
        // null array of "missing" writes nothing.
        QTest::newRow("empty") << QByteArray("empty.mov") << QByteArray("");
        QTest::newRow("garbage") << QByteArray("garbage.mov") << QByteArray(200000, '\x33');
        // A 20-byte file header with nothing after it.
        QTest::newRow("header only") << QByteArray("header.mov") << QByteArray("\0\0\0\x14" "ftypqt  \0\0\0\0qt  ", 20);
        if (!good.isEmpty()) {
            // moov comes first, so the cut leaves a playable index over missing samples.
            QTest::newRow("cut off in the samples") << QByteArray("cut.mov") << good.left(good.size() / 3);
            // 600 bytes stop partway through the index at the front of the file.
            QTest::newRow("cut off in the index") << QByteArray("cut-index.mov") << good.left(600);
        }
    }

    void testBrokenMovieFallsBackToStill()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, bytes);

        const fs::path movie = file("broken-" + name);
        // Tested with isNull rather than isEmpty, so the empty row still creates its file.
        if (!bytes.isNull())
            QVERIFY(writeBytes(movie, bytes));

        Stage stage;
        stage.view->setLivePhoto(livePhoto(landscapeStill_, movie));
        stage.view->startPlaybackWithStyle(LivePhotoViewPlaybackStyle::full);
        // Whatever the failure, the player must eventually go away rather than hang.
        QTRY_VERIFY_WITH_TIMEOUT(!stage.playerAlive(), kPlayTimeoutMs);
        QVERIFY(showsMarkedPicture(stage.shot(), centred({380, 285}), kStillColour, Corner::topLeft));
        // A movie that fails to play leaves the live photo set.
        QVERIFY(stage.view->livePhoto());
    }
};

QTEST_MAIN(TestLivePhotoView)
#include "tst_livephotoview.moc"
