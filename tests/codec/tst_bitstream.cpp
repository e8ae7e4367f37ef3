// The bitstream reader that both the verifier's sample check and the
// preview's decoder guard read pictures' sizes with. Real parameter sets,
// decoder configurations and frame headers come from streams ffmpeg writes
// here (x264, x265, ProRes, MJPEG); the edge cases are built bit by bit where
// an encoder would never write them: emulation prevention in the middle of a
// field, exp-Golomb codes at and past 32 bits, cropping that leaves nothing,
// every cut of a real unit.
#include "codec/bitstream.h"
#include "support/livephotofixtures.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

using namespace jiyu::codec;

namespace {

Bytes bytesOf(const QByteArray &data)
{
    return Bytes(reinterpret_cast<const std::uint8_t *>(data.constData()), std::size_t(data.size()));
}

QByteArray toBytes(Bytes span)
{
    return QByteArray(reinterpret_cast<const char *>(span.data()), qsizetype(span.size()));
}

// What ffmpeg writes for `args` (input options, then output options) into
// `file` in `dir`; empty when it fails.
QByteArray ffmpegOutput(const QTemporaryDir &dir, const QString &file, const QStringList &args)
{
    QProcess ffmpeg;
    const QString path = dir.filePath(file);
    ffmpeg.start(jiyu::testing::ffmpegPath(),
                 QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                             QStringLiteral("-y")}
                     + args + QStringList{path});
    if (!ffmpeg.waitForFinished(120'000) || ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0)
        return {};
    QFile out(path);
    return out.open(QIODevice::ReadOnly) ? out.readAll() : QByteArray();
}

// One second of ffmpeg's test picture at `size` ("WxH"), encoded as asked,
// as a raw elementary stream (`format`: h264, hevc, rawvideo, mjpeg).
QByteArray encodedStream(const QTemporaryDir &dir, const QString &size, const QStringList &encoder,
                         const QString &format)
{
    return ffmpegOutput(dir,
                        QStringLiteral("stream-") + size + QString::number(qHash(encoder.join(' '))) + '.' + format,
                        QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                    QStringLiteral("testsrc=size=") + size + QStringLiteral(":rate=10"),
                                    QStringLiteral("-frames:v"), QStringLiteral("2")}
                            + encoder + QStringList{QStringLiteral("-f"), format});
}

// The Annex B units of a stream, as forEachNalUnit splits them.
std::vector<QByteArray> annexBUnits(const QByteArray &stream)
{
    std::vector<QByteArray> units;
    forEachNalUnit(bytesOf(stream), 0, [&](Bytes unit) {
        // x264 and x265 end each unit but the last with the next start
        // code's leading zero, which belongs to no unit.
        QByteArray bytes = toBytes(unit);
        while (bytes.endsWith('\0'))
            bytes.chop(1);
        units.push_back(bytes);
        return true;
    });
    return units;
}

// Bits written most significant first, then the RBSP trailing bits, then the
// emulation prevention that a NAL unit's payload needs.
class RbspWriter final {
public:
    RbspWriter &bits(std::uint64_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i)
            bits_.push_back((value >> i) & 1);
        return *this;
    }
    // An exp-Golomb code with exactly `zeros` leading zeros carrying `value`
    // below them (value < 2^zeros), whatever the value it then stands for.
    RbspWriter &golomb(int zeros, std::uint64_t value)
    {
        bits(0, zeros);
        bits(1, 1);
        return bits(value, zeros);
    }
    RbspWriter &ue(std::uint64_t v)
    {
        int zeros = 0;
        while ((v + 1) >> (zeros + 1))
            ++zeros;
        return golomb(zeros, v + 1 - (std::uint64_t{1} << zeros));
    }

    // The whole unit: header byte(s), then the payload with 00 00 0x (x <= 3)
    // escaped as 00 00 03 0x.
    QByteArray unit(const QByteArray &header, bool *escaped = nullptr) const
    {
        std::vector<int> all = bits_;
        all.push_back(1);
        while (all.size() % 8)
            all.push_back(0);
        QByteArray out = header;
        int zeros = 0;
        for (std::size_t i = 0; i < all.size(); i += 8) {
            int byte = 0;
            for (std::size_t k = 0; k < 8; ++k)
                byte = byte << 1 | all[i + k];
            if (zeros >= 2 && byte <= 3) {
                out.append('\x03');
                zeros = 0;
                if (escaped)
                    *escaped = true;
            }
            out.append(char(byte));
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<int> bits_;
};

// A baseline H.264 SPS whose width field is the exp-Golomb code `widthCode`
// writes, 4 macroblock rows high, frames only, with optional cropping.
QByteArray h264Sps(const std::function<void(RbspWriter &)> &widthCode, std::optional<std::array<int, 4>> crop = {})
{
    RbspWriter w;
    w.bits(66, 8).bits(0, 8).bits(0, 8);  // baseline, no constraint flags, level 0
    w.ue(0).ue(0).ue(2).ue(1).bits(0, 1); // sps id, frame number size, POC type 2, one reference, no gaps
    widthCode(w);
    w.ue(3).bits(1, 1).bits(1, 1); // four rows, frames only, direct 8x8
    w.bits(crop ? 1 : 0, 1);
    if (crop)
        w.ue((*crop)[0]).ue((*crop)[1]).ue((*crop)[2]).ue((*crop)[3]);
    w.bits(0, 1); // no VUI
    return w.unit(QByteArray("\x67", 1));
}

} // namespace

Q_DECLARE_METATYPE(std::optional<PictureSize>)

class TestBitstream final : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(dir_.isValid()); }

    // Real streams. H.264: the coded size counts whole macroblocks (cropping
    // declared but not taken off), twice as many rows for field coding, and
    // the high 4:4:4 profile's chroma fields and scaling matrices are read
    // past, not mistaken for the size. HEVC: the size in luma samples, a
    // multiple of the smallest coding block (8 for x265), the conformance
    // window not taken off; 4:4:4 and sub-layers read past.
    void testRealSps_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("size");
        QTest::addColumn<QStringList>("encoder");
        QTest::addColumn<int>("codedWidth");
        QTest::addColumn<int>("codedHeight");
        const QString h264 = QStringLiteral("h264"), hevc = QStringLiteral("hevc");
        const auto encoder = [](const char *name, const char *pixels, QStringList more = {}) {
            return QStringList{QStringLiteral("-c:v"), QString::fromLatin1(name), QStringLiteral("-pix_fmt"),
                               QString::fromLatin1(pixels)}
            + more;
        };
        QTest::newRow("H.264 64x48, high") << h264 << "64x48" << encoder("libx264", "yuv420p") << 64 << 48;
        QTest::newRow("H.264 100x50, cropped") << h264 << "100x50" << encoder("libx264", "yuv420p") << 112 << 64;
        QTest::newRow("H.264 1440x1080, as an iPhone records")
            << h264 << "1440x1080" << encoder("libx264", "yuv420p") << 1440 << 1088;
        QTest::newRow("H.264 baseline") << h264 << "176x144"
                                        << encoder("libx264", "yuv420p",
                                                   {QStringLiteral("-profile:v"), QStringLiteral("baseline")})
                                        << 176 << 144;
        QTest::newRow("H.264 interlaced, field macroblock pairs")
            << h264 << "64x48" << encoder("libx264", "yuv420p", {QStringLiteral("-flags"), QStringLiteral("+ildct")})
            << 64 << 64;
        QTest::newRow("H.264 high 4:4:4 with scaling matrices")
            << h264 << "96x64"
            << encoder("libx264", "yuv444p", {QStringLiteral("-x264-params"), QStringLiteral("cqm=jvt")}) << 96 << 64;
        QTest::newRow("HEVC 64x48") << hevc << "64x48" << encoder("libx265", "yuv420p") << 64 << 48;
        QTest::newRow("HEVC 100x50, conformance window")
            << hevc << "100x50" << encoder("libx265", "yuv420p") << 104 << 56;
        QTest::newRow("HEVC 4:4:4") << hevc << "64x48" << encoder("libx265", "yuv444p") << 64 << 48;
        QTest::newRow("HEVC temporal sub-layers")
            << hevc << "64x48"
            << encoder("libx265", "yuv420p", {QStringLiteral("-x265-params"), QStringLiteral("temporal-layers=1")})
            << 64 << 48;
    }

    void testRealSps()
    {
        QFETCH(QString, format);
        QFETCH(QString, size);
        QFETCH(QStringList, encoder);
        QFETCH(int, codedWidth);
        QFETCH(int, codedHeight);
        JIYU_FFMPEG_OR_SKIP();
        const bool avc = format == QStringLiteral("h264");
        const auto isSps = avc ? isH264Sps : isHevcSps;
        const auto parse = avc ? parseH264Sps : parseHevcSps;
        const auto parseOther = avc ? parseHevcSps : parseH264Sps;
        const QByteArray stream = encodedStream(dir_, size, encoder, format);
        QVERIFY(!stream.isEmpty());
        const std::vector<QByteArray> units = annexBUnits(stream);
        const auto sps =
            std::find_if(units.begin(), units.end(), [&](const QByteArray &u) { return isSps(bytesOf(u)); });
        QVERIFY(sps != units.end());
        const std::optional<PictureSize> parsed = parse(bytesOf(*sps));
        QVERIFY(parsed);
        QCOMPARE(parsed->width, std::uint64_t(codedWidth));
        QCOMPARE(parsed->height, std::uint64_t(codedHeight));
        // The unit is no SPS of the other codec, and no other unit is an SPS.
        QVERIFY(!parseOther(bytesOf(*sps)));
        for (const QByteArray &unit : units) {
            if (&unit != &*sps)
                QVERIFY(!parse(bytesOf(unit)));
        }
        cutsNeverGiveAnotherSize(*sps, *parsed, parse);
    }

    // The decoder configuration records an MP4 muxer writes: the length
    // size, and the very parameter sets the stream carries in band.
    void testRealConfigurationRecords_data()
    {
        QTest::addColumn<QString>("encoder");
        QTest::addColumn<QByteArray>("box");
        QTest::newRow("avcC") << "libx264" << QByteArray("avcC");
        QTest::newRow("hvcC") << "libx265" << QByteArray("hvcC");
    }

    void testRealConfigurationRecords()
    {
        QFETCH(QString, encoder);
        QFETCH(QByteArray, box);
        JIYU_FFMPEG_OR_SKIP();
        const QByteArray movie = ffmpegOutput(
            dir_, encoder + QStringLiteral(".mov"),
            {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
             QStringLiteral("testsrc=size=64x48:rate=10"), QStringLiteral("-frames:v"), QStringLiteral("2"),
             QStringLiteral("-c:v"), encoder, QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"),
             QStringLiteral("-tag:v"), box == "avcC" ? QStringLiteral("avc1") : QStringLiteral("hvc1")});
        QVERIFY(!movie.isEmpty());
        const qsizetype at = movie.indexOf(box);
        QVERIFY(at >= 4);
        const auto boxSize = qsizetype(qFromBigEndian<quint32>(movie.constData() + at - 4));
        const QByteArray record = movie.mid(at + 4, boxSize - 8);
        const bool avc = box == "avcC";
        const std::optional<NalConfig> config = avc ? readAvcConfig(bytesOf(record)) : readHevcConfig(bytesOf(record));
        QVERIFY(config);
        QCOMPARE(config->lengthSize, 4);
        const auto isSps = avc ? isH264Sps : isHevcSps;
        const auto sps = std::find_if(config->units.begin(), config->units.end(), isSps);
        QVERIFY(sps != config->units.end());
        const std::optional<PictureSize> size = avc ? parseH264Sps(*sps) : parseHevcSps(*sps);
        QVERIFY(size);
        QCOMPARE(size->width, std::uint64_t(64));
        QCOMPARE(size->height, std::uint64_t(48));
        QVERIFY(config->units.size() >= (avc ? std::size_t(2) : std::size_t(3))); // SPS, PPS (and VPS)

        // Every cut of the record inside its units is refused rather than
        // read past its end; what follows the last unit (avcC's fields of
        // the high profiles) is not read.
        const Bytes last = config->units.back();
        const auto unitsEnd = qsizetype(last.data() + last.size() - bytesOf(record).data());
        for (qsizetype cut = 0; cut < unitsEnd; ++cut) {
            const QByteArray shorter = record.left(cut);
            QVERIFY2(!(avc ? readAvcConfig(bytesOf(shorter)) : readHevcConfig(bytesOf(shorter))),
                     qPrintable(QString::number(cut)));
        }
        if (avc) {
            QByteArray otherVersion = record;
            otherVersion[0] = 2;
            QVERIFY(!readAvcConfig(bytesOf(otherVersion)));
            // The first unit's 16-bit length made 0.
            QByteArray emptyUnit = record;
            emptyUnit[6] = 0;
            emptyUnit[7] = 0;
            QVERIFY(!readAvcConfig(bytesOf(emptyUnit)));
        }
    }

    // Fields an encoder would not write this way, each in a unit built bit
    // by bit.
    void testBuiltH264Sps_data()
    {
        QTest::addColumn<QByteArray>("unit");
        QTest::addColumn<std::optional<PictureSize>>("size");
        const auto width = [](int mbs) { return [mbs](RbspWriter &w) { w.ue(std::uint64_t(mbs - 1)); }; };
        QTest::newRow("plain, 20 macroblocks wide") << h264Sps(width(20)) << std::optional(PictureSize{320, 64});
        // 31 leading zeros: the largest code read, 2^32 - 1 less one.
        QTest::newRow("exp-Golomb of 31 zeros")
            << h264Sps([](RbspWriter &w) { w.golomb(31, 0); })
            << std::optional(PictureSize{((std::uint64_t{1} << 31) - 1 + 1) * 16, 64});
        QTest::newRow("exp-Golomb of 32 zeros, refused")
            << h264Sps([](RbspWriter &w) { w.golomb(32, 0); }) << std::optional<PictureSize>();
        QTest::newRow("exp-Golomb of 40 zeros, refused")
            << h264Sps([](RbspWriter &w) { w.golomb(40, 0); }) << std::optional<PictureSize>();
        QTest::newRow("cropping leaves 2 of 320 columns")
            << h264Sps(width(20), std::array{0, 159, 0, 0}) << std::optional(PictureSize{320, 64});
        QTest::newRow("cropping leaves no column")
            << h264Sps(width(20), std::array{80, 80, 0, 0}) << std::optional<PictureSize>();
        QTest::newRow("cropping leaves no row")
            << h264Sps(width(20), std::array{0, 0, 16, 16}) << std::optional<PictureSize>();
        QByteArray forbidden = h264Sps(width(20));
        forbidden[0] = char(forbidden[0] | 0x80);
        QTest::newRow("forbidden bit set") << forbidden << std::optional<PictureSize>();
        QByteArray pps = h264Sps(width(20));
        pps[0] = 0x68;
        QTest::newRow("a picture parameter set") << pps << std::optional<PictureSize>();
        QTest::newRow("header alone") << QByteArray("\x67", 1) << std::optional<PictureSize>();
    }

    void testBuiltH264Sps()
    {
        QFETCH(QByteArray, unit);
        QFETCH(std::optional<PictureSize>, size);
        const std::optional<PictureSize> parsed = parseH264Sps(bytesOf(unit));
        QCOMPARE(bool(parsed), bool(size));
        if (size) {
            QCOMPARE(parsed->width, size->width);
            QCOMPARE(parsed->height, size->height);
        }
    }

    // 24 zero bits in a row make the payload 00 00 00 ...: the writer puts
    // an emulation prevention byte inside the width's code, and the reader
    // takes it out again. Read with the 03 left in, the width would differ.
    void testEmulationPreventionInsideAField()
    {
        bool escaped = false;
        RbspWriter w;
        w.bits(66, 8).bits(0, 8).bits(0, 8).ue(0).ue(0).ue(2).ue(1).bits(0, 1);
        w.golomb(24, 0x123456).ue(3).bits(1, 1).bits(1, 1).bits(0, 1).bits(0, 1);
        const QByteArray unit = w.unit(QByteArray("\x67", 1), &escaped);
        QVERIFY(escaped);
        const std::optional<PictureSize> parsed = parseH264Sps(bytesOf(unit));
        QVERIFY(parsed);
        QCOMPARE(parsed->width, ((std::uint64_t{1} << 24) - 1 + 0x123456 + 1) * 16);
        QCOMPARE(parsed->height, std::uint64_t(64));
    }

    // Units behind lengths of 1 to 4 bytes, and between start codes.
    void testNalUnitFraming_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("lengthSize");
        QTest::addColumn<bool>("whole");
        QTest::addColumn<QList<QByteArray>>("units");
        const QList<QByteArray> two{QByteArray("\x67\x42"), QByteArray("\x68")};
        QTest::newRow("1-byte lengths") << QByteArray("\x02\x67\x42\x01\x68", 5) << 1 << true << two;
        QTest::newRow("2-byte lengths") << QByteArray("\x00\x02\x67\x42\x00\x01\x68", 7) << 2 << true << two;
        QTest::newRow("3-byte lengths") << QByteArray("\x00\x00\x02\x67\x42\x00\x00\x01\x68", 9) << 3 << true << two;
        QTest::newRow("4-byte lengths") << QByteArray("\x00\x00\x00\x02\x67\x42\x00\x00\x00\x01\x68", 11) << 4 << true
                                        << two;
        QTest::newRow("an empty unit") << QByteArray("\x00\x00\x00\x00", 4) << 4 << true
                                       << QList<QByteArray>{QByteArray()};
        QTest::newRow("a length past the end")
            << QByteArray("\x00\x00\x00\x05\x67\x42", 6) << 4 << false << QList<QByteArray>();
        QTest::newRow("bytes over after the last unit")
            << QByteArray("\x00\x00\x00\x01\x68\x00\x00", 7) << 4 << false << QList<QByteArray>{QByteArray("\x68")};
        QTest::newRow("Annex B, bytes before the first start code left out")
            << QByteArray("\x09\x00\x00\x01\x67\x42\x00\x00\x01\x68", 10) << 0 << true << two;
        QTest::newRow("Annex B, no start code") << QByteArray("\x67\x42", 2) << 0 << true << QList<QByteArray>();
    }

    void testNalUnitFraming()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, lengthSize);
        QFETCH(bool, whole);
        QFETCH(QList<QByteArray>, units);
        QList<QByteArray> seen;
        const bool read = forEachNalUnit(bytesOf(data), lengthSize, [&](Bytes unit) {
            seen.append(toBytes(unit));
            return true;
        });
        QCOMPARE(read, whole);
        QCOMPARE(seen, units);
        // A caller's false stops the walk at once.
        int calls = 0;
        const bool stopped = forEachNalUnit(bytesOf(data), lengthSize, [&](Bytes) { return ++calls, false; });
        QVERIFY(!stopped || units.isEmpty());
        QVERIFY(calls <= 1);
    }

    // Real ProRes frames: the header's size, and the sizes that must hold
    // together in the sample.
    void testRealProResFrame()
    {
        JIYU_FFMPEG_OR_SKIP();
        const QByteArray stream =
            encodedStream(dir_, QStringLiteral("96x64"), {QStringLiteral("-c:v"), QStringLiteral("prores_ks")},
                          QStringLiteral("rawvideo"));
        QVERIFY(!stream.isEmpty());
        const std::optional<ProResFrameHeader> header = readProResFrameHeader(bytesOf(stream));
        QVERIFY(header);
        QCOMPARE(header->size.width, std::uint64_t(96));
        QCOMPARE(header->size.height, std::uint64_t(64));
        const QByteArray frame = stream.left(qsizetype(header->frameSize));
        QVERIFY(proResFrameSound(*header, std::size_t(frame.size())));
        // A sample shorter than the frame it declares, a newer version, a
        // header too short for its matrices: each unsound.
        QVERIFY(!proResFrameSound(*header, std::size_t(frame.size() - 1)));
        ProResFrameHeader newer = *header;
        newer.version = 2;
        QVERIFY(!proResFrameSound(newer, std::size_t(frame.size())));
        ProResFrameHeader shortHeader = *header;
        shortHeader.headerSize = std::uint16_t(19 + 64 * header->matrixCount);
        QVERIFY(!proResFrameSound(shortHeader, std::size_t(frame.size())));
        QByteArray noTag = frame;
        noTag[4] = 'x';
        QVERIFY(!readProResFrameHeader(bytesOf(noTag)));
        QVERIFY(!readProResFrameHeader(bytesOf(frame.left(27))));
    }

    // Real JPEG pictures: one frame header before the scan; two pictures
    // one after the other (as Motion-JPEG stores two fields) give two.
    void testRealJpegHeaders()
    {
        JIYU_FFMPEG_OR_SKIP();
        const QByteArray stream = encodedStream(
            dir_, QStringLiteral("80x32"), {QStringLiteral("-c:v"), QStringLiteral("mjpeg")}, QStringLiteral("mjpeg"));
        QVERIFY(!stream.isEmpty());
        std::vector<JpegFrameHeader> headers;
        const auto keep = [&headers](const JpegFrameHeader &header) {
            headers.push_back(header);
            return true;
        };
        QCOMPARE(walkJpegHeaders(bytesOf(stream), keep), JpegWalk::complete);
        QCOMPARE(headers.size(), std::size_t(1));
        QCOMPARE(headers[0].size.width, std::uint64_t(80));
        QCOMPARE(headers[0].size.height, std::uint64_t(32));
        QCOMPARE(headers[0].components, 3);
        QCOMPARE(walkJpegHeaders(bytesOf(stream), [](const JpegFrameHeader &) { return false; }), JpegWalk::stopped);

        int count = 0;
        headers.clear();
        QVERIFY(scanJpegFrameHeaders(bytesOf(stream), keep, &count)); // both frames of the stream
        QCOMPARE(count, 2);
        QCOMPARE(int(headers.size()), 2);

        const qsizetype sof = stream.indexOf("\xFF\xC0");
        QVERIFY(sof > 0);
        QCOMPARE(walkJpegHeaders(bytesOf(stream.left(sof + 4)), keep), JpegWalk::malformed); // cut in the header
        QByteArray twoHeaders = stream;
        twoHeaders.insert(sof, stream.mid(sof, 2 + qFromBigEndian<quint16>(stream.constData() + sof + 2)));
        QCOMPARE(walkJpegHeaders(bytesOf(twoHeaders), keep), JpegWalk::malformed);
        QByteArray noPixels = stream;
        noPixels[sof + 5] = 0;
        noPixels[sof + 6] = 0; // height 0
        QCOMPARE(walkJpegHeaders(bytesOf(noPixels), keep), JpegWalk::malformed);
    }

private:
    // Every cut of a real parameter set is either refused or, once the size
    // fields are whole, gives the same size: never another one.
    template <typename Parse>
    static void cutsNeverGiveAnotherSize(const QByteArray &unit, const PictureSize &size, Parse parse)
    {
        int refused = 0;
        for (qsizetype cut = 0; cut < unit.size(); ++cut) {
            const std::optional<PictureSize> parsed = parse(bytesOf(unit.left(cut)));
            if (!parsed) {
                ++refused;
                continue;
            }
            QVERIFY2(parsed->width == size.width && parsed->height == size.height, qPrintable(QString::number(cut)));
        }
        QVERIFY(refused >= 3); // at least the header and the first bytes
    }

    QTemporaryDir dir_;
};

QTEST_GUILESS_MAIN(TestBitstream)
#include "tst_bitstream.moc"
