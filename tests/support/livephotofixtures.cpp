/*
 * Builds synthetic Live Photo inputs byte by byte for the tests. These include JPEGs with an Exif
 * segment whose maker note carries a content identifier, and movies with optional video frames, a
 * still-image-time metadata track and content-identifier metadata. It also makes odd variants:
 * progressive JPEGs with large declared sizes, bare H.264 and HEVC parameter sets, and
 * ffmpeg-encoded movies. Writers use Out and Atoms, which patch each size once the body is known.
 * Editors such as withChunkOffsetsMoved parse existing bytes with childAtoms and forEachTrack and
 * return a changed copy, leaving the input alone.
 */
#include "livephotofixtures.h"

#include <QBuffer>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QStandardPaths>

#include <cmath>
#include <cstdint>
#include <vector>

namespace jiyu::testing {

namespace {

// Big- or little-endian number writer over a QByteArray.
struct Out {
    // big picks the byte order of u16 and u32, which are built from u8: u32(0x01020304) writes 01
    // 02 03 04 when big and 04 03 02 01 otherwise.
    QByteArray bytes;
    bool big = true;

    Out &u8(unsigned v)
    {
        // Only the low byte is kept, so callers may pass wider values; u16(0x1234) in big order
        // writes u8(0x12) then u8(0x34).
        bytes.append(static_cast<char>(v & 0xFF));
        return *this;
    }
    Out &u16(unsigned v) { return big ? u8(v >> 8).u8(v) : u8(v).u8(v >> 8); }
    Out &u32(std::uint32_t v) { return big ? u16(v >> 16).u16(v & 0xFFFF) : u16(v & 0xFFFF).u16(v >> 16); }
    Out &u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v)); }
    Out &raw(const QByteArray &b)
    {
        bytes.append(b);
        return *this;
    }
    Out &zeros(int n)
    {
        bytes.append(QByteArray(n, '\0'));
        return *this;
    }
};

// ---- JPEG

QByteArray appleMakerNote(const JpegRecipe &recipe)
{
    Out mn;
    // Only appleLittleEndian gives little-endian order; every other kind, the foreign one
    // included, is big-endian.
    mn.big = recipe.makerNote != MakerNoteKind::appleLittleEndian;
    // The foreign kind gets a different 10-byte prefix, so a reader must tell it apart by its
    // signature alone.
    if (recipe.makerNote == MakerNoteKind::foreign)
        mn.raw(QByteArray("Nikon\0\x02\x10\0\0", 10));
    else
        mn.raw(QByteArray("Apple iOS\0", 10));
    // The header is 14 bytes: the 10-byte prefix, 00 01, and the byte-order mark; offsets inside
    // the note count from its first byte.
    mn.u8(0).u8(1).raw(mn.big ? "MM" : "II");

    const bool withId = !recipe.contentIdentifier.isNull();
    const int entries = withId ? 2 : 1;
    // With an identifier there are 2 entries, so dataOffset = 14 + 2 + 24 + 4 = 44, just past the
    // next-IFD field, where the string is stored.
    const std::uint32_t dataOffset = 14 + 2 + 12 * entries + 4;
    mn.u16(entries);
    mn.u16(0x0001).u16(9).u32(1).u32(14); // SLONG, as Apple writes a few
    if (withId) {
        // Type 2 counts the trailing NUL, so an identifier of 36 characters is written with count
        // 37.
        const QByteArray value = recipe.contentIdentifier + '\0';
        mn.u16(0x0011).u16(2).u32(static_cast<std::uint32_t>(value.size()));
        // Values of up to 4 bytes sit in the entry's own value field, padded with zeros; longer
        // ones go at dataOffset after the next-IFD field.
        if (value.size() <= 4)
            mn.raw(value).zeros(4 - static_cast<int>(value.size()));
        else
            mn.u32(dataOffset);
        // A zero next-IFD offset ends the IFD chain.
        mn.u32(0);
        if (value.size() > 4)
            mn.raw(value);
    } else {
        mn.u32(0);
    }
    // 14 + 2 + 6 = 22 bytes keep the header, the entry count and 6 of the first entry's 12 bytes.
    if (recipe.makerNote == MakerNoteKind::truncated)
        return mn.bytes.left(14 + 2 + 6); // stops inside the first entry
    return mn.bytes;
}

QByteArray exifSegment(const JpegRecipe &recipe)
{
    // TIFF: header, IFD0 (orientation, ExifIFD pointer), ExifIFD, MakerNote.
    const QByteArray makerNote = recipe.makerNote == MakerNoteKind::none ? QByteArray() : appleMakerNote(recipe);
    // IFD0 always holds the ExifIFD pointer, plus an orientation entry when orientation is
    // positive. With orientation 6 there are 2 entries, so exifIfdOffset = 8 + 2 + 24 + 4 = 38 and
    // makerNoteOffset = 38 + 18 = 56; offsets count from the "MM" header.
    const int ifd0Entries = (recipe.orientation > 0 ? 1 : 0) + 1;
    const std::uint32_t exifIfdOffset = 8 + 2 + 12 * ifd0Entries + 4;
    const std::uint32_t makerNoteOffset = exifIfdOffset + 2 + 12 + 4;

    Out t;
    // The TIFF header is big-endian, with magic 42 and IFD0 at offset 8, whatever order the maker
    // note uses.
    t.raw("MM").u16(42).u32(8);
    t.u16(ifd0Entries);
    if (recipe.orientation > 0)
        t.u16(0x0112).u16(3).u32(1).u16(recipe.orientation).u16(0);
    t.u16(0x8769).u16(4).u32(1).u32(exifIfdOffset);
    t.u32(0);
    // The ExifIFD always has one entry, which is why makerNoteOffset adds exactly 2 + 12 + 4.
    t.u16(1);
    if (makerNote.isEmpty())
        t.u16(0x9000).u16(7).u32(4).raw("0232"); // ExifVersion in place of a MakerNote
    else
        t.u16(0x927C).u16(7).u32(static_cast<std::uint32_t>(makerNote.size())).u32(makerNoteOffset);
    t.u32(0);
    t.raw(makerNote);

    Out seg;
    // The APP1 length counts its own 2 bytes, the 6-byte Exif header and the TIFF data, but not
    // the FFE1 marker, so the TIFF data must stay at most 65527 bytes to fit in 16 bits.
    seg.u16(0xFFE1).u16(static_cast<unsigned>(2 + 6 + t.bytes.size())).raw(QByteArray("Exif\0\0", 6)).raw(t.bytes);
    return seg.bytes;
}

QByteArray encodeJpeg(QSize size, int shade, bool progressive = false, bool grayscale = false)
{
    // Hue moves 24 degrees per shade step and 3 per column, and value runs from 80 up to just
    // under 240 down the rows, so each movie frame differs from the last.
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixelColor(x, y, QColor::fromHsv((shade * 24 + x * 3) % 360, 160, 80 + (y * 160) / size.height()));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "JPG");
    writer.setQuality(80);
    // The grayscale image is converted before writing; quality 80 and progressive scans apply to
    // both kinds.
    writer.setProgressiveScanWrite(progressive);
    writer.write(grayscale ? image.convertToFormat(QImage::Format_Grayscale8) : image);
    // The encoder's output starts with the 2-byte SOI marker, which makeJpeg relies on when it
    // splices in the Exif segment.
    return bytes;
}

// ---- QuickTime

class Atoms {
public:
    Out out;

    // Writes an atom whose body is filled by body(); the size is patched after.
    template <typename F>
    void atom(const char *type, F &&body)
    {
        atom(QByteArray(type, 4), std::forward<F>(body));
    }

    template <typename F>
    void atom(const QByteArray &type, F &&body)
    {
        // start marks this atom's header, so nested atom calls each patch their own size; the
        // u32(0) is a placeholder overwritten below.
        const qsizetype start = out.bytes.size();
        out.u32(0).raw(type);
        body();
        const auto size = static_cast<std::uint32_t>(out.bytes.size() - start);
        // The size covers header and body, written big-endian; an atom with a 4-byte body gets
        // size 12.
        for (int i = 0; i < 4; ++i)
            out.bytes[start + i] = static_cast<char>(size >> (24 - 8 * i));
    }
};

void matrix(Out &o, int rotation, QSize size)
{
    // Values are 16.16 fixed point: one is 1.0, minus is -1.0 in two's complement, and w and h are
    // the width and height as translations.
    const std::uint32_t one = 0x10000, minus = 0xFFFF0000, w = static_cast<std::uint32_t>(size.width()) << 16,
                        h = static_cast<std::uint32_t>(size.height()) << 16;
    // Any rotation other than 90, 180 or 270 leaves the identity matrix.
    std::uint32_t a = one, b = 0, c = 0, d = one, x = 0, y = 0;
    if (rotation == 90) {
        a = 0;
        b = one;
        c = minus;
        d = 0;
        // At 90 degrees for 64x48, a=0, b=1.0, c=-1.0, d=0, and the x translation is 48 << 16, the
        // height.
        x = h;
    }
    if (rotation == 180) {
        a = minus;
        d = minus;
        x = w;
        y = h;
    }
    if (rotation == 270) {
        a = 0;
        b = minus;
        c = one;
        d = 0;
        y = w;
    }
    // Rows are a b u, c d v, x y w, with u and v 0 and w = 1.0 in 2.30 fixed point.
    o.u32(a).u32(b).u32(0).u32(c).u32(d).u32(0).u32(x).u32(y).u32(0x40000000);
}

constexpr std::uint32_t timescale = 600;
// Durations below are in ticks of 1/600 s; 8 frames last 8 * 40 = 320 ticks.
constexpr std::uint32_t frameTicks = 40; // 15 frames per second

void tkhd(Atoms &m, std::uint32_t trackId, std::uint32_t duration, int rotation, QSize size)
{
    m.atom("tkhd", [&] {
        // The fields are flags 0xF, creation and modification times 0, the track id, a reserved
        // word, the duration, 8 reserved bytes, layer, alternate group, volume and a reserved
        // field; the matrix and 16.16 width and height follow.
        m.out.u32(0x0000000F).u32(0).u32(0).u32(trackId).u32(0).u32(duration).zeros(8).u16(0).u16(0).u16(0).u16(0);
        matrix(m.out, rotation, size);
        m.out.u32(static_cast<std::uint32_t>(size.width()) << 16).u32(static_cast<std::uint32_t>(size.height()) << 16);
    });
}

void mdhd(Atoms &m, std::uint32_t duration)
{
    // The media timescale equals the movie's, so one duration value serves the movie, track and
    // media headers alike.
    m.atom("mdhd", [&] { m.out.u32(0).u32(0).u32(0).u32(timescale).u32(duration).u16(0).u16(0); });
}

void hdlr(Atoms &m, const char *component, const char *subtype)
{
    // forEachTrack reads the subtype at payload + 8, past version/flags and the component type;
    // then come 12 bytes of zeros and an empty Pascal name.
    m.atom("hdlr", [&] { m.out.u32(0).raw(QByteArray(component, 4)).raw(QByteArray(subtype, 4)).zeros(12).u8(0); });
}

void dinf(Atoms &m)
{
    m.atom("dinf", [&] {
        m.atom("dref", [&] {
            // Version/flags, then one data reference entry.
            m.out.u32(0).u32(1);
            m.atom("alis", [&] { m.out.u32(1); }); // flag 1: the data is in this file
        });
    });
}

void sampleTables(Atoms &m, const QByteArray &stsdBody, std::uint32_t sampleCount, std::uint32_t delta,
                  const std::vector<std::uint32_t> &sizes, const std::vector<std::uint32_t> &offsets)
{
    m.atom("stsd", [&] { m.out.u32(0).u32(1).raw(stsdBody); });
    // A single stts run: every one of sampleCount samples lasts delta ticks.
    m.atom("stts", [&] { m.out.u32(0).u32(1).u32(sampleCount).u32(delta); });
    // One stsc entry (first chunk 1, one sample per chunk, description 1), so each sample is its
    // own chunk and sizes and offsets must have equal length.
    m.atom("stsc", [&] { m.out.u32(0).u32(1).u32(1).u32(1).u32(1); });
    m.atom("stsz", [&] {
        // A common size of 0 means the per-sample size table follows.
        m.out.u32(0).u32(0).u32(static_cast<std::uint32_t>(sizes.size()));
        for (std::uint32_t s : sizes)
            m.out.u32(s);
    });
    m.atom("stco", [&] {
        m.out.u32(0).u32(static_cast<std::uint32_t>(offsets.size()));
        for (std::uint32_t o : offsets)
            m.out.u32(o);
    });
}

QByteArray videoSampleEntry(const QByteArray &codec, QSize size)
{
    Atoms e;
    // The codec is cut or space-padded to four characters, so "avc" becomes "avc ".
    e.atom(codec.left(4).leftJustified(4, ' ').constData(), [&] {
        e.out.zeros(6).u16(1);           // reserved, data reference index
        e.out.u16(0).u16(0).raw("appl"); // version, revision, vendor
        e.out.u32(0).u32(512);           // temporal and spatial quality
        e.out.u16(static_cast<unsigned>(size.width())).u16(static_cast<unsigned>(size.height()));
        // 72 dpi horizontal and vertical resolution in 16.16, data size 0, one frame per sample.
        e.out.u32(72u << 16).u32(72u << 16).u32(0).u16(1);
        e.out.u8(10).raw("Photo-JPEG").zeros(21); // compressor name, a 32-byte Pascal string
        // Depth 24, colour table id -1.
        e.out.u16(24).u16(0xFFFF);
    });
    return e.out.bytes;
}

QByteArray mebxSampleEntry()
{
    Atoms e;
    // The key id used inside keys must match the key id in the still sample that makeMovie writes
    // into mdat.
    e.atom("mebx", [&] {
        e.out.zeros(6).u16(1);
        e.atom("keys", [&] {
            e.atom(QByteArray("\0\0\0\1", 4), [&] { // named by its local key id
                e.atom("keyd", [&] { e.out.raw("mdta").raw("com.apple.quicktime.still-image-time"); });
                e.atom("dtyp", [&] { e.out.u32(0).u32(65); }); // int8
            });
        });
    });
    return e.out.bytes;
}

void metaAtom(Atoms &m, const QByteArray &identifier, bool isoStyle)
{
    m.atom("meta", [&] {
        // The udta form puts a version/flags word before the children; the form placed directly in
        // moov has none.
        if (isoStyle)
            m.out.u32(0);
        m.atom("hdlr", [&] { m.out.u32(0).u32(0).raw("mdta").zeros(12).u8(0); });
        m.atom("keys", [&] {
            // Version/flags, then 2 keys; ilst items refer to keys by 1-based position, so item 1
            // is the make and item 2 the content identifier.
            m.out.u32(0).u32(2);
            for (const QByteArray &key :
                 {QByteArray("com.apple.quicktime.make"), QByteArray("com.apple.quicktime.content.identifier")})
                m.out.u32(static_cast<std::uint32_t>(8 + key.size())).raw("mdta").raw(key);
        });
        m.atom("ilst", [&] {
            const auto item = [&](char index, const QByteArray &value) {
                // Each item atom's type is its key index as a big-endian 32-bit number.
                m.atom(QByteArray("\0\0\0", 3) + index,
                       [&] { m.atom("data", [&] { m.out.u32(1).u32(0).raw(value); }); });
            };
            item('\1', "Apple");
            item('\2', identifier);
        });
    });
}

} // namespace

QString realFixturesDir()
{
    // Returns an empty string unless both test.JPG and test.mov exist under JIYU_FIXTURES_DIR, so
    // tests can skip when the real fixtures are absent.
    const QDir dir(QStringLiteral(JIYU_FIXTURES_DIR));
    if (QFileInfo(dir.filePath(QStringLiteral("test.JPG"))).isFile()
        && QFileInfo(dir.filePath(QStringLiteral("test.mov"))).isFile())
        return dir.absolutePath();
    return {};
}

std::filesystem::path fsPath(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    // The byte count is passed explicitly, so the path takes exactly the encoded bytes of the
    // QByteArray.
    return std::filesystem::path(std::string(encoded.constData(), static_cast<std::size_t>(encoded.size())));
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // True only if opening, writing every byte and flushing all succeed; Truncate drops any
    // previous content.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush();
}

QByteArray makeJpeg(const JpegRecipe &recipe)
{
    // Shade 0 is used for stills; noExif returns the encoder output untouched.
    const QByteArray image = encodeJpeg(recipe.size, 0, recipe.progressive, recipe.grayscale);
    if (recipe.makerNote == MakerNoteKind::noExif)
        return image;
    // The Exif segment goes straight after the 2-byte SOI, ahead of every segment the encoder
    // wrote.
    return image.left(2) + exifSegment(recipe) + image.mid(2);
}

bool writeLivePhotoJpeg(const QString &path, const QString &contentIdentifier, int orientation)
{
    JpegRecipe recipe;
    // Every other recipe field keeps its JpegRecipe default.
    recipe.contentIdentifier = contentIdentifier.toUtf8();
    recipe.orientation = orientation;
    return writeFile(path, makeJpeg(recipe));
}

QByteArray makeMovie(const MovieRecipe &recipe)
{
    // Sample data first, so that its offsets are known when `moov` is written;
    // with moovFirst the offsets are shifted by the size of `moov` afterwards.
    std::vector<QByteArray> frames;
    if (recipe.video)
        for (int i = 0; i < recipe.frames; ++i)
            frames.push_back(recipe.videoCodec == "jpeg" ? encodeJpeg(recipe.videoSize, i) : QByteArray(64, '\x42'));
    const QByteArray stillSample = QByteArray::fromHex("00000009"
                                                       "00000001"
                                                       "ff"); // item: size, key id 1, int8 -1

    // Sample offsets are absolute file positions. With the default head of 20-byte ftyp plus
    // 8-byte wide, mdat starts at 28, so the first frame is at 36, the rest follow back to back,
    // and the still sample comes last.
    const auto build = [&](std::uint32_t mdatOffset, QByteArray &moovOut) {
        const std::uint32_t frameCount = static_cast<std::uint32_t>(frames.size());
        // With no frames the duration is still 40 ticks, not zero.
        const std::uint32_t duration = std::max<std::uint32_t>(frameCount, 1) * frameTicks;
        std::vector<std::uint32_t> sizes, offsets;
        std::uint32_t at = mdatOffset + 8;
        for (const QByteArray &f : frames) {
            sizes.push_back(static_cast<std::uint32_t>(f.size()));
            offsets.push_back(at);
            at += static_cast<std::uint32_t>(f.size());
        }
        const std::uint32_t stillOffset = at;

        Atoms m;
        m.atom("moov", [&] {
            m.atom("mvhd", [&] {
                // The movie header sets rate 1.0 and volume 1.0, then 10 reserved bytes and an
                // identity matrix; 24 zero bytes of preview, poster, selection and current times
                // follow, and next track id 3 comes after tracks 1 and 2.
                m.out.u32(0).u32(0).u32(0).u32(timescale).u32(duration).u32(0x10000).u16(0x100).zeros(10);
                matrix(m.out, 0, {});
                m.out.zeros(24).u32(3);
            });
            if (recipe.video) {
                m.atom("trak", [&] {
                    // Track ids are fixed: video is 1 and the still-time track is 2.
                    tkhd(m, 1, duration, recipe.rotationDegrees, recipe.videoSize);
                    m.atom("edts",
                           [&] { m.atom("elst", [&] { m.out.u32(0).u32(1).u32(duration).u32(0).u32(0x10000); }); });
                    m.atom("mdia", [&] {
                        mdhd(m, duration);
                        hdlr(m, "mhlr", "vide");
                        m.atom("minf", [&] {
                            m.atom("vmhd", [&] { m.out.u32(1).zeros(8); });
                            hdlr(m, "dhlr", "alis");
                            dinf(m);
                            m.atom("stbl", [&] {
                                sampleTables(m, videoSampleEntry(recipe.videoCodec, recipe.videoSize), frameCount,
                                             frameTicks, sizes, offsets);
                            });
                        });
                    });
                });
            }
            if (recipe.stillImageTimeSeconds) {
                const auto emptyTicks =
                    static_cast<std::uint32_t>(std::lround(*recipe.stillImageTimeSeconds * timescale));
                m.atom("trak", [&] {
                    tkhd(m, 2, emptyTicks + 1, 0, {});
                    m.atom("edts", [&] {
                        m.atom("elst", [&] {
                            // Two edits: an empty edit (media time -1) of emptyTicks, then 1 tick
                            // of media from time 0, so the single metadata sample plays at the
                            // still time. The track duration emptyTicks + 1 covers both.
                            m.out.u32(0).u32(2).u32(emptyTicks).u32(0xFFFFFFFF).u32(0x10000);
                            m.out.u32(1).u32(0).u32(0x10000);
                        });
                    });
                    m.atom("mdia", [&] {
                        mdhd(m, 1);
                        hdlr(m, "mhlr", "meta");
                        m.atom("minf", [&] {
                            m.atom("gmhd",
                                   [&] { m.atom("gmin", [&] { m.out.u32(0).u16(0x40).zeros(6).u16(0).u16(0); }); });
                            hdlr(m, "dhlr", "alis");
                            dinf(m);
                            m.atom("stbl", [&] {
                                // One sample lasting 1 tick, matching the media duration of 1 and
                                // placed at stillOffset after the frames.
                                sampleTables(m, mebxSampleEntry(), 1, 1,
                                             {static_cast<std::uint32_t>(stillSample.size())}, {stillOffset});
                            });
                        });
                    });
                });
            }
            // Metadata is written only when contentIdentifier is not null, and only in the chosen
            // place.
            if (recipe.meta == MetaPlacement::moov && !recipe.contentIdentifier.isNull())
                metaAtom(m, recipe.contentIdentifier, false);
            if (recipe.meta == MetaPlacement::udta && !recipe.contentIdentifier.isNull())
                m.atom("udta", [&] { metaAtom(m, recipe.contentIdentifier, true); });
        });
        moovOut = m.out.bytes;
    };

    Atoms head;
    // The major brand, minor version 0 and one compatible brand make ftyp 20 bytes; wide is an
    // empty 8-byte atom, so head is 28 bytes.
    head.atom("ftyp", [&] { head.out.raw("qt  ").u32(0).raw("qt  "); });
    head.atom("wide", [] {});

    QByteArray mdatBody;
    for (const QByteArray &f : frames)
        mdatBody += f;
    // The still sample follows the frames, matching the stillOffset that build computes.
    if (recipe.stillImageTimeSeconds)
        mdatBody += stillSample;
    Out mdat;
    // The mdat size includes its own 8-byte header, which build also adds to mdatOffset.
    mdat.u32(static_cast<std::uint32_t>(8 + mdatBody.size())).raw("mdat").raw(mdatBody);

    QByteArray moov;
    QByteArray movie;
    if (!recipe.moovFirst) {
        build(static_cast<std::uint32_t>(head.out.bytes.size()), moov);
        movie = head.out.bytes + mdat.bytes + moov;
    } else {
        build(0, moov); // for its size only
        // stco entries are fixed at 4 bytes, so moov's size does not depend on the offset values;
        // the second build has the size the first measured, and mdat begins right after head and
        // moov.
        build(static_cast<std::uint32_t>(head.out.bytes.size() + moov.size()), moov);
        movie = head.out.bytes + moov + mdat.bytes;
    }
    // moovTail goes inside moov, and chunk offsets move with it when mdat follows moov.
    return recipe.moovTail.isEmpty() ? movie : withAtomsAtEndOfMoov(movie, recipe.moovTail);
}

bool writeLivePhotoMovie(const QString &path, const QString &contentIdentifier)
{
    MovieRecipe recipe;
    recipe.contentIdentifier = contentIdentifier.toUtf8();
    // The still edit then begins at tick 300 of the still-time track.
    recipe.stillImageTimeSeconds = 0.5;
    return writeFile(path, makeMovie(recipe));
}

QString ffmpegPath()
{
    // Empty when no ffmpeg executable is found on PATH.
    return QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
}

bool writeFfmpegLivePhotoMovie(const QString &path, const QString &contentIdentifier, QString *error)
{
    return writeFfmpegMovie(path, contentIdentifier, FfmpegMovieRecipe{}, error);
}

QByteArray exifSegmentOf(const QByteArray &jpeg)
{
    qsizetype pos = 2;
    // Walks marker segments after SOI for as long as each starts with 0xFF. A length counts itself
    // but not the marker, so the next segment is at pos + 2 + length.
    while (pos + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[pos]) == 0xFF) {
        const auto marker = static_cast<unsigned char>(jpeg[pos + 1]);
        const qsizetype length =
            (static_cast<unsigned char>(jpeg[pos + 2]) << 8) | static_cast<unsigned char>(jpeg[pos + 3]);
        // SOS is followed by entropy-coded data without segment lengths, and a length below 2
        // would never advance, so both stop the walk.
        if (marker == 0xDA || length < 2)
            break;
        if (marker == 0xE1 && jpeg.mid(pos + 4, 6) == QByteArray("Exif\0\0", 6))
            return jpeg.mid(pos, 2 + length);
        pos += 2 + length;
    }
    return {};
}

qsizetype jpegImageDataOffset(const QByteArray &jpeg)
{
    qsizetype pos = 2;
    while (pos + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[pos]) == 0xFF) {
        const auto marker = static_cast<unsigned char>(jpeg[pos + 1]);
        const qsizetype length =
            (static_cast<unsigned char>(jpeg[pos + 2]) << 8) | static_cast<unsigned char>(jpeg[pos + 3]);
        // Returns the first entropy-coded byte: an SOS at 600 with length 12 gives 614. It returns
        // -1 when no SOS is reached.
        if (marker == 0xDA)
            return pos + 2 + length;
        pos += 2 + length;
    }
    return -1;
}

// The frame header declares size, but every scan's data is zero bits, so each coefficient decodes
// as zero. The data still grows with the area. app1 is copied raw after SOI, and acScans AC scans,
// at most 189, follow the single DC scan.
QByteArray makeDeclaredSizeProgressiveJpeg(QSize size, const QByteArray &app1, int acScans)
{
    Out j;
    j.u16(0xFFD8).raw(app1);
    // DQT length 67 = 2 length bytes + 1 precision/id byte + 64 entries.
    j.u16(0xFFDB).u16(67).u8(0); // one 8-bit table, all ones
    for (int i = 0; i < 64; ++i)
        j.u8(1);
    // SOF2: 8-bit, Y 2x2, Cb and Cr 1x1, all on table 0.
    j.u16(0xFFC2)
        .u16(17)
        .u8(8)
        .u16(static_cast<unsigned>(size.height()))
        .u16(static_cast<unsigned>(size.width()))
        .u8(3);
    // The SOF2 length of 17 counts 2 length bytes, precision, height, width, component count and 3
    // bytes for each of the 3 components.
    j.u8(1).u8(0x22).u8(0).u8(2).u8(0x11).u8(0).u8(3).u8(0x11).u8(0);
    // DC table 0 with one code, "0" (1 bit), for category 0: a zero difference.
    j.u16(0xFFC4).u16(2 + 1 + 16 + 1).u8(0x00).u8(1);
    // Code-length counts: one code of length 1 and none for lengths 2 to 16; the single symbol
    // follows.
    for (int i = 1; i < 16; ++i)
        j.u8(0);
    j.u8(0);
    // SOS: the DC first scan of all three components.
    j.u16(0xFFDA).u16(12).u8(3).u8(1).u8(0).u8(2).u8(0).u8(3).u8(0).u8(0).u8(0).u8(0);
    // Each 16x16 MCU holds 4 Y blocks plus one Cb and one Cr block. At 64x48 there are 4x3 MCUs,
    // giving 48 Y blocks plus 24 chroma blocks, which is 72 one-bit codes in 9 bytes.
    const qint64 lumaBlocks = qint64((size.width() + 15) / 16) * 2 * ((size.height() + 15) / 16) * 2;
    const qint64 blocks = lumaBlocks + lumaBlocks / 2;
    j.bytes.append(QByteArray((blocks + 7) / 8, '\0'));
    if (acScans > 0) {
        // AC table 0 with one code, "0", for EOB0: this block's band is zero.
        j.u16(0xFFC4).u16(2 + 1 + 16 + 1).u8(0x10).u8(1);
        for (int i = 1; i < 16; ++i)
            j.u8(0);
        j.u8(0x00);
    }
    // Scans cycle through the components within each band: i = 0, 1, 2 give band 1 of Y, Cb and
    // Cr, and i = 3 gives band 2 of Y. The cap of 189 covers bands 1 to 63 of all three.
    for (int i = 0; i < acScans && i < 3 * 63; ++i) {
        const int component = i % 3;
        const int band = 1 + i / 3;
        // SOS length 8 for one component; Ss = Se = band, so each scan carries a single
        // coefficient with Ah/Al 0.
        j.u16(0xFFDA).u16(8).u8(1).u8(static_cast<unsigned>(component + 1)).u8(0x00);
        j.u8(static_cast<unsigned>(band)).u8(static_cast<unsigned>(band)).u8(0);
        // A non-interleaved scan covers the component's own blocks.
        const int sub = component == 0 ? 1 : 2;
        // At 64x48, Y has 8x6 = 48 blocks, or 6 bytes, and each chroma component has 4x3 = 12
        // blocks, or 2 bytes.
        const qint64 w = (size.width() + 8 * sub - 1) / (8 * sub), h = (size.height() + 8 * sub - 1) / (8 * sub);
        j.bytes.append(QByteArray((w * h + 7) / 8, '\0'));
    }
    j.u16(0xFFD9);
    return j.bytes;
}

namespace {

// offset is the header's first byte, headerSize becomes 16 for a 64-bit size, size covers header
// and body, and payload() is the first byte after the header.
struct AtomSpan {
    QByteArray type;
    qsizetype offset = 0; // of the header
    qsizetype headerSize = 8;
    qsizetype size = 0;
    qsizetype payload() const { return offset + headerSize; }
};

quint64 readBig(const QByteArray &b, qsizetype at, int bytes)
{
    // Reads a big-endian number of `bytes` bytes; at through at + bytes - 1 must lie inside b.
    quint64 v = 0;
    for (int i = 0; i < bytes; ++i)
        v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

void writeBig(QByteArray &b, qsizetype at, int bytes, quint64 v)
{
    // Stores the low `bytes` bytes of v big-endian and drops any higher bits.
    for (int i = bytes - 1; i >= 0; --i, v >>= 8)
        b[at + i] = static_cast<char>(v & 0xFF);
}

std::vector<AtomSpan> childAtoms(const QByteArray &b, qsizetype begin, qsizetype end)
{
    std::vector<AtomSpan> atoms;
    // Parses atoms back to back in [begin, end) and stops when fewer than 8 bytes remain.
    for (qsizetype pos = begin; end - pos >= 8;) {
        AtomSpan a;
        a.offset = pos;
        a.type = b.mid(pos + 4, 4);
        quint64 size = readBig(b, pos, 4);
        // Size 1 means a 64-bit size after the type; size 0 means the atom runs to end.
        if (size == 1) {
            size = readBig(b, pos + 8, 8);
            a.headerSize = 16;
        } else if (size == 0) {
            size = static_cast<quint64>(end - pos);
        }
        // The first atom smaller than its header or running past end stops the parse, and only the
        // atoms before it are returned.
        if (size < static_cast<quint64>(a.headerSize) || size > static_cast<quint64>(end - pos))
            break;
        a.size = static_cast<qsizetype>(size);
        atoms.push_back(a);
        pos += a.size;
    }
    return atoms;
}

const AtomSpan *findChild(const std::vector<AtomSpan> &atoms, const char *type)
{
    // Returns the first atom of that type, or null; the pointer refers into atoms and lives only
    // as long as that vector.
    for (const AtomSpan &a : atoms)
        if (a.type == type)
            return &a;
    return nullptr;
}

// Calls f(handler subtype, stbl) for each track.
template <typename F>
void forEachTrack(const QByteArray &b, F &&f)
{
    // Only the first top-level moov is searched; tracks lacking mdia, hdlr, minf or stbl are
    // skipped.
    const auto top = childAtoms(b, 0, b.size());
    const AtomSpan *moov = findChild(top, "moov");
    if (!moov)
        return;
    for (const AtomSpan &trak : childAtoms(b, moov->payload(), moov->offset + moov->size)) {
        if (trak.type != "trak")
            continue;
        const auto inTrak = childAtoms(b, trak.payload(), trak.offset + trak.size);
        const AtomSpan *mdia = findChild(inTrak, "mdia");
        if (!mdia)
            continue;
        const auto inMdia = childAtoms(b, mdia->payload(), mdia->offset + mdia->size);
        const AtomSpan *hdlr = findChild(inMdia, "hdlr");
        const AtomSpan *minf = findChild(inMdia, "minf");
        if (!hdlr || !minf)
            continue;
        const auto inMinf = childAtoms(b, minf->payload(), minf->offset + minf->size);
        const AtomSpan *stbl = findChild(inMinf, "stbl");
        if (stbl)
            f(b.mid(hdlr->payload() + 8, 4), *stbl);
    }
}

} // namespace

QByteArray withChunkOffsetsMoved(const QByteArray &movie, qint64 delta)
{
    QByteArray out = movie;
    // Values are read from movie and written at the same positions in the copy, which is safe
    // because no size changes.
    forEachTrack(movie, [&](const QByteArray &, const AtomSpan &stbl) {
        for (const AtomSpan &a : childAtoms(movie, stbl.payload(), stbl.offset + stbl.size)) {
            if (a.type != "stco" && a.type != "co64")
                continue;
            const int width = a.type == "co64" ? 8 : 4;
            const auto count = static_cast<qsizetype>(readBig(movie, a.payload() + 4, 4));
            for (qsizetype i = 0; i < count; ++i) {
                const qsizetype at = a.payload() + 8 + i * width;
                // A negative delta works through unsigned wraparound, since writeBig keeps only
                // the low bytes: 100 plus -10 stores 90.
                writeBig(out, at, width, readBig(movie, at, width) + static_cast<quint64>(delta));
            }
        }
    });
    return out;
}

QByteArray withVideoCodecTag(const QByteArray &movie, const QByteArray &tag)
{
    QByteArray out = movie;
    forEachTrack(movie, [&](const QByteArray &handler, const AtomSpan &stbl) {
        if (handler != "vide")
            return;
        const auto tables = childAtoms(movie, stbl.payload(), stbl.offset + stbl.size);
        const AtomSpan *stsd = findChild(tables, "stsd");
        if (stsd)
            out.replace(stsd->payload() + 8 + 4, 4, tag.left(4));
    });
    return out;
}

namespace {

// The atoms in [begin, end), with the containers on the way to the sample
// tables rebuilt (and resized) and each `stco` written as a `co64`.
QByteArray rebuiltWith64BitOffsets(const QByteArray &b, qsizetype begin, qsizetype end)
{
    // Only these containers are rebuilt and other atoms are copied verbatim. Every rebuilt header
    // gets a plain 8-byte size. Chunk offset values are widened, not changed.
    static const QList<QByteArray> containers{"moov", "trak", "mdia", "minf", "stbl"};
    QByteArray out;
    for (const AtomSpan &a : childAtoms(b, begin, end)) {
        QByteArray body;
        QByteArray type = a.type;
        if (containers.contains(a.type)) {
            body = rebuiltWith64BitOffsets(b, a.payload(), a.offset + a.size);
        } else if (a.type == "stco") {
            type = "co64";
            const auto count = static_cast<qsizetype>(readBig(b, a.payload() + 4, 4));
            // Version/flags and the entry count are kept; a 3-entry stco of 28 bytes becomes a
            // 40-byte co64, and each enclosing container grows by 12.
            body = b.mid(a.payload(), 8);
            for (qsizetype i = 0; i < count; ++i) {
                QByteArray entry(8, '\0');
                writeBig(entry, 0, 8, readBig(b, a.payload() + 8 + i * 4, 4));
                body += entry;
            }
        } else {
            out += b.mid(a.offset, a.size);
            continue;
        }
        QByteArray header(4, '\0');
        writeBig(header, 0, 4, static_cast<quint64>(8 + body.size()));
        out += header + type + body;
    }
    return out;
}

} // namespace

QByteArray withChunkOffsetsAs64Bit(const QByteArray &movie)
{
    return rebuiltWith64BitOffsets(movie, 0, movie.size());
}

QByteArray withMediaDataZeroed(const QByteArray &movie)
{
    QByteArray out = movie;
    // Only top-level mdat payloads are zeroed; sizes stay the same, so every offset still lands
    // inside mdat.
    for (const AtomSpan &a : childAtoms(movie, 0, movie.size()))
        if (a.type == "mdat")
            out.replace(a.payload(), a.size - a.headerSize, QByteArray(a.size - a.headerSize, '\0'));
    return out;
}

QByteArray withAtomsAtEndOfMoov(const QByteArray &movie, const QByteArray &atoms)
{
    QByteArray out = movie;
    bool mediaAfter = false, moved = false;
    for (const AtomSpan &a : childAtoms(movie, 0, movie.size())) {
        // Only the first top-level moov with an 8-byte header gains the atoms, at its end with its
        // size raised to match; a moov with a 64-bit header leaves the movie unchanged.
        if (a.type == "moov" && !moved && a.headerSize == 8) {
            out.insert(a.offset + a.size, atoms);
            writeBig(out, a.offset, 4, static_cast<quint64>(a.size + atoms.size()));
            moved = true;
        } else if (a.type == "mdat" && moved) {
            // An mdat after the moved moov shifts by atoms.size(), so chunk offsets move by that
            // much; an mdat before it is unaffected.
            mediaAfter = true;
        }
    }
    return mediaAfter ? withChunkOffsetsMoved(out, atoms.size()) : out;
}

QByteArray atom(const QByteArray &type, const QByteArray &payload)
{
    QByteArray out(8, '\0');
    writeBig(out, 0, 4, static_cast<quint64>(8 + payload.size()));
    out.replace(4, 4, type.left(4));
    return out + payload;
}

QByteArray nestedAtoms(const QByteArray &type, int levels, const QByteArray &innermost)
{
    // Three levels around a 20-byte innermost give 44 bytes with header sizes 44, 36 and 28; zero
    // levels return innermost unchanged.
    QByteArray out(qsizetype(8) * levels, '\0');
    out += innermost;
    for (int i = 0; i < levels; ++i) {
        writeBig(out, qsizetype(8) * i, 4, static_cast<quint64>(out.size() - qsizetype(8) * i));
        out.replace(qsizetype(8) * i + 4, 4, type.left(4));
    }
    return out;
}

QByteArray deepUserData(int udtaLevels)
{
    const QByteArray be32One("\0\0\0\1", 4);
    // The hdlr payload is 8 zero bytes, "mdta", 12 zero bytes and an empty name.
    const QByteArray hdlr = atom("hdlr", QByteArray(8, '\0') + "mdta" + QByteArray(12, '\0') + QByteArray(1, '\0'));
    // Version/flags 0 and a count of 1, then one mdta key entry.
    const QByteArray keys = atom("keys", QByteArray(4, '\0') + be32One + atom("mdta", "com.apple.quicktime.make"));
    // This item is named by its four-character code rather than a key index; the data atom has
    // type indicator 1 and locale 0.
    const QByteArray name = atom("\xA9nam", atom("data", be32One + QByteArray(4, '\0') + "\xE9\x9C\x81\xE5\xB1\xBF"));
    // meta has no version/flags word here, so its children start right after the header.
    const QByteArray meta = atom("meta", hdlr + keys + atom("ilst", name));
    return nestedAtoms("udta", udtaLevels, meta);
}

QList<ByteSpan> videoSampleSpans(const QByteArray &movie)
{
    QList<ByteSpan> spans;
    bool found = false;
    forEachTrack(movie, [&](const QByteArray &handler, const AtomSpan &stbl) {
        if (handler != "vide" || found)
            return;
        // found is set before the tables are checked, so only the first video track is ever used,
        // and it yields nothing if its tables are missing.
        found = true;
        const auto tables = childAtoms(movie, stbl.payload(), stbl.offset + stbl.size);
        const AtomSpan *stsz = findChild(tables, "stsz");
        const AtomSpan *stsc = findChild(tables, "stsc");
        const AtomSpan *stco = findChild(tables, "stco");
        const AtomSpan *co64 = findChild(tables, "co64");
        if (!stsz || !stsc || (!stco && !co64))
            return;
        const AtomSpan *offsets = stco ? stco : co64;
        const int width = stco ? 4 : 8;
        // A nonzero common size applies to every sample, and then no per-sample table is read.
        const auto common = static_cast<qsizetype>(readBig(movie, stsz->payload() + 4, 4));
        const auto samples = static_cast<qsizetype>(readBig(movie, stsz->payload() + 8, 4));
        const auto chunks = static_cast<qsizetype>(readBig(movie, offsets->payload() + 4, 4));
        const auto runs = static_cast<qsizetype>(readBig(movie, stsc->payload() + 4, 4));
        qsizetype sample = 0;
        for (qsizetype run = 0; run < runs; ++run) {
            const qsizetype entry = stsc->payload() + 8 + run * 12;
            const auto first = static_cast<qsizetype>(readBig(movie, entry, 4));
            const auto perChunk = static_cast<qsizetype>(readBig(movie, entry + 4, 4));
            // A run covers chunks from its first up to, but not including, the next run's first
            // chunk; the last run ends after chunk count, since chunks are numbered from 1.
            const qsizetype next = run + 1 < runs ? static_cast<qsizetype>(readBig(movie, entry + 12, 4)) : chunks + 1;
            for (qsizetype chunk = first; chunk < next; ++chunk) {
                auto at = static_cast<qsizetype>(readBig(movie, offsets->payload() + 8 + (chunk - 1) * width, width));
                // Samples in a chunk are contiguous. For a makeMovie file with one sample per
                // chunk, each span is one stco entry paired with one stsz size.
                for (qsizetype k = 0; k < perChunk && sample < samples; ++k, ++sample) {
                    const qsizetype size =
                        common ? common : static_cast<qsizetype>(readBig(movie, stsz->payload() + 12 + sample * 4, 4));
                    spans.append({at, size});
                    at += size;
                }
            }
        }
    });
    return spans;
}

namespace {

// Bits of a parameter set, written most significant first.
class BitWriter {
public:
    void bits(quint64 value, int n)
    {
        // Writes the low n bits of value, most significant first.
        for (int i = n - 1; i >= 0; --i)
            bit(static_cast<int>((value >> i) & 1));
    }
    void ue(quint64 value)
    {
        // Unsigned Exp-Golomb: ue(3) makes v = 4, length 2, and writes 00 then 100; ue(0) writes a
        // single 1.
        const quint64 v = value + 1;
        int length = 0;
        while ((v >> length) > 1)
            ++length;
        bits(0, length);
        bits(v, length + 1);
    }
    // The stop bit and zero bits to the byte's end, then emulation
    // prevention: a 03 after two zero bytes wherever the next is 03 or less.
    QByteArray finish(const QByteArray &header)
    {
        bit(1);
        while (count_ % 8)
            bit(0);
        // The NAL header is prepended as given and is never escaped; payload 00 00 01 becomes 00
        // 00 03 01.
        QByteArray out = header;
        int zeros = 0;
        for (const char c : bytes_) {
            const auto b = static_cast<unsigned char>(c);
            if (zeros >= 2 && b <= 3) {
                out += '\x03';
                zeros = 0;
            }
            out += c;
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    void bit(int b)
    {
        // A zero byte is appended at each byte boundary, and set bits are placed from the most
        // significant end.
        if (count_ % 8 == 0)
            bytes_ += '\0';
        if (b)
            bytes_[bytes_.size() - 1] = static_cast<char>(bytes_.back() | (0x80 >> (count_ % 8)));
        ++count_;
    }
    QByteArray bytes_;
    int count_ = 0;
};

} // namespace

// Sizes are in 16-pixel macroblocks with no cropping, so 4x3 describes a 64x48 frame.
QByteArray makeH264Sps(int widthMbs, int heightMbs)
{
    BitWriter w;
    w.bits(66, 8); // Baseline
    w.bits(0, 8);
    w.bits(40, 8); // level 4
    w.ue(0);       // seq_parameter_set_id
    w.ue(0);       // log2_max_frame_num_minus4
    w.ue(0);       // pic_order_cnt_type
    w.ue(0);       // log2_max_pic_order_cnt_lsb_minus4
    w.ue(1);       // max_num_ref_frames
    // gaps_in_frame_num_value_allowed_flag is 0.
    w.bits(0, 1);
    w.ue(static_cast<quint64>(widthMbs - 1));
    w.ue(static_cast<quint64>(heightMbs - 1));
    w.bits(1, 1); // frame_mbs_only
    w.bits(1, 1); // direct_8x8_inference
    w.bits(0, 1); // no cropping
    w.bits(0, 1); // no VUI
    // 0x67 is a NAL header with nal_ref_idc 3 and type 7, a sequence parameter set.
    return w.finish(QByteArray("\x67", 1));
}

QByteArray makeHevcSps(int width, int height)
{
    BitWriter w;
    w.bits(0, 4); // video parameter set id
    w.bits(0, 3); // one sub-layer
    w.bits(1, 1);
    // profile_tier_level: Main, compatible with Main, progressive, level 6.1
    w.bits(0, 2);
    w.bits(0, 1);
    w.bits(1, 5);
    // General compatibility flags 1 and 2 are set, the bits just below the most significant one.
    w.bits(0x60000000, 32);
    // The four source flags mark the stream as progressive only.
    w.bits(0x8, 4);
    w.bits(0, 43);
    w.bits(0, 1);
    // level_idc is 30 times the level: 6.1 * 30 = 183.
    w.bits(183, 8);
    w.ue(0); // seq_parameter_set_id
    w.ue(1); // 4:2:0
    // Width and height are written as is, in luma samples.
    w.ue(static_cast<quint64>(width));
    w.ue(static_cast<quint64>(height));
    w.bits(0, 1); // no conformance window
    w.ue(0);      // bit depths less 8
    w.ue(0);
    // 0x42 0x01 is a NAL header of type 33, layer 0 and temporal id 1.
    return w.finish(QByteArray("\x42\x01", 2));
}

bool writeFfmpegMovie(const QString &path, const QString &contentIdentifier, const FfmpegMovieRecipe &recipe,
                      QString *error)
{
    const QString ffmpeg = ffmpegPath();
    if (ffmpeg.isEmpty()) {
        // The message is set only when error is not null.
        if (error)
            *error = QStringLiteral("ffmpeg not found in PATH");
        return false;
    }
    // The lavfi testsrc generates 64x48 frames at 15 fps, -y overwrites any existing file, and the
    // error log level keeps stderr down to the failure text.
    QStringList args{QStringLiteral("-nostdin"),
                     QStringLiteral("-hide_banner"),
                     QStringLiteral("-loglevel"),
                     QStringLiteral("error"),
                     QStringLiteral("-y"),
                     QStringLiteral("-f"),
                     QStringLiteral("lavfi"),
                     QStringLiteral("-i"),
                     QStringLiteral("testsrc=size=64x48:rate=15"),
                     QStringLiteral("-frames:v"),
                     QString::number(recipe.frames),
                     QStringLiteral("-c:v"),
                     recipe.encoder};
    if (recipe.encoder == QStringLiteral("libx265"))
        args << QStringLiteral("-x265-params") << QStringLiteral("log-level=error");
    if (!recipe.tag.isEmpty())
        args << QStringLiteral("-tag:v") << recipe.tag;
    if (!recipe.pixelFormat.isEmpty())
        args << QStringLiteral("-pix_fmt") << recipe.pixelFormat;
    // faststart puts moov before mdat, and use_metadata_tags lets the content-identifier key be
    // written as mdta metadata. The file: prefix with an absolute path keeps ffmpeg from reading
    // the path as some other protocol.
    args << QStringLiteral("-movflags")
         << (recipe.moovFirst ? QStringLiteral("use_metadata_tags+faststart") : QStringLiteral("use_metadata_tags"))
         << QStringLiteral("-metadata") << QStringLiteral("com.apple.quicktime.content.identifier=") + contentIdentifier
         << QStringLiteral("-f") << QStringLiteral("mov")
         << QStringLiteral("file:") + QFileInfo(path).absoluteFilePath();
    // Arguments go straight to the process, never through a shell.
    QProcess process;
    process.start(ffmpeg, args);
    // Waits at most 60 s; on timeout stderr is read into error before the process is killed.
    const bool finished = process.waitForFinished(60'000);
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        if (error)
            *error = QStringLiteral("ffmpeg failed: ") + QString::fromLocal8Bit(process.readAllStandardError());
        if (!finished)
            process.kill();
        return false;
    }
    return true;
}

PairFiles writeLivePhotoPair(const QString &dir, const QString &stem, const QString &contentIdentifier)
{
    const QDir d(dir);
    PairFiles files{d.filePath(stem + QStringLiteral(".jpg")), d.filePath(stem + QStringLiteral(".mov"))};
    // Both files share the identifier and the JPEG has orientation 1. Any failure returns a
    // default PairFiles, and a JPEG written before a failed movie stays on disk.
    if (!writeLivePhotoJpeg(files.photo, contentIdentifier, 1) || !writeLivePhotoMovie(files.movie, contentIdentifier))
        return {};
    return files;
}

} // namespace jiyu::testing
