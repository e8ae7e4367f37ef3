#include "media/livephotoreader.h"
#include "media/quicktimemeta.h"
#include "media/videosamples.h"
#include "preview/framesizeguard.h"
#include "preview/movieplayback.h"
#include "preview/playerlivephotoview.h"
#include "support/livephotofixtures.h"
#include "support/verifiedpair.h"

#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

using jiyu::platform::LivePhoto;
using jiyu::platform::LivePhotoPtr;
using jiyu::platform::LivePhotoViewPlaybackStyle;
using jiyu::platform::VerifiedFile;
using jiyu::platform::VerifiedFilePtr;
using jiyu::preview::PlayerLivePhotoView;
namespace fs = std::filesystem;

namespace {

constexpr QSize kViewSize(380, 360);
constexpr int kPlayTimeoutMs = 30000;

// Colours far apart in every channel, so JPEG and YUV rounding never turns
// one into another.
const QColor kBackground(255, 0, 255);
const QColor kStillColour(0, 170, 0);
const QColor kMovieColour(0, 0, 230);
const QColor kMarkColour(230, 0, 0);
const QColor kImpostorColour(230, 230, 0);

bool near(QRgb pixel, const QColor &colour)
{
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
    return QRect(QPoint((kViewSize.width() - size.width()) / 2, (kViewSize.height() - size.height()) / 2), size);
}

enum class Corner { topLeft, topRight, bottomLeft, bottomRight };

QPoint insideCorner(const QRect &r, Corner corner)
{
    const int dx = r.width() / 8;
    const int dy = r.height() / 8;
    switch (corner) {
    case Corner::topLeft: return {r.left() + dx, r.top() + dy};
    case Corner::topRight: return {r.right() - dx, r.top() + dy};
    case Corner::bottomLeft: return {r.left() + dx, r.bottom() - dy};
    case Corner::bottomRight: return {r.right() - dx, r.bottom() - dy};
    }
    return {};
}

// True when the picture fills `expected`, the mark sits in `markCorner` and the
// three other corners show `fill`.
bool showsMarkedPicture(const QImage &shot, const QRect &expected, const QColor &fill, Corner markCorner)
{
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
    image.save(&buffer, "JPEG", 95);
    if (orientation == 0)
        return jpeg;
    QByteArray tiff("MM\0\x2A\0\0\0\x08", 8);
    tiff += QByteArray("\0\x01", 2);                                         // one entry
    tiff += QByteArray("\x01\x12\0\x03\0\0\0\x01", 8);                       // Orientation, SHORT, 1
    tiff += QByteArray("\0", 1) + char(orientation) + QByteArray("\0\0", 2); // value, padded
    tiff += QByteArray("\0\0\0\0", 4);                                       // no next IFD
    const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
    const int length = payload.size() + 2;
    QByteArray app1("\xFF\xE1", 2);
    app1 += char(length >> 8);
    app1 += char(length & 0xFF);
    return jpeg.left(2) + app1 + payload + jpeg.mid(2);
}

fs::path fsPathOf(const QString &path)
{
    return fs::path(QFile::encodeName(path).toStdString());
}

bool writeBytes(const fs::path &path, const QByteArray &bytes)
{
    QFile file(QFile::decodeName(path.c_str()));
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readBytes(const fs::path &path)
{
    QFile file(QFile::decodeName(path.c_str()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Gives the first track (the video) a clockwise display rotation through its
// tkhd matrix, as an iPhone writes it. ffmpeg 5 no longer writes one on request.
bool setVideoRotation(QByteArray &movie, int degrees)
{
    const qsizetype tkhd = movie.indexOf("tkhd");
    // type, version/flags, 2 times, track, reserved, duration, 8 reserved,
    // layer, group, volume, reserved: the matrix follows.
    const qsizetype matrix = tkhd + 4 + 4 + 8 + 4 + 4 + 4 + 8 + 8;
    if (tkhd < 0 || movie.at(tkhd + 4) != 0 || matrix + 36 > movie.size())
        return false;
    const qint32 one = 0x10000;
    qint32 a = one, b = 0, c = 0, d = one;
    if (degrees == 90) {
        a = 0;
        b = one;
        c = -one;
        d = 0;
    } else if (degrees == 180) {
        a = -one;
        d = -one;
    } else if (degrees == 270) {
        a = 0;
        b = -one;
        c = one;
        d = 0;
    }
    const qint32 values[9] = {a, b, 0, c, d, 0, 0, 0, 0x40000000};
    for (int i = 0; i < 9; ++i) {
        for (int k = 0; k < 4; ++k)
            movie[matrix + i * 4 + k] = char((quint32(values[i]) >> (24 - 8 * k)) & 0xFF);
    }
    return true;
}

using jiyu::testing::verifiedFile;

// A Live Photo as the loader hands it over: the still already decoded (in
// stored orientation), the movie verified and held open (when it exists).
LivePhotoPtr livePhoto(const QImage &still, const fs::path &movie, int orientation = 1, int rotation = 0,
                       const fs::path &photo = "unused.jpg")
{
    auto lp = std::make_shared<LivePhoto>();
    lp->photo = photo;
    lp->movie = movie;
    lp->movieFile = verifiedFile(movie);
    lp->photoOrientation = orientation;
    lp->videoRotationDegrees = rotation;
    if (!still.isNull())
        lp->still = std::make_shared<const QImage>(still);
    return lp;
}

const QImage &landscapeStill()
{
    // 400x300, orientation 1: shown at 380x285.
    static const QImage image = markedPicture({400, 300}, kStillColour);
    return image;
}

fs::path realFixture(const char *name)
{
    const fs::path path = fs::path(JIYU_FIXTURES_DIR) / name;
    return fs::is_regular_file(path) ? path : fs::path();
}

// How many descriptors of this process are open on the file `file` names:
// the verified movie's own, and one for each pipeline that reads it (a
// pipeline opens the movie for itself and closes it only once it has been
// set to NULL and released).
int descriptorsOn(const fs::path &file)
{
    struct stat wanted {};
    if (::stat(file.c_str(), &wanted) != 0)
        return -1;
    int count = 0;
    std::error_code error;
    for (const fs::directory_entry &entry : fs::directory_iterator("/proc/self/fd", error)) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == wanted.st_dev && st.st_ino == wanted.st_ino)
            ++count;
    }
    return error ? -1 : count;
}

// Every thread of the process on one CPU while it lives (threads started
// meanwhile inherit it): the GUI thread and the pipeline's threads then take
// turns, as on a loaded machine, and a race between them shows every time.
class OneCpu {
    std::vector<std::pair<pid_t, cpu_set_t>> saved_;

public:
    OneCpu()
    {
        cpu_set_t mask;
        if (::sched_getaffinity(0, sizeof mask, &mask) != 0)
            return;
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mask))
            ++cpu;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        std::error_code error;
        for (const fs::directory_entry &entry : fs::directory_iterator("/proc/self/task", error)) {
            const pid_t tid = pid_t(std::stoi(entry.path().filename().string()));
            cpu_set_t old;
            if (::sched_getaffinity(tid, sizeof old, &old) == 0 && ::sched_setaffinity(tid, sizeof one, &one) == 0)
                saved_.emplace_back(tid, old);
        }
    }
    ~OneCpu()
    {
        for (const auto &[tid, mask] : saved_)
            ::sched_setaffinity(tid, sizeof mask, &mask);
    }
    Q_DISABLE_COPY_MOVE(OneCpu)
};

// The view placed in a window the size the main window gives it, over a
// background no picture uses.
struct Stage {
    QWidget window;
    PlayerLivePhotoView *view = nullptr;

    explicit Stage(jiyu::preview::PlaybackDeadlines deadlines = {})
    {
        QPalette palette = window.palette();
        palette.setColor(QPalette::Window, kBackground);
        window.setPalette(palette);
        window.setAutoFillBackground(true);
        window.setFixedSize(kViewSize);
        view = new PlayerLivePhotoView(&window, deadlines);
        view->setGeometry(QRect(QPoint(0, 0), kViewSize));
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    QImage shot() { return window.grab().toImage().convertToFormat(QImage::Format_RGB32); }
    // A run of the movie under way (its pipeline may stay, paused, after it).
    bool playerAlive() const
    {
        const QList<jiyu::preview::MoviePlayback *> players = view->findChildren<jiyu::preview::MoviePlayback *>();
        return std::any_of(players.begin(), players.end(), [](const auto *player) { return player->running(); });
    }
};


// A line of /proc/self/status in kB (VmRSS, VmHWM), or -1.
qint64 statusKb(const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Starts the peak resident size (VmHWM) over from the present size.
bool resetPeakMemory()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

bool runFfmpeg(const QStringList &arguments)
{
    QProcess ffmpeg;
    ffmpeg.start(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")),
                 QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y")} + arguments);
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitCode() != 0) {
        qWarning() << "ffmpeg failed:" << arguments << ffmpeg.readAllStandardError();
        return false;
    }
    return true;
}

// Overwrites the big-endian 16-bit width and height at widthAt and heightAt
// after every occurrence of `header` in the second half of the movie's frames.
int patchLaterFrames(QByteArray &movie, const QByteArray &header, int widthAt, int heightAt, QSize size)
{
    QList<qsizetype> found;
    for (qsizetype at = movie.indexOf(header); at >= 0; at = movie.indexOf(header, at + 1))
        found.append(at);
    for (qsizetype i = found.size() / 2; i < found.size(); ++i) {
        const qsizetype at = found[i];
        movie[at + widthAt] = char(size.width() >> 8);
        movie[at + widthAt + 1] = char(size.width() & 0xFF);
        movie[at + heightAt] = char(size.height() >> 8);
        movie[at + heightAt + 1] = char(size.height() & 0xFF);
    }
    return int(found.size() - found.size() / 2);
}

} // namespace

class TestLivePhotoView final : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    fs::path shortMovie_;    // 1 s, 160x120, upright
    fs::path turnedMovie_;   // 1 s, 160x120, display matrix turned 90 degrees
    fs::path longMovie_;     // 6 s, 160x120, upright
    fs::path impostorMovie_; // 1 s, 160x120, upright, in another colour
    QString ffmpegMissing_;

    fs::path file(const QByteArray &name) const { return fs::path(dir_.path().toStdString()) / name.toStdString(); }

    bool writeMovie(const fs::path &path, int seconds, int rotation, const QColor &colour = kMovieColour,
                    const QStringList &videoCodec = {QStringLiteral("-c:v"), QStringLiteral("libx264")})
    {
        // A coloured movie with a marked corner and a sound track, like the
        // real pair; +faststart puts moov first so its tkhd is found first.
        const QString source =
            QStringLiteral("color=c=0x%1:s=160x120:r=15:d=%2,drawbox=x=0:y=0:w=40:h=30:color=0x%3:t=fill")
                .arg(colour.rgb() & 0xFFFFFF, 6, 16, QLatin1Char('0'))
                .arg(seconds)
                .arg(kMarkColour.rgb() & 0xFFFFFF, 6, 16, QLatin1Char('0'));
        const QString out = QFile::decodeName(path.c_str());
        QProcess ffmpeg;
        ffmpeg.start(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")),
                     QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                                 QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), source,
                                 QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                 QStringLiteral("sine=frequency=440:duration=%1").arg(seconds)}
                         + videoCodec
                         + QStringList{QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-c:a"),
                                       QStringLiteral("pcm_s16le"), QStringLiteral("-movflags"),
                                       QStringLiteral("+faststart"), out});
        if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0) {
            qWarning() << "ffmpeg failed:" << ffmpeg.readAllStandardError();
            return false;
        }
        if (rotation == 0)
            return true;
        QByteArray bytes = readBytes(path);
        return setVideoRotation(bytes, rotation) && writeBytes(path, bytes);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());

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
        impostorMovie_ = file("impostor.mov");
        QVERIFY(writeMovie(impostorMovie_, 1, 0, kImpostorColour));
    }

    // An iPhone's movie, H.264 or HEVC, plays without GStreamer's FFmpeg
    // plugin: it would map libavformat, libavfilter and some seventy more
    // libraries, 17 MB resident, for nothing the preview uses. First among
    // the tests that play, so that no other format has loaded it yet.
    void testIphoneFormatsPlayWithoutGStreamersFfmpegPlugin()
    {
        if (!ffmpegMissing_.isEmpty())
            QSKIP(qPrintable(ffmpegMissing_));
        const auto mapped = [](const char *library) {
            QFile maps(QStringLiteral("/proc/self/maps"));
            return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(library);
        };
        QVERIFY2(!mapped("/libgstlibav.so"), "an earlier test loaded gst-libav; run this one first");

        const fs::path hevc = file("hevc.mov");
        QVERIFY(
            writeMovie(hevc, 1, 0, kMovieColour,
                       {QStringLiteral("-c:v"), QStringLiteral("libx265"), QStringLiteral("-tag:v"),
                        QStringLiteral("hvc1"), QStringLiteral("-x265-params"), QStringLiteral("log-level=error")}));
        for (const fs::path &movie : {shortMovie_, hevc}) {
            Stage stage;
            stage.view->setLivePhoto(livePhoto(landscapeStill(), movie, 1, 0));
            stage.view->startPlaybackWithStyle(LivePhotoViewPlaybackStyle::full);
            QTRY_VERIFY_WITH_TIMEOUT(
                showsMarkedPicture(stage.shot(), centred({380, 285}), kMovieColour, Corner::topLeft), kPlayTimeoutMs);
        }
        QVERIFY(mapped("/libavcodec.so"));
        QVERIFY(!mapped("/libgstlibav.so"));
        QVERIFY(!mapped("/libavfilter.so"));
    }

    void cleanupTestCase()
    {
        // QTemporaryDir cannot name files whose names are not UTF-8.
        std::error_code error;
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
        QTest::newRow("2 mirrored") << 2 << QSize(380, 285) << int(Corner::topRight);
        QTest::newRow("3 upside down") << 3 << QSize(380, 285) << int(Corner::bottomRight);
        QTest::newRow("4 flipped") << 4 << QSize(380, 285) << int(Corner::bottomLeft);
        QTest::newRow("5 transposed") << 5 << QSize(270, 360) << int(Corner::topLeft);
        QTest::newRow("6 turned clockwise") << 6 << QSize(270, 360) << int(Corner::topRight);
        QTest::newRow("7 transversed") << 7 << QSize(270, 360) << int(Corner::bottomRight);
        QTest::newRow("8 turned anticlockwise") << 8 << QSize(270, 360) << int(Corner::bottomLeft);
    }

    void testStillIsTurnedAndFitted()
    {
        QFETCH(int, orientation);
        QFETCH(QSize, shownSize);
        QFETCH(int, markCorner);

        Stage stage;
        stage.view->setLivePhoto(livePhoto(landscapeStill(), file("unused.mov"), orientation));
        const QImage shot = stage.shot();
        QVERIFY2(showsMarkedPicture(shot, centred(shownSize), kStillColour, Corner(markCorner)),
                 qPrintable(QStringLiteral("picture at %1,%2 %3x%4")
                                .arg(pictureRect(shot).x())
                                .arg(pictureRect(shot).y())
                                .arg(pictureRect(shot).width())
                                .arg(pictureRect(shot).height())));
        // Showing a still must not bring up a player.
        QVERIFY(!stage.playerAlive());
    }

    void testRealStillStandsUpright()
    {
        const fs::path photo = realFixture("test.JPG");
        if (photo.empty())
            QSKIP("the real iPhone pair is not in JIYU_FIXTURES_DIR=" JIYU_FIXTURES_DIR);

        // 4032x3024 stored, EXIF orientation 6: a portrait picture. Decoded
        // here at a quarter, as the loader reduces it, and not turned.
        QImageReader reader(QFile::decodeName(photo.c_str()));
        reader.setAutoTransform(false);
        reader.setScaledSize(reader.size() / 4);
        const QImage still = reader.read();
        QCOMPARE(still.size(), QSize(1008, 756));
        Stage stage;
        stage.view->setLivePhoto(livePhoto(still, realFixture("test.mov"), 6, 90, photo));
        QVERIFY(sameRect(pictureRect(stage.shot()), centred({270, 360})));
    }

    void testViewDrawsOnlyTheLoadersStill_data()
    {
        QTest::addColumn<bool>("nullImage");
        // The photo on disk decodes well; the view must not reach for it.
        QTest::newRow("no still") << false;
        QTest::newRow("null still") << true;
    }

    void testViewDrawsOnlyTheLoadersStill()
    {
        QFETCH(bool, nullImage);
        const fs::path photo = file("decodable.jpg");
        QVERIFY(writeBytes(photo, jpegWithOrientation(landscapeStill(), 1)));

        auto lp = std::make_shared<LivePhoto>(*livePhoto(QImage(), shortMovie_, 1, 0, photo));
        if (nullImage)
            lp->still = std::make_shared<const QImage>();
        Stage stage;
        stage.view->setLivePhoto(lp);
        QVERIFY(pictureRect(stage.shot()).isEmpty());
        // A second paint must not bring up a picture either.
        stage.view->update();
        QVERIFY(pictureRect(stage.shot()).isEmpty());

        // The same Live Photo with the loader's still shows it, with no
        // photo file at all.
        stage.view->setLivePhoto(livePhoto(landscapeStill(), shortMovie_, 1, 0, file("no-such-photo.jpg")));
        QVERIFY(showsMarkedPicture(stage.shot(), centred({380, 285}), kStillColour, Corner::topLeft));
    }

    void testClearedViewShowsOnlyBackground()
    {
        Stage stage;
        stage.view->setLivePhoto(livePhoto(landscapeStill(), shortMovie_));
        QVERIFY(!pictureRect(stage.shot()).isEmpty());

        stage.view->setLivePhoto(nullptr);
        QVERIFY(!stage.view->livePhoto());
        QVERIFY(pictureRect(stage.shot()).isEmpty());

        // Nothing to play: no player comes up and nothing is drawn.
        stage.view->startPlaybackWithStyle(LivePhotoViewPlaybackStyle::full);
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
        QTest::newRow("turned by its display matrix")
            << QByteArray("turned") << 90 << QSize(270, 360) << int(Corner::topRight);
        QTest::newRow("names that are not UTF-8")
            << QByteArray("non-utf8") << 0 << QSize(380, 285) << int(Corner::topLeft);
        QTest::newRow("real iPhone movie") << QByteArray("real") << 90 << QSize(270, 360) << -1;
    }

    void testPlaysMovieThenShowsStillAgain()
    {
        QFETCH(QByteArray, movie);
        QFETCH(int, rotation);
        QFETCH(QSize, frameSize);
        QFETCH(int, markCorner);

        fs::path moviePath;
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
                const fs::path renamed = file("movie-\xE9t\xE9\xFF.mov");
                fs::copy_file(moviePath, renamed, fs::copy_options::overwrite_existing);
                moviePath = renamed;
            }
        }

        Stage stage;
        stage.view->setLivePhoto(livePhoto(landscapeStill(), moviePath, 1, rotation));
        const QRect stillRect = centred({380, 285});
        QVERIFY(showsMarkedPicture(stage.shot(), stillRect, kStillColour, Corner::topLeft));
        // Assistive technology reads which of the two is on the screen.
        const auto movieShown = [&stage] {
            return QAccessible::queryAccessibleInterface(stage.view)->state().animated;
        };
        QVERIFY(!movieShown());

        stage.view->startPlaybackWithStyle(LivePhotoViewPlaybackStyle::full);
        QVERIFY(stage.playerAlive());
        const QRect frameRect = centred(frameSize);
        if (markCorner >= 0) {
            QTRY_VERIFY_WITH_TIMEOUT(showsMarkedPicture(stage.shot(), frameRect, kMovieColour, Corner(markCorner)),
                                     kPlayTimeoutMs);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(sameRect(pictureRect(stage.shot()), frameRect), kPlayTimeoutMs);
        }
        QVERIFY(movieShown());

        QTRY_VERIFY_WITH_TIMEOUT(showsMarkedPicture(stage.shot(), stillRect, kStillColour, Corner::topLeft),
                                 kPlayTimeoutMs);
        QVERIFY(!movieShown());
        QTRY_VERIFY(!stage.playerAlive());
    }

    // The pipeline hands over pictures at the size they are shown, never the
    // decoder's full-size frames: the real movie is 1440x1080 and turned a
    // quarter, shown in 270x360.
    void testFramesArriveAtTheShownSize()
    {
        const fs::path movie = realFixture("test.mov");
        if (movie.empty())
            QSKIP("the real iPhone pair is not in JIYU_FIXTURES_DIR=" JIYU_FIXTURES_DIR);

        Stage stage;
        stage.view->setLivePhoto(livePhoto(landscapeStill(), movie, 1, 90));
        stage.view->startPlaybackWithStyle(LivePhotoViewPlaybackStyle::full);
        auto *playback = stage.view->findChild<jiyu::preview::MoviePlayback *>();
        QVERIFY(playback);
        QSignalSpy frames(playback, &jiyu::preview::MoviePlayback::frameReady);
        QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 3, kPlayTimeoutMs);
        const QSize shown = QSize(270, 360) * stage.view->devicePixelRatio();
        for (const QList<QVariant> &arguments : frames) {
            const QSize size = arguments.at(0).value<QImage>().size();
            QVERIFY2(size.boundedTo(shown) == size && size.expandedTo(shown - QSize(2, 2)) == size,
                     qPrintable(QStringLiteral("frame %1x%2").arg(size.width()).arg(size.height())));
        }
        stage.view->stopPlayback();
        QTRY_VERIFY(!stage.playerAlive());
    }

    void testPressAndHoldPlaysUntilRelease()
    {
        if (!ffmpegMissing_.isEmpty())
            QSKIP(qPrintable(ffmpegMissing_));

        Stage stage;
        stage.view->setLivePhoto(livePhoto(landscapeStill(), longMovie_));
        const QRect rect = centred({380, 285});

        QTest::mousePress(stage.view, Qt::LeftButton, {}, QPoint(190, 180));
        QVERIFY(stage.playerAlive());
        QTRY_VERIFY_WITH_TIMEOUT(showsMarkedPicture(stage.shot(), rect, kMovieColour, Corner::topLeft), kPlayTimeoutMs);

        // The 6 s movie is still playing when the button comes up.
        QTest::mouseRelease(stage.view, Qt::LeftButton, {}, QPoint(190, 180));
        QVERIFY(showsMarkedPicture(stage.shot(), rect, kStillColour, Corner::topLeft));
        QTRY_VERIFY(!stage.playerAlive());
        // No frame of the stopped run comes through afterwards.
        QTest::qWait(500);
        QVERIFY(showsMarkedPicture(stage.shot(), rect, kStillColour, Corner::topLeft));
    }

    // A press answers at once: the pipeline made when the Live Photo was set
    // waits paused on the movie's first frame, and the press shows that
    // frame in its own repaint. After each run the same pipeline goes back to
    // the start and waits again, however the pipeline's threads and the GUI
    // thread take turns (on one CPU the sink prerolls on the start while the
    // seek is still returning); only a new Live Photo releases it.
    void testPressShowsFirstFrameAtOnceFromTheKeptPipeline()
    {
        if (!ffmpegMissing_.isEmpty())
            QSKIP(qPrintable(ffmpegMissing_));
        // Blue for its first second, yellow after; marked top left throughout.
        const QString source =
            QStringLiteral("color=c=0x%1:s=160x120:r=15:d=4,drawbox=x=0:y=0:w=160:h=120:color=0x%2:t=fill:"
                           "enable='gte(t,1)',drawbox=x=0:y=0:w=40:h=30:color=0x%3:t=fill")
                .arg(kMovieColour.rgb() & 0xFFFFFF, 6, 16, QLatin1Char('0'))
                .arg(kImpostorColour.rgb() & 0xFFFFFF, 6, 16, QLatin1Char('0'))
                .arg(kMarkColour.rgb() & 0xFFFFFF, 6, 16, QLatin1Char('0'));
        const fs::path movie = file("blue-then-yellow.mov");
        QVERIFY(runFfmpeg(
            {"-f", "lavfi", "-i", source, "-c:v", "libx264", "-pix_fmt", "yuv420p", QFile::decodeName(movie.c_str())}));

        const OneCpu oneCpu;
        Stage stage;
        stage.view->setLivePhoto(livePhoto(landscapeStill(), movie));
        const QPointer<jiyu::preview::MoviePlayback> playback = stage.view->findChild<jiyu::preview::MoviePlayback *>();
        QVERIFY(playback);
        const QRect rect = centred({380, 285});
        for (int press = 0; press < 3; ++press) {
            QTRY_VERIFY_WITH_TIMEOUT(playback && playback->ready(), kPlayTimeoutMs);
            QTest::mousePress(stage.view, Qt::LeftButton, {}, QPoint(190, 180));
            // No waiting: the first frame is up with the press, the second
            // time too, from the start again.
            QVERIFY(showsMarkedPicture(stage.shot(), rect, kMovieColour, Corner::topLeft));
            QTRY_VERIFY_WITH_TIMEOUT(showsMarkedPicture(stage.shot(), rect, kImpostorColour, Corner::topLeft),
                                     kPlayTimeoutMs);
            QTest::mouseRelease(stage.view, Qt::LeftButton, {}, QPoint(190, 180));
            QVERIFY(showsMarkedPicture(stage.shot(), rect, kStillColour, Corner::topLeft));
            QVERIFY(!stage.playerAlive());
        }
        QCOMPARE(stage.view->findChildren<jiyu::preview::MoviePlayback *>().size(), 1);
        QCOMPARE(descriptorsOn(movie), 2); // the verified movie's and the one pipeline's

        stage.view->setLivePhoto(nullptr);
        QTRY_COMPARE(descriptorsOn(movie), 0);
        QTest::qWait(300);
        QVERIFY(pictureRect(stage.shot()).isEmpty());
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

        Stage stage;
        stage.view->setLivePhoto(livePhoto(landscapeStill(), longMovie_));
        stage.view->startPlaybackWithStyle(LivePhotoViewPlaybackStyle::full);
        QTRY_VERIFY_WITH_TIMEOUT(showsMarkedPicture(stage.shot(), centred({380, 285}), kMovieColour, Corner::topLeft),
                                 kPlayTimeoutMs);

        stage.view->setLivePhoto(replace ? livePhoto(landscapeStill(), longMovie_, 6) : nullptr);
        auto showsNewState = [&] {
            const QImage shot = stage.shot();
            return replace ? showsMarkedPicture(shot, centred({270, 360}), kStillColour, Corner::topRight)
                           : pictureRect(shot).isEmpty();
        };
        QVERIFY(showsNewState());
        QTRY_VERIFY(!stage.playerAlive());
        QTest::qWait(500);
        QVERIFY(showsNewState());
    }

    void testFirstFrameMatchesReferenceDecode_data()
    {
        QTest::addColumn<QStringList>("encode");
        auto x264 = [](const char *pixelFormat) { return QStringList{"-c:v", "libx264", "-pix_fmt", pixelFormat}; };
        auto x265 = [](const char *pixelFormat) {
            return QStringList{"-c:v",         "libx265",         "-tag:v",   "hvc1",
                               "-x265-params", "log-level=error", "-pix_fmt", pixelFormat};
        };
        // One row per decoder family the app takes by default: the layouts
        // within a family are GStreamer's colour conversion more than ours,
        // and run with the platform checks (JIYU_PLATFORM_CHECKS=1, CTest
        // label `platform`: ctest -L platform).
        const bool platformChecks = qEnvironmentVariableIsSet("JIYU_PLATFORM_CHECKS");
        const auto platformRow = [platformChecks](const char *name, const QStringList &encode) {
            if (platformChecks)
                QTest::newRow(name) << encode;
        };
        QTest::newRow("H.264 4:2:0") << x264("yuv420p");
        platformRow("H.264 4:2:0 from NV12", x264("nv12"));
        platformRow("H.264 4:2:2", x264("yuv422p"));
        platformRow("H.264 4:4:4", x264("yuv444p"));
        platformRow("H.264 4:2:0 10-bit", x264("yuv420p10le"));
        platformRow("H.264 4:2:2 10-bit", x264("yuv422p10le"));
        platformRow("H.264 4:2:0 full range", x264("yuvj420p"));
        platformRow("HEVC 4:2:0", x265("yuv420p"));
        platformRow("HEVC 4:2:2", x265("yuv422p"));
        QTest::newRow("HEVC 4:2:0 10-bit") << x265("yuv420p10le");
        QTest::newRow("ProRes 422 HQ") << QStringList{"-c:v", "prores_ks", "-profile:v",
                                                      "3",    "-pix_fmt",  "yuv422p10le"};
        platformRow("ProRes 4444", QStringList{"-c:v", "prores_ks", "-profile:v", "4", "-pix_fmt", "yuva444p10le"});
        QTest::newRow("MJPEG 4:2:2") << QStringList{"-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj422p"};
        platformRow("MJPEG 4:4:4", QStringList{"-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj444p"});
    }

    // What the decoder delivers for each of these reaches the view in a
    // different layout; every one must draw, without OpenGL, as FFmpeg's own
    // conversion to RGB shows it.
    void testFirstFrameMatchesReferenceDecode()
    {
        QFETCH(QStringList, encode);
        if (!ffmpegMissing_.isEmpty())
            QSKIP(qPrintable(ffmpegMissing_));

        // Static colour bars the size the view shows them, so nothing is
        // scaled on either side and every frame is the first one.
        constexpr QSize kFrame(380, 286);
        const QByteArray tag = QByteArray(QTest::currentDataTag()).replace(' ', '_').replace(':', '-');
        const fs::path movie = file("format-" + tag + ".mov");
        QProcess ffmpeg;
        ffmpeg.start(
            QStandardPaths::findExecutable(QStringLiteral("ffmpeg")),
            QStringList{
                "-v", "error", "-y", "-f", "lavfi", "-i",
                QStringLiteral("smptehdbars=size=%1x%2:rate=15:duration=2").arg(kFrame.width()).arg(kFrame.height())}
                + encode + QStringList{QFile::decodeName(movie.c_str())});
        QVERIFY(ffmpeg.waitForFinished(60000));
        if (ffmpeg.exitCode() != 0)
            QSKIP(qPrintable("this ffmpeg cannot write the movie: " + ffmpeg.readAllStandardError()));

        QProcess reference;
        reference.start(QStandardPaths::findExecutable(QStringLiteral("ffmpeg")),
                        {"-v", "error", "-i", QFile::decodeName(movie.c_str()), "-frames:v", "1", "-f", "rawvideo",
                         "-pix_fmt", "rgb24", "-"});
        QVERIFY(reference.waitForFinished(60000));
        const QByteArray rgb = reference.readAllStandardOutput();
        QCOMPARE(rgb.size(), kFrame.width() * kFrame.height() * 3);

        Stage stage;
        stage.view->setLivePhoto(livePhoto(QImage(), movie));
        stage.view->startPlaybackWithStyle(LivePhotoViewPlaybackStyle::full);
        const QRect rect = centred(kFrame);
        QTRY_VERIFY_WITH_TIMEOUT(sameRect(pictureRect(stage.shot()), rect), kPlayTimeoutMs);
        const QImage shown = stage.shot().copy(rect);

        qint64 difference = 0;
        int farOff = 0;
        for (int y = 0; y < kFrame.height(); ++y) {
            const auto *line = reinterpret_cast<const QRgb *>(shown.constScanLine(y));
            const auto *ref = reinterpret_cast<const uchar *>(rgb.constData()) + qsizetype(y) * kFrame.width() * 3;
            for (int x = 0; x < kFrame.width(); ++x) {
                const int r = std::abs(qRed(line[x]) - ref[3 * x]);
                const int g = std::abs(qGreen(line[x]) - ref[3 * x + 1]);
                const int b = std::abs(qBlue(line[x]) - ref[3 * x + 2]);
                difference += r + g + b;
                farOff += std::max({r, g, b}) > 48 ? 1 : 0;
            }
        }
        stage.view->stopPlayback();
        // Chroma sited a pixel apart at the bars' edges, a decoder that
        // upsamples chroma its own way and rounding stay well under these; a
        // wrong matrix, range, plane order or sample size goes far above.
        const qint64 pixels = qint64(kFrame.width()) * kFrame.height();
        const double mean = double(difference) / (pixels * 3);
        const double farShare = double(farOff) / pixels;
        if (QByteArray(QTest::currentDataTag()).contains("full range")) {
            QEXPECT_FAIL("",
                         "GStreamer's libav decoder labels full-range H.264 as video range (colorimetry 2:4:5:1), "
                         "so its frames are expanded twice",
                         Continue);
        }
        QVERIFY2(
            mean < 4.0 && farShare < 0.06,
            qPrintable(QStringLiteral("mean difference %1, %2 % of pixels far off").arg(mean).arg(farShare * 100)));
    }

    void testSpaceHeldPlaysUntilRelease()
    {
        if (!ffmpegMissing_.isEmpty())
            QSKIP(qPrintable(ffmpegMissing_));

        Stage stage;
        // The focus ring in the background's colour, so that only the
        // picture differs from it; the ring covers its outer two columns.
        QPalette palette = stage.view->palette();
        palette.setColor(QPalette::Highlight, kBackground);
        stage.view->setPalette(palette);
        stage.view->setLivePhoto(livePhoto(landscapeStill(), longMovie_));
        const QRect rect = centred({380, 285}).adjusted(2, 0, -2, 0);
        stage.view->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(stage.view->hasFocus());

        QTest::keyPress(stage.view, Qt::Key_Space);
        QVERIFY(stage.playerAlive());
        QTRY_VERIFY_WITH_TIMEOUT(showsMarkedPicture(stage.shot(), rect, kMovieColour, Corner::topLeft), kPlayTimeoutMs);

        // A held key repeats as release and press pairs marked auto-repeat;
        // the movie plays on through them.
        for (int i = 0; i < 3; ++i) {
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), true);
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), true);
            QApplication::sendEvent(stage.view, &release);
            QApplication::sendEvent(stage.view, &press);
        }
        QVERIFY(stage.playerAlive());
        QVERIFY(showsMarkedPicture(stage.shot(), rect, kMovieColour, Corner::topLeft));

        QTest::keyRelease(stage.view, Qt::Key_Space);
        QVERIFY(showsMarkedPicture(stage.shot(), rect, kStillColour, Corner::topLeft));
        QTRY_VERIFY(!stage.playerAlive());
    }

    void testPreviewIsNamedAndShowsKeyboardFocus()
    {
        Stage stage;
        QCOMPARE(stage.view->accessibleName(), QStringLiteral("实况照片预览"));
        stage.view->setLivePhoto(livePhoto(landscapeStill(), file("unused.mov")));
        QCOMPARE(stage.view->focusPolicy(), Qt::StrongFocus);

        // Tab puts a ring in the palette's highlight colour round the view;
        // the letterbox edge shows it.
        const QColor ring = stage.view->palette().color(QPalette::Highlight);
        stage.view->clearFocus();
        stage.view->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(stage.view->hasFocus());
        QImage shot = stage.shot();
        QCOMPARE(QColor(shot.pixel(0, 10)), ring);
        QCOMPARE(QColor(shot.pixel(190, 1)), ring);
        QVERIFY(near(shot.pixel(190, 180), kStillColour));

        // Focus from a click shows no ring: the press already shows the place.
        stage.view->clearFocus();
        QTRY_VERIFY(!stage.view->hasFocus());
        QCOMPARE(QColor(stage.shot().pixel(0, 10)), kBackground);
        stage.view->setFocus(Qt::MouseFocusReason);
        QTRY_VERIFY(stage.view->hasFocus());
        QCOMPARE(QColor(stage.shot().pixel(0, 10)), kBackground);
    }

    // An empty preview has nothing to play and its ring would circle
    // nothing: Tab passes it by until a Live Photo is shown, and clearing the
    // Live Photo hands its focus on to the next in line.
    void testEmptyPreviewTakesNoFocus()
    {
        QWidget window;
        auto *before = new QPushButton(QStringLiteral("before"), &window);
        auto *view = new PlayerLivePhotoView(&window);
        auto *after = new QPushButton(QStringLiteral("after"), &window);
        before->setGeometry(0, 0, 80, 30);
        view->setGeometry(0, 40, 190, 180);
        after->setGeometry(0, 230, 80, 30);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));

        const auto tabFrom = [](QWidget *from) {
            from->setFocus(Qt::TabFocusReason);
            if (!QTest::qWaitFor([from] { return from->hasFocus(); }))
                return static_cast<QWidget *>(nullptr);
            QTest::keyClick(from, Qt::Key_Tab);
            return QApplication::focusWidget();
        };
        QCOMPARE(view->focusPolicy(), Qt::NoFocus);
        QCOMPARE(tabFrom(before), after);
        QTest::mouseClick(view, Qt::LeftButton, {}, QPoint(95, 90));
        QCOMPARE(QApplication::focusWidget(), after);

        view->setLivePhoto(livePhoto(landscapeStill(), file("unused.mov")));
        QCOMPARE(tabFrom(before), view);
        view->setLivePhoto(nullptr);
        QCOMPARE(view->focusPolicy(), Qt::NoFocus);
        QVERIFY(!view->hasFocus());
        QCOMPARE(QApplication::focusWidget(), after);
    }

    // The deepest structure the check accepts (camera metadata nested to its
    // depth limit at the end of moov), verified by the check and then opened
    // and played through by the real pipeline in this process: the demuxer
    // recurses into all of it.
    void testDeepestAcceptedStructurePlays_data()
    {
        QTest::addColumn<bool>("real");
        QTest::newRow("built pair") << false;
        QTest::newRow("real iPhone pair") << true;
    }

    void testDeepestAcceptedStructurePlays()
    {
        QFETCH(bool, real);
        using namespace jiyu::testing;
        const fs::path photo = file("deepest.jpg"), movie = file("deepest.mov");
        QByteArray movieBytes;
        if (real) {
            if (realFixture("test.mov").empty())
                QSKIP("the real iPhone pair is not in JIYU_FIXTURES_DIR=" JIYU_FIXTURES_DIR);
            QVERIFY(writeBytes(photo, readBytes(realFixture("test.JPG"))));
            movieBytes = readBytes(realFixture("test.mov"));
        } else {
            const PairFiles pair = writeLivePhotoPair(QString::fromStdString(dir_.path().toStdString()),
                                                      QStringLiteral("built"), QStringLiteral("DEEP-1"));
            QVERIFY(!pair.photo.isEmpty());
            QVERIFY(writeBytes(photo, readBytes(fsPath(pair.photo))));
            movieBytes = readBytes(fsPath(pair.movie));
        }
        QVERIFY(writeBytes(movie, withAtomsAtEndOfMoov(movieBytes, deepUserData(jiyu::media::maxAtomDepth - 5))));

        jiyu::media::LivePhotoReadStats stats;
        const LivePhotoPtr live = jiyu::media::readLivePhoto(photo, movie, nullptr, &stats);
        QVERIFY2(live, jiyu::media::describe(stats.failure));

        Stage stage;
        stage.view->setLivePhoto(live);
        stage.view->startPlaybackWithStyle(LivePhotoViewPlaybackStyle::full);
        auto *playback = stage.view->findChild<jiyu::preview::MoviePlayback *>();
        QVERIFY(playback);
        QSignalSpy frames(playback, &jiyu::preview::MoviePlayback::frameReady);
        QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 3, kPlayTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(!stage.playerAlive(), kPlayTimeoutMs); // played to its end
        QVERIFY(stage.view->livePhoto());
    }

    void testBrokenMovieFallsBackToStill_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("bytes");

        QByteArray good;
        if (ffmpegMissing_.isEmpty())
            good = readBytes(longMovie_);
        QTest::newRow("missing") << QByteArray("missing.mov") << QByteArray();
        QTest::newRow("empty") << QByteArray("empty.mov") << QByteArray("");
        QTest::newRow("garbage") << QByteArray("garbage.mov") << QByteArray(200000, '\x33');
        QTest::newRow("header only") << QByteArray("header.mov")
                                     << QByteArray("\0\0\0\x14"
                                                   "ftypqt  \0\0\0\0qt  ",
                                                   20);
        if (!good.isEmpty()) {
            // moov comes first, so the cut leaves a playable index over missing samples.
            QTest::newRow("cut off in the samples") << QByteArray("cut.mov") << good.left(good.size() / 3);
            QTest::newRow("cut off in the index") << QByteArray("cut-index.mov") << good.left(600);
        }
    }

    void testBrokenMovieFallsBackToStill()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, bytes);

        const fs::path movie = file("broken-" + name);
        if (!bytes.isNull())
            QVERIFY(writeBytes(movie, bytes));

        // A movie cut off in its index never shows a first frame: the run
        // ends at the deadline, which need not be the real one here.
        Stage stage({.firstFrame = std::chrono::seconds(2)});
        stage.view->setLivePhoto(livePhoto(landscapeStill(), movie));
        stage.view->startPlaybackWithStyle(LivePhotoViewPlaybackStyle::full);
        QTRY_VERIFY_WITH_TIMEOUT(!stage.playerAlive(), kPlayTimeoutMs);
        QVERIFY(showsMarkedPicture(stage.shot(), centred({380, 285}), kStillColour, Corner::topLeft));
        QVERIFY(stage.view->livePhoto());
    }

    void testPlaysOnlyTheVerifiedMovie_data()
    {
        QTest::addColumn<QByteArray>("change");
        QTest::addColumn<bool>("plays");

        // What happens to the movie between its check and the press.
        QTest::newRow("another movie renamed over it") << QByteArray("renamed over") << true;
        QTest::newRow("deleted") << QByteArray("deleted") << true;
        QTest::newRow("grown in place") << QByteArray("grown") << false;
        QTest::newRow("no verified movie") << QByteArray("unverified") << false;
        QTest::newRow("verified descriptor is a FIFO") << QByteArray("fifo") << false;
    }

    // The preview plays the movie the check read, through the descriptor it
    // read it by; a name that points elsewhere since is never opened.
    void testPlaysOnlyTheVerifiedMovie()
    {
        QFETCH(QByteArray, change);
        QFETCH(bool, plays);
        if (!ffmpegMissing_.isEmpty())
            QSKIP(qPrintable(ffmpegMissing_));

        const fs::path movie = file("verified-" + change.replace(' ', '-') + ".mov");
        fs::copy_file(shortMovie_, movie, fs::copy_options::overwrite_existing);
        auto lp = std::make_shared<LivePhoto>(*livePhoto(landscapeStill(), movie));
        QVERIFY(lp->movieFile);
        if (change == "renamed-over") {
            const fs::path impostor = file("impostor-copy.mov");
            fs::copy_file(impostorMovie_, impostor, fs::copy_options::overwrite_existing);
            fs::rename(impostor, movie);
        } else if (change == "deleted") {
            fs::remove(movie);
        } else if (change == "grown") {
            std::ofstream(movie, std::ios::binary | std::ios::app) << "appended after the check";
        } else if (change == "unverified") {
            lp->movieFile = nullptr;
        } else if (change == "fifo") {
            const fs::path fifo = file("verified.fifo");
            fs::remove(fifo);
            QCOMPARE(::mkfifo(fifo.c_str(), 0600), 0);
            // As a check that let a FIFO through would hand it on: opened
            // without blocking, nothing read.
            const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            QVERIFY(fd >= 0);
            lp->movieFile = std::make_shared<const VerifiedFile>(fifo, jiyu::posix::UniqueFd(fd), 0,
                                                                 *jiyu::posix::Sha256::of("", 0));
        }

        Stage stage;
        stage.view->setLivePhoto(lp);
        const QRect rect = centred({380, 285});
        QTest::mousePress(stage.view, Qt::LeftButton, {}, QPoint(190, 180));
        if (plays) {
            // The verified movie is blue; the one now at its path is yellow.
            QTRY_VERIFY_WITH_TIMEOUT(showsMarkedPicture(stage.shot(), rect, kMovieColour, Corner::topLeft),
                                     kPlayTimeoutMs);
            QVERIFY(!near(stage.shot().pixel(rect.center()), kImpostorColour));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!stage.playerAlive(), kPlayTimeoutMs);
            QTest::qWait(500);
            QVERIFY(showsMarkedPicture(stage.shot(), rect, kStillColour, Corner::topLeft));
        }
        QTest::mouseRelease(stage.view, Qt::LeftButton, {}, QPoint(190, 180));
        QTRY_VERIFY(!stage.playerAlive());
    }

    void testFrameSizeGuard_data()
    {
        QTest::addColumn<int>("codec");
        QTest::addColumn<QSize>("declared");  // by the container; 0x0 when it declares none
        QTest::addColumn<QByteArray>("data"); // one buffer for the decoder
        QTest::addColumn<bool>("accepted");

        const auto prores = [](QSize size) {
            QByteArray frame("\0\0\x10\0icpf\0\x94\0\0apl0", 16);
            frame += char(size.width() >> 8);
            frame += char(size.width());
            frame += char(size.height() >> 8);
            frame += char(size.height());
            return frame + QByteArray(64, '\0');
        };
        const auto jpeg = [](QSize size) {
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            QImage(64, 48, QImage::Format_RGB32).save(&buffer, "JPEG");
            patchLaterFrames(bytes, QByteArray("\xFF\xC0\x00\x11\x08", 5), 7, 5, size);
            return bytes;
        };
        using jiyu::preview::GuardedCodec;
        const QSize eightK(7680, 4320);
        QTest::newRow("ProRes within 8K") << int(GuardedCodec::prores) << QSize(320, 240) << prores({320, 240}) << true;
        QTest::newRow("ProRes at 8K") << int(GuardedCodec::prores) << QSize(320, 240) << prores(eightK) << true;
        QTest::newRow("ProRes frame over 8K")
            << int(GuardedCodec::prores) << QSize(320, 240) << prores({7696, 4336}) << false;
        QTest::newRow("ProRes frame 65535 wide, 1 high")
            << int(GuardedCodec::prores) << QSize(320, 240) << prores({65535, 1}) << true;
        QTest::newRow("ProRes without a frame header")
            << int(GuardedCodec::prores) << QSize(320, 240) << QByteArray(64, '\x11') << false;
        QTest::newRow("JPEG within 8K") << int(GuardedCodec::jpeg) << QSize(64, 48) << jpeg({64, 48}) << true;
        QTest::newRow("JPEG frame over 8K") << int(GuardedCodec::jpeg) << QSize(64, 48) << jpeg({16384, 8192}) << false;
        QTest::newRow("JPEG without a frame header")
            << int(GuardedCodec::jpeg) << QSize(64, 48) << QByteArray("\xFF\xD8\xFF\xD9", 4) << false;
        QTest::newRow("container over 8K") << int(GuardedCodec::jpeg) << QSize(7696, 4336) << jpeg({64, 48}) << false;
        QTest::newRow("a format the guard cannot read")
            << int(GuardedCodec::unknown) << QSize(320, 240) << QByteArray(64, '\0') << false;
    }

    // What the guard reads of each format's frame headers; the parameter
    // sets of H.264 and HEVC are played through in the pipeline test.
    void testFrameSizeGuard()
    {
        QFETCH(int, codec);
        QFETCH(QSize, declared);
        QFETCH(QByteArray, data);
        QFETCH(bool, accepted);

        jiyu::preview::FrameSizeGuard guard;
        const auto bytes =
            std::span(reinterpret_cast<const std::uint8_t *>(data.constData()), std::size_t(data.size()));
        const bool formatAccepted =
            guard.acceptFormat(jiyu::preview::GuardedCodec(codec), declared.width(), declared.height(), {}, false);
        QCOMPARE(formatAccepted && guard.acceptData(bytes), accepted);
        // Once refused, nothing more gets through, not even good data.
        if (!accepted)
            QVERIFY(!guard.acceptData(bytes) && guard.refused());
    }

    void testGuardAndVerifierReadSizesAlike_data()
    {
        QTest::addColumn<QByteArray>("codec");  // the movie's sample entry
        QTest::addColumn<QByteArray>("config"); // avcC or hvcC; empty: none
        QTest::addColumn<QByteArray>("sample");
        QTest::addColumn<bool>("accepted");

        const auto bigEndian = [](quint32 v, int bytes) {
            QByteArray out;
            for (int i = bytes - 1; i >= 0; --i)
                out += char(v >> (8 * i));
            return out;
        };
        const auto be32 = [&](quint32 v) { return bigEndian(v, 4); };
        using jiyu::testing::makeH264Sps;
        using jiyu::testing::makeHevcSps;
        const auto nal = [&](const QByteArray &unit) { return be32(quint32(unit.size())) + unit; };
        const QByteArray avcC = QByteArray::fromHex("01640028FFE000"); // 4-byte lengths, no parameter sets
        QByteArray hvcC(23, '\0');
        hvcC[0] = 1;
        hvcC[21] = 0x03;
        const QByteArray slice = QByteArray::fromHex("6588840021");
        const auto prores = [&](int width, int height) {
            QByteArray frame = be32(36) + "icpf" + QByteArray::fromHex("00140000") + "apl0";
            frame += bigEndian(quint32(width), 2) + bigEndian(quint32(height), 2);
            return frame + QByteArray(8, '\0') + QByteArray(8, '\x11');
        };
        const auto jpeg = [&](int width, int height) {
            return QByteArray::fromHex("FFD8FFC0001108") + bigEndian(quint32(height), 2) + bigEndian(quint32(width), 2)
                + QByteArray::fromHex("03012200021101031101FFDA000C03010002110311003F00A5A5FFD9");
        };
        QTest::newRow("H.264 SPS at 8K") << QByteArray("avc1") << avcC << nal(makeH264Sps(480, 270)) + nal(slice)
                                         << true;
        QTest::newRow("H.264 SPS one macroblock wider")
            << QByteArray("avc1") << avcC << nal(makeH264Sps(481, 270)) << false;
        QTest::newRow("H.264 SPS cut short") << QByteArray("avc1") << avcC << nal(makeH264Sps(4, 3).left(4)) << false;
        const auto avcCWith = [&](const QByteArray &sps) {
            return QByteArray::fromHex("01640028FFE1") + be32(quint32(sps.size())).right(2) + sps + QByteArray(1, '\0');
        };
        QTest::newRow("H.264 SPS in the configuration at 8K")
            << QByteArray("avc1") << avcCWith(makeH264Sps(480, 270)) << nal(slice) << true;
        QTest::newRow("H.264 SPS in the configuration beyond 8K")
            << QByteArray("avc1") << avcCWith(makeH264Sps(481, 270)) << nal(slice) << false;
        QTest::newRow("HEVC SPS at 8K") << QByteArray("hvc1") << hvcC << nal(makeHevcSps(7680, 4320)) << true;
        QTest::newRow("HEVC SPS beyond 8K") << QByteArray("hvc1") << hvcC << nal(makeHevcSps(7680, 4328)) << false;
        QTest::newRow("ProRes at 8K") << QByteArray("apcn") << QByteArray() << prores(7680, 4320) << true;
        QTest::newRow("ProRes beyond 8K") << QByteArray("apch") << QByteArray() << prores(7680, 4321) << false;
        QTest::newRow("JPEG at 8K") << QByteArray("jpeg") << QByteArray() << jpeg(7680, 4320) << true;
        QTest::newRow("JPEG beyond 8K") << QByteArray("mjpa") << QByteArray() << jpeg(4320, 7681) << false;
    }

    // The verifier's sample check and the preview's guard read sizes with
    // the same parsers: a size one lets through the other does too, and the
    // same one step beyond 8K is refused by both.
    void testGuardAndVerifierReadSizesAlike()
    {
        QFETCH(QByteArray, codec);
        QFETCH(QByteArray, config);
        QFETCH(QByteArray, sample);
        QFETCH(bool, accepted);
        using namespace jiyu::media;
        using jiyu::preview::GuardedCodec;

        MovieVideoTrack track;
        track.codec = fourcc({codec[0], codec[1], codec[2], codec[3], '\0'});
        if (!config.isEmpty()) {
            track.codecConfigType = codec.startsWith("avc") ? fourcc("avcC") : fourcc("hvcC");
            track.codecConfig.assign(config.begin(), config.end());
        }
        const auto bytes = [](const QByteArray &b) {
            return std::span(reinterpret_cast<const std::uint8_t *>(b.constData()), std::size_t(b.size()));
        };
        VideoSampleChecker checker(track);
        const bool verified = checker.check(bytes(sample).data(), bytes(sample).size()) == SampleVerdict::ok;

        const GuardedCodec guarded = codec.startsWith("avc") ? GuardedCodec::h264
            : codec.startsWith("hvc")                        ? GuardedCodec::hevc
            : codec.startsWith("ap")                         ? GuardedCodec::prores
                                                             : GuardedCodec::jpeg;
        jiyu::preview::FrameSizeGuard guard;
        const bool guardedOk =
            guard.acceptFormat(guarded, 0, 0, bytes(config), false) && guard.acceptData(bytes(sample));
        QCOMPARE(verified, accepted);
        QCOMPARE(guardedOk, accepted);
    }

    void testDecoderNeverSeesPicturesBeyondTheCap_data()
    {
        QTest::addColumn<QByteArray>("kind");

        // Each starts as a small blue movie and then declares, in the data
        // the decoder reads, pictures just over 8K (7696x4336).
        QTest::newRow("H.264, new SPS in-band") << QByteArray("h264");
        QTest::newRow("HEVC, new SPS in-band") << QByteArray("hevc");
        QTest::newRow("Motion JPEG, frame headers") << QByteArray("mjpeg");
    }

    // The cap the verifier applies holds in the pipeline too, whatever the
    // stream declares after its start: the decoder never allocates a picture
    // larger than 8K, the run ends and the still comes back.
    void testDecoderNeverSeesPicturesBeyondTheCap()
    {
        QFETCH(QByteArray, kind);
        if (!ffmpegMissing_.isEmpty())
            QSKIP(qPrintable(ffmpegMissing_));

        constexpr QSize kOverCap(7696, 4336);
        const QString small = QStringLiteral("color=c=0x%1:s=320x240:r=15:d=1")
                                  .arg(kMovieColour.rgb() & 0xFFFFFF, 6, 16, QLatin1Char('0'));
        const QString big = QStringLiteral("color=c=0x%1:s=%2x%3:r=15")
                                .arg(kImpostorColour.rgb() & 0xFFFFFF, 6, 16, QLatin1Char('0'))
                                .arg(kOverCap.width())
                                .arg(kOverCap.height());
        const fs::path movie = file("over-cap-" + kind + ".mov");
        const QString out = QFile::decodeName(movie.c_str());
        if (kind == "h264" || kind == "hevc") {
            // Two elementary streams back to back, muxed as one: the second's
            // parameter sets stay in its samples, after the first's in the
            // sample description.
            const QStringList codec = kind == "h264"
                ? QStringList{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "h264"}
                : QStringList{"-c:v",     "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
                              "-pix_fmt", "yuv420p", "-f",      "hevc"};
            const QString first = out + QStringLiteral(".1"), second = out + QStringLiteral(".2");
            QVERIFY(runFfmpeg(QStringList{"-f", "lavfi", "-i", small} + codec + QStringList{first}));
            QVERIFY(runFfmpeg(QStringList{"-f", "lavfi", "-i", big, "-frames:v", "1", "-crf", "51"} + codec
                              + QStringList{second}));
            const fs::path joined = file("over-cap-" + kind + ".es");
            QVERIFY(writeBytes(joined, readBytes(fsPathOf(first)) + readBytes(fsPathOf(second))));
            QVERIFY(
                runFfmpeg({"-r", "15", "-f", kind == "h264" ? "h264" : "hevc", "-i", QFile::decodeName(joined.c_str()),
                           "-c", "copy", "-tag:v", kind == "h264" ? "avc1" : "hvc1", out}));
        } else {
            // Every frame carries its own size; the later half is made to
            // declare more than 8K.
            QVERIFY(runFfmpeg({"-f", "lavfi", "-i", small, "-c:v", "mjpeg", "-q:v", "5", "-pix_fmt", "yuvj420p", out}));
            QByteArray bytes = readBytes(movie);
            const int patched = patchLaterFrames(bytes, QByteArray("\xFF\xC0\x00\x11\x08", 5), 7, 5, kOverCap);
            QVERIFY(patched >= 5);
            QVERIFY(writeBytes(movie, bytes));
        }

        Stage stage;
        // A first run loads GStreamer's plugins; that must not count.
        stage.view->setLivePhoto(livePhoto(landscapeStill(), shortMovie_));
        stage.view->startPlaybackWithStyle(LivePhotoViewPlaybackStyle::full);
        QTRY_VERIFY_WITH_TIMEOUT(!stage.playerAlive(), kPlayTimeoutMs);

        stage.view->setLivePhoto(livePhoto(landscapeStill(), movie));
        // One decoded picture of this size takes 50 MB or more, and a decoder
        // keeps two or three.
        const qint64 before = statusKb("VmRSS");
        if (!resetPeakMemory())
            QSKIP("this kernel cannot reset the peak resident size (/proc/self/clear_refs)");
        stage.view->startPlaybackWithStyle(LivePhotoViewPlaybackStyle::full);
        QVERIFY(stage.playerAlive());
        QTRY_VERIFY_WITH_TIMEOUT(!stage.playerAlive(), kPlayTimeoutMs);
        const qint64 grown = statusKb("VmHWM") - before;
        QVERIFY2(grown < 45 * 1024, qPrintable(QStringLiteral("peak grew by %1 MB").arg(grown / 1024)));
        QVERIFY(showsMarkedPicture(stage.shot(), centred({380, 285}), kStillColour, Corner::topLeft));
    }
};

int main(int argc, char **argv)
{
    // As on a machine whose X server offers no OpenGL: frames must be read
    // on the CPU, never through a GPU upload or Qt's own conversion.
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    QApplication app(argc, argv);
    TestLivePhotoView test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_livephotoview.moc"
